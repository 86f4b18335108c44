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
    for (const auto& event : turn->leading) sse.Write(event);
    auto done = assistant.Stream(*turn, [&sse](const json::Json& event) { sse.Write(event); });
    if (!done) return sse.Write(json::Json{{"error", done.error().message()}});
    json::Json last{{"done", "true"}};
    if (done->Stopped) last["stopped"] = true;
    return sse.Write(withExtras(std::move(last)));
  }
  auto answer = assistant.Answer(*turn);
  if (!answer) return writeError(w, answer.error());
  json::Json body{{"content", answer->Text}};
  if (answer->Stopped) body["stopped"] = true;
  if (!turn->leading.empty()) {
    for (const auto& event : turn->leading) body.update(event);
  }
  writeJSON(w, withExtras(std::move(body)));
}

void answerStop(http::ResponseWriter& w, const chat::TurnRunner& assistant) {
  writeJSON(w, json::Json{{"status", "ok"}, {"stopped", assistant.Stop()}});
}

}  // namespace orvex::api
