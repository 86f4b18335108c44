/*
 * Drives the API server in memory, without a socket, and checks the rules that hold across its
 * routes: origins, methods, route matching, hidden secrets, configuration updates and agent
 * limits. Most tests build a Server with make() and pass requests through call(), which runs the
 * same ServeHTTP entry a real connection would reach. Others ask the server directly, for example
 * through AllowsOrigin, IsQuick or the route table, where the decision itself matters more than
 * the answer. The configuration tests compare the live snapshot with what config::Load reads back
 * from disk. The last tests need no server and pin down the framing of events and the shape of
 * errors.
 */
#include "api/server.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/temp_home.h"

#include "chat/shell.h"
#include "monitor/monitor.h"
#include "terminal/session.h"
#include "usage/consumption.h"

namespace orvex::api {

using namespace orvex::chat;
using namespace orvex::monitor;
using namespace orvex::terminal;
using namespace orvex::usage;

namespace {

namespace t = orvex::testing;

// Gives each test its own empty PATH folder and builds servers on request, so a test can hold two
// servers with different state, as the origin and agent slot tests do.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty PATH keeps the start-up scan fast and independent of the host.
    setenv("PATH", emptyPath_.str().c_str(), 1);
  }
  std::unique_ptr<Server> make(std::optional<config::OrvexConfig> cfg = config::Default()) {
    return Server::NewServer(std::move(cfg));
  }
  // With an empty origin no Origin header is set at all. That is a different case from a header
  // the server refuses: AllowsOrigin("") is false, yet a request without the header is served.
  http::ResponseRecorder call(Server& s, const std::string& method, const std::string& target,
                              const std::string& origin = {}) {
    http::Request r(method, target);
    if (!origin.empty()) r.headers().Set("Origin", origin);
    http::ResponseRecorder w;
    s.ServeHTTP(r, w);
    return w;
  }
  t::TempDir emptyPath_;
};

// The console's own page (on the port the server listens on) and the listed origins pass;
// every other page does not, wherever on this machine it is served from.
TEST_F(ServerTest, AllowedOrigins) {
  config::OrvexConfig cfg = config::Default();
  cfg.Server = config::ServerConfig{{"http://localhost:5173", "HTTPS://Dev.Example/"}};
  auto s = make(cfg);
  s->SetListenPort(8080);
  struct Case {
    const char* origin;
    bool allowed;
  } cases[] = {
      {"http://127.0.0.1:8080", true},
      {"http://localhost:8080", true},
      {"http://[::1]:8080", true},
      {"http://localhost:5173", true},
      {"https://dev.example", true},
      {"http://127.0.0.1:8888", false},
      {"http://localhost:5174", false},
      {"http://127.0.0.1", false},
      {"https://127.0.0.1:8080", false},
      {"https://[::1]:8443", false},
      {"http://127.0.0.1.evil.example", false},
      {"http://localhost.evil", false},
      {"ftp://localhost", false},
      {"", false},
      {"null", false},
      {"http://evil.example", false},
      {"http://127.0.0.1:8080/", false},
      {"http://dev.example", false},
  };
  for (const auto& c : cases) EXPECT_EQ(s->AllowsOrigin(c.origin), c.allowed) << c.origin;

  // Before the port is known only listed origins pass.
  auto unbound = make(cfg);
  EXPECT_FALSE(unbound->AllowsOrigin("http://127.0.0.1:8080"));
  EXPECT_TRUE(unbound->AllowsOrigin("http://localhost:5173"));
}

TEST_F(ServerTest, PreflightAndOriginRules) {
  config::OrvexConfig cfg = config::Default();
  cfg.Server = config::ServerConfig{{"http://localhost:5173"}};
  auto s = make(cfg);
  auto log = std::make_shared<http::AccessLog>(http::AccessLogOptions{});
  // Set before the first request, since the end of the test counts the refusals made from here on.
  s->SetAccessLog(log);
  s->SetListenPort(8080);
  // The route accepts POST only, so a 200 with an empty body shows that the preflight is answered
  // before the method rule and the handler.
  auto pre = call(*s, "OPTIONS", "/api/chat", "http://localhost:5173");
  EXPECT_EQ(pre.status(), 200);
  EXPECT_EQ(pre.body(), "");
  auto h = pre.headers();
  EXPECT_EQ(h.Get("Access-Control-Allow-Origin"), "http://localhost:5173");
  // The allowed origin is echoed back, so the answer differs by origin and a cache must not reuse
  // it for another one.
  EXPECT_EQ(h.Get("Vary"), "Origin");
  EXPECT_EQ(h.Get("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS");
  EXPECT_EQ(h.Get("Access-Control-Allow-Headers"), "Content-Type");
  EXPECT_EQ(call(*s, "GET", "/api/info", "http://127.0.0.1:8080").status(), 200);

  // The host starts with the loopback address but belongs to another domain, so a prefix
  // comparison would wrongly let it in.
  auto refused = call(*s, "GET", "/api/info", "http://127.0.0.1.attacker.example");
  EXPECT_EQ(refused.status(), 403);
  EXPECT_NE(refused.body().find("\"error\""), std::string::npos);
  // A page on another local port gets no preflight and no answer.
  auto other = call(*s, "OPTIONS", "/api/terminal?x=1", "http://127.0.0.1:8888");
  // This request carries the query ?x=1, which the log check below expects to be dropped from the
  // path.
  EXPECT_EQ(other.status(), 403);
  EXPECT_FALSE(other.headers().Has("Access-Control-Allow-Origin"));
  EXPECT_EQ(call(*s, "POST", "/api/terminal", "http://127.0.0.1:8888").status(), 403);

  // Without an Origin header there is nothing to check, so clients other than browser pages are
  // served, and no cross-origin header is added.
  auto plain = call(*s, "GET", "/api/info");
  EXPECT_EQ(plain.status(), 200);
  EXPECT_FALSE(plain.headers().Has("Access-Control-Allow-Origin"));
  EXPECT_EQ(plain.headers().Get("Content-Type"), "application/json");

  // Image files and WebSocket paths skip the core's headers and origin check.
  for (const char* path : {"/api/images/x.png", "/api/ws/terminal"}) {
    auto pass = call(*s, "GET", path, "http://evil.example");
    // The exact status is left open, as it depends on the route; what matters is that the core's
    // origin check did not answer.
    EXPECT_NE(pass.status(), 403) << path;
    EXPECT_FALSE(pass.headers().Has("Access-Control-Allow-Methods")) << path;
  }

  // The refusals are in the log, newest first, without their query; the route shows them.
  auto recent = log->Recent();
  // One GET and one OPTIONS, then one POST, all refused above. The requests to the image and
  // WebSocket paths add nothing, though they came from an unlisted origin.
  ASSERT_EQ(recent.size(), 3u);
  EXPECT_EQ(recent[0].Method, "POST");
  EXPECT_EQ(recent[1].Path, "/api/terminal");
  EXPECT_EQ(recent[2].Path, "/api/info");
  for (const auto& r : recent) EXPECT_EQ(r.Reason, "origin not allowed");
  auto shown = call(*s, "GET", "/api/system/refusals");
  EXPECT_EQ(shown.status(), 200);
  auto body = json::Parse(shown.body());
  ASSERT_TRUE(body) << shown.body();
  // Still three: the request that reads the list was accepted, so it does not appear in it.
  ASSERT_EQ((*body)["refusals"].size(), 3u);
  EXPECT_EQ((*body)["refusals"][1]["path"], "/api/terminal");
  EXPECT_EQ((*body)["refusals"][1]["status"], 403);
  EXPECT_EQ((*body)["refusals"][1]["method"], "OPTIONS");
}

TEST_F(ServerTest, RoutesReachTheirPatterns) {
  auto s = make();
  // A pattern ending in a slash matches whatever lies below it, and a longer or exact pattern
  // wins. So /api/workflow/list reaches its own route, while /api/workflow/abc falls back to
  // /api/workflow/.
  struct Case {
    const char* path;
    const char* pattern;
  } cases[] = {
      {"/api/workflow/list", "/api/workflow/list"},
      {"/api/workflow/abc", "/api/workflow/"},
      {"/api/conversations/search", "/api/conversations/search"},
      {"/api/conversations/123", "/api/conversations/"},
      {"/api/terminal/sessions/box", "/api/terminal/sessions/"},
      {"/api/images/a/b.png", "/api/images/"},
      {"/api/system/audit", "/api/system/audit"},
      {"/api/chat/stop", "/api/chat/stop"},
      {"/api/shell/chat/stop", "/api/shell/chat/stop"},
      {"/api/mcp/chat/restart", "/api/mcp/chat/restart"},
      {"/api/chat/find", "/api/chat/find"},
      {"/api/test/screenshots", "/api/test/screenshots"},
      {"/api/test/screenshots/a.png", "/api/test/screenshots/"},
      {"/api/chat/approve/ap-1", "/api/chat/approve/"},
      {"/api/config/permissions", "/api/config/permissions"},
      {"/api/config/permissions/check", "/api/config/permissions/check"},
  };
  for (const auto& c : cases) {
    std::string pattern;
    // Match returns null when nothing fits and otherwise writes the winning pattern through the
    // pointer, so the null check must come first.
    ASSERT_NE(s->mux().Match(c.path, &pattern), nullptr) << c.path;
    EXPECT_EQ(pattern, c.pattern) << c.path;
  }
  EXPECT_EQ(s->mux().Match("/api/unknown"), nullptr);
  // The table's routes, the two stop routes, the five of the assistants' MCP servers, the
  // find in the conversation, the two screenshot routes and the three of the approval policy
  // included.
  EXPECT_EQ(s->mux().Patterns().size(), 95u);
  EXPECT_EQ(call(*s, "GET", "/api/unknown").status(), 404);
}

// Each route's method rule, checked from the table before its handler runs.
TEST_F(ServerTest, MethodRulesFromTheTable) {
  auto s = make();
  // Some paths share a prefix but not a rule: /api/terminal/sessions takes GET and names POST for
  // the rest, while a single session below it takes DELETE. HEAD is not treated as GET. The last
  // row has an accepted method, so it gets past the method rule and is stopped by the missing
  // token.
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* body;  // the whole answer when not empty
  } cases[] = {
      {"GET", "/api/chat", 405, "{\"error\":\"POST only\"}\n"},
      {"POST", "/api/chat/history", 405, "{\"error\":\"GET only\"}\n"},
      {"POST", "/api/chat/find", 405, "{\"error\":\"GET only\"}\n"},
      {"PUT", "/api/terminal/sessions", 405, "{\"error\":\"POST only\"}\n"},
      {"GET", "/api/terminal/sessions/box", 405, "{\"error\":\"DELETE only\"}\n"},
      {"POST", "/api/images/x.png", 405, "{\"error\":\"GET only\"}\n"},
      {"HEAD", "/api/images/x.png", 405, "{\"error\":\"GET only\"}\n"},
      {"DELETE", "/api/shell/analysis", 405, "{\"error\":\"GET only\"}\n"},
      {"GET", "/api/shell/analyze", 405, "{\"error\":\"POST only\"}\n"},
      {"DELETE", "/api/providers/consumption", 405, "{\"error\":\"GET only\"}\n"},
      // Routes without a rule answer whatever the method.
      {"POST", "/api/info", 200, ""},
      {"DELETE", "/api/config", 200, ""},
      {"GET", "/api/terminal/sessions", 200, ""},
      {"PUT", "/api/conversations/abc", 405, "{\"error\":\"DELETE only\"}\n"},
      {"PUT", "/api/workflow/abc", 405, "{\"error\":\"GET only\"}\n"},
      {"POST", "/api/test/snippet", 405, "{\"error\":\"GET only\"}\n"},
      {"DELETE", "/api/test/sessions", 405, "{\"error\":\"GET only\"}\n"},
      {"PUT", "/api/test/console/abc", 405, "{\"error\":\"GET only\"}\n"},
      {"GET", "/api/ws/browser-test", 401, "{\"error\":\"invalid or expired token\"}\n"},
  };
  for (const auto& c : cases) {
    auto w = call(*s, c.method, c.path);
    EXPECT_EQ(w.status(), c.status) << c.method << " " << c.path;
    // Tests the first character: an empty string means the body is not compared, as for the 200
    // rows, whose content depends on the server's state.
    if (*c.body) {
      EXPECT_EQ(w.body(), c.body) << c.method << " " << c.path;
    }
  }
}

TEST_F(ServerTest, ProvidersAndConfigNeverShowSecrets) {
  config::OrvexConfig c = config::Default();
  // Only the second provider gets a key, so the answer must show both forms: an empty string where
  // no key is set and "***" where one is. A client can tell the two apart without seeing the key.
  c.AI.Providers[1].APIKey = "sk-secret";
  // The first host has a password and no key file, the second the reverse. A set password is
  // masked, and an empty one is left out of the answer.
  c.Terminal.SSH = {{"box", "h", 22, "u", "pw", ""}, {"other", "h2", 22, "u", "", "~/.ssh/k"}};
  auto s = make(c);
  auto p = call(*s, "GET", "/api/providers");
  EXPECT_EQ(p.body().find("sk-secret"), std::string::npos);
  auto pj = json::Parse(p.body());
  ASSERT_TRUE(pj);
  EXPECT_EQ((*pj)["providers"][0]["api_key"], "");
  EXPECT_EQ((*pj)["providers"][1]["api_key"], "***");
  EXPECT_EQ((*pj)["providers"][1]["name"], "mimo");

  auto cfg = call(*s, "GET", "/api/config");
  EXPECT_EQ(cfg.body().find("pw\""), std::string::npos);
  // The order of the keys is part of what is checked, so the text is parsed with ParseOrdered; the
  // plain Json type sorts its keys.
  auto cj = json::ParseOrdered(cfg.body());
  ASSERT_TRUE(cj);
  EXPECT_EQ(cj->begin().key(), "bmad");
  EXPECT_EQ((*cj)["terminal"]["ssh"][0]["password"], "***");
  EXPECT_FALSE((*cj)["terminal"]["ssh"][1].contains("password"));
  // The provider section is left out of this answer as a whole, not just its keys.
  EXPECT_FALSE(cj->contains("ai"));
}

TEST_F(ServerTest, MissingFileIsWrittenWithCurrentVersion) {
  config::OrvexConfig c = config::Default();
  // An older version than the current one. NewServer must replace it both in memory and in the
  // file it writes.
  c.Version = "0.1.0";
  c.Profile.Name = "Ada";
  // Cutting the providers to one and clearing the tools makes the record differ from the defaults,
  // so defaults merged back in would break the comparison with want.
  c.AI.Providers.resize(1);
  c.AI.Providers[0].Model = "m-1";
  c.Tools.clear();
  c.BMAD.Installed = true;
  c.BMAD.Version = "6.0";
  c.Terminal.SSH.push_back({.Name = "box", .Host = "h", .Port = 2222});
  auto s = make(c);
  auto loaded = config::Load();
  ASSERT_TRUE(loaded);
  // The current version is written out here and below; both must change when it does.
  EXPECT_EQ(loaded->Version, "0.8.0");
  EXPECT_EQ(s->ConfigSnapshot().Version, "0.8.0");
  // Everything else is the given record, whole.
  config::OrvexConfig want = c;
  want.Version = "0.8.0";
  EXPECT_EQ(s->ConfigSnapshot(), want);
  EXPECT_EQ(loaded->Profile, want.Profile);
  EXPECT_EQ(loaded->BMAD, want.BMAD);
  EXPECT_EQ(loaded->Terminal.SSH, want.Terminal.SSH);
}

TEST_F(ServerTest, UpdateConfigSavesUnderLockAndKeepsOldOnFailure) {
  auto s = make();
  // The change must reach the disk as well as memory, so the next check reads the file again with
  // config::Load.
  ASSERT_TRUE(s->UpdateConfig([](config::OrvexConfig& c) {
    c.Profile.Name = "Grace";
    return Ok();
  }));
  EXPECT_EQ(config::Load()->Profile.Name, "Grace");
  // The callback changes the name before it fails. The snapshot must still say "Grace", so the
  // change has to be made on a copy that is dropped when the callback returns an error.
  auto st = s->UpdateConfig([](config::OrvexConfig& c) -> Status {
    c.Profile.Name = "Lost";
    return Error("refused");
  });
  EXPECT_FALSE(st);
  EXPECT_EQ(s->ConfigSnapshot().Profile.Name, "Grace");
}

// Concurrent changes are applied one after the other: none is lost, though the file is
// written outside the readers' lock.
TEST_F(ServerTest, ConcurrentConfigChangesAreNotLost) {
  auto s = make();
  std::vector<std::thread> writers;
  // Four threads append ten characters each, so 40 are expected. Appending reads the old value
  // first, which means that an update based on a stale copy would leave the name shorter.
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(s->UpdateConfig([](config::OrvexConfig& c) {
          c.Profile.Name += "x";
          return Ok();
        }));
        (void)s->ConfigSnapshot();
      }
    });
  }
  // All writers must be done before the sizes are read, and the threads refer to the local server
  // s, which has to outlive them.
  for (auto& w : writers) w.join();
  EXPECT_EQ(s->ConfigSnapshot().Profile.Name.size(), 40u);
  EXPECT_EQ(config::Load()->Profile.Name.size(), 40u);
}

// Which requests the transport may answer on its I/O thread.
TEST_F(ServerTest, QuickRequestsAreAnsweredFromMemory) {
  auto s = make();
  // A true answer lets the request run on the I/O thread, where slow work would hold up other
  // connections. A route that starts to read files or wait for a lock must therefore change to
  // false here.
  struct Case {
    const char* method;
    const char* path;
    bool quick;
  } cases[] = {
      {"GET", "/api/info", true},
      {"GET", "/api/config", true},
      {"GET", "/api/providers", true},
      {"GET", "/api/tools/list", true},
      {"GET", "/api/unknown", true},           // a plain 404
      {"OPTIONS", "/api/chat", true},          // the preflight answer
      {"POST", "/api/chat", false},            // a provider call
      {"GET", "/api/chat/history", false},     // its store saves under the lock it reads with
      {"POST", "/api/tool/call", false},       // tools
      {"GET", "/api/system", false},           // may scan the host
      {"GET", "/api/shell/analysis", false},   // reads a file
      {"GET", "/api/ws/terminal", false},      // a WebSocket
      {"OPTIONS", "/api/ws/terminal", false},  // raw routes answer for themselves
      {"GET", "/api/images/a.png", false},     // a file from disk
  };
  for (const auto& c : cases) {
    // The request is only classified and not served, so the provider and tool routes can be listed
    // without running them.
    http::Request r(c.method, c.path);
    EXPECT_EQ(s->IsQuick(r), c.quick) << c.method << " " << c.path;
  }
}

TEST_F(ServerTest, SystemAnswerHoldsTheHost) {
  auto s = make();
  auto r = call(*s, "GET", "/api/system");
  auto j = json::Parse(r.body());
  ASSERT_TRUE(j) << r.body();
  // Ties this test to a Linux host.
  EXPECT_EQ((*j)["system"]["os"], "linux");
}

TEST_F(ServerTest, AgentSlotsAreLimitedPerKind) {
  auto s = make();
  // The result holds either an error or a function that gives the slot back. The limit is two per
  // kind, so the third crush_run is refused while claude_run and terminal still have room.
  auto a = s->AcquireAgentSlot("crush_run");
  auto b = s->AcquireAgentSlot("crush_run");
  ASSERT_TRUE(a && b);
  auto c = s->AcquireAgentSlot("crush_run");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "Limite de 2 agents crush_run atteinte");
  EXPECT_TRUE(s->AcquireAgentSlot("claude_run"));
  EXPECT_TRUE(s->AcquireAgentSlot("terminal"));
  (*a)();
  // Succeeds because the first slot was given back by calling its function; the slot held by b
  // still counts.
  auto d = s->AcquireAgentSlot("crush_run");
  EXPECT_TRUE(d);

  // Under contention the limit still holds.
  auto fresh = make();
  std::atomic<int> granted{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      // The returned function is dropped without being called, and that does not free the slot. If
      // it did, later threads could get in and the count could exceed two.
      if (fresh->AcquireAgentSlot("claude_run")) granted++;
    });
  }
  for (auto& th : threads) th.join();
  // Exactly two of the sixteen threads may win; a check and an increment done in separate steps
  // could let more through.
  EXPECT_EQ(granted.load(), 2);
}

TEST(SSE, EventFraming) {
  http::ResponseRecorder w;
  // The headers have to be in place before the first event, since a write sends them on a real
  // connection.
  SetupSSEHeaders(w);
  SSEWriter sse(w);
  sse.Write(json::Json{{"type", "content"}, {"content", "hi"}});
  sse.Write(json::Json{{"done", "true"}});
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.headers().Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(w.headers().Get("Cache-Control"), "no-cache");
  // Each event is "data: ", the JSON and an empty line, which ends it for the client. The keys
  // come out sorted, so content stands before type although it was given second.
  EXPECT_EQ(w.body(), "data: {\"content\":\"hi\",\"type\":\"content\"}\n\ndata: {\"done\":\"true\"}\n\n");
  // One flush for each of the two events, so that a client receives them as they happen and not
  // when a buffer fills.
  EXPECT_EQ(w.flushes(), 2);
}

TEST(WriteError, Shape) {
  http::ResponseRecorder w;
  // The body ends with a newline, which the exact comparisons in the method rule test also rely
  // on.
  writeError(w, "POST only", 405);
  EXPECT_EQ(w.status(), 405);
  EXPECT_EQ(w.body(), "{\"error\":\"POST only\"}\n");
}

}  // namespace
}  // namespace orvex::api
