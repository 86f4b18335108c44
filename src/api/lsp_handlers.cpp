// Language servers: the catalogue, health, installs, editor snippets and the probe.
#include <set>

#include "api/handlers.h"
#include "api/server.h"
#include "base/paths.h"
#include "lsp/lsp.h"

namespace orvex::api {

namespace {

// One row of the health answer. handleLSPHealth fills it by position, so the order of the members
// must stay in step with that call.
struct healthInfo {
  std::string Name;
  std::string Language;
  bool Installed = false;
  bool Healthy = false;
  std::string Detail;
};

// The pointer parameter only selects this overload by type and its value is not used; the order of
// the fields here is the order of the keys in the answer.
constexpr auto OrvexFields(const healthInfo*) {
  using namespace orvex::rec;
  return std::make_tuple(field("name", &healthInfo::Name),
                         field("language", &healthInfo::Language),
                         field("installed", &healthInfo::Installed),
                         field("healthy", &healthInfo::Healthy),
                         field("detail", &healthInfo::Detail, kOmitEmpty));
}

struct lspInstallRequest {
  std::string Name;
};
constexpr auto OrvexFields(const lspInstallRequest*) {
  return std::make_tuple(rec::field("name", &lspInstallRequest::Name));
}

struct lspProjectRequest {
  std::string ProjectDir;
};
constexpr auto OrvexFields(const lspProjectRequest*) {
  return std::make_tuple(rec::field("project_dir", &lspProjectRequest::ProjectDir));
}

struct lspEditorRequest {
  std::string Editor;
  // Left empty, the list stands for the installed servers; otherwise it picks servers by name,
  // installed or not.
  std::vector<std::string> Names;
};
constexpr auto OrvexFields(const lspEditorRequest*) {
  return std::make_tuple(rec::field("editor", &lspEditorRequest::Editor),
                         rec::field("names", &lspEditorRequest::Names));
}

struct lspProbeRequest {
  std::string Name;
  std::string ProjectDir;
};
constexpr auto OrvexFields(const lspProbeRequest*) {
  return std::make_tuple(rec::field("name", &lspProbeRequest::Name),
                         rec::field("project_dir", &lspProbeRequest::ProjectDir));
}

}  // namespace

void handleLSPList(Server&, const http::Request&, http::ResponseWriter& w) {
  writeJSON(w, Fields{{"servers", json::ToJson(lsp::ScanServers())}});
}

void handleLSPHealth(Server&, const http::Request&, http::ResponseWriter& w) {
  std::vector<healthInfo> rows;
  // The check runs for servers that are not installed too, one after the other, and the rows keep
  // the order of the scan.
  for (const auto& s : lsp::ScanServers()) {
    auto [healthy, detail] = lsp::HealthCheck(s.Name);
    rows.push_back({s.Name, s.Language, s.Installed, healthy, std::move(detail)});
  }
  writeJSON(w, Fields{{"servers", json::ToJson(rows)}});
}

void handleLSPInstall(Server&, const http::Request& r, http::ResponseWriter& w) {
  auto req = decodeBody<lspInstallRequest>(r, w);
  if (!req) return;
  if (req->Name.empty()) return writeError(w, "name is required", 400);
  if (auto st = lsp::InstallServer(req->Name); !st) {
    // A failed install is still answered with status 200; clients have to look at "success", not
    // at the status.
    return writeJSON(w, Fields{{"success", false}, {"error", st.error().message()}});
  }
  writeJSON(w, Fields{{"success", true}, {"server", req->Name}});
}

void handleLSPAutoInstall(Server&, const http::Request& r, http::ResponseWriter& w) {
  lspProjectRequest req;
  if (!r.body().empty()) {
    if (auto decoded = json::Decode<lspProjectRequest>(r.body())) req = std::move(*decoded);
  }
  std::string dir;
  if (req.ProjectDir.empty()) {
    dir = paths::HomeDir().value_or("");
  } else {
    auto checked = lsp::ResolveProjectDir(req.ProjectDir);
    if (!checked) return writeError(w, checked.error());
    dir = std::move(*checked);
  }
  auto results = lsp::AutoInstallForProject(dir);
  writeJSON(w, Fields{{"results", results.empty() ? json::OJson() : json::ToJson(results)}});
}

void handleLSPEditorConfig(Server&, const http::Request& r, http::ResponseWriter& w) {
  auto req = decodeBody<lspEditorRequest>(r, w);
  if (!req) return;
  const std::set<std::string, std::less<>> names(req->Names.begin(), req->Names.end());
  std::vector<lsp::LSPServer> kept;
  for (auto& s : lsp::ScanServers()) {
    if (names.empty() ? s.Installed : names.count(s.Name) > 0) kept.push_back(std::move(s));
  }
  auto text = lsp::GenerateEditorConfigs(kept, req->Editor);
  if (!text) return writeError(w, text.error());
  writeJSON(w, Fields{{"config", *text}, {"editor", req->Editor}});
}

void handleLSPProbe(Server&, const http::Request& r, http::ResponseWriter& w) {
  auto req = decodeBody<lspProbeRequest>(r, w);
  if (!req) return;
  if (req->Name.empty()) return writeError(w, "name is required", 400);
  lsp::ProbeOptions opts{.Name = req->Name};
  if (!req->ProjectDir.empty()) {
    auto checked = lsp::ResolveProjectDir(req->ProjectDir);
    if (!checked) return writeError(w, checked.error());
    opts.ProjectDir = std::move(*checked);
  }
  // The name and directory checks and the probe cap answer at once; only a started server
  // makes the wait long enough to watch the client.
  Result<lsp::ProbeResult> result = lsp::ProbeResult{};
  runWatchingClient(w, [&](std::stop_token stop) {
    opts.Stop = std::move(stop);
    result = lsp::Probe(opts);
  });
  if (!result) return writeError(w, result.error());
  writeJSON(w, *result);
}

}  // namespace orvex::api
