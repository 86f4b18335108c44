// The browser test bridge: the snippet, the connected pages, their console and the page's
// WebSocket.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <vector>

#include "api/handlers.h"
#include "api/server.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "browsertest/browsertest.h"
#include "chat/images.h"
#include "http/static.h"

namespace orvex::api {

void handleBrowserTestSnippet(Server& s, const http::Request& r, http::ResponseWriter& w) {
  std::string token = s.BrowserTests().IssueToken();
  std::string host = r.host();
  if (host.empty()) host = "127.0.0.1";
  // The server speaks plain HTTP only, so the page always connects back with ws://.
  std::string wsURL = fmt::format("ws://{}/api/ws/browser-test?token={}", host, token);
  writeJSON(w, Fields{{"token", token},
                      {"ws_url", wsURL},
                      {"snippet", browsertest::Snippet(wsURL)},
                      {"expires_in", 3600}});
}

void handleBrowserTestSessions(Server& s, const http::Request&, http::ResponseWriter& w) {
  writeJSON(w, Fields{{"sessions", json::ToJson(s.BrowserTests().List())}});
}

void handleBrowserTestConsole(Server& s, const http::Request& r, http::ResponseWriter& w) {
  std::string id = strings::TrimPrefix(r.path(), "/api/test/console/");
  auto session = s.BrowserTests().Pick(id);
  if (!session) return writeError(w, NotFound("no active browser test session"));
  writeJSON(w, Fields{{"session_id", session->ID()},
                      {"url", session->URL()},
                      {"console", json::ToJson(session->SnapshotConsole())}});
}

namespace {

// The screenshots folder holds only what the tool saved: plain names ending in ".png".
bool screenshotName(std::string_view name) {
  return name.size() > 4 && strings::HasSuffix(name, ".png") &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

}  // namespace

void handleBrowserTestScreenshots(Server& s, const http::Request&, http::ResponseWriter& w) {
  struct shot {
    std::string name;
    std::uintmax_t size;
    std::filesystem::file_time_type modified;
  };
  std::vector<shot> shots;
  std::error_code ec;
  // No folder yet is no screenshot yet.
  for (std::filesystem::directory_iterator it(s.BrowserTests().ScreenshotDir(), ec), end;
       !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    std::error_code statErr;
    // symlink_status: a link is not followed, as the file route does not follow one.
    if (!screenshotName(name) || !it->is_regular_file(statErr) ||
        std::filesystem::is_symlink(it->symlink_status(statErr))) {
      continue;
    }
    auto size = it->file_size(statErr);
    auto modified = it->last_write_time(statErr);
    if (statErr) continue;
    shots.push_back({std::move(name), size, modified});
  }
  // Newest first; the name orders files written in the same instant.
  std::sort(shots.begin(), shots.end(), [](const shot& a, const shot& b) {
    return a.modified != b.modified ? a.modified > b.modified : a.name < b.name;
  });
  json::OJson list = json::OJson::array();
  for (const auto& sh : shots) {
    auto when = std::chrono::file_clock::to_sys(sh.modified);
    json::OJson item = json::OJson::object();
    item["name"] = sh.name;
    item["size"] = sh.size;
    item["modified"] =
        timeutil::FormatRFC3339(std::chrono::time_point_cast<timeutil::Clock::duration>(when));
    list.push_back(std::move(item));
  }
  writeJSON(w, Fields{{"screenshots", std::move(list)}});
}

void handleServeScreenshot(Server& s, const http::Request& r, http::ResponseWriter& w) {
  std::string name = strings::TrimPrefix(r.path(), "/api/test/screenshots/");
  if (!screenshotName(name)) return writeError(w, NotFound("screenshot not found"));
  auto file = chat::OpenImage(s.BrowserTests().ScreenshotDir(), name);
  if (!file) {
    if (file.error().kind() == ErrorKind::kForbidden) {
      return http::PlainError(w, "403 Forbidden", 403);
    }
    if (file.error().kind() == ErrorKind::kNotFound) {
      return writeError(w, NotFound("screenshot not found"));
    }
    return writeError(w, file.error());
  }
  // As the chat's images: the type from the extension alone, no sniffing, nothing run. The
  // tool replaces a file of the same name, so the console asks again rather than caching.
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.SetHeader("Content-Security-Policy", "sandbox");
  w.SetHeader("Cache-Control", "no-cache");
  http::ServeFile(r, w, "/proc/self/fd/" + std::to_string(file->File.get()), file->ContentType);
}

void handleBrowserTestWS(Server& s, const http::Request& r, http::ResponseWriter& w) {
  // Any origin may connect (the page under test has its own): the token is the admission,
  // checked before the upgrade.
  std::string token = r.Query("token");
  if (token.empty() || !s.BrowserTests().ConsumeToken(token)) {
    return writeError(w, Error(ErrorKind::kUnauthorized, "invalid or expired token"));
  }
  browsertest::ServeBrowserTestWS(s.BrowserTests(), r, w);
}

}  // namespace orvex::api
