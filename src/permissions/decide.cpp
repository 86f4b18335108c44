// Policy::Decide: the subject of a call, the rules that match it, the built-in list.
#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <filesystem>

#include "base/json.h"
#include "base/strings.h"
#include "permissions/command.h"
#include "permissions/permissions.h"
#include "permissions/permissions_internal.h"

namespace orvex::permissions {

namespace {

bool oneOf(std::string_view s, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), s) != names.end();
}

// a/./b/../c as a/c, without touching the disk (the path may not exist yet).
std::string normalize(std::string_view path) {
  // Works on the text alone: empty and "." segments vanish, ".." drops the last kept segment, and
  // at the root it is ignored, so "/../etc" gives "/etc". The result starts with a slash and ends
  // with one only when it is "/", which within relies on for its prefix test.
  std::vector<std::string> parts;
  for (std::string_view part : strings::Split(path, "/")) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.emplace_back(part);
  }
  return "/" + strings::Join(parts, "/");
}

// The absolute form of a path argument; nullopt when it holds an expansion (unknown until
// the shell runs).
std::optional<std::string> absolute(std::string_view arg, bool expanded, const Context& ctx) {
  std::string p(arg);
  if (p == "~" || p.starts_with("~/")) {
    // With no known home the path stays unresolved. The rm, chmod and file tool checks turn
    // nullopt into an ask, while mentionsConfig takes it as no match.
    if (ctx.Home.empty()) return std::nullopt;
    p = ctx.Home + p.substr(1);
  } else if (p == "$HOME" || p.starts_with("$HOME/") || p == "${HOME}" ||
             p.starts_with("${HOME}/")) {
    if (ctx.Home.empty()) return std::nullopt;
    // The offsets are the lengths of "${HOME}" and "$HOME", so the slash after them is kept:
    // "${HOME}/a" with home /home/u becomes "/home/u/a".
    p = ctx.Home + p.substr(p[1] == '{' ? 7 : 5);
    expanded = p.find('$') != std::string::npos;
  }
  // A "~" still in front here is a form such as "~bob/x", which only the shell can resolve.
  if (expanded || p.starts_with("~")) return std::nullopt;
  if (!p.starts_with("/")) {
    if (ctx.WorkDir.empty()) return std::nullopt;
    p = ctx.WorkDir + "/" + p;
  }
  return normalize(p);
}

// Whether path is dir or below it.
bool within(const std::string& path, const std::string& dir) {
  // normalize turns an empty string into "/", so without this test an unset folder would contain
  // every path.
  if (dir.empty()) return false;
  std::string d = normalize(dir);
  // The prefix below would be "//" for the root, and no normalized path starts with that.
  if (d == "/") return true;
  // The added slash keeps "/home/user2" from counting as below "/home/user". path must already be
  // normalized; only dir is normalized here.
  return path == d || path.starts_with(d + "/");
}

// Leaves out dir itself, so rm -r on the working folder asks just as a target outside it does.
bool strictlyWithin(const std::string& path, const std::string& dir) {
  return within(path, dir) && path != normalize(dir);
}

// A built-in reason to ask; rule becomes the verdict's rule text. Deny and ask rules of the policy
// are still looked at before it, locked or not.
struct Ask {
  std::string rule;
  bool locked = false;  // no allow rule lifts it
};

// rm -r outside the working folder.
std::optional<Ask> rmOutside(const SimpleCommand& c, const Context& ctx) {
  bool recursive = false;
  // After a bare "--" the remaining words are operands even when they start with a dash.
  bool options = true;
  std::vector<size_t> targets;
  for (size_t i = 1; i < c.Words.size(); ++i) {
    const std::string& w = c.Words[i];
    if (options && w == "--") {
      options = false;
    } else if (options && w.starts_with("--")) {
      recursive = recursive || w == "--recursive";
    } else if (options && w.size() > 1 && w[0] == '-') {
      recursive = recursive || w.find_first_of("rR") != std::string::npos;
    } else {
      // Indexes are kept instead of words because Expanded is looked up by the same position; it
      // must be as long as Words.
      targets.push_back(i);
    }
  }
  if (!recursive) return std::nullopt;
  for (size_t i : targets) {
    auto abs = absolute(c.Words[i], c.Expanded[i], ctx);
    // One bad target is enough, and one that cannot be resolved counts as outside: with /w as the
    // working folder, "rm -r build ../x" passes /w/build and asks because of /x.
    if (!abs || !strictlyWithin(*abs, ctx.WorkDir)) {
      return Ask{"built-in: rm -r outside the working folder"};
    }
  }
  return std::nullopt;
}

// chmod -R (chown -R) on the home directory or above it.
std::optional<Ask> recursiveOnHome(const SimpleCommand& c, const Context& ctx) {
  bool recursive = false;
  std::vector<size_t> targets;
  for (size_t i = 1; i < c.Words.size(); ++i) {
    const std::string& w = c.Words[i];
    // Only a capital R counts inside a short option group, since "-r" is a mode for chmod that
    // takes away read permission.
    if (w == "--recursive" || (w.size() > 1 && w[0] == '-' && w[1] != '-' &&
                               w.find('R') != std::string::npos)) {
      recursive = true;
    } else if (!w.starts_with("-")) {
      targets.push_back(i);
    }
  }
  if (!recursive) return std::nullopt;
  // The first operand is the mode (or owner).
  for (size_t k = 1; k < targets.size(); ++k) {
    size_t i = targets[k];
    auto abs = absolute(c.Words[i], c.Expanded[i], ctx);
    // The test runs from home towards the target: it asks when home lies in the tree being
    // changed. For home /home/u, "/home" and "/home/u" ask, while "/home/u/proj" does not.
    if (!abs || ctx.Home.empty() || within(normalize(ctx.Home), *abs)) {
      return Ask{fmt::format("built-in: {} -R on home", c.Words[0])};
    }
  }
  return std::nullopt;
}

// Whatever is below /dev counts, except the listed names and the entries under fd/, pts/ and shm/.
// "/dev/sda" is a device here, "/dev/null" is not.
bool isDevice(std::string_view path) {
  if (!path.starts_with("/dev/")) return false;
  std::string_view dev = path.substr(5);
  for (std::string_view harmless : {"null", "zero", "stdout", "stderr", "stdin", "tty"}) {
    if (dev == harmless) return false;
  }
  return !dev.starts_with("fd/") && !dev.starts_with("pts/") && !dev.starts_with("shm/");
}

bool gitForcePush(const SimpleCommand& c) {
  size_t i = 1;
  // git's own options before the subcommand.
  while (i < c.Words.size() && c.Words[i].starts_with("-")) {
    const std::string& w = c.Words[i];
    // These options take their value from the next word, so both are skipped: in "git -C repo push
    // -f" i goes from 1 to 3 and lands on "push". The joined form "--git-dir=x" is a single word
    // and moves i by one.
    i += (w == "-C" || w == "-c" || w == "--git-dir" || w == "--work-tree" ||
          w == "--namespace")
             ? 2
             : 1;
  }
  // The bounds test has to come first, because a value option at the very end moves i past the
  // last word.
  if (i >= c.Words.size() || c.Words[i] != "push") return false;
  for (size_t j = i + 1; j < c.Words.size(); ++j) {
    const std::string& w = c.Words[j];
    if (w == "--force" || w.starts_with("--force-with-lease") || w == "--force-if-includes" ||
        w == "--mirror") {
      return true;
    }
    // Finds f in a group of short options too, as in "-uf".
    if (w.size() > 1 && w[0] == '-' && w[1] != '-' && w.find('f') != std::string::npos) {
      return true;
    }
    // A refspec with a leading plus, such as "+main", forces that one ref without any option.
    if (w.size() > 1 && w[0] == '+') return true;
  }
  return false;
}

bool mentionsConfig(const SimpleCommand& c, const Context& ctx) {
  auto hit = [&](std::string_view w) {
    if (w.find("config.yaml") == std::string_view::npos) return false;
    // Matched on the text, so it also holds for words absolute cannot resolve, such as
    // "$X/orvex/config.yaml".
    if (w.find("orvex/config.yaml") != std::string_view::npos) return true;
    if (ctx.ConfigDir.empty()) return false;
    if (w.find(ctx.ConfigDir + "/config.yaml") != std::string_view::npos) return true;
    // Catches spellings that do not contain the folder's name, such as a plain "config.yaml" while
    // the working folder is ConfigDir.
    auto abs = absolute(w, false, ctx);
    return abs && *abs == normalize(ctx.ConfigDir + "/config.yaml");
  };
  // Written is searched instead of Words so that a path given to a wrapper or in an assignment is
  // seen as well.
  for (const auto& w : c.Written) {
    if (hit(w)) return true;
  }
  for (const auto& w : c.Redirects) {
    if (hit(w)) return true;
  }
  return false;
}

// The built-in ask list of the terminal tool.
std::optional<Ask> builtinCommand(const SimpleCommand& c, const Context& ctx) {
  // Stays first because it is locked: if one of the unlocked asks below returned earlier, an allow
  // rule could lift it.
  if (mentionsConfig(c, ctx)) return Ask{"built-in: the configuration file", true};
  for (const auto& r : c.Redirects) {
    if (isDevice(r)) return Ask{"built-in: writing to a device"};
  }
  // Redirections are tested before this return, since a command of bare redirections has no words
  // and can still write to a device.
  if (c.Words.empty()) return std::nullopt;
  const std::string& name = c.Words[0];
  if (name == "rm") return rmOutside(c, ctx);
  if (name == "mkfs" || name.starts_with("mkfs.") || name == "mke2fs" || name == "wipefs") {
    return Ask{"built-in: mkfs"};
  }
  if (name == "dd") {
    for (const auto& w : c.Words) {
      if (w.starts_with("of=") && isDevice(std::string_view(w).substr(3))) {
        return Ask{"built-in: dd of=/dev/…"};
      }
    }
  }
  if (name == "git" && gitForcePush(c)) return Ask{"built-in: git push --force"};
  if (oneOf(name, {"shutdown", "reboot", "halt", "poweroff"})) {
    return Ask{"built-in: shutdown"};
  }
  if ((name == "systemctl" || name == "loginctl") && c.Words.size() > 1 &&
      oneOf(c.Words[1], {"poweroff", "reboot", "halt", "kexec", "soft-reboot"})) {
    return Ask{"built-in: shutdown"};
  }
  // Runlevel 0 halts the machine and runlevel 6 reboots it.
  if ((name == "init" || name == "telinit") && c.Words.size() > 1 &&
      oneOf(c.Words[1], {"0", "6"})) {
    return Ask{"built-in: shutdown"};
  }
  if (name == "chmod" || name == "chown") return recursiveOnHome(c, ctx);
  return std::nullopt;
}

// "git push *" for "git push --force origin main": the name and a subcommand-like second
// word, then anything.
std::string suggestCommand(const SimpleCommand& c) {
  if (c.Words.empty()) return "";
  std::string out = c.Words[0];
  if (c.Words.size() > 1) {
    const std::string& second = c.Words[1];
    // A second word that looks like a path, a glob, an expansion or text with spaces is too
    // specific to suggest: "ls /etc" gives "ls *", while "git push" gives "git push *".
    bool plain = second.find_first_of("/.~$*?[\\ ") == std::string::npos && !second.empty();
    if (plain) out += " " + second;
  }
  return out + " *";
}

// A missing key, a value that is not a string and arguments that are not an object all come back
// as "", so callers cannot tell them from an empty value.
std::string stringArg(const json::Json& args, const char* key) {
  if (!args.is_object()) return "";
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

std::string hostOf(std::string_view url) {
  size_t scheme = url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  size_t at = rest.rfind('@');
  if (at != std::string_view::npos) rest = rest.substr(at + 1);
  // An IPv6 literal has colons of its own, so it is cut after the bracket and not at the first
  // colon: "[::1]:80" gives "[::1]".
  if (rest.starts_with("[")) {
    size_t close = rest.find(']');
    return strings::ToLower(rest.substr(0, close == std::string_view::npos ? rest.size()
                                                                           : close + 1));
  }
  return strings::ToLower(rest.substr(0, rest.find(':')));
}

bool present(const std::string& path) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a link whose target is gone still counts as
  // present.
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec)) && !ec;
}

bool isFileTool(std::string_view tool) {
  return oneOf(tool, {"read_file", "list_files", "search_files", "grep_content"});
}

}  // namespace

// Decide's working parts, with access to the compiled rules.
struct Deciding {
  const Policy& policy;
  // May be null. Its rules only fill the slots policy leaves empty, and its tool defaults are not
  // consulted.
  const Policy* extra;
  std::string tool;  // as rules name it

  struct Match {
    const Policy::Compiled* deny = nullptr;
    const Policy::Compiled* ask = nullptr;
    const Policy::Compiled* allow = nullptr;
  };

  static void scan(const Policy& p, const std::string& tool, SubjectKind kind,
                   const std::vector<std::string_view>& subjects, bool allowOnFirst,
                   Match& m) {
    auto consider = [&](size_t i) {
      const Policy::Compiled& r = *p.rules_[i];
      if (!r.matchesTool(tool)) return;
      const Policy::Compiled** slot = r.decision == Decision::kDeny  ? &m.deny
                                      : r.decision == Decision::kAsk ? &m.ask
                                                                     : &m.allow;
      // The cheap index test comes before the pattern match, so a rule that could not win the slot
      // is never matched.
      if (*slot != nullptr && (*slot)->index < r.index) return;
      for (size_t s = 0; s < subjects.size(); ++s) {
        // An allow is read on the command that runs only: allowing "env *" must not
        // allow whatever env starts.
        if (r.decision == Decision::kAllow && allowOnFirst && s > 0) break;
        if (r.matches(kind, subjects[s])) {
          *slot = &r;
          return;
        }
      }
    };
    // The word index serves commands only; for other kinds each rule is tried.
    if (kind != SubjectKind::kCommand) {
      for (size_t i = 0; i < p.rules_.size(); ++i) consider(i);
      return;
    }
    // consider keeps the first rule by index whatever the order it sees them in, so the
    // lists are walked as they are (a rule seen twice changes nothing).
    for (size_t i : p.wild_) consider(i);
    // The keys are read off the subjects' text, not their words: a quoted word may hold a
    // space, and the text is what patterns match.
    for (size_t s = 0; s < subjects.size(); ++s) {
      std::string_view text = subjects[s];
      // A second subject equal to the first would look up the same keys again.
      if (s > 0 && text == subjects[0]) continue;
      size_t end = 0;
      for (size_t n = 0; n < Policy::kKeyWords && end < text.size(); ++n) {
        size_t sp = text.find(' ', end);
        end = sp == std::string_view::npos ? text.size() : sp;
        // The key grows word by word up to kKeyWords words: "git push origin" tries "git", then
        // "git push", and so on. A hit only narrows the candidates; consider still matches the
        // full pattern.
        auto it = p.byWord_.find(text.substr(0, end));
        if (it != p.byWord_.end()) {
          for (size_t i : it->second) consider(i);
        }
        if (sp == std::string_view::npos) break;
        end = sp + 1;
      }
    }
  }

  Match match(SubjectKind kind, const std::vector<std::string_view>& subjects,
              bool allowOnFirst = false) const {
    Match m;
    scan(policy, tool, kind, subjects, allowOnFirst, m);
    if (extra) {
      Match e;
      scan(*extra, tool, kind, subjects, allowOnFirst, e);
      // Filled slot by slot, because indexes of two policies cannot be compared. A deny from extra
      // still beats an allow from policy, as one() looks at deny first.
      if (!m.deny) m.deny = e.deny;
      if (!m.ask) m.ask = e.ask;
      if (!m.allow) m.allow = e.allow;
    }
    return m;
  }

  Decision toolDefault() const {
    auto it = policy.tools_.find(tool);
    if (it != policy.tools_.end()) return it->second;
    return tool.starts_with("mcp:") ? Decision::kAsk : Decision::kAllow;
  }

  Verdict fallback(SubjectKind kind, std::string subject) const {
    Decision d = toolDefault();
    // Built once per call: a compound command falls back part after part.
    if (defaultRule.empty()) defaultRule = fmt::format("default: {} {}", tool, DecisionName(d));
    return Verdict{d, defaultRule, kind, std::move(subject), ""};
  }
  // Mutable because fallback is const. Keeping it is sound while policy and tool stay the same for
  // the life of the object.
  mutable std::string defaultRule;

  // The decision for one subject: a deny rule, an ask rule, then an allow rule (unless the
  // built-in ask is locked), then the built-in ask, then the tool's default.
  Verdict one(SubjectKind kind, const std::vector<std::string_view>& subjects,
              std::optional<Ask> builtin, std::string suggestion,
              bool allowOnFirst = false) const {
    return one(kind, subjects, std::move(builtin), [&] { return suggestion; }, allowOnFirst);
  }
  // The suggestion is made only for a verdict that asks.
  template <class Suggest>
  Verdict one(SubjectKind kind, const std::vector<std::string_view>& subjects,
              std::optional<Ask> builtin, const Suggest& suggest, bool allowOnFirst) const {
    Match m = match(kind, subjects, allowOnFirst);
    std::string subject = subjects.empty() ? "" : std::string(subjects.front());
    if (m.deny) return {Decision::kDeny, m.deny->name, kind, subject, ""};
    if (m.ask) return {Decision::kAsk, m.ask->name, kind, subject, suggest()};
    // No suggestion is given, since an allow rule made from it could not lift a locked ask.
    if (builtin && builtin->locked) return {Decision::kAsk, builtin->rule, kind, subject, ""};
    if (m.allow) return {Decision::kAllow, m.allow->name, kind, subject, ""};
    if (builtin) return {Decision::kAsk, builtin->rule, kind, subject, suggest()};
    Verdict v = fallback(kind, subject);
    if (v.Decision == Decision::kAsk) v.Suggestion = suggest();
    return v;
  }

  Verdict command(std::string_view text, const Context& ctx) const {
    ParsedCommand parsed = SplitCommand(text);
    std::optional<Verdict> firstAsk;
    std::optional<Verdict> decided;
    for (const auto& c : parsed.Commands) {
      std::string eff = c.Text();
      std::string written = c.WrittenText();
      std::vector<std::string_view> subjects;
      // The order matters: the effective text goes first, because allowOnFirst lets an allow rule
      // match only subjects[0]. The views point into eff and written, so they last for this
      // iteration only.
      if (!c.Words.empty()) subjects.push_back(eff);
      if (written != eff || c.Words.empty()) subjects.push_back(written);
      std::optional<Ask> builtin = builtinCommand(c, ctx);
      if (c.Dynamic && !builtin) builtin = Ask{"built-in: a command name from an expansion", true};
      Verdict v;
      if (c.Words.empty()) {
        // A launcher (sh -c, eval) or bare redirections: its commands decide; only a deny
        // or ask rule on its written form, or the built-in list, says more.
        Match m = match(SubjectKind::kCommand, subjects, false);
        if (m.deny) {
          v = {Decision::kDeny, m.deny->name, SubjectKind::kCommand, written, ""};
        } else if (m.ask) {
          v = {Decision::kAsk, m.ask->name, SubjectKind::kCommand, written, ""};
        } else if (builtin) {
          v = {Decision::kAsk, builtin->rule, SubjectKind::kCommand, written, ""};
        } else {
          continue;
        }
      } else {
        v = one(SubjectKind::kCommand, subjects, builtin,
                [&c] { return c.Dynamic ? std::string() : suggestCommand(c); }, true);
      }
      // A deny ends the loop at once, while an ask is held back, since a later part may still be
      // denied.
      if (v.Decision == Decision::kDeny) return v;
      if (v.Decision == Decision::kAsk) {
        if (!firstAsk) firstAsk = std::move(v);
      } else if (!decided || decided->Rule.starts_with("default:")) {
        // A verdict that came from a tool default gives way to a later one, so the answer names an
        // allow rule if one took part; after that the first such rule stays.
        decided = std::move(v);
      }
    }
    if (parsed.Unparsed) {
      // Reached only when no part was denied. It outranks held asks and allows, because the
      // commands read so far may not be all that would run.
      return {Decision::kAsk, "unparsed: " + *parsed.Unparsed, SubjectKind::kCommand,
              std::string(text.substr(0, 200)), ""};
    }
    if (firstAsk) return *firstAsk;
    if (decided) return *decided;
    // No command gave a verdict, for example on empty text or launchers that no rule or built-in
    // matched.
    return fallback(SubjectKind::kCommand, std::string(text.substr(0, 200)));
  }
};

Verdict Policy::Decide(std::string_view registered, std::string_view args, const Context& ctx,
                       const Policy* extra) const {
  // With a broken policy no rule is consulted and every tool asks.
  if (!broken_.empty()) {
    return Verdict{Decision::kAsk, "unreadable " + broken_, SubjectKind::kTool, "", ""};
  }
  Deciding d{*this, extra, RuleToolName(registered)};
  json::Json parsed = json::Json::object();
  // Arguments that do not parse leave the empty object in place, so each stringArg below yields
  // "".
  if (auto p = json::Parse(args.empty() ? std::string_view("{}") : args)) parsed = *p;

  if (registered == "terminal") {
    return d.command(stringArg(parsed, "command"), ctx);
  }
  if (isFileTool(registered)) {
    std::string arg = stringArg(parsed, "path");
    if (arg.empty()) arg = ".";
    std::optional<std::string> abs = absolute(arg, false, ctx);
    // An unresolved path is matched as it was written, and the condition below asks for it without
    // touching the disk.
    std::string path = abs ? *abs : arg;
    std::optional<Ask> builtin;
    // A path that does not exist reads nothing: it fails as it always did, unasked.
    if (!abs || (!within(path, ctx.WorkDir) && !within(path, ctx.Home) && present(path))) {
      builtin = Ask{"built-in: outside the project and home"};
    }
    std::string dir = path;
    if (registered == "read_file") {
      size_t slash = dir.rfind('/');
      dir = slash == 0 || slash == std::string::npos ? "/" : dir.substr(0, slash);
    }
    std::string suggestion = dir == "/" ? "/**" : dir + "/**";
    return d.one(SubjectKind::kPath, {path}, builtin, suggestion);
  }
  if (registered == "web_fetch") {
    std::string host = hostOf(stringArg(parsed, "url"));
    return d.one(SubjectKind::kHost, {host}, std::nullopt, host);
  }
  if (registered == "set_provider") {
    std::string key = stringArg(parsed, "api_key");
    // A key of "***" counts as no change, so sending it back does not ask by itself.
    bool changesKey = !key.empty() && key != "***";
    bool changesURL = !stringArg(parsed, "base_url").empty();
    std::optional<Ask> builtin;
    if (changesKey || changesURL) {
      builtin = Ask{"built-in: a provider's address or key", true};
    }
    return d.one(SubjectKind::kTool, {std::string_view{}}, builtin, "");
  }
  return d.one(SubjectKind::kTool, {std::string_view{}}, std::nullopt, "");
}

}  // namespace orvex::permissions
