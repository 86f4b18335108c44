#include "monitor/dashboard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>

#include "base/fd.h"
#include "base/fs.h"
#include "base/process.h"
#include "base/strings.h"

namespace orvex::monitor {

namespace {
constexpr double kMiB = 1024.0 * 1024.0;
}  // namespace

// Recent commands

namespace {

// The last kHistoryTailBytes of a history file, from its first whole line on; nullopt for
// what is not a readable regular file of text. The open never waits (a FIFO would block a
// plain one until a writer came), and a huge file costs no more than its tail.
std::optional<std::string> readHistoryTail(const std::string& path) {
  process::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const off_t size = st.st_size;
  const off_t start = size > static_cast<off_t>(kHistoryTailBytes)
                          ? size - static_cast<off_t>(kHistoryTailBytes)
                          : 0;
  std::string text(static_cast<size_t>(size - start), '\0');
  size_t got = 0;
  while (got < text.size()) {
    ssize_t n =
        ::pread(fd.get(), text.data() + got, text.size() - got, start + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;  // it shrank meanwhile
    got += static_cast<size_t>(n);
  }
  text.resize(got);
  // A history holds no NUL byte: this is some other file.
  if (text.find('\0') != std::string::npos) return std::nullopt;
  if (start > 0) {
    // The window began inside a line.
    size_t nl = text.find('\n');
    text.erase(0, nl == std::string::npos ? text.size() : nl + 1);
  }
  return text;
}

// Any script's letters, not only ASCII ones: the classification of the C.UTF-8 locale,
// whatever the process's own locale is.
bool isLetter(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z');
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  return utf8 != locale_t{} && ::iswalpha_l(static_cast<wint_t>(r), utf8) != 0;
}

// A command is kept when its first word has more than one character and begins with a
// letter, '@', '.' or '/'.
bool looksLikeCommand(std::string_view line) {
  std::vector<std::string> words = strings::Fields(line);
  if (words.empty() || strings::RuneCount(words[0]) <= 1) return false;
  size_t width = 0;
  const char32_t first = strings::DecodeRune(words[0], &width);
  return isLetter(first) || first == '@' || first == '.' || first == '/';
}

// Appends the qualifying commands of the last kHistoryLines lines of text, newest first,
// until out holds kRecentCommandsMax.
void collectCommands(std::string_view text, std::string_view shell, std::vector<cmdEntry>& out) {
  std::vector<std::string> lines = strings::Split(text, "\n");
  const size_t stop = lines.size() > kHistoryLines ? lines.size() - kHistoryLines : 0;
  for (size_t i = lines.size(); i-- > stop && out.size() < kRecentCommandsMax;) {
    std::string line = strings::TrimSpace(lines[i]);
    if (line.empty() || line[0] == '#') continue;
    // Extended history: ": <start>:<duration>;<command>".
    if (strings::HasPrefix(line, ": ")) {
      size_t semi = line.find(';');
      if (semi == std::string::npos) continue;
      line = strings::TrimSpace(std::string_view(line).substr(semi + 1));
    }
    if (!looksLikeCommand(line)) continue;
    out.push_back({std::move(line), std::string(shell)});
  }
}

}  // namespace

std::vector<cmdEntry> RecentCommands(const std::string& home) {
  std::vector<cmdEntry> out;
  for (std::string_view file : {".bash_history", ".zsh_history"}) {
    auto text = readHistoryTail(fs::Join(home, file));
    if (!text) continue;
    collectCommands(*text, strings::Contains(file, "zsh") ? "zsh" : "bash", out);
  }
  return out;
}

// Running processes

namespace {

// The last element of a path, as filepath.Base gives it.
std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || path.size() == 1) return std::string(path);
  return std::string(path.substr(slash + 1));
}

int64_t parsePID(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size() ? v : 0;
}

char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether s holds a keyword without regard to ASCII case, in one pass: each byte is looked
// up among the keywords' first letters (ps output is large, and most bytes start none).
bool holdsKeyword(std::string_view s) {
  static const auto byFirst = [] {
    std::array<std::vector<std::string_view>, 256> t;
    for (std::string_view k : kProcessKeywords) t[static_cast<unsigned char>(k[0])].push_back(k);
    return t;
  }();
  for (size_t i = 0; i < s.size(); ++i) {
    for (std::string_view k : byFirst[static_cast<unsigned char>(lowerASCII(s[i]))]) {
      if (k.size() > s.size() - i) continue;
      size_t j = 1;
      while (j < k.size() && lowerASCII(s[i + j]) == k[j]) ++j;
      if (j == k.size()) return true;
    }
  }
  return false;
}

// The fields of line, split as strings::Fields splits, as views into it.
void splitFields(std::string_view line, std::vector<std::string_view>& out) {
  out.clear();
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < line.size();) {
    const auto c = static_cast<unsigned char>(line[i]);
    size_t width = 1;
    const bool space = c < 0x80 ? c == ' ' || (c >= '\t' && c <= '\r')
                                : strings::IsSpace(strings::DecodeRune(line.substr(i), &width));
    if (space && start != std::string_view::npos) {
      out.push_back(line.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += width;
  }
  if (start != std::string_view::npos) out.push_back(line.substr(start));
}

}  // namespace

std::optional<std::vector<proc>> RunningProcesses(const ProcessQuery& query) {
  auto run = process::Run({.argv = {"ps", "aux"},
                           .capture = process::Capture::StdoutOnly,
                           .timeout = query.timeout,
                           .max_output = query.max_output});
  if (!run || process::ExitError(*run)) return std::nullopt;
  std::string_view text = run->out;
  // A cut output ends inside a line.
  if (run->truncated) text = text.substr(0, text.rfind('\n') + 1);
  std::vector<proc> out;
  std::vector<std::string_view> f;
  bool header = true;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    std::string_view line = text.substr(at, nl == std::string_view::npos ? nl : nl - at);
    at = nl == std::string_view::npos ? text.size() : nl + 1;
    if (std::exchange(header, false)) continue;
    splitFields(line, f);
    if (f.size() <= 10) continue;
    // The command is fields 11 and after joined by single spaces, and the name lies within
    // field 11. Keywords are lower-case words: the name holds one only if the lower-cased
    // command does, and the command holds one only if a field of it does.
    if (std::none_of(f.begin() + 10, f.end(), holdsKeyword)) continue;
    std::string command(f[10]);
    for (size_t i = 11; i < f.size(); ++i) {
      command += ' ';
      command += f[i];
    }
    out.push_back({.PID = parsePID(f[1]),
                   .Name = baseName(f[10]),
                   .Command = std::move(command),
                   .CPU = std::string(f[2]),
                   .Mem = std::string(f[3])});
  }
  return out;
}

// Load and own cost

sysMetrics Sampler::Metrics(Clock::time_point now) {
  sysMetrics m;
  if (auto mem = ReadMemory(root_); mem && mem->total > 0) {
    const uint64_t used = mem->total - mem->available;
    m.MemTotalMB = static_cast<double>(mem->total) / kMiB;
    m.MemUsedMB = static_cast<double>(used) / kMiB;
    m.MemPercent = 100.0 * static_cast<double>(used) / static_cast<double>(mem->total);
  }
  // The counters are read under the lock, so that samples are stored in the order taken.
  std::lock_guard lock(metricsMu_);
  if (auto cpu = ReadCPUTimes(root_)) {
    if (cpu_) {
      const auto total = static_cast<double>(static_cast<int64_t>(cpu->total - cpu_->total));
      const auto idle = static_cast<double>(static_cast<int64_t>(cpu->idle - cpu_->idle));
      if (total != 0) m.CPUPercent = std::clamp((1.0 - idle / total) * 100.0, 0.0, 100.0);
    }
    cpu_ = *cpu;
  }
  if (auto net = ReadNetBytes(root_)) {
    const double seconds = std::chrono::duration<double>(now - netAt_).count();
    // Counters that went back (an interface gone, a wrap) give no rate this time.
    if (net_ && seconds > 0 && net->rx >= net_->rx && net->tx >= net_->tx) {
      m.NetRxKBs = static_cast<double>(net->rx - net_->rx) / 1024.0 / seconds;
      m.NetTxKBs = static_cast<double>(net->tx - net_->tx) / 1024.0 / seconds;
    }
    net_ = *net;
    netAt_ = now;
  }
  return m;
}

selfCost Sampler::Self(Clock::time_point now) {
  selfCost c;
  auto usage = ReadSelfUsage(root_);
  if (!usage) return c;
  c.RSSMB = static_cast<double>(usage->rss) / kMiB;
  c.Threads = usage->threads;
  std::lock_guard lock(selfMu_);
  const double seconds = std::chrono::duration<double>(now - selfAt_).count();
  if (selfCPU_ && seconds > 0 && usage->cpu_seconds >= *selfCPU_) {
    c.CPUPercent = (usage->cpu_seconds - *selfCPU_) / seconds * 100.0;
  }
  selfCPU_ = usage->cpu_seconds;
  selfAt_ = now;
  return c;
}

Sampler& SharedSampler() {
  static Sampler sampler;
  return sampler;
}

}  // namespace orvex::monitor
