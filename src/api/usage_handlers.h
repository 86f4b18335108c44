// Usage views: tokens recorded per provider, and the live plan quota of the providers that
// offer one.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "config/config.h"

namespace orvex::api {

struct OutsideEndpoints;

// One entry of the quota answer.
struct providerQuota {
  std::string Name;
  bool Active = false;
  bool Healthy = false;
  std::optional<json::Json> Data;
  std::string Error;
};

// {"name","active","healthy","data"?,"error"?}.
json::OJson ToJson(const providerQuota& q);

// The quota entry of one configured provider; outside calls go one after another.
providerQuota providerQuotaFor(const config::AIProvider& p, const OutsideEndpoints& e);

// The models list of a MiniMax plan answer; nullopt when model_remains is not a list.
std::optional<json::Json> parseMiniMaxRemains(const json::Json& answer);
// The models list of a Z.ai plan answer; nullopt when no limit has a total.
std::optional<json::Json> parseZaiLimits(const json::Json& answer);

}  // namespace orvex::api
