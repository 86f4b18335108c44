// The rule for the project directory that a request names.
#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>

#include "base/fs.h"
#include "base/paths.h"
#include "lsp/lsp.h"

namespace orvex::lsp {

namespace {

std::optional<std::string> realPath(const std::string& path) {
  std::unique_ptr<char, decltype(&::free)> r(::realpath(path.c_str(), nullptr), &::free);
  if (!r) return std::nullopt;
  return std::string(r.get());
}

// A clean absolute path with the symbolic links of its deepest existing part resolved; the
// rest does not exist, so it holds no link, and is kept as written. Unset when the existing
// part cannot be resolved (a link that leads nowhere or in a loop, a directory we may not
// search): what such a path names cannot be told.
std::optional<std::string> resolveExisting(const std::string& abs) {
  std::string head = abs, tail;
  struct stat st {};
  while (::lstat(head.c_str(), &st) != 0) {
    // ENAMETOOLONG: a name no directory can hold does not exist either.
    if (errno != ENOENT && errno != ENOTDIR && errno != ENAMETOOLONG) return std::nullopt;
    size_t slash = head.rfind('/');
    tail.insert(0, head, slash, std::string::npos);
    head.resize(slash == 0 ? 1 : slash);
  }
  auto real = realPath(head);
  if (!real) return std::nullopt;
  if (tail.empty()) return real;
  return *real == "/" ? tail : *real + tail;
}

bool within(const std::string& path, const std::string& dir) {
  if (dir == "/" || path == dir) return true;
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
         path[dir.size()] == '/';
}

}  // namespace

// The rule is applied to resolved paths: on the text alone, a link in the home directory
// that points at /etc, or anywhere else, would pass.
Result<std::string> ResolveProjectDir(const std::string& given) {
  if (given.empty() || given.find('\0') != std::string::npos) {
    return Invalid("invalid project_dir");
  }
  std::string abs = given;
  if (abs.front() != '/') {
    char cwd[4096];
    if (!::getcwd(cwd, sizeof cwd)) return Invalid("invalid project_dir");
    abs = fs::Join(cwd, abs);
  }
  auto resolved = resolveExisting(fs::Clean(abs));
  if (!resolved) return Invalid("invalid project_dir");
  if (auto home = paths::HomeDir(); home && !home->empty()) {
    std::string h = fs::Clean(*home);
    if (auto real = realPath(h)) h = std::move(*real);
    if (!within(*resolved, h)) return Invalid("project_dir must be within user home");
  }
  return std::move(*resolved);
}

}  // namespace orvex::lsp
