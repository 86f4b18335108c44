// A tool registry for engine tests whose tools record each call.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "agent/registry.h"

namespace orvex::workflow::testing {

// echo: answers its arguments text. fail: fails with "boom". fixable: fails with "not yet"
// unless its arguments are {"ok":true}. hold: waits until Release() (or 10 s).
class FakeTools {
 public:
  FakeTools() {
    add("echo", [](std::string_view args) { return agent::ToolResponse{std::string(args)}; });
    add("fail", [](std::string_view) { return agent::ToolResponse{"boom", true}; });
    add("fixable", [](std::string_view args) {
      if (args == R"({"ok":true})") return agent::ToolResponse{"fixed"};
      return agent::ToolResponse{"not yet", true};
    });
    add("hold", [this](std::string_view) {
      std::unique_lock lock(mu_);
      ++holding_;
      cv_.notify_all();
      cv_.wait_for(lock, std::chrono::seconds(10), [&] { return released_; });
      --holding_;
      return agent::ToolResponse{"held"};
    });
  }

  const agent::Registry& registry() const { return reg_; }

  // "tool args" of every call, in order.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Waits until a hold call is under way.
  bool WaitHolding() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return holding_ > 0; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  template <class F>
  void add(const std::string& name, F answer) {
    agent::ToolDefinition def;
    def.Name = name;
    def.Params = R"({"type":"object","properties":{}})";
    def.Handler = [this, name, answer](const agent::ToolContext&,
                                       std::string_view args) -> Result<agent::ToolResponse> {
      {
        std::lock_guard lock(mu_);
        calls_.push_back(name + " " + std::string(args));
      }
      return answer(args);
    };
    (void)reg_.Register(std::move(def));
  }

  agent::Registry reg_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
  int holding_ = 0;
  bool released_ = false;
};

}  // namespace orvex::workflow::testing
