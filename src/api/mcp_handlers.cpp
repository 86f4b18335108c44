// The MCP catalogue, its statuses, the editors' configuration files and server probes.
#include "api/handlers.h"
#include "api/server.h"
#include "base/jsonrpc.h"
#include "base/paths.h"
#include "mcp/mcp.h"
#include "mcp/probe.h"
#include "mcp/sessions.h"

namespace orvex::api {
namespace {

struct configureRequest {
  // Empty means every editor: handleMCPConfigure then calls ConfigureAll.
  std::string Editor;
};
constexpr auto OrvexFields(const configureRequest*) {
  using namespace orvex::rec;
  return std::make_tuple(field("editor", &configureRequest::Editor));
}

struct probeRequest {
  std::string Name;
};
constexpr auto OrvexFields(const probeRequest*) {
  using namespace orvex::rec;
  return std::make_tuple(field("name", &probeRequest::Name));
}

struct chatServerRequest {
  std::string Name;
  std::optional<bool> Enabled;
};
constexpr auto OrvexFields(const chatServerRequest*) {
  using namespace orvex::rec;
  return std::make_tuple(field("name", &chatServerRequest::Name),
                         field("enabled", &chatServerRequest::Enabled, kOmitEmpty));
}

// One mcp_servers entry (secrets masked) with what its session shows.
json::OJson viewOf(const config::MCPServerEntry& masked, const mcp::ServerState* state) {
  json::OJson j = json::ToJson(masked);
  mcp::ServerState st;
  if (state != nullptr) {
    st = *state;
  } else {
    st.Name = masked.Name;
    st.Status = "stopped";
  }
  st.Enabled = masked.Enabled;
  const json::OJson shown = json::ToJson(st);
  for (const auto& [k, v] : shown.items()) {
    if (k != "name" && k != "enabled") j[k] = v;
  }
  return j;
}

// The sessions follow the record as it stands (the file may have been changed elsewhere).
void syncMCPServers(Server& s) {
  s.MCPServers().Configure(s.ConfigSnapshot().MCPServers);
}

}  // namespace

void handleMCPChat(Server& s, const http::Request&, http::ResponseWriter& w) {
  s.RefreshConfig();
  syncMCPServers(s);
  const config::OrvexConfig cfg = s.ConfigEditor().Masked();
  auto states = s.MCPServers().States();
  json::OJson servers = json::OJson::array();
  for (const auto& e : cfg.MCPServers) {
    const mcp::ServerState* st = nullptr;
    for (const auto& x : states) {
      if (x.Name == e.Name && e.Enabled) st = &x;
    }
    servers.push_back(viewOf(e, st));
  }
  writeJSON(w, Fields{{"servers", std::move(servers)},
                      {"running_calls", s.MCPServers().RunningCalls()}});
}

void handleMCPChatSave(Server& s, const http::Request& r, http::ResponseWriter& w) {
  auto req = decodeBody<config::MCPServerEntry>(r, w);
  if (!req) return;
  config::MCPServerEntry entry = std::move(*req);
  if (entry.Name.empty()) return writeError(w, Invalid("name is required"));
  if (entry.Command.empty()) {
    // Picked from the catalogue or the registry: their command, arguments and variables.
    auto cmd = mcp::FindServerCommand(entry.Name);
    if (!cmd) return writeError(w, cmd.error());
    entry.Command = cmd->Command;
    entry.Args = cmd->Args;
    for (const auto& [k, v] : cmd->Env) entry.Env.emplace(k, v);
  }
  if (std::string refusal = mcp::CommandRefusal(entry.Command); !refusal.empty()) {
    return writeError(w, Invalid(refusal));
  }
  Status st = s.UpdateConfig([&](config::OrvexConfig& cfg) -> Status {
    config::MCPServerEntry* same = nullptr;
    for (auto& e : cfg.MCPServers) {
      if (e.Name == entry.Name) same = &e;
    }
    // A masked value sent back keeps the stored one.
    for (auto& [k, v] : entry.SecretEnv) {
      if (v != config::kMasked) continue;
      const auto* old = same != nullptr ? &same->SecretEnv : nullptr;
      auto it = old != nullptr ? old->find(k) : decltype(old->end()){};
      if (old == nullptr || it == old->end()) {
        return Invalid("secret_env." + k + ": no stored value to keep");
      }
      v = it->second;
    }
    if (same != nullptr) {
      entry.unknown_ = same->unknown_;
      *same = entry;
    } else {
      cfg.MCPServers.push_back(entry);
    }
    return config::CheckRecord(cfg);
  });
  if (!st) return writeError(w, st.error());
  syncMCPServers(s);
  if (entry.Enabled) (void)s.MCPServers().Restart(entry.Name);
  writeJSON(w, Fields{{"status", "ok"}});
}

void handleMCPChatEnable(Server& s, const http::Request& r, http::ResponseWriter& w) {
  auto req = decodeBody<chatServerRequest>(r, w);
  if (!req) return;
  if (!req->Enabled) return writeError(w, Invalid("enabled is required"));
  Status st = s.UpdateConfig([&](config::OrvexConfig& cfg) -> Status {
    for (auto& e : cfg.MCPServers) {
      if (e.Name == req->Name) {
        e.Enabled = *req->Enabled;
        return Ok();
      }
    }
    return NotFound("MCP server not found: " + req->Name);
  });
  if (!st) return writeError(w, st.error());
  syncMCPServers(s);
  // Turned on from the panel: started now, so that the panel shows its tools (or why not).
  if (*req->Enabled) (void)s.MCPServers().Restart(req->Name);
  writeJSON(w, Fields{{"status", "ok"}});
}

void handleMCPChatRemove(Server& s, const http::Request& r, http::ResponseWriter& w) {
  auto req = decodeBody<chatServerRequest>(r, w);
  if (!req) return;
  Status st = s.UpdateConfig([&](config::OrvexConfig& cfg) -> Status {
    auto n = std::erase_if(cfg.MCPServers, [&](const auto& e) { return e.Name == req->Name; });
    if (n == 0) return NotFound("MCP server not found: " + req->Name);
    return Ok();
  });
  if (!st) return writeError(w, st.error());
  syncMCPServers(s);
  writeJSON(w, Fields{{"status", "ok"}});
}

void handleMCPChatRestart(Server& s, const http::Request& r, http::ResponseWriter& w) {
  auto req = decodeBody<chatServerRequest>(r, w);
  if (!req) return;
  syncMCPServers(s);
  Status st = s.MCPServers().Restart(req->Name);
  if (!st && st.error().kind() == ErrorKind::kNotFound) return writeError(w, st.error());
  // A server that fails to start is shown with its failure, like any other state.
  for (const auto& x : s.MCPServers().States()) {
    if (x.Name == req->Name) return writeJSON(w, json::ToJson(x));
  }
  writeError(w, NotFound("MCP server not found: " + req->Name));
}

void handleMCP(Server&, const http::Request&, http::ResponseWriter& w) {
  auto servers = mcp::ScanServers();
  auto home = paths::HomeDir();
  auto editors = mcp::DetectInstalledEditors(home ? *home : std::string());
  // Without a home directory the detection ran on an empty path, so its result is dropped and the
  // answer lists no editors.
  if (!home) editors.clear();
  auto statuses = mcp::GetAllStatuses();
  writeJSON(w, Fields{{"servers", json::ToJson(servers)},
                      {"configured", true},
                      {"detected_editors", json::ToJson(editors)},
                      {"statuses", json::ToJson(statuses)}});
}

void handleMCPConfigure(Server& s, const http::Request& r, http::ResponseWriter& w) {
  std::string editor;
  // A body that is not JSON at all counts as none; JSON that does not decode into the request
  // ({"editor": 123}) is refused rather than taken for "every editor".
  if (!r.body().empty() && json::Parse(r.body())) {
    auto req = decodeBody<configureRequest>(r, w);
    if (!req) return;
    editor = req->Editor;
  }
  const config::OrvexConfig cfg = s.ConfigSnapshot();
  Status st = editor.empty() ? mcp::ConfigureAll(&cfg) : mcp::ConfigureForEditor(&cfg, editor);
  if (!st) return writeError(w, st.error());
  writeJSON(w, Fields{{"status", "ok"}});
}

void handleMCPStatus(Server&, const http::Request&, http::ResponseWriter& w) {
  writeJSON(w, Fields{{"statuses", json::ToJson(mcp::GetAllStatuses())}});
}

void handleMCPRegistry(Server&, const http::Request&, http::ResponseWriter& w) {
  auto reg = mcp::LoadRegistry();
  if (!reg) return writeError(w, reg.error());
  writeJSON(w, Fields{{"registry", json::ToJson(**reg)}});
}

void handleMCPProbe(Server&, const http::Request& r, http::ResponseWriter& w) {
  auto req = decodeBody<probeRequest>(r, w);
  if (!req) return;
  if (req->Name.empty()) return writeError(w, Invalid("name is required"));
  auto cmd = mcp::FindServerCommand(req->Name);
  if (!cmd) return writeError(w, cmd.error());
  // Each probe runs a server process: a few at a time.
  auto slot = jsonrpc::ProbeSlots().TryAcquire();
  if (!slot) return writeError(w, Error(ErrorKind::kBusy, jsonrpc::ProbeLimitText()));
  mcp::ProbeResult res;
  runWatchingClient(w, [&](std::stop_token stop) {
    mcp::ProbeOptions opts;
    opts.stop = std::move(stop);
    res = mcp::ProbeCommand(req->Name, *cmd, opts);
  });
  writeJSON(w, json::ToJson(res));
}

}  // namespace orvex::api
