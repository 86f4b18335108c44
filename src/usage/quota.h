// Usage views: tokens recorded per provider, and the live plan quota of the providers that
// offer one.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "config/config.h"

namespace orvex::usage {

// Where the quota answers come from, and how long each may take.
struct QuotaEndpoints {
  std::string MiniMaxAPI;    // /v1/token_plan/remains
  std::string ZaiAPI;        // /api/monitor/usage/quota/limit
  std::string ClaudeBinary;  // its presence makes Claude Code usable
  std::chrono::milliseconds Timeout{0};
};

// One entry of the quota answer.
struct providerQuota {
  std::string Name;
  bool Active = false;
  bool Healthy = false;
  std::optional<json::Json> Data;
  std::string Error;
};
constexpr auto OrvexFields(const providerQuota*) {
  using namespace orvex::rec;
  using T = providerQuota;
  return std::make_tuple(field("name", &T::Name), field("active", &T::Active),
                         field("healthy", &T::Healthy), field("data", &T::Data, kOmitEmpty),
                         field("error", &T::Error, kOmitEmpty));
}

// The quota entry of one configured provider; outside calls go one after another.
providerQuota providerQuotaFor(const config::AIProvider& p, const QuotaEndpoints& e);

// The models list of a MiniMax plan answer; nullopt when model_remains is not a list.
std::optional<json::Json> parseMiniMaxRemains(const json::Json& answer);
// The models list of a Z.ai plan answer; nullopt when no limit has a total.
std::optional<json::Json> parseZaiLimits(const json::Json& answer);

}  // namespace orvex::usage
