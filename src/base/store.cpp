/*
 * Resolves where a store's file lives, loads it through the caller's decoder and writes it back
 * whole. An empty path stands for a store without a file: PathIn returns it, Load answers kNone
 * and Save succeeds without writing.
 */
#include "base/store.h"

#include "base/fs.h"

namespace orvex::store {

std::string Dir(const Result<std::string>& dir, std::string_view fallback) {
  return dir ? *dir : std::string(fallback);
}

std::string PathIn(const Result<std::string>& dir, std::string_view name,
                   std::string_view fallback) {
  std::string d = Dir(dir, fallback);
  return d.empty() ? std::string() : fs::Join(d, name);
}

Loaded Load(const std::string& path, const std::function<Status(std::string_view)>& decode) {
  if (path.empty()) return Loaded::kNone;
  auto data = fs::ReadFile(path);
  if (!data && Is(data.error(), std::errc::no_such_file_or_directory)) return Loaded::kNone;
  // A file that exists but cannot be read or decoded is kept for the user, not overwritten.
  if (!data || !decode(*data)) {
    (void)fs::MoveAside(path);
    return Loaded::kMovedAside;
  }
  return Loaded::kRead;
}

Status Save(const std::string& path, std::string_view data, Modes modes) {
  if (path.empty()) return Ok();
  auto slash = path.find_last_of('/');
  // With no slash, or only the leading one, there is no parent to create; "/a/b.json" creates
  // "/a".
  if (slash != std::string::npos && slash > 0) {
    ORVEX_CHECK(fs::MkdirAll(path.substr(0, slash), modes.dir));
  }
  return fs::WriteFileAtomic(path, data, modes.file);
}

}  // namespace orvex::store
