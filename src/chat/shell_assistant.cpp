/*
 * Runs a shell chat message in two steps: Begin stores it and prepares a turn, then Stream or
 * Answer runs that turn and stores the reply. The next Begin reads the stored conversation back as
 * context. Analyze stands apart from the conversation: its report reaches later turns through the
 * system prompt.
 */
#include "chat/shell_assistant.h"

#include "chat/analysis.h"
#include "chat/context.h"

namespace orvex::chat {

// toolsJSON_ reads the member tools_, as the parameter has been moved from by then; this relies on
// tools_ being declared first.
ShellAssistant::ShellAssistant(ShellConvStore& store, agent::Registry tools,
                               AgentLimiter limiter, UsageRecorder usage)
    : store_(&store),
      tools_(std::move(tools)),
      toolsJSON_(tools_.OpenAIToolsJSON()),
      limiter_(std::move(limiter)),
      usage_(std::move(usage)) {}

Result<Turn> ShellAssistant::Begin(const config::OrvexConfig& cfg, std::string_view message) {
  // Must come before the Get() below, which is how the new message gets into the model's context.
  store_->Add("user", message);
  ORVEX_TRY(orchestrator::Orchestrator client, NewModelClient(cfg, modelTimeout_));
  ShellPromptFacts facts = currentShellPromptFacts();
  client.SetSystemPrompt(buildShellSystemPrompt(facts));
  client.SetTools(toolsJSON_);
  auto messages = buildShellContextMessages(store_->Get(), facts.analysis, toolsJSON_.text);
  return Turn{std::move(client), std::move(messages)};
}

Result<ToolTurn> ShellAssistant::Stream(Turn& turn, const EventSink& events) {
  ToolTurn out = RunTurn(turn, tools_, toolsJSON_, limiter_, usage_, events);
  if (out.Err) return *out.Err;
  store_->Add("assistant", storedAnswer(out));
  return out;
}

Result<std::string> ShellAssistant::Answer(Turn& turn) {
  ToolTurn out = RunTurn(turn, tools_, toolsJSON_, limiter_, usage_);
  if (out.Err) return *out.Err;
  // Only text is stored here, without the tool records that Stream keeps.
  std::string answer = out.Content.empty() ? std::string(kNoTextResponse) : out.Content;
  store_->Add("assistant", answer);
  return answer;
}

Result<orchestrator::Orchestrator> ShellAssistant::NewClient(
    const config::OrvexConfig& cfg) const {
  return NewModelClient(cfg, modelTimeout_);
}

Result<std::string> ShellAssistant::Analyze(orchestrator::Orchestrator& client,
                                            std::string_view snapshot) {
  client.SetSystemPrompt(std::string(assistantPrompt()));
  auto answer = client.Send(std::string(analysisInstruction()) + std::string(snapshot));
  // A failed save is ignored, so the caller still gets the report.
  if (!answer) return Wrap(answer.error(), "analysis failed");
  (void)SaveSystemAnalysis(*answer);
  return answer;
}

}  // namespace orvex::chat
