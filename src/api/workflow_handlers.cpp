// Workflows: create, list, read, plan, run (from the top or continued, optionally
// streamed), approve and skip steps, delete, export and import.
#include "api/handlers.h"
#include "api/server.h"
#include "base/strings.h"
#include "workflow/planner.h"
#include "workflow/workflow.h"

namespace orvex::api {

namespace {

// A JSON text the engine keeps encoded, answered as it is.
void writeEncoded(http::ResponseWriter& w, const std::string& body) {
  w.SetHeader("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(body);
  w.Write("\n");
}

// The id after prefix; nullopt once the refusal is written.
std::optional<std::string> pathID(const http::Request& r, http::ResponseWriter& w,
                                  std::string_view prefix) {
  std::string id = strings::TrimPrefix(r.path(), prefix);
  if (auto ok = workflow::ValidID(id); !ok) {
    writeError(w, ok.error());
    return std::nullopt;
  }
  return id;
}

void handleWorkflowDelete(Server& s, const http::Request& r, http::ResponseWriter& w) {
  auto id = pathID(r, w, "/api/workflow/");
  if (!id) return;
  if (auto st = s.Workflows().Delete(*id); !st) return writeError(w, st.error());
  writeJSON(w, json::Json{{"status", "deleted"}});
}

// Execute and continue: the checks, then the run on this request's thread, with a context
// of its own so that the run goes on to its end when the client leaves.
void runWorkflow(Server& s, const http::Request& r, http::ResponseWriter& w,
                 std::string_view prefix, workflow::RunMode mode) {
  auto id = pathID(r, w, prefix);
  if (!id) return;
  workflow::Engine& engine = s.Workflows();
  if (!engine.GetJSON(*id)) return writeError(w, "workflow not found", 404);
  auto run = engine.Prepare(*id, mode);
  if (!run) return writeError(w, run.error());
  agent::ToolContext ctx;

  if (r.Query("stream") != "true") {
    if (auto st = run->Execute(ctx); !st) return writeError(w, st.error().message(), 500);
    auto wf = engine.GetJSON(*id);
    if (!wf) return writeError(w, "workflow not found", 404);
    return writeEncoded(w, *wf);
  }

  SetupSSEHeaders(w);
  SSEWriter sse(w);
  // An error of the run itself shows only in the closing event's status.
  (void)run->Execute(ctx, [&sse](const workflow::Step& step, std::string_view event) {
    json::OJson e = json::OJson::object();
    e["event"] = event;
    e["step"] = json::ToJson(step);
    sse.Write(e);
  });
  auto wf = engine.Get(*id);
  json::OJson done = json::OJson::object();
  done["event"] = "workflow_done";
  done["status"] = wf ? wf->Status : std::string();
  done["workflow"] = wf ? json::ToJson(*wf) : json::OJson();
  sse.Write(done);
}

}  // namespace

void handleWorkflowCreate(Server& s, const http::Request& r, http::ResponseWriter& w) {
  auto req = decodeBody<workflow::CreateRequest>(r, w);
  if (!req) return;
  if (req->Name.empty()) return writeError(w, "name is required", 400);
  writeJSON(w, s.Workflows().Create(req->Name, req->Description, req->Type, {}));
}

void handleWorkflowList(Server& s, const http::Request&, http::ResponseWriter& w) {
  auto parts = s.Workflows().ListJSON();
  std::string head = "{\"count\":" + std::to_string(parts.size()) + ",\"workflows\":[";
  std::size_t size = head.size() + 3;
  for (const auto& p : parts) size += p->size() + 1;
  // The answer runs to megabytes: it goes out in pieces of about a megabyte with its length
  // declared, rather than assembled whole and then copied again by the writer.
  constexpr std::size_t kPiece = 1u << 20;
  w.SetHeader("Content-Type", "application/json");
  w.SetHeader("Content-Length", std::to_string(size - (parts.empty() ? 0 : 1)));
  w.WriteHeader(200);
  std::string piece = std::move(head);
  piece.reserve(kPiece + 4096);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) piece += ',';
    if (piece.size() + parts[i]->size() > kPiece) {
      w.Write(piece);
      piece.clear();
    }
    piece += *parts[i];
  }
  piece += "]}\n";
  w.Write(piece);
}

void handleWorkflowGet(Server& s, const http::Request& r, http::ResponseWriter& w) {
  auto id = pathID(r, w, "/api/workflow/");
  if (!id) return;
  auto wf = s.Workflows().GetJSON(*id);
  if (!wf) return writeError(w, "workflow not found", 404);
  writeEncoded(w, *wf);
}

void handleWorkflowByID(Server& s, const http::Request& r, http::ResponseWriter& w) {
  if (r.method() == "DELETE") return handleWorkflowDelete(s, r, w);
  handleWorkflowGet(s, r, w);
}

void handleWorkflowPlan(Server& s, const http::Request& r, http::ResponseWriter& w) {
  auto req = decodeBody<workflow::PlanRequest>(r, w);
  if (!req) return;
  if (req->Goal.empty()) return writeError(w, "goal is required", 400);
  auto planner = workflow::NewPlanner(s.ConfigSnapshot());
  if (!planner) return writeError(w, planner.error());
  planner->SetRequestTimeout(s.Endpoints().ModelTimeout);
  auto steps = planner->GeneratePlan(req->Goal);
  if (!steps) return writeError(w, steps.error());
  writeJSON(w, s.Workflows().Create(workflow::PlanName(req->Goal), req->Goal,
                                    workflow::kPlanExecute, std::move(*steps)));
}

void handleWorkflowExecute(Server& s, const http::Request& r, http::ResponseWriter& w) {
  runWorkflow(s, r, w, "/api/workflow/execute/", workflow::RunMode::kFromTop);
}

void handleWorkflowContinue(Server& s, const http::Request& r, http::ResponseWriter& w) {
  runWorkflow(s, r, w, "/api/workflow/continue/", workflow::RunMode::kContinue);
}

void handleWorkflowApprove(Server& s, const http::Request& r, http::ResponseWriter& w) {
  auto id = pathID(r, w, "/api/workflow/approve/");
  if (!id) return;
  auto req = decodeBody<workflow::StepRequest>(r, w);
  if (!req) return;
  // Every failure of the approval, a missing workflow or step included, answers 500.
  if (auto st = s.Workflows().ApproveStep(*id, req->StepID); !st) {
    return writeError(w, st.error().message(), 500);
  }
  writeJSON(w, json::Json{{"status", "approved"}});
}

void handleWorkflowSkip(Server& s, const http::Request& r, http::ResponseWriter& w) {
  auto id = pathID(r, w, "/api/workflow/skip/");
  if (!id) return;
  auto req = decodeBody<workflow::StepRequest>(r, w);
  if (!req) return;
  if (req->StepID.empty()) return writeError(w, "step_id is required", 400);
  if (auto st = s.Workflows().SkipStep(*id, req->StepID); !st) return writeError(w, st.error());
  writeJSON(w, json::Json{{"status", "skipped"}});
}

void handleWorkflowExport(Server& s, const http::Request& r, http::ResponseWriter& w) {
  auto id = pathID(r, w, "/api/workflow/export/");
  if (!id) return;
  auto out = s.Workflows().Export(*id);
  if (!out) return writeError(w, "workflow not found", 404);
  writeJSON(w, *out);
}

void handleWorkflowImport(Server& s, const http::Request& r, http::ResponseWriter& w) {
  if (r.body().size() > workflow::kMaxImportBytes) {
    return writeError(w, fmt::format("workflow too large: {} bytes (limit {})", r.body().size(),
                                     workflow::kMaxImportBytes),
                      413);
  }
  auto in = workflow::ParseExport(r.body());
  if (!in) return writeError(w, in.error());
  auto wf = s.Workflows().Import(*in);
  if (!wf) return writeError(w, wf.error());
  writeJSON(w, *wf);
}

}  // namespace orvex::api
