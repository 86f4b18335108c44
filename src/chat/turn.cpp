/*
 * Turns a prompt, a context and a model client into one run of the tool loop, and hands its answer
 * to the keep callback. Ready builds the Turn; Stream and Answer both pass it to run and differ in
 * how they shape, keep and return the outcome. Turns in progress are registered by Enlist as stop
 * sources in running_, under runningMu_, and Stop walks that set from another thread.
 */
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
                       std::vector<orchestrator::Message> messages,
                       std::shared_ptr<std::stop_source> ticket) const {
  client.SetSystemPrompt(std::move(systemPrompt));
  // Outside servers' tools change while the server runs: listed afresh for each turn.
  client.SetTools(tools_.HasSources() ? tools_.OpenAIToolsJSON() : toolsJSON_);
  return Turn{std::move(client), std::move(messages), {}, ticket ? std::move(ticket) : Enlist()};
}

// The set holds bare pointers, so the deleter takes the entry out under the lock before freeing
// the source; Stop, holding the same lock, can't meet a freed one. The deleter captures this, so
// the runner must outlive its tickets.
std::shared_ptr<std::stop_source> TurnRunner::Enlist() const {
  auto* source = new std::stop_source();
  {
    std::lock_guard lock(runningMu_);
    running_.insert(source);
  }
  return std::shared_ptr<std::stop_source>(source, [this](std::stop_source* s) {
    {
      std::lock_guard lock(runningMu_);
      running_.erase(s);
    }
    delete s;
  });
}

ToolTurn TurnRunner::run(Turn& turn, const EventSink& events) const {
  if (!turn.ticket) turn.ticket = Enlist();
  // Only Stop requests this stop: a browser that goes away leaves the turn running.
  std::stop_token stop = turn.ticket->get_token();
  turn.client.SetStop(stop);
  ChatEngine engine(turn.client, tools_,
                    tools_.HasSources() ? tools_.OpenAIToolsJSON() : toolsJSON_);
  engine.SetLimiter(limiter_);
  engine.SetStreaming(turn.streamAnswers && static_cast<bool>(events));
  // The messages are moved into the engine, so a Turn can be run once.
  ToolTurn out =
      engine.RunWithTools(agent::ToolContext{stop, turn.approver}, std::move(turn.messages),
                          events, stop);
  // A turn that ends in an error records no usage, even when its partial text is kept.
  if (!out.Err && usage_) usage_(engine.ProviderName(), engine.TotalTokens());
  return out;
}

Result<ToolTurn> TurnRunner::Stream(Turn& turn, const EventSink& events) const {
  ToolTurn out = run(turn, events);
  if (out.Err) {
    if (out.Interrupted) keep_(storedAnswer(out), out);
    return *out.Err;
  }
  keep_(storedAnswer(out), out);
  return out;
}

Result<PlainAnswer> TurnRunner::Answer(Turn& turn) const {
  ToolTurn out = run(turn, {});
  if (out.Err) return out.Err->As(ErrorKind::kInternal);
  if (out.Stopped) {
    keep_(storedAnswer(out), out);
    return PlainAnswer{stoppedText(out), true};
  }
  std::string answer = out.Content.empty() ? std::string(kNoTextResponse) : out.Content;
  keep_(answer, out);
  return PlainAnswer{answer, false};
}

int TurnRunner::Stop() const {
  std::lock_guard lock(runningMu_);
  int told = 0;
  // request_stop is true only for the first request on a source, so a second Stop during the same
  // turn counts 0 for it. Callbacks registered on the token run here with the lock held, so they
  // must not take runningMu_.
  for (std::stop_source* s : running_) told += s->request_stop() ? 1 : 0;
  return told;
}

int TurnRunner::Running() const {
  std::lock_guard lock(runningMu_);
  return static_cast<int>(running_.size());
}

}  // namespace orvex::chat
