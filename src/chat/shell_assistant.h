// The shell assistant beside the terminal: a message becomes a model turn with the
// terminal tool, kept in the shell conversation; and the system analysis that its prompt
// carries.
#pragma once

#include <string>
#include <string_view>

#include "agent/registry.h"
#include "base/error.h"
#include "chat/shell.h"
#include "chat/turn.h"
#include "config/config.h"

namespace orvex::chat {

// "message is required" (kInvalid), a text over kMaxMessageText (kTooLarge).
Status CheckShellChatRequest(const ShellChatRequest& req);

// Runs its turns through TurnRunner (Stream, Answer) with the shell tools, keeping the
// answers in the shell conversation.
class ShellAssistant : public TurnRunner {
 public:
  // store must outlive the assistant.
  ShellAssistant(ShellConvStore& store, agent::Registry tools, AgentLimiter limiter,
                 UsageRecorder usage);

  ShellConvStore& Store() { return *store_; }

  // Whether the conversation takes another message: at its limit it is kInvalid with
  // "context limit reached, use /clear" until it is cleared.
  Status Admit() const;
  // Stores the user message and readies the turn with the shell prompt and the host facts.
  // An error means no client could be made (kUnavailable); the user message stays stored.
  Result<Turn> Begin(const config::OrvexConfig& cfg, std::string_view message);

  // The model's report on a host snapshot (the main assistant's prompt, the analysis
  // instruction before the snapshot), stored for the shell prompt; the error is
  // "analysis failed: <cause>", kInternal.
  Result<std::string> Analyze(orchestrator::Orchestrator& client, std::string_view snapshot);

 private:
  ShellConvStore* store_;
};

}  // namespace orvex::chat
