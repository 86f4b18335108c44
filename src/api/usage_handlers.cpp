// Tokens consumed per provider and the providers' plan quotas.
#include "api/handlers.h"
#include "api/server.h"
#include "usage/consumption.h"
#include "usage/quota.h"

namespace orvex::api {

void handleProvidersConsumption(Server& s, const http::Request&, http::ResponseWriter& w) {
  writeJSON(w, Fields{{"providers", json::ToJson(s.Consumption().GetAll())}});
}

void handleProvidersQuota(Server& s, const http::Request&, http::ResponseWriter& w) {
  const OutsideEndpoints& e = s.Endpoints();
  // The members are filled by position, so this order must match their order in
  // usage::QuotaEndpoints.
  const usage::QuotaEndpoints endpoints{e.MiniMaxAPI, e.ZaiAPI, e.ClaudeBinary, e.QuotaTimeout};
  std::vector<usage::providerQuota> list;
  for (const auto& p : s.ConfigSnapshot().AI.Providers) {
    // Entries are built one at a time in configuration order and written only after the last one,
    // so a slow provider holds up the whole answer.
    list.push_back(usage::providerQuotaFor(p, endpoints));
  }
  writeJSON(w, Fields{{"providers", json::ToJson(list)}});
}

}  // namespace orvex::api
