// The bridge's routes and the browser_test tool through POST /api/tool/call, against a
// scripted page connected to the server's own socket; and the reflection rule that a
// connected page turns on.
#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <filesystem>
#include <stop_token>
#include <thread>

#include "agent/registry.h"
#include "api/server.h"
#include "base/base64.h"
#include "base/timeutil.h"
#include "browsertest/browsertest.h"
#include "chat/assistant.h"
#include "support/fake_provider.h"
#include "support/http_client.h"
#include "support/temp_home.h"
#include "unit/api/server_fixture.h"
#include "unit/browsertest/page_client.h"

namespace orvex::api {
namespace {

namespace t = orvex::testing;
namespace at = orvex::api::testing;
namespace pt = orvex::browsertest::pagetest;
using namespace std::chrono_literals;

// Requests go straight into ServeHTTP, without a socket, so a test can read the whole recorded
// answer at once. tool() is built on call(), so a tool result is checked together with the route
// that carries it.
class BrowserTestRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the server is built, so that a program looked up by its bare name while the
    // server starts or runs is not found on the machine running the test.
    setenv("PATH", emptyPath_.str().c_str(), 1);
    s_ = Server::NewServer(config::Default());
  }
  http::ResponseRecorder call(const std::string& method, const std::string& target,
                              const std::string& body = {},
                              std::vector<std::pair<std::string, std::string>> headers = {}) {
    // Headers are set one at a time after the request is built, so a test can add a Host or an
    // Origin without a real client behind it.
    http::Request r(method, target, body);
    for (auto& [k, v] : headers) r.headers().Set(k, v);
    http::ResponseRecorder w;
    s_->ServeHTTP(r, w);
    return w;
  }
  // The tool's result for args, through POST /api/tool/call.
  agent::ToolResponse tool(const json::Json& args) {
    auto w = call("POST", "/api/tool/call",
                  json::Encode(json::Json{{"tool", "browser_test"}, {"args", args}}));
    // An ASSERT macro returns without a value and would not compile in a function that returns
    // one, so a wrong status is recorded here and parsing goes on.
    EXPECT_EQ(w.status(), 200) << w.body();
    auto j = at::BodyJSON(w);
    // A call the tool refuses still comes back with status 200. The refusal travels in is_error,
    // and an absent field reads as an empty text or false.
    return {j["result"].value("content", ""), j["result"].value("is_error", false), {}};
  }

  // Declared before the server, so it is destroyed after it: the directory PATH points to lasts as
  // long as the server does.
  t::TempDir emptyPath_;
  std::unique_ptr<Server> s_;
};

// Covers what the routes answer while no page is connected, from issuing a token to the tool's
// refusal.
TEST_F(BrowserTestRoutes, SnippetSessionsAndConsoleWithoutPages) {
  struct Case {
    std::string host, wsPrefix;
  } cases[] = {
      {"127.0.0.1:4567", "ws://127.0.0.1:4567/api/ws/browser-test?token="},
      {"", "ws://127.0.0.1/api/ws/browser-test?token="},
  };
  for (const auto& c : cases) {
    auto w = call("GET", "/api/test/snippet", "", {{"Host", c.host}});
    ASSERT_EQ(w.status(), 200);
    auto j = at::BodyJSON(w);
    // The raw text is compared because parsing loses the order of the keys. The 15 characters run
    // up to the first digit of 3600, which shows that expires_in is written first.
    EXPECT_EQ(w.body().substr(0, 15), R"({"expires_in":3)") << w.body().substr(0, 40);
    EXPECT_EQ(j.size(), 4u);
    EXPECT_EQ(j["expires_in"], 3600);
    std::string token = j["token"], wsURL = j["ws_url"], snippet = j["snippet"];
    EXPECT_EQ(token.size(), 32u);
    // The token in the address must be the same one given on its own, since a page may use either.
    EXPECT_EQ(wsURL, c.wsPrefix + token);
    // The script carries its address as a JS string, and the runner's fixed names.
    EXPECT_NE(snippet.find("\"" + wsURL + "\""), std::string::npos);
    // The placeholder must be gone from the script; if it stayed, the page would try to connect to
    // the placeholder text instead of the address checked above.
    EXPECT_EQ(snippet.find("__ORVEX_WS_URL__"), std::string::npos);
    EXPECT_NE(snippet.find("__orvexTestRunner"), std::string::npos);
    EXPECT_NE(snippet.find("[Orvex] runner already attached"), std::string::npos);
    // The token handed out must be one the store accepts, which ties the route's answer to the
    // server's own session store.
    EXPECT_TRUE(s_->BrowserTests().ConsumeToken(token));
  }

  // With no session the list is an empty array, not null, so a reader can loop over it without a
  // special case.
  EXPECT_EQ(call("GET", "/api/test/sessions").body(), "{\"sessions\":[]}\n");
  // Asking with no id and asking with an unknown id get the same 404 and the same text.
  for (const char* path : {"/api/test/console/", "/api/test/console/abc"}) {
    auto w = call("GET", path);
    EXPECT_EQ(w.status(), 404) << path;
    EXPECT_EQ(w.body(), "{\"error\":\"no active browser test session\"}\n") << path;
  }
  // The socket keeps its own rule: a page of any origin gets the token's answer, not the
  // origin refusal of the other routes.
  for (const char* target : {"/api/ws/browser-test", "/api/ws/browser-test?token=abc"}) {
    auto w = call("GET", target, "", {{"Origin", "http://app.test"}});
    EXPECT_EQ(w.status(), 401) << target;
    EXPECT_EQ(w.body(), "{\"error\":\"invalid or expired token\"}\n");
  }
  // The same Origin header that the socket route let through to its token check is refused here,
  // which shows that the exception covers the socket and not its neighbours.
  EXPECT_EQ(call("GET", "/api/test/sessions", "", {{"Origin", "http://app.test"}}).status(), 403);

  auto none = tool({{"action", "summary"}});
  EXPECT_TRUE(none.IsError);
  EXPECT_EQ(none.Content,
            "no active browser session — ask the user to paste the snippet from the Tests tab in "
            "their target page");
}

// Eight signature bytes and five of text, 13 in all, with no zero byte that would cut the string
// short. It is not a decodable image; the tests compare its bytes and its size.
const std::string kPNG = "\x89PNG\r\n\x1a\nimage";

// Answers as the snippet does, with a console line before each click's reply.
std::vector<std::string> pageScript(const json::Json& cmd) {
  std::string action = cmd["action"];
  const json::Json& p = cmd["params"];
  if (action == "click") {
    // The console line goes out before the reply, so it has arrived by the time the command
    // completes and is counted in that click's console_delta.
    return {pt::Console("error", "clicked " + p.dump()), pt::Reply(cmd, R"({"ok":true})")};
  }
  if (action == "type") {
    // With neither a selector nor an index the page reports a failure of its own. The tool passes
    // it on inside the reply and does not turn it into a tool error.
    if (!p.contains("selector") && !p.contains("index")) {
      return {pt::Reply(cmd, R"({"ok":false,"error":"element not found"})")};
    }
    return {pt::Reply(cmd, R"({"ok":true})")};
  }
  if (action == "eval") return {pt::Reply(cmd, R"({"ok":true,"value":2})")};
  if (action == "current_url") {
    return {pt::Reply(cmd, R"({"url":"http://app.test/","title":"App"})")};
  }
  if (action == "list_clickables") {
    return {pt::Reply(cmd, R"([{"tag":"button","selector":"#go","text":"Go","index":0}])")};
  }
  if (action == "screenshot") {
    // The data address is built from kPNG, so the file the tool saves can be compared byte for
    // byte with what the page sent.
    return {pt::Reply(cmd, R"({"ok":true,"data_url":"data:image/png;base64,)" +
                               base64::Encode(kPNG) + R"(","width":1024,"height":768})")};
  }
  return {pt::Reply(cmd, R"({"ok":false,"error":"unknown action"})")};
}

// The page needs a listening port, but the tool calls still go in process through call(). Both
// reach the same server object, so they see the same sessions. The page is declared after the
// listener and is therefore destroyed first.
TEST_F(BrowserTestRoutes, TheToolDrivesAConnectedPage) {
  t::TestServer server([this](const http::Request& r, http::ResponseWriter& w) {
    s_->ServeHTTP(r, w);
  });
  std::string wsURL = at::BodyJSON(call("GET", "/api/test/snippet"))["ws_url"];
  pt::ScriptedPage page;
  // Only the path and the query of the address are used, starting at "/api/". The port comes from
  // the listening server, because the address was issued to a request that came through no port.
  std::string id = page.Open(server.port(), wsURL.substr(wsURL.find("/api/")),
                             "http://app.test/", "App");
  ASSERT_EQ(id.size(), 16u);
  // 250 lines are more than the 200 a session keeps, so the oldest 50 have to fall out.
  for (int i = 0; i < 250; ++i) page.Send(pt::Console("log", "line " + std::to_string(i)));
  page.Send(R"({"type":"ping"})");
  ASSERT_TRUE(page.client().Read());  // the pong: every line before it has been handled
  page.Serve(pageScript);

  auto sessions = at::BodyJSON(call("GET", "/api/test/sessions"))["sessions"];
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0]["id"], id);
  EXPECT_EQ(sessions[0]["title"], "App");
  // An empty id finds the connected session, as its own id does. The first element is spelled as a
  // std::string so that both have the one type the braced list needs.
  for (std::string path : {std::string("/api/test/console/"), "/api/test/console/" + id}) {
    auto c = at::BodyJSON(call("GET", path));
    EXPECT_EQ(c["session_id"], id);
    EXPECT_EQ(c["url"], "http://app.test/");
    ASSERT_EQ(c["console"].size(), 200u) << path;
    EXPECT_EQ(c["console"][199]["message"], "line 249");
    EXPECT_EQ(c["console"][0]["level"], "log");
  }

  // How a row is checked depends on its fields. A non-empty content is compared whole and ends the
  // row; an error without content checks the flag alone; null params mean the server answers by
  // itself, while an empty object means a command was sent with no parameters.
  struct Case {
    json::Json args;
    bool isError;
    std::string content;     // the whole content, when not empty
    json::Json params;       // what the page received, for actions sent to it
    // A tail of 0 gives 50 entries, 500 gives the 200 that are kept, and 3 gives 3; a summary
    // carries 20.
    std::size_t console;     // entries of console / recent_console / console_delta
  } cases[] = {
      {{{"action", "CLICK"}}, false, "", {{"index", 0}}, 1},
      {{{"action", "click"}, {"selector", "#b"}, {"index", 3}}, false, "",
       {{"selector", "#b"}, {"index", 3}}, 1},
      {{{"action", "type"}, {"index", 0}, {"text", "hi"}}, false, "", {{"text", "hi"}}, 0},
      {{{"action", " eval "}, {"expr", "1+1"}}, false, "", {{"expr", "1+1"}}, 0},
      {{{"action", "current_url"}}, false, "", json::Json::object(), 0},
      {{{"action", "list_clickables"}}, false, "", json::Json::object(), 0},
      {{{"action", "console"}, {"tail", 0}}, false, "", nullptr, 50},
      {{{"action", "console"}, {"tail", 500}}, false, "", nullptr, 200},
      {{{"action", "console"}, {"tail", 3}}, false, "", nullptr, 3},
      {{{"action", "summary"}}, false, "", nullptr, 20},
      {{{"action", "wait"}, {"wait_ms", 0}}, false, "waited 200ms", nullptr, 0},
      {{{"action", "wait"}, {"wait_ms", 30}}, false, "waited 30ms", nullptr, 0},
      {{{"action", ""}}, true, "action is required", nullptr, 0},
      {{{"action", "Fly "}}, true, "unknown action: Fly ", nullptr, 0},
      {{{"action", "eval"}, {"session_id", "nope"}}, true,
       "no active browser session — ask the user to paste the snippet from the Tests tab in "
       "their target page",
       nullptr, 0},
      {{{"action", "eval"}, {"index", "x"}}, true, "", nullptr, 0},
  };
  // Counts the commands the page should have received so far. Each row sent to it must add exactly
  // one, so a command sent twice shows up at once.
  std::size_t sent = 0;
  for (const auto& c : cases) {
    std::string label = c.args.dump();
    auto r = tool(c.args);
    EXPECT_EQ(r.IsError, c.isError) << label << ": " << r.Content;
    if (!c.content.empty()) {
      EXPECT_EQ(r.Content, c.content) << label;
      continue;
    }
    if (c.isError) continue;
    auto j = json::Parse(r.Content);
    ASSERT_TRUE(j) << r.Content;
    // Indented by two, keys ascending; the page's reply keeps its own order.
    auto ordered = json::ParseOrdered(r.Content);
    ASSERT_TRUE(ordered);
    // Encoding the parsed text again must give the same text, which proves the indentation. The
    // order-keeping parser is needed because the plain one would sort the keys inside the page's
    // reply.
    EXPECT_EQ(r.Content, json::Encode(*ordered, json::kIndented)) << label;
    std::vector<std::string> keys;
    for (const auto& [k, v] : ordered->items()) keys.push_back(k);
    // Only the top level is collected and checked for order; objects nested in the reply may have
    // their keys in another order.
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << label;
    if (c.params.is_null()) {
      if (j->contains("console")) {
        EXPECT_EQ((*j)["console"].size(), c.console) << label;
        EXPECT_EQ((*j)["console"].back().size(), 3u) << label;  // level, message, time
      } else {
        EXPECT_EQ((*j)["recent_console"].size(), c.console) << label;
        EXPECT_EQ((*j)["title"], "App");
      }
      EXPECT_EQ((*j)["session_id"], id) << label;
      continue;
    }
    auto seen = page.Seen();
    ASSERT_EQ(seen.size(), ++sent) << label;
    EXPECT_EQ(seen.back()["params"], c.params) << label;
    EXPECT_EQ((*j)["current_url"], "http://app.test/");
    EXPECT_EQ((*j)["action"], seen.back()["action"]);
    if (c.console == 0) {
      // A command during which the page printed nothing gives null here, not an empty array.
      EXPECT_TRUE((*j)["console_delta"].is_null()) << label;
    } else {
      ASSERT_EQ((*j)["console_delta"].size(), c.console) << label;
      // Both texts are dumped from json::Json values, so equal parameters give equal text: the
      // first row expects clicked {"index":0}.
      EXPECT_EQ((*j)["console_delta"][0]["message"], "clicked " + c.params.dump());
    }
  }
  // The page's own answers reach the model as they came.
  EXPECT_NE(tool({{"action", "type"}}).Content.find("\"error\": \"element not found\""),
            std::string::npos);
  EXPECT_NE(tool({{"action", "click"}}).Content.find("\"reply\": {\n    \"ok\": true\n  }"),
            std::string::npos);

  // The slash and the space are dropped from the name, the dots are kept and .png is added: "../x
  // y" becomes "..xy.png", which stays inside the screenshots folder.
  auto shot = tool({{"action", "screenshot"}, {"filename", "../x y"}});
  ASSERT_FALSE(shot.IsError) << shot.Content;
  auto sj = json::Parse(shot.Content);
  ASSERT_TRUE(sj);
  std::string path = (t::TempHome() / ".orvex/screenshots/..xy.png").string();
  // The whole result is compared, so the image data must not come back with it; the model gets the
  // path alone.
  EXPECT_EQ(*sj, (json::Json{{"action", "screenshot"},
                             {"current_url", "http://app.test/"},
                             {"saved_to", path}}));
  EXPECT_EQ(t::ReadFile(path), kPNG);

  s_->BrowserTests().Remove(id);
  page.Join();
  EXPECT_FALSE(s_->BrowserTests().HasSessions());
}

// The screenshots the tool saved: listed newest first, served as PNG files, and nothing else
// of the folder (other files, links, folders, names reaching out of it) is listed or served.
TEST_F(BrowserTestRoutes, ScreenshotsAreListedAndServedAsImages) {
  auto none = call("GET", "/api/test/screenshots");
  ASSERT_EQ(none.status(), 200) << none.body();
  EXPECT_EQ(none.body(), "{\"screenshots\":[]}\n");

  auto dir = t::TempHome() / ".orvex/screenshots";
  auto older = t::WriteFile(dir / "older.png", kPNG);
  // Four bytes longer than the other file, 17 against 13, so the sizes in the list show which file
  // each entry describes.
  t::WriteFile(dir / "newer.png", kPNG + "more");
  t::WriteFile(dir / "notes.txt", "text");
  t::WriteFile(t::TempHome() / "outside.png", "secret");
  // A link and a folder that both carry a .png name: the ending alone must not be enough to get
  // into the list.
  std::filesystem::create_symlink(t::TempHome() / "outside.png", dir / "link.png");
  std::filesystem::create_directory(dir / "folder.png");
  auto now = std::filesystem::file_time_type::clock::now();
  // The times are set by hand, one hour apart, because two files written in a row could carry
  // nearly equal times and leave the order to chance.
  std::filesystem::last_write_time(older, now - 1h);
  std::filesystem::last_write_time(dir / "newer.png", now);

  auto list = call("GET", "/api/test/screenshots");
  ASSERT_EQ(list.status(), 200) << list.body();
  auto shots = at::BodyJSON(list)["screenshots"];
  // Two of the five entries in the folder are plain PNG files.
  ASSERT_EQ(shots.size(), 2u) << list.body();
  EXPECT_EQ(shots[0]["name"], "newer.png");
  EXPECT_EQ(shots[0]["size"], kPNG.size() + 4);
  EXPECT_EQ(shots[1]["name"], "older.png");
  EXPECT_EQ(shots[1]["size"], kPNG.size());
  timeutil::Clock::time_point a, b;
  ASSERT_TRUE(timeutil::ParseRFC3339(shots[0]["modified"].get<std::string>(), a));
  ASSERT_TRUE(timeutil::ParseRFC3339(shots[1]["modified"].get<std::string>(), b));
  // The files are an hour apart, and the minute of slack allows for fractions of a second lost
  // when a time is written as text.
  EXPECT_GT(a - b, 59min);

  auto file = call("GET", "/api/test/screenshots/older.png");
  ASSERT_EQ(file.status(), 200);
  EXPECT_EQ(file.body(), kPNG);
  EXPECT_EQ(file.headers().Get("Content-Type"), "image/png");
  EXPECT_EQ(file.headers().Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(file.headers().Get("Content-Security-Policy"), "sandbox");

  // A path that climbs out of the folder is cleaned by the router before any handler runs.
  struct Case {
    std::string name;
    // 404 is the answer for a name that is no servable file; 301 is the redirect to the cleaned
    // path, given for the plain and for the encoded slash alike.
    int status;
  } refused[] = {{"missing.png", 404}, {"notes.txt", 404},      {"link.png", 404},
                 {"folder.png", 404},  {"older.png%00.txt", 404}, {"", 404},
                 {"../outside.png", 301}, {"..%2Foutside.png", 301}};
  for (const auto& c : refused) {
    // %00 decodes to a zero byte. Read as a C string, that name would end at older.png, a file
    // that exists, so the 404 shows that the whole name counts.
    auto w = call("GET", "/api/test/screenshots/" + c.name);
    EXPECT_EQ(w.status(), c.status) << c.name << ": " << w.body();
    // The text is the content of the file outside the folder, which link.png points to and the
    // climbing names aim at.
    EXPECT_EQ(w.body().find("secret"), std::string::npos) << c.name;
  }
}

// A page that never answers, registered without a socket.
class silentPage : public browsertest::PageConn {
 public:
  // Returning true reports the command as delivered, so the caller goes on to wait for a reply
  // that does not come.
  bool Send(std::string) override { return true; }
  void Close() override {}
};

// Calls the registry directly, because the test has to hand over a stop token and the HTTP helper
// has no place for one.
TEST_F(BrowserTestRoutes, WaitIsBoundedAndEndsWithItsCall) {
  auto& store = s_->BrowserTests();
  store.Register(store.NewSession("http://app.test/", "App", std::make_shared<silentPage>()));
  const auto& reg = s_->AgentRegistry();
  struct Case {
    std::string args;
    std::chrono::milliseconds stopAfter;  // 0: never
    std::string content;
    // Bounds on both sides. A wait of 10000 ms is cut to 5000, and below 8000 rules out the full
    // wait; a wait of 4000 stopped after 100 has to end before 2000, long before its own time.
    std::chrono::milliseconds atLeast, below;
  } cases[] = {
      {R"({"action":"wait","wait_ms":10000})", 0ms, "waited 5000ms", 5000ms, 8000ms},
      {R"({"action":"wait","wait_ms":4000})", 100ms, "cancelled", 100ms, 2000ms},
      // A command the page never answers ends with the call too.
      {R"({"action":"eval","expr":"1"})", 100ms, "cancelled", 100ms, 2000ms},
  };
  for (const auto& c : cases) {
    std::stop_source stop;
    // Declared after the stop source, so it is destroyed first and joins its thread while the
    // source that thread refers to still exists. Without a delay it holds no thread and there is
    // nothing to join.
    std::jthread stopper;
    if (c.stopAfter > 0ms) {
      stopper = std::jthread([&, d = c.stopAfter] {
        std::this_thread::sleep_for(d);
        stop.request_stop();
      });
    }
    auto start = std::chrono::steady_clock::now();
    auto r = reg.Execute({stop.get_token()}, {"1", "browser_test", {c.args}});
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.Content, c.content) << c.args;
    // Being cancelled is reported as an error; reaching the bound is a normal result.
    EXPECT_EQ(r.IsError, c.content == "cancelled");
    EXPECT_GE(took, c.atLeast) << c.args;
    EXPECT_LT(took, c.below) << c.args;
  }
}

// With a page connected the chat asks another provider for its report first, as
// advanced_reflection does.
TEST(BrowserTestReflection, AConnectedPageTurnsTheReportOn) {
  t::TempDir emptyPath;
  setenv("PATH", emptyPath.str().c_str(), 1);
  t::FakeProvider fake;
  auto s = at::ServerWithFakeProvider(fake);
  ASSERT_TRUE(s->UpdateConfig([&](config::OrvexConfig& cfg) {
    // The second provider points at the same fake server, so both share one queue of replies and
    // one list of requests. The model name tells them apart.
    cfg.AI.Providers.push_back(
        {.Name = "second", .APIKey = "k2", .BaseURL = fake.BaseURL(), .Model = "m2"});
    return Ok();
  }));
  auto lastUser = [&] {
    return fake.Requests().back().json["messages"].back()["content"].get<std::string>();
  };

  // The baseline: without a page there is one request, and the user's text goes out unchanged.
  fake.Push(t::FakeReply::Text("sans page"));
  ASSERT_EQ(at::Serve(*s, "POST", "/api/chat", R"({"message":"q"})").status(), 200);
  ASSERT_EQ(fake.RequestCount(), 1u);
  EXPECT_EQ(lastUser(), "q");

  auto& store = s->BrowserTests();
  // The silent page is enough, since it is the registered session that turns the report on;
  // nothing has to be asked of the page.
  auto page = store.NewSession("http://app.test/", "App", std::make_shared<silentPage>());
  store.Register(page);
  // The replies are used in order, so the report is queued ahead of the answer.
  fake.Push(t::FakeReply::Text("analyse"));
  fake.Push(t::FakeReply::Text("avec page"));
  ASSERT_EQ(at::Serve(*s, "POST", "/api/chat", R"({"message":"q2"})").status(), 200);
  auto reqs = fake.Requests();
  // One request from the first turn, then the report and the answer of the second.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1].json["model"], "m2");
  EXPECT_EQ(reqs[1].json["messages"][0]["content"], std::string(chat::reflectionPrompt()));
  EXPECT_EQ(lastUser(),
            "q2\n\n[RAPPORT PRÉALABLE — produit par un autre modèle, à valider]\nanalyse\n"
            "[/RAPPORT PRÉALABLE]");

  // The page gone, the report is off again.
  store.Remove(page->ID());
  fake.Push(t::FakeReply::Text("de nouveau"));
  ASSERT_EQ(at::Serve(*s, "POST", "/api/chat", R"({"message":"q3"})").status(), 200);
  // Only one request more than before, so no report was asked for.
  EXPECT_EQ(fake.RequestCount(), 4u);
  EXPECT_EQ(lastUser(), "q3");
}

}  // namespace
}  // namespace orvex::api
