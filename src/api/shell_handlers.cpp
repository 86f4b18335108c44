#include "api/server.h"
#include "chat/analysis.h"
#include "chat/context.h"
#include "chat/engine.h"
#include "chat/shell.h"
#include "monitor/monitor.h"

namespace orvex::api {

using namespace orvex::chat;


void Server::handleShellChat(const http::Request& r, http::ResponseWriter& w) {
  if (r.method() != "POST") return writeError(w, "POST only", 405);
  if (shellConvStore_->AtLimit()) return writeError(w, "context limit reached, use /clear", 400);
  auto req = json::Decode<ShellChatRequest>(r.body());
  if (!req) return writeError(w, req.error().message(), 400);
  if (req->Message.empty()) return writeError(w, "message is required", 400);

  shellConvStore_->Add("user", req->Message);

  auto orch = newClient(ConfigSnapshot());
  if (!orch) return writeError(w, orch.error().message(), 503);
  ShellPromptFacts facts = currentShellPromptFacts();
  orch->SetSystemPrompt(buildShellSystemPrompt(facts));
  orch->SetTools(shellAgentToolsJSON_);
  auto messages =
      buildShellContextMessages(shellConvStore_->Get(), facts.analysis, shellAgentToolsJSON_.text);

  if (req->Stream) {
    handleShellChatStream(w, *orch, std::move(messages));
  } else {
    handleShellChatNonStream(w, *orch, std::move(messages));
  }
}

void Server::handleShellChatStream(http::ResponseWriter& w, orchestrator::Orchestrator& orch,
                                   std::vector<orchestrator::Message> messages) {
  SetupSSEHeaders(w);
  SSEWriter sse(w);
  ChatEngine engine = newEngine(orch, shellAgentRegistry_, shellAgentToolsJSON_);
  auto turn = streamTurn(sse, engine, std::move(messages));
  if (!turn) return;
  shellConvStore_->Add("assistant", storedAnswer(*turn));
  consumption_->Record(engine.ProviderName(), engine.TotalTokens());
  sse.Write(json::Json{{"done", "true"}, {"tokens", shellConvStore_->ApproxTokens()}});
}

void Server::handleShellChatNonStream(http::ResponseWriter& w, orchestrator::Orchestrator& orch,
                                      std::vector<orchestrator::Message> messages) {
  ChatEngine engine = newEngine(orch, shellAgentRegistry_, shellAgentToolsJSON_);
  auto answer = engine.RunNonStream(agent::ToolContext{}, std::move(messages));
  if (!answer) return writeError(w, answer.error().message(), 500);
  shellConvStore_->Add("assistant", *answer);
  consumption_->Record(engine.ProviderName(), engine.TotalTokens());
  writeJSON(w, json::Json{{"content", *answer}, {"tokens", shellConvStore_->ApproxTokens()}});
}

void Server::handleShellChatHistory(const http::Request& r, http::ResponseWriter& w) {
  if (r.method() != "GET") return writeError(w, "GET only", 405);
  // Keys in ascending order; messages keep their field order.
  json::OJson body = json::OJson::object();
  int tokens = shellConvStore_->ApproxTokens();
  body["at_limit"] = tokens >= kShellTokenLimit;
  body["max_tokens"] = kShellTokenLimit;
  body["messages"] = json::ToJson(shellConvStore_->Get());
  body["tokens"] = tokens;
  writeJSON(w, body);
}

void Server::handleShellChatClear(const http::Request& r, http::ResponseWriter& w) {
  if (r.method() != "POST") return writeError(w, "POST only", 405);
  shellConvStore_->Clear();
  writeJSON(w, json::Json{{"status", "ok"}, {"tokens", 0}});
}

void Server::handleShellAnalyze(const http::Request& r, http::ResponseWriter& w) {
  if (r.method() != "POST") return writeError(w, "POST only", 405);
  std::shared_ptr<const scanner::ScanResult> scan;
  {
    std::lock_guard lock(scanMu_);
    scan = scanResult_;
  }
  std::string snapshot = monitor::buildSystemSnapshot(monitor::SnapshotSources{}, scan.get());

  auto orch = newClient(ConfigSnapshot());
  if (!orch) return writeError(w, orch.error().message(), 503);
  orch->SetSystemPrompt(std::string(assistantPrompt()));
  auto answer = orch->Send(std::string(analysisInstruction()) + snapshot);
  if (!answer) return writeError(w, "analysis failed: " + answer.error().message(), 500);
  (void)SaveSystemAnalysis(*answer);
  writeJSON(w, json::Json{{"analysis", *answer}, {"status", "ok"}});
}

void Server::handleShellAnalysisGet(const http::Request& r, http::ResponseWriter& w) {
  if (r.method() != "GET") return writeError(w, "GET only", 405);
  std::string analysis = LoadSystemAnalysis();
  if (analysis.empty()) return writeJSON(w, json::Json{{"analysis", nullptr}});
  writeJSON(w, json::Json{{"analysis", analysis}});
}

}  // namespace orvex::api
