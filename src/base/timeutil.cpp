/*
 * Turns system-clock time points into local-time texts and reads RFC 3339 texts back with its own
 * calendar arithmetic. Formatting keeps no shared state and breaks time down with localtime_r into
 * a caller-owned struct. The id stamps build on one another: StampNanoID extends StampID, which
 * extends FormatLocal. Log lines are composed first and then written and flushed under one
 * process-wide mutex.
 */
#include "base/timeutil.h"

#include <cstdio>
#include <ctime>
#include <iostream>
#include <mutex>

namespace orvex::timeutil {
namespace {

// The sign is split off first so that the divisions work on a positive number: -19800 gives a =
// 19800, hours 5, minutes 30, so "-05:30".
std::string zone(long offsetSeconds) {
  if (offsetSeconds == 0) return "Z";
  char sign = offsetSeconds < 0 ? '-' : '+';
  long a = offsetSeconds < 0 ? -offsetSeconds : offsetSeconds;
  return fmt::format("{}{:02}:{:02}", sign, a / 3600, (a % 3600) / 60);
}

std::string format(Clock::time_point t, bool nano) {
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(t);
  // The cast truncates toward zero, so before 1970 it lands after t. For t = -0.25 s, secs goes
  // from 0 to -1 and ns becomes 750000000, never negative.
  if (secs > t) secs -= std::chrono::seconds(1);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  std::time_t tt = Clock::to_time_t(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf);
  if (nano && ns > 0) {
    // Padding to nine digits keeps leading zeros: 120000000 ends as ".12", 5000 as ".000005". As
    // ns is above zero, some digit always remains.
    std::string frac = fmt::format("{:09}", ns);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  out += zone(tm.tm_gmtoff);
  return out;
}

}  // namespace

std::string FormatRFC3339(Clock::time_point t) { return format(t, false); }
std::string FormatRFC3339Nano(Clock::time_point t) { return format(t, true); }

std::string FormatLocal(Clock::time_point t, const char* fmtText) {
  std::time_t tt = Clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[128];
  size_t n = std::strftime(buf, sizeof buf, fmtText, &tm);
  // strftime returns 0 when the text does not fit and leaves the buffer unspecified, so the length
  // decides and such a result is empty.
  return std::string(buf, n);
}

std::string StampID(Clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return fmt::format("{}.{:03}", FormatLocal(t, "%Y%m%d%H%M%S"), ms % 1000);
}

std::string StampNanoID(Clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return fmt::format("{}-{}", StampID(t), ns);
}

bool ParseRFC3339(std::string_view s, Clock::time_point& out) {
  // YYYY-MM-DDTHH:MM:SS[.frac](Z|±HH:MM)
  auto digits = [&](size_t pos, size_t n, int& v) {
    // The bound is tested before any read, so callers may pass positions past the end.
    if (pos + n > s.size()) return false;
    v = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    return true;
  };
  int Y, M, D, h, m, sec;
  if (!digits(0, 4, Y) || s.size() < 20 || s[4] != '-' || !digits(5, 2, M) || s[7] != '-' ||
      !digits(8, 2, D) || (s[10] != 'T' && s[10] != 't') || !digits(11, 2, h) || s[13] != ':' ||
      !digits(14, 2, m) || s[16] != ':' || !digits(17, 2, sec))
    return false;
  // Second 60 is let through for leap seconds and comes out as the first second of the next
  // minute.
  if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > 60) return false;
  size_t pos = 19;
  long long nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int count = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are consumed but dropped; shorter fractions are scaled up below, so
      // ".5" becomes 500000000.
      if (count < 9) {
        nanos = nanos * 10 + (s[pos] - '0');
        ++count;
      }
      ++pos;
    }
    if (count == 0) return false;
    for (; count < 9; ++count) nanos *= 10;
  }
  long offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(pos + 4, 2, om))
      return false;
    offset = (oh * 3600L + om * 60L) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return false;
  }
  if (pos != s.size()) return false;
  // days from civil (proleptic Gregorian)
  int y = Y - (M <= 2);
  // Years are counted from March, which puts the leap day last; an era is 400 years, or 146097
  // days.
  long era = (y >= 0 ? y : y - 399) / 400;
  unsigned yoe = static_cast<unsigned>(y - era * 400);
  unsigned doy = (153 * (M + (M > 2 ? -3 : 9)) + 2) / 5 + D - 1;
  unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01, y is 1969, era 4, yoe 369, doy 306 and doe 135080; 584388 + 135080 - 719468
  // gives day 0.
  long long days = era * 146097LL + static_cast<long long>(doe) - 719468;
  long long total = days * 86400 + h * 3600 + m * 60 + sec - offset;
  out = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(total) + std::chrono::nanoseconds(nanos)));
  return true;
}

}  // namespace orvex::timeutil

namespace orvex::log {

std::string FormatLine(timeutil::Clock::time_point t, std::string_view text) {
  std::string line = timeutil::FormatLocal(t, "%Y/%m/%d %H:%M:%S") + " ";
  line.append(text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  return line;
}

void Line(std::string_view text) {
  static std::mutex mu;
  std::string line = FormatLine(timeutil::Clock::now(), text);
  std::lock_guard<std::mutex> lock(mu);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace orvex::log
