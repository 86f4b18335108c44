#include "chat/shell_assistant.h"

#include "chat/analysis.h"
#include "chat/context.h"

namespace orvex::chat {

Status CheckShellChatRequest(const ShellChatRequest& req) {
  if (req.Message.empty()) return Invalid("message is required");
  return CheckMessageText(req.Message);
}

ShellAssistant::ShellAssistant(ShellConvStore& store, agent::Registry tools,
                               AgentLimiter limiter, UsageRecorder usage)
    : TurnRunner(std::move(tools), std::move(limiter), std::move(usage),
                 [&store](std::string_view answer, const ToolTurn&) {
                   store.Add("assistant", answer);
                 }),
      store_(&store) {}

Status ShellAssistant::Admit() const {
  if (store_->AtLimit()) return Invalid("context limit reached, use /clear");
  return Ok();
}

Result<Turn> ShellAssistant::Begin(const config::OrvexConfig& cfg, std::string_view message) {
  auto ticket = Enlist();
  store_->Add("user", message);
  ORVEX_TRY(orchestrator::Orchestrator client, NewClient(cfg));
  ShellPromptFacts facts = currentShellPromptFacts();
  auto messages = buildShellContextMessages(store_->Get(), facts.analysis, ToolsJSON().text);
  Turn turn = Ready(std::move(client), buildShellSystemPrompt(facts), std::move(messages),
                    std::move(ticket));
  turn.streamAnswers = cfg.AI.StreamAnswers();
  return turn;
}

Result<std::string> ShellAssistant::Analyze(orchestrator::Orchestrator& client,
                                            std::string_view snapshot) {
  client.SetSystemPrompt(std::string(assistantPrompt()));
  auto answer = client.Send(std::string(analysisInstruction()) + std::string(snapshot));
  if (!answer) return Wrap(answer.error(), "analysis failed").As(ErrorKind::kInternal);
  (void)SaveSystemAnalysis(*answer);
  return answer;
}

}  // namespace orvex::chat
