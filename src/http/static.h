// Static files: the embedded console and files from disk.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/http.h"

namespace orvex::http {

// One file compiled into the executable. path is relative to the tree's root
// ("index.html", "assets/app-1a2b.js"); gzip_data may be empty; etag is an opaque tag
// (quoted or not).
struct EmbeddedFile {
  std::string_view path;
  std::string_view data;
  std::string_view gzip_data;
  std::string_view etag;
};

// Serves a set of embedded files.
//   - content type from the extension; the gzip variant when the client accepts gzip
//     (always with Vary: Accept-Encoding when a variant exists);
//   - ETag, and 304 for a matching If-None-Match;
//   - Cache-Control "public, max-age=31536000, immutable" under assets/, "no-cache" for
//     index.html;
//   - "/" serves index.html; a missing file gives 404.
class EmbeddedFS {
 public:
  EmbeddedFS() = default;
  explicit EmbeddedFS(const std::vector<EmbeddedFile>& files);

  // The file at a path ("/assets/x.js" or "assets/x.js"); null when missing.
  const EmbeddedFile* Find(std::string_view path) const;
  bool empty() const { return files_.empty(); }
  std::size_t size() const { return files_.size(); }

  // Serves the request's path as a file.
  void ServeHTTP(const Request& req, ResponseWriter& w) const;
  // The single-page handler: a path other than "/" that contains no "." is answered with
  // index.html (the console's own routes); paths with a dot are files.
  void ServeSinglePage(const Request& req, ResponseWriter& w) const;
  // Handlers over this tree (which must outlive them).
  Handler FileServer() const;
  Handler SinglePageHandler() const;

 private:
  void serveFile(const Request& req, ResponseWriter& w, std::string_view path) const;
  std::map<std::string, EmbeddedFile, std::less<>> files_;
};

// Serves a file from disk: content type, Last-Modified and If-Modified-Since, ETag and
// If-None-Match, a single byte range (206, or 416 when unsatisfiable), HEAD. A missing
// file or a directory gives 404, an unreadable one 403. A given contentType is sent as is;
// otherwise it comes from the extension, else from the first bytes.
void ServeFile(const Request& req, ResponseWriter& w, const std::string& path,
               std::string_view contentType = {});

// The content type for a file name's extension ("" when unknown).
std::string ContentTypeForPath(std::string_view path);
// The content type guessed from the first bytes of a body.
std::string DetectContentType(std::string_view data);

// gzip-compresses data (best compression).
Result<std::string> GzipCompress(std::string_view data);

}  // namespace orvex::http
