/*
 * Finds an embedded console file by binary search over the sorted file table.
 */
#include "assets/console_assets.h"

#include <algorithm>

namespace orvex::assets {

const ConsoleFile* FindConsoleFile(std::string_view path) {
  const auto& files = ConsoleFiles();
  auto it = std::lower_bound(files.begin(), files.end(), path,
                             [](const ConsoleFile& f, std::string_view p) { return f.path < p; });
  // lower_bound may stop at a later path: "index" can land on "index.html", which gives nullptr.
  return it != files.end() && it->path == path ? &*it : nullptr;
}

}  // namespace orvex::assets
