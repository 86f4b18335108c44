// The refused requests, as the access log keeps them in memory.
#include "api/handlers.h"
#include "api/server.h"

namespace orvex::api {

void handleRefusals(Server& s, const http::Request&, http::ResponseWriter& w) {
  std::vector<http::Refusal> recent;
  if (const auto* log = s.AccessLog()) recent = log->Recent();
  writeJSON(w, Fields{{"refusals", json::ToJson(recent)}});
}

}  // namespace orvex::api
