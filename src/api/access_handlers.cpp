// The refused requests and the tool runs, as the access and audit logs keep them in memory.
#include "agent/audit.h"
#include "api/handlers.h"
#include "api/server.h"

namespace orvex::api {

void handleRefusals(Server& s, const http::Request&, http::ResponseWriter& w) {
  std::vector<http::Refusal> recent;
  if (const auto* log = s.AccessLog()) recent = log->Recent();
  writeJSON(w, Fields{{"refusals", json::ToJson(recent)}});
}

void handleAudit(Server& s, const http::Request&, http::ResponseWriter& w) {
  std::vector<agent::AuditEntry> recent;
  if (const auto* log = s.AuditLog()) recent = log->Recent();
  writeJSON(w, Fields{{"runs", json::ToJson(recent)}});
}

}  // namespace orvex::api
