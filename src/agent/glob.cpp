/*
 * Matches names against wildcard patterns and walks directories to list the paths that fit.
 * matchGlob decides one name by cutting the pattern into chunks at its stars and fitting the
 * chunks from left to right. globEach checks the whole pattern first, splits it at separators,
 * then lets globFrom recurse with one element per directory level, each level reading its sorted
 * entries through readDirSorted. The GlobWalk passed down holds the stop token and the flag by
 * which a visitor's refusal ends all levels; glob is such a visitor, filling a vector up to a
 * limit.
 */
#include "agent/glob.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/fs.h"
#include "base/strings.h"

namespace orvex::agent {
namespace {

constexpr char kSep = '/';
// Most elements (parts between separators) in a pattern.
constexpr size_t kMaxGlobElements = 10000;

Error badPattern() { return Error(std::string(kBadPattern)); }

// Splits off the next chunk: leading stars, then everything up to the next star outside a
// class.
void scanChunk(std::string_view& pattern, bool* star, std::string_view* chunk) {
  *star = false;
  // A run of stars acts as a single star.
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    *star = true;
  }
  // A star that is escaped or inside a class is literal and must not end the chunk: `*a[*]b*c`
  // sets star, yields the chunk `a[*]b` and leaves `*c`.
  bool inrange = false;
  size_t i = 0;
  for (; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\') {
      if (i + 1 < pattern.size()) ++i;
    } else if (c == '[') {
      inrange = true;
    } else if (c == ']') {
      inrange = false;
    } else if (c == '*' && !inrange) {
      break;
    }
  }
  *chunk = pattern.substr(0, i);
  pattern.remove_prefix(i);
}

// One class element, with its escape.
bool getEsc(std::string_view& chunk, char32_t* r) {
  // A bare `-` or `]` cannot stand as an element; it has to be escaped.
  if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') return false;
  if (chunk[0] == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) return false;
  }
  size_t n = 0;
  *r = strings::DecodeRune(chunk, &n);
  // A replacement character of width 1 marks an undecodable byte and is refused; a U+FFFD really
  // written in the pattern takes three bytes and passes.
  bool ok = !(*r == 0xFFFD && n == 1 && static_cast<unsigned char>(chunk[0]) >= 0x80);
  chunk.remove_prefix(n);
  // An element must be followed by something, at least the closing bracket. matchChunk relies on
  // this when it reads chunk[0] straight after a successful call.
  return ok && !chunk.empty();
}

// Matches a chunk against the start of s. Once failed, keeps reading the chunk only to
// check that it is well formed. Returns false on a malformed chunk.
bool matchChunk(std::string_view chunk, std::string_view s, std::string_view* rest, bool* ok) {
  bool failed = false;
  while (!chunk.empty()) {
    // Running out of name while the chunk goes on is a mismatch. Testing it here is also what lets
    // the cases below read s[0] whenever failed is unset.
    if (!failed && s.empty()) failed = true;
    switch (chunk[0]) {
      case '[': {
        char32_t r = 0;
        if (!failed) {
          size_t n = 0;
          r = strings::DecodeRune(s, &n);
          s.remove_prefix(n);
        }
        chunk.remove_prefix(1);
        bool negated = false;
        if (!chunk.empty() && chunk[0] == '^') {
          negated = true;
          chunk.remove_prefix(1);
        }
        bool match = false;
        int nrange = 0;
        for (;;) {
          // The bracket closes the class only after one element, so `[]` reaches getEsc and is
          // reported as malformed.
          if (!chunk.empty() && chunk[0] == ']' && nrange > 0) {
            chunk.remove_prefix(1);
            break;
          }
          char32_t lo = 0, hi = 0;
          if (!getEsc(chunk, &lo)) return false;
          hi = lo;
          if (chunk[0] == '-') {
            chunk.remove_prefix(1);
            if (!getEsc(chunk, &hi)) return false;
          }
          if (lo <= r && r <= hi) match = true;
          ++nrange;
        }
        // For `[^a-c]`, `b` sets match and equals negated, so it fails; `d` leaves match false and
        // passes.
        if (match == negated) failed = true;
        break;
      }
      case '?':
        if (!failed) {
          if (s[0] == kSep) failed = true;
          size_t n = 0;
          strings::DecodeRune(s, &n);
          s.remove_prefix(n);
        }
        chunk.remove_prefix(1);
        break;
      case '\\':
        chunk.remove_prefix(1);
        if (chunk.empty()) return false;
        [[fallthrough]];
      default:
        // Literals are compared byte by byte, which also covers multi-byte characters.
        if (!failed) {
          if (chunk[0] != s[0]) failed = true;
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
        break;
    }
  }
  *ok = !failed;
  *rest = failed ? std::string_view() : s;
  return true;
}

// The backslash counts too: an escaped name has to go through matchGlob, as lstat would take the
// backslash literally.
bool hasMeta(std::string_view p) { return p.find_first_of("*?[\\") != std::string_view::npos; }

Error cancelled() { return Error(std::string(kCancelled)); }

// One walk of globEach: the pattern's elements and where the matches go.
struct GlobWalk {
  // A reference, like the views in elems: the visitor and the pattern must outlive the walk.
  const std::function<bool(std::string)>& visit;
  std::stop_token stop;
  std::vector<std::string_view> elems;
  bool ended = false;  // visit asked for no more
};

// Matches elems[i:] below dir. dir is the walk's starting directory (follow: taken as given)
// or a real directory met by the walk, opened without following a link.
Status globFrom(GlobWalk& w, const std::string& dir, size_t i, bool follow) {
  if (w.stop.stop_requested()) return cancelled();
  std::string_view elem = w.elems[i];
  bool last = i + 1 == w.elems.size();
  // An element without wildcards needs one lstat instead of a directory listing. A missing path is
  // no error, since other branches of the walk may still match.
  if (!hasMeta(elem)) {
    std::string path = fs::Join(dir, elem);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return Ok();
    if (last) {
      w.ended = !w.visit(std::move(path));
      return Ok();
    }
    // lstat describes a link itself, so a link to a directory stops here as well.
    if (!S_ISDIR(st.st_mode)) return Ok();
    return globFrom(w, path, i + 1, false);
  }
  auto entries = readDirSorted(dir, follow);
  if (!entries) return Ok();
  for (auto& e : *entries) {
    if (w.stop.stop_requested()) return cancelled();
    ORVEX_TRY(bool m, matchGlob(elem, e.name));
    // Dot names get no special treatment: `*` matches `.git` too.
    if (!m) continue;
    if (last) {
      w.ended = !w.visit(fs::Join(dir, e.name));
    } else if (e.isDir) {
      ORVEX_CHECK(globFrom(w, fs::Join(dir, e.name), i + 1, false));
    }
    // The flag may come from the visit above or from a deeper call, so one refusal unwinds every
    // level.
    if (w.ended) break;
  }
  return Ok();
}

}  // namespace

Result<bool> matchGlob(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    bool star = false;
    std::string_view chunk;
    scanChunk(pattern, &star, &chunk);
    if (star && chunk.empty()) {
      // A trailing star matches the rest unless it holds a separator.
      return name.find(kSep) == std::string_view::npos;
    }
    std::string_view t;
    bool ok = false;
    if (!matchChunk(chunk, name, &t, &ok)) return badPattern();
    // The last chunk must use up the name; otherwise a star gets to try further on. For `*.cc` on
    // `a.cc.cc`, the fit at offset 1 leaves `.cc` and is passed over, and the one at offset 4 is
    // taken.
    if (ok && (t.empty() || !pattern.empty())) {
      name = t;
      continue;
    }
    bool advanced = false;
    if (star) {
      // Let the star absorb i+1 characters, never a separator.
      for (size_t i = 0; i < name.size() && name[i] != kSep; ++i) {
        if (!matchChunk(chunk, name.substr(i + 1), &t, &ok)) return badPattern();
        if (ok) {
          if (pattern.empty() && !t.empty()) continue;
          // The first acceptable place is final; the code does not return to an earlier star.
          name = t;
          advanced = true;
          break;
        }
      }
    }
    if (advanced) continue;
    // No match: the rest of the pattern must still be well formed.
    while (!pattern.empty()) {
      scanChunk(pattern, &star, &chunk);
      if (!matchChunk(chunk, "", &t, &ok)) return badPattern();
    }
    return false;
  }
  return name.empty();
}

Status globEach(std::string_view pattern, const std::function<bool(std::string)>& visit,
                std::stop_token stop) {
  // Checks the whole pattern, matched or not.
  ORVEX_CHECK(matchGlob(pattern, ""));
  if (stop.stop_requested()) return cancelled();
  if (!hasMeta(pattern)) {
    struct stat st {};
    // lstat lets a dangling link count as existing. The visitor's answer is not needed, as there
    // is only this one path.
    if (::lstat(std::string(pattern).c_str(), &st) == 0) visit(std::string(pattern));
    return Ok();
  }
  GlobWalk w{visit, stop, {}};
  for (size_t i = 0; i < pattern.size();) {
    size_t j = pattern.find(kSep, i);
    if (j == std::string_view::npos) j = pattern.size();
    if (j > i) w.elems.push_back(pattern.substr(i, j - i));
    i = j + 1;
  }
  if (w.elems.size() > kMaxGlobElements) return badPattern();
  // The directories before the first wildcard are the starting point.
  size_t first = 0;
  while (!hasMeta(w.elems[first])) ++first;
  std::string start = pattern[0] == kSep ? "/" : first == 0 ? "." : "";
  for (size_t i = 0; i < first; ++i) start = fs::Join(start, w.elems[i]);
  return globFrom(w, start, first, true);
}

Result<std::vector<std::string>> glob(std::string_view pattern, size_t limit,
                                      std::stop_token stop) {
  std::vector<std::string> out;
  ORVEX_CHECK(globEach(
      pattern,
      [&](std::string path) {
        out.push_back(std::move(path));
        // The match is stored before the test, so a limit of 100 ends the walk on the hundredth
        // path; 0 means no limit.
        return limit == 0 || out.size() < limit;
      },
      std::move(stop)));
  return out;
}

// Reads from the descriptor's current position and leaves closing it to the caller.
Result<std::vector<DirEntry>> readDirSortedFd(int fd, const std::string& dir) {
  std::vector<DirEntry> out;
  // Aligned because the records are read in place as dirent64, which has 64-bit fields.
  alignas(8) char buf[32 * 1024];
  for (;;) {
    ssize_t n = ::getdents64(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ErrnoError("readdirent " + dir, errno);
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      auto* e = reinterpret_cast<struct dirent64*>(buf + off);
      // Advances before the `continue` below, which would otherwise meet the same record again for
      // ever.
      off += e->d_reclen;
      std::string_view name(e->d_name);
      if (name == "." || name == "..") continue;
      bool isDir = e->d_type == DT_DIR;
      bool isRegular = e->d_type == DT_REG;
      // Some file systems do not report a type, so the entry is examined without following links.
      // If that fails, it stays listed with both flags false.
      if (e->d_type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
          isDir = S_ISDIR(st.st_mode);
          isRegular = S_ISREG(st.st_mode);
        }
      }
      out.push_back({std::string(name), isDir, isRegular});
    }
  }
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

Result<std::vector<DirEntry>> readDirSorted(const std::string& dir, bool follow) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
  if (fd < 0) return ErrnoError("open " + dir, errno);
  auto r = readDirSortedFd(fd, dir);
  ::close(fd);
  return r;
}

std::string joinClean(std::string_view dir, std::string_view name) {
  if (dir == ".") return std::string(name);
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out.append(dir);
  // The root already ends in a separator: `/` and `etc` give `/etc`, not `//etc`.
  if (out.empty() || out.back() != kSep) out.push_back(kSep);
  out.append(name);
  return out;
}

}  // namespace orvex::agent
