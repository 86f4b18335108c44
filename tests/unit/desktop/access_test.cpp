/*
 * Exercises the gate that decides whether a request reaches the desktop server's router, along
 * with the token it checks, the token's file and the log of refusals. Requests are built in
 * memory, passed to Admit, and judged by its return value and by what lands in a response
 * recorder. An admitted request leaves the recorder unwritten; a refusal or a link exchange is
 * answered by the gate itself. Most tests build a fresh gate around one fixed token and port, so
 * the cookie name and link can be written out in advance.
 */
#include "desktop/access.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "support/temp_home.h"

namespace orvex::desktop {
namespace {

using orvex::testing::ReadFile;
using orvex::testing::TempDir;

// As long as a real token, 64 characters. kOther has the same length and differs only in its last
// character, so a comparison that stopped short of the end would let it through.
const std::string kToken(64, 'a');
const std::string kOther = std::string(63, 'a') + "b";
constexpr int kPort = 8123;

// Given to the gate as its error writer. The header and status go out before the body, and the
// body ends in a newline.
void jsonError(http::ResponseWriter& w, std::string_view message, int status) {
  w.SetHeader("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(json::Json{{"error", std::string(message)}}.dump() + "\n");
}

struct Outcome {
  bool admitted;
  http::ResponseRecorder rec;
};

// Builds a new gate for each request, so nothing carries over from one call to the next; a later
// request gets in only by what it brings itself.
Outcome admit(const http::Request& r) {
  // The file path serves here as text for the refusal message; no test using this helper creates
  // that file.
  AccessGate gate(kToken, kPort, "/home/u/.config/orvex/access-token", jsonError);
  Outcome o{false, {}};
  o.admitted = gate.Admit(r, o.rec);
  return o;
}

// The trusted flag stands in for the server's peer check, which has no real connection to look at
// here.
http::Request request(std::string method, std::string target, bool trusted,
                      const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  http::Request r(std::move(method), std::move(target));
  r.set_trusted_peer(trusted);
  // Add keeps repeated names, which the case with two Cookie headers depends on.
  for (const auto& [k, v] : headers) r.headers().Add(k, v);
  return r;
}

TEST(AccessGate, LetsInTheUsersOwnPeerOrAValidToken) {
  // The port is part of the cookie name, so a cookie set for port 9999 does not count at 8123 even
  // with the right token.
  const std::string cookie = "orvex-token-" + std::to_string(kPort);
  // Untrusted rows vary one thing at a time: where the token is carried, the exact cookie name,
  // and its length, with 63 and 65 characters both refused. A trusted peer gets in even with a
  // wrong token.
  struct Case {
    std::string name;
    std::string target;
    bool trusted;
    std::vector<std::pair<std::string, std::string>> headers;
    bool admitted;
  } cases[] = {
      {"trusted peer", "/api/info", true, {}, true},
      {"trusted peer, console", "/", true, {}, true},
      {"trusted peer, wrong token",
       "/api/info",
       true,
       {{"Authorization", "Bearer " + kOther}},
       true},
      {"nothing", "/api/info", false, {}, false},
      {"nothing, console", "/settings", false, {}, false},
      {"cookie", "/api/info", false, {{"Cookie", cookie + "=" + kToken}}, true},
      {"cookie among others",
       "/",
       false,
       {{"Cookie", "a=1; " + cookie + "=" + kToken + "; b=2"}},
       true},
      {"second cookie header",
       "/",
       false,
       {{"Cookie", "a=1"}, {"Cookie", cookie + "=" + kToken}},
       true},
      {"cookie, wrong token", "/api/info", false, {{"Cookie", cookie + "=" + kOther}}, false},
      {"cookie of another port",
       "/api/info",
       false,
       {{"Cookie", "orvex-token-9999=" + kToken}},
       false},
      {"cookie name as a suffix",
       "/api/info",
       false,
       {{"Cookie", "x" + cookie + "=" + kToken}},
       false},
      {"token as a cookie value only", "/api/info", false, {{"Cookie", "other=" + kToken}}, false},
      {"bearer", "/api/info", false, {{"Authorization", "Bearer " + kToken}}, true},
      {"bearer, any case",
       "/api/ws/terminal",
       false,
       {{"Authorization", "bearer " + kToken}},
       true},
      {"bearer, wrong token", "/api/info", false, {{"Authorization", "Bearer " + kOther}}, false},
      {"bearer, token prefix",
       "/api/info",
       false,
       {{"Authorization", "Bearer " + kToken.substr(0, 63)}},
       false},
      {"bearer, token and more",
       "/api/info",
       false,
       {{"Authorization", "Bearer " + kToken + "a"}},
       false},
      {"bearer, empty", "/api/info", false, {{"Authorization", "Bearer "}}, false},
      {"basic scheme", "/api/info", false, {{"Authorization", "Basic " + kToken}}, false},
      {"token in an API query", "/api/info?token=" + kToken, false, {}, false},
      {"token in a header of its own", "/api/info", false, {{"X-Token", kToken}}, false},
      // The bridge's socket checks a token of its own for pages of any origin.
      {"browser-test socket", "/api/ws/browser-test?token=x", false, {}, true},
      {"beside the browser-test socket", "/api/ws/terminal?token=x", false, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = admit(request("GET", c.target, c.trusted, c.headers));
    EXPECT_EQ(o.admitted, c.admitted);
    // Admitted requests are left to the router untouched.
    EXPECT_EQ(o.rec.StatusCode(), c.admitted ? 0 : 401);
  }
}

TEST(AccessGate, RefusalSaysWhereTheLinkIsAndNeverShowsTheToken) {
  // An API path is answered through the JSON error writer, whereas the console address below gets
  // an HTML page.
  auto api = admit(request("POST", "/api/tool/call", false));
  EXPECT_FALSE(api.admitted);
  EXPECT_EQ(api.rec.status(), 401);
  EXPECT_EQ(api.rec.headers().Get("Content-Type"), "application/json");
  EXPECT_EQ(api.rec.headers().Get("WWW-Authenticate"), "Bearer realm=\"orvex\"");
  auto j = json::Parse(api.rec.body());
  ASSERT_TRUE(j) << api.rec.body();
  std::string message = (*j)["error"];
  EXPECT_NE(message.find("Listening on"), std::string::npos) << message;
  EXPECT_NE(message.find("/home/u/.config/orvex/access-token"), std::string::npos) << message;

  auto page = admit(request("GET", "/", false));
  EXPECT_EQ(page.rec.status(), 401);
  EXPECT_EQ(page.rec.headers().Get("Content-Type"), "text/html; charset=utf-8");
  // Keeps other pages from showing this one in a frame.
  EXPECT_EQ(page.rec.headers().Get("X-Frame-Options"), "DENY");
  // The page shows the shape of the link, with the real port, and stops at the token's place.
  EXPECT_NE(page.rec.body().find("Console link: http://127.0.0.1:8123/?token="), std::string::npos)
      << page.rec.body();
  EXPECT_NE(page.rec.body().find("/home/u/.config/orvex/access-token"), std::string::npos);

  // A wrong token in the link is refused like no token, and the answer shows nothing of it.
  auto wrong = admit(request("GET", "/?token=" + kOther, false));
  EXPECT_EQ(wrong.rec.status(), 401);
  // Bodies and header values are both searched, since a redirect or cookie header could carry the
  // token too.
  for (const auto* o : {&api, &page, &wrong}) {
    EXPECT_EQ(o->rec.body().find(kToken), std::string::npos);
    http::Headers sent = o->rec.headers();
    for (const auto& [k, v] : sent.entries()) {
      EXPECT_EQ(v.find(kToken), std::string::npos) << k;
    }
  }
}

TEST(AccessGate, LinkTokenBecomesACookieAndARedirectToTheCleanAddress) {
  // Compared as a whole string, so attribute order counts. HttpOnly hides the cookie from page
  // scripts, SameSite=Strict withholds it from cross-site requests, and Path=/ sends it with both
  // console and API paths.
  const std::string setCookie =
      "orvex-token-8123=" + kToken + "; HttpOnly; SameSite=Strict; Path=/";
  // Rows with no location are all trusted: they show that the request goes on to the router
  // without an exchange, not that the token in the query admitted it.
  struct Case {
    std::string method, target;
    bool trusted;
    std::string location;  // "" when there is no exchange
  } cases[] = {
      {"GET", "/?token=" + kToken, false, "/"},
      {"GET", "/?token=" + kToken, true, "/"},  // the user's own browser keeps a cookie too
      {"HEAD", "/?token=" + kToken, false, "/"},
      {"GET", "/settings/advanced?tab=2&token=" + kToken + "&x=%2F", false,
       "/settings/advanced?tab=2&x=%2F"},
      // An escaped name is the same parameter; it must not survive into the new address.
      {"GET", "/?tok%65n=" + kToken + "&token=" + kToken, false, "/"},
      // The new address never names another host.
      {"GET", "//evil.example/?token=" + kToken, false, "/evil.example/"},
      {"GET", "/\\evil.example/?token=" + kToken, false, "/evil.example/"},
      // Not a link: other methods, API paths, a wrong token.
      {"POST", "/?token=" + kToken, true, ""},
      {"GET", "/api/info?token=" + kToken, true, ""},
      {"GET", "/?token=" + kOther, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto o = admit(request(c.method, c.target, c.trusted));
    if (c.location.empty()) {
      EXPECT_TRUE(o.admitted);
      EXPECT_EQ(o.rec.StatusCode(), 0);
      continue;
    }
    // An exchange is not an admission: the gate has answered, so the router must not handle the
    // request as well.
    EXPECT_FALSE(o.admitted);
    // A 303 makes the browser fetch the new address with GET.
    EXPECT_EQ(o.rec.status(), 303);
    // Only the token parameter goes; the others keep their order and escaping, so
    // tab=2&token=...&x=%2F becomes tab=2&x=%2F.
    EXPECT_EQ(o.rec.headers().Get("Location"), c.location);
    EXPECT_EQ(o.rec.headers().Get("Set-Cookie"), setCookie);
    EXPECT_EQ(o.rec.headers().Get("Cache-Control"), "no-store");
  }

  // The browser follows the redirect with the cookie it was given, from any account.
  std::string cookie = setCookie.substr(0, setCookie.find(';'));
  // The peer is untrusted, so the cookie alone has to admit it.
  auto next = admit(request("GET", "/", false, {{"Cookie", cookie}}));
  EXPECT_TRUE(next.admitted);
}

TEST(AccessToken, FreshRandomHexEachLaunch) {
  auto a = NewAccessToken();
  auto b = NewAccessToken();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 64u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos) << *a;
  EXPECT_NE(*a, *b);
  // Only Link is called on this gate, so it can do without a file path and an error writer.
  AccessGate gate(*a, 4242, "", nullptr);
  EXPECT_EQ(gate.Link(), "http://127.0.0.1:4242/?token=" + *a);
}

TEST(AccessToken, FileIsTheOwnersOnlyAndReplacedAtEachLaunch) {
  TempDir tmp;
  std::string dir = (tmp.path() / "orvex").string();  // not there yet
  // The first pass has to create the directory; the second finds a file already there and must
  // replace its content, not append to it.
  for (const std::string token : {"first", "second"}) {
    auto path = WriteAccessToken(dir, token);
    ASSERT_TRUE(path) << path.error().message();
    EXPECT_EQ(*path, dir + "/access-token");
    EXPECT_EQ(ReadFile(*path), token + "\n");
    struct stat st {};
    ASSERT_EQ(stat(path->c_str(), &st), 0);
    // The mask covers the set-id and sticky bits too, so the mode must be exactly owner read and
    // write.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
  // Nothing but the file is left behind.
  int entries = 0;
  // A temporary file left by either write would raise the count above one.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++entries;
  EXPECT_EQ(entries, 1);
}

}  // namespace
}  // namespace orvex::desktop

namespace orvex::desktop {
namespace {

// Each refusal is recorded with why; admitted requests and the link's exchange are not.
TEST(AccessGate, RefusalsGoToTheAccessLog) {
  TempDir dir;
  AccessGate gate(kToken, kPort, "", jsonError);
  // The callback holds the gate by reference, so the gate must outlive any use the log makes of
  // it.
  auto log =
      NewAccessLog(dir.str(), [&gate](const http::Request& r) { return gate.ShowsToken(r); });
  gate.SetLog(log);
  const std::string cookie = "orvex-token-" + std::to_string(kPort);
  struct Case {
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    const char* reason;  // nullptr: not a refusal
  } cases[] = {
      {"/api/info", {}, "no token"},
      {"/api/info?token=" + kOther, {}, "wrong token"},
      {"/api/info", {{"Authorization", "Bearer " + kOther}}, "wrong token"},
      {"/", {{"Cookie", "a=b; " + cookie + "=" + kOther}}, "wrong token"},
      {"/api/info", {{"Authorization", "Bearer " + kToken}}, nullptr},
      {"/?token=" + kToken, {}, nullptr},
  };
  std::vector<std::string> want;
  for (const auto& c : cases) {
    http::ResponseRecorder rec;
    gate.Admit(request("GET", c.target, false, c.headers), rec);
    // Recent returns the newest first, so each reason goes in at the front: three of "wrong
    // token", then "no token".
    if (c.reason) want.insert(want.begin(), c.reason);
  }
  auto recent = log->Recent();
  // Four refusals are expected from six requests; the bearer and the link exchange add none.
  // Stopping here on a mismatch keeps the loop below within bounds.
  ASSERT_EQ(recent.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(recent[i].Reason, want[i]) << i;
    EXPECT_EQ(recent[i].Status, 401);
    // No live connection: the kernel cannot say who, and no right token was shown.
    EXPECT_EQ(recent[i].Peer, "unknown");
  }
  // Waits for pending lines to be written, as the file is read right after.
  log->Flush();
  std::string file = ReadFile(dir.path() / "access.log");
  // The wrong token came by query, header and cookie, and none of the three may reach the file.
  EXPECT_EQ(file.find(kOther), std::string::npos) << file;
  EXPECT_NE(file.find("\"reason\":\"wrong token\""), std::string::npos) << file;
}

// A trusted peer is named by the uid the test runs under. Otherwise the callback decides: a valid
// token gives "token", anything else "unknown".
TEST(AccessGate, PeerText) {
  AccessGate gate(kToken, kPort, "", jsonError);
  auto shows = [&gate](const http::Request& r) { return gate.ShowsToken(r); };
  EXPECT_EQ(PeerText(request("GET", "/", true), shows), "uid " + std::to_string(::geteuid()));
  EXPECT_EQ(PeerText(request("GET", "/", false), shows), "unknown");
  EXPECT_EQ(PeerText(request("GET", "/", false, {{"Authorization", "Bearer " + kToken}}), shows),
            "token");
}

}  // namespace
}  // namespace orvex::desktop
