// The main chat: /api/chat (streamed or plain), history, clear and summarize.
#include "api/handlers.h"
#include "api/server.h"
#include "chat/assistant.h"
#include "chat/context.h"

namespace orvex::api {

// Checks run from cheap to costly, and each failure answers at once. Everything that needs a
// status code of its own must happen before the streaming branch sets up its headers.
void handleChat(Server& s, const http::Request& r, http::ResponseWriter& w) {
  // Tested before decoding, so an oversized body is never parsed. It answers 400, whereas an
  // overlong message inside an accepted body answers 413.
  if (r.body().size() > chat::kMaxChatBody) {
    return writeError(w, "http: request body too large", 400);
  }
  auto req = decodeBody<chat::ChatRequest>(r, w);
  if (!req) return;
  if (req->Message.empty()) return writeError(w, "no message", 400);
  if (req->Images.size() > chat::kMaxImages) return writeError(w, "max 3 images", 400);
  if (req->Message.size() > chat::kMaxMessageText) {
    return writeError(w, chat::messageTooLargeText(req->Message.size()), 413);
  }

  chat::Assistant& assistant = s.Assistant();
  auto turn = assistant.Begin(s.ConfigSnapshot(), *req);
  // A turn that cannot begin gets a 503 in both modes, since nothing has been sent yet.
  if (!turn) return writeError(w, turn.error().message(), 503);
  if (req->Stream) {
    SetupSSEHeaders(w);
    SSEWriter sse(w);
    auto done = assistant.Stream(*turn, [&sse](const json::Json& event) { sse.Write(event); });
    // The event stream is already set up, so a failure travels as a final error event instead of a
    // status code. A stream ends with either that event or the done event, not both.
    if (!done) return sse.Write(json::Json{{"error", done.error().message()}});
    return sse.Write(json::Json{{"done", "true"}});
  }
  auto answer = assistant.Answer(*turn);
  if (!answer) return writeError(w, answer.error().message(), 500);
  writeJSON(w, json::Json{{"content", *answer}});
}

void handleChatHistory(Server& s, const http::Request&, http::ResponseWriter& w) {
  chat::ConversationStore& store = s.Conversations();
  writeJSON(w, Fields{{"max_tokens", chat::kContextCeiling},
                      {"messages", json::ToJson(store.Get())},
                      {"summarize_at", chat::kSummarizeAt},
                      {"summary", store.GetSummary()},
                      {"tokens", store.ApproxTokenCount()}});
}

void handleChatClear(Server& s, const http::Request&, http::ResponseWriter& w) {
  s.Conversations().Clear();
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
