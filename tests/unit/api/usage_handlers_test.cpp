/*
 * Tests the provider consumption and quota endpoints against a local fake provider instead of real
 * services. make builds a server with exactly the given providers and points its outside endpoints
 * at the fake. A test queues replies with Push, calls the endpoint, and compares both the JSON
 * entries and the requests the fake received. Replies are queued in provider order, so the order
 * of the configured list matters.
 */
#include "usage/quota.h"

#include <gtest/gtest.h>

#include "api/server.h"
#include "support/fake_provider.h"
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

class UsageHandlers : public ::testing::Test {
 protected:
  void SetUp() override { setenv("PATH", emptyPath_.str().c_str(), 1); }
  // Builds the server first and then narrows its providers and endpoints, because both are changed
  // through the running server. Requests should follow only after make returns.
  std::unique_ptr<Server> make(std::vector<config::AIProvider> providers) {
    config::OrvexConfig c = config::Default();
    c.AI.Providers = std::move(providers);
    auto s = Server::NewServer(c);
    // The configuration file adds the built-in providers back; keep only ours.
    (void)s->UpdateConfig([&](config::OrvexConfig& cfg) {
      cfg.AI.Providers = c.AI.Providers;
      return Ok();
    });
    OutsideEndpoints e;
    // MiniMax and Z.AI share one fake server; tests tell their requests apart by path and by
    // position.
    e.MiniMaxAPI = "http://127.0.0.1:" + std::to_string(fake_.Port());
    e.ZaiAPI = e.MiniMaxAPI;
    // No test here creates this path, so the anthropic entry reports a missing program whatever
    // the machine has installed.
    e.ClaudeBinary = (t::TempHome() / "no-claude").string();
    s->SetEndpoints(e);
    return s;
  }
  http::ResponseRecorder call(Server& s, const std::string& method, const std::string& target) {
    http::Request r(method, target);
    http::ResponseRecorder w;
    s.ServeHTTP(r, w);
    return w;
  }
  t::TempDir emptyPath_;
  t::FakeProvider fake_;
};

TEST_F(UsageHandlers, ConsumptionShowsRecordedTokens) {
  auto s = make({});
  s->Consumption().Record("minimax", 100);
  s->Consumption().Record("minimax", 50);
  auto w = call(*s, "GET", "/api/providers/consumption");
  ASSERT_EQ(w.status(), 200);
  auto j = json::Parse(w.body());
  ASSERT_TRUE(j);
  const auto& p = (*j)["providers"]["minimax"];
  EXPECT_EQ(p["total_tokens"], 150);
  EXPECT_EQ(p["total_requests"], 2);
  // Both records fall into one daily entry: 100 + 50 tokens are summed there rather than listed
  // per request.
  EXPECT_EQ(p["daily"].size(), 1u);
  EXPECT_EQ(call(*s, "POST", "/api/providers/consumption").status(), 405);
}

TEST_F(UsageHandlers, QuotaAsksEachProviderInOrder) {
  std::string base = fake_.BaseURL();
  // The list mixes providers that get queried with ones that must be answered locally. The second
  // minimax has no key, and the trailing slash on mimo's base URL must not show up as a double
  // slash in the request path.
  auto s = make({
      {.Name = "minimax", .APIKey = "mk", .Active = true},
      {.Name = "zai", .APIKey = "zk"},
      {.Name = "mimo", .APIKey = "ok", .BaseURL = base + "/"},
      {.Name = "minimax", .APIKey = ""},
      {.Name = "openai", .APIKey = "x"},
      {.Name = "ollama"},
      {.Name = "anthropic", .APIKey = "a"},
  });
  // M1 has 100 - 40 = 60 remaining. Its weekly total is absent from the reply and becomes null,
  // while M0 with a total of 0 is left out.
  fake_.Push(t::FakeReply::Status(
      200, R"({"model_remains":[{"model_name":"M1","current_interval_total_count":100,
           "current_interval_usage_count":40,"current_weekly_usage_count":3},
           {"model_name":"M0","current_interval_total_count":0}]})"));
  // TIME_LIMIT is shown as Z.AI and, having no limit field, gets the total 3 + 7 = 10.
  // TOKENS_LIMIT keeps its stated limit of 4, although 1.5 + 2 is 3.5. The entry with zero usage
  // and zero remaining is dropped.
  fake_.Push(
      t::FakeReply::Status(200, R"({"data":{"limits":[{"type":"TIME_LIMIT","usage":3,"remaining":7},
           {"type":"TOKENS_LIMIT","usage":1.5,"remaining":2,"limit":4},
           {"model":"","type":"X","usage":0,"remaining":0}]}})"));
  // Entries with an empty or missing id do not count, so available is 1.
  fake_.Push(t::FakeReply::Status(200, R"({"data":[{"id":"mimo-v2"},{"id":""},{"x":1}]})"));

  auto w = call(*s, "GET", "/api/providers/quota");
  ASSERT_EQ(w.status(), 200);
  auto j = json::Parse(w.body());
  ASSERT_TRUE(j) << w.body();
  const auto& list = (*j)["providers"];
  // Seven configured providers give seven entries, including both named minimax: entries are
  // matched by position, not by name.
  ASSERT_EQ(list.size(), 7u);

  EXPECT_EQ(list[0]["healthy"], true);
  EXPECT_EQ(list[0]["active"], true);
  EXPECT_EQ(list[0]["data"]["models"],
            json::Parse(R"([{"model":"M1","used":40,"total":100,"remaining":60,
                          "weekly_used":3,"weekly_total":null}])")
                .value());
  EXPECT_EQ(list[1]["data"]["models"],
            json::Parse(R"([{"model":"Z.AI","used":3,"total":10,"remaining":7},
                          {"model":"TOKENS_LIMIT","used":1.5,"total":4,"remaining":2}])")
                .value());
  EXPECT_EQ(list[2]["healthy"], true);
  EXPECT_EQ(list[2]["data"],
            json::Parse(R"({"available":1,"models":[{"model":"mimo-v2"}]})").value());
  EXPECT_EQ(list[3]["error"], "no API key");
  EXPECT_EQ(list[3]["healthy"], false);
  EXPECT_EQ(list[4]["error"], "quota not supported");
  EXPECT_EQ(list[5]["error"], "quota not supported");
  EXPECT_EQ(list[6]["error"], "claude code not installed");
  EXPECT_FALSE(list[6].contains("data"));

  auto reqs = fake_.Requests();
  // Three requests for seven providers: the entries without a key, without quota support or
  // without the program cause no traffic to the fake.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].path, "/v1/token_plan/remains");
  EXPECT_EQ(reqs[0].headers.Get("Authorization"), "Bearer mk");
  EXPECT_EQ(reqs[1].path, "/api/monitor/usage/quota/limit");
  EXPECT_EQ(reqs[1].headers.Get("Accept"), "application/json");
  EXPECT_EQ(reqs[2].path, "/v1/models");
  // Keys of each entry in record order.
  EXPECT_EQ(
      w.body().rfind(R"({"providers":[{"name":"minimax","active":true,"healthy":true,"data":)", 0),
      0u);
}

TEST_F(UsageHandlers, QuotaFailuresStayInTheEntry) {
  auto s = make({{.Name = "minimax", .APIKey = "mk"}, {.Name = "zai", .APIKey = "zk"}});
  // A string where an array is expected, then a 500: both replies arrived, so the entries are
  // unhealthy but carry neither data nor a transport error.
  fake_.Push(t::FakeReply::Status(200, R"({"model_remains":"none"})"));
  fake_.Push(t::FakeReply::Status(500, "oops"));
  auto w = call(*s, "GET", "/api/providers/quota");
  auto j = json::Parse(w.body());
  ASSERT_TRUE(j);
  for (const auto& q : (*j)["providers"]) {
    EXPECT_EQ(q["healthy"], false);
    EXPECT_FALSE(q.contains("data"));
    EXPECT_FALSE(q.contains("error"));
  }
  // Nothing listens: the transport error is the entry's error.
  OutsideEndpoints e = s->Endpoints();
  // Only minimax is redirected, so only the first entry is checked below; the other endpoints keep
  // the values copied from the server.
  e.MiniMaxAPI = "http://127.0.0.1:1";
  s->SetEndpoints(e);
  auto down = json::Parse(call(*s, "GET", "/api/providers/quota").body());
  ASSERT_TRUE(down);
  EXPECT_EQ((*down)["providers"][0]["healthy"], false);
  EXPECT_FALSE((*down)["providers"][0].value("error", "").empty());
}

}  // namespace
}  // namespace orvex::api
