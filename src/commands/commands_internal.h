// Module-internal parts of commands: the command records, the tree that parses them, what
// the actions reach (injected by tests), and the text helpers of their output.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "installer/installer.h"
#include "platform/shell_integration.h"
#include "profiler/profiler.h"
#include "updater/updater.h"

namespace orvex::commands {

// Exit statuses.
inline constexpr int kExitOK = 0;
inline constexpr int kExitFailed = 1;  // the action failed
// A wrong command line exits like any failed command (1): scripts that test for 1 keep working.
inline constexpr int kExitUsage = 1;  // the command line was wrong; nothing ran

// How output looks: colours only on a terminal without NO_COLOR (and not TERM=dumb); box
// drawing (the rules under table headers) under the same condition, "-" otherwise.
struct Style {
  bool color = false;
  bool box = false;
};
Style styleFor(int fd);

// What the actions reach. Execute uses the real ones; tests replace them.
struct Context {
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
  Style style;
  // doctor's connectivity checks: the MiniMax API base, then the OpenAI API base.
  std::vector<std::string> doctorAddresses;
  std::chrono::milliseconds doctorTimeout{5000};
  updater::Settings updates;
  installer::Sources sources;
  // The wizard and the key question (profiler), and whether standard input is a console.
  std::function<Result<config::OrvexConfig>()> runSetup;
  profiler::KeyQuestion askKey;
  std::function<bool()> interactive;
  // The desktop launcher of the root command.
  std::function<Status(const config::OrvexConfig&, const std::vector<std::string>&)> runDesktop;
  // install-shortcuts: the host's shell integration and the running executable.
  std::function<Result<std::unique_ptr<platform::ShellIntegration>>()> shell;
  std::function<Result<std::string>()> executable;
  // The program name completion scripts call back.
  std::string program = "orvex";
};

// The real context: standard output and error, the host's facilities.
Context defaultContext();

// Positional-argument rules.
struct ArgRule {
  enum Kind { kAny, kNone, kExact, kRange } kind = kAny;
  int min = 0;
  int max = 0;
};
inline ArgRule anyArgs() { return {}; }
inline ArgRule noArgs() { return {ArgRule::kNone, 0, 0}; }
inline ArgRule exactArgs(int n) { return {ArgRule::kExact, n, n}; }
inline ArgRule rangeArgs(int min, int max) { return {ArgRule::kRange, min, max}; }
// The parser's text for a count that breaks the rule ("accepts 1 arg(s), received 0",
// "accepts between 0 and 1 arg(s), received 2"), or empty.
std::string checkArgs(const ArgRule& rule, size_t count);

struct FlagSpec {
  std::string name;  // without the dashes
  std::string help;
};

// One run of a command: its positional arguments and flags, and the whole argument list.
struct Invocation {
  Context& ctx;
  std::vector<std::string> args;
  std::map<std::string, bool, std::less<>> flags;
  std::vector<std::string> raw;  // every argument after the program name

  std::ostream& out() const { return *ctx.out; }
  std::ostream& err() const { return *ctx.err; }
  bool Flag(std::string_view name) const {
    auto it = flags.find(name);
    return it != flags.end() && it->second;
  }
};

using Action = std::function<Status(Invocation&)>;

// A command record. The first word of `use` is its name.
struct CommandSpec {
  std::string use;
  std::string short_;
  std::string long_;
  ArgRule args;
  std::vector<FlagSpec> flags;
  Action action;  // empty: the command prints its help
  std::vector<const CommandSpec*> children;
  // The values the positional argument may take, when it may take no others.
  std::vector<std::string> choices;
  // Candidates for completing the positional argument (cheap to compute).
  std::function<std::vector<std::string>()> complete;

  std::string name() const { return use.substr(0, use.find(' ')); }
};

// An error of the command line found by an action (exit status 1, with the usage line).
Error usageError(std::string message);
// An error the action has already reported in its own words: exit status 1, nothing more
// printed.
Error reportedError();

// The records, one per file, attached in this order under the root.
const CommandSpec& rootCommand();
const CommandSpec& completionCommand();
const CommandSpec& configCommand();
const CommandSpec& doctorCommand();
const CommandSpec& helpCommand();
const CommandSpec& installCommand();
const CommandSpec& installShortcutsCommand();
const CommandSpec& lspCommand();
const CommandSpec& mcpCommand();
const CommandSpec& scanCommand();
const CommandSpec& setupCommand();
const CommandSpec& skillsCommand();
const CommandSpec& updateCommand();
const CommandSpec& versionCommand();

// Parses args (without the program name) against the tree and runs the chosen command.
// Returns the exit status.
int run(const std::vector<std::string>& args, Context& ctx);

// The help of the command at `path` (names below the root), and its one-line usage.
std::string helpText(const std::vector<std::string>& path);
std::string useLine(const std::vector<std::string>& path);

// The command at `path`, or null.
const CommandSpec* findCommand(const std::vector<std::string>& path);

// Completion candidates for the words typed after the program name; the last word is the
// one being completed (possibly empty).
std::vector<std::string> completeWords(const std::vector<std::string>& words);
// The completion script for "bash", "zsh" or "fish"; empty for another shell.
std::string completionScript(std::string_view shell, std::string_view program);

// The root action's configuration: loads it, or on a first run asks the wizard (at a
// console) or takes the defaults. An error carries the text the root prints ("Config load
// error: ...", "Setup error: ...", "Save error: ...").
Result<config::OrvexConfig> loadOrSetup(Context& ctx);

// The steps of install-shortcuts (the command's action).
Status installShortcuts(Invocation& inv);
Status copyFile(const std::string& src, const std::string& dst);

// Output helpers.
// Left-aligned in `width` code points (as the system's printf-style %-Ns pads).
std::string pad(std::string_view s, size_t width);
// The rule under a table header: n box-drawing characters, or n '-' without box drawing.
std::string rule(const Style& st, size_t n);
// "✓"/"✗"/"⟳" at the start of text, coloured when the style has colours.
std::string marked(const Style& st, std::string_view text);
// A text given on the command line as it is safe to echo: control characters escaped.
std::string printable(std::string_view text);

}  // namespace orvex::commands
