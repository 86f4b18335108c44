// Images saved with chat messages, served back to the console.
#include "api/handlers.h"
#include "api/server.h"
#include "chat/images.h"
#include "http/static.h"

namespace orvex::api {

void handleServeImage(Server& s, const http::Request& r, http::ResponseWriter& w) {
  std::string name = r.path().substr(std::string_view("/api/images/").size());
  if (name.empty()) return writeError(w, "image id required", 400);
  auto file = chat::FindImage(s.ImagesDir(), name);
  if (!file) return writeError(w, "image not found", 404);
  // The type comes from the extension alone, never from the bytes, and the browser may
  // neither sniff another nor run anything the file holds.
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.SetHeader("Content-Security-Policy", "sandbox");
  w.SetHeader("Cache-Control", "public, max-age=86400");
  http::ServeFile(r, w, file->Path, file->ContentType);
}

}  // namespace orvex::api
