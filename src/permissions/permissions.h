// The approval policy of the tools: the permissions section of config.yaml (a decision per
// tool and rules matched on the command, path or host of a call), compiled once, and the
// decision for one call: allow, ask or deny, with the rule that decided.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace orvex::permissions {

enum class Decision { kAllow, kAsk, kDeny };
// "allow", "ask", "deny".
std::string_view DecisionName(Decision d);
std::optional<Decision> ParseDecision(std::string_view name);

// One rule. Tool names a tool as registered ("terminal", "read_file", "web_fetch") or an
// MCP tool as "mcp:<server>/<tool>"; it may hold * and ?. Pattern is a glob over the
// call's subject: each simple command of the terminal tool ("git status*", "npm run *"),
// the absolute path of a file tool (* stays within one directory, ** crosses them), the
// host of a web address ("*.example.com"). An empty pattern matches every call of the tool.
struct Rule {
  std::string Tool;
  std::string Pattern;
  std::string Decision;
  bool operator==(const Rule&) const = default;
};
constexpr auto OrvexFields(const Rule*) {
  using namespace orvex::rec;
  return std::make_tuple(field("tool", &Rule::Tool),
                         field("pattern", &Rule::Pattern, kOmitEmpty),
                         field("decision", &Rule::Decision));
}

// The permissions section.
struct Settings {
  // The decision for a tool's calls that no rule decides, by tool name (as in Rule::Tool,
  // without globs). A tool not named here is allowed, an MCP tool asked about.
  std::map<std::string, std::string> Tools;
  std::vector<Rule> Rules;
  // Seconds an approval waits for its answer before the call is denied; 0 for the default.
  int64_t ApprovalTimeout = 0;
  bool operator==(const Settings&) const = default;
};
constexpr auto OrvexFields(const Settings*) {
  using namespace orvex::rec;
  return std::make_tuple(field("tools", &Settings::Tools, kOmitEmpty),
                         field("rules", &Settings::Rules, kOmitEmpty),
                         field("approval_timeout", &Settings::ApprovalTimeout, kOmitEmpty));
}

inline constexpr std::chrono::seconds kDefaultApprovalTimeout{600};
inline constexpr std::size_t kMaxRules = 10000;
inline constexpr std::size_t kMaxPatternText = 4096;

std::chrono::seconds ApprovalTimeout(const Settings& s);

// kInvalid naming the first value that does not compile, with its position inside the
// pattern: `permissions.rules[2].pattern: unterminated [ at position 5`. where is the
// section's own name in the message.
Status CheckSettings(const Settings& s, std::string_view where = "permissions");

// The name rules use for a registered tool: "mcp__github__create_issue" is
// "mcp:github/create_issue"; other names are unchanged.
std::string RuleToolName(std::string_view registered);

// What a call is matched on.
enum class SubjectKind { kTool, kCommand, kPath, kHost };
std::string_view SubjectKindName(SubjectKind k);  // "tool", "command", "path", "host"

// Where the call runs: the working folder that relative paths start from, the home
// directory, and the directory of config.yaml (which no tool may change unasked).
struct Context {
  std::string WorkDir;
  std::string Home;
  std::string ConfigDir;
};

struct Verdict {
  permissions::Decision Decision = Decision::kAllow;
  // The rule that decided: `deny terminal "git push *"` for a rule of the settings,
  // "built-in: …" for the built-in list, "default: terminal allow" when none did.
  std::string Rule;
  SubjectKind Kind = SubjectKind::kTool;
  // The command, path or host that decided (the simple command, for a compound one).
  std::string Subject;
  // A pattern the user may allow from now on ("git push *"); empty when none fits.
  std::string Suggestion;
};

// A compiled Settings. Immutable: Decide is safe from any thread.
class Policy {
 public:
  Policy();
  ~Policy();
  Policy(Policy&&) noexcept;
  Policy& operator=(Policy&&) noexcept;

  // Fails as CheckSettings does.
  static Result<Policy> Compile(const Settings& s);

  // The decision for one call of tool (its registered name) with its arguments' JSON text.
  // extra holds rules that apply on top of these (those remembered for one conversation);
  // a deny in either wins.
  Verdict Decide(std::string_view tool, std::string_view args, const Context& ctx,
                 const Policy* extra = nullptr) const;

  std::chrono::seconds Timeout() const { return timeout_; }

  // A policy that asks about every call, for settings that do not compile (a file edited by
  // hand): why names the fault in the rule of each verdict.
  static Policy Broken(std::string why);

  struct Compiled;

 private:
  std::string broken_;
  std::vector<std::shared_ptr<const Compiled>> rules_;
  // Rule indexes by the first words of their pattern's literal start (at most kKeyWords);
  // wild_ those that start with a glob (or are empty).
  static constexpr size_t kKeyWords = 3;
  std::map<std::string, std::vector<size_t>, std::less<>> byWord_;
  std::vector<size_t> wild_;
  std::map<std::string, Decision, std::less<>> tools_;
  std::chrono::seconds timeout_ = kDefaultApprovalTimeout;

  friend struct Deciding;
};

// The compiled form of the settings as they stand, compiled again only when they changed.
// Safe from any thread.
class PolicyCache {
 public:
  std::shared_ptr<const Policy> Get(const Settings& s);

 private:
  std::mutex mu_;
  std::optional<Settings> settings_;  // under mu_, with policy_
  std::shared_ptr<const Policy> policy_;
};

}  // namespace orvex::permissions
