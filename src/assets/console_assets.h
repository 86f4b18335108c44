// The built web console, embedded in the executable at build time.
#pragma once

#include <string_view>
#include <vector>

namespace orvex::assets {

struct ConsoleFile {
  // Relative to the console's root, e.g. "index.html", "assets/index-3f2a.js".
  std::string_view path;
  std::string_view data;
  // The same bytes gzip-compressed; empty when compression does not make them smaller.
  std::string_view gzip;
  // Strong validator of `data`, quoted: "\"<hex>\"". A response that sends the gzip variant
  // is another representation and needs its own tag (e.g. "-gz" before the closing quote).
  std::string_view etag;
};

// Every embedded file, sorted by path.
const std::vector<ConsoleFile>& ConsoleFiles();

// The file at `path` (relative, no leading '/'), or nullptr.
const ConsoleFile* FindConsoleFile(std::string_view path);

}  // namespace orvex::assets
