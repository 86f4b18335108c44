// The tools' approval policy as the console's Permissions panel sees it: the section of
// config.yaml, its save, and the check of one call against it.
#include "api/handlers.h"
#include "api/server.h"
#include "permissions/permissions.h"

namespace orvex::api {
namespace {

// A call to check: a terminal command, or any tool with its arguments object.
struct PermissionCheck {
  std::string Tool;
  std::string Command;
  json::Raw Args;
};
constexpr auto OrvexFields(const PermissionCheck*) {
  using namespace orvex::rec;
  return std::make_tuple(field("tool", &PermissionCheck::Tool),
                         field("command", &PermissionCheck::Command),
                         field("args", &PermissionCheck::Args));
}

json::Json settingsJSON(const permissions::Settings& s) {
  json::Json rules = json::Json::array();
  for (const auto& r : s.Rules) {
    rules.push_back({{"tool", r.Tool}, {"pattern", r.Pattern}, {"decision", r.Decision}});
  }
  json::Json tools = json::Json::object();
  for (const auto& [name, d] : s.Tools) tools[name] = d;
  return {{"tools", tools},
          {"rules", rules},
          {"approval_timeout", permissions::ApprovalTimeout(s).count()}};
}

}  // namespace

void handlePermissions(Server& s, const http::Request& r, http::ResponseWriter& w) {
  if (r.method() == "PUT") {
    auto next = decodeBody<permissions::Settings>(r, w);
    if (!next) return;
    if (auto st = permissions::CheckSettings(*next); !st) return writeError(w, st.error());
    auto st = s.UpdateConfig([&next](config::OrvexConfig& cfg) -> Status {
      cfg.Permissions = *next;
      return Ok();
    });
    if (!st) return writeError(w, st.error());
  } else if (r.method() != "GET") {
    return writeError(w, "method not allowed", 405);
  }
  permissions::Settings current = s.ConfigEditor().Read([](const config::OrvexConfig& cfg) {
    return cfg.Permissions ? *cfg.Permissions : permissions::Settings{};
  });
  writeJSON(w, settingsJSON(current));
}

void handlePermissionCheck(Server& s, const http::Request& r, http::ResponseWriter& w) {
  auto req = decodeBody<PermissionCheck>(r, w);
  if (!req) return;
  if (req->Tool.empty()) req->Tool = "terminal";
  std::string args = req->Args.text;
  if (args.empty() || args == "null") {
    args = json::Encode(json::Json{{"command", req->Command}}, json::kCompact);
  }
  permissions::Verdict v = s.ToolPolicy()->Decide(req->Tool, args, s.ToolPlace());
  writeJSON(w, json::Json{{"decision", std::string(permissions::DecisionName(v.Decision))},
                          {"rule", v.Rule},
                          {"kind", std::string(permissions::SubjectKindName(v.Kind))},
                          {"subject", v.Subject},
                          {"suggestion", v.Suggestion}});
}

}  // namespace orvex::api
