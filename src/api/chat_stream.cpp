#include "api/chat_stream.h"

namespace orvex::api {
namespace {

// Asks the browser of a streamed turn. Runs on the turn's thread, the one that writes the
// stream, so its events and probes never interleave with the turn's own.
class StreamApprover : public agent::Approver {
 public:
  StreamApprover(chat::ApprovalBroker& broker, std::string_view conversation, SSEWriter& sse,
                 http::ResponseWriter& w)
      : broker_(broker), conversation_(conversation), sse_(sse), w_(w) {}

  agent::ApprovalAnswer Ask(const agent::ApprovalRequest& req, std::stop_token stop) override {
    std::string id = broker_.Open(conversation_, req);
    auto timeout = broker_.Timeout();
    const permissions::Verdict& v = req.Verdict;
    json::Json event = json::Json::object();
    event["id"] = id;
    event["tool_call_id"] = req.ToolCallID;
    event["tool"] = req.Tool;
    event["kind"] = std::string(permissions::SubjectKindName(v.Kind));
    event["subject"] = v.Subject;
    event["rule"] = v.Rule;
    event["suggestion"] = v.Suggestion;
    event["args"] = req.Args;
    event["timeout_seconds"] = timeout.count();
    sse_.Write(json::Json{{"approval_request", event}});
    // A comment line, which event readers skip, tells whether the browser is still there.
    auto alive = [this] { return w_.Write(": waiting\n\n") && w_.Flush(); };
    agent::ApprovalAnswer answer =
        broker_.Wait(id, std::chrono::steady_clock::now() + timeout, stop, alive);
    sse_.Write(json::Json{{"approval_end",
                           {{"id", id},
                            {"decision", answer.Allow ? "allow" : "deny"},
                            {"by", answer.By}}}});
    return answer;
  }

  std::shared_ptr<const permissions::Policy> Remembered() const override {
    return broker_.Remembered(conversation_);
  }

 private:
  chat::ApprovalBroker& broker_;
  std::string conversation_;
  SSEWriter& sse_;
  http::ResponseWriter& w_;
};

}  // namespace

void answerTurn(http::ResponseWriter& w, const chat::TurnRunner& assistant,
                Result<chat::Turn> turn, bool stream, const TurnExtras& extras,
                TurnApprovals approvals) {
  if (!turn) return writeError(w, turn.error());
  auto withExtras = [&extras](json::Json answer) {
    if (extras) answer.update(extras());
    return answer;
  };
  if (stream) {
    SetupSSEHeaders(w);
    SSEWriter sse(w);
    std::optional<StreamApprover> approver;
    if (approvals.broker) {
      approver.emplace(*approvals.broker, approvals.conversation, sse, w);
      turn->approver = &*approver;
    }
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
