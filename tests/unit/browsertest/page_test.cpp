// The page's WebSocket over a real socket, against scripted pages: the greeting, the
// messages of a registered page, commands and their replies (in time, late, malformed,
// too large), and eviction.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/json.h"
#include "browsertest/browsertest.h"
#include "support/http_client.h"
#include "support/temp_home.h"
#include "support/ws_client.h"
#include "unit/browsertest/page_client.h"

namespace orvex::browsertest {
namespace {

namespace t = orvex::testing;
namespace pt = orvex::browsertest::pagetest;
using namespace std::chrono_literals;

// The bridge's socket on an ephemeral port, with the token check of the API route.
class BridgeServer {
 public:
  explicit BridgeServer(StoreOptions options = {.replyTimeout = 300ms, .helloTimeout = 300ms})
      : store(std::move(options)),
        server_([this](const http::Request& r, http::ResponseWriter& w) {
          if (!store.ConsumeToken(r.Query("token"))) {
            w.WriteHeader(401);
            return;
          }
          ServeBrowserTestWS(store, r, w);
        }) {}
  int port() const { return server_.port(); }
  std::string target() { return "/api/ws/browser-test?token=" + store.IssueToken(); }

  // Waits until the store holds n sessions.
  bool waitSessions(std::size_t n) {
    for (int i = 0; i < 200; ++i) {
      if (store.List().size() == n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  BrowserTestStore store;

 private:
  t::TestServer server_;
};

TEST(BridgeSocket, RefusedWithoutAValidToken) {
  BridgeServer srv;
  t::WSClient ws;
  EXPECT_FALSE(ws.Connect(srv.port(), "/api/ws/browser-test?token=nope", "http://app.test"));
  EXPECT_EQ(ws.status(), 401);
}

TEST(BridgeSocket, TheFirstMessageMustBeAGreeting) {
  struct Case {
    const char* name;
    std::optional<std::string> first;  // nullopt: say nothing
  } cases[] = {
      {"ping first", R"({"type":"ping"})"},
      {"console first", R"({"type":"console","level":"log","text":"x"})"},
      {"not JSON", "hello"},
      {"silent past the deadline", std::nullopt},
  };
  for (const auto& c : cases) {
    BridgeServer srv;
    t::WSClient ws;
    ASSERT_TRUE(ws.Connect(srv.port(), srv.target(), "http://app.test")) << ws.error();
    if (c.first) ws.Send(*c.first);
    auto m = ws.Read();
    ASSERT_TRUE(m) << c.name;
    EXPECT_EQ(*m, R"({"message":"expected hello","type":"error"})") << c.name;
    EXPECT_FALSE(ws.Read()) << c.name;
    EXPECT_TRUE(srv.store.List().empty()) << c.name;
  }
}

TEST(BridgeSocket, ARegisteredPageForwardsConsoleNavigationAndPings) {
  BridgeServer srv;
  std::string target = srv.target();
  pt::ScriptedPage page;
  std::string id = page.Open(srv.port(), target, "http://app.test/a", "Page A");
  ASSERT_EQ(id.size(), 16u);
  ASSERT_TRUE(srv.waitSessions(1));
  auto list = srv.store.List();
  EXPECT_EQ(list[0].ID, id);
  EXPECT_EQ(list[0].URL, "http://app.test/a");
  EXPECT_EQ(list[0].Title, "Page A");

  page.Send(pt::Console("warn", "careful"));
  page.Send(R"({"type":"url_change","url":"http://app.test/b"})");
  page.Send(R"({"type":"what"})");
  page.Send(R"({"type":"ping"})");
  auto pong = page.client().Read();
  ASSERT_TRUE(pong);
  EXPECT_EQ(*pong, R"({"type":"pong"})");
  // Messages are handled in order: the pong came after the others.
  auto s = srv.store.Get(id);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->URL(), "http://app.test/b");
  auto console = s->SnapshotConsole();
  ASSERT_EQ(console.size(), 1u);
  EXPECT_EQ(console[0].Level, "warn");
  EXPECT_EQ(console[0].Message, "careful");

  // The same token serves a reload; the page that goes is forgotten.
  pt::ScriptedPage reloaded;
  EXPECT_EQ(reloaded.Open(srv.port(), target).size(), 16u);
  page.client().Close();
  ASSERT_TRUE(srv.waitSessions(1));
  EXPECT_EQ(srv.store.Get(id), nullptr);
}

TEST(BridgeSocket, RepliesInTimeLateMalformedAndTooLarge) {
  BridgeServer srv;
  pt::ScriptedPage page;
  std::string id = page.Open(srv.port(), srv.target());
  ASSERT_FALSE(id.empty());
  page.Serve([](const json::Json& cmd) -> std::vector<std::string> {
    std::string expr = cmd["params"].value("expr", "");
    if (expr == "late") {
      std::this_thread::sleep_for(500ms);
      return {pt::Reply(cmd, R"({"ok":true,"value":"late"})")};
    }
    if (expr == "malformed") {
      return {R"({"type":"reply","data":1})", "{not json", R"({"type":"reply","id":7})",
              pt::Reply(cmd, R"({"ok":true,"value":"after junk"})")};
    }
    if (expr == "twice") {
      return {pt::Reply(cmd, "1"), pt::Reply(cmd, "2")};
    }
    if (expr == "huge") {
      return {pt::Reply(cmd, "\"" + std::string(3u << 20, 'x') + "\"")};
    }
    return {pt::Reply(cmd, R"({"ok":true,"value":)" + cmd["params"]["expr"].dump() + "}")};
  });
  auto s = srv.store.Get(id);
  ASSERT_TRUE(s);
  auto eval = [&](const std::string& expr) {
    return s->Send("eval", json::Json{{"expr", expr}});
  };

  auto r = eval("1+1");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, R"({"ok":true,"value":"1+1"})");

  r = eval("late");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "browser session did not reply within 300ms");
  // The late reply arrives while the next command waits: it is dropped, not taken for it.
  r = eval("next");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, R"({"ok":true,"value":"next"})");

  r = eval("malformed");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, R"({"ok":true,"value":"after junk"})");
  r = eval("twice");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "1");
  EXPECT_EQ(s->PendingCount(), 0u);

  // A message over 2 MiB cuts the page off.
  r = eval("huge");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "browser session closed");
  page.Join();
  EXPECT_EQ(page.client().closeCode(), 1009);
  ASSERT_TRUE(srv.waitSessions(0));
}

TEST(BridgeSocket, TheSeventeenthPageClosesTheFirst) {
  BridgeServer srv;
  std::vector<std::unique_ptr<pt::ScriptedPage>> pages;
  for (int i = 0; i < 17; ++i) {
    pages.push_back(std::make_unique<pt::ScriptedPage>());
    ASSERT_FALSE(pages.back()->Open(srv.port(), srv.target()).empty()) << i;
    // Connection times are whole seconds: registration order is what tells them apart.
  }
  // The first page's socket ends with a close from the server.
  EXPECT_FALSE(pages[0]->client().Read());
  EXPECT_TRUE(pages[0]->client().closedByPeer());
  EXPECT_TRUE(srv.waitSessions(16));
}

}  // namespace
}  // namespace orvex::browsertest
