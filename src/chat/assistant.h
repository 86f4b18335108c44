// The main chat assistant: a user message (with its @file mentions and images) becomes a
// model turn with the chat tools, kept in the conversation store; the store is folded into
// its summary as it grows, and a second provider may write a reflection report first.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/registry.h"
#include "base/error.h"
#include "base/json.h"
#include "chat/conversation_store.h"
#include "chat/engine.h"
#include "chat/images.h"
#include "config/config.h"
#include "orchestrator/orchestrator.h"

namespace orvex::chat {

// Body of POST /api/chat.
struct ChatRequest {
  std::string Message;
  bool Stream = false;
  std::vector<ImageAttachment> Images;
  bool AdvancedReflection = false;
};
constexpr auto OrvexFields(const ChatRequest*) {
  using namespace orvex::rec;
  return std::make_tuple(field("message", &ChatRequest::Message),
                         field("stream", &ChatRequest::Stream),
                         field("images", &ChatRequest::Images),
                         field("advanced_reflection", &ChatRequest::AdvancedReflection));
}

// Messages needed before Summarize folds anything.
inline constexpr std::size_t kMinMessagesToSummarize = 10;

// System prompts of Summarize and ReflectionReport.
std::string_view summaryPrompt();
std::string_view reflectionPrompt();

// Outside addresses and time limits the assistants use.
struct AssistantEndpoints {
  std::string MiniMaxAPI;  // image descriptions (/v1/coding_plan/vlm)
  std::chrono::milliseconds VisionTimeout{0};
  std::chrono::milliseconds ModelTimeout = orchestrator::kRequestTimeout;
};

// Told the provider and the tokens of each finished turn.
using UsageRecorder = std::function<void(const std::string& provider, int64_t tokens)>;

// A turn ready to run: the client carries its system prompt and tools; messages is the
// context, current message last.
struct Turn {
  orchestrator::Orchestrator client;
  std::vector<orchestrator::Message> messages;
};

// A client of cfg's active provider with the model time limit.
Result<orchestrator::Orchestrator> NewModelClient(const config::OrvexConfig& cfg,
                                                  std::chrono::milliseconds timeout);

// Runs turn through the tool loop (coding-agent calls admitted by limiter) and reports
// its usage; events go to events when given. The turn runs to its end even when the sink
// fails.
ToolTurn RunTurn(Turn& turn, const agent::Registry& tools, const json::Raw& toolsJSON,
                 const AgentLimiter& limiter, const UsageRecorder& usage,
                 const EventSink& events = {});

class Assistant {
 public:
  // store must outlive the assistant.
  Assistant(ConversationStore& store, agent::Registry tools, std::string imagesDir,
            AgentLimiter limiter, UsageRecorder usage);
  Assistant(const Assistant&) = delete;
  Assistant& operator=(const Assistant&) = delete;

  // Set before serving.
  void SetEndpoints(AssistantEndpoints e) { endpoints_ = std::move(e); }
  const AssistantEndpoints& Endpoints() const { return endpoints_; }

  ConversationStore& Store() { return *store_; }
  const agent::Registry& Tools() const { return tools_; }
  const json::Raw& ToolsJSON() const { return toolsJSON_; }
  const std::string& ImagesDir() const { return imagesDir_; }

  // Stores the user message (images described and saved when a vision key is set, their
  // names listed), folds the history past kSummarizeAt, and readies the turn: mentions
  // expanded, prompt with the system lines, optional reflection report. An error means no
  // client could be made; the user message stays stored.
  Result<Turn> Begin(const config::OrvexConfig& cfg, const ChatRequest& req);
  // Runs the turn with its events; the answer is stored in its stored form. On a model
  // failure nothing is stored and the error is given.
  Result<ToolTurn> Stream(Turn& turn, const EventSink& events);
  // Runs the turn without events; the text answer is stored.
  Result<std::string> Answer(Turn& turn);

  // Folds the first half of the conversation into its summary (from ten messages on).
  void Summarize(const config::OrvexConfig& cfg);
  // A short analysis of text by a provider other than the active one; nullopt when none.
  std::optional<std::string> ReflectionReport(const config::OrvexConfig& cfg,
                                              std::string_view text);

 private:
  ConversationStore* store_;
  agent::Registry tools_;
  json::Raw toolsJSON_;
  std::string imagesDir_;
  AgentLimiter limiter_;
  UsageRecorder usage_;
  AssistantEndpoints endpoints_;
};

}  // namespace orvex::chat
