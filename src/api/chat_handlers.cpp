// The main chat: /api/chat (streamed or plain), stop, approvals, history (whole or in
// pages), find, clear and summarize.
#include "api/chat_stream.h"
#include "api/handlers.h"
#include "api/history_answer.h"
#include "api/server.h"
#include "chat/assistant.h"
#include "chat/context.h"

namespace orvex::api {

void handleChat(Server& s, const http::Request& r, http::ResponseWriter& w) {
  if (r.body().size() > chat::kMaxChatBody) {
    return writeError(w, "http: request body too large", 400);
  }
  auto req = decodeBody<chat::ChatRequest>(r, w);
  if (!req) return;
  if (auto ok = chat::CheckChatRequest(*req); !ok) return writeError(w, ok.error());
  chat::Assistant& assistant = s.Assistant();
  answerTurn(w, assistant, assistant.Begin(s.ConfigSnapshot(), *req), req->Stream, {},
             {&s.Approvals(), chat::kMainConversation});
}

void handleChatApprove(Server& s, const http::Request& r, http::ResponseWriter& w) {
  std::string_view id = r.path();
  id.remove_prefix(std::min(id.size(), std::string_view("/api/chat/approve/").size()));
  if (id.empty() || id.find('/') != std::string_view::npos) {
    return writeError(w, NotFound("approval not found"));
  }
  auto reply = decodeBody<chat::ApprovalReply>(r, w);
  if (!reply) return;
  if (auto st = s.Approvals().Answer(id, *reply); !st) return writeError(w, st.error());
  writeJSON(w, json::Json{{"status", "ok"}});
}

void handleChatStop(Server& s, const http::Request&, http::ResponseWriter& w) {
  answerStop(w, s.Assistant());
}

void handleChatHistory(Server& s, const http::Request& r, http::ResponseWriter& w) {
  auto q = historyQuery(r, w);
  if (!q) return;
  chat::ConversationStore& store = s.Conversations();
  auto encode = [](const json::Json& v) { return json::Encode(v, json::kCompact); };
  EncodedFields fields{{"max_tokens", encode(chat::kContextCeiling)},
                       {"summarize_at", encode(chat::kSummarizeAt)},
                       {"summary", encode(store.GetSummary())},
                       {"tokens", encode(store.ApproxTokenCount())}};
  // Turns in progress, only when there are: the last user message may still get its answer.
  if (int n = s.Assistant().Running(); n > 0) fields["running"] = encode(n);
  // Why the file found at start was not loaded, for as long as the server runs.
  if (const std::string& notice = store.LoadNotice(); !notice.empty()) {
    fields["notice"] = encode(notice);
  }
  auto page = store.History(*q);
  if (!page) return writeError(w, page.error());
  writeHistory(w, *q, *page, std::move(fields));
}

void handleChatFind(Server& s, const http::Request& r, http::ResponseWriter& w) {
  std::string q = r.Query("q");
  if (q.empty()) return writeError(w, "query parameter 'q' is required", 400);
  std::size_t count = 0;
  auto found = s.Conversations().Find(q, chat::kMaxFindResults, &count);
  json::OJson results = json::OJson::array();
  for (const auto& f : found) {
    results.push_back(
        {{"id", f.ID}, {"role", f.Role}, {"time", f.Time}, {"snippet", f.Snippet}});
  }
  writeJSON(w, Fields{{"count", count},
                      {"query", q},
                      {"results", std::move(results)},
                      {"truncated", count > found.size()}});
}

void handleChatClear(Server& s, const http::Request&, http::ResponseWriter& w) {
  s.Conversations().Clear();
  s.Approvals().Forget(chat::kMainConversation);
  writeJSON(w, json::Json{{"status", "ok"}});
}

void handleChatSummarize(Server& s, const http::Request&, http::ResponseWriter& w) {
  s.Assistant().Summarize(s.ConfigSnapshot());
  // Read after Summarize returns, so the reply shows the summary and token count it left behind.
  chat::ConversationStore& store = s.Conversations();
  writeJSON(w, json::Json{{"status", "ok"},
                          {"summary", store.GetSummary()},
                          {"tokens", store.ApproxTokenCount()}});
}

}  // namespace orvex::api
