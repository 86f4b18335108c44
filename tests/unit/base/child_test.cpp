#include "base/child.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/processes.h"
#include "support/temp_home.h"

using namespace std::chrono_literals;

namespace orvex::process {
namespace {

namespace t = orvex::testing;

// Everything read from fd until it ends (10 s at most).
std::string readAll(Fd& fd) {
  std::string out;
  const auto until = Clock::now() + 10s;
  char buf[4096];
  while (fd.valid() && Clock::now() < until) {
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, MsUntil(until)) <= 0) continue;
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EAGAIN) {
      break;
    }
  }
  return out;
}

// A number the child printed on its output, alone on the first line.
pid_t readPid(Fd& fd) {
  std::string line;
  const auto until = Clock::now() + 10s;
  char c;
  while (Clock::now() < until) {
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, MsUntil(until)) <= 0) continue;
    ssize_t n = ::read(fd.get(), &c, 1);
    if (n <= 0 && errno == EAGAIN) continue;
    if (n <= 0 || c == '\n') break;
    line += c;
  }
  return line.empty() ? -1 : static_cast<pid_t>(std::stol(line));
}

// A shell script run with sh -c.
ChildOptions sh(const std::string& script, Capture capture = Capture::None) {
  return {.argv = {"sh", "-c", script}, .capture = capture};
}

TEST(ChildTest, PipesStatusAndStderrTail) {
  const std::string big(10000, 'e');
  ChildOptions withInput = sh("read a; echo got-$a", Capture::StdoutOnly);
  withInput.stdin_pipe = true;
  ChildOptions withEnv = sh("echo $A-$B", Capture::StdoutOnly);
  withEnv.env = {"A=1", "B=2"};
  struct Case {
    const char* name;
    ChildOptions opts;
    std::string input;  // written to stdin, then closed
    std::string out;    // all of stdout
    std::string tail;   // the stderr tail
    const char* exit;   // the exit text
  } cases[] = {
      {"merged", sh("echo one; echo two >&2; echo three", Capture::Combined), "",
       "one\ntwo\nthree\n", "", "exit status 0"},
      {"separate", sh("echo out; echo err >&2; exit 3", Capture::Separate), "", "out\n", "err\n",
       "exit status 3"},
      {"stdin", withInput, "abc\n", "got-abc\n", "", "exit status 0"},
      {"environment", withEnv, "", "1-2\n", "", "exit status 0"},
      {"signal", sh("kill -TERM $$", Capture::Separate), "", "", "", "signal: terminated"},
      {"stderr keeps its end", sh("printf %s " + big + " >&2; printf END >&2", Capture::Separate),
       "", "", std::string(Child::kStderrTail - 3, 'e') + "END", "exit status 0"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = Child::Start(c.opts);
    ASSERT_TRUE(child) << child.error().message();
    if (!c.input.empty()) {
      ASSERT_TRUE(WriteSome((*child)->Stdin().get(), c.input));
      (*child)->Stdin().reset();
    }
    EXPECT_EQ(readAll((*child)->Stdout()), c.out);
    (*child)->DrainStderr(5s);
    EXPECT_EQ((*child)->StderrTail(), c.tail);
    EXPECT_TRUE((*child)->WaitExited(Clock::now() + 10s));
    EXPECT_EQ((*child)->ExitText().value_or("none"), c.exit);
    Output o = (*child)->Wait();
    EXPECT_EQ(ExitError(o) ? ExitError(o)->message() : "exit status 0", c.exit);
  }
}

TEST(ChildTest, StartFailures) {
  std::stop_source stopped;
  stopped.request_stop();
  struct Case {
    const char* name;
    ChildOptions opts;
    std::string error;
  } cases[] = {
      {"no command", {}, "exec: no command"},
      {"not found",
       {.argv = {"orvex-no-such-program"}},
       "exec: \"orvex-no-such-program\": executable file not found in $PATH"},
      {"path not there",
       {.argv = {"x"}, .path = "/nonexistent/x"},
       "fork/exec /nonexistent/x: no such file or directory"},
      {"bad directory",
       {.argv = {"true"}, .cwd = "/nonexistent"},
       "chdir /nonexistent: no such file or directory"},
      {"already stopped", {.argv = {"true"}, .stop = stopped.get_token()}, "context canceled"},
      {"deadline passed",
       {.argv = {"true"}, .deadline = Clock::now()},
       "context deadline exceeded"},
  };
  for (auto& c : cases) {
    auto child = Child::Start(c.opts);
    ASSERT_FALSE(child) << c.name;
    EXPECT_EQ(child.error().message(), c.error) << c.name;
  }
}

TEST(ChildTest, StopAndDeadlineAreTheOwners) {
  std::stop_source stop;
  const auto deadline = Clock::now() + 1h;
  auto child =
      Child::Start({.argv = {"sleep", "100"}, .deadline = deadline, .stop = stop.get_token()});
  ASSERT_TRUE(child) << child.error().message();
  Child& c = **child;
  EXPECT_EQ(c.Deadline(), deadline);
  pollfd p{c.StopFd(), POLLIN, 0};
  ASSERT_GE(p.fd, 0);
  EXPECT_EQ(::poll(&p, 1, 0), 0);
  stop.request_stop();
  EXPECT_EQ(::poll(&p, 1, 5000), 1);
  EXPECT_TRUE(c.StopRequested());
  // Nothing is killed behind the owner's back.
  EXPECT_FALSE(c.WaitExited(Clock::now() + 100ms));
  EXPECT_FALSE(c.ExitText());
  c.Kill();
  EXPECT_TRUE(c.WaitExited(Clock::now() + 10s));
  EXPECT_EQ(c.ExitText().value_or(""), "signal: killed");
}

// Destroying a child takes its whole group with it, and with kill_leftovers also what left
// the group for a session of its own.
TEST(ChildTest, DestructionKillsTheGroupAndTrackedLeftovers) {
  struct Case {
    const char* name;
    const char* script;
    bool killLeftovers;
  } cases[] = {
      {"background job", "sleep 1000 & echo $!; exec sleep 1000", false},
      // The grandchild tells its pid once it has left.
      {"setsid grandchild", "setsid sh -c 'echo $$; exec sleep 1000' & exec sleep 1000", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    t::EnvTag tag;
    ChildOptions opts = sh(c.script, Capture::StdoutOnly);
    opts.kill_leftovers = c.killLeftovers;
    auto child = Child::Start(opts);
    ASSERT_TRUE(child) << child.error().message();
    pid_t leader = (*child)->Pid();
    pid_t grandchild = readPid((*child)->Stdout());
    ASSERT_GT(grandchild, 0);
    child->reset();
    EXPECT_TRUE(t::Gone(leader));
    EXPECT_TRUE(t::Gone(grandchild));
    EXPECT_TRUE(tag.NoneLeft());
  }
}

// Kill and Wait from two threads: the reap waits for the kill, and nothing is signalled
// once the child is reaped.
TEST(ChildTest, KillAndWaitFromTwoThreads) {
  auto child = Child::Start({.argv = {"sleep", "100"}, .kill_leftovers = true});
  ASSERT_TRUE(child);
  Output waited;
  std::thread waiter([&] { waited = (*child)->Wait(); });
  std::this_thread::sleep_for(100ms);
  (*child)->Kill();
  waiter.join();
  EXPECT_EQ(waited.signal, SIGKILL);
  (*child)->Kill();
  EXPECT_EQ((*child)->Wait().signal, SIGKILL);
  EXPECT_EQ((*child)->ExitText().value_or(""), "signal: killed");
}

}  // namespace
}  // namespace orvex::process
