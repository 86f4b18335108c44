/*
 * Runs real shell commands through the terminal tool and checks the text, error flag and meta of
 * each reply. Some tests call runTerminal directly, to choose the time limit, the guard or the
 * limiter; others go through callTool and so cover JSON decoding as well. The guard tests look at
 * commands that ask for elevated rights. The later ones check that a finished, timed-out or
 * cancelled command leaves no process behind, and that a shared cap refuses runs beyond its limit.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent_internal.h"
#include "agent/sudo.h"
#include "agent/tools.h"
#include "base/process.h"
#include "support/processes.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace orvex::agent {
namespace {

using orvex::testing::ReadFile;
using orvex::testing::ScopedPath;
using orvex::testing::TempDir;
using orvex::testing::WriteScript;

// Runs the tool the way a caller with JSON arguments would. A definition that failed to build is
// reported here, but the function goes on to use it.
ToolResponse callTool(const Result<ToolDefinition>& def, std::string args,
                      const ToolContext& ctx = {}) {
  EXPECT_TRUE(def.has_value());
  return def->Execute(ctx, ToolInvocation{"call-1", def->Name, json::Raw{std::move(args)}});
}

TEST(TerminalGuardTest, ElevatedTool) {
  struct Case {
    const char* command;
    const char* tool;  // "" when the command may run
  };
  // A tool name at the start of the command is reported as typed, so "SUDO" stays upper case,
  // while one found after a separator comes back in lower case. It has to be a whole word with
  // something after it: "pseudo ls", "sudoku --solve" and a bare "sudo" may all run.
  const Case cases[] = {
      {"sudo apt install x", "sudo"},
      {"  SUDO  ls  ", "SUDO"},
      {"Doas reboot", "Doas"},
      {"run0 systemctl restart x", "run0"},
      {"pkexec visudo", "pkexec"},
      {"make && sudo make install", "sudo"},
      {"echo $(sudo cat /etc/shadow)", "sudo"},
      {"ls | sudo tee /etc/x", "sudo"},
      {"true;doas ls", "doas"},
      {"false||pkexec ls", "pkexec"},
      {"echo `run0 id`", "run0"},
      {"echo ok && SUDO ls", "sudo"},
      {"pseudo ls", ""},
      {"sudo", ""},
      {"echo sudo", ""},
      {"sudoku --solve", ""},
      {"ls -la", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(elevatedTool(c.command), c.tool);
  }
}

TEST(TerminalGuardTest, BlockedCommandIsNotRun) {
  TempDir dir;
  fs::path marker = dir.path() / "ran";
  // The blanks at both ends must be gone from the reply and from the meta.
  std::string command = "  echo x && sudo touch " + marker.string() + "  ";
  ToolResponse r = runTerminal({}, command, 0, true);
  std::string trimmed = "echo x && sudo touch " + marker.string();
  EXPECT_EQ(r.Content, "BLOCKED: Command '" + trimmed +
                           "' requires elevated privileges (sudo). Passwordless sudo is not "
                           "available. Do NOT retry with sudo. Explain to the user that this "
                           "command needs admin privileges and suggest an alternative, or tell "
                           "them to run it manually in their terminal.");
  EXPECT_TRUE(r.IsError);
  EXPECT_EQ(r.Meta,
            (std::map<std::string, std::string>{{"sudo_blocked", "true"}, {"command", trimmed}}));
  // The first half of the command is harmless, but a blocked command must not run even in part;
  // the missing file shows that touch was not reached.
  EXPECT_FALSE(fs::exists(marker));

  // The same command with the guard off runs (and the reply carries no Meta).
  ToolResponse ran = runTerminal({}, "echo 'sudo ls'", 0, false);
  EXPECT_EQ(ran.Content, "sudo ls\n");
  EXPECT_FALSE(ran.IsError);
  EXPECT_TRUE(ran.Meta.empty());
}

TEST(TerminalGuardTest, NeedsSudoPasswordWithoutPrompting) {
  // Root needs no password, so the answer is false and the rest of the test does not apply.
  if (::geteuid() == 0) {
    EXPECT_FALSE(NeedsSudoPassword());
    return;
  }
  // Not root: a sudo that wants a password (here: one that fails) means true.
  TempDir bin;
  WriteScript(bin.path() / "sudo", "exit 1\n");
  // The script's directory goes in front of the existing PATH, so it is found before any real
  // sudo.
  ScopedPath path(bin.str() + ":" + getenv("PATH"));
  EXPECT_TRUE(NeedsSudoPassword());
}

TEST(TerminalToolTest, RunsCommandWithCombinedOutput) {
  auto def = NewTerminalTool();
  ASSERT_TRUE(def.has_value());
  EXPECT_EQ(def->Params,
            R"js({"properties":{"command":{"description":"The shell command to execute",)js"
            R"js("type":"string"},"timeout":{"description":"Timeout in seconds (default 60, )js"
            R"js(max 300)","type":"integer"}},"required":["command"],"type":"object"})js");

  // Both streams end up in one text, in the order they were written.
  ToolResponse r = callTool(def, R"({"command":"echo out; echo err >&2; echo out2"})");
  EXPECT_EQ(r.Content, "out\nerr\nout2\n");
  EXPECT_FALSE(r.IsError);

  // The command reaches the shell exactly as given, surrounding blanks included.
  ToolResponse quoted = callTool(def, R"({"command":"printf '%s|' \"a  b\" 'c'  "})");
  EXPECT_EQ(quoted.Content, "a  b|c|");

  ToolResponse silent = callTool(def, R"({"command":"true"})");
  EXPECT_EQ(silent.Content, "");
  EXPECT_FALSE(silent.IsError);
}

TEST(TerminalToolTest, FailuresAndBadInput) {
  auto def = NewTerminalTool();
  ToolResponse failed = callTool(def, R"({"command":"echo partial; exit 3"})");
  // A failure reply is the status, an empty line and then whatever the command printed before it
  // ended.
  EXPECT_EQ(failed.Content, "Error: exit status 3\n\npartial\n");
  EXPECT_TRUE(failed.IsError);

  // null decodes to default parameters, so it is the empty command that is refused here, not the
  // JSON.
  ToolResponse empty = callTool(def, "null");
  EXPECT_EQ(empty.Content, "command is required");
  EXPECT_TRUE(empty.IsError);

  ToolResponse wrongType = callTool(def, R"({"command":"ls","timeout":"10"})");
  EXPECT_TRUE(wrongType.IsError);
  EXPECT_TRUE(wrongType.Content.starts_with("invalid arguments: ")) << wrongType.Content;

  // A negative limit leaves no time: nothing runs.
  ToolResponse noTime = runTerminal({}, "echo never", -1, false);
  EXPECT_EQ(noTime.Content, "Error: context deadline exceeded\n\n");
  EXPECT_TRUE(noTime.IsError);
}

TEST(TerminalToolTest, OutputIsCleanedAndCut) {
  auto def = NewTerminalTool();
  // Covers a colour code, a window title ended by a bell and a character set switch. A literal
  // "[]" is dropped too, and the blanks on either side of it remain, hence the two blanks in "red
  // ok".
  ToolResponse colours = callTool(
      def, R"({"command":"printf '\\033[1;31mred\\033[0m [] \\033]0;title\\007ok\\033(B\\n'"})");
  EXPECT_EQ(colours.Content, "red  ok\n");

  ToolResponse big = callTool(def, R"({"command":"head -c 12000 /dev/zero | tr '\\0' a"})");
  // 12000 characters are cut to 10000 and the mark is added on top. Cutting does not count as a
  // failure.
  EXPECT_EQ(big.Content, std::string(10000, 'a') + "\n... [truncated]");
  EXPECT_FALSE(big.IsError);

  // The cut is made after the escape codes are gone.
  ToolResponse exact =
      callTool(def, R"({"command":"head -c 10000 /dev/zero | tr '\\0' b; printf '\\033[0m[][]'"})");
  // The codes and the brackets push the raw output above 10000 characters. A cut made before
  // cleaning would lose text or add the mark.
  EXPECT_EQ(exact.Content, std::string(10000, 'b'));
}

TEST(TerminalToolTest, TimeLimitKillsTheWholeGroup) {
  TempDir dir;
  fs::path pidFile = dir.path() / "pid";
  // The shell writes down the process id of its background sleep, then waits in a second one.
  // "before" has to survive the kill, while "after" would show that the shell went on.
  std::string command =
      "sleep 300 & echo $! > " + pidFile.string() + "; echo before; sleep 300; echo after";
  auto start = std::chrono::steady_clock::now();
  ToolResponse r = runTerminal({}, command, 1, false);
  auto took = std::chrono::steady_clock::now() - start;
  // The limit is 1 second and the sleeps last 300, so 20 seconds leaves room for a slow machine
  // and still catches a run that waited for them.
  EXPECT_LT(took, 20s);
  EXPECT_EQ(r.Content, "Error: signal: killed\n\nbefore\n");
  EXPECT_TRUE(r.IsError);

  std::string pid = ReadFile(pidFile);
  ASSERT_FALSE(pid.empty());
  // Killing the shell alone would leave the background sleep running, so its own process id is
  // checked.
  EXPECT_TRUE(::orvex::testing::Gone(static_cast<pid_t>(std::stol(pid))));
}

TEST(TerminalToolTest, NothingTheCommandStartsOutlivesIt) {
  // Each case answers once the shell has exited, with its own status, well before the 60 s
  // limit; whatever it left running has gone by then, new sessions and orphans too.
  struct Case {
    std::string command;
    std::string content;
  };
  const Case cases[] = {
      // A background job holding the output pipe.
      {"echo hi; sleep 30 &", "hi\n"},
      // The same in a session of its own.
      {"setsid sleep 15 & echo hi", "hi\n"},
      // Not holding the pipe.
      {"sleep 30 >/dev/null 2>&1 & echo quiet", "quiet\n"},
      // Forked into a new session by a parent that exits at once: an orphan of init, in a
      // session and group that are not the shell's.
      {"setsid -f sh -c 'sleep 30 & exec sleep 30'; echo forked", "forked\n"},
      {"setsid -f sleep 30 >/dev/null 2>&1; echo detached", "detached\n"},
      {"nohup sleep 30 >/dev/null 2>&1 & disown; echo nohup", "nohup\n"},
      // A failure keeps its status.
      {"echo partial; sleep 30 & exit 3", "Error: exit status 3\n\npartial\n"},
      {"sleep 30 & kill -TERM $$", "Error: signal: terminated\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    ::orvex::testing::EnvTag tag;
    auto start = std::chrono::steady_clock::now();
    ToolResponse r = runTerminal({}, c.command, 0, false);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    EXPECT_EQ(r.Content, c.content);
    // The expected text also decides the flag: a case counts as a failure exactly when its content
    // begins with "Error: ".
    EXPECT_EQ(r.IsError, c.content.starts_with("Error: "));
    EXPECT_TRUE(tag.NoneLeft());
  }
}

// setsid started as a background job replaces itself with sleep, so $! is the id of the process
// that sits in the new session. A kill aimed only at the shell's group would miss it.
TEST(TerminalToolTest, SetsidChildIsKilledByPid) {
  TempDir dir;
  fs::path pidFile = dir.path() / "pid";
  ToolResponse r =
      runTerminal({}, "setsid sleep 15 & echo $! > " + pidFile.string() + "; echo hi", 0, false);
  EXPECT_EQ(r.Content, "hi\n");
  std::string pid = ReadFile(pidFile);
  ASSERT_FALSE(pid.empty());
  EXPECT_TRUE(::orvex::testing::Gone(static_cast<pid_t>(std::stol(pid))));
}

TEST(TerminalToolTest, TimeLimitAlsoEndsWhatLeftTheGroup) {
  ::orvex::testing::EnvTag tag;
  auto start = std::chrono::steady_clock::now();
  // Joins the two hard cases: the run ends by its limit, and one of its processes is outside the
  // group that gets killed.
  ToolResponse r = runTerminal({}, "setsid sleep 300 & echo before; sleep 300", 1, false);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_EQ(r.Content, "Error: signal: killed\n\nbefore\n");
  EXPECT_TRUE(tag.NoneLeft());
}

TEST(TerminalToolTest, RunsPastTheCapAreRefused) {
  // A cap of one, separate from the shared one, so that a single held slot fills it.
  process::Limiter slots(1);
  {
    // Holding the slot until the end of this block makes the next run one too many. It is refused
    // at once and does not wait for the slot.
    process::Limiter::Slot held = slots.TryAcquire();
    ToolResponse refused = runTerminal({}, "echo ran", 0, false, slots);
    EXPECT_EQ(refused.Content, "Error: too many commands running (limit 1)");
    EXPECT_TRUE(refused.IsError);
  }
  ToolResponse ran = runTerminal({}, "echo ran", 0, false, slots);
  EXPECT_EQ(ran.Content, "ran\n");
  // The run must give its slot back when it ends, or the cap would fill up for good.
  EXPECT_EQ(slots.InUse(), 0u);

  // The tool draws on the cap that the one-shot run shares.
  auto def = NewTerminalTool();
  // Takes slots until none is left, which fills the shared cap for the whole process. The vector
  // releases them when the test ends, so later tests can run commands again.
  std::vector<process::Limiter::Slot> all;
  while (auto slot = process::ShellCommandSlots().TryAcquire()) all.push_back(std::move(slot));
  ASSERT_EQ(all.size(), process::kMaxShellCommands);
  EXPECT_EQ(callTool(def, R"({"command":"echo ran"})").Content,
            "Error: too many commands running (limit 32)");
  // Dropping one slot is enough for the next command to run.
  all.pop_back();
  EXPECT_EQ(callTool(def, R"({"command":"echo ran"})").Content, "ran\n");
}

TEST(TerminalToolTest, CallerCancellationKillsTheCommand) {
  auto def = NewTerminalTool();
  std::stop_source source;
  std::thread canceller([&] {
    // The delay gives the shell time to print "started", which the last check needs, before the
    // stop is requested.
    std::this_thread::sleep_for(200ms);
    source.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  ToolResponse r =
      callTool(def, R"({"command":"echo started; sleep 300"})", ToolContext{source.get_token()});
  // The thread refers to source, so it has to finish before source goes out of scope.
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_TRUE(r.IsError);
  // The reason after "Error: " is left open; only the prefix and the output kept from before the
  // stop are fixed.
  EXPECT_TRUE(r.Content.starts_with("Error: ")) << r.Content;
  EXPECT_TRUE(r.Content.ends_with("\n\nstarted\n")) << r.Content;
}

}  // namespace
}  // namespace orvex::agent
