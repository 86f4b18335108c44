// The dashboard: the catalogues' overview with orvex's own cost, recent shell commands,
// developer processes and the machine's load. Every route answers 200: a probe that fails
// gives its empty value.
#include "api/handlers.h"
#include "api/server.h"
#include "base/fs.h"
#include "base/paths.h"
#include "lsp/lsp.h"
#include "mcp/mcp.h"
#include "monitor/dashboard.h"
#include "skills/skills.h"
#include "terminal/relay.h"

namespace orvex::api {

namespace {

// An empty list is null, as the dashboard's lists are.
template <class T>
json::OJson listOrNull(const std::vector<T>& v) {
  return v.empty() ? json::OJson() : json::ToJson(v);
}

std::string encode(const Fields& fields) {
  return json::Encode(json::ToJson(fields), json::kCompact);
}

}  // namespace

void handleDashboardStatus(Server&, const http::Request&, http::ResponseWriter& w) {
  const std::vector<mcp::MCPStatus> statuses = mcp::GetAllStatuses();
  const auto healthy = std::count_if(statuses.begin(), statuses.end(),
                                     [](const mcp::MCPStatus& s) { return s.Healthy; });
  const std::vector<lsp::LSPServer> servers = lsp::ScanServers();
  const auto installed = std::count_if(servers.begin(), servers.end(),
                                       [](const lsp::LSPServer& s) { return s.Installed; });

  // A store that cannot be read lists nothing. Each row says whether it is deployed.
  auto listed = skills::List();
  std::vector<skills::Skill> found = listed ? std::move(*listed) : std::vector<skills::Skill>{};
  std::vector<std::string> issues;
  for (auto& s : found) {
    s.Deployed = skills::IsDeployed(s.Name);
    for (const auto& d : skills::CheckDependencies(s)) {
      issues.push_back(s.Name + ": missing " + d.Type + " " + d.Name);
    }
  }
  // As /api/skills writes it: a store that exists without skills (or fails) gives null, a
  // missing one an empty list.
  std::string deployed = "null";
  if (!found.empty()) {
    deployed = skills::EncodeList(found);
  } else if (auto dir = skills::SkillsDir(); listed && dir && !fs::IsDir(*dir)) {
    deployed = "[]";
  }
  std::string skillsText = "{\"deployed\":" + deployed +
                           ",\"issues\":" + json::Encode(listOrNull(issues), json::kCompact) +
                           ",\"total\":" + std::to_string(found.size()) + "}";

  monitor::selfCost self = monitor::SharedSampler().Self();
  self.Terminals = static_cast<int64_t>(terminal::OpenTerminals());
  self.Connections = static_cast<int64_t>(http::OpenConnections());

  writeEncodedJSON(w, {{"lsp", encode({{"installed", installed},
                                       {"servers", json::ToJson(servers)},
                                       {"total", servers.size()}})},
                       {"mcp", encode({{"healthy", healthy},
                                       {"servers", json::ToJson(statuses)},
                                       {"total", statuses.size()}})},
                       {"orvex", json::Encode(json::ToJson(self), json::kCompact)},
                       {"skills", std::move(skillsText)}});
}

void handleRecentCommands(Server&, const http::Request&, http::ResponseWriter& w) {
  auto home = paths::HomeDir();
  std::vector<monitor::cmdEntry> commands;
  if (home) commands = monitor::RecentCommands(*home);
  writeJSON(w, Fields{{"commands", listOrNull(commands)}});
}

void handleRunningProcesses(Server&, const http::Request&, http::ResponseWriter& w) {
  auto processes = monitor::RunningProcesses();
  writeJSON(w, Fields{{"processes", processes ? listOrNull(*processes) : json::OJson()}});
}

void handleSystemMetrics(Server&, const http::Request&, http::ResponseWriter& w) {
  writeJSON(w, monitor::SharedSampler().Metrics());
}

}  // namespace orvex::api
