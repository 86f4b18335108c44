#include "agent/registry.h"
#include "chat/shell_assistant.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>

#include "api/respond.h"
#include "api/server.h"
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

class ToolHandlers : public ::testing::Test {
 protected:
  void SetUp() override {
    // PATH is replaced before the server is built, so construction and later calls both look up
    // programs in an empty directory. A test that needs real commands has to set PATH again
    // itself.
    setenv("PATH", emptyPath_.str().c_str(), 1);
    s_ = Server::NewServer(config::Default());
  }
  http::ResponseRecorder call(const std::string& method, const std::string& target,
                              const std::string& body = {}) {
    http::Request r(method, target, body);
    http::ResponseRecorder w;
    s_->ServeHTTP(r, w);
    return w;
  }
  t::TempDir emptyPath_;
  // Declared after emptyPath_, so it is destroyed first and the server does not outlive the
  // directory object.
  std::unique_ptr<Server> s_;
};

// A tool that fails is still a successful HTTP exchange: status 200 and success true, with the
// failure shown by result.is_error and its content.
TEST_F(ToolHandlers, CallRunsTheToolAndReportsItsOutcome) {
  t::WriteFile(t::TempHome() / "hello.txt", "bonjour\n");
  struct Case {
    std::string body;
    bool isError;
    std::string content;  // a prefix of result.content
  } cases[] = {
      {R"({"tool":"read_file","args":{}})", true, "path is required"},
      {R"({"tool":"nope","args":{}})", true, "unknown tool: nope"},
      // Absent or null arguments are no arguments: the tool names what it misses.
      {R"({"tool":"read_file"})", true, "path is required"},
      {R"({"tool":"terminal","args":null})", true, "command is required"},
      {R"({"tool":"read_file","args":[1]})", true, "invalid arguments: "},
      {R"({"tool":"read_file","args":{"path":")" + (t::TempHome() / "hello.txt").string() +
           R"("}})",
       false, ""},
  };
  for (const auto& c : cases) {
    auto w = call("POST", "/api/tool/call", c.body);
    ASSERT_EQ(w.status(), 200) << c.body;
    auto j = json::Parse(w.body());
    ASSERT_TRUE(j) << w.body();
    EXPECT_EQ((*j)["success"], true) << c.body;
    EXPECT_FALSE(j->contains("error"));
    EXPECT_EQ((*j)["result"]["is_error"], c.isError) << w.body();
    std::string content = (*j)["result"]["content"];
    // rfind with position 0 is a prefix test. The empty prefix matches any content, so the last
    // row checks is_error alone.
    EXPECT_EQ(content.rfind(c.content, 0), 0u) << content;
  }
  // Field order of the answer: success, tool, result.
  auto ok = call("POST", "/api/tool/call", R"({"tool":"nope"})");
  EXPECT_EQ(ok.body().rfind(R"({"success":true,"tool":"nope","result":{"content":)", 0), 0u)
      << ok.body();
}

TEST_F(ToolHandlers, BadRequests) {
  struct Case {
    std::string method, target, body;
    int status;
    std::string error;
  } cases[] = {
      {"GET", "/api/tool/call", "", 405, "POST only"},
      {"POST", "/api/tool/call", "{", 400, ""},
      {"POST", "/api/tool/call", R"({"tool":7})", 400, ""},
      {"POST", "/api/tool/call", R"({"args":{}})", 400, "tool is required"},
      {"POST", "/api/tools/list", "", 405, "GET only"},
  };
  for (const auto& c : cases) {
    auto w = call(c.method, c.target, c.body);
    EXPECT_EQ(w.status(), c.status) << c.body;
    auto j = json::Parse(w.body());
    ASSERT_TRUE(j);
    // A missing error field becomes an empty string here and fails the next check, so each refusal
    // must carry a message.
    std::string err = (*j).value("error", "");
    EXPECT_FALSE(err.empty());
    // An empty expected error means the wording is left open, as for the two bodies that cannot be
    // decoded.
    if (!c.error.empty()) {
      EXPECT_EQ(err, c.error);
    }
  }
}

// Arguments nested far deeper than any tool takes are refused before anything walks
// them: a value 70,000 levels deep once overflowed the stack.
TEST_F(ToolHandlers, CallRefusesDeeplyNestedArguments) {
  constexpr std::size_t kDepth = 70000;
  // The brackets balance, so the body is well-formed JSON of about 140,000 bytes and depth is the
  // reason left to refuse it.
  std::string body = R"({"tool":"read_file","args":)" + std::string(kDepth, '[') +
                     std::string(kDepth, ']') + "}";
  auto w = call("POST", "/api/tool/call", body);
  EXPECT_EQ(w.status(), 400);
  auto j = json::Parse(w.body());
  ASSERT_TRUE(j) << w.body();
  EXPECT_EQ((*j).value("error", ""), "invalid JSON: nesting deeper than 512 levels");
  // The server goes on answering.
  EXPECT_EQ(call("POST", "/api/tool/call", R"({"tool":"nope"})").status(), 200);
}

TEST_F(ToolHandlers, ListShowsEveryChatTool) {
  auto w = call("GET", "/api/tools/list");
  ASSERT_EQ(w.status(), 200);
  auto j = json::Parse(w.body());
  ASSERT_TRUE(j);
  // The eleven built-in tools and browser_test.
  EXPECT_EQ((*j)["count"], 12);
  EXPECT_EQ((*j)["count"], s_->AgentRegistry().size());
  ASSERT_EQ((*j)["tools"].size(), s_->AgentRegistry().size());
  std::set<std::string> names;
  for (const auto& tool : (*j)["tools"]) {
    names.insert(tool["name"].get<std::string>());
    EXPECT_FALSE(tool["description"].get<std::string>().empty());
    EXPECT_EQ(tool["parameters"]["type"], "object") << tool["name"];
    EXPECT_EQ(tool.size(), 3u);
  }
  for (const char* n :
       {"terminal", "crush_run", "claude_run", "read_file", "list_files", "search_files",
        "grep_content", "get_config", "set_provider", "manage_ssh", "web_fetch",
        "browser_test"}) {
    EXPECT_TRUE(names.count(n)) << n;
  }
  // The shell registry holds the terminal tool alone, in wire form.
  auto shell = json::Parse(s_->ShellAssistant().ToolsJSON().text);
  ASSERT_TRUE(shell);
  ASSERT_EQ(shell->size(), 1u);
  EXPECT_EQ((*shell)[0]["function"]["name"], "terminal");
  EXPECT_EQ((*shell)[0]["type"], "function");
}

// A client that has gone away: every write fails (what is written is still recorded).
class GoneWriter : public http::ResponseRecorder {
 public:
  // Records first and fails afterwards, so a test can still parse the answer that the client would
  // have missed.
  bool Write(std::string_view data) override {
    ResponseRecorder::Write(data);
    return false;
  }
  bool Flush() override {
    ResponseRecorder::Flush();
    return false;
  }
};

// Waits for stop for at most 30 s; says whether it came.
bool waitForStop(std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // Nothing notifies the condition variable and the predicate is always false, so the wait ends
  // either through the stop token or at the timeout.
  cv.wait_for(lock, stop, std::chrono::seconds(30), [] { return false; });
  // The result of wait_for would be false in both cases, so the token itself is asked.
  return stop.stop_requested();
}

TEST(ClientWatch, StopsTheWorkOnlyWhenTheClientHasGone) {
  // Short intervals let the blanks and the failed writes happen within milliseconds.
  const ClientWatch fast{std::chrono::milliseconds(20), std::chrono::milliseconds(10)};

  GoneWriter gone;
  bool stopped = false;
  // The lambda writes to a local that is read right after the call, so runWatchingClient must not
  // return before the work has finished.
  runWatchingClient(
      gone, [&](std::stop_token st) { stopped = waitForStop(st); }, fast);
  EXPECT_TRUE(stopped);

  // A client that stays gets blanks while it waits, then an answer that still reads as JSON.
  http::ResponseRecorder stays;
  // Starts as true so that the test fails if the work does not run at all.
  bool stoppedEarly = true;
  runWatchingClient(
      stays,
      [&](std::stop_token st) {
        // Works until three bytes have been recorded, giving up after 3000 rounds of 10 ms, about
        // 30 s.
        for (int i = 0; i < 3000 && stays.body().size() < 3; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        stoppedEarly = st.stop_requested();
      },
      fast);
  EXPECT_FALSE(stoppedEarly);
  writeJSON(stays, json::Json{{"done", true}});
  EXPECT_EQ(stays.status(), 200);
  EXPECT_EQ(stays.headers().Get("Content-Type"), "application/json");
  EXPECT_GE(stays.flushes(), 1);
  // JSON permits leading whitespace, which is why blanks can be sent ahead of the answer and the
  // body still parses.
  EXPECT_TRUE(stays.body().starts_with("   ")) << stays.body();
  auto j = json::Parse(stays.body());
  ASSERT_TRUE(j) << stays.body();
  EXPECT_EQ((*j)["done"], true);

  // A quick answer goes out as usual.
  http::ResponseRecorder quick;
  runWatchingClient(quick, [](std::stop_token) {});
  writeJSON(quick, json::Json{{"done", true}});
  EXPECT_EQ(quick.body(), "{\"done\":true}\n");
  // The work returned at once, so no blank was due: the body starts with the brace and nothing was
  // flushed.
  EXPECT_EQ(quick.flushes(), 0);
}

TEST_F(ToolHandlers, ACallEndsWhenTheClientGoesAway) {
  // Undoes the fixture's empty PATH, since sleep is an external program that the command must
  // find.
  setenv("PATH", "/usr/bin:/bin", 1);
  GoneWriter w;
  http::Request r("POST", "/api/tool/call",
                  R"({"tool":"terminal","args":{"command":"sleep 30; echo finished"}})");
  s_->ServeHTTP(r, w);
  auto j = json::Parse(w.body());
  ASSERT_TRUE(j) << w.body();
  EXPECT_EQ((*j)["result"]["is_error"], true) << w.body();
  // The echo runs after the 30 s sleep, so its word in the output would mean the command ran to
  // its end despite the lost client.
  EXPECT_EQ((*j)["result"]["content"].get<std::string>().find("finished"), std::string::npos);
}

}  // namespace
}  // namespace orvex::api
