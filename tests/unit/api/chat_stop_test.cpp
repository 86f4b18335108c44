// The stop routes of the two assistants: a turn stopped while its tool runs ends at once, its
// process is gone, and the conversation keeps what the feed had shown, marked as stopped.
#include <gtest/gtest.h>

#include <condition_variable>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "api/server.h"
#include "chat/engine.h"
#include "support/fake_provider.h"
#include "unit/api/server_fixture.h"

namespace orvex::api {
namespace {

namespace t = orvex::testing;
namespace at = orvex::api::testing;

// A streamed answer read by another thread while the handler writes it.
class WatchedWriter : public http::ResponseRecorder {
 public:
  bool Write(std::string_view data) override {
    {
      std::lock_guard lock(mu_);
      seen_ += data;
    }
    cv_.notify_all();
    return ResponseRecorder::Write(data);
  }
  // Waits until the stream holds text; false after 20 s.
  bool WaitFor(std::string_view text) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20),
                        [&] { return seen_.find(text) != std::string::npos; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string seen_;
};

std::vector<json::Json> events(const std::string& stream) {
  std::vector<json::Json> out;
  for (std::size_t at = stream.find("data: "); at != std::string::npos;
       at = stream.find("data: ", at + 1)) {
    auto end = stream.find("\n\n", at);
    auto j = json::Parse(stream.substr(at + 6, end - at - 6));
    out.push_back(j ? *j : json::Json("unparsable"));
  }
  return out;
}

// Whether a process of this machine runs with exactly this command line (NUL-separated).
bool processRunning(const std::string& cmdline) {
  DIR* d = opendir("/proc");
  if (d == nullptr) return false;
  bool found = false;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream f(std::string("/proc/") + e->d_name + "/cmdline", std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    if (ss.str() == cmdline) {
      found = true;
      break;
    }
  }
  closedir(d);
  return found;
}

struct Assistant {
  const char* name;
  const char* chat;
  const char* stop;
  const char* history;
};

class StopRoutes : public ::testing::TestWithParam<Assistant> {
 protected:
  t::FakeProvider fake_;
};

// A command of its own, so that the check for it finds no other test's process.
constexpr const char* kSleep = "sleep 29.75";

TEST_P(StopRoutes, StopKillsTheRunningToolAndKeepsTheStoppedTurn) {
  const Assistant& a = GetParam();
  auto s = at::ServerWithFakeProvider(fake_);
  std::string args = json::Encode(json::Json{{"command", kSleep}}, {.newline = false});
  fake_.Push(t::FakeReply::ToolCalls({{"c1", "terminal", args}, {"c2", "terminal", args}},
                                     "je lance"));
  fake_.Push(t::FakeReply::Text("jamais demandé"));

  WatchedWriter w;
  std::thread turn([&] {
    http::Request r("POST", a.chat, R"({"message":"dors","stream":true})");
    s->ServeHTTP(r, w);
  });
  ASSERT_TRUE(w.WaitFor("tool_call")) << a.name;
  std::string cmdline = std::string("sleep") + '\0' + "29.75" + '\0';
  for (int i = 0; i < 2000 && !processRunning(cmdline); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(processRunning(cmdline)) << a.name;
  // A turn in progress shows in the history.
  EXPECT_EQ(at::BodyJSON(at::Serve(*s, "GET", a.history))["running"], 1) << a.name;

  auto stopped = at::Serve(*s, "POST", a.stop);
  EXPECT_EQ(stopped.status(), 200);
  EXPECT_EQ(at::BodyJSON(stopped), (json::Json{{"status", "ok"}, {"stopped", 1}})) << a.name;
  turn.join();

  EXPECT_FALSE(processRunning(cmdline)) << a.name;
  // The queued call never started and the model was not asked again.
  EXPECT_EQ(fake_.RequestCount(), 1u) << a.name;
  auto ev = events(w.body());
  ASSERT_EQ(ev.size(), 4u) << w.body();
  EXPECT_EQ(ev[0], (json::Json{{"content", "je lance"}}));
  EXPECT_EQ(ev[1]["tool_call"]["tool_call_id"], "c1");
  EXPECT_EQ(ev[2]["tool_result"]["is_error"], true);
  EXPECT_EQ(ev[3]["done"], "true");
  EXPECT_EQ(ev[3]["stopped"], true);

  auto h = at::BodyJSON(at::Serve(*s, "GET", a.history));
  EXPECT_FALSE(h.contains("running")) << a.name;
  ASSERT_EQ(h["messages"].size(), 2u) << h.dump();
  EXPECT_EQ(h["messages"][0]["content"], "dors");
  auto stored = json::Json::parse(h["messages"][1]["content"].get<std::string>());
  EXPECT_EQ(stored["stopped"], true);
  EXPECT_EQ(stored["content"], "je lance");
  ASSERT_EQ(stored["segments"].size(), 2u);
  EXPECT_EQ(stored["segments"][0], (json::Json{{"type", "text"}, {"text", "je lance"}}));
  EXPECT_EQ(stored["segments"][1]["result"], ev[2]["tool_result"]["content"]);
  EXPECT_EQ(stored["tool_calls"].size(), 1u);
  EXPECT_EQ(stored["tool_results"].size(), 1u);

  // Nothing left to stop.
  EXPECT_EQ(at::BodyJSON(at::Serve(*s, "POST", a.stop))["stopped"], 0);
  EXPECT_EQ(at::Serve(*s, "GET", a.stop).status(), 405);
}

INSTANTIATE_TEST_SUITE_P(
    Assistants, StopRoutes,
    ::testing::Values(Assistant{"studio", "/api/chat", "/api/chat/stop", "/api/chat/history"},
                      Assistant{"shell", "/api/shell/chat", "/api/shell/chat/stop",
                                "/api/shell/chat/history"}),
    [](const auto& info) { return std::string(info.param.name); });

// A stop names one assistant: the other's turn runs on and its answer is kept whole.
TEST(StopRoutesAlone, StopsOnlyTheAssistantItNames) {
  t::FakeProvider fake;
  auto s = at::ServerWithFakeProvider(fake);
  fake.Push(t::FakeReply::Text("réponse").After(std::chrono::milliseconds(300)));
  WatchedWriter w;
  std::thread turn([&] {
    http::Request r("POST", "/api/chat", R"({"message":"q","stream":true})");
    s->ServeHTTP(r, w);
  });
  while (fake.RequestCount() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(at::BodyJSON(at::Serve(*s, "POST", "/api/shell/chat/stop"))["stopped"], 0);
  turn.join();
  auto ev = events(w.body());
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.back(), (json::Json{{"done", "true"}}));
  EXPECT_EQ(s->Conversations().Get().back().Content, "réponse");
}

}  // namespace
}  // namespace orvex::api
