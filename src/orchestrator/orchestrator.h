// The client of the AI providers: OpenAI-compatible chat completions with tools, falling
// back from one configured provider to the next, and the cleaner of model output.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "config/config.h"

namespace orvex::orchestrator {

// Default API bases of providers whose base_url is empty, by provider name.
inline constexpr const char* kZaiBaseURL = "https://api.z.ai/v1";
inline constexpr const char* kAnthropicBaseURL = "https://api.anthropic.com/v1";
inline constexpr const char* kMiMoBaseURL = config::kMiMoBaseURL;
inline constexpr const char* kOpenAIBaseURL = config::kOpenAIBaseURL;
inline constexpr const char* kMiniMaxBaseURL = config::kMiniMaxBaseURL;

// The default base for a provider name; "" for names without one.
std::string DefaultBaseURL(std::string_view name);

// Total time allowed for one provider request (connect, send, whole answer).
inline constexpr std::chrono::milliseconds kRequestTimeout = std::chrono::seconds(120);
// Entries kept in the conversation of Send.
inline constexpr std::size_t kMaxHistory = 100;

struct ToolCallFuncMsg {
  std::string Name;
  std::string Arguments;  // the JSON text of the arguments
  bool operator==(const ToolCallFuncMsg&) const = default;
};
constexpr auto OrvexFields(const ToolCallFuncMsg*) {
  using namespace orvex::rec;
  return std::make_tuple(field("name", &ToolCallFuncMsg::Name),
                         field("arguments", &ToolCallFuncMsg::Arguments));
}

struct ToolCallMsg {
  std::string ID;
  std::string Type;
  ToolCallFuncMsg Function;
  bool operator==(const ToolCallMsg&) const = default;
};
constexpr auto OrvexFields(const ToolCallMsg*) {
  using namespace orvex::rec;
  return std::make_tuple(field("id", &ToolCallMsg::ID), field("type", &ToolCallMsg::Type),
                         field("function", &ToolCallMsg::Function));
}

struct Message {
  std::string Role;   // "system", "user", "assistant" or "tool"
  json::Raw Content;  // a JSON string for text messages (TextContent)
  std::vector<ToolCallMsg> ToolCalls;
  std::string ToolCallID;
  std::string Name;
  bool operator==(const Message&) const = default;
};
constexpr auto OrvexFields(const Message*) {
  using namespace orvex::rec;
  return std::make_tuple(field("role", &Message::Role),
                         field("content", &Message::Content, kOmitEmpty),
                         field("tool_calls", &Message::ToolCalls, kOmitEmpty),
                         field("tool_call_id", &Message::ToolCallID, kOmitEmpty),
                         field("name", &Message::Name, kOmitEmpty));
}

struct ChatRequest {
  std::string Model;
  std::vector<Message> Messages;
  bool Stream = false;
  json::Raw Tools;  // a JSON array; left out when empty
  bool operator==(const ChatRequest&) const = default;
};
constexpr auto OrvexFields(const ChatRequest*) {
  using namespace orvex::rec;
  return std::make_tuple(
      field("model", &ChatRequest::Model), field("messages", &ChatRequest::Messages),
      field("stream", &ChatRequest::Stream), field("tools", &ChatRequest::Tools, kOmitEmpty));
}

// The message of a response choice.
struct ChoiceMessage {
  std::string Role;
  std::string Content;
  std::vector<ToolCallMsg> ToolCalls;
  bool operator==(const ChoiceMessage&) const = default;
};
constexpr auto OrvexFields(const ChoiceMessage*) {
  using namespace orvex::rec;
  return std::make_tuple(field("role", &ChoiceMessage::Role, kOmitEmpty),
                         field("content", &ChoiceMessage::Content),
                         field("tool_calls", &ChoiceMessage::ToolCalls, kOmitEmpty));
}

struct Choice {
  ChoiceMessage Message;
  bool operator==(const Choice&) const = default;
};
constexpr auto OrvexFields(const Choice*) {
  using namespace orvex::rec;
  return std::make_tuple(field("message", &Choice::Message));
}

struct Usage {
  int64_t PromptTokens = 0;
  int64_t CompletionTokens = 0;
  int64_t TotalTokens = 0;
  bool operator==(const Usage&) const = default;
};
constexpr auto OrvexFields(const Usage*) {
  using namespace orvex::rec;
  return std::make_tuple(field("prompt_tokens", &Usage::PromptTokens),
                         field("completion_tokens", &Usage::CompletionTokens),
                         field("total_tokens", &Usage::TotalTokens));
}

// The parts of a chat-completions answer that are read; everything else is ignored.
struct ChatResponse {
  std::vector<Choice> Choices;
  orchestrator::Usage Usage;
  bool operator==(const ChatResponse&) const = default;
};
constexpr auto OrvexFields(const ChatResponse*) {
  using namespace orvex::rec;
  return std::make_tuple(field("choices", &ChatResponse::Choices),
                         field("usage", &ChatResponse::Usage));
}

// Receives each piece of answer text of a streamed call as soon as it is read.
using TextSink = std::function<void(std::string_view text)>;

// Bounds of one streamed answer: a single event, and the text and tool arguments together.
inline constexpr std::size_t kMaxStreamEvent = std::size_t{8} << 20;
inline constexpr std::size_t kMaxStreamAnswer = std::size_t{32} << 20;

// TextContent gives text as a JSON string, the content form of text messages.
json::Raw TextContent(std::string_view text);

// CleanAIResponse removes reasoning blocks, tool-call markup and "<<" ... ">>" blocks
// from model output and trims the result.
std::string CleanAIResponse(std::string_view text);

// A client of the configured providers, made per request and not shared between requests.
//
// The provider list is copied from the configuration when the client is made: a later
// change of the live configuration reaches the clients made after it. After a successful
// call that fell back to another provider, that provider stays the current one.
class Orchestrator {
 public:
  Orchestrator(Orchestrator&&) noexcept;
  Orchestrator& operator=(Orchestrator&&) noexcept;
  ~Orchestrator();

  void SetSystemPrompt(std::string prompt) { systemPrompt_ = std::move(prompt); }
  // The tools array in wire form; empty for none.
  void SetTools(json::Raw tools) { tools_ = std::move(tools); }
  // The total time limit of each provider request (kRequestTimeout by default).
  void SetRequestTimeout(std::chrono::milliseconds limit) { timeout_ = limit; }
  // A requested stop ends the request in flight with a "context canceled" error, and no
  // other provider is tried after it.
  void SetStop(std::stop_token stop) { stop_ = std::move(stop); }

  // The current provider: the active one, or the one that answered last.
  std::string ProviderName() const;

  // One question without history and without tools; the answer is cleaned.
  Result<std::string> SendNoTools(std::string_view text);
  // One turn of the client's own conversation, with the tools when set (the answer's
  // tool calls are not run). The answer is cleaned.
  Result<std::string> Send(std::string_view text);
  // One call with the caller's messages and the tools; the response comes back as is.
  Result<ChatResponse> SendWithTools(const std::vector<Message>& messages);
  // The same call asking the provider for a stream: each piece of text goes to onText as it
  // arrives, and the tool calls come back whole in the response. The next provider is tried
  // only while nothing has gone to onText; after that a failure is the call's error. A
  // provider that answers with a plain JSON body gives its answer without calling onText.
  Result<ChatResponse> SendWithToolsStream(const std::vector<Message>& messages,
                                           const TextSink& onText);

  // A copy of the conversation kept by Send.
  std::vector<Message> History() const;

 private:
  friend Result<Orchestrator> New(const config::OrvexConfig& cfg);
  friend Result<Orchestrator> NewForInactiveProvider(const config::OrvexConfig& cfg);
  friend Orchestrator newWithProvider(std::vector<config::AIProvider> providers,
                                      std::size_t current);

  Orchestrator(std::vector<config::AIProvider> providers, std::size_t current);

  // Sends messages after the system prompt (when set) to the current provider, then to
  // the others in fallback order.
  Result<ChatResponse> sendWithFallback(const std::string& model,
                                        const std::vector<Message>& messages,
                                        const json::Raw& tools, const TextSink* onText = nullptr);

  std::vector<config::AIProvider> providers_;
  std::atomic<std::size_t> current_;
  std::chrono::milliseconds timeout_ = kRequestTimeout;
  std::stop_token stop_;
  std::vector<Message> history_;
  std::unique_ptr<std::mutex> histMu_;
  std::string systemPrompt_;
  json::Raw tools_;
};

// New makes a client of the first active provider, which must have an API key.
Result<Orchestrator> New(const config::OrvexConfig& cfg);
// NewForInactiveProvider makes a client of the first provider, in list order, that is not
// the active one and has an API key (a second opinion from another model).
Result<Orchestrator> NewForInactiveProvider(const config::OrvexConfig& cfg);

}  // namespace orvex::orchestrator
