// One assistant turn as the main and the shell assistants both run it: a client of the
// active provider readied with a system prompt and the assistant's tools, the tool loop,
// the usage record, and the answer kept in the assistant's own conversation.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "agent/registry.h"
#include "base/error.h"
#include "base/json.h"
#include "chat/engine.h"
#include "config/config.h"
#include "orchestrator/orchestrator.h"

namespace orvex::chat {

// Told the provider and the tokens of each finished turn.
using UsageRecorder = std::function<void(const std::string& provider, int64_t tokens)>;

// A turn ready to run: the client carries its system prompt and tools; messages is the
// context, current message last.
struct Turn {
  orchestrator::Orchestrator client;
  std::vector<orchestrator::Message> messages;
  // Events that go out before the turn's own (what the console is told about the message
  // itself, such as images that could not be described).
  std::vector<json::Json> leading;
  // The turn's place among those in progress (TurnRunner::Enlist), taken as soon as the
  // message arrives, so that a stop while images are described still reaches it.
  std::shared_ptr<std::stop_source> ticket;
  // Who is asked about a call the approval policy holds; null where no one can be.
  agent::Approver* approver = nullptr;
  // A streamed turn reads the provider's answer as it is written (ai.stream); false gives
  // one content event per model answer.
  bool streamAnswers = true;
};

// The plain answer of a turn: its text, or, when it was stopped, what it had produced.
struct PlainAnswer {
  std::string Text;
  bool Stopped = false;
};

// A client of cfg's active provider with the model time limit; without a usable provider
// the error is kUnavailable.
Result<orchestrator::Orchestrator> NewModelClient(const config::OrvexConfig& cfg,
                                                  std::chrono::milliseconds timeout);

// What differs between the assistants is handed in: the tools, and where an answer is
// kept. The prompt and the context are the assistant's own (Ready takes them).
class TurnRunner {
 public:
  // Keeps an assistant answer in the owner's conversation, with the tokens the provider
  // counted for it.
  using KeepAnswer = std::function<void(std::string_view answer, const ToolTurn& turn)>;

  TurnRunner(agent::Registry tools, AgentLimiter limiter, UsageRecorder usage, KeepAnswer keep);
  TurnRunner(const TurnRunner&) = delete;
  TurnRunner& operator=(const TurnRunner&) = delete;

  const agent::Registry& Tools() const { return tools_; }
  const json::Raw& ToolsJSON() const { return toolsJSON_; }

  // Set before serving.
  void SetModelTimeout(std::chrono::milliseconds t) { modelTimeout_ = t; }
  std::chrono::milliseconds ModelTimeout() const { return modelTimeout_; }
  // A client of cfg's active provider with the model time limit.
  Result<orchestrator::Orchestrator> NewClient(const config::OrvexConfig& cfg) const;

  // The turn of client with systemPrompt and the tools set on it; ticket is the turn's place
  // among those in progress (a new one when null).
  Turn Ready(orchestrator::Orchestrator client, std::string systemPrompt,
             std::vector<orchestrator::Message> messages,
             std::shared_ptr<std::stop_source> ticket = nullptr) const;

  // Runs the turn with its events; the answer is kept in its stored form. On a model
  // failure nothing is kept and the error is given, unless the provider's stream broke
  // after some of its text was shown: that text is kept in the interrupted form. The turn runs to its end even when
  // the sink fails (the browser going away stops nothing); only Stop ends it early, and
  // then what it had produced is kept in the stopped form.
  Result<ToolTurn> Stream(Turn& turn, const EventSink& events) const;
  // Runs the turn without events; the text answer is kept (the stopped form when it was
  // stopped). A model failure is kInternal whatever the provider's error said: it is this
  // answer that failed.
  Result<PlainAnswer> Answer(Turn& turn) const;

  // Stops every turn of this assistant in progress: the model call in flight is cut off,
  // running tools are cancelled (their process groups killed), and no further model or
  // tool call starts. Gives the number of turns told to stop.
  int Stop() const;
  // Turns of this assistant in progress.
  int Running() const;
  // A place among the turns in progress, left when the last copy is dropped. Stop requests
  // a stop on it.
  std::shared_ptr<std::stop_source> Enlist() const;

 private:
  ToolTurn run(Turn& turn, const EventSink& events) const;

  agent::Registry tools_;
  json::Raw toolsJSON_;
  AgentLimiter limiter_;
  UsageRecorder usage_;
  KeepAnswer keep_;
  std::chrono::milliseconds modelTimeout_ = orchestrator::kRequestTimeout;

  // Guarded by runningMu_: the stop source of each turn in progress, from any request
  // thread; each is owned by its turn's ticket.
  mutable std::mutex runningMu_;
  mutable std::set<std::stop_source*> running_;
};

}  // namespace orvex::chat
