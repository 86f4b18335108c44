// The shell assistant beside the terminal: its own conversation in shell_conversation.json,
// its French system prompt with host facts, and the window of messages that fits its budget.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "chat/history.h"
#include "orchestrator/orchestrator.h"

namespace orvex::chat {

struct ShellMessage {
  std::string ID;    // local time as YYYYMMDDhhmmss.mmm
  std::string Role;  // "user" or "assistant"; "system" entries are ignored
  std::string Content;
  std::string Time;  // RFC 3339, local time, to the second
  bool operator==(const ShellMessage&) const = default;
};
constexpr auto OrvexFields(const ShellMessage*) {
  using namespace orvex::rec;
  return std::make_tuple(field("id", &ShellMessage::ID), field("role", &ShellMessage::Role),
                         field("content", &ShellMessage::Content),
                         field("time", &ShellMessage::Time));
}

// Body of POST /api/shell/chat; context, cwd and platform are accepted and not used.
struct ShellChatRequest {
  std::string Message;
  std::string Context;
  std::string Cwd;
  std::string Platform;
  bool Stream = false;
};
constexpr auto OrvexFields(const ShellChatRequest*) {
  using namespace orvex::rec;
  return std::make_tuple(field("message", &ShellChatRequest::Message),
                         field("context", &ShellChatRequest::Context, kOmitEmpty),
                         field("cwd", &ShellChatRequest::Cwd, kOmitEmpty),
                         field("platform", &ShellChatRequest::Platform, kOmitEmpty),
                         field("stream", &ShellChatRequest::Stream));
}

// Estimated tokens at which new messages are refused.
inline constexpr int kShellTokenLimit = 100000;
// Base of the history window, and its floor.
inline constexpr int kShellContextBudget = 95900;
inline constexpr int kShellMinBudget = 1000;

// Code points / 4, rounded down.
int estimateTokens(std::string_view text);

// The fixed French prompt, without the per-request lines.
std::string_view shellPrompt();

class ShellConvStore {
 public:
  // Loads path; a missing file gives an empty conversation, an undecodable one is renamed
  // aside first.
  explicit ShellConvStore(std::string path);
  ShellConvStore(const ShellConvStore&) = delete;
  ShellConvStore& operator=(const ShellConvStore&) = delete;

  const std::string& Path() const { return path_; }

  std::vector<ShellMessage> Get() const;
  // A page of messages (every message when q is not paged); kNotFound for an unknown id.
  Result<HistoryPage<ShellMessage>> History(const HistoryQuery& q) const;
  ShellMessage Add(std::string_view role, std::string_view content);
  void Clear();

  // Stored messages (system ones aside), the fixed prompt and the stored system analysis,
  // each estimated separately.
  int ApproxTokens() const;
  bool AtLimit() const { return ApproxTokens() >= kShellTokenLimit; }

 private:
  void load();
  void save();  // caller holds the write lock

  mutable std::shared_mutex mu_;
  std::string path_;
  std::vector<ShellMessage> msgs_;
};

// The store in <config dir>/shell_conversation.json (/tmp/orvex when the configuration
// directory is unknown).
std::unique_ptr<ShellConvStore> NewShellConvStore();

// Host facts of the system prompt; an absent host name or user leaves its line out.
struct ShellPromptFacts {
  std::string analysis;
  std::optional<std::string> hostname;
  std::string user;
  bool needsSudo = false;
  std::chrono::system_clock::time_point now;
};
// The facts of this host now: stored analysis, host name, $USER, sudo mode.
ShellPromptFacts currentShellPromptFacts();

std::string buildShellSystemPrompt(const ShellPromptFacts& facts);

// The newest messages that fit the budget, oldest first, system ones dropped.
std::vector<orchestrator::Message> buildShellContextMessages(
    const std::vector<ShellMessage>& messages, std::string_view analysis,
    std::string_view toolsJSON);

}  // namespace orvex::chat
