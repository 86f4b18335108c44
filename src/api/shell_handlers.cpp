// The shell assistant: /api/shell/chat (streamed or plain), stop, history, clear, and the
// system analysis.
#include "api/chat_stream.h"
#include "api/handlers.h"
#include "api/history_answer.h"
#include "api/server.h"
#include "chat/analysis.h"
#include "chat/context.h"
#include "chat/shell.h"
#include "chat/shell_assistant.h"
#include "monitor/monitor.h"

namespace orvex::api {

void handleShellChat(Server& s, const http::Request& r, http::ResponseWriter& w) {
  chat::ShellAssistant& shell = s.ShellAssistant();
  // The limit is looked at before the body is read.
  if (auto ok = shell.Admit(); !ok) return writeError(w, ok.error());
  auto req = decodeBody<chat::ShellChatRequest>(r, w);
  if (!req) return;
  if (auto ok = chat::CheckShellChatRequest(*req); !ok) return writeError(w, ok.error());
  answerTurn(w, shell, shell.Begin(s.ConfigSnapshot(), req->Message), req->Stream,
             [&shell] { return json::Json{{"tokens", shell.Store().ApproxTokens()}}; },
             {&s.Approvals(), chat::kShellConversation});
}

void handleShellChatStop(Server& s, const http::Request&, http::ResponseWriter& w) {
  answerStop(w, s.ShellAssistant());
}

void handleShellChatHistory(Server& s, const http::Request& r, http::ResponseWriter& w) {
  auto q = historyQuery(r, w);
  if (!q) return;
  chat::ShellConvStore& store = s.ShellConversations();
  int tokens = store.ApproxTokens();
  auto encode = [](const json::Json& v) { return json::Encode(v, json::kCompact); };
  EncodedFields fields{{"at_limit", encode(tokens >= chat::kShellTokenLimit)},
                       {"max_tokens", encode(chat::kShellTokenLimit)},
                       {"tokens", encode(tokens)}};
  // Turns in progress, only when there are: the last user message may still get its answer.
  if (int n = s.ShellAssistant().Running(); n > 0) fields["running"] = encode(n);
  auto page = store.History(*q);
  if (!page) return writeError(w, page.error());
  writeHistory(w, *q, *page, std::move(fields));
}

void handleShellChatClear(Server& s, const http::Request&, http::ResponseWriter& w) {
  s.ShellConversations().Clear();
  s.Approvals().Forget(chat::kShellConversation);
  writeJSON(w, json::Json{{"status", "ok"}, {"tokens", 0}});
}

void handleShellAnalyze(Server& s, const http::Request&, http::ResponseWriter& w) {
  std::string snapshot = monitor::buildSystemSnapshot(monitor::SnapshotSources{}, s.Scan().get());
  chat::ShellAssistant& shell = s.ShellAssistant();
  auto client = shell.NewClient(s.ConfigSnapshot());
  if (!client) return writeError(w, client.error());
  auto report = shell.Analyze(*client, snapshot);
  if (!report) return writeError(w, report.error());
  writeJSON(w, json::Json{{"analysis", *report}, {"status", "ok"}});
}

void handleShellAnalysisGet(Server&, const http::Request&, http::ResponseWriter& w) {
  std::string analysis = chat::LoadSystemAnalysis();
  // No stored report is sent as null, so the client can tell it from a text.
  if (analysis.empty()) return writeJSON(w, json::Json{{"analysis", nullptr}});
  writeJSON(w, json::Json{{"analysis", analysis}});
}

}  // namespace orvex::api
