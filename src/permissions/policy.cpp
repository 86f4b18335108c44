/*
 * Compiles the permissions settings into a Policy and keeps the latest compiled form. Each rule's
 * glob is translated to anchored RE2 expressions, one per kind of subject, and the rule is filed
 * by its position either under the first literal words of its pattern or in the list of wild ones.
 * Compile stops at the first bad value, with a message relative to the section; CheckSettings and
 * PolicyCache::Get put the section name in front. CheckSettings reports the failure, while
 * PolicyCache turns it into a Broken policy, so its callers get a policy either way.
 */
#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>

#include "base/strings.h"
#include "permissions/command.h"
#include "permissions/permissions.h"
#include "permissions/permissions_internal.h"

namespace orvex::permissions {

namespace {

// How one glob is read: * and ? stop at a slash only in kPath, letter case is ignored only in
// kHost, and a final " *" is optional only in kCommand.
enum class GlobMode { kCommand, kPath, kHost };

// Subjects are matched byte for byte: a command may hold any bytes ($'\xd2' writes one that
// is no UTF-8), and a UTF-8 expression would never match them, so that a rule would let the
// command through.
const RE2::Options& byteOptions() {
  // Built once, on first use, and shared by every expression here. Quiet keeps RE2 from logging
  // patterns that fail to compile; the error is returned instead.
  static const RE2::Options o = [] {
    RE2::Options opts(RE2::Quiet);
    opts.set_encoding(RE2::Options::EncodingLatin1);
    return opts;
  }();
  return o;
}

// The glob as an anchored RE2 expression, or the position (1-based) and reason it fails.
Result<std::string> globToRegex(std::string_view glob, GlobMode mode) {
  // With (?s) the dot matches a newline too, so * also covers a subject that spans several lines.
  std::string re = "(?s)";
  if (mode == GlobMode::kHost) re += "(?i)";
  auto err = [&](size_t at, std::string_view why) {
    return Errorf(ErrorKind::kInvalid, "{} at position {}", why, at + 1);
  };
  for (size_t i = 0; i < glob.size(); ++i) {
    char c = glob[i];
    if (c == '*' && mode == GlobMode::kCommand && i + 1 == glob.size() && i > 0 &&
        glob[i - 1] == ' ') {
      // "git push *" covers "git push" with no arguments too.
      re.resize(re.size() - 1);  // the quoted space
      if (!re.empty() && re.back() == '\\') re.pop_back();
      re += "(?: .*)?";
    } else if (c == '*') {
      if (mode == GlobMode::kPath && i + 1 < glob.size() && glob[i + 1] == '*') {
        ++i;
        if (i + 1 < glob.size() && glob[i + 1] == '/') {
          ++i;
          re += "(?:.*/)?";
        } else {
          re += ".*";
        }
      } else {
        re += mode == GlobMode::kPath ? "[^/]*" : ".*";
      }
    } else if (c == '?') {
      re += mode == GlobMode::kPath ? "[^/]" : ".";
    } else if (c == '\\') {
      if (i + 1 >= glob.size()) return err(i, "trailing backslash");
      re += RE2::QuoteMeta(std::string(1, glob[++i]));
    } else if (c == '[') {
      size_t j = i + 1;
      std::string cls = "[";
      if (j < glob.size() && (glob[j] == '!' || glob[j] == '^')) {
        cls += '^';
        ++j;
      }
      // A ] in first place is a member of the class, not its end: "[]a]" matches "]" or "a".
      size_t first = j;
      bool closed = false;
      for (; j < glob.size(); ++j) {
        char d = glob[j];
        if (d == ']' && j > first) {
          closed = true;
          break;
        }
        if (d == '\\') {
          if (j + 1 >= glob.size()) return err(j, "trailing backslash");
          d = glob[++j];
        }
        // A dash between two members stays bare and forms a range, as in "[a-z]"; first or last in
        // the class it falls through to the escaping below and is literal.
        if (d == '-' && j > first && j + 1 < glob.size() && glob[j + 1] != ']') {
          cls += '-';
          continue;
        }
        if (d == '\\' || d == ']' || d == '[' || d == '^' || d == '-') cls += '\\';
        cls += d;
      }
      if (!closed) return err(i, "unterminated [");
      cls += ']';
      // Ranges such as z-a are refused by RE2: checked below as a whole.
      re += cls;
      // Leaves i on the closing bracket; the loop's own increment steps past it.
      i = j;
    } else {
      re += RE2::QuoteMeta(std::string(1, c));
    }
  }
  RE2 check(re, byteOptions());
  if (!check.ok()) return Errorf(ErrorKind::kInvalid, "{}", check.error());
  return re;
}

// The literal text a pattern starts with (up to its first glob character).
std::string literalPrefix(std::string_view glob) {
  // Escapes are undone, since the result is compared with the raw subject: "a\*b*" gives "a*b".
  std::string out;
  for (size_t i = 0; i < glob.size(); ++i) {
    char c = glob[i];
    if (c == '*' || c == '?' || c == '[') break;
    if (c == '\\') {
      if (i + 1 >= glob.size()) break;
      c = glob[++i];
    }
    out += c;
  }
  return out;
}

// The backslash counts as a glob character because an escaped name has to go through globToRegex
// to lose its escapes.
bool hasGlob(std::string_view s) { return s.find_first_of("*?[\\") != std::string_view::npos; }

}  // namespace


std::string_view DecisionName(Decision d) {
  switch (d) {
    case Decision::kAllow: return "allow";
    case Decision::kAsk: return "ask";
    case Decision::kDeny: return "deny";
  }
  return "ask";
}

std::optional<Decision> ParseDecision(std::string_view name) {
  if (name == "allow") return Decision::kAllow;
  if (name == "ask") return Decision::kAsk;
  if (name == "deny") return Decision::kDeny;
  return std::nullopt;
}

std::string_view SubjectKindName(SubjectKind k) {
  switch (k) {
    case SubjectKind::kTool: return "tool";
    case SubjectKind::kCommand: return "command";
    case SubjectKind::kPath: return "path";
    case SubjectKind::kHost: return "host";
  }
  return "tool";
}

std::chrono::seconds ApprovalTimeout(const Settings& s) {
  // Zero and negative values both give the default.
  return s.ApprovalTimeout > 0 ? std::chrono::seconds(s.ApprovalTimeout)
                               : kDefaultApprovalTimeout;
}

std::string RuleToolName(std::string_view registered) {
  if (!registered.starts_with("mcp__")) return std::string(registered);
  std::string_view rest = registered.substr(5);
  // The first "__" after the prefix ends the server name, so "mcp__a__b__c" becomes "mcp:a/b__c".
  size_t sep = rest.find("__");
  if (sep == std::string_view::npos) return std::string(registered);
  return fmt::format("mcp:{}/{}", rest.substr(0, sep), rest.substr(sep + 2));
}

Policy::Policy() = default;
Policy::~Policy() = default;
Policy::Policy(Policy&&) noexcept = default;
Policy& Policy::operator=(Policy&&) noexcept = default;

Result<Policy> Policy::Compile(const Settings& s) {
  Policy p;
  p.timeout_ = ApprovalTimeout(s);
  auto bad = [](std::string_view at, const Error& e) {
    return Errorf(ErrorKind::kInvalid, "{}: {}", at, e.message());
  };
  for (const auto& [tool, decision] : s.Tools) {
    std::string at = fmt::format("tools.{}", tool);
    auto d = ParseDecision(decision);
    if (!d) {
      return Errorf(ErrorKind::kInvalid, "{}: want allow, ask or deny, got {}", at,
                    Quote(decision));
    }
    p.tools_.emplace(tool, *d);
  }
  if (s.Rules.size() > kMaxRules) {
    return Errorf(ErrorKind::kTooLarge, "rules: more than {} entries", kMaxRules);
  }
  for (size_t i = 0; i < s.Rules.size(); ++i) {
    const Rule& r = s.Rules[i];
    std::string at = fmt::format("rules[{}]", i);
    auto c = std::make_shared<Compiled>();
    c->index = i;
    auto d = ParseDecision(r.Decision);
    if (!d) {
      return Errorf(ErrorKind::kInvalid, "{}.decision: want allow, ask or deny, got {}", at,
                    Quote(r.Decision));
    }
    c->decision = *d;
    if (r.Tool.empty()) return Errorf(ErrorKind::kInvalid, "{}.tool: empty", at);
    if (r.Pattern.size() > kMaxPatternText || r.Tool.size() > kMaxPatternText) {
      return Errorf(ErrorKind::kTooLarge, "{}: longer than {} bytes", at, kMaxPatternText);
    }
    if (hasGlob(r.Tool)) {
      // Read in command mode so that * crosses the slash: "mcp:github*" covers
      // "mcp:github/create_issue".
      auto re = globToRegex(r.Tool, GlobMode::kCommand);
      if (!re) return bad(at + ".tool", re.error());
      c->toolGlob = std::make_unique<RE2>(*re, byteOptions());
    } else {
      c->toolExact = r.Tool;
    }
    c->pattern = r.Pattern;
    if (!r.Pattern.empty()) {
      // The pattern is read for all three kinds of subject and must compile for each, since
      // matches() picks the expression by the kind of the call. With an empty pattern the three
      // stay null, and matches() returns before using them.
      auto cmd = globToRegex(r.Pattern, GlobMode::kCommand);
      if (!cmd) return bad(at + ".pattern", cmd.error());
      auto path = globToRegex(r.Pattern, GlobMode::kPath);
      if (!path) return bad(at + ".pattern", path.error());
      auto host = globToRegex(r.Pattern, GlobMode::kHost);
      if (!host) return bad(at + ".pattern", host.error());
      c->command = std::make_unique<RE2>(*cmd, byteOptions());
      c->path = std::make_unique<RE2>(*path, byteOptions());
      c->host = std::make_unique<RE2>(*host, byteOptions());
      c->prefix = literalPrefix(r.Pattern);
    }
    c->name = r.Pattern.empty()
                  ? fmt::format("{} {}", r.Decision, r.Tool)
                  : fmt::format("{} {} {}", r.Decision, r.Tool, Quote(r.Pattern));
    // The index key: up to kKeyWords space-separated words that every subject the pattern
    // matches starts with (its literal start, cut after its last complete word).
    std::string key;
    {
      // Equal sizes mean the pattern has neither globs nor escapes, so its last word is complete.
      // Otherwise the last word may go on in the subject and is dropped: "git pu*" is keyed "git",
      // because it also matches "git push".
      bool exact = c->prefix.size() == r.Pattern.size();
      std::string_view lit = c->prefix;
      if (!exact) {
        size_t last = lit.rfind(' ');
        lit = last == std::string_view::npos ? std::string_view() : lit.substr(0, last);
      }
      // end moves past one word per turn: "git push *" gives the key "git push", and the exact
      // "npm run build --prod" stops after three words at "npm run build".
      size_t words = 0, end = 0;
      while (end < lit.size() && words < kKeyWords) {
        size_t sp = lit.find(' ', end);
        end = sp == std::string_view::npos ? lit.size() : sp;
        ++words;
        if (sp != std::string_view::npos && words < kKeyWords) end = sp + 1;
      }
      key = std::string(lit.substr(0, end));
      while (!key.empty() && key.back() == ' ') key.pop_back();
    }
    // No usable first word, as with "*.example.com", "rm*" or an empty pattern: the rule goes to
    // wild_, so that it is not lost from the index.
    if (key.empty() || key.front() == ' ') {
      p.wild_.push_back(i);
    } else {
      p.byWord_[key].push_back(i);
    }
    // "rm *" also matches "rm": the quick check must not ask for the space.
    while (!c->prefix.empty() && c->prefix.back() == ' ') c->prefix.pop_back();
    // Each turn either returns an error or appends here, so a rule's place in rules_ equals the i
    // stored in byWord_ or wild_. Skipping a rule would shift them apart.
    p.rules_.push_back(std::move(c));
  }
  return p;
}

Policy Policy::Broken(std::string why) {
  Policy p;
  // A non-empty broken_ marks the policy; rules and tool decisions stay empty and the timeout
  // keeps its default.
  p.broken_ = std::move(why);
  return p;
}

std::shared_ptr<const Policy> PolicyCache::Get(const Settings& s) {
  std::lock_guard lock(mu_);
  // A failed compile is remembered as well, so bad settings are not compiled again until they
  // change. Compiling happens under the lock, and callers holding an earlier policy keep it alive
  // through their shared_ptr.
  if (policy_ && settings_ && *settings_ == s) return policy_;
  auto compiled = Policy::Compile(s);
  policy_ = std::make_shared<const Policy>(
      compiled ? std::move(*compiled)
               : Policy::Broken("permissions: " + compiled.error().message()));
  settings_ = s;
  return policy_;
}

Status CheckSettings(const Settings& s, std::string_view where) {
  // The compiled policy is discarded; only its error matters, and its kind is kept, so too many
  // rules still reports kTooLarge.
  auto p = Policy::Compile(s);
  if (!p) return Error(p.error().kind(), fmt::format("{}.{}", where, p.error().message()));
  return Ok();
}

}  // namespace orvex::permissions
