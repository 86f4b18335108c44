/*
 * Keeps the shell assistant's conversation in a JSON file and turns it into requests to the model.
 * A chat request is first stored as a user message, then the history is cut to a token budget and
 * sent with a system prompt built from facts about the host, and the answer is stored last,
 * whether it was streamed or returned whole. Requests share the message list under one shared
 * mutex, and a change is handed to the disk before the lock is released. Token counts are
 * estimates made from the length of the text as displayed.
 */
#include "api/shell_chat.h"

#include <fmt/format.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "agent/sudo.h"
#include "api/chat_context.h"
#include "api/chat_engine.h"
#include "api/prompts.h"
#include "api/server.h"
#include "api/system_analysis.h"
#include "base/fs.h"
#include "base/timeutil.h"
#include "config/config.h"
#include "platform/target.h"

namespace orvex::api {

namespace {

constexpr const char* kFallbackDir = "/tmp/orvex";
constexpr mode_t kDirMode = 0755;
// Asks for read and write by the owner alone, since the conversation can hold private text; the
// directory mode above is more open.
constexpr mode_t kFileMode = 0600;

// Local time to the second, a dot, then the milliseconds padded to three digits: a count ending in
// 007 gives ".007". Messages made within the same millisecond get the same ID.
std::string messageID(timeutil::Clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return fmt::format("{}.{:03}", timeutil::FormatLocal(t, "%Y%m%d%H%M%S"), ms % 1000);
}

std::optional<std::string> readHostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  // The buffer is zeroed and its last byte is withheld from the call, so the text stays terminated
  // even if the name fills all the space offered.
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
  return std::string(buf);
}

}  // namespace

// Four characters count as one token, rounded down: 10 characters give 2, and 3 give 0. Callers
// that need a minimum have to set it themselves.
int estimateTokens(std::string_view text) { return static_cast<int>(charCount(text) / 4); }

std::string_view shellPrompt() { return prompts::kShellPrompt; }

ShellConvStore::ShellConvStore(std::string path) : path_(std::move(path)) { load(); }

std::unique_ptr<ShellConvStore> NewShellConvStore() {
  auto dir = config::ConfigDir();
  // When there is no config directory the store is still built, under the fallback directory.
  std::string base = dir ? *dir : std::string(kFallbackDir);
  return std::make_unique<ShellConvStore>(fs::Join(base, "shell_conversation.json"));
}

// Takes no lock, as it is called from the constructor, before another thread can hold the object.
// A file that is absent or does not decode leaves the list empty.
void ShellConvStore::load() {
  msgs_.clear();
  auto data = fs::ReadFile(path_);
  if (!data) return;
  auto decoded = json::Decode<std::vector<ShellMessage>>(*data);
  if (decoded) msgs_ = std::move(*decoded);
}

// The caller must hold mu_ exclusively, as Add and Clear do. Write errors are dropped: the list in
// memory stays in use, and the next change tries to write it whole again.
void ShellConvStore::save() {
  std::string dir = path_.substr(0, path_.find_last_of('/'));
  if (!dir.empty()) (void)fs::MkdirAll(dir, kDirMode);
  (void)fs::WriteFileAtomic(path_, json::Marshal(msgs_, {.indent = 2, .newline = false}),
                            kFileMode);
}

// Returns a copy, so callers can walk the messages without holding the lock while others add to
// them.
std::vector<ShellMessage> ShellConvStore::Get() const {
  std::shared_lock lock(mu_);
  return msgs_;
}

ShellMessage ShellConvStore::Add(std::string_view role, std::string_view content) {
  auto now = timeutil::Clock::now();
  ShellMessage m{.ID = messageID(now),
                 .Role = std::string(role),
                 .Content = std::string(content),
                 .Time = timeutil::FormatRFC3339(now)};
  std::unique_lock lock(mu_);
  msgs_.push_back(m);
  // Still under the exclusive lock, so that two additions cannot write the file in the wrong
  // order.
  save();
  return m;
}

void ShellConvStore::Clear() {
  std::unique_lock lock(mu_);
  msgs_.clear();
  save();
}

// Takes the lock itself, so it must not be called with mu_ held. System messages are left out, as
// they are when the context is built.
int ShellConvStore::ApproxTokens() const {
  // The analysis file is read outside the lock; it is never cached.
  std::string analysis = LoadSystemAnalysis();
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
  if (const char* user = std::getenv("USER")) f.user = user;
  f.needsSudo = agent::NeedsSudoPassword();
  f.now = std::chrono::system_clock::now();
  return f;
}

// Works from the given facts alone, apart from the build target, so fixed facts give a fixed
// prompt. A missing analysis, hostname or user drops its part rather than leaving an empty label.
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
  long budget = kShellContextBudget - fixed - estimateTokens(toolsJSON);
  // A long analysis or tool list can push the budget very low or below zero; the floor still
  // leaves room for some history.
  if (budget < kShellMinBudget) budget = kShellMinBudget;

  std::size_t first = messages.size();  // index of the oldest message kept
  long used = 0;
  // Walks from the newest message back and stops at the first that does not fit, so what is kept
  // is an unbroken tail. With a budget of 100 and costs of 50, 40 and 30 from old to new, 30 and
  // 40 are kept (70), and 50 would make 120.
  while (first > 0) {
    const ShellMessage& m = messages[first - 1];
    long cost = estimateTokens(extractDisplayContent(m.Role, m.Content));
    // Text under four characters is estimated at 0 and would be free, so any number of such
    // messages could pass the budget.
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

// ---- handlers ----

void Server::handleShellChat(const http::Request& r, http::ResponseWriter& w) {
  if (r.method() != "POST") return writeError(w, "POST only", 405);
  if (shellConvStore_->AtLimit()) return writeError(w, "context limit reached, use /clear", 400);
  auto req = json::Decode<ShellChatRequest>(r.body());
  if (!req) return writeError(w, req.error().message(), 400);
  if (req->Message.empty()) return writeError(w, "message is required", 400);

  // Stored before the context is built, because Get below must return this message too. It stays
  // in the history if the client cannot be made or the turn fails.
  shellConvStore_->Add("user", req->Message);

  auto orch = newClient(ConfigSnapshot());
  if (!orch) return writeError(w, orch.error().message(), 503);
  // Gathered once for both uses: the analysis placed in the system prompt is the same text whose
  // size is taken off the history's budget.
  ShellPromptFacts facts = currentShellPromptFacts();
  orch->SetSystemPrompt(buildShellSystemPrompt(facts));
  orch->SetTools(shellAgentToolsJSON_);
  auto messages =
      buildShellContextMessages(shellConvStore_->Get(), facts.analysis, shellAgentToolsJSON_.text);

  if (req->Stream) {
    handleShellChatStream(w, *orch, std::move(messages));
  } else {
    handleShellChatNonStream(w, *orch, std::move(messages));
  }
}

void Server::handleShellChatStream(http::ResponseWriter& w, orchestrator::Orchestrator& orch,
                                   std::vector<orchestrator::Message> messages) {
  SetupSSEHeaders(w);
  SSEWriter sse(w);
  ChatEngine engine = newEngine(orch, shellAgentRegistry_, shellAgentToolsJSON_);
  auto turn = streamTurn(sse, engine, std::move(messages));
  // A failed turn stores no answer, records no consumption and sends no closing event.
  if (!turn) return;
  shellConvStore_->Add("assistant", storedAnswer(*turn));
  consumption_->Record(engine.ProviderName(), engine.TotalTokens());
  // Counted after the answer is added, so the client sees the size of the conversation including
  // this turn.
  sse.Write(json::Json{{"done", "true"}, {"tokens", shellConvStore_->ApproxTokens()}});
}

void Server::handleShellChatNonStream(http::ResponseWriter& w, orchestrator::Orchestrator& orch,
                                      std::vector<orchestrator::Message> messages) {
  ChatEngine engine = newEngine(orch, shellAgentRegistry_, shellAgentToolsJSON_);
  auto answer = engine.RunNonStream(agent::ToolContext{}, std::move(messages));
  if (!answer) return writeError(w, answer.error().message(), 500);
  shellConvStore_->Add("assistant", *answer);
  consumption_->Record(engine.ProviderName(), engine.TotalTokens());
  writeJSON(w, json::Json{{"content", *answer}, {"tokens", shellConvStore_->ApproxTokens()}});
}

void Server::handleShellChatHistory(const http::Request& r, http::ResponseWriter& w) {
  if (r.method() != "GET") return writeError(w, "GET only", 405);
  // Keys in ascending order; messages keep their field order.
  json::OJson body = json::OJson::object();
  // Read once, so that at_limit and tokens in the same answer cannot disagree.
  int tokens = shellConvStore_->ApproxTokens();
  body["at_limit"] = tokens >= kShellTokenLimit;
  body["max_tokens"] = kShellTokenLimit;
  body["messages"] = json::ToJson(shellConvStore_->Get());
  body["tokens"] = tokens;
  writeJSON(w, body);
}

void Server::handleShellChatClear(const http::Request& r, http::ResponseWriter& w) {
  if (r.method() != "POST") return writeError(w, "POST only", 405);
  shellConvStore_->Clear();
  writeJSON(w, json::Json{{"status", "ok"}, {"tokens", 0}});
}

}  // namespace orvex::api
