// The command tree: records, attachment order, usage errors and their exit statuses, help,
// and completion candidates.
#include <gtest/gtest.h>

#include "commands/commands_internal.h"
#include "skills/skills.h"
#include "unit/commands/cli_fixture.h"

namespace orvex::commands {
namespace {

// Keeps the order in which the children are stored, so comparing the result also checks attachment
// order. It yields the bare name: a command whose use is "install [tool]" appears as "install".
std::vector<std::string> names(const CommandSpec& cmd) {
  std::vector<std::string> out;
  for (const auto* c : cmd.children) out.push_back(c->name());
  return out;
}

// An empty path stands for the root. The table covers use and short text, while the name lists at
// the end compare complete vectors, so a missing, extra or reordered command fails there.
TEST(CommandTree, RecordsAsDocumentedInAttachmentOrder) {
  struct Case {
    std::vector<std::string> path;
    std::string use, short_;
  } cases[] = {
      {{}, "orvex", "Orvex is your AI-powered development companion"},
      {{"config"}, "config", "Show/print config"},
      {{"doctor"}, "doctor", "Diagnose issues (scan + config check + connectivity)"},
      {{"install"}, "install [tool]", "Install missing tools"},
      {{"install-shortcuts"},
       "install-shortcuts",
       "Create Desktop + Start Menu shortcuts (Windows only) and add Orvex to PATH"},
      {{"lsp"}, "lsp", "LSP management"},
      {{"lsp", "scan"}, "scan", "Scan for installed LSPs"},
      {{"lsp", "install"}, "install [name]", "Install LSP server(s)"},
      {{"mcp"}, "mcp", "MCP management"},
      {{"mcp", "config"}, "config", "Generate MCP configs for Crush + Claude Code"},
      {{"mcp", "scan"}, "scan", "Scan available MCP servers"},
      {{"scan"}, "scan", "Run system scan and print results table"},
      {{"setup"}, "setup", "Run first-run wizard (profiler)"},
      {{"skills"}, "skills", "Skills management"},
      {{"skills", "list"}, "list", "List installed skills"},
      {{"skills", "init"}, "init", "Install built-in skills"},
      {{"skills", "show"}, "show [name]", "Show skill details"},
      {{"skills", "generate"}, "generate [name] [description]", "AI-generate a skill"},
      {{"skills", "deploy"}, "deploy", "Deploy skills to Crush/Claude Code"},
      {{"skills", "delete"}, "delete [name]", "Delete a skill"},
      {{"update"}, "update [tool]", "Check and apply updates"},
      {{"version"}, "version", "Print version info"},
  };
  for (const auto& c : cases) {
    // The assertion has to stop the test on a null result, because the next lines dereference it.
    const CommandSpec* cmd = findCommand(c.path);
    ASSERT_NE(cmd, nullptr) << c.use;
    EXPECT_EQ(cmd->use, c.use);
    EXPECT_EQ(cmd->short_, c.short_);
    std::string help = helpText(c.path);
    // The root's help is searched for its long text, that of the other commands for their short
    // text.
    EXPECT_NE(help.find(c.path.empty() ? cmd->long_ : c.short_), std::string::npos) << help;
  }
  EXPECT_EQ(rootCommand().long_,
            "Orvex - A modern development environment with AI assistance, tool management, and "
            "seamless desktop integration.");
  // The help and completion commands come after the others and are not in the table above, so this
  // list is what checks that they are attached.
  EXPECT_EQ(names(rootCommand()),
            (std::vector<std::string>{"config", "doctor", "install", "install-shortcuts", "lsp",
                                      "mcp", "scan", "setup", "skills", "update", "version", "help",
                                      "completion"}));
  EXPECT_EQ(names(lspCommand()), (std::vector<std::string>{"scan", "install"}));
  EXPECT_EQ(names(mcpCommand()), (std::vector<std::string>{"config", "scan"}));
  EXPECT_EQ(names(skillsCommand()),
            (std::vector<std::string>{"list", "init", "show", "generate", "deploy", "delete"}));
}

TEST(CommandTree, UsageErrorsComeBeforeAnyActionWithStatusTwo) {
  // Some cases depend on how words are resolved. After "--", scan is no longer looked up as a
  // command and is reported as an unknown one for the root. In "--json scan" the flag is refused
  // because it stands before the command it belongs to, yet the usage shown is that of scan. For
  // "--bogus=1" the message names the flag without its value.
  struct Case {
    std::vector<std::string> args;
    std::string error;  // the first line on standard error
    std::string usage;  // the usage line that follows
  } cases[] = {
      {{"install", "git", "node"},
       "accepts between 0 and 1 arg(s), received 2",
       "orvex install [tool] [flags]"},
      {{"update", "a", "b"},
       "accepts between 0 and 1 arg(s), received 2",
       "orvex update [tool] [flags]"},
      {{"lsp", "install", "a", "b"},
       "accepts between 0 and 1 arg(s), received 2",
       "orvex lsp install [name] [flags]"},
      {{"skills", "show"}, "accepts 1 arg(s), received 0", "orvex skills show [name] [flags]"},
      {{"skills", "delete", "a", "b"},
       "accepts 1 arg(s), received 2",
       "orvex skills delete [name] [flags]"},
      {{"skills", "generate", "x"},
       "accepts 2 arg(s), received 1",
       "orvex skills generate [name] [description] [flags]"},
      {{"completion"}, "accepts 1 arg(s), received 0", "orvex completion [bash|zsh|fish] [flags]"},
      {{"completion", "tcsh"},
       "invalid argument \"tcsh\" for \"orvex completion\"",
       "orvex completion [bash|zsh|fish] [flags]"},
      {{"frobnicate"}, "unknown command \"frobnicate\" for \"orvex\"", "orvex [flags]"},
      {{"--", "scan"}, "unknown command \"scan\" for \"orvex\"", "orvex [flags]"},
      {{"--bogus-flag"}, "unknown flag: --bogus-flag", "orvex [flags]"},
      {{"scan", "--bogus=1"}, "unknown flag: --bogus", "orvex scan [flags]"},
      {{"skills", "list", "-z"}, "unknown shorthand flag: 'z' in -z", "orvex skills list [flags]"},
      {{"--json", "scan"}, "unknown flag: --json", "orvex scan [flags]"},
      {{"--port=abc"},
       "invalid argument \"abc\" for \"--port\" flag: not an integer",
       "orvex [flags]"},
      {{"help", "nope"}, "unknown help topic \"nope\"", "orvex help [command] [flags]"},
  };
  for (const auto& c : cases) {
    // A new Cli for each case means that desktopRuns starts empty, so the last check speaks for
    // this case alone.
    Cli cli;
    auto r = cli.Run(c.args);
    EXPECT_EQ(r.status, kExitUsage) << c.error;
    EXPECT_EQ(r.out, "") << c.error;
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "Error: " + c.error);
    // The newlines on both sides make this match a complete line, so a longer or shorter usage
    // text does not pass.
    EXPECT_NE(r.err.find("\nUsage: " + c.usage + "\n"), std::string::npos) << r.err;
    // The root's action starts the desktop, so a usage error at the root must be found before that
    // action is called.
    EXPECT_TRUE(cli.desktopRuns.empty());
  }
}

TEST(CommandTree, HelpAndGroupsExitZero) {
  // Help is reached in several ways: a flag before or after the command, the help command, or a
  // group named without a subcommand. The spacing in the expected lines is part of the check,
  // since descriptions start three columns after the longest entry. "--port int" has 10 characters
  // and 3 spaces after it, while "--no-open" has 9 and gets 4.
  struct Case {
    std::vector<std::string> args;
    std::string want;  // a line of the help printed
  } cases[] = {
      {{"config"}, "  orvex config [flags]\n"},
      {{"lsp"}, "  orvex lsp [command]\n"},
      {{"mcp", "whatever"}, "  orvex mcp [command]\n"},  // any arguments: its help
      {{"skills"}, "  generate   AI-generate a skill\n"},
      {{"--help"}, "      --port int   HTTP port for the desktop server (default 8080)\n"},
      {{"-h"},
       "  install-shortcuts   Create Desktop + Start Menu shortcuts (Windows only) and add "
       "Orvex to PATH\n"},
      {{"scan", "--help"}, "      --json   Output results as JSON\n"},
      {{"--help", "update"}, "      --check   Check only, don't update\n"},
      {{"install", "-h"}, "      --yes    Skip confirmation\n"},
      {{"help", "skills", "show"}, "  orvex skills show [name] [flags]\n"},
      {{"help"}, "Use \"orvex [command] --help\" for more information about a command.\n"},
      {{"skills", "show", "--help"}, "      --no-open    Don't open browser on startup\n"},
  };
  for (const auto& c : cases) {
    Cli cli;
    auto r = cli.Run(c.args);
    // Indexing the first argument is valid only because every case has at least one.
    EXPECT_EQ(r.status, kExitOK) << c.args[0];
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find(c.want), std::string::npos) << r.out;
  }
}

// One Cli serves all the runs here, so the single desktop run counted at the end also shows that
// none of the earlier commands started the desktop.
TEST(CommandTree, PersistentFlagsAreAcceptedEverywhereAndWordsAfterACommandAreArguments) {
  Cli cli;
  auto v = cli.Run({"version", "--port=9000", "--no-open", "extra"});
  EXPECT_EQ(v.status, kExitOK) << v.err;
  // Searching backwards from position 0 can match only at the start, so this tests a prefix.
  EXPECT_EQ(v.out.rfind("Version:     0.8.0\n", 0), 0u);
  // In the form "--port 9000" the number must be consumed as the flag's value. Otherwise it would
  // be taken for the name of a command.
  EXPECT_EQ(cli.Run({"--port", "9000", "--no-open=true", "version"}).status, kExitOK);

  // A skill called like a command is still a skill: the root's commands are not looked up
  // below another command.
  auto r = cli.Run({"skills", "show", "scan"});
  EXPECT_EQ(r.status, kExitFailed);
  EXPECT_EQ(r.err, "Error: skill 'scan' not found\n");
  // After "--" a word that looks like a flag is an argument.
  r = cli.Run({"skills", "show", "--", "--x"});
  EXPECT_EQ(r.err, "Error: skill '--x' not found\n");

  // The root action receives every argument as given.
  r = cli.Run({"--no-open", "--port=0", "--port", "7"});
  EXPECT_EQ(r.status, kExitOK) << r.err;
  ASSERT_EQ(cli.desktopRuns.size(), 1u);
  EXPECT_EQ(cli.desktopRuns[0].raw,
            (std::vector<std::string>{"--no-open", "--port=0", "--port", "7"}));
}

// The status separates two kinds of failure. "lsp install" accepts zero or one argument, so
// leaving out the name passes the count check, and it is the action that refuses it, with
// kExitFailed rather than kExitUsage.
TEST(CommandTree, ActionErrorsExitOneWithTheirText) {
  Cli cli;
  auto r = cli.Run({"lsp", "install"});
  EXPECT_EQ(r.status, kExitFailed);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: server name required\n");
  // Control characters of an argument are not written to the terminal as they are.
  r = cli.Run({"skills", "show", "\x1b[2Jx"});
  EXPECT_EQ(r.err, "Error: skill '\\x1b[2Jx' not found\n");
}

TEST(CliCompletion, CandidatesFollowTheTree) {
  // These must exist before the table is checked, because the candidates for "skills show" and
  // "skills delete" are the names of stored skills.
  ASSERT_TRUE(skills::Create({.Name = "alpha-one", .Description = "A", .Content = "x"}));
  ASSERT_TRUE(skills::Create({.Name = "beta", .Description = "B", .Content = "x"}));
  using V = std::vector<std::string>;
  // The last word is the one being completed, and an empty last word asks for everything that fits
  // there. In "--port 9000 ve" the number is skipped as the flag's value, so "ve" still completes
  // a root command. After "skills show beta" nothing is offered, since the command takes one
  // argument. For "update --" the command's own flags follow the general ones.
  struct Case {
    V words;
    V want;
  } cases[] = {
      {{"sk"}, {"skills"}},
      {{"in"}, {"install", "install-shortcuts"}},
      {{"skills", ""}, {"list", "init", "show", "generate", "deploy", "delete"}},
      {{"skills", "show", ""}, {"alpha-one", "beta"}},
      {{"skills", "delete", "al"}, {"alpha-one"}},
      {{"skills", "show", "beta", ""}, {}},  // the one argument is there
      {{"install", "cl"}, {"claude"}},
      {{"update", "st"}, {"starship"}},
      {{"lsp", "install", "gop"}, {"gopls"}},
      {{"update", "--"}, {"--help", "--no-open", "--port", "--check", "--json"}},
      {{"completion", ""}, {"bash", "zsh", "fish"}},
      {{"--port", "9000", "ve"}, {"version"}},
      {{"help", "sk"}, {"skills"}},
      {{"nothing-like-it"}, {}},
  };
  for (const auto& c : cases) {
    // Calling back() requires a non-empty word list, so a new case needs at least one word, even
    // if it is empty.
    EXPECT_EQ(completeWords(c.words), c.want) << c.words.back();
  }
  Cli cli;
  // This is the entry point that the shell scripts call. It prints the candidates with a newline
  // after the name, and is not among the root's listed children.
  auto r = cli.Run({"__complete", "skills", "sh"});
  EXPECT_EQ(r.status, kExitOK);
  EXPECT_EQ(r.out, "show\n");
}

// The command must print exactly what completionScript returns. The separate checks then pin the
// few lines each shell needs to register the completion.
TEST(CliCompletion, ScriptsForThreeShells) {
  Cli cli;
  for (std::string shell : {"bash", "zsh", "fish"}) {
    auto r = cli.Run({"completion", shell});
    EXPECT_EQ(r.status, kExitOK);
    EXPECT_NE(r.out.find("orvex __complete"), std::string::npos) << shell;
    EXPECT_EQ(r.out, completionScript(shell, "orvex"));
  }
  EXPECT_NE(completionScript("bash", "orvex").find("complete -F _orvex_complete orvex\n"),
            std::string::npos);
  // For zsh the #compdef line has to be the very first one, so the search is limited to position
  // 0.
  EXPECT_NE(completionScript("zsh", "orvex").rfind("#compdef orvex\n", 0), std::string::npos);
  // The dash in the program name becomes an underscore in the function name.
  EXPECT_NE(completionScript("bash", "my-orvex").find("_my_orvex_complete"), std::string::npos);
  // An unknown shell gives an empty script here. On the command line "completion tcsh" is already
  // refused as a usage error.
  EXPECT_EQ(completionScript("tcsh", "orvex"), "");
}

TEST(CliOutput, PaddingRulesAndMarks) {
  // This text has 11 code points, more than the width of 10, and comes back whole: pad never cuts.
  // The next one has 9 code points and gets one space, although its 11 bytes would already exceed
  // the width if bytes were counted.
  EXPECT_EQ(pad("✓ installed", 10), "✓ installed");
  EXPECT_EQ(pad("✗ missing", 10), "✗ missing ");  // code points, not bytes
  EXPECT_EQ(pad("", 3), "   ");
  // Default output options draw the line with plain dashes, and box selects the line-drawing
  // character. The number is the count of characters, not bytes.
  EXPECT_EQ(rule({}, 3), "---");
  EXPECT_EQ(rule({.color = false, .box = true}, 3), "───");
  EXPECT_EQ(marked({}, "✓ ok"), "✓ ok");
  // Only the mark is wrapped in colour codes. The trailing space is kept, so a cell that was
  // already padded keeps its visible width. Text without a mark comes back unchanged even with
  // colour on.
  EXPECT_EQ(marked({.color = true, .box = true}, "✗ missing "), "\x1b[31m✗\x1b[0m missing ");
  EXPECT_EQ(marked({.color = true, .box = true}, "plain"), "plain");
  // Tab is 0x09 and delete is 0x7f; each is written as a backslash, an x and two hex digits, so
  // the zero in 09 must be kept.
  EXPECT_EQ(printable("a\tb\x7f"), "a\\x09b\\x7f");
  // An empty string means that the number of arguments is accepted; otherwise the result is the
  // message to show.
  EXPECT_EQ(checkArgs(rangeArgs(0, 1), 1), "");
  EXPECT_EQ(checkArgs(noArgs(), 1), "accepts 0 arg(s), received 1");
  EXPECT_EQ(checkArgs(anyArgs(), 99), "");
}

}  // namespace
}  // namespace orvex::commands
