// One assistant turn with tool calling: the model is called, the tools it asks for are run
// through a registry, their results go back to the model, until it answers without tools.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/registry.h"
#include "base/error.h"
#include "base/json.h"
#include "orchestrator/orchestrator.h"

namespace orvex::chat {

// Model calls allowed in one turn.
inline constexpr int kMaxModelCalls = 500;
// The answer of RunNonStream when the model gave no text after its tool calls.
inline constexpr std::string_view kNoTextResponse = "(tool calls completed, no text response)";

// Receives each event of a turn ({"content":…}, {"tool_call":{…}}, {"tool_result":{…}},
// {"error":…}); keys are sorted.
using EventSink = std::function<void(const json::Json& event)>;
// Admits a tool call by tool name: a release function to call once the call has ended, or
// the refusal.
using AgentLimiter = std::function<Result<std::function<void()>>(std::string_view toolName)>;

struct ToolCallRecord {
  std::string ToolCallID;
  std::string Name;
  std::string Args;  // the arguments' JSON text
  bool operator==(const ToolCallRecord&) const = default;
};

struct ToolResultRecord {
  std::string ToolCallID;
  std::string Name;
  std::string Args;
  std::string Result;
  bool IsError = false;
  bool operator==(const ToolResultRecord&) const = default;
};

// {"args","name","tool_call_id"} and {"args","is_error","name","result","tool_call_id"}.
json::Json ToJson(const ToolCallRecord& r);
json::Json ToJson(const ToolResultRecord& r);

// What RunWithTools gives back: the final text and the tool activity, in call order. On a
// model failure Err is set and the records gathered so far are kept. A turn whose stop was
// requested ends with Stopped set and no error: what it had produced is kept as it stood.
struct ToolTurn {
  std::string Content;
  std::vector<ToolCallRecord> ToolCalls;
  std::vector<ToolResultRecord> ToolResults;
  std::optional<Error> Err;
  bool Stopped = false;
  // With Err: the provider's stream failed after some of its text had been shown; that text
  // is in Segments and is kept, marked as interrupted.
  bool Interrupted = false;
  // Tokens the provider counted over the turn's model calls (0 when it sent no usage).
  int64_t PromptTokens = 0;
  int64_t CompletionTokens = 0;
  // The texts and tool blocks in the order their events went out, as the console's feed
  // shows them: {"type":"text","text"} and {"type":"tool",…call…,"result","is_error"}.
  std::vector<json::Json> Segments;
};

// The stored form of an answer that used tools: {"content","tool_calls","tool_results"} as
// JSON text with sorted keys.
std::string storedToolAnswer(std::string_view content, const std::vector<ToolCallRecord>& calls,
                             const std::vector<ToolResultRecord>& results);
// The stored form of a stopped turn: the stored form with "stopped": true and the turn's
// "segments", so that the history shows it as the feed did; "content" holds every text
// the turn had given, since it never got to a final one.
std::string storedStoppedAnswer(const ToolTurn& turn);
// The stored form of a turn whose provider stream failed midway: as the stopped form, with
// "interrupted": true in place of "stopped".
std::string storedInterruptedAnswer(const ToolTurn& turn);
// Every text a stopped turn had given, in order, one paragraph each.
std::string stoppedText(const ToolTurn& turn);
// What the conversation keeps for a turn: the stopped or interrupted form when it was cut
// short, the stored form when tools were called, else the final text.
std::string storedAnswer(const ToolTurn& turn);

// The readable text of a stored message: an assistant message in the stored form becomes
// its text followed by one line per tool call and per result; anything else is unchanged.
std::string extractDisplayContent(std::string_view role, std::string_view content);

// Deletes <think>…</think> blocks and trims white space.
std::string cleanThinkingTags(std::string_view text);

// Splits streamed answer text into its thinking and its content as the pieces arrive:
// {"content"} outside <think…>…</think> (first letter of either case, as the cleaner reads
// them), {"thinking_start":true}, {"thinking"} and {"thinking_end":true} inside. A piece
// that might be the start of a tag is held back until the next one tells.
class ThinkingSplitter {
 public:
  explicit ThinkingSplitter(EventSink emit) : emit_(std::move(emit)) {}
  void Feed(std::string_view piece);
  // Sends what was held back (the answer ended).
  void Finish();

 private:
  void out(std::string_view text);

  EventSink emit_;
  std::string hold_;
  bool inside_ = false;
};

// Made per request; not shared between threads.
class ChatEngine {
 public:
  // orch must already carry its system prompt and tools; orch and registry must outlive the
  // engine.
  ChatEngine(orchestrator::Orchestrator& orch, const agent::Registry& registry,
             json::Raw toolsJSON);

  void SetLimiter(AgentLimiter limiter) { limiter_ = std::move(limiter); }
  // Model calls allowed in one turn (kMaxModelCalls by default).
  void SetMaxModelCalls(int n) { maxModelCalls_ = n; }
  // With events, ask the provider for a stream and send its text on as it arrives (off by
  // default: one content event per model answer).
  void SetStreaming(bool on) { streaming_ = on; }

  // The provider that answered last.
  std::string ProviderName() const { return orch_->ProviderName(); }
  // Tokens reported by the provider over every model call of this engine.
  int64_t TotalTokens() const { return totalTokens_; }
  const json::Raw& ToolsJSON() const { return toolsJSON_; }

  // The loop; each event goes to events when one is given. messages is the whole context
  // without the system prompt. A stop requested through turnStop ends it before the next
  // model call or tool call; the client must carry the same token, so that the model call
  // in flight ends too. ctx.stop reaches the tools only: a deadline of the tools (the AI
  // task's) kills a running command, whose result then goes back to the model as usual.
  ToolTurn RunWithTools(const agent::ToolContext& ctx, std::vector<orchestrator::Message> messages,
                        const EventSink& events = {}, std::stop_token turnStop = {});
  // The same loop without events: the final text, kNoTextResponse when there is none.
  Result<std::string> RunNonStream(const agent::ToolContext& ctx,
                                   std::vector<orchestrator::Message> messages);

 private:
  struct CallOutcome {
    std::string result;
    bool isError = false;
    std::map<std::string, std::string> meta;
  };
  // Admits, runs and releases one tool call, and appends its tool message.
  CallOutcome runTool(const agent::ToolContext& ctx, const orchestrator::ToolCallMsg& call,
                      std::vector<orchestrator::Message>& messages);

  orchestrator::Orchestrator* orch_;
  const agent::Registry* registry_;
  json::Raw toolsJSON_;
  AgentLimiter limiter_;
  int maxModelCalls_ = kMaxModelCalls;
  bool streaming_ = false;
  int64_t totalTokens_ = 0;
};

inline ChatEngine NewChatEngine(orchestrator::Orchestrator& orch, const agent::Registry& registry,
                                json::Raw toolsJSON) {
  return ChatEngine(orch, registry, std::move(toolsJSON));
}

}  // namespace orvex::chat
