#include "chat/turn.h"

namespace orvex::chat {

Result<orchestrator::Orchestrator> NewModelClient(const config::OrvexConfig& cfg,
                                                  std::chrono::milliseconds timeout) {
  auto orch = orchestrator::New(cfg);
  if (!orch) return orch.error().As(ErrorKind::kUnavailable);
  orch->SetRequestTimeout(timeout);
  return orch;
}

TurnRunner::TurnRunner(agent::Registry tools, AgentLimiter limiter, UsageRecorder usage,
                       KeepAnswer keep)
    : tools_(std::move(tools)),
      toolsJSON_(tools_.OpenAIToolsJSON()),
      limiter_(std::move(limiter)),
      usage_(std::move(usage)),
      keep_(std::move(keep)) {}

Result<orchestrator::Orchestrator> TurnRunner::NewClient(const config::OrvexConfig& cfg) const {
  return NewModelClient(cfg, modelTimeout_);
}

Turn TurnRunner::Ready(orchestrator::Orchestrator client, std::string systemPrompt,
                       std::vector<orchestrator::Message> messages) const {
  client.SetSystemPrompt(std::move(systemPrompt));
  client.SetTools(toolsJSON_);
  return Turn{std::move(client), std::move(messages)};
}

ToolTurn TurnRunner::run(Turn& turn, const EventSink& events) const {
  ChatEngine engine(turn.client, tools_, toolsJSON_);
  engine.SetLimiter(limiter_);
  // The context is never cancelled: a tool finishes even when the browser has gone.
  ToolTurn out = engine.RunWithTools(agent::ToolContext{}, std::move(turn.messages), events);
  if (!out.Err && usage_) usage_(engine.ProviderName(), engine.TotalTokens());
  return out;
}

Result<ToolTurn> TurnRunner::Stream(Turn& turn, const EventSink& events) const {
  ToolTurn out = run(turn, events);
  if (out.Err) return *out.Err;
  keep_(storedAnswer(out));
  return out;
}

Result<std::string> TurnRunner::Answer(Turn& turn) const {
  ToolTurn out = run(turn, {});
  if (out.Err) return out.Err->As(ErrorKind::kInternal);
  std::string answer = out.Content.empty() ? std::string(kNoTextResponse) : out.Content;
  keep_(answer);
  return answer;
}

}  // namespace orvex::chat
