// The search behind grep_content: a walk of the tree that hands files to a few threads, and
// a line matcher that looks for candidates over a whole buffer before checking one line.
#include "agent/grep.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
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
constexpr size_t kGrepWindow = 8 << 20;       // later reads of a large file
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

// Position of needle in h at or after from, or npos. Compares the needle's first and last
// bytes sixteen positions at a time before comparing the rest.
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

// A growable byte buffer that is not zero-filled.
struct Buffer {
  std::unique_ptr<char[]> data;
  size_t cap = 0;
  void reserve(size_t n, size_t keep) {
    if (n <= cap) return;
    size_t c = std::max(n, cap * 2);
    std::unique_ptr<char[]> d(new char[c]);
    if (keep > 0) std::memcpy(d.get(), data.get(), keep);
    data = std::move(d);
    cap = c;
  }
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

class GrepRun;

// An open directory, shared by the walk and the files found in it: files are opened
// relative to it, which spares the kernel a lookup of the whole path each time.
struct DirHandle {
  DirHandle(int f, std::string p, GrepRun* r) : fd(f), path(std::move(p)), run(r) {}
  ~DirHandle();
  DirHandle(const DirHandle&) = delete;
  DirHandle& operator=(const DirHandle&) = delete;
  int fd;
  std::string path;  // as printed, e.g. "src/agent"
  GrepRun* run;
};

// One file to search and what it gave.
struct GrepItem {
  std::shared_ptr<DirHandle> dir;  // null: `name` is a path of its own
  std::string name;
  bool regular = false;  // its directory entry says it is a regular file
  std::string out;
  bool done = false;      // searched (or passed over)
  bool complete = false;  // out holds everything the file gives
};

// Searches one file. Files that cannot be opened or read, and anything that is not a
// regular file, give nothing; a read failure midway keeps what was found before it.
// Returns false when the search was cut short: the budget is spent or a stop was asked.
bool grepInFile(GrepItem& item, const Matcher& m, Buffer& buf, Budget& budget,
                const std::stop_token& stop) {
  constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  Fd f(item.dir ? ::openat(item.dir->fd, item.name.c_str(), kFlags)
                : ::open(item.name.c_str(), kFlags));
  if (!f.valid()) return true;
  if (!item.regular) {
    struct stat st {};
    if (::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode)) return true;
  }
  FileGrep g(
      m, [&] { return item.dir ? joinClean(item.dir->path, item.name) : item.name; }, item.out,
      budget);
  size_t want = kGrepFirstRead;
  size_t have = 0;  // bytes of an unfinished line carried from the previous read
  for (;;) {
    if (stop.stop_requested()) return false;
    buf.reserve(have + want, have);
    ssize_t n = readFull(f.get(), buf.data.get() + have, want);
    if (n < 0) return true;
    size_t total = have + static_cast<size_t>(n);
    bool eof = static_cast<size_t>(n) < want;
    std::string_view all(buf.data.get(), total);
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
    if (have > 0) std::memmove(buf.data.get(), buf.data.get() + cut, have);
    want = kGrepWindow;
  }
}

// Files are searched by a few threads while the directories are still being walked; each
// file's lines are kept apart and joined in walk order as soon as the files before it are
// done. The walk waits when too many files or directories are waiting, so that memory stays
// bounded by those counts and by the output budget whatever the size of the tree.
class GrepRun {
 public:
  // Directories held open at once; the walk waits for the search to catch up beyond that.
  static constexpr int kMaxOpenDirs = 128;
  // Files handed over and not yet joined to the output.
  static constexpr size_t kMaxQueued = 1024;

  GrepRun(const Matcher& m, std::stop_token stop, size_t maxOutput)
      : m_(m), stop_(std::move(stop)), budget_(maxOutput) {
    unsigned n = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
    for (unsigned i = 0; i < n; ++i) workers_.emplace_back([this] { work(); });
  }
  ~GrepRun() { finish(); }

  // Whether the run takes no more files: a stop was asked or the output is full.
  bool halted() const {
    return stop_.stop_requested() || budget_.spent.load(std::memory_order_relaxed);
  }

  // Queues a file once there is room; false when the run takes no more.
  bool add(std::shared_ptr<DirHandle> dir, std::string name, bool regular) {
    {
      std::unique_lock lock(mu_);
      room_.wait(lock, stop_, [&] { return items_.size() < kMaxQueued || halted(); });
      if (halted()) return false;
      items_.push_back(GrepItem{std::move(dir), std::move(name), regular, {}});
    }
    work_.notify_one();
    return true;
  }

  // Opens a directory below parent (never through a link), or the path `name` when parent is
  // null, once few enough are open. Null when it cannot be opened or the run takes no more.
  std::shared_ptr<DirHandle> openDir(const DirHandle* parent, const std::string& name,
                                     std::string path) {
    {
      std::unique_lock lock(mu_);
      room_.wait(lock, stop_, [&] { return openDirs_ < kMaxOpenDirs || halted(); });
      if (halted()) {
        errno = ECANCELED;
        return nullptr;
      }
      ++openDirs_;
    }
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    int fd = parent ? ::openat(parent->fd, name.c_str(), kFlags | O_NOFOLLOW)
                    : ::open(name.c_str(), kFlags);
    if (fd < 0) {
      int err = errno;
      dirClosed();
      errno = err;
      return nullptr;
    }
    return std::make_shared<DirHandle>(fd, std::move(path), this);
  }

  void dirClosed() {
    {
      std::lock_guard lock(mu_);
      --openDirs_;
    }
    room_.notify_all();
  }

  // Waits for the searches and returns the output in walk order.
  std::string finish() {
    {
      std::lock_guard lock(mu_);
      if (done_) return {};
      done_ = true;
    }
    work_.notify_all();
    for (auto& w : workers_) w.join();
    workers_.clear();
    std::lock_guard lock(mu_);
    return std::move(out_);
  }

 private:
  void work() {
    Buffer buf;
    for (;;) {
      GrepItem* item = nullptr;
      {
        std::unique_lock lock(mu_);
        work_.wait(lock, [&] { return next_ < items_.size() || done_; });
        if (next_ >= items_.size()) return;
        item = &items_[next_++];  // deque elements stay in place as others come and go
      }
      item->complete = !halted() && grepInFile(*item, m_, buf, budget_, stop_);
      item->dir.reset();  // the directory closes once its last file is done
      {
        std::lock_guard lock(mu_);
        item->done = true;
        joinDone();
      }
      room_.notify_all();
    }
  }

  // Moves the leading files that are done to the output. A file searched in part (or not at
  // all) ends the output: what it found, then the cut mark.
  void joinDone() {
    while (!items_.empty() && items_.front().done) {
      GrepItem& f = items_.front();
      if (!closed_) {
        out_ += f.out;
        if (!f.complete) {
          out_ += kGrepOutputCut;
          closed_ = true;
        }
      }
      items_.pop_front();
      --next_;
    }
  }

  const Matcher& m_;
  std::stop_token stop_;
  Budget budget_;
  std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable_any room_;
  std::deque<GrepItem> items_;  // from the first file not joined yet
  size_t next_ = 0;             // index in items_ of the next file to search
  int openDirs_ = 0;
  bool done_ = false;
  bool closed_ = false;  // the output is cut: later files are dropped
  std::string out_;
  std::vector<std::thread> workers_;
};

DirHandle::~DirHandle() {
  ::close(fd);
  run->dirClosed();
}

// Hands the files of an open directory (at `level`) and of its subdirectories to the run in
// walk order: name order, dot names skipped, directories down to kGrepMaxLevel, links to
// directories not entered. Subdirectories that cannot be read are passed over. Ends early
// once the run takes no more.
Status walk(const std::shared_ptr<DirHandle>& dir, int level, GrepRun& run) {
  ORVEX_TRY(auto entries, readDirSortedFd(dir->fd, dir->path));
  for (auto& e : entries) {
    if (run.halted()) break;
    if (e.name.starts_with('.')) continue;
    if (!e.isDir) {
      if (!run.add(dir, std::move(e.name), e.isRegular)) break;
      continue;
    }
    if (level + 1 > kGrepMaxLevel) continue;
    auto sub = run.openDir(dir.get(), e.name, joinClean(dir->path, e.name));
    if (sub) (void)walk(sub, level + 1, run);
  }
  return Ok();
}

}  // namespace

Result<std::string> grepFiles(const std::string& pattern, const std::string& root,
                              const GrepOptions& options) {
  const std::stop_token& stop = options.stop;
  Matcher m(pattern);
  GrepRun run(m, stop, options.maxOutput);
  Status st = Ok();
  if (!options.include.empty()) {
    st = globEach(
        fs::Join(root, options.include),
        [&](std::string path) { return run.add(nullptr, std::move(path), false); }, stop);
  } else {
    std::string top = fs::Clean(root);
    auto dir = run.openDir(nullptr, top, top);
    st = dir ? walk(dir, 0, run) : Status(ErrnoError("open " + top, errno));
  }
  std::string out = run.finish();
  if (stop.stop_requested()) return Error(std::string(kCancelled));
  if (!st) return st.error();
  return out;
}

}  // namespace orvex::agent
