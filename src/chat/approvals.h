// The approvals waiting for an answer: the calls that the policy holds in a streaming turn,
// each under an id that the console answers through /api/chat/approve/{id}, and the rules
// that an answer asked to remember (for the conversation, or always: written into
// config.yaml).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "agent/registry.h"
#include "base/error.h"
#include "config/editor.h"
#include "permissions/permissions.h"

namespace orvex::chat {

// The conversations that ask, as approvals name them.
inline constexpr std::string_view kMainConversation = "main";
inline constexpr std::string_view kShellConversation = "shell";

// The body of /api/chat/approve/{id}.
struct ApprovalReply {
  std::string Decision;  // "allow" or "deny"
  std::string Remember;  // "once" (or empty), "conversation" or "always"
  // The pattern to remember; the request's suggestion when empty.
  std::string Pattern;
  // When given, the conversation the answer is meant for.
  std::string Conversation;
};
constexpr auto OrvexFields(const ApprovalReply*) {
  using namespace orvex::rec;
  using R = ApprovalReply;
  return std::make_tuple(field("decision", &R::Decision), field("remember", &R::Remember),
                         field("pattern", &R::Pattern), field("conversation", &R::Conversation));
}

class ApprovalBroker {
 public:
  // Remembered "always" rules are written through editor; the waiting time comes from its
  // record's permissions section.
  explicit ApprovalBroker(config::Editor& editor);
  ApprovalBroker(const ApprovalBroker&) = delete;
  ApprovalBroker& operator=(const ApprovalBroker&) = delete;

  // A new pending approval of conversation; its id.
  std::string Open(std::string_view conversation, const agent::ApprovalRequest& req);
  // How long Wait waits, from the settings as they stand.
  std::chrono::seconds Timeout() const;
  // Waits for the answer to id until deadline, a stop, or alive() answering false (it is
  // asked about once a second: the stream probes its browser). Then the approval is closed:
  // a later answer is a conflict.
  agent::ApprovalAnswer Wait(const std::string& id,
                             std::chrono::steady_clock::time_point deadline,
                             std::stop_token stop, const std::function<bool()>& alive);
  // The answer of the console. kNotFound for an unknown id, kConflict for one already
  // answered or closed, kInvalid for a decision other than allow/deny or an unknown
  // remember, kForbidden for an id of another conversation; a remembered pattern that does
  // not compile is kInvalid with its position, and nothing is kept or written.
  Status Answer(std::string_view id, const ApprovalReply& reply);

  // The rules remembered for conversation (null when none).
  std::shared_ptr<const permissions::Policy> Remembered(std::string_view conversation) const;
  // Drops what conversation remembered (it was cleared).
  void Forget(std::string_view conversation);

 private:
  struct Pending {
    std::string conversation;
    agent::ApprovalRequest request;
    bool answered = false;
    bool allow = false;
  };

  config::Editor& editor_;

  // Under mu_.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Pending, std::less<>> pending_;
  // Ids closed lately, so that a late answer is a conflict rather than unknown.
  std::set<std::string, std::less<>> closed_;
  std::deque<std::string> closedOrder_;
  std::map<std::string, permissions::Settings, std::less<>> rememberedRules_;
  std::map<std::string, std::shared_ptr<const permissions::Policy>, std::less<>> remembered_;
};

}  // namespace orvex::chat
