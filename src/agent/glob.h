// File-name wildcard matching: `*` (any run of non-separator characters), `?` (one such
// character), `[...]` classes with ranges and `^` negation, `\` escapes.
#pragma once

#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvex::agent {

// The error of a malformed pattern.
inline constexpr std::string_view kBadPattern = "syntax error in pattern";

// matchGlob reports whether name matches the whole pattern. A malformed pattern is an error
// even when the name does not match.
Result<bool> matchGlob(std::string_view pattern, std::string_view name);

// The error of a walk whose stop was requested.
inline constexpr std::string_view kCancelled = "cancelled";

// globEach hands the paths matching pattern to visit, element by element, each directory's
// entries in byte-wise name order; visit returns false to end the walk. Unreadable
// directories are passed over; a pattern without wildcards gives the path itself when it
// exists. The directories before the first wildcard are taken as given (links followed);
// below it the walk enters real directories only, never a link to one, so that it cannot
// loop and holds no more than the entries of the directories on its current path. A
// requested stop ends the walk with kCancelled.
Status globEach(std::string_view pattern, const std::function<bool(std::string)>& visit,
                std::stop_token stop = {});

// glob lists what globEach gives; with limit > 0, the first `limit` matches only.
Result<std::vector<std::string>> glob(std::string_view pattern, size_t limit = 0,
                                      std::stop_token stop = {});

// Directory entries in byte-wise name order (dot names included), with the entry's own type
// (a link to a directory is not a directory).
struct DirEntry {
  std::string name;
  bool isDir = false;
  bool isRegular = false;
};
// With follow false, a link named dir is refused (ELOOP) instead of followed.
Result<std::vector<DirEntry>> readDirSorted(const std::string& dir, bool follow = true);
// The same for an open directory; `dir` names it in error texts.
Result<std::vector<DirEntry>> readDirSortedFd(int fd, const std::string& dir);

// joinClean joins a clean directory path and one plain name ("." + n is n).
std::string joinClean(std::string_view dir, std::string_view name);

}  // namespace orvex::agent
