// What the tests of the bridge reach besides the public header.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "browsertest/browsertest.h"

namespace orvex::browsertest {

// n random bytes as 2n lowercase hexadecimal characters; false when the source fails.
bool randomHex(std::size_t n, std::string& out);

// text cut to at most max bytes on a character boundary, "…" appended when cut.
std::string cutText(std::string_view text, std::size_t max);

// One message from a registered page: replies, console lines, navigations and pings.
// Anything else is ignored.
void handlePageMessage(BrowserTestSession& session, std::string_view message);

// Keeps A–Z, a–z, 0–9, ".", "_" and "-".
std::string sanitizeFilename(std::string_view name);

// Writes the PNG of a screenshot reply into dir; the path written.
Result<std::string> saveScreenshot(std::string_view reply, std::string_view filename,
                                   const std::string& dir, Clock::time_point now);

}  // namespace orvex::browsertest
