// The shell assistant: /api/shell/chat (streamed or plain), history, clear, and the system
// analysis.
#include "api/handlers.h"
#include "api/server.h"
#include "chat/analysis.h"
#include "chat/context.h"
#include "chat/shell.h"
#include "chat/shell_assistant.h"
#include "monitor/monitor.h"

namespace orvex::api {

void handleShellChat(Server& s, const http::Request& r, http::ResponseWriter& w) {
  chat::ShellAssistant& shell = s.ShellAssistant();
  // Checked before the body is decoded, so at the limit even a malformed request gets the advice
  // to clear.
  if (shell.Store().AtLimit()) return writeError(w, "context limit reached, use /clear", 400);
  auto req = decodeBody<chat::ShellChatRequest>(r, w);
  if (!req) return;
  if (req->Message.empty()) return writeError(w, "message is required", 400);
  // The size is in bytes, not characters, so accented text reaches the limit sooner.
  if (req->Message.size() > chat::kMaxMessageText) {
    return writeError(w, chat::messageTooLargeText(req->Message.size()), 413);
  }

  // Begin prepares the turn that either Stream or Answer then carries out. Its failure is still a
  // plain 503, because no streaming headers have been sent yet.
  auto turn = shell.Begin(s.ConfigSnapshot(), req->Message);
  if (!turn) return writeError(w, turn.error().message(), 503);
  if (req->Stream) {
    SetupSSEHeaders(w);
    SSEWriter sse(w);
    auto done = shell.Stream(*turn, [&sse](const json::Json& event) { sse.Write(event); });
    // The response is already an event stream here, so the error goes out as an event; a status
    // code could no longer be set.
    if (!done) return sse.Write(json::Json{{"error", done.error().message()}});
    return sse.Write(json::Json{{"done", "true"}, {"tokens", shell.Store().ApproxTokens()}});
  }
  auto answer = shell.Answer(*turn);
  if (!answer) return writeError(w, answer.error().message(), 500);
  // The tokens are read after Answer has finished, not before the turn.
  writeJSON(w, json::Json{{"content", *answer}, {"tokens", shell.Store().ApproxTokens()}});
}

void handleShellChatHistory(Server& s, const http::Request&, http::ResponseWriter& w) {
  chat::ShellConvStore& store = s.ShellConversations();
  // One reading serves both the limit flag and the number shown, so they agree: a count equal to
  // kShellTokenLimit is already at the limit.
  int tokens = store.ApproxTokens();
  writeJSON(w, Fields{{"at_limit", tokens >= chat::kShellTokenLimit},
                      {"max_tokens", chat::kShellTokenLimit},
                      {"messages", json::ToJson(store.Get())},
                      {"tokens", tokens}});
}

void handleShellChatClear(Server& s, const http::Request&, http::ResponseWriter& w) {
  s.ShellConversations().Clear();
  writeJSON(w, json::Json{{"status", "ok"}, {"tokens", 0}});
}

void handleShellAnalyze(Server& s, const http::Request&, http::ResponseWriter& w) {
  // The raw pointer comes from the temporary that Scan returns, which lives until the end of this
  // statement. Keeping the pointer for later use would need the owner kept as well.
  std::string snapshot = monitor::buildSystemSnapshot(monitor::SnapshotSources{}, s.Scan().get());
  chat::ShellAssistant& shell = s.ShellAssistant();
  auto client = shell.NewClient(s.ConfigSnapshot());
  // Without a client the snapshot is dropped and the answer is 503, while a failure of the
  // analysis itself is 500.
  if (!client) return writeError(w, client.error().message(), 503);
  auto report = shell.Analyze(*client, snapshot);
  if (!report) return writeError(w, report.error().message(), 500);
  writeJSON(w, json::Json{{"analysis", *report}, {"status", "ok"}});
}

void handleShellAnalysisGet(Server&, const http::Request&, http::ResponseWriter& w) {
  std::string analysis = chat::LoadSystemAnalysis();
  // No stored report is sent as null, so the client can tell it from a text.
  if (analysis.empty()) return writeJSON(w, json::Json{{"analysis", nullptr}});
  writeJSON(w, json::Json{{"analysis", analysis}});
}

}  // namespace orvex::api
