// A provider's chat-completions answer (the client asks for whole answers, not streams):
// any body reads or is refused, and an answer that reads, carried into the next request as
// the chat's tool loop carries it, gives a body that reads back as those very messages.
#include <string>
#include <vector>

#include "base/json.h"
#include "fuzz_support.h"
#include "orchestrator/orchestrator.h"
#include "orchestrator/orchestrator_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvex;
  namespace orch = orvex::orchestrator;
  auto resp = orch::parseChatResponse(fuzz::Text(data, size));
  if (!resp) return 0;

  std::vector<orch::Message> messages;
  for (const auto& choice : resp->Choices) {
    const auto& answer = choice.Message;
    orch::Message assistant;
    assistant.Role = "assistant";
    assistant.Content = orch::TextContent(orch::CleanAIResponse(answer.Content));
    assistant.ToolCalls = answer.ToolCalls;
    messages.push_back(assistant);
    for (const auto& call : answer.ToolCalls) {
      orch::Message result;
      result.Role = "tool";
      result.Content = orch::TextContent(call.Function.Arguments);
      result.ToolCallID = call.ID;
      result.Name = call.Function.Name;
      messages.push_back(result);
    }
  }
  const json::Raw tools{R"([{"type":"function","function":{"name":"t","parameters":{}}}])"};
  auto body = orch::requestBodyFor("model", "system prompt", messages, tools);
  fuzz::Require(body.has_value(), "the next request can be written",
                body ? "" : body.error().message());
  auto sent = json::Decode<orch::ChatRequest>(*body);
  fuzz::Require(sent.has_value(), "the next request is JSON", *body);
  fuzz::Require(sent->Model == "model" && sent->Messages.size() == messages.size() + 1 &&
                    sent->Messages.front().Role == "system",
                "the next request has the system prompt and the messages", *body);
  for (std::size_t i = 0; i < messages.size(); ++i) {
    fuzz::Require(sent->Messages[i + 1] == messages[i], "each message reads back as written",
                  *body);
  }
  return 0;
}
