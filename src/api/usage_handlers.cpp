#include "api/server.h"
#include "usage/consumption.h"
#include "usage/quota.h"

namespace orvex::api {

void Server::handleProvidersConsumption(const http::Request& r, http::ResponseWriter& w) {
  if (r.method() != "GET") return writeError(w, "GET only", 405);
  json::OJson body = json::OJson::object();
  body["providers"] = json::ToJson(consumption_->GetAll());
  writeJSON(w, body);
}

void Server::handleProvidersQuota(const http::Request&, http::ResponseWriter& w) {
  std::vector<config::AIProvider> providers = ConfigSnapshot().AI.Providers;
  const usage::QuotaEndpoints quotaEndpoints{endpoints_.MiniMaxAPI, endpoints_.ZaiAPI,
                                             endpoints_.ClaudeBinary, endpoints_.QuotaTimeout};
  json::OJson list = json::OJson::array();
  for (const auto& p : providers) list.push_back(usage::ToJson(usage::providerQuotaFor(p, quotaEndpoints)));
  json::OJson body = json::OJson::object();
  body["providers"] = list;
  writeJSON(w, body);
}

}  // namespace orvex::api
