// The host counters from the kernel's files: /proc/stat, /proc/meminfo, /proc/net/dev and
// /proc/self/stat.
#if defined(__linux__)

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/fs.h"
#include "base/strings.h"
#include "monitor/host.h"

namespace orvex::monitor {
namespace {

// /proc/stat carries a line of interrupt counts that grows with the machine; a megabyte
// holds it on any machine there is, and a fixture that is no such file is refused.
constexpr size_t kProcFileLimit = 1 << 20;

Result<std::string> readProcFile(const HostRoot& root, std::string_view name) {
  return fs::ReadRegularFile(fs::Join(root.proc, name), kProcFileLimit);
}

Error malformed(const HostRoot& root, std::string_view name, std::string_view why) {
  return Error(fs::Join(root.proc, name) + ": " + std::string(why),
               std::make_error_code(std::errc::illegal_byte_sequence));
}

bool parseU64(std::string_view s, uint64_t& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// The text after "<key>:" on the line that starts with it, or nullopt.
std::optional<std::string_view> keyedLine(std::string_view text, std::string_view key) {
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    std::string_view line = text.substr(at, nl == std::string_view::npos ? nl : nl - at);
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == ':') {
      return line.substr(key.size() + 1);
    }
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return std::nullopt;
}

}  // namespace

Result<CPUTimes> ReadCPUTimes(const HostRoot& root) {
  ORVEX_TRY(std::string text, readProcFile(root, "stat"));
  // "cpu  user nice system idle iowait irq softirq steal guest guest_nice": the guest
  // times are already inside user and nice, so they are not added again.
  std::string_view first = std::string_view(text).substr(0, text.find('\n'));
  std::vector<std::string> f = strings::Fields(first);
  if (f.size() < 5 || f[0] != "cpu") return malformed(root, "stat", "no cpu line");
  uint64_t v[8] = {};
  size_t n = std::min<size_t>(f.size() - 1, 8);
  for (size_t i = 0; i < n; ++i) {
    if (!parseU64(f[i + 1], v[i])) return malformed(root, "stat", "bad cpu line");
  }
  CPUTimes t;
  t.idle = v[3] + v[4];  // idle and waiting for I/O
  for (size_t i = 0; i < n; ++i) t.total += v[i];
  return t;
}

Result<MemoryInfo> ReadMemory(const HostRoot& root) {
  ORVEX_TRY(std::string text, readProcFile(root, "meminfo"));
  auto kib = [&](std::string_view key) -> std::optional<uint64_t> {
    auto rest = keyedLine(text, key);
    if (!rest) return std::nullopt;
    std::vector<std::string> f = strings::Fields(*rest);
    uint64_t v = 0;
    if (f.size() != 2 || f[1] != "kB" || !parseU64(f[0], v)) return std::nullopt;
    return v * 1024;
  };
  auto total = kib("MemTotal");
  auto available = kib("MemAvailable");
  if (!total || !available) return malformed(root, "meminfo", "no MemTotal or MemAvailable");
  return MemoryInfo{*total, std::min(*available, *total)};
}

Result<NetBytes> ReadNetBytes(const HostRoot& root) {
  ORVEX_TRY(std::string text, readProcFile(root, "net/dev"));
  // Two header lines, then "name: rx_bytes packets errs drop fifo frame compressed
  // multicast tx_bytes ..."; a large counter can touch the colon.
  std::vector<std::string> lines = strings::Split(text, "\n");
  if (lines.size() < 2 || !strings::Contains(lines[1], "|")) {
    return malformed(root, "net/dev", "no header");
  }
  NetBytes sum;
  for (size_t i = 2; i < lines.size(); ++i) {
    size_t colon = lines[i].find(':');
    if (colon == std::string::npos) continue;
    if (strings::TrimSpace(std::string_view(lines[i]).substr(0, colon)) == "lo") continue;
    std::vector<std::string> f = strings::Fields(std::string_view(lines[i]).substr(colon + 1));
    uint64_t rx = 0, tx = 0;
    if (f.size() < 16 || !parseU64(f[0], rx) || !parseU64(f[8], tx)) {
      return malformed(root, "net/dev", "bad interface line");
    }
    sum.rx += rx;
    sum.tx += tx;
  }
  return sum;
}

Result<SelfUsage> ReadSelfUsage(const HostRoot& root) {
  ORVEX_TRY(std::string text, readProcFile(root, "self/stat"));
  // "pid (comm) state ppid ...": the name may hold spaces and parentheses, so the fields
  // are counted from the last ')'. Field 14 is utime, 15 stime, 20 num_threads, 24 rss.
  size_t paren = text.rfind(')');
  if (paren == std::string::npos) return malformed(root, "self/stat", "no command name");
  std::vector<std::string> f = strings::Fields(std::string_view(text).substr(paren + 1));
  auto field = [&](size_t n, uint64_t& out) { return f.size() > n - 3 && parseU64(f[n - 3], out); };
  uint64_t utime = 0, stime = 0, threads = 0, rss = 0;
  if (!field(14, utime) || !field(15, stime) || !field(20, threads) || !field(24, rss)) {
    return malformed(root, "self/stat", "bad fields");
  }
  static const long ticks = ::sysconf(_SC_CLK_TCK);
  static const long page = ::sysconf(_SC_PAGESIZE);
  return SelfUsage{rss * static_cast<uint64_t>(page),
                   static_cast<double>(utime + stime) / static_cast<double>(ticks),
                   static_cast<int64_t>(threads)};
}

}  // namespace orvex::monitor

#endif
