/*
 * Answers, for one configured provider, whether it can be used and what is left of its plan.
 * providerQuotaFor picks the route: a look for a local binary, a provider listed in the plan
 * table, or a model listing for mimo. The two networked routes go through getJSON, which separates
 * a failed request from an answer that merely cannot be read. The parse functions then bring
 * differing answers into one {"models": [...]} shape, with nullopt for an answer they cannot use.
 * No state is kept between calls except the constant table.
 */
#include "usage/quota.h"

#include <cmath>

#include "base/fs.h"
#include "base/httpclient.h"
#include "base/strings.h"

namespace orvex::usage {

namespace {

// Numbers of the quota answer: whole values without a fraction.
json::Json number(double v) {
  // The bound of 9e15 lies below 2^53, so a double under it holds whole values exactly and the
  // cast cannot overflow. 1500.0 becomes the integer 1500, 12.5 stays a double, and so do
  // infinities and NaN.
  if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 9e15) {
    return static_cast<int64_t>(v);
  }
  return v;
}

double numberOr0(const json::Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_number() ? it->get<double>() : 0;
}

// Unlike numberOr0, this passes on a value of whatever type, and a missing key shows as null
// rather than 0.
json::Json valueOrNull(const json::Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() ? *it : json::Json();
}

Result<json::Json> getJSON(const std::string& url, std::vector<httpclient::Header> headers,
                           std::chrono::milliseconds timeout) {
  httpclient::Request req;
  req.url = url;
  req.headers = std::move(headers);
  req.timeout = timeout;
  auto resp = httpclient::Do(req);
  if (!resp) return resp.error();
  auto parsed = json::Parse(resp->body);
  // A body that does not parse becomes null instead of an error, so the callers' is_object checks
  // treat it like an answer of the wrong shape.
  return parsed ? *parsed : json::Json();
}

}  // namespace

std::optional<json::Json> parseMiniMaxRemains(const json::Json& answer) {
  if (!answer.is_object()) return std::nullopt;
  auto it = answer.find("model_remains");
  if (it == answer.end() || !it->is_array()) return std::nullopt;
  json::Json models = json::Json::array();
  for (const auto& m : *it) {
    if (!m.is_object()) continue;
    auto total = m.find("current_interval_total_count");
    // Entries without a positive total are left out, as there is no quota to show for them.
    if (total == m.end() || !total->is_number() || total->get<double>() <= 0) continue;
    double t = total->get<double>();
    double used = numberOr0(m, "current_interval_usage_count");
    models.push_back(json::Json{{"model", valueOrNull(m, "model_name")},
                                {"used", number(used)},
                                {"total", number(t)},
                                {"remaining", number(t - used)},
                                {"weekly_used", valueOrNull(m, "current_weekly_usage_count")},
                                {"weekly_total", valueOrNull(m, "current_weekly_total_count")}});
  }
  // The list may be empty here and still counts as an answer, whereas parseZaiLimits gives nullopt
  // for an empty one.
  return json::Json{{"models", models}};
}

std::optional<json::Json> parseZaiLimits(const json::Json& answer) {
  if (!answer.is_object()) return std::nullopt;
  auto data = answer.find("data");
  if (data == answer.end() || !data->is_object()) return std::nullopt;
  auto limits = data->find("limits");
  if (limits == data->end() || !limits->is_array()) return std::nullopt;
  json::Json models = json::Json::array();
  for (const auto& l : *limits) {
    if (!l.is_object()) continue;
    // The label is the model name if there is one, else the type unless that is TIME_LIMIT, else
    // this default.
    std::string label = "Z.AI";
    auto model = l.find("model");
    auto type = l.find("type");
    if (model != l.end() && model->is_string() && !model->get<std::string>().empty()) {
      label = model->get<std::string>();
    } else if (type != l.end() && type->is_string() && type->get<std::string>() != "TIME_LIMIT") {
      label = type->get<std::string>();
    }
    double used = numberOr0(l, "usage");
    double remaining = numberOr0(l, "remaining");
    double total = numberOr0(l, "limit");
    // Without a positive limit the total is derived: usage 40 and remaining 60 give 100. If that
    // is not positive either, the entry is dropped.
    if (total <= 0) total = used + remaining;
    if (total <= 0) continue;
    models.push_back(json::Json{{"model", label},
                                {"used", number(used)},
                                {"total", number(total)},
                                {"remaining", number(remaining)}});
  }
  if (models.empty()) return std::nullopt;
  return json::Json{{"models", models}};
}

namespace {

// The providers whose plan quota has an endpoint of its own: where it is asked, with which
// header besides the key, and how the answer reads.
struct planQuota {
  std::string_view provider;
  // A pointer to member lets the constant table name a base address that differs with the
  // QuotaEndpoints of each call.
  std::string QuotaEndpoints::*base;
  std::string_view path;
  httpclient::Header extra;
  std::optional<json::Json> (*parse)(const json::Json&);
};

// The result points into a static table and stays valid; nullptr means the provider has no plan
// endpoint. Names must match exactly.
const planQuota* planQuotaOf(std::string_view provider) {
  static const planQuota kPlans[] = {
      {"minimax", &QuotaEndpoints::MiniMaxAPI, "/v1/token_plan/remains",
       {"Content-Type", "application/json"}, parseMiniMaxRemains},
      {"zai", &QuotaEndpoints::ZaiAPI, "/api/monitor/usage/quota/limit",
       {"Accept", "application/json"}, parseZaiLimits},
  };
  for (const auto& p : kPlans) {
    if (p.provider == provider) return &p;
  }
  return nullptr;
}

}  // namespace

providerQuota providerQuotaFor(const config::AIProvider& p, const QuotaEndpoints& e) {
  providerQuota q{.Name = p.Name, .Active = p.Active};
  const std::string& key = p.APIKey;
  // Decided before the key check, because this route needs no API key.
  if (p.Name == "anthropic" || p.Name == "claude") {
    q.Healthy = fs::Exists(e.ClaudeBinary);
    if (!q.Healthy) q.Error = "claude code not installed";
    return q;
  }
  const planQuota* plan = planQuotaOf(p.Name);
  if (plan == nullptr && p.Name != "mimo") {
    q.Error = "quota not supported";
    return q;
  }
  if (key.empty()) {
    q.Error = "no API key";
    return q;
  }
  if (plan != nullptr) {
    auto answer = getJSON(e.*(plan->base) + std::string(plan->path),
                          {{"Authorization", "Bearer " + key}, plan->extra}, e.Timeout);
    if (!answer) {
      q.Error = answer.error().message();
      return q;
    }
    q.Data = plan->parse(*answer);
    // An unusable answer leaves the entry unhealthy with neither Data nor Error set.
    q.Healthy = q.Data.has_value();
    return q;
  }
  // mimo: a key is enough to call the provider usable; the model list is informative.
  q.Healthy = true;
  std::string base = p.BaseURL.empty() ? std::string(config::kMiMoBaseURL) : p.BaseURL;
  // Keeps a base that ends in a slash from giving "//models".
  base = strings::TrimSuffix(base, "/");
  auto answer = getJSON(base + "/models", {{"Authorization", "Bearer " + key}}, e.Timeout);
  if (!answer) {
    q.Error = answer.error().message();
    return q;
  }
  auto data = answer->is_object() ? answer->find("data") : answer->end();
  if (answer->is_object() && data != answer->end() && data->is_array()) {
    json::Json models = json::Json::array();
    for (const auto& m : *data) {
      if (!m.is_object()) continue;
      auto id = m.find("id");
      if (id == m.end() || !id->is_string() || id->get<std::string>().empty()) continue;
      models.push_back(json::Json{{"model", *id}});
    }
    // The count covers just the entries kept above, those with a non-empty string id.
    q.Data = json::Json{{"available", models.size()}, {"models", models}};
  }
  return q;
}

}  // namespace orvex::usage
