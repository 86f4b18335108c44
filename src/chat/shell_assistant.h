// The shell assistant beside the terminal: a message becomes a model turn with the
// terminal tool, kept in the shell conversation; and the system analysis that its prompt
// carries.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "agent/registry.h"
#include "base/error.h"
#include "chat/assistant.h"
#include "chat/shell.h"
#include "config/config.h"

namespace orvex::chat {

class ShellAssistant {
 public:
  // store must outlive the assistant.
  ShellAssistant(ShellConvStore& store, agent::Registry tools, AgentLimiter limiter,
                 UsageRecorder usage);
  ShellAssistant(const ShellAssistant&) = delete;
  ShellAssistant& operator=(const ShellAssistant&) = delete;

  // Set before serving.
  void SetModelTimeout(std::chrono::milliseconds t) { modelTimeout_ = t; }

  ShellConvStore& Store() { return *store_; }
  const agent::Registry& Tools() const { return tools_; }
  const json::Raw& ToolsJSON() const { return toolsJSON_; }

  // Stores the user message and readies the turn with the shell prompt and the host facts.
  // An error means no client could be made; the user message stays stored.
  Result<Turn> Begin(const config::OrvexConfig& cfg, std::string_view message);
  // Runs the turn with its events; the answer is stored in its stored form. On a model
  // failure nothing is stored and the error is given.
  Result<ToolTurn> Stream(Turn& turn, const EventSink& events);
  // Runs the turn without events; the text answer is stored.
  Result<std::string> Answer(Turn& turn);

  // A client of cfg's active provider with the model time limit.
  Result<orchestrator::Orchestrator> NewClient(const config::OrvexConfig& cfg) const;
  // The model's report on a host snapshot (the main assistant's prompt, the analysis
  // instruction before the snapshot), stored for the shell prompt; the error is
  // "analysis failed: <cause>".
  Result<std::string> Analyze(orchestrator::Orchestrator& client, std::string_view snapshot);

 private:
  ShellConvStore* store_;
  agent::Registry tools_;
  json::Raw toolsJSON_;
  AgentLimiter limiter_;
  UsageRecorder usage_;
  std::chrono::milliseconds modelTimeout_ = orchestrator::kRequestTimeout;
};

}  // namespace orvex::chat
