// The search behind grep_content: a walk of the tree shared by one thread per CPU, which read
// directories and files alike, and a line matcher that looks for candidates over a whole
// buffer before checking one line.
#include "agent/grep.h"

#include <fcntl.h>
#include <sched.h>
#include <re2/re2.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "agent/glob.h"
#include "base/fd.h"
#include "base/fs.h"

namespace orvex::agent {
namespace {

constexpr int kGrepMaxLevel = 10;
constexpr int kGrepMaxPerFile = 50;
constexpr size_t kMaxLine = 1 << 20;          // longest line searched
constexpr size_t kGrepFirstRead = 128 << 10;  // first read of a file: most files fit
// Later reads of a large file: small enough that what is read is still in the cache when it
// is searched, and that a thread's buffer stays small.
constexpr size_t kGrepWindow = 256 << 10;
constexpr std::string_view kTruncated = "... [truncated, more matches exist]\n";

using process::Fd;

// Reads up to n bytes (fewer only at end of file); -1 on error with errno set.
ssize_t readFull(int fd, char* p, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, p + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

// Number of "\n" in [p, p+n).
int64_t countNewlines(const char* p, size_t n) {
  int64_t count = 0;
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i nl = _mm_set1_epi8('\n');
  const __m128i zero = _mm_setzero_si128();
  while (i + 16 <= n) {
    // Per-byte counters (each compare adds 0 or -1) folded before they can overflow.
    __m128i acc = zero;
    for (int k = 0; k < 255 && i + 16 <= n; ++k, i += 16) {
      __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      acc = _mm_sub_epi8(acc, _mm_cmpeq_epi8(b, nl));
    }
    __m128i sums = _mm_sad_epu8(acc, zero);
    count += _mm_cvtsi128_si64(sums) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums));
  }
#endif
  for (; i < n; ++i) count += p[i] == '\n';
  return count;
}

#if defined(__x86_64__)
bool haveAvx2() {
  static const bool yes = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return yes;
}

// The AVX2 form of the scan in findBytes (needle of two bytes or more): thirty-two positions
// at a time. Sets *found to the needle's position in s, or returns where the scan stopped
// for the narrower loops to go on.
__attribute__((target("avx2"))) size_t scanAvx2(const char* s, size_t len,
                                                std::string_view needle, size_t* found) {
  size_t k = needle.size();
  const __m256i first = _mm256_set1_epi8(needle[0]);
  const __m256i last = _mm256_set1_epi8(needle[k - 1]);
  size_t i = 0;
  for (; i + k - 1 + 32 <= len; i += 32) {
    __m256i bf = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
    __m256i bl = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i + k - 1));
    auto mask = static_cast<unsigned>(_mm256_movemask_epi8(
        _mm256_and_si256(_mm256_cmpeq_epi8(first, bf), _mm256_cmpeq_epi8(last, bl))));
    while (mask != 0) {
      unsigned bit = static_cast<unsigned>(__builtin_ctz(mask));
      if (std::memcmp(s + i + bit + 1, needle.data() + 1, k - 2) == 0) {
        *found = i + bit;
        return i;
      }
      mask &= mask - 1;
    }
  }
  return i;
}
#endif

// Position of needle in h at or after from, or npos. Compares the needle's first and last
// bytes sixteen (with AVX2 thirty-two) positions at a time before comparing the rest.
size_t findBytes(std::string_view h, std::string_view needle, size_t from) {
  constexpr size_t npos = std::string_view::npos;
  size_t k = needle.size();
  if (from > h.size()) return npos;
  if (k == 0) return from;
  if (h.size() - from < k) return npos;
  const char* s = h.data() + from;
  size_t len = h.size() - from;
  if (k == 1) {
    const void* p = std::memchr(s, needle[0], len);
    return p ? from + static_cast<size_t>(static_cast<const char*>(p) - s) : npos;
  }
  size_t i = 0;
#if defined(__x86_64__)
  if (haveAvx2()) {
    size_t found = npos;
    i = scanAvx2(s, len, needle, &found);
    if (found != npos) return from + found;
  }
#endif
#if defined(__SSE2__)
  const __m128i first = _mm_set1_epi8(needle[0]);
  const __m128i last = _mm_set1_epi8(needle[k - 1]);
  for (; i + k - 1 + 16 <= len; i += 16) {
    __m128i bf = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    __m128i bl = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + k - 1));
    auto mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(first, bf), _mm_cmpeq_epi8(last, bl))));
    while (mask != 0) {
      unsigned bit = static_cast<unsigned>(__builtin_ctz(mask));
      if (std::memcmp(s + i + bit + 1, needle.data() + 1, k - 2) == 0) return from + i + bit;
      mask &= mask - 1;
    }
  }
#endif
  const void* p = ::memmem(s + i, len - i, needle.data(), k);
  return p ? from + static_cast<size_t>(static_cast<const char*>(p) - s) : npos;
}

// The longest run of text that every match of the expression contains, or "" when the
// expression is not simple enough to tell (top-level alternation, case folding, unusual
// escapes). Only runs of at least three bytes are worth returning.
std::string requiredLiteral(std::string_view p) {
  std::vector<std::string> runs;
  std::string run;
  int depth = 0;
  auto flush = [&] {
    if (!run.empty()) runs.push_back(std::move(run));
    run.clear();
  };
  auto dropLastChar = [&] {  // the operand of a quantifier is optional
    while (!run.empty() && (static_cast<unsigned char>(run.back()) & 0xC0) == 0x80) run.pop_back();
    if (!run.empty()) run.pop_back();
  };
  auto isDigit = [&](size_t j) { return j < p.size() && p[j] >= '0' && p[j] <= '9'; };
  for (size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    switch (c) {
      case '\\': {
        if (i + 1 >= p.size()) return "";
        char e = p[i + 1];
        ++i;
        if (std::ispunct(static_cast<unsigned char>(e))) {
          if (depth == 0) run.push_back(e);
        } else if (std::strchr("wWdDsSbBAz", e) != nullptr) {
          flush();
        } else {
          return "";
        }
        break;
      }
      case '[': {
        flush();
        size_t j = i + 1;
        if (j < p.size() && p[j] == '^') ++j;
        if (j < p.size() && p[j] == ']') ++j;
        while (j < p.size() && p[j] != ']') {
          if (p[j] == '\\') {
            j += 2;
          } else if (p[j] == '[' && j + 1 < p.size() && p[j + 1] == ':') {
            size_t e = p.find(":]", j + 2);
            if (e == std::string_view::npos) return "";
            j = e + 2;
          } else {
            ++j;
          }
        }
        if (j >= p.size()) return "";
        i = j;
        break;
      }
      case '(': {
        flush();
        if (i + 1 < p.size() && p[i + 1] == '?') {
          size_t j = i + 2;
          while (j < p.size() && p[j] != ')' && p[j] != ':' && p[j] != '<' && p[j] != 'P') {
            if (p[j] == 'i') return "";  // case folding
            ++j;
          }
          if (j < p.size() && p[j] == ')') {  // flags only, not a group
            i = j;
            break;
          }
        }
        ++depth;
        break;
      }
      case ')':
        flush();
        --depth;
        break;
      case '|':
        if (depth == 0) return "";
        flush();
        break;
      case '*':
      case '?':
        dropLastChar();
        flush();
        break;
      case '+':
        flush();
        break;
      case '{': {
        size_t j = i + 1;
        bool rep = isDigit(j);
        while (isDigit(j)) ++j;
        if (rep && j < p.size() && p[j] == ',') {
          ++j;
          while (isDigit(j)) ++j;
        }
        if (rep && j < p.size() && p[j] == '}') {
          dropLastChar();
          flush();
          i = j;
        } else if (depth == 0) {
          run.push_back(c);
        }
        break;
      }
      case '.':
      case '^':
      case '$':
        flush();
        break;
      default:
        if (depth == 0) run.push_back(c);
        break;
    }
  }
  flush();
  std::string best;
  for (auto& r : runs) {
    if (r.size() > best.size()) best = std::move(r);
  }
  return best.size() >= 3 ? best : std::string();
}

// Finds matching lines. A candidate position comes from a fast search over a whole buffer of
// lines; the candidate's line is then checked on its own, which is what decides. The fast
// search is the literal text itself, a text that every match must contain, or the
// expression in multi-line mode. Every line that matches on its own lies at or after the
// candidate's line, so no line is missed.
class Matcher {
 public:
  explicit Matcher(const std::string& pattern) {
    RE2::Options opts;
    opts.set_log_errors(false);
    bool meta = pattern.find_first_of("\\.+*?()|[]{}^$") != std::string::npos;
    if (meta) {
      line_ = std::make_unique<RE2>(pattern, opts);
      if (!line_->ok()) line_.reset();
    }
    if (!line_) {  // plain text, or not a valid expression: literal search
      literal_ = pattern;
      return;
    }
    literal_ = requiredLiteral(pattern);
    if (!literal_.empty()) return;
    // \A and \z mean the line's ends only when applied to one line, and a flag group that
    // clears the multi-line flag would undo it: those are checked line by line.
    if (pattern.find("\\A") != std::string::npos || pattern.find("\\z") != std::string::npos ||
        clearsFlag(pattern)) {
      lineOnly_ = true;
      return;
    }
    // "$" does not match before "\r\n" in a buffer though it does at the end of the line
    // once "\r" is dropped: buffers holding "\r" are then checked line by line.
    dollar_ = pattern.find('$') != std::string::npos;
    buffer_ = std::make_unique<RE2>("(?m)" + pattern, opts);
    if (!buffer_->ok()) {
      buffer_.reset();
      lineOnly_ = true;
    }
  }

  // Whether the fast search can be wrong about where to look in region.
  bool lineOnly(std::string_view region) const {
    if (lineOnly_) return true;
    return buffer_ && dollar_ && std::memchr(region.data(), '\r', region.size()) != nullptr;
  }

  // Whether a candidate that fails the line check says the fast search may keep scanning
  // far ahead (the expression matched across lines): the rest is then checked line by line.
  bool costlyMiss() const { return buffer_ != nullptr; }

  // Start of a possible match in region[from:], or npos.
  size_t find(std::string_view region, size_t from) const {
    if (!buffer_) return findBytes(region, literal_, from);
    re2::StringPiece text(region.data(), region.size());
    re2::StringPiece m;
    if (!buffer_->Match(text, from, region.size(), RE2::UNANCHORED, &m, 1)) {
      return std::string_view::npos;
    }
    return static_cast<size_t>(m.data() - region.data());
  }

  bool matchLine(std::string_view line) const {
    if (!line_) return findBytes(line, literal_, 0) != std::string_view::npos;
    return RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), *line_);
  }

 private:
  // Whether a flag group such as (?-m) or (?i-sm:...) turns flags off.
  static bool clearsFlag(const std::string& p) {
    for (size_t i = p.find("(?"); i != std::string::npos; i = p.find("(?", i + 2)) {
      for (size_t j = i + 2; j < p.size() && p[j] != ')' && p[j] != ':'; ++j) {
        if (p[j] == '-') return true;
      }
    }
    return false;
  }

  std::string literal_;
  std::unique_ptr<RE2> line_;
  std::unique_ptr<RE2> buffer_;
  bool lineOnly_ = false;
  bool dollar_ = false;
};

// A thread's read buffer. Its pages are mapped and filled in by one call: touched one by
// one, a fresh buffer's first faults take the process's memory-map lock, and with many
// threads starting at once (each also mapping its stack and its allocator's heap) they
// queue behind one another on it.
class Buffer {
 public:
  Buffer() = default;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() { unmap(); }

  char* data() const { return data_; }

  // Room for n bytes, the first `keep` kept. False when no memory is to be had.
  bool reserve(size_t n, size_t keep) {
    if (n <= cap_) return true;
    size_t c = std::max(n, cap_ * 2);
    void* d = ::mmap(nullptr, c, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (d == MAP_FAILED) return false;
    if (keep > 0) std::memcpy(d, data_, keep);
    unmap();
    data_ = static_cast<char*>(d);
    cap_ = c;
    return true;
  }

 private:
  void unmap() {
    if (data_ != nullptr) ::munmap(data_, cap_);
  }
  char* data_ = nullptr;
  size_t cap_ = 0;
};

// The output all files of one search may still add, shared by the threads.
struct Budget {
  explicit Budget(size_t c) : cap(c) {}
  // Takes n bytes; false (and the budget is spent) when they do not fit.
  bool take(size_t n) {
    if (used.fetch_add(n, std::memory_order_relaxed) + n <= cap) return true;
    spent.store(true, std::memory_order_relaxed);
    return false;
  }
  const size_t cap;
  std::atomic<size_t> used{0};
  std::atomic<bool> spent{false};
};

// The search of one file.
class FileGrep {
 public:
  // pathOf gives the file's path as printed, asked for only when a line matches.
  FileGrep(const Matcher& m, std::function<std::string()> pathOf, std::string& out, Budget& budget)
      : m_(m), pathOf_(std::move(pathOf)), out_(out), budget_(budget) {}

  // Whether the file's output was cut short for want of budget.
  bool cut() const { return cut_; }

  // Searches the complete lines of region (its last line may lack "\n" only at end of
  // file; `last` tells that no region follows). Returns false once the file is done.
  bool region(std::string_view r, bool last) {
    bool lineMode = m_.lineOnly(r);
    size_t pos = 0, counted = 0;
    while (pos < r.size()) {
      size_t c = lineMode ? pos : m_.find(r, pos);
      if (c == std::string_view::npos) break;
      size_t ls = pos;
      if (c > pos) {
        const void* nl = ::memrchr(r.data() + pos, '\n', c - pos);
        if (nl) ls = static_cast<size_t>(static_cast<const char*>(nl) - r.data()) + 1;
      }
      if (ls >= r.size()) break;  // an empty match after the final "\n"
      lines_ += countNewlines(r.data() + counted, ls - counted);
      counted = ls;
      const char* nl = static_cast<const char*>(std::memchr(r.data() + ls, '\n', r.size() - ls));
      size_t le = nl ? static_cast<size_t>(nl - r.data()) : r.size();
      std::string_view line = r.substr(ls, le - ls);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (m_.matchLine(line)) {
        if (found_ == kGrepMaxPerFile) {
          if (!budget_.take(kTruncated.size())) {
            cut_ = true;
          } else {
            out_ += kTruncated;
          }
          return false;
        }
        if (found_ == 0) path_ = pathOf_();
        char num[24];
        auto numEnd = std::to_chars(num, num + sizeof num, lines_ + 1).ptr;
        auto numLen = static_cast<size_t>(numEnd - num);
        if (!budget_.take(path_.size() + 1 + numLen + 2 + line.size() + 1)) {
          cut_ = true;
          return false;
        }
        ++found_;
        out_ += path_;
        out_.push_back(':');
        out_.append(num, numLen);
        out_ += ": ";
        out_ += line;
        out_.push_back('\n');
      } else if (m_.costlyMiss()) {
        lineMode = true;
      }
      pos = le + 1;
    }
    if (!last) lines_ += countNewlines(r.data() + counted, r.size() - counted);
    return true;
  }

 private:
  const Matcher& m_;
  std::function<std::string()> pathOf_;
  std::string path_;
  std::string& out_;
  Budget& budget_;
  int64_t lines_ = 0;  // lines before the current position
  int found_ = 0;
  bool cut_ = false;
};

// Offset of the first line longer than kMaxLine in r (lines end at "\n"), or npos.
size_t firstLongLine(std::string_view r) {
  if (r.size() <= kMaxLine) return std::string_view::npos;
  size_t start = 0;
  while (start < r.size()) {
    const char* nl =
        static_cast<const char*>(std::memchr(r.data() + start, '\n', r.size() - start));
    size_t end = nl ? static_cast<size_t>(nl - r.data()) : r.size();
    if (end - start > kMaxLine) return start;
    start = end + 1;
  }
  return std::string_view::npos;
}

// Searches one file, opened relative to dirFd (or as `name` itself when dirFd is -1). Files
// that cannot be opened or read, and anything that is not a regular file, give nothing; a
// read failure midway keeps what was found before it. Returns false when the search was cut
// short: the budget is spent or a stop was asked.
bool grepInFile(int dirFd, const std::string& name, bool regular,
                const std::function<std::string()>& pathOf, std::string& out, const Matcher& m,
                Buffer& buf, Budget& budget, const std::stop_token& stop) {
  constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  Fd f(dirFd >= 0 ? ::openat(dirFd, name.c_str(), kFlags) : ::open(name.c_str(), kFlags));
  if (!f.valid()) return true;
  if (!regular) {
    struct stat st {};
    if (::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode)) return true;
  }
  FileGrep g(m, pathOf, out, budget);
  size_t want = kGrepFirstRead;
  size_t have = 0;  // bytes of an unfinished line carried from the previous read
  for (;;) {
    if (stop.stop_requested()) return false;
    // Sized at first for a large file's windows too, so that it rarely grows.
    if (!buf.reserve(std::max(have + want, kGrepFirstRead + kGrepWindow), have)) {
      return true;  // no memory: passed over like a file that cannot be read
    }
    ssize_t n = readFull(f.get(), buf.data() + have, want);
    if (n < 0) return true;
    size_t total = have + static_cast<size_t>(n);
    bool eof = static_cast<size_t>(n) < want;
    std::string_view all(buf.data(), total);
    size_t cut = total;
    if (!eof) {
      size_t lastNl = all.rfind('\n');
      cut = lastNl == std::string_view::npos ? 0 : lastNl + 1;
    }
    std::string_view lines = all.substr(0, cut);
    size_t longAt = firstLongLine(lines);
    bool longLine = false;
    if (longAt != std::string_view::npos) {
      lines = lines.substr(0, longAt);
      longLine = true;
    } else if (!eof && total - cut > kMaxLine) {
      longLine = true;  // the unfinished line is already too long
    }
    if (!lines.empty() && !g.region(lines, longLine || eof)) return !g.cut();
    if (longLine || eof) return true;
    have = total - cut;
    if (have > 0) std::memmove(buf.data(), buf.data() + cut, have);
    want = kGrepWindow;
  }
}

struct Entry;

// A directory the walk has read: its entries, in walk order, with what each gave.
struct Node {
  int level = 0;
  std::string path;   // as printed, e.g. "src/agent"
  bool flat = false;  // the files of an include glob: each name is a path of its own
  int fd = -1;        // open while tasks still use it; -1: entries are opened by path
  int users = 0;      // tasks still to run that open entries through fd
  std::vector<Entry> entries;
};

struct Entry {
  std::string name;
  bool isDir = false;
  bool regular = false;   // the directory entry says it is a regular file
  bool done = false;      // a file searched (or given up), a directory read (or passed over)
  bool complete = false;  // a file whose out holds everything it gives
  std::string out;
  std::unique_ptr<Node> child;  // a directory's listing, once read
};

// A piece of work: the files [begin, end) of node, or (dir) the directory entry `begin`.
struct Task {
  Node* node = nullptr;
  uint32_t begin = 0;
  uint32_t end = 0;
  bool dir = false;
};

// Threads that search at once: one per CPU this process may run on (not per CPU of the
// machine: under an affinity mask, more threads than CPUs only take turns).
unsigned searchThreads(unsigned asked) {
  constexpr unsigned kMaxThreads = 64;  // a bound for huge machines, not a tuning
  if (asked > 0) return std::min(asked, kMaxThreads);
  unsigned n = 0;
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) n = static_cast<unsigned>(CPU_COUNT(&set));
  if (n == 0) n = std::thread::hardware_concurrency();
  return std::clamp(n, 1u, kMaxThreads);
}

// The search: every thread reads directories as well as files, so the walk is as parallel
// as the search. Tasks are whole directories and runs of files taken from one stack, on which
// a directory's tasks are pushed in reverse, so the next task taken is (nearly) the earliest
// in walk order and the tree is searched close to depth first. The lock is taken once per
// task, never per file, and an idle thread is woken only when there is a task it could take.
// A cursor moves through the tree in walk order under the lock, appending each file's lines
// once the files before it are done and freeing each directory it leaves, so the output is
// that of a one-by-one search.
//
// Memory: the directories read and not yet left by the cursor are at most maxLiveDirs
// (beyond that only the directory the cursor waits on is read, while files go on), the
// directory descriptors held open at most maxOpenDirs (beyond that entries are opened by
// path), and the lines found ahead of the cursor are bounded by the output budget.
class GrepRun {
 public:
  // Most files in one task: enough to make the lock rare, few enough to share a
  // directory's files between threads.
  static constexpr size_t kMaxBatch = 16;

  GrepRun(const std::string& pattern, const GrepOptions& o)
      : pattern_(pattern),
        stop_(o.stop),
        budget_(o.maxOutput),
        threads_(searchThreads(o.threads)),
        maxLiveDirs_(std::max<size_t>(o.maxLiveDirs, 1)),
        maxOpenDirs_(o.maxOpenDirs),
        onStop_(stop_, [this] {
          std::lock_guard lock(mu_);
          cv_.notify_all();
        }) {}

  ~GrepRun() {
    for (auto& t : workers_) t.join();
  }

  // Reads the root directory (following a link) and searches below it.
  Status walkFrom(const std::string& top) {
    int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return ErrnoError("open " + top, errno);
    openDirs_.fetch_add(1, std::memory_order_relaxed);
    auto entries = readDirSortedFd(fd, top);
    if (!entries) {
      closeDir(fd);
      return entries.error();
    }
    auto root = std::make_unique<Node>();
    root->path = top;
    fill(*root, std::move(*entries));
    keepFd(*root, fd);
    start(std::move(root));
    return Ok();
  }

  // Searches the given paths, in their order.
  void searchPaths(std::vector<std::string> paths) {
    auto root = std::make_unique<Node>();
    root->flat = true;
    root->entries.resize(paths.size());
    for (size_t i = 0; i < paths.size(); ++i) root->entries[i].name = std::move(paths[i]);
    start(std::move(root));
  }

  // The output in walk order, with kGrepOutputCut when the search ended early.
  std::string output() {
    std::lock_guard lock(mu_);
    if (!closed_ && !cursor_.empty()) out_ += kGrepOutputCut;
    return std::move(out_);
  }

 private:
  struct Worker {
    explicit Worker(const std::string& pattern) : m(pattern) {}
    Matcher m;  // each thread its own, so that no thread waits on another's matcher state
    Buffer buf;
  };

  // Whether the run takes no more tasks. A file searched in part, which cuts the output,
  // always comes from one of these, so this holds once the output is cut.
  bool halted() const {
    return stop_.stop_requested() || budget_.spent.load(std::memory_order_relaxed);
  }

  // Keeps the entries to visit: no dot names, no directories below kGrepMaxLevel.
  void fill(Node& n, std::vector<DirEntry> entries) {
    n.entries.reserve(entries.size());
    for (auto& e : entries) {
      if (e.name.starts_with('.')) continue;
      if (e.isDir && n.level + 1 > kGrepMaxLevel) continue;
      Entry& x = n.entries.emplace_back();
      x.name = std::move(e.name);
      x.isDir = e.isDir;
      x.regular = e.isRegular;
    }
  }

  // Holds fd open for the node's entries while few enough are open; otherwise they are
  // opened by path.
  void keepFd(Node& n, int fd) {
    if (!n.entries.empty() && openDirs_.load(std::memory_order_relaxed) <= maxOpenDirs_) {
      n.fd = fd;
    } else {
      closeDir(fd);
    }
  }

  void closeDir(int fd) {
    ::close(fd);
    openDirs_.fetch_sub(1, std::memory_order_relaxed);
  }

  // Runs the search from the root's listing on this thread and the others.
  void start(std::unique_ptr<Node> root) {
    std::unique_lock lock(mu_);
    root_ = std::move(root);
    liveDirs_ = 1;
    cursor_.push_back({root_.get(), 0});
    push(*root_);
    advance();
    // One directory of a few files is not worth a thread.
    bool spread = tasks_.size() > 1 || (tasks_.size() == 1 && tasks_.back().dir);
    lock.unlock();
    if (spread) {
      for (unsigned i = 1; i < threads_; ++i) {
        workers_.emplace_back([this] {
          Worker w(pattern_);
          std::unique_lock l(mu_);
          work(w, l);
        });
      }
    }
    Worker w(pattern_);
    lock.lock();
    work(w, lock);
    lock.unlock();
    for (auto& t : workers_) t.join();
    workers_.clear();
  }

  // Queues the tasks of a node just read, the earliest on top. A directory's files are
  // split finely only while few tasks wait (at the start and near the end), so that every
  // thread has one; otherwise small tasks only mean more turns at the lock.
  void push(Node& n) {
    size_t batch = kMaxBatch;
    if (tasks_.size() < 2 * static_cast<size_t>(threads_)) {
      size_t files = 0;
      for (const auto& e : n.entries) files += !e.isDir;
      batch = std::clamp<size_t>((files + threads_ - 1) / threads_, 1, kMaxBatch);
    }
    size_t first = tasks_.size();
    auto size = static_cast<uint32_t>(n.entries.size());
    for (uint32_t i = 0; i < size;) {
      if (n.entries[i].isDir) {
        tasks_.push_back({&n, i, i + 1, true});
        ++i;
      } else {
        uint32_t j = i + 1;
        while (j < size && j - i < batch && !n.entries[j].isDir) ++j;
        tasks_.push_back({&n, i, j, false});
        i = j;
      }
    }
    n.users = static_cast<int>(tasks_.size() - first);
    std::reverse(tasks_.begin() + static_cast<ptrdiff_t>(first), tasks_.end());
  }

  // Whether the cursor waits on the entry that t starts at.
  bool atCursor(const Task& t) const {
    return !cursor_.empty() && cursor_.back().first == t.node && cursor_.back().second == t.begin;
  }

  // Takes the next task that may run now. Past maxLiveDirs_, files go first, and of the
  // directories only the one the cursor waits on: it is read, so the cursor moves on and
  // frees what it leaves.
  std::optional<Task> pick() {
    if (halted() || tasks_.empty()) return std::nullopt;
    size_t k = tasks_.size() - 1;
    if (liveDirs_ >= maxLiveDirs_) {
      for (k = tasks_.size(); k-- > 0;) {
        if (!tasks_[k].dir || atCursor(tasks_[k])) break;
      }
      if (k == static_cast<size_t>(-1)) return std::nullopt;
    }
    Task t = tasks_[k];
    tasks_.erase(tasks_.begin() + static_cast<ptrdiff_t>(k));
    return t;
  }

  // Takes tasks until there are none left or the run halts. Called with the lock held.
  void work(Worker& w, std::unique_lock<std::mutex>& lock) {
    int closeFd = -1;  // a directory the last task was the last to use
    for (;;) {
      std::optional<Task> t = pick();
      if (!t) {
        if (running_ == 0 && (halted() || tasks_.empty())) {
          lock.unlock();
          if (closeFd >= 0) closeDir(closeFd);
          cv_.notify_all();
          lock.lock();
          return;
        }
        ++idle_;
        cv_.wait(lock);
        --idle_;
        continue;
      }
      ++running_;
      // Others can take what is left; they are woken without the lock held.
      size_t wakeCount = std::min(tasks_.size(), static_cast<size_t>(idle_));
      lock.unlock();
      for (size_t i = 0; i < wakeCount; ++i) cv_.notify_one();
      if (closeFd >= 0) closeDir(std::exchange(closeFd, -1));
      if (t->dir) {
        readDir(*t, lock, closeFd);
      } else {
        searchFiles(*t, w, lock, closeFd);
      }
      // Holding the lock again.
      --running_;
      advance();
    }
  }

  // One task done that used node's descriptor: the last one hands it back to be closed.
  void release(Node& n, int& closeFd) {
    if (--n.users == 0 && n.fd >= 0) {
      closeFd = n.fd;
      n.fd = -1;
    }
  }

  // Searches the files of t without the lock, then marks them done under it.
  void searchFiles(const Task& t, Worker& w, std::unique_lock<std::mutex>& lock, int& closeFd) {
    Node& n = *t.node;
    uint32_t i = t.begin;
    std::string path;
    for (; i < t.end && !halted(); ++i) {
      Entry& e = n.entries[i];
      const std::string* open = &e.name;
      int dirFd = n.flat ? -1 : n.fd;
      if (!n.flat && dirFd < 0) {
        path = joinClean(n.path, e.name);
        open = &path;
      }
      e.complete = grepInFile(
          dirFd, *open, e.regular,
          [&] { return n.flat ? e.name : dirFd < 0 ? path : joinClean(n.path, e.name); }, e.out,
          w.m, w.buf, budget_, stop_);
      if (!e.complete) {
        ++i;  // it is done, in part
        break;
      }
    }
    lock.lock();
    for (uint32_t k = t.begin; k < i; ++k) n.entries[k].done = true;
    release(n, closeFd);
  }

  // Reads the directory entry t.begin of t.node without the lock, then hangs its listing
  // in the tree and queues its tasks under it. A directory that cannot be opened or read is
  // passed over.
  void readDir(const Task& t, std::unique_lock<std::mutex>& lock, int& closeFd) {
    Node& parent = *t.node;
    Entry& e = parent.entries[t.begin];
    std::string path = joinClean(parent.path, e.name);
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW;
    int fd = parent.fd >= 0 ? ::openat(parent.fd, e.name.c_str(), kFlags)
                            : ::open(path.c_str(), kFlags);
    std::unique_ptr<Node> node;
    if (fd >= 0) {
      openDirs_.fetch_add(1, std::memory_order_relaxed);
      auto entries = readDirSortedFd(fd, path);
      if (entries) {
        node = std::make_unique<Node>();
        node->level = parent.level + 1;
        node->path = std::move(path);
        fill(*node, std::move(*entries));
        keepFd(*node, fd);
      } else {
        closeDir(fd);
      }
    }
    lock.lock();
    if (node) {
      push(*node);
      e.child = std::move(node);
      ++liveDirs_;
    }
    e.done = true;
    release(parent, closeFd);
  }

  // Moves the cursor over what is done: a file's lines go to the output, a directory read
  // is entered, a directory left is freed. A file searched in part ends the output: what it
  // found, then the cut mark.
  void advance() {
    while (!closed_ && !cursor_.empty()) {
      auto [n, i] = cursor_.back();
      if (i == n->entries.size()) {
        cursor_.pop_back();
        --liveDirs_;
        if (!cursor_.empty()) {
          auto& [p, j] = cursor_.back();
          p->entries[j].child.reset();
          ++j;
        }
        continue;
      }
      Entry& e = n->entries[i];
      if (!e.done) return;
      if (e.isDir) {
        if (e.child) {
          cursor_.push_back({e.child.get(), 0});
        } else {
          ++cursor_.back().second;
        }
        continue;
      }
      out_ += e.out;
      if (!e.complete) {
        out_ += kGrepOutputCut;
        closed_ = true;
        return;
      }
      std::string().swap(e.out);
      ++cursor_.back().second;
    }
  }

  const std::string& pattern_;
  const std::stop_token stop_;
  Budget budget_;
  const unsigned threads_;
  const size_t maxLiveDirs_;
  const int maxOpenDirs_;
  std::atomic<int> openDirs_{0};

  std::mutex mu_;  // guards everything below, and each entry's done flag and child
  std::condition_variable cv_;
  std::unique_ptr<Node> root_;
  std::vector<Task> tasks_;  // the stack of tasks, the next one last
  std::vector<std::pair<Node*, size_t>> cursor_;  // the walk's position: node, entry
  size_t liveDirs_ = 0;  // directories read and not yet left by the cursor
  int running_ = 0;
  int idle_ = 0;
  bool closed_ = false;  // the output is cut: nothing more goes in
  std::string out_;

  std::stop_callback<std::function<void()>> onStop_;
  std::vector<std::thread> workers_;  // joined by the destructor
};

}  // namespace

Result<std::string> grepFiles(const std::string& pattern, const std::string& root,
                              const GrepOptions& options) {
  const std::stop_token& stop = options.stop;
  GrepRun run(pattern, options);
  Status st = Ok();
  if (!options.include.empty()) {
    std::vector<std::string> paths;
    st = globEach(
        fs::Join(root, options.include),
        [&](std::string path) {
          paths.push_back(std::move(path));
          return true;
        },
        stop);
    if (st) run.searchPaths(std::move(paths));
  } else {
    st = run.walkFrom(fs::Clean(root));
  }
  std::string out = run.output();
  if (stop.stop_requested()) return Error(std::string(kCancelled));
  if (!st) return st.error();
  return out;
}

}  // namespace orvex::agent
