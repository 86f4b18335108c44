#include "usage/quota.h"

#include <gtest/gtest.h>

#include "support/fake_provider.h"
#include "support/temp_home.h"

namespace orvex::usage {
namespace {

namespace t = orvex::testing;

json::Json parsed(const char* text) { return json::Parse(text).value(); }

TEST(QuotaParse, MiniMaxRemains) {
  struct Case {
    const char* answer;
    const char* want;  // nullptr: no models list
  } cases[] = {
      {R"({"model_remains":[{"model_name":"M1","current_interval_total_count":100,
          "current_interval_usage_count":40,"current_weekly_usage_count":3}]})",
       R"({"models":[{"model":"M1","used":40,"total":100,"remaining":60,
          "weekly_used":3,"weekly_total":null}]})"},
      // Models without a positive total are left out; a missing usage counts as 0.
      {R"({"model_remains":[{"model_name":"M0","current_interval_total_count":0},
          {"current_interval_total_count":2.5},"x"]})",
       R"({"models":[{"model":null,"used":0,"total":2.5,"remaining":2.5,
          "weekly_used":null,"weekly_total":null}]})"},
      {R"({"model_remains":[]})", R"({"models":[]})"},
      {R"({"model_remains":"none"})", nullptr},
      {R"({})", nullptr},
      {R"([1])", nullptr},
  };
  for (const auto& c : cases) {
    auto got = parseMiniMaxRemains(parsed(c.answer));
    if (c.want == nullptr) {
      EXPECT_FALSE(got) << c.answer;
    } else {
      ASSERT_TRUE(got) << c.answer;
      EXPECT_EQ(*got, parsed(c.want)) << c.answer;
    }
  }
}

TEST(QuotaParse, ZaiLimits) {
  struct Case {
    const char* answer;
    const char* want;  // nullptr: no models list
  } cases[] = {
      // The time limit has no model name and keeps the provider's label; a total comes from
      // used + remaining when no limit is given.
      {R"({"data":{"limits":[{"type":"TIME_LIMIT","usage":3,"remaining":7},
          {"type":"TOKENS_LIMIT","usage":1.5,"remaining":2,"limit":4},
          {"model":"glm","type":"X","usage":1,"remaining":1}]}})",
       R"({"models":[{"model":"Z.AI","used":3,"total":10,"remaining":7},
          {"model":"TOKENS_LIMIT","used":1.5,"total":4,"remaining":2},
          {"model":"glm","used":1,"total":2,"remaining":1}]})"},
      {R"({"data":{"limits":[{"model":"","type":"X","usage":0,"remaining":0}]}})", nullptr},
      {R"({"data":{"limits":[]}})", nullptr},
      {R"({"data":{"limits":{}}})", nullptr},
      {R"({"data":[]})", nullptr},
      {R"("x")", nullptr},
  };
  for (const auto& c : cases) {
    auto got = parseZaiLimits(parsed(c.answer));
    if (c.want == nullptr) {
      EXPECT_FALSE(got) << c.answer;
    } else {
      ASSERT_TRUE(got) << c.answer;
      EXPECT_EQ(*got, parsed(c.want)) << c.answer;
    }
  }
}

// Each plan provider is asked at its own path with its own headers; the answer's parser
// decides whether the entry is healthy.
TEST(QuotaFor, PlanProvidersAskTheirEndpoint) {
  t::FakeProvider fake;
  QuotaEndpoints e;
  e.MiniMaxAPI = "http://127.0.0.1:" + std::to_string(fake.Port()) + "/mm";
  e.ZaiAPI = "http://127.0.0.1:" + std::to_string(fake.Port()) + "/z";
  e.Timeout = std::chrono::seconds(10);
  fake.Push(t::FakeReply::Status(200, R"({"model_remains":[]})"));
  fake.Push(t::FakeReply::Status(200, R"({"data":{"limits":[]}})"));

  auto mm = providerQuotaFor({.Name = "minimax", .APIKey = "mk"}, e);
  EXPECT_TRUE(mm.Healthy);
  EXPECT_EQ(mm.Data, parsed(R"({"models":[]})"));
  auto zai = providerQuotaFor({.Name = "zai", .APIKey = "zk", .Active = true}, e);
  EXPECT_FALSE(zai.Healthy);  // no limit with a total
  EXPECT_TRUE(zai.Active);
  EXPECT_FALSE(zai.Data);
  EXPECT_EQ(zai.Error, "");

  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/mm/v1/token_plan/remains");
  EXPECT_EQ(reqs[0].headers.Get("Authorization"), "Bearer mk");
  EXPECT_EQ(reqs[0].headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(reqs[1].path, "/z/api/monitor/usage/quota/limit");
  EXPECT_EQ(reqs[1].headers.Get("Authorization"), "Bearer zk");
  EXPECT_EQ(reqs[1].headers.Get("Accept"), "application/json");

  // No key, no call.
  EXPECT_EQ(providerQuotaFor({.Name = "zai"}, e).Error, "no API key");
  EXPECT_EQ(providerQuotaFor({.Name = "groq", .APIKey = "k"}, e).Error, "quota not supported");
  EXPECT_EQ(fake.Requests().size(), 2u);
}

}  // namespace
}  // namespace orvex::usage
