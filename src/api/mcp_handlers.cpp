// The MCP catalogue, its statuses, the editors' configuration files and server probes.
#include "api/handlers.h"
#include "api/server.h"
#include "base/jsonrpc.h"
#include "base/paths.h"
#include "mcp/mcp.h"
#include "mcp/probe.h"

namespace orvex::api {
namespace {

struct configureRequest {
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

}  // namespace

void handleMCP(Server&, const http::Request&, http::ResponseWriter& w) {
  auto servers = mcp::ScanServers();
  auto home = paths::HomeDir();
  auto editors = mcp::DetectInstalledEditors(home ? *home : std::string());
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
