// The main chat assistant: a user message (with its @file mentions and images) becomes a
// model turn with the chat tools, kept in the conversation store; the store is folded into
// its summary as it grows, and a second provider may write a reflection report first.
#pragma once

#include <chrono>
#include <cstddef>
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
#include "chat/turn.h"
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

// The request's own faults, in the order they are looked for: "no message" and
// "max 3 images" (kInvalid), a text over kMaxMessageText (kTooLarge).
Status CheckChatRequest(const ChatRequest& req);

// Runs its turns through TurnRunner (Stream, Answer) with the chat tools, keeping the
// answers in the conversation store.
class Assistant : public TurnRunner {
 public:
  // store must outlive the assistant.
  Assistant(ConversationStore& store, agent::Registry tools, std::string imagesDir,
            AgentLimiter limiter, UsageRecorder usage);

  // Set before serving.
  void SetEndpoints(AssistantEndpoints e);
  const AssistantEndpoints& Endpoints() const { return endpoints_; }

  // Set before serving: true while a browser page is connected to the test bridge, which
  // turns the reflection report on as advanced_reflection does.
  void SetPagesConnected(std::function<bool()> connected) {
    pagesConnected_ = std::move(connected);
  }

  ConversationStore& Store() { return *store_; }
  const std::string& ImagesDir() const { return imagesDir_; }

  // Stores the user message (images described and saved when a vision key is set, their
  // names listed), folds the history past kSummarizeAt, and readies the turn: mentions
  // expanded, prompt with the system lines, optional reflection report. An error means no
  // client could be made (kUnavailable); the user message stays stored.
  Result<Turn> Begin(const config::OrvexConfig& cfg, const ChatRequest& req);

  // Folds the first half of the conversation into its summary (from ten messages on).
  void Summarize(const config::OrvexConfig& cfg);
  // A short analysis of text by a provider other than the active one; nullopt when none.
  std::optional<std::string> ReflectionReport(const config::OrvexConfig& cfg,
                                              std::string_view text);

 private:
  ConversationStore* store_;
  std::string imagesDir_;
  AssistantEndpoints endpoints_;
  std::function<bool()> pagesConnected_;
};

}  // namespace orvex::chat
