// A scripted page for the bridge's tests: it connects as the snippet does, greets, and then
// answers the server's commands on a thread of its own, which owns the socket from then on.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "support/ws_client.h"

namespace orvex::browsertest::pagetest {

// The messages a page sends for one command, in order (console lines, then its reply).
using Script = std::function<std::vector<std::string>(const json::Json& command)>;

inline std::string Reply(const json::Json& command, std::string_view data) {
  return R"({"type":"reply","id":)" + command["id"].dump() + R"(,"data":)" + std::string(data) +
         "}";
}
inline std::string Console(std::string_view level, std::string_view text) {
  return json::Encode(json::Json{{"type", "console"}, {"level", level}, {"text", text}},
                      json::kCompact);
}

class ScriptedPage {
 public:
  ~ScriptedPage() {
    if (thread_.joinable()) thread_.join();
  }

  // Connects to target with an Origin of another site, greets and waits for "registered".
  // The session id, or "" when any step fails.
  std::string Open(int port, const std::string& target, const std::string& url = "http://app.test/",
                   const std::string& title = "App") {
    if (!ws_.Connect(port, target, "http://app.test")) return "";
    ws_.Send(json::Encode(json::Json{{"type", "hello"}, {"url", url}, {"title", title}},
                          json::kCompact));
    auto first = ws_.Read();
    if (!first) return "";
    auto j = json::Parse(*first);
    if (!j || (*j)["type"] != "registered") return "";
    return (*j)["session_id"].get<std::string>();
  }

  // Sends messages before Serve starts.
  bool Send(const std::string& text) { return ws_.Send(text); }
  orvex::testing::WSClient& client() { return ws_; }

  // Answers commands with script until the server closes the connection.
  void Serve(Script script) {
    thread_ = std::thread([this, script = std::move(script)] {
      while (auto m = ws_.Read()) {
        auto j = json::Parse(*m);
        if (!j) continue;
        {
          std::lock_guard lock(mu_);
          seen_.push_back(*j);
        }
        if (!j->contains("action")) continue;
        for (const auto& out : script(*j)) ws_.Send(out);
      }
    });
  }
  // Waits for the connection to end.
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  // Every message the page received while serving.
  std::vector<json::Json> Seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  orvex::testing::WSClient ws_{std::chrono::seconds(60)};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<json::Json> seen_;
};

}  // namespace orvex::browsertest::pagetest
