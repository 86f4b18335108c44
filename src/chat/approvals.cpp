#include "chat/approvals.h"

#include <fmt/format.h>

#include <random>

namespace orvex::chat {
namespace {

constexpr size_t kClosedKept = 1024;

std::string newID() {
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard lock(mu);
  return fmt::format("ap-{:016x}", gen());
}

}  // namespace

ApprovalBroker::ApprovalBroker(config::Editor& editor) : editor_(editor) {}

std::string ApprovalBroker::Open(std::string_view conversation,
                                 const agent::ApprovalRequest& req) {
  std::string id = newID();
  std::lock_guard lock(mu_);
  pending_.emplace(id, Pending{std::string(conversation), req, false, false});
  return id;
}

std::chrono::seconds ApprovalBroker::Timeout() const {
  return editor_.Read([](const config::OrvexConfig& cfg) {
    return cfg.Permissions ? permissions::ApprovalTimeout(*cfg.Permissions)
                           : permissions::kDefaultApprovalTimeout;
  });
}

agent::ApprovalAnswer ApprovalBroker::Wait(const std::string& id,
                                           std::chrono::steady_clock::time_point deadline,
                                           std::stop_token stop,
                                           const std::function<bool()>& alive) {
  agent::ApprovalAnswer out{false, "timeout"};
  std::stop_callback wake(stop, [this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  while (true) {
    auto it = pending_.find(id);
    if (it == pending_.end()) {
      out.By = "dropped";
      break;
    }
    if (it->second.answered) {
      out = {it->second.allow, "user"};
      break;
    }
    if (stop.stop_requested()) {
      out.By = "stopped";
      break;
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    cv_.wait_until(lock, std::min(deadline, now + std::chrono::seconds(1)));
    if (alive && !pending_.at(id).answered) {
      lock.unlock();
      bool still = alive();
      lock.lock();
      if (!still) {
        out.By = "disconnected";
        break;
      }
    }
  }
  pending_.erase(id);
  if (closed_.insert(id).second) closedOrder_.push_back(id);
  while (closedOrder_.size() > kClosedKept) {
    closed_.erase(closedOrder_.front());
    closedOrder_.pop_front();
  }
  return out;
}

Status ApprovalBroker::Answer(std::string_view id, const ApprovalReply& reply) {
  auto decision = permissions::ParseDecision(reply.Decision);
  if (!decision || *decision == permissions::Decision::kAsk) {
    return Invalid(R"(decision must be "allow" or "deny")");
  }
  const std::string& remember = reply.Remember;
  if (!remember.empty() && remember != "once" && remember != "conversation" &&
      remember != "always") {
    return Invalid(R"(remember must be "once", "conversation" or "always")");
  }
  permissions::Rule rule;
  std::string conversation;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) {
      if (closed_.contains(id)) return Conflict("approval already answered");
      return NotFound("approval not found");
    }
    Pending& p = it->second;
    if (!reply.Conversation.empty() && reply.Conversation != p.conversation) {
      return Error(ErrorKind::kForbidden, "approval belongs to another conversation");
    }
    if (p.answered) return Conflict("approval already answered");
    conversation = p.conversation;
    rule.Tool = permissions::RuleToolName(p.request.Tool);
    rule.Pattern = reply.Pattern.empty() ? p.request.Verdict.Suggestion : reply.Pattern;
    rule.Decision = reply.Decision;
  }
  bool keep = remember == "conversation" || remember == "always";
  if (keep) {
    permissions::Settings one;
    one.Rules = {rule};
    // Refused before anything is kept, with the place of the fault.
    if (auto st = permissions::CheckSettings(one, "pattern"); !st) {
      return Invalid(st.error().message());
    }
  }
  if (remember == "always") {
    auto st = editor_.Update([&rule](config::OrvexConfig& cfg) -> Status {
      if (!cfg.Permissions) cfg.Permissions = permissions::Settings{};
      auto& rules = cfg.Permissions->Rules;
      if (std::find(rules.begin(), rules.end(), rule) == rules.end()) rules.push_back(rule);
      return Ok();
    });
    if (!st) return Wrap(st.error(), "saving the rule");
  }
  std::lock_guard lock(mu_);
  auto it = pending_.find(id);
  // Closed meanwhile (its deadline passed while the rule was written).
  if (it == pending_.end()) return Conflict("approval already answered");
  if (it->second.answered) return Conflict("approval already answered");
  if (remember == "conversation") {
    permissions::Settings& mine = rememberedRules_[conversation];
    mine.Rules.push_back(rule);
    auto compiled = permissions::Policy::Compile(mine);
    if (compiled) {
      remembered_[conversation] =
          std::make_shared<const permissions::Policy>(std::move(*compiled));
    }
  }
  it->second.answered = true;
  it->second.allow = *decision == permissions::Decision::kAllow;
  cv_.notify_all();
  return Ok();
}

std::shared_ptr<const permissions::Policy> ApprovalBroker::Remembered(
    std::string_view conversation) const {
  std::lock_guard lock(mu_);
  auto it = remembered_.find(conversation);
  return it == remembered_.end() ? nullptr : it->second;
}

void ApprovalBroker::Forget(std::string_view conversation) {
  std::lock_guard lock(mu_);
  if (auto it = remembered_.find(conversation); it != remembered_.end()) remembered_.erase(it);
  if (auto it = rememberedRules_.find(conversation); it != rememberedRules_.end()) {
    rememberedRules_.erase(it);
  }
}

}  // namespace orvex::chat
