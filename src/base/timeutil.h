// Time texts and the process-wide logger.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace orvex::timeutil {

using Clock = std::chrono::system_clock;

// RFC 3339 in local time with the zone offset ("Z" at offset zero):
// 2026-12-15T04:36:39+01:00, or with fractional seconds (nanoseconds, trailing zeros cut).
std::string FormatRFC3339(Clock::time_point t);
std::string FormatRFC3339Nano(Clock::time_point t);
inline std::string NowRFC3339() { return FormatRFC3339(Clock::now()); }

// Parses either form back; false when the text is not RFC 3339.
bool ParseRFC3339(std::string_view text, Clock::time_point& out);

// strftime-style formatting of a time point in local time.
std::string FormatLocal(Clock::time_point t, const char* format);

// Message ids: local time as YYYYMMDDhhmmss.mmm (the shell assistant's messages).
// StampNanoID is the other form, kept apart on purpose: stored ids keep their form.
std::string StampID(Clock::time_point t);
// StampID, "-", Unix time in nanoseconds (the main chat's messages). StampID is the other
// form, kept apart on purpose.
std::string StampNanoID(Clock::time_point t);

}  // namespace orvex::timeutil

namespace orvex::log {

// Writes "YYYY/MM/DD HH:MM:SS <text>\n" to standard error.
void Line(std::string_view text);

template <class... Args>
void Printf(fmt::format_string<Args...> f, Args&&... args) {
  Line(fmt::format(f, std::forward<Args>(args)...));
}

// The log line's text for a given time (the form written by Line).
std::string FormatLine(timeutil::Clock::time_point t, std::string_view text);

}  // namespace orvex::log
