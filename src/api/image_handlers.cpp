#include <filesystem>

#include "api/server.h"
#include "base/fs.h"
#include "chat/images.h"
#include "http/static.h"

namespace orvex::api {

void Server::handleServeImage(const http::Request& r, http::ResponseWriter& w) {
  if (r.method() != "GET") return writeError(w, "GET only", 405);
  std::string name = r.path().substr(std::string_view("/api/images/").size());
  if (name.empty()) return writeError(w, "image id required", 400);
  std::string path = chat::imagePath(imagesDir_, name);
  if (!fs::Exists(path)) return writeError(w, "image not found", 404);
  std::string ext = std::filesystem::path(path).extension().string();
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string type = "application/octet-stream";
  if (ext == ".jpg" || ext == ".jpeg") type = "image/jpeg";
  if (ext == ".png") type = "image/png";
  if (ext == ".webp") type = "image/webp";
  w.SetHeader("Content-Type", type);
  w.SetHeader("Cache-Control", "public, max-age=86400");
  http::ServeFile(r, w, path);
}

}  // namespace orvex::api
