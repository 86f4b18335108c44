// The command tree: the records attached to CLI11 apps, the parse, the argument rules, the
// help texts and completion. Only this file knows CLI11.
#include <CLI/CLI.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <ostream>

#include "base/strings.h"
#include "commands/commands_internal.h"

namespace orvex::commands {
namespace {

// Errors of the command line itself, told apart from an action's failure by their code.
class CliCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "orvex-cli"; }
  std::string message(int c) const override { return c == 1 ? "usage" : "reported"; }
};
// Error codes compare their categories by address, so both codes have to share this one instance
// for the tests in run to match.
const CliCategory& cliCategory() {
  static const CliCategory c;
  return c;
}
// The values start at 1 because an error_code of 0 counts as no error.
std::error_code usageCode() { return {1, cliCategory()}; }
std::error_code reportedCode() { return {2, cliCategory()}; }

constexpr std::string_view kPortHelp = "HTTP port for the desktop server";
constexpr std::string_view kNoOpenHelp = "Don't open browser on startup";

// One record attached to its CLI11 app, with the storage of what the parse found.
struct Node {
  const CommandSpec* spec = nullptr;
  // Not owned: CLI11 owns the apps of the subcommands, and the root's app is a local of run.
  CLI::App* app = nullptr;
  std::vector<std::string> path;  // names below the root
  // Held by pointer so that a node keeps its address while the vector grows; CLI11 writes into its
  // fields during the parse.
  std::vector<std::unique_ptr<Node>> children;
  // Filled by the parse, then extended by run with the words that stood after "--".
  std::vector<std::string> args;
  // A map leaves its elements where they are when others are added, so the references given to
  // add_flag stay valid.
  std::map<std::string, bool, std::less<>> flags;
  bool help = false;
};

// Binds the node's fields to the app by reference and goes down the tree. The node must therefore
// stay at its address until the parse is over and its results are read.
void attach(Node& node, CLI::App& app) {
  node.app = &app;
  // CLI11's own help flag would leave the parse by an exception and print its own text. Without
  // it, help is a plain bool that run looks at once it knows the command.
  app.set_help_flag("");
  app.add_flag("-h,--help", node.help);
  // The root gets no positional option, so a stray word there ends among the remaining ones and is
  // reported as an unknown command.
  if (!node.path.empty()) {
    // Words after a command are its arguments: never a command of a level above.
    app.add_option("args", node.args)->expected(0, CLI::detail::expected_max_vector_size);
    app.fallthrough();  // the root's flags are accepted everywhere
  }
  for (const FlagSpec& f : node.spec->flags) {
    // The entry is made before its reference is taken, and it stays in the map as false when the
    // flag is not given.
    node.flags[f.name] = false;
    app.add_flag("--" + f.name, node.flags[f.name], f.help);
  }
  // At most one child may be chosen at each level, which is what lets run follow a single chain;
  // none is allowed too.
  if (!node.spec->children.empty()) app.require_subcommand(0, 1);
  for (const CommandSpec* child : node.spec->children) {
    auto n = std::make_unique<Node>();
    n->spec = child;
    n->path = node.path;
    n->path.push_back(child->name());
    CLI::App* sub = app.add_subcommand(child->name(), child->short_);
    // The node can be attached before it joins its parent, because the move below transfers the
    // pointer and not the node.
    attach(*n, *sub);
    node.children.push_back(std::move(n));
  }
}

const CommandSpec* childNamed(const CommandSpec& cmd, std::string_view name) {
  for (const CommandSpec* c : cmd.children) {
    if (c->name() == name) return c;
  }
  return nullptr;
}

// {"skills", "show"} becomes "orvex skills show"; an empty path is the root, plain "orvex".
std::string commandPath(const std::vector<std::string>& path) {
  std::string s = "orvex";
  for (const auto& p : path) s += " " + p;
  return s;
}

struct FlagLine {
  std::string left;
  std::string help;
};

std::string flagSection(std::vector<FlagLine> lines) {
  std::sort(lines.begin(), lines.end(), [](const FlagLine& a, const FlagLine& b) {
    return strings::TrimLeft(a.left, " -h,") < strings::TrimLeft(b.left, " -h,");
  });
  // The column is as wide as the longest entry of this section, so each section is aligned on its
  // own.
  size_t width = 0;
  for (const auto& l : lines) width = std::max(width, l.left.size());
  std::string out;
  for (const auto& l : lines) out += "  " + pad(l.left, width) + "   " + l.help + "\n";
  return out;
}

// The four leading blanks take the place of "-h, ", so that the long names line up under "--help".
std::vector<FlagLine> persistentFlags() {
  return {{"    --no-open", std::string(kNoOpenHelp)},
          {"    --port int", std::string(kPortHelp) + " (default 8080)"}};
}

// Prints a usage error: the message, the command's usage line and where to read more.
int reportUsage(Context& ctx, const std::string& message, const std::vector<std::string>& path) {
  *ctx.err << "Error: " << printable(message) << "\n"
           << "Usage: " << useLine(path) << "\n"
           << "Run '" << commandPath(path) << " --help' for more information.\n";
  return kExitUsage;
}

// An argument left over by the parse: an unknown flag or, at the root, an unknown command.
std::string extraMessage(const std::string& item) {
  // The value is cut off: "--foo=bar" is reported as "--foo". Without a '=' find gives npos and
  // the whole item is kept.
  if (strings::HasPrefix(item, "--")) return "unknown flag: " + item.substr(0, item.find('='));
  // The size test makes item[1] valid; a lone "-" goes on to the unknown command message.
  if (strings::HasPrefix(item, "-") && item.size() > 1) {
    return fmt::format("unknown shorthand flag: '{}' in {}", item[1], item);
  }
  return fmt::format("unknown command {} for \"orvex\"", Quote(item));
}

bool isInteger(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be used up, so "80a" is refused, as are an empty text and a number beyond
  // 64 bits. Whether the number fits a port is not checked here.
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

// An action returns this when its arguments are at fault: run knows the code and adds the usage
// line, with kExitUsage as the result.
Error usageError(std::string message) {
  return Error(ErrorKind::kInvalid, std::move(message), usageCode());
}

// Walks down from the root one name at a time. An empty path gives the root, and the first name
// that is no child gives null.
const CommandSpec* findCommand(const std::vector<std::string>& path) {
  const CommandSpec* cmd = &rootCommand();
  for (const auto& name : path) {
    cmd = childNamed(*cmd, name);
    if (cmd == nullptr) return nullptr;
  }
  return cmd;
}

std::string useLine(const std::vector<std::string>& path) {
  const CommandSpec* cmd = findCommand(path);
  if (cmd == nullptr) return commandPath(path);
  // The last name is left out because the command's own use text begins with it: {"skills",
  // "show"} gives "orvex skills" and then "show [name]", with " [flags]" at the end. The test for
  // an empty path is needed since end() - 1 would not exist.
  std::string parent = commandPath({path.begin(), path.empty() ? path.end() : path.end() - 1});
  std::string line = path.empty() ? cmd->use : parent + " " + cmd->use;
  return line + " [flags]";
}

std::string helpText(const std::vector<std::string>& path) {
  const CommandSpec* cmd = findCommand(path);
  if (cmd == nullptr) return {};
  std::string out = (cmd->long_.empty() ? cmd->short_ : cmd->long_) + "\n\nUsage:\n";
  bool hasChildren = !cmd->children.empty();
  // A command with an action and children, like the root, gets both usage lines; a mere group such
  // as mcp gets only the "[command]" one, and a leaf only its own.
  if (cmd->action || !hasChildren) out += "  " + useLine(path) + "\n";
  if (hasChildren) out += "  " + commandPath(path) + " [command]\n";
  if (hasChildren) {
    // A copy is sorted, since the record is shared and constant.
    std::vector<const CommandSpec*> list = cmd->children;
    std::sort(list.begin(), list.end(),
              [](const CommandSpec* a, const CommandSpec* b) { return a->name() < b->name(); });
    size_t width = 0;
    for (const auto* c : list) width = std::max(width, c->name().size());
    out += "\nAvailable Commands:\n";
    for (const auto* c : list) out += "  " + pad(c->name(), width) + "   " + c->short_ + "\n";
  }
  std::string name = path.empty() ? "orvex" : path.back();
  std::vector<FlagLine> local{{"-h, --help", "help for " + name}};
  for (const FlagSpec& f : cmd->flags) local.push_back({"    --" + f.name, f.help});
  // At the root these flags are its own and join the local list; below it they get a section of
  // their own.
  if (path.empty()) {
    for (auto& f : persistentFlags()) local.push_back(std::move(f));
  }
  out += "\nFlags:\n" + flagSection(local);
  if (!path.empty()) out += "\nGlobal Flags:\n" + flagSection(persistentFlags());
  if (hasChildren) {
    out += "\nUse \"" + commandPath(path) +
           " [command] --help\" for more information about a command.\n";
  }
  return out;
}

// Parses, finds the command reached, then checks in a fixed order: leftovers, --port, help,
// argument count, choices, action. Help comes before the argument rules so that "skills show
// --help" works without a name.
int run(const std::vector<std::string>& rawArgs, Context& ctx) {
  // Handled before the parse, which would refuse a line that is still being typed.
  if (!rawArgs.empty() && rawArgs[0] == "__complete") {
    for (const auto& c : completeWords({rawArgs.begin() + 1, rawArgs.end()})) *ctx.out << c << "\n";
    return kExitOK;
  }

  // Everything after "--" belongs to the command's arguments, whatever it looks like.
  auto dash = std::find(rawArgs.begin(), rawArgs.end(), "--");
  std::vector<std::string> parsed(rawArgs.begin(), dash);
  // The step past the dash is taken only when there is one, as there is nothing beyond end().
  std::vector<std::string> afterDash(dash == rawArgs.end() ? dash : dash + 1, rawArgs.end());

  CLI::App app{rootCommand().long_, "orvex"};
  // Unknown words are collected instead of thrown, so that extraMessage can word the error and the
  // usage line can name the command reached.
  app.allow_extras();
  // Taken as text, so that a bad number is reported below in this program's words and not in
  // CLI11's.
  std::vector<std::string> port;
  bool noOpen = false;
  app.add_option("--port", port, std::string(kPortHelp));
  app.add_flag("--no-open", noOpen, std::string(kNoOpenHelp));
  Node root;
  root.spec = &rootCommand();
  attach(root, app);

  try {
    // This overload of parse takes its words from the back of the vector, so they go in reversed.
    std::vector<std::string> reversed(parsed.rbegin(), parsed.rend());
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    // The exception does not tell which command was reached, so the usage line is the root's.
    return reportUsage(ctx, e.what(), {});
  }

  // Holds the path from the root to the deepest command found: root, skills and show for "skills
  // show x".
  std::vector<Node*> chain{&root};
  for (;;) {
    auto subs = chain.back()->app->get_subcommands();
    if (subs.empty()) break;
    Node* next = nullptr;
    for (auto& c : chain.back()->children) {
      if (c->app == subs.front()) next = c.get();
    }
    if (next == nullptr) break;
    chain.push_back(next);
  }
  Node* node = chain.back();
  // Appended after the parsed words, so "skills show -- -x" hands "-x" to show as its argument.
  node->args.insert(node->args.end(), afterDash.begin(), afterDash.end());

  for (const auto& item : app.remaining()) {
    if (item == "--") continue;
    return reportUsage(ctx, extraMessage(item), node->path);
  }
  for (const auto& p : port) {
    if (!isInteger(p)) {
      return reportUsage(
          ctx, fmt::format("invalid argument {} for \"--port\" flag: not an integer", Quote(p)),
          node->path);
    }
  }
  // The root's args can only come from behind a "--", as in "orvex -- foo"; they are refused like
  // any other unknown command.
  if (node->path.empty() && !node->args.empty()) {
    return reportUsage(ctx, extraMessage(node->args.front()), {});
  }

  // A help flag anywhere on the way asks for the help of the command reached.
  if (std::any_of(chain.begin(), chain.end(), [](const Node* n) { return n->help; })) {
    *ctx.out << helpText(node->path);
    return kExitOK;
  }

  const CommandSpec& spec = *node->spec;
  if (auto msg = checkArgs(spec.args, node->args.size()); !msg.empty()) {
    return reportUsage(ctx, msg, node->path);
  }
  if (!spec.choices.empty()) {
    for (const auto& a : node->args) {
      if (std::find(spec.choices.begin(), spec.choices.end(), a) == spec.choices.end()) {
        return reportUsage(
            ctx,
            fmt::format("invalid argument {} for {}", Quote(a), Quote(commandPath(node->path))),
            node->path);
      }
    }
  }
  if (!spec.action) {
    *ctx.out << helpText(node->path);
    return kExitOK;
  }

  Invocation inv{ctx, node->args, node->flags, rawArgs};
  Status st = spec.action(inv);
  // Flushed before an error is written, so that what the action printed comes out ahead of it.
  ctx.out->flush();
  if (st) return kExitOK;
  // The order of the tests matters: a usage error gets its usage line, one already reported stays
  // silent, and whatever is left is printed as a plain error.
  if (Is(st.error(), usageCode())) return reportUsage(ctx, st.error().message(), node->path);
  if (st.error().code() == reportedCode()) return kExitFailed;
  *ctx.err << "Error: " << printable(st.error().message()) << "\n";
  return kExitFailed;
}

// The text is a mere label: run tests the code and returns before it would print it.
Error reportedError() { return Error("reported", reportedCode()); }

// The last word is the one being typed, and those before it only settle the command: {"skills",
// "sh"} goes down to skills and offers "show". Unknown words before it raise no error.
std::vector<std::string> completeWords(const std::vector<std::string>& words) {
  if (words.empty()) return {};
  const std::string& cur = words.back();
  const CommandSpec* cmd = &rootCommand();
  std::vector<std::string> path;
  size_t positionals = 0;
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--port") {
      // Without this step the 80 of "--port 80" would count as an argument and stop the search for
      // commands. "--port=80" is a single word and is passed over by the test below.
      ++i;  // its value
      continue;
    }
    if (strings::HasPrefix(w, "-")) continue;
    // Once an argument has been seen, a later word is not taken for a command even if it has the
    // name of one.
    if (positionals == 0) {
      if (const CommandSpec* child = childNamed(*cmd, w)) {
        cmd = child;
        path.push_back(w);
        continue;
      }
    }
    ++positionals;
  }
  std::vector<std::string> candidates;
  if (strings::HasPrefix(cur, "-")) {
    candidates = {"--help", "--no-open", "--port"};
    for (const FlagSpec& f : cmd->flags) candidates.push_back("--" + f.name);
  } else {
    if (positionals == 0) {
      for (const CommandSpec* c : cmd->children) candidates.push_back(c->name());
    }
    // Values are offered only while another argument is accepted: with the rule of update, 0 to 1,
    // there is room after none and no more after one.
    bool room = cmd->args.kind == ArgRule::kAny ||
                static_cast<int>(positionals) < std::max(cmd->args.max, 0);
    if (room) {
      for (const auto& c : cmd->choices) candidates.push_back(c);
      if (cmd->complete) {
        for (auto& c : cmd->complete()) candidates.push_back(std::move(c));
      }
    }
  }
  std::vector<std::string> out;
  for (auto& c : candidates) {
    // Candidates keep their order, and a name that comes from two sources is offered once.
    if (strings::HasPrefix(c, cur) && std::find(out.begin(), out.end(), c) == out.end()) {
      out.push_back(std::move(c));
    }
  }
  return out;
}

}  // namespace orvex::commands
