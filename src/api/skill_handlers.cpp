// Skills: the store's list, validation, the dry run, export, import, deployment.
#include "api/handlers.h"
#include "api/server.h"
#include "base/fs.h"
#include "base/paths.h"
#include "skills/skills.h"

namespace orvex::api {

namespace {

// One shape serves all the skill requests, and each handler reads just the fields it needs. A
// field left out is an empty string, which several handlers treat as a case of its own.
struct SkillRequest {
  std::string Name;
  std::string SampleTask;
  std::string ExportPath;
  std::string ImportPath;
};
constexpr auto OrvexFields(const SkillRequest*) {
  using namespace orvex::rec;
  return std::make_tuple(field("name", &SkillRequest::Name),
                         field("sample_task", &SkillRequest::SampleTask),
                         field("export_path", &SkillRequest::ExportPath),
                         field("import_path", &SkillRequest::ImportPath));
}

// An empty list is written as null.
template <class T>
json::OJson listOrNull(const std::vector<T>& v) {
  return v.empty() ? json::OJson(nullptr) : json::ToJson(v);
}

}  // namespace

void handleSkills(Server&, const http::Request&, http::ResponseWriter& w) {
  auto list = skills::List();
  if (!list) return writeError(w, list.error());
  for (auto& s : *list) {
    auto d = skills::DeploymentOf(s);
    s.Deployed = d.Deployed;
    s.OutOfDate = d.OutOfDate;
  }
  // An existing store without skills gives null; a missing one an empty list. The store
  // gives the list's text itself: it keeps the text of each unchanged skill.
  std::string encoded = "[]";
  if (!list->empty()) {
    encoded = skills::EncodeList(*list);
  } else if (auto dir = skills::SkillsDir(); dir && fs::IsDir(*dir)) {
    encoded = "null";
  }
  writeEncodedJSON(w, {{"count", json::Encode(json::OJson(list->size()), json::kCompact)},
                       {"skills", std::move(encoded)}});
}

void handleSkillValidate(Server&, const http::Request& r, http::ResponseWriter& w) {
  auto req = decodeBody<SkillRequest>(r, w);
  if (!req) return;
  auto s = skills::Get(req->Name);
  if (!s) return writeError(w, s.error());
  auto errs = skills::Validate(*s);
  writeJSON(w, Fields{{"name", s->Name},
                      {"valid", errs.empty()},
                      {"errors", listOrNull(errs)},
                      {"dependencies", listOrNull(skills::CheckDependencies(*s))}});
}

void handleSkillTest(Server&, const http::Request& r, http::ResponseWriter& w) {
  auto req = decodeBody<SkillRequest>(r, w);
  if (!req) return;
  // There is no error branch: whatever DryRun returns is the answer.
  writeJSON(w, skills::DryRun(req->Name, req->SampleTask));
}

void handleSkillExport(Server&, const http::Request& r, http::ResponseWriter& w) {
  auto req = decodeBody<SkillRequest>(r, w);
  if (!req) return;
  std::string path = req->ExportPath;
  if (path.empty()) {
    auto home = paths::HomeDir();
    if (!home) return writeError(w, home.error());
    path = *home + "/.orvex/exports/" + req->Name + ".md";
  }
  if (auto st = skills::Export(req->Name, path); !st) return writeError(w, st.error());
  writeJSON(w, Fields{{"status", "ok"}, {"path", path}});
}

void handleSkillImport(Server&, const http::Request& r, http::ResponseWriter& w) {
  auto req = decodeBody<SkillRequest>(r, w);
  if (!req) return;
  auto s = skills::Import(req->ImportPath);
  if (!s) return writeError(w, s.error());
  if (auto st = skills::Create(*s); !st) return writeError(w, st.error());
  writeJSON(w, Fields{{"status", "ok"}, {"skill", s->Name}});
}

void handleSkillsDeploy(Server&, const http::Request& r, http::ResponseWriter& w) {
  auto req = decodeBody<SkillRequest>(r, w);
  if (!req) return;
  if (req->Name.empty()) {
    if (auto st = skills::DeployAll(); !st) return writeError(w, st.error());
    return writeJSON(w, Fields{{"status", "all deployed"}});
  }
  auto s = skills::Get(req->Name);
  if (!s) return writeError(w, s.error());
  if (auto st = skills::Deploy(*s); !st) return writeError(w, st.error());
  writeJSON(w, Fields{{"status", "deployed"}, {"skill", req->Name}});
}

void handleSkillsUndeploy(Server&, const http::Request& r, http::ResponseWriter& w) {
  auto req = decodeBody<SkillRequest>(r, w);
  if (!req) return;
  if (req->Name.empty()) return writeError(w, Invalid("name is required"));
  if (auto st = skills::Undeploy(req->Name); !st) return writeError(w, st.error());
  writeJSON(w, Fields{{"status", "undeployed"}, {"skill", req->Name}});
}

}  // namespace orvex::api
