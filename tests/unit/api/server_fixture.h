// Test helpers for the API server: requests through its whole handler chain, and a server
// whose only active provider is a fake one.
#pragma once

#include <optional>

#include <chrono>
#include <memory>
#include <string>

#include "agent/registry.h"
#include "api/server.h"
#include "chat/assistant.h"
#include "chat/conversation_store.h"
#include "chat/shell.h"
#include "chat/shell_assistant.h"
#include "usage/consumption.h"
#include "config/config.h"
#include "support/fake_provider.h"

namespace orvex::api::testing {

inline http::ResponseRecorder Serve(Server& s, const std::string& method,
                                    const std::string& target, const std::string& body = "") {
  http::Request r(method, target, body);
  http::ResponseRecorder w;
  s.ServeHTTP(r, w);
  return w;
}

// The answer's JSON; null when it is not JSON.
inline json::Json BodyJSON(const http::ResponseRecorder& w) {
  auto j = json::Parse(w.body());
  return j ? *j : json::Json();
}

// The built-in providers stay, inactive and without keys, behind the fake one named `name`.
// The MiniMax host points at the fake as well.
inline std::unique_ptr<Server> ServerWithFakeProvider(const orvex::testing::FakeProvider& fake,
                                                      std::string name = "openai",
                                                      bool withKey = true,
                                                      std::optional<bool> stream = std::nullopt) {
  config::OrvexConfig c = config::Default();
  for (auto& p : c.AI.Providers) {
    p.Active = false;
    p.APIKey.clear();
  }
  c.AI.Providers.insert(c.AI.Providers.begin(),
                        config::AIProvider{.Name = std::move(name),
                                           .APIKey = withKey ? "sk-test" : "",
                                           .BaseURL = fake.BaseURL(),
                                           .Model = "m",
                                           .Active = true});
  c.AI.Stream = stream;
  auto s = Server::NewServer(c);
  OutsideEndpoints e;
  e.MiniMaxAPI = "http://127.0.0.1:" + std::to_string(fake.Port());
  e.ModelTimeout = std::chrono::seconds(5);
  s->SetEndpoints(e);
  return s;
}

}  // namespace orvex::api::testing
