// Images saved with chat messages, served back to the console.
#include <string>

#include "api/handlers.h"
#include "api/server.h"
#include "chat/images.h"
#include "http/static.h"

namespace orvex::api {

void handleServeImage(Server& s, const http::Request& r, http::ResponseWriter& w) {
  std::string name = r.path().substr(std::string_view("/api/images/").size());
  if (name.empty()) return writeError(w, Invalid("image id required"));
  // A name with a separator or a NUL (sent as %00) names no image; a link is not followed.
  auto file = chat::OpenImage(s.ImagesDir(), name);
  if (!file) {
    switch (file.error().kind()) {
      // The file answer's own refusal, as for any file it may not read.
      case ErrorKind::kForbidden: return http::PlainError(w, "403 Forbidden", 403);
      case ErrorKind::kNotFound: return writeError(w, NotFound("image not found"));
      default: return writeError(w, file.error());
    }
  }
  // The type comes from the extension alone, never from the bytes, and the browser may
  // neither sniff another nor run anything the file holds.
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.SetHeader("Content-Security-Policy", "sandbox");
  w.SetHeader("Cache-Control", "public, max-age=86400");
  // The file answer opens a path: the descriptor's own, so that what is served is the very
  // file checked above.
  http::ServeFile(r, w, "/proc/self/fd/" + std::to_string(file->File.get()), file->ContentType);
}

}  // namespace orvex::api
