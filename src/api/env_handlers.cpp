// The environment: installed tools, editors, installs and updates.
#include <mutex>

#include "api/handlers.h"
#include "api/server.h"
#include "installer/installer.h"
#include "platform/platform.h"
#include "scanner/scanner.h"
#include "updater/updater.h"

namespace orvex::api {
namespace {

// A cut-down ToolStatus.
struct toolInfo {
  // handleTools fills this by position, so the member order must match its initializer list.
  std::string Name;
  bool Installed = false;
  std::string Version;
  std::string Path;
};
constexpr auto OrvexFields(const toolInfo*) {
  using namespace orvex::rec;
  return std::make_tuple(field("name", &toolInfo::Name), field("installed", &toolInfo::Installed),
                         field("version", &toolInfo::Version), field("path", &toolInfo::Path));
}

// An UpdateStatus without its message, with the key needsUpdate.
struct updateInfo {
  // Filled by position in handleUpdates. Tool, Current and Latest are all strings, so swapping two
  // of them would still compile and put the values under the wrong keys.
  std::string Tool;
  std::string Current;
  std::string Latest;
  bool NeedsUpdate = false;
  std::string Error;
};
constexpr auto OrvexFields(const updateInfo*) {
  using namespace orvex::rec;
  // Only the error carries kOmitEmpty; the other keys are plain fields.
  return std::make_tuple(field("tool", &updateInfo::Tool), field("current", &updateInfo::Current),
                         field("latest", &updateInfo::Latest),
                         field("needsUpdate", &updateInfo::NeedsUpdate),
                         field("error", &updateInfo::Error, kOmitEmpty));
}

struct installRequest {
  std::vector<std::string> Tools;
};
constexpr auto OrvexFields(const installRequest*) {
  return std::make_tuple(rec::field("tools", &installRequest::Tools));
}

// An empty Tool asks for every pending update to be run.
struct updateRunRequest {
  std::string Tool;
};
constexpr auto OrvexFields(const updateRunRequest*) {
  return std::make_tuple(rec::field("tool", &updateRunRequest::Tool));
}

// Takes the GitHub address and timeout from the server's endpoints, so checking and running
// updates use the same ones.
updater::Settings updaterSettings(const Server& s) {
  updater::Settings settings;
  settings.GitHubAPI = s.Endpoints().GitHubAPI;
  settings.Timeout = s.Endpoints().GitHubTimeout;
  return settings;
}

}  // namespace

void handleTools(Server& s, const http::Request&, http::ResponseWriter& w) {
  // Uses the scan the server already holds and starts no new one; handleScan is what replaces it.
  auto scan = s.Scan();
  std::vector<toolInfo> tools;
  for (const auto& t : scan->Tools) tools.push_back({t.Name, t.Installed, t.Version, t.Path});
  writeJSON(w, Fields{{"tools", json::ToJson(tools)},
                      {"total", json::OJson(static_cast<int64_t>(tools.size()))}});
}

void handleScan(Server& s, const http::Request&, http::ResponseWriter& w) {
  // The scan runs within the request, so the "ok" goes out only after the new result is in place.
  s.SetScan(scanner::ScanSystem());
  writeJSON(w, json::Json{{"status", "ok"}});
}

void handleEditors(Server&, const http::Request&, http::ResponseWriter& w) {
  auto editors = scanner::ScanEditors();
  // No editors is answered as null, not as an empty array.
  writeJSON(w, Fields{{"editors", editors.empty() ? json::OJson(nullptr) : json::ToJson(editors)}});
}

void handleUpdates(Server& s, const http::Request&, http::ResponseWriter& w) {
  std::vector<updateInfo> list;
  // Scans afresh so that the versions compared are current. The result is not passed to SetScan,
  // so handleTools goes on answering from the stored scan.
  for (const auto& u : updater::CheckUpdates(*scanner::ScanSystem(), updaterSettings(s))) {
    list.push_back({u.Tool, u.Current, u.Latest, u.NeedsUpdate, u.Error});
  }
  writeJSON(w, Fields{{"updates", json::ToJson(list)}});
}

void handleInstall(Server& s, const http::Request& r, http::ResponseWriter& w) {
  auto req = decodeBody<installRequest>(r, w);
  if (!req) return;
  if (req->Tools.empty()) return writeError(w, Invalid("no tools specified"));
  if (auto st = installer::CheckNames(req->Tools); !st) return writeError(w, st.error());

  platform::SystemInfo sys = platform::Detect();
  const config::OrvexConfig snapshot = s.ConfigSnapshot();
  auto results = installer::InstallAll(req->Tools, sys, [&](const std::string& name) {
    config::OrvexConfig cfg = snapshot;
    return installer::Installer(&cfg, sys).InstallTool(name);
  });
  // What the recipes change in the configuration is kept, under the server's lock.
  for (const auto& result : results) {
    config::OrvexConfig probe = snapshot;
    if (!installer::RecordInstall(result, probe)) continue;
    (void)s.UpdateConfig([&result](config::OrvexConfig& c) {
      installer::RecordInstall(result, c);
      return Ok();
    });
  }
  writeJSON(w, Fields{{"status", json::OJson("done")},
                      {"tools", json::ToJson(req->Tools)},
                      {"results", json::ToJson(results)}});
}

void handleRunUpdate(Server& s, const http::Request& r, http::ResponseWriter& w) {
  auto req = json::Decode<updateRunRequest>(r.body());
  if (!req) return writeError(w, "invalid request body", 400);
  auto settings = updaterSettings(s);
  auto statuses = updater::CheckUpdates(*scanner::ScanSystem(), settings);
  // With a name given, only a matching entry that needs an update is run. A name that matches none
  // runs nothing and gets the same reply.
  if (!req->Tool.empty()) {
    for (const auto& st : statuses) {
      if (st.Tool == req->Tool && st.NeedsUpdate) (void)updater::RunAutoUpdate({st}, settings);
    }
    return writeJSON(w, json::Json{{"status", "ok"}, {"tool", req->Tool}});
  }
  // The number in the reply counts the entries handed to RunAutoUpdate, whose own result is
  // dropped. Three statuses with two needing an update give "updated": 2, and none pending gives 0
  // without a call.
  std::vector<updater::UpdateStatus> pending;
  for (const auto& st : statuses) {
    if (st.NeedsUpdate) pending.push_back(st);
  }
  if (!pending.empty()) (void)updater::RunAutoUpdate(pending, settings);
  writeJSON(w, json::Json{{"status", "ok"}, {"updated", pending.size()}});
}

}  // namespace orvex::api
