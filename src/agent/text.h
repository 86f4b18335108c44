// Text clean-up shared by the tools that hand back a program's output.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvex::agent {

// The marker appended to a cut tool answer.
inline constexpr std::string_view kTruncatedMarker = "\n... [truncated]";

// stripANSI removes terminal escape sequences (colour codes, window titles, character-set
// selections) and every "[]".
std::string stripANSI(std::string_view text);

// cutText keeps the first `limit` bytes of text and appends marker when it was longer.
std::string cutText(std::string_view text, size_t limit, std::string_view marker);

}  // namespace orvex::agent
