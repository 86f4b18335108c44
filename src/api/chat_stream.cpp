#include "api/chat_stream.h"

namespace orvex::api {

void answerTurn(http::ResponseWriter& w, const chat::TurnRunner& assistant,
                Result<chat::Turn> turn, bool stream, const TurnExtras& extras) {
  if (!turn) return writeError(w, turn.error());
  auto withExtras = [&extras](json::Json answer) {
    if (extras) answer.update(extras());
    return answer;
  };
  if (stream) {
    SetupSSEHeaders(w);
    SSEWriter sse(w);
    auto done = assistant.Stream(*turn, [&sse](const json::Json& event) { sse.Write(event); });
    if (!done) return sse.Write(json::Json{{"error", done.error().message()}});
    return sse.Write(withExtras(json::Json{{"done", "true"}}));
  }
  auto answer = assistant.Answer(*turn);
  if (!answer) return writeError(w, answer.error());
  writeJSON(w, withExtras(json::Json{{"content", *answer}}));
}

}  // namespace orvex::api
