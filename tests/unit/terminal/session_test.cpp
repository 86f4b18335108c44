/*
 * Starts real shells through the session starters and checks their output, how they exit and which
 * of their processes survive. In most tests sh builds a command, a starter returns a session,
 * Write feeds the child, and readUntil or readNumber polls ReadyFd and drains TryRead until the
 * awaited text shows up. Close followed by Wait ends a session, after which reaped and t::Gone
 * probe pids that had to be noted while the processes still ran. Several checks depend on timing,
 * so the sleeps between steps give a reader time to block or a child time to stall.
 */
#include "terminal/session.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "support/processes.h"
#include "support/temp_home.h"

namespace orvex::terminal {
namespace {

namespace t = orvex::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Reads through the event-loop interface until the output contains want or 10 s pass.
std::string readUntil(termSession& s, const std::string& want, bool* ended = nullptr) {
  std::string out;
  auto deadline = Clock::now() + 10s;
  char buf[4096];
  while (out.find(want) == std::string::npos && Clock::now() < deadline) {
    struct pollfd p {
      s.ReadyFd(), POLLIN, 0
    };
    // Waiting at most 100 ms at a time brings the loop back to its deadline check while the child
    // prints nothing. A timeout and a failed poll both just go round again.
    if (::poll(&p, 1, 100) <= 0) continue;
    auto n = s.TryRead(buf, sizeof buf);
    if (n) {
      out.append(buf, *n);
    } else if (!Is(n.error(), std::errc::resource_unavailable_try_again)) {
      // Any error but would-block stops the reading, and the flag tells an end of output from
      // other failures. After a match or a timeout it is not written at all, which is why callers
      // start it at false.
      if (ended != nullptr) *ended = Is(n.error(), errEOF());
      break;
    }
  }
  // Whole chunks are appended, so the text may run on past want; after a timeout or an end it may
  // lack want, and callers search it again.
  return out;
}

// A child of ours that Wait has returned for is reaped: no zombie keeps its pid.
bool reaped(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// The number printed after tag and ended by a line end ("BG=123\r\n"); the terminal's echo
// of the typed command, which holds the tag too, is passed over. -1 after 10 s.
pid_t readNumber(termSession& s, const std::string& tag) {
  std::string out;
  auto deadline = Clock::now() + 10s;
  char buf[4096];
  while (Clock::now() < deadline) {
    // All occurrences are tried again after each read, since the first may be the echo. For the
    // tag BG= the echo goes on with $!, no digit follows, j stays at i and the search moves on to
    // the printed number.
    for (size_t pos = out.find(tag); pos != std::string::npos; pos = out.find(tag, pos + 1)) {
      size_t i = pos + tag.size(), j = i;
      while (j < out.size() && std::isdigit(static_cast<unsigned char>(out[j]))) ++j;
      // Digits that stop where the buffer stops may be half a number: after BG=12 a 3 can still
      // arrive. Only a line end behind them shows that the number is whole.
      if (j > i && j < out.size() && (out[j] == '\r' || out[j] == '\n')) {
        return static_cast<pid_t>(std::atol(out.c_str() + i));
      }
    }
    struct pollfd p {
      s.ReadyFd(), POLLIN, 0
    };
    if (::poll(&p, 1, 100) <= 0) continue;
    auto n = s.TryRead(buf, sizeof buf);
    if (n)
      out.append(buf, *n);
    else if (!Is(n.error(), std::errc::resource_unavailable_try_again))
      break;
  }
  // An end of output or a read error also leads here, without waiting for the deadline.
  return -1;
}

// With no extra arguments the shell takes its commands from what the session writes; with -c and a
// script it runs that and ends. No environment is set here, so a test that needs one fills in Env.
termCommand sh(std::vector<std::string> extra = {}) {
  termCommand c{"/bin/sh", {"sh"}, std::nullopt, ""};
  c.Args.insert(c.Args.end(), extra.begin(), extra.end());
  return c;
}

// ---- shell discovery ----

TEST(SystemTerminals, ListsWhatIsInstalled) {
  t::TempDir bin;
  std::filesystem::create_symlink("/bin/sh", bin.path() / "bash");
  // PATH is narrowed to the temporary directory, so shells installed on the machine running the
  // test cannot enter the list.
  std::optional<t::ScopedPath> path(bin.str());
  std::string bash = (bin.path() / "bash").string();
  EXPECT_EQ(detectSystemTerminals(),
            (std::vector<terminalEntry>{{"local", "Default Shell", bash}}));

  t::WriteScript(bin.path() / "cmd", "exit 0\n");
  t::WriteScript(bin.path() / "pwsh", "exit 0\n");
  t::WriteScript(bin.path() / "powershell", "exit 0\n");
  // Each character is followed by a NUL byte, as in little-endian UTF-16, so the answer has to be
  // decoded before the name can appear as plain Ub in the expected list.
  t::WriteScript(bin.path() / "wsl", "printf 'U\\000b\\000\\n\\000'\n");
  // bash comes before pwsh among the default shells.
  std::vector<terminalEntry> want = {
      {"local", "Default Shell", bash},     {"local", "WSL (default)", "wsl"},
      {"local", "WSL: Ub", "wsl -d Ub"},    {"local", "PowerShell", "powershell"},
      {"local", "PowerShell Core", "pwsh"}, {"local", "Command Prompt", "cmd"},
  };
  EXPECT_EQ(detectSystemTerminals(), want);

  // emplace destroys the old ScopedPath before it builds the new one, so the two overrides never
  // overlap. With no bash to be found, the default shell falls back to /bin/sh.
  path.emplace("/nonexistent");
  EXPECT_EQ(detectSystemTerminals(),
            (std::vector<terminalEntry>{{"local", "Default Shell", "/bin/sh"}}));
}

// ---- the pseudo-terminal ----

TEST(PtySession, IsATerminalOfTheInitialSizeThatResizes) {
  auto s = startPtySession(sh());
  ASSERT_TRUE(s) << s.error().message();
  // The size is read through the concrete type; a reference cast throws if the starter handed back
  // another kind of session.
  auto& pty = dynamic_cast<ptySession&>(**s);
  EXPECT_EQ(pty.Size()->cols, 120);
  EXPECT_EQ(pty.Size()->rows, 30);
  // The echoed command shows $((6*7)), so TTY-42 can only be printed by a shell for which both -t
  // checks succeeded. stty prints rows before columns, hence 30 120 for 120 columns.
  ASSERT_TRUE((*s)->Write("test -t 0 && test -t 1 && echo TTY-$((6*7)); stty size\n"));
  std::string out = readUntil(**s, "30 120");
  EXPECT_NE(out.find("TTY-42"), std::string::npos) << out;
  EXPECT_NE(out.find("30 120"), std::string::npos) << out;

  // Resize takes rows first and columns second, the order in which stty prints them.
  ASSERT_TRUE((*s)->Resize(40, 100));
  EXPECT_EQ(pty.Size()->cols, 100);
  EXPECT_EQ(pty.Size()->rows, 40);
  ASSERT_TRUE((*s)->Write("stty size\n"));
  out = readUntil(**s, "40 100");
  EXPECT_NE(out.find("40 100"), std::string::npos) << out;
  ASSERT_TRUE((*s)->Close());
}

TEST(PtySession, UsesTheEnvironmentGiven) {
  termCommand c = sh({"-c", "echo \"[$TERM][$ONLY]\""});
  c.Env = std::vector<std::string>{"TERM=xterm-256color", "ONLY=été"};
  auto s = startPtySession(c);
  ASSERT_TRUE(s) << s.error().message();
  bool ended = false;
  // The byte \x01 does not occur in the output, so readUntil goes on to the end and sets ended.
  // The tests below use it in the same way.
  std::string out = readUntil(**s, "\x01", &ended);
  EXPECT_TRUE(ended);
  EXPECT_NE(out.find("[xterm-256color][été]"), std::string::npos) << out;
  EXPECT_TRUE((*s)->Wait());
}

TEST(PtySession, ExitEndsTheOutputAndIsReaped) {
  auto s = startPtySession(sh());
  ASSERT_TRUE(s);
  pid_t pid = (*s)->Pid();
  ASSERT_TRUE((*s)->Write("exit 3\n"));
  bool ended = false;
  readUntil(**s, "\x01", &ended);
  EXPECT_TRUE(ended);
  // Wait reports a non-zero exit as an error whose text holds the status, while an exit with 0
  // counts as success.
  auto st = (*s)->Wait();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "exit status 3");
  EXPECT_TRUE(reaped(pid));
  // Writing to a session whose shell has gone fails instead of blocking.
  EXPECT_FALSE((*s)->Write("echo\n"));
  (void)(*s)->Close();
}

TEST(PtySession, CloseEndsTheShellAndItsJobs) {
  auto s = startPtySession(sh());
  ASSERT_TRUE(s);
  pid_t shell = (*s)->Pid();
  // An interactive shell gives each job a process group of its own, so signalling the shell's
  // group alone would miss both sleeps.
  ASSERT_TRUE((*s)->Write("sleep 1000 & echo BG=$!\n"));
  pid_t bg = readNumber(**s, "BG=");
  // The single quotes leave $$ to the inner sh, and exec keeps its pid, so the number read is that
  // of the sleep itself.
  ASSERT_TRUE((*s)->Write("sh -c 'echo FG=$$; exec sleep 1000'\n"));
  pid_t fg = readNumber(**s, "FG=");
  // A failed readNumber gives -1, which must not reach the pid checks below.
  ASSERT_GT(bg, 0);
  ASSERT_GT(fg, 0);

  // A reader blocked in Read is released by Close.
  std::thread reader([&] {
    char buf[4096];
    while ((*s)->Read(buf, sizeof buf)) {
    }
  });
  // Gives the reader time to drain the output and block; if Close came first, the release of a
  // blocked reader would go untested.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE((*s)->Close());
  EXPECT_TRUE((*s)->Close());
  // Were the reader not released, the test would hang here.
  reader.join();
  (void)(*s)->Wait();
  // The shell is a child of this process and is gone once Wait has reaped it. The two sleeps are
  // not our children, so Wait says nothing about them and they are looked up separately.
  EXPECT_TRUE(reaped(shell));
  EXPECT_TRUE(t::Gone(fg));
  EXPECT_TRUE(t::Gone(bg));
  // Wait again returns the same, at once.
  (void)(*s)->Wait();
  EXPECT_FALSE((*s)->Resize(10, 10));
  EXPECT_FALSE((*s)->Write("x"));
}

TEST(PtySession, AShellIgnoringHangupIsKilled) {
  // An ignored signal stays ignored in child processes, so the hangup passes over the shell and
  // its sleeps alike.
  auto s = startPtySession(sh({"-c", "trap '' HUP; echo READY; while :; do sleep 1; done"}));
  ASSERT_TRUE(s);
  pid_t pid = (*s)->Pid();
  // READY is printed after the trap is set. Closing earlier could end the shell by the hangup
  // itself, and Wait would then name another signal.
  readUntil(**s, "READY");
  (void)(*s)->Close();
  auto st = (*s)->Wait();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "signal: killed");
  EXPECT_TRUE(reaped(pid));
}

TEST(TermSession, StartFailureReportsThePipeError) {
  auto s = startTermSession({"/nonexistent/shell", {"shell"}, std::nullopt, ""});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "fork/exec /nonexistent/shell: no such file or directory");
  auto p = startPtySession({"/nonexistent/shell", {"shell"}, std::nullopt, ""});
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "fork/exec /nonexistent/shell: no such file or directory");
  auto ok = startTermSession(sh({"-c", "exit 0"}));
  ASSERT_TRUE(ok);
  // The pointer cast gives null for any other kind, so this shows that startTermSession picks a
  // pseudo-terminal when the shell can be started.
  EXPECT_NE(dynamic_cast<ptySession*>(ok->get()), nullptr);
}

// ---- pipes ----

TEST(TermSession, OpenSessionsAreCapped) {
  // Declared before the sessions and so destroyed after them, the limiter is still there when they
  // give their places back.
  process::Limiter slots(2);
  auto a = startTermSessionWith(sh(), slots);
  auto b = startTermSessionWith(sh(), slots);
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(b) << b.error().message();
  auto refused = startTermSessionWith(sh(), slots);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "too many terminal sessions open (limit 2)");

  // A session that has ended gives its place back.
  pid_t first = (*a)->Pid();
  (void)(*a)->Close();
  (void)(*a)->Wait();
  a->reset();
  EXPECT_TRUE(reaped(first));
  // Only b still holds a place.
  EXPECT_EQ(slots.InUse(), 1u);
  auto again = startTermSessionWith(sh(), slots);
  ASSERT_TRUE(again) << again.error().message();
  ASSERT_TRUE((*again)->Write("echo ok-$((2+3))\n"));
  EXPECT_NE(readUntil(**again, "ok-5").find("ok-5"), std::string::npos);

  // A start that fails takes no place.
  again->reset();
  auto missing = startTermSessionWith({"/nonexistent/shell", {"shell"}, std::nullopt, ""}, slots);
  EXPECT_FALSE(missing);
  EXPECT_EQ(slots.InUse(), 1u);
}

TEST(PipeSession, MergesBothStreamsInArrivalOrder) {
  auto s = startPipeSession(
      sh({"-c", "echo one; sleep 0.2; echo two >&2; sleep 0.2; echo three; read x; echo got-$x"}));
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE((*s)->Resize(40, 100));
  std::string out = readUntil(**s, "three\n");
  // Exact equality is possible because a pipe, unlike a terminal, neither echoes input nor turns a
  // newline into \r\n. The shell then waits in read, so nothing follows three yet.
  EXPECT_EQ(out, "one\ntwo\nthree\n");
  ASSERT_TRUE((*s)->Write("abc\n"));
  bool ended = false;
  out = readUntil(**s, "\x01", &ended);
  EXPECT_EQ(out, "got-abc\n");
  EXPECT_TRUE(ended);
  EXPECT_TRUE((*s)->Wait());
}

TEST(PipeSession, KeepsWhatDoesNotFitTheBuffer) {
  auto s = startPipeSession(sh({"-c", "printf 0123456789"}));
  ASSERT_TRUE(s);
  std::string out;
  // Ten bytes against a buffer of four take at least three reads, and the rest of a longer chunk
  // has to survive between them.
  char buf[4];
  while (auto n = (*s)->Read(buf, sizeof buf)) out.append(buf, *n);
  EXPECT_EQ(out, "0123456789");
  EXPECT_TRUE((*s)->Wait());
}

TEST(PipeSession, CloseUnblocksAndKills) {
  auto s = startPipeSession(sh({"-c", "sleep 1000 & echo BG=$!; sleep 1000"}));
  ASSERT_TRUE(s);
  pid_t pid = (*s)->Pid();
  pid_t bg = readNumber(**s, "BG=");
  ASSERT_GT(bg, 0);
  std::thread reader([&] {
    char buf[4096];
    // readNumber has consumed the only line printed, so this Read finds nothing and blocks until
    // Close turns it into an end of output.
    auto r = (*s)->Read(buf, sizeof buf);
    EXPECT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), errEOF()));
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE((*s)->Close());
  EXPECT_TRUE((*s)->Close());
  reader.join();
  auto st = (*s)->Wait();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "signal: killed");
  EXPECT_TRUE(reaped(pid));
  EXPECT_TRUE(t::Gone(bg));
  EXPECT_FALSE((*s)->Write("x"));
}

// Both kinds of session: a job that left the session (setsid) ends with it.
TEST(Session, JobsThatLeftTheSessionGoToo) {
  using Starter = Result<std::unique_ptr<termSession>> (*)(const termCommand&);
  for (auto [name, start] : {std::pair<const char*, Starter>{"pipe", startPipeSession},
                             std::pair<const char*, Starter>{"pty", startPtySession}}) {
    SCOPED_TRACE(name);
    // setsid moves the job into a session and process group of its own, out of reach of a signal
    // to the child's group or a hangup of its terminal.
    auto s = start(sh({"-c", "setsid sh -c 'echo BG=$$; exec sleep 1000' & sleep 1000"}));
    ASSERT_TRUE(s) << s.error().message();
    pid_t bg = readNumber(**s, "BG=");
    ASSERT_GT(bg, 0);
    EXPECT_TRUE((*s)->Close());
    (void)(*s)->Wait();
    EXPECT_TRUE(t::Gone(bg));
  }
}

TEST(PipeSession, WriteToAGoneChildFails) {
  auto s = startPipeSession(sh({"-c", "exec 0<&-; echo closed; sleep 1000"}));
  ASSERT_TRUE(s);
  // The word is printed after the shell has closed its input, so seeing it means that the child
  // can no longer read the pipe.
  readUntil(**s, "closed");
  // The child's input is closed: the write fails with EPIPE and does not end this process.
  auto w = (*s)->Write("data\n");
  ASSERT_FALSE(w);
  EXPECT_NE(w.error().message().find("broken pipe"), std::string::npos) << w.error().message();
}

TEST(PipeSession, BoundedQueueHoldsBackTheChild) {
  t::TempDir dir;
  auto progress = dir.path() / "progress";
  // The child writes 4 MiB, noting how far it got; nobody reads for a while.
  auto s = startPipeSession(
      sh({"-c",
          "b=$(head -c 4096 /dev/zero | tr '\\0' x); i=0; while [ $i -lt 1024 ]; do "
          "printf %s \"$b\"; i=$((i+1)); echo $i > " +
              progress.string() + "; done"}));
  ASSERT_TRUE(s);
  std::this_thread::sleep_for(1s);
  int first = std::atoi(t::ReadFile(progress).c_str());
  std::this_thread::sleep_for(300ms);
  int second = std::atoi(t::ReadFile(progress).c_str());
  // 32 chunks of at most 4096 bytes plus the pipe's own buffer: far from 1024 writes.
  EXPECT_LT(second, 100);
  // Equal counts 300 ms apart show a child that is stopped and not just slow. With the 64 KiB that
  // a Linux pipe holds by default, 32 + 16 = 48 writes fit before it blocks.
  EXPECT_EQ(first, second);
  size_t total = 0;
  char buf[4096];
  while (auto n = (*s)->Read(buf, sizeof buf)) total += *n;
  // Holding the child back delays its output but loses none: all 1024 writes of 4096 bytes arrive
  // once someone reads.
  EXPECT_EQ(total, 1024u * 4096u);
  EXPECT_TRUE((*s)->Wait());
}

}  // namespace
}  // namespace orvex::terminal
