// The application, the host, the configuration and the providers.
#include "agent/sudo.h"
#include "api/handlers.h"
#include "api/server.h"
#include "config/editor.h"
#include "scanner/scanner.h"
#include "version/version.h"

namespace orvex::api {

void handleNotImplemented(Server&, const http::Request&, http::ResponseWriter& w) {
  writeError(w, "not implemented", 501);
}

void handleInfo(Server&, const http::Request&, http::ResponseWriter& w) {
  writeJSON(w, json::Json{{"name", version::kName},
                          {"version", version::kVersion},
                          {"author", version::kAuthor},
                          {"sudo", !agent::NeedsSudoPassword()}});
}

void handleSystem(Server& s, const http::Request&, http::ResponseWriter& w) {
  writeJSON(w, Fields{{"system", json::ToJson(s.Scan()->System)}});
}

void handleConfig(Server& s, const http::Request&, http::ResponseWriter& w) {
  s.RefreshConfig();
  // The version the console's forms are based on; their saves send it back (If-Match).
  std::string version;
  config::OrvexConfig cfg = s.ConfigEditor().Masked(&version);
  if (!version.empty()) w.SetHeader("ETag", "\"" + version + "\"");
  writeJSON(w, Fields{{"bmad", json::ToJson(cfg.BMAD)},
                      {"profile", json::ToJson(cfg.Profile)},
                      {"terminal", json::ToJson(cfg.Terminal)}});
}

void handleProviders(Server& s, const http::Request&, http::ResponseWriter& w) {
  s.RefreshConfig();
  json::Json list = json::Json::array();
  std::string version;
  auto cfg = s.ConfigEditor().Masked(&version);
  if (!version.empty()) w.SetHeader("ETag", "\"" + version + "\"");
  for (const auto& p : cfg.AI.Providers) {
    list.push_back(json::Json{{"name", p.Name},
                              {"model", p.Model},
                              {"base_url", p.BaseURL},
                              {"active", p.Active},
                              {"api_key", p.APIKey}});
  }
  writeJSON(w, json::Json{{"providers", list}});
}

}  // namespace orvex::api
