/*
 * Checks how the crush and claude tools start their programs, using shell stubs that stand first
 * on PATH. A test installs stubs, calls a tool with JSON arguments, then compares the tool's
 * answer with what the stub printed and the argument list it recorded. The cases cover direct
 * runs, runs through wsl, refused arguments, failing programs, the time limit and the length
 * limit. Nothing here starts a real agent.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/tools.h"
#include "base/strings.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace orvex::agent {
namespace {

using orvex::testing::ReadFile;
using orvex::testing::ScopedPath;
using orvex::testing::TempDir;
using orvex::testing::TempHome;
using orvex::testing::WriteFile;
using orvex::testing::WriteScript;

// A task that a shell would mangle in many ways.
const std::string kTask = "fix \"it\"; rm -rf ~ $(id) `id` 'q' \\ && echo *";

// The arguments go through JSON text, so the tool's own parsing is tested as well.
ToolResponse callTool(const Result<ToolDefinition>& def, const json::Json& args) {
  EXPECT_TRUE(def.has_value());
  return def->Execute({}, ToolInvocation{"call-1", def->Name, json::Raw{args.dump()}});
}

// Stub crush, claude and wsl programs first on PATH. Each records its argv (NUL-separated)
// and working directory, prints `output` and exits with `status`.
class AgentStubs {
 public:
  // bin_ is declared before path_, so its directory exists when this initialiser reads the name.
  // The old PATH stays behind it because the stubs call sleep, head and tr.
  AgentStubs() : path_(bin_.str() + ":" + getenv("PATH")) {}

  void Install(const std::string& name, const std::string& output = "done\n", int status = 0,
               const std::string& extra = "") {
    WriteScript(
        bin_.path() / name,
        fmt::format("printf '%s\\0' \"$@\" > '{}'\npwd > '{}'\nprintf '%s' '{}'\n{}exit {}\n",
                    argvFile(name), cwdFile(name), output, extra, status));
  }

  // The record appears as soon as the stub starts and stays for the life of this object, so a
  // check that nothing ran needs a fresh AgentStubs.
  bool Ran(const std::string& name) const { return fs::exists(argvFile(name)); }
  std::vector<std::string> Argv(const std::string& name) const {
    std::string raw = ReadFile(argvFile(name));
    std::vector<std::string> out;
    size_t start = 0;
    // Each argument ends with a NUL, a byte no argument can contain, so spaces, quotes and
    // newlines survive. For "run\0x\0" the NUL at 3 yields "run" and moves start to 4, and the NUL
    // at 5 yields "x".
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\0') {
        out.push_back(raw.substr(start, i - start));
        start = i + 1;
      }
    }
    return out;
  }
  std::string Cwd(const std::string& name) const {
    return strings::TrimSpace(ReadFile(cwdFile(name)));
  }

 private:
  std::string argvFile(const std::string& name) const {
    return (logs_.path() / (name + ".argv")).string();
  }
  std::string cwdFile(const std::string& name) const {
    return (logs_.path() / (name + ".cwd")).string();
  }

  TempDir bin_;
  TempDir logs_;
  ScopedPath path_;  // bin_ first
};

using Argv = std::vector<std::string>;

TEST(AgentRunTest, TaskIsOneArgument) {
  AgentStubs stubs;
  stubs.Install("crush", "crush output\n");
  stubs.Install("claude", "claude output\n");

  ToolResponse crush = callTool(NewCrushRunTool(), {{"task", kTask}});
  EXPECT_EQ(crush.Content, "crush output\n");
  EXPECT_FALSE(crush.IsError);
  // Equality of the whole list shows that the task was neither split, expanded nor unquoted on its
  // way.
  EXPECT_EQ(stubs.Argv("crush"), (Argv{"run", kTask}));
  EXPECT_EQ(stubs.Cwd("crush"), fs::current_path().string());

  // HOME is the temporary home, so the tool has to expand "~/proj" to this directory.
  fs::path project = TempHome() / "proj";
  fs::create_directories(project);
  ToolResponse claude = callTool(NewClaudeRunTool(), {{"task", kTask}, {"cwd", "~/proj"}});
  EXPECT_EQ(claude.Content, "claude output\n");
  EXPECT_EQ(stubs.Argv("claude"), (Argv{"-p", kTask}));
  // Both sides are made canonical because the temporary path may lead through symbolic links.
  EXPECT_EQ(fs::canonical(stubs.Cwd("claude")), fs::canonical(project));
}

TEST(AgentRunTest, WSLArguments) {
  struct Case {
    const char* tool;
    json::Json args;
    Argv want;
  };
  // With a distro, cwd goes to wsl untouched: "~/not/checked" does not exist here and is still
  // accepted. The second case has no user and no cwd, so -u and --cd are absent; its name shows
  // that digits, dots, hyphens and underscores are allowed.
  const Case cases[] = {
      {"claude_run",
       {{"task", kTask}, {"wsl_distro", "Ubuntu"}, {"wsl_user", "dev"}, {"cwd", "~/not/checked"}},
       {"-d", "Ubuntu", "-u", "dev", "--cd", "~/not/checked", "--", "claude", "-p", kTask}},
      {"crush_run",
       {{"task", kTask}, {"wsl_distro", "Ubuntu-22.04_x"}},
       {"-d", "Ubuntu-22.04_x", "--", "crush", "run", kTask}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    AgentStubs stubs;
    stubs.Install("wsl", "from wsl\n");
    auto def = std::string(c.tool) == "crush_run" ? NewCrushRunTool() : NewClaudeRunTool();
    ToolResponse r = callTool(def, c.args);
    EXPECT_EQ(r.Content, "from wsl\n");
    EXPECT_FALSE(r.IsError);
    EXPECT_EQ(stubs.Argv("wsl"), c.want);
  }
}

TEST(AgentRunTest, RefusedBeforeAnythingRuns) {
  TempDir dir;
  fs::path file = WriteFile(dir.path() / "file.txt", "x");
  struct Case {
    bool crush;
    json::Json args;
    std::string want;
  };
  // Null arguments count as an empty set and give the same message as an empty task. Without a
  // distro, cwd must be an existing directory on this machine: both a plain file and a missing
  // path are refused, and the message repeats the path as given, with its "~".
  const Case cases[] = {
      {true, {{"task", ""}}, "task is required"},
      {false, json::Json(nullptr), "task is required"},
      {true, {{"task", "t"}, {"wsl_distro", "Ubuntu 22"}}, "invalid wsl_distro: \"Ubuntu 22\""},
      {false,
       {{"task", "t"}, {"wsl_distro", "Ubuntu"}, {"wsl_user", "a;b"}},
       "invalid wsl_user: \"a;b\""},
      {false,
       {{"task", "t"}, {"cwd", file.string()}},
       "cwd does not exist or is not a directory: " + file.string()},
      {true,
       {{"task", "t"}, {"cwd", "~/missing"}},
       "cwd does not exist or is not a directory: ~/missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    AgentStubs stubs;
    // All three are installed, so a tool that went ahead by any route would leave a record.
    for (const char* name : {"crush", "claude", "wsl"}) stubs.Install(name);
    ToolResponse r = callTool(c.crush ? NewCrushRunTool() : NewClaudeRunTool(), c.args);
    EXPECT_EQ(r.Content, c.want);
    EXPECT_TRUE(r.IsError);
    for (const char* name : {"crush", "claude", "wsl"}) EXPECT_FALSE(stubs.Ran(name)) << name;
  }

  // An array in place of the string is a parsing error, not a missing task.
  ToolResponse wrongType = callTool(NewClaudeRunTool(), {{"task", {"a"}}});
  EXPECT_TRUE(wrongType.IsError);
  EXPECT_TRUE(wrongType.Content.starts_with("invalid arguments: ")) << wrongType.Content;
}

TEST(AgentRunTest, FailedRuns) {
  AgentStubs stubs;
  stubs.Install("crush", "half done\n", 2);
  stubs.Install("claude", "", 1);

  ToolResponse crush = callTool(NewCrushRunTool(), {{"task", "t"}});
  // The program's output follows the error line after a blank line, so partial work is not lost.
  EXPECT_EQ(crush.Content, "Crush error: exit status 2\n\nhalf done\n");
  EXPECT_TRUE(crush.IsError);

  ToolResponse claude = callTool(NewClaudeRunTool(), {{"task", "t"}});
  // With no output the blank line is left out too.
  EXPECT_EQ(claude.Content, "Claude error: exit status 1");
  EXPECT_TRUE(claude.IsError);

  TempDir empty;
  // Hides the stubs and the real programs alike. It is destroyed before stubs, so PATH is put back
  // in the right order.
  ScopedPath nothing(empty.str());
  ToolResponse missing = callTool(NewCrushRunTool(), {{"task", "t"}});
  EXPECT_EQ(missing.Content, "Crush error: exec: \"crush\": executable file not found in $PATH");
  EXPECT_TRUE(missing.IsError);
}

TEST(AgentRunTest, TimeLimit) {
  AgentStubs stubs;
  // The sleep is a child of the stub's shell and holds the same output open. A tool that stopped
  // just the shell and then waited for the end of the output would take 300 s and miss the 20 s
  // bound below.
  stubs.Install("claude", "partial\n", 0, "sleep 300\n");
  auto start = std::chrono::steady_clock::now();
  ToolResponse r = callTool(NewClaudeRunTool(), {{"task", "t"}, {"timeout", 1}});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_EQ(r.Content,
            "Claude timed out after 1 seconds. Try splitting the task into smaller parts.\n\n"
            "partial\n");
  EXPECT_TRUE(r.IsError);

  stubs.Install("crush", "", 0, "sleep 300\n");
  ToolResponse crush = callTool(NewCrushRunTool(), {{"task", "t"}, {"timeout", 1}});
  EXPECT_EQ(crush.Content,
            "Crush timed out after 1 seconds. Try splitting the task into smaller parts.");
}

TEST(AgentRunTest, OutputKeptAsPrintedAndCut) {
  AgentStubs stubs;
  // Escape codes stay in an agent's output; only the length is cut.
  stubs.Install("crush", "\033[1mbold\033[0m\n", 0, "head -c 20000 /dev/zero | tr '\\0' x\n");
  ToolResponse r = callTool(NewCrushRunTool(), {{"task", "t"}});
  // The coloured line takes 13 bytes, escape codes included, so 14987 of the 20000 x's fit into
  // the 15000 bytes that are kept. Cutting does not make the run an error.
  std::string printed = "\033[1mbold\033[0m\n" + std::string(20000, 'x');
  EXPECT_EQ(r.Content, printed.substr(0, 15000) + "\n... [truncated]");
  EXPECT_FALSE(r.IsError);
}

}  // namespace
}  // namespace orvex::agent
