// The browser test bridge: the snippet, the connected pages, their console and the page's
// WebSocket.
#include <fmt/format.h>

#include "api/handlers.h"
#include "api/server.h"
#include "base/strings.h"
#include "browsertest/browsertest.h"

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
