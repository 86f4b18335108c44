#include "chat/shell.h"

#include <fmt/format.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "agent/sudo.h"
#include "chat/analysis.h"
#include "chat/context.h"
#include "chat/engine.h"
#include "chat/prompts.h"
#include "base/store.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "config/config.h"
#include "platform/target.h"

namespace orvex::chat {

namespace {

constexpr store::Modes kStoreModes{.file = 0600, .dir = 0755};

std::optional<std::string> readHostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  // The buffer starts zeroed and its last byte is held back from gethostname, so even a truncated
  // name ends in a NUL.
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
  return std::string(buf);
}

}  // namespace

int estimateTokens(std::string_view text) { return static_cast<int>(strings::EstimateTokens(text)); }

std::string_view shellPrompt() { return prompts::kShellPrompt; }

ShellConvStore::ShellConvStore(std::string path) : path_(std::move(path)) { load(); }

std::unique_ptr<ShellConvStore> NewShellConvStore() {
  return std::make_unique<ShellConvStore>(
      store::PathIn(config::ConfigDir(), "shell_conversation.json", store::kFallbackDir));
}

void ShellConvStore::load() {
  // msgs_ is filled only when the whole text decodes; otherwise it stays empty. No lock is taken,
  // because only the constructor calls this, before another thread can have the object.
  msgs_.clear();
  (void)store::Load(path_, [&](std::string_view text) -> Status {
    ORVEX_TRY(msgs_, json::Decode<std::vector<ShellMessage>>(text));
    return Ok();
  });
}

void ShellConvStore::save() {
  (void)store::Save(path_, json::Marshal(msgs_, json::kIndented), kStoreModes);
}

std::vector<ShellMessage> ShellConvStore::Get() const {
  std::shared_lock lock(mu_);
  return msgs_;
}

Result<HistoryPage<ShellMessage>> ShellConvStore::History(const HistoryQuery& q) const {
  HistoryPage<ShellMessage> page{std::shared_lock(mu_), {}, false};
  ORVEX_TRY(page.messages, pageOf(msgs_, q, &page.more));
  return page;
}

ShellMessage ShellConvStore::Add(std::string_view role, std::string_view content) {
  auto now = timeutil::Clock::now();
  // ID and Time come from one clock reading, so they cannot disagree.
  ShellMessage m{.ID = timeutil::StampID(now),
                 .Role = std::string(role),
                 .Content = std::string(content),
                 .Time = timeutil::FormatRFC3339(now)};
  std::unique_lock lock(mu_);
  msgs_.push_back(m);
  save();
  return m;
}

void ShellConvStore::Clear() {
  std::unique_lock lock(mu_);
  msgs_.clear();
  save();
}

int ShellConvStore::ApproxTokens() const {
  // The analysis file is read outside the lock; it is never cached.
  std::string analysis = LoadSystemAnalysis();
  // Each text is rounded down by itself before adding: two messages of 7 code points count 1 + 1 =
  // 2, where 14 together would give 3.
  int total = estimateTokens(shellPrompt());
  if (!analysis.empty()) total += estimateTokens(analysis);
  std::shared_lock lock(mu_);
  for (const auto& m : msgs_) {
    if (m.Role == "system") continue;
    total += estimateTokens(extractDisplayContent(m.Role, m.Content));
  }
  return total;
}

ShellPromptFacts currentShellPromptFacts() {
  ShellPromptFacts f;
  f.analysis = LoadSystemAnalysis();
  f.hostname = readHostname();
  // getenv gives null when USER is unset, and a std::string must not be assigned from null.
  if (const char* user = std::getenv("USER")) f.user = user;
  f.needsSudo = agent::NeedsSudoPassword();
  f.now = std::chrono::system_clock::now();
  return f;
}

std::string buildShellSystemPrompt(const ShellPromptFacts& facts) {
  std::string out(shellPrompt());
  if (!facts.analysis.empty()) {
    out += "<system_context>\n" + facts.analysis + "\n</system_context>\n\n";
  }
  out += fmt::format("OS: {}/{}\n", platform::kTargetOS, platform::kTargetArch);
  if (facts.hostname) out += "Hostname: " + *facts.hostname + "\n";
  if (!facts.user.empty()) out += "User: " + facts.user + "\n";
  out += privilegeLines(facts.needsSudo);
  out += fmt::format("Date: {}\nHeure: {}\n", timeutil::FormatLocal(facts.now, "%d/%m/%Y"),
                     timeutil::FormatLocal(facts.now, "%H:%M:%S"));
  return out;
}

std::vector<orchestrator::Message> buildShellContextMessages(
    const std::vector<ShellMessage>& messages, std::string_view analysis,
    std::string_view toolsJSON) {
  long fixed = estimateTokens(shellPrompt());
  if (!analysis.empty()) fixed += estimateTokens(analysis);
  // With 1500 tokens of prompt, 2400 of analysis and 2000 of tools, 90000 remain for history. If
  // the three took 95500, the 400 left would be raised to kShellMinBudget.
  long budget = kShellContextBudget - fixed - estimateTokens(toolsJSON);
  if (budget < kShellMinBudget) budget = kShellMinBudget;

  std::size_t first = messages.size();  // index of the oldest message kept
  long used = 0;
  // Walks back from the newest message and stops at the first that does not fit, so the window has
  // no gaps. With a budget of 1000 and costs of 50, 800 and 300, oldest first, only the 300 is
  // kept: 1100 is too much, and the 50 is not tried.
  while (first > 0) {
    const ShellMessage& m = messages[first - 1];
    long cost = estimateTokens(extractDisplayContent(m.Role, m.Content));
    // Texts under 4 code points estimate to 0; charging at least 1 keeps the number of messages
    // within the budget too.
    if (cost < 1) cost = 1;
    if (used + cost > budget) break;
    used += cost;
    --first;
  }

  std::vector<orchestrator::Message> out;
  for (std::size_t i = first; i < messages.size(); ++i) {
    const ShellMessage& m = messages[i];
    if (m.Role == "system") continue;
    out.push_back({.Role = m.Role,
                   .Content = orchestrator::TextContent(extractDisplayContent(m.Role, m.Content))});
  }
  return out;
}

}  // namespace orvex::chat
