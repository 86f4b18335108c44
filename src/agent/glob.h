// File-name wildcard matching: `*` (any run of non-separator characters), `?` (one such
// character), `[...]` classes with ranges and `^` negation, `\` escapes.
#pragma once

#include <cstddef>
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

// glob lists the paths matching pattern, element by element, each directory's entries in
// byte-wise name order. Unreadable directories are passed over; a pattern without wildcards
// gives the path itself when it exists. With limit > 0, stops after that many matches.
Result<std::vector<std::string>> glob(std::string_view pattern, size_t limit = 0);

// Directory entries in byte-wise name order (dot names included), with the entry's own type
// (a link to a directory is not a directory).
struct DirEntry {
  std::string name;
  bool isDir = false;
  bool isRegular = false;
};
Result<std::vector<DirEntry>> readDirSorted(const std::string& dir);
// The same for an open directory; `dir` names it in error texts.
Result<std::vector<DirEntry>> readDirSortedFd(int fd, const std::string& dir);

// joinClean joins a clean directory path and one plain name ("." + n is n).
std::string joinClean(std::string_view dir, std::string_view name);

}  // namespace orvex::agent
