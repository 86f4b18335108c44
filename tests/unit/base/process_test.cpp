/*
 * Runs real child processes, mostly short sh scripts, and checks what the process functions report
 * about output, exit status, deadlines and cancellation. Most tests go through mustRun, which
 * turns a start failure into a test failure and hands back an Output, and ExitError then turns
 * that Output into an error text. Tests about killing let the script write a pid into a file in a
 * TempDir, then poll /proc through groupEnded until that process or its group is gone. The
 * environment of the test process is shared state that setenv changes, and the PATH fixture puts
 * its variable back after each of its tests.
 */
#include "base/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "support/temp_home.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace orvex::process {
namespace {

using orvex::testing::ReadFile;
using orvex::testing::TempDir;
using orvex::testing::WriteFile;

// Sets the mode to exactly 0700, replacing whatever the new file got from the umask. Returning the
// path lets a caller create and name the file in one expression.
fs::path writeExecutable(const fs::path& path, const std::string& content) {
  WriteFile(path, content);
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

Output mustRun(const Options& opts) {
  // EXPECT_TRUE does not leave the function, so after a failed start the caller's checks go on
  // with a default Output.
  auto r = process::Run(opts);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? *r : Output{};
}

// Live (not zombie) processes whose process group is pgid, or whose pid is pid.
std::vector<pid_t> liveProcesses(pid_t pgid, pid_t pid) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename().string();
    // /proc also has entries such as "self" and "meminfo"; the all-digit names are the processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = ReadFile(entry.path() / "stat");
    // The command name stands in parentheses and may itself hold spaces or ')'. Searching from the
    // right finds its real end: in "12 (a) b) S 1 12" the state is what follows the last ')'.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0, pgrp = 0;
    // State, parent pid and process group follow the name in that order; ppid is read just to get
    // to pgrp.
    if (sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) continue;
    // A killed process keeps its /proc entry until its parent reaps it, so counting zombies would
    // make a dead process look alive.
    if (state == 'Z' || state == 'X') continue;
    pid_t p = std::stoi(name);
    // Either match is enough. Callers pass -1 for the half they do not want to match.
    if (pgrp == pgid || p == pid) out.push_back(p);
  }
  return out;
}

// Waits a little for the members of a killed group to finish dying.
bool groupEnded(pid_t pgid, pid_t pid = -1) {
  // 50 tries with 10 ms between them give about half a second. One look would not do, since a
  // process may still be listed for a moment after SIGKILL is sent.
  for (int i = 0; i < 50; ++i) {
    if (liveProcesses(pgid, pid).empty()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(ProcessExitTest, StatusTexts) {
  struct Case {
    const char* script;
    const char* want;  // nullptr: success
  };
  const Case cases[] = {
      {"exit 0", nullptr},
      {"exit 2", "exit status 2"},
      {"exit 255", "exit status 255"},
      {"kill -KILL $$", "signal: killed"},
      {"kill -TERM $$", "signal: terminated"},
      {"kill -INT $$", "signal: interrupt"},
      {"kill -HUP $$", "signal: hangup"},
      {"kill -USR1 $$", "signal: user defined signal 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    // $$ is the shell's own pid, so the kill scripts end the shell itself by a signal instead of
    // an exit status.
    Output out = mustRun({.argv = {"sh", "-c", c.script}});
    auto err = ExitError(out);
    if (c.want == nullptr) {
      EXPECT_FALSE(err.has_value());
      EXPECT_EQ(out.exit_code, 0);
    } else {
      ASSERT_TRUE(err.has_value());
      EXPECT_EQ(err->message(), c.want);
    }
  }
}

TEST(ProcessExitTest, ExitCodeAndSignalFields) {
  Output exited = mustRun({.argv = {"sh", "-c", "exit 3"}});
  EXPECT_EQ(exited.exit_code, 3);
  EXPECT_EQ(exited.signal, 0);
  Output killed = mustRun({.argv = {"sh", "-c", "kill -TERM $$"}});
  // A child ended by a signal has no exit status, so exit_code is -1 and the signal field tells
  // the cause. After a normal exit the signal field is 0.
  EXPECT_EQ(killed.exit_code, -1);
  EXPECT_EQ(killed.signal, SIGTERM);
}

TEST(ProcessStartTest, StartFailuresAreResultErrors) {
  TempDir dir;
  auto missing = process::Run({.argv = {"crush-does-not-exist"}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "exec: \"crush-does-not-exist\": executable file not found in $PATH");
  EXPECT_TRUE(Is(missing.error(), ErrNotFound()));

  auto noCommand = process::Run({});
  ASSERT_FALSE(noCommand.has_value());
  EXPECT_EQ(noCommand.error().message(), "exec: no command");

  std::string badDir = (dir.path() / "nope").string();
  // The error names the directory. Without that, a bad cwd would look like a missing program, as
  // both fail with "no such file or directory".
  auto chdirFail = process::Run({.argv = {"true"}, .cwd = badDir});
  ASSERT_FALSE(chdirFail.has_value());
  EXPECT_EQ(chdirFail.error().message(), "chdir " + badDir + ": no such file or directory");

  // Executable bits but no format the kernel knows: the exec itself fails in the child.
  fs::path junk = writeExecutable(dir.path() / "junk", "\x01\x02\x03 not a program");
  auto execFail = process::Run({.argv = {junk.string()}});
  ASSERT_FALSE(execFail.has_value());
  EXPECT_EQ(execFail.error().message(), "fork/exec " + junk.string() + ": exec format error");
  EXPECT_TRUE(Is(execFail.error(), std::errc::executable_format_error));

  std::string out;
  auto viaRunOutput = RunOutput({.argv = {"crush-does-not-exist"}}, &out);
  ASSERT_FALSE(viaRunOutput.has_value());
  EXPECT_TRUE(Is(viaRunOutput.error(), ErrNotFound()));
}

TEST(ProcessEnvTest, AdditionsKeepTheInheritedEnvironment) {
  // The final 1 makes setenv overwrite a value that is already there, so the outcome does not
  // depend on earlier tests.
  ASSERT_EQ(setenv("ORVEX_PT_INHERITED", "kept", 1), 0);
  ASSERT_EQ(setenv("ORVEX_PT_OVERRIDE", "old", 1), 0);
  Output out = mustRun({
      .argv = {"sh", "-c", "echo $ORVEX_PT_INHERITED $ORVEX_PT_OVERRIDE $ORVEX_PT_NEW"},
      .env = {{"ORVEX_PT_OVERRIDE", "new"}, {"ORVEX_PT_NEW", "added"}},
  });
  EXPECT_EQ(out.out, "kept new added\n");
}

TEST(ProcessEnvTest, ReplacementPassesOnlyTheGivenVariables) {
  // Set here so that the exact match below fails if an inherited variable gets through. The child
  // is env itself and not a shell, because a shell may add variables of its own such as PWD.
  ASSERT_EQ(setenv("ORVEX_PT_INHERITED", "kept", 1), 0);
  Output out =
      mustRun({.argv = {"env"}, .env = {{"A", "1"}, {"B", "two words"}}, .replace_env = true});
  EXPECT_EQ(out.out, "A=1\nB=two words\n");
}

TEST(ProcessEnvTest, PathFromTheChildEnvironmentFindsTheProgram) {
  TempDir dir;
  writeExecutable(dir.path() / "stubtool", "#!/bin/sh\necho stub \"$@\"\n");
  // The directory is put only into the PATH meant for the child. This process's own PATH stays as
  // it was, so the run works only if the lookup uses the child's environment.
  std::string path = dir.str() + ":" + (getenv("PATH") ? getenv("PATH") : "");
  Output out = mustRun({.argv = {"stubtool", "a b", "c"}, .env = {{"PATH", path}}});
  EXPECT_EQ(out.out, "stub a b c\n");
}

TEST(ProcessCwdTest, RunsInTheGivenDirectory) {
  TempDir dir;
  // pwd -P prints the path with symlinks resolved, so the expected value must be canonical too;
  // the temporary directory may lie behind a link.
  Output out = mustRun({.argv = {"pwd", "-P"}, .cwd = dir.str()});
  EXPECT_EQ(out.out, fs::canonical(dir.path()).string() + "\n");

  // A relative program path is taken from the working directory.
  fs::create_directories(dir.path() / "bin");
  writeExecutable(dir.path() / "bin" / "local", "#!/bin/sh\necho local\n");
  Output local = mustRun({.argv = {"./bin/local"}, .cwd = dir.str()});
  EXPECT_EQ(local.out, "local\n");
}

TEST(ProcessStdinTest, EmptyByDefaultAndDataWhenGiven) {
  // cat ends only at end of input. If stdin were left open without data it would hang, and the
  // timeout turns that into a failure.
  Output empty = mustRun({.argv = {"cat"}, .timeout = 10s});
  EXPECT_FALSE(empty.timed_out);
  EXPECT_EQ(empty.out, "");
  EXPECT_EQ(empty.exit_code, 0);

  Output data = mustRun({.argv = {"cat"}, .stdin_data = "hello\nworld"});
  EXPECT_EQ(data.out, "hello\nworld");
}

TEST(ProcessStdinTest, LargeInputWhileOutputFlowsBack) {
  // Both directions exceed a pipe buffer: writing all input before reading would deadlock.
  std::string big(4 << 20, 'x');
  for (size_t i = 0; i < big.size(); i += 1000) big[i] = '\n';
  Output out = mustRun({.argv = {"cat"}, .stdin_data = big, .timeout = 30s});
  EXPECT_FALSE(out.timed_out);
  EXPECT_EQ(out.out.size(), big.size());
  // A mismatch prints just "false" here, where EXPECT_EQ would print both 4 MiB strings.
  EXPECT_TRUE(out.out == big);
}

TEST(ProcessStdinTest, ReaderThatQuitsEarlyDoesNotKillUs) {
  // Our next write then meets a closed pipe; that must not raise SIGPIPE in this process.
  // Whether a write lands after the reader left depends on timing, hence a few rounds.
  std::string big(1 << 20, 'y');
  for (int i = 0; i < 10; ++i) {
    // head prints 100000 of the 1048576 bytes and exits, so most of the input cannot be delivered.
    // That still has to count as a success with exit code 0.
    Output out = mustRun({.argv = {"head", "-c", "100000"}, .stdin_data = big, .timeout = 30s});
    EXPECT_EQ(out.out, std::string(100000, 'y'));
    EXPECT_EQ(out.exit_code, 0);
  }
}

TEST(ProcessCaptureTest, Modes) {
  const std::vector<std::string> argv = {"sh", "-c", "echo a; echo b >&2; echo c; echo d >&2"};
  struct Case {
    Capture capture;
    const char* out;
    const char* err;
  };
  // The Combined case expects the lines in the order they were written. That needs both streams on
  // one pipe, since the order between two separate pipes is lost.
  const Case cases[] = {
      {Capture::Combined, "a\nb\nc\nd\n", ""},
      {Capture::StdoutOnly, "a\nc\n", ""},
      {Capture::Separate, "a\nc\n", "b\nd\n"},
      {Capture::None, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.capture));
    Output out = mustRun({.argv = argv, .capture = c.capture});
    EXPECT_EQ(out.out, c.out);
    EXPECT_EQ(out.err, c.err);
    EXPECT_EQ(out.exit_code, 0);
  }
}

TEST(ProcessCaptureTest, OutputCapKeepsTheStartAndDrainsTheRest) {
  Output out =
      mustRun({.argv = {"sh", "-c", "head -c 1000000 /dev/zero | tr '\\0' z; echo done >&2"},
               .capture = Capture::Separate,
               .timeout = 30s,
               .max_output = 1000});
  EXPECT_FALSE(out.timed_out);
  EXPECT_EQ(out.exit_code, 0);
  // Of the 1000000 bytes the first 1000 are kept. The other 999000 must still be read, or tr would
  // block on a full pipe until the timeout.
  EXPECT_EQ(out.out, std::string(1000, 'z'));
  // stdout has already reached its cap, yet these five bytes arrive whole, so the cap counts for
  // each stream on its own.
  EXPECT_EQ(out.err, "done\n");
  EXPECT_TRUE(out.truncated);

  Output small = mustRun({.argv = {"echo", "hi"}, .max_output = 1000});
  EXPECT_EQ(small.out, "hi\n");
  EXPECT_FALSE(small.truncated);
}

TEST(ProcessDeadlineTest, KillsTheWholeGroupAtTheDeadline) {
  TempDir dir;
  fs::path pidFile = dir.path() / "sh.pid";
  // In the script below, the "sh" after it becomes $0 and the pid file $1, which spares the path
  // any shell quoting. The trailing echo keeps the shell waiting for sleep, so the group has two
  // members, and an "x" in the output would show that the shell outlived it.
  auto start = std::chrono::steady_clock::now();
  Output out = mustRun({
      .argv = {"sh", "-c", "echo $$ > \"$1\"; sleep 100; echo x", "sh", pidFile.string()},
      .timeout = 1s,
  });
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, 1s);
  // Leaves 200 ms after the deadline for the kill and cleanup; waiting for the sleep instead would
  // take 100 s.
  EXPECT_LT(elapsed, 1200ms);
  EXPECT_TRUE(out.timed_out);
  EXPECT_FALSE(out.cancelled);
  EXPECT_EQ(out.out, "");
  ASSERT_TRUE(ExitError(out).has_value());
  EXPECT_EQ(ExitError(out)->message(), "signal: killed");

  // The shell leads its own group; the sleep it started was in it and must be gone too.
  pid_t group = std::stoi(ReadFile(pidFile));
  EXPECT_TRUE(groupEnded(group)) << "process group " << group << " still has members";
}

TEST(ProcessDeadlineTest, ChildThatClosedItsOutputStillEndsAtTheDeadline) {
  // The redirect closes the child's ends of the output pipes, so the reader meets end of output at
  // once while the child lives on. The deadline must therefore also cover the wait for the exit,
  // not just the reading.
  Output out = mustRun({.argv = {"sh", "-c", "exec >/dev/null 2>&1; sleep 100"}, .timeout = 300ms});
  EXPECT_TRUE(out.timed_out);
  EXPECT_EQ(out.signal, SIGKILL);
}

TEST(ProcessDeadlineTest, ExitBeforeTheDeadlineIsNotATimeout) {
  Output out = mustRun({.argv = {"sh", "-c", "echo ok"}, .timeout = 10s});
  EXPECT_FALSE(out.timed_out);
  EXPECT_EQ(out.out, "ok\n");
  EXPECT_FALSE(ExitError(out).has_value());
}

TEST(ProcessExitGraceTest, EndsWithTheProgramAndKillsWhatHoldsThePipe) {
  TempDir dir;
  // The background sleep inherits stdout and keeps the pipe open after the shell has exited with
  // 4. The 250 ms grace should then end the run, long before the 60 s timeout or the end of the
  // 100 s sleep.
  fs::path pidFile = dir.path() / "bg.pid";
  auto start = std::chrono::steady_clock::now();
  Output out = mustRun({
      .argv = {"sh", "-c", "echo out; sleep 100 & echo $! > \"$1\"; exit 4", "sh",
               pidFile.string()},
      .timeout = 60s,
      .exit_grace = 250ms,
  });
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_EQ(out.out, "out\n");
  EXPECT_EQ(out.exit_code, 4);
  // Running out of grace is not a timeout: the shell ended by itself and its exit code 4 is what
  // gets reported.
  EXPECT_FALSE(out.timed_out);
  ASSERT_TRUE(ExitError(out).has_value());
  EXPECT_EQ(ExitError(out)->message(), "exit status 4");
  EXPECT_TRUE(groupEnded(-1, std::stoi(ReadFile(pidFile))));

  // Output that comes within the grace is kept; the run ends as soon as the pipe closes.
  Output late = mustRun({
      .argv = {"sh", "-c", "(sleep 0.2; echo late) & echo early"},
      .timeout = 60s,
      .exit_grace = 20s,
  });
  // "late" is written about 0.2 s after the start, when the shell has already gone, and falls well
  // inside the 20 s grace.
  EXPECT_EQ(late.out, "early\nlate\n");
  EXPECT_FALSE(ExitError(late).has_value());
}

// setsid gives each sleep a session and group of its own, so a signal to the shell's group would
// miss both. With -f it forks, so that child writes its own $$, which exec keeps. Without -f it
// need not fork, as a background job of a script does not lead a group, so $! stays the pid of the
// final sleep.
TEST(ProcessLeftoversTest, OrphansInSessionsOfTheirOwnAreKilled) {
  TempDir dir;
  fs::path marked = dir.path() / "marked.pid";
  fs::path cleared = dir.path() / "cleared.pid";
  // One child keeps the environment and is orphaned at once; the other starts with an empty
  // environment and is orphaned only when the shell exits, after a few of the scans that run
  // at least once a second.
  Output out = mustRun({
      .argv = {"sh", "-c",
               "setsid -f sh -c 'echo $$ > \"$1\"; exec sleep 100' sh \"$1\" >/dev/null 2>&1; "
               "setsid env -i sleep 100 >/dev/null 2>&1 & echo $! > \"$2\"; sleep 3",
               "sh", marked.string(), cleared.string()},
      .timeout = 60s,
      .kill_leftovers = true,
  });
  // The streamed text is evaluated only when the check fails, which is just when ExitError holds
  // an error to read.
  EXPECT_FALSE(ExitError(out).has_value()) << ExitError(out)->message();
  for (const auto& f : {marked, cleared}) {
    std::string pid = ReadFile(f);
    ASSERT_FALSE(pid.empty()) << f;
    EXPECT_TRUE(groupEnded(-1, std::stoi(pid))) << f;
  }
}

TEST(LimiterTest, TakesUpToTheCapAndGivesBack) {
  Limiter limiter(2);
  Limiter::Slot a = limiter.TryAcquire();
  Limiter::Slot b = limiter.TryAcquire();
  Limiter::Slot c = limiter.TryAcquire();
  EXPECT_TRUE(a);
  EXPECT_TRUE(b);
  EXPECT_FALSE(c);
  EXPECT_EQ(limiter.InUse(), 2u);

  a.reset();
  EXPECT_EQ(limiter.InUse(), 1u);
  c = limiter.TryAcquire();
  EXPECT_TRUE(c);
  {
    Limiter::Slot moved = std::move(c);
    // A moved-from slot is empty, so the place is given back once, when moved leaves the block:
    // the count goes from 2 to 1.
    EXPECT_FALSE(c);
    EXPECT_EQ(limiter.InUse(), 2u);
  }
  EXPECT_EQ(limiter.InUse(), 1u);
  // Assigning over a held slot gives that one back.
  b = limiter.TryAcquire();
  EXPECT_TRUE(b);
  // The new slot was taken while b still held the old one, so the count went 1, 2, 1. This needs a
  // free place: with the limiter full, TryAcquire would return an empty slot and the assignment
  // would still give up the held one.
  EXPECT_EQ(limiter.InUse(), 1u);
  b = Limiter::Slot();
  EXPECT_EQ(limiter.InUse(), 0u);
}

TEST(LimiterTest, ConcurrentTakersNeverPassTheCap) {
  Limiter limiter(3);
  std::atomic<int> holding{0}, most{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        Limiter::Slot s = limiter.TryAcquire();
        if (!s) continue;
        int now = ++holding;
        int seen = most.load();
        // A failed exchange loads the current maximum into seen, so the loop ends once most is at
        // least now, whichever thread raised it.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        // Must come before s is destroyed at the end of the loop body. If the place were given
        // back first, another thread could take it and be counted next to this one, and most could
        // pass 3 though the limiter kept its cap.
        --holding;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(most.load(), 3);
  // Without this the test would also pass if no thread ever got a slot.
  EXPECT_GT(most.load(), 0);
  EXPECT_EQ(limiter.InUse(), 0u);
}

TEST(LimiterTest, ReleaseByCallGivesThePlaceBackOnce) {
  Limiter slots(1);
  // The returned callable tests true when a place was taken and false when the cap is reached.
  auto release = slots.TryAcquireUntilCalled();
  ASSERT_TRUE(release);
  EXPECT_FALSE(slots.TryAcquireUntilCalled());
  auto copy = release;
  release();
  copy();  // a second call (through a copy too) gives nothing more back
  EXPECT_EQ(slots.InUse(), 0u);
  // Dropped without a call, the place stays taken.
  { auto dropped = slots.TryAcquireUntilCalled(); }
  EXPECT_EQ(slots.InUse(), 1u);
}

TEST(ProcessCancelTest, StopFromAnotherThreadKillsTheGroup) {
  TempDir dir;
  fs::path pidFile = dir.path() / "sleep.pid";
  std::stop_source source;
  // The 300 ms give the script time to print and to write the pid file, both of which are checked
  // afterwards.
  std::thread stopper([&] {
    std::this_thread::sleep_for(300ms);
    source.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  Output out = mustRun({
      .argv = {"sh", "-c", "echo started; sleep 100 & echo $! > \"$1\"; wait", "sh",
               pidFile.string()},
      .stop = source.get_token(),
  });
  auto elapsed = std::chrono::steady_clock::now() - start;
  // Joined before the ASSERT below, which can leave the function: destroying a std::thread that is
  // still joinable ends the whole program.
  stopper.join();
  EXPECT_LT(elapsed, 10s);
  EXPECT_TRUE(out.cancelled);
  EXPECT_FALSE(out.timed_out);
  EXPECT_EQ(out.out, "started\n");
  ASSERT_TRUE(ExitError(out).has_value());
  EXPECT_EQ(ExitError(out)->message(), "signal: killed");
  EXPECT_TRUE(groupEnded(-1, std::stoi(ReadFile(pidFile))));
}

TEST(ProcessCancelTest, AlreadyStoppedDoesNotStart) {
  TempDir dir;
  std::stop_source source;
  source.request_stop();
  fs::path marker = dir.path() / "ran";
  auto r = process::Run({.argv = {"touch", marker.string()}, .stop = source.get_token()});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "context canceled");
  // The error text alone would not show that touch never ran; the absent file does.
  EXPECT_FALSE(fs::exists(marker));
}

TEST(ProcessRunOutputTest, ReturnsOutputOrTheExitError) {
  auto ok = RunOutput({.argv = {"sh", "-c", "echo out; echo err >&2"}});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, "out\nerr\n");

  std::string output;
  // A failed run returns the error in place of the text, so what was printed before the failure
  // comes back through the second argument.
  auto failed = RunOutput({.argv = {"sh", "-c", "echo partial; exit 3"}}, &output);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "exit status 3");
  EXPECT_EQ(output, "partial\n");
}

TEST(ProcessConcurrencyTest, ParallelRunsKeepTheirOwnPipes) {
  // Long-running children start while short runs are busy. If one inherited a short run's
  // pipe, that run would see no end of output until its deadline.
  std::atomic<int> good{0};
  std::vector<std::thread> quick;
  for (int t = 0; t < 6; ++t) {
    quick.emplace_back([t, &good] {
      for (int i = 0; i < 15; ++i) {
        std::string word = std::to_string(t) + "-" + std::to_string(i);
        auto r = process::Run(
            {.argv = {"sh", "-c", "sleep 0.01; echo \"$1\"", "sh", word}, .timeout = 5s});
        // The threads only count full successes, and the total is checked once after the join: 6
        // threads with 15 runs each make 90.
        if (r && !r->timed_out && r->out == word + "\n") ++good;
      }
    });
  }
  // Declared before longRuns and so destroyed after it. The tasks use stopLong by reference, and
  // futures from std::async wait for their task when destroyed.
  std::stop_source stopLong;
  std::vector<std::future<Result<Output>>> longRuns;
  for (int i = 0; i < 6; ++i) {
    // Each quick thread needs at least 15 times 10 ms, or 150 ms, so starts at roughly 20, 40 and
    // up to 120 ms fall among the short runs.
    std::this_thread::sleep_for(20ms);
    longRuns.push_back(std::async(std::launch::async, [&] {
      return process::Run({.argv = {"sleep", "30"}, .stop = stopLong.get_token()});
    }));
  }
  for (auto& th : quick) th.join();
  // Comes after the quick threads are joined, so the long children stay alive while those run.
  // Their 30 s sleep outlasts the 5 s deadline, so a pipe held by one of them would show as a
  // timeout.
  stopLong.request_stop();
  EXPECT_EQ(good.load(), 6 * 15);
  for (auto& f : longRuns) {
    auto r = f.get();
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->cancelled);
  }
}

// Sets PATH for one test and puts the old value back.
class LookPathTest : public ::testing::Test {
 protected:
  void TearDown() override { setenv("PATH", saved_.c_str(), 1); }
  // ASSERT_EQ returns from the function it stands in, which must be void. A failure here leaves
  // setPath but not the test that called it.
  static void setPath(const std::string& path) { ASSERT_EQ(setenv("PATH", path.c_str(), 1), 0); }

 private:
  // Read when the fixture is built, before the test body can change PATH. The null check is needed
  // because a std::string must not be made from a null pointer.
  std::string saved_ = getenv("PATH") != nullptr ? getenv("PATH") : "";
};

TEST_F(LookPathTest, SearchesPathForRegularExecutables) {
  TempDir dir;
  fs::path tool = writeExecutable(dir.path() / "mytool", "#!/bin/sh\n");
  WriteFile(dir.path() / "plain", "not executable");
  fs::create_directories(dir.path() / "adir");
  // Directories carry execute bits too, so a check of the mode alone would accept adir; it takes a
  // check for a regular file to reject it.
  fs::permissions(dir.path() / "adir", fs::perms::owner_all);
  TempDir second;
  fs::path shadowed = writeExecutable(second.path() / "mytool", "#!/bin/sh\n");
  // Mixes a relative entry and an empty one (the "::") with two directories that both hold mytool.
  // The search must get past the odd entries and stop at the first real match.
  std::string path = "relative:" + dir.str() + "::" + second.str();
  setPath(path);

  auto found = LookPath("mytool");
  ASSERT_TRUE(found.has_value()) << found.error().message();
  EXPECT_EQ(*found, tool.string());

  for (const char* name : {"plain", "adir", "missing", ""}) {
    SCOPED_TRACE(name);
    auto r = LookPath(name);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(),
              fmt::format("exec: \"{}\": executable file not found in $PATH", name));
    EXPECT_TRUE(Is(r.error(), ErrNotFound()));
  }
}

TEST_F(LookPathTest, ChecksNamesWithASlashDirectly) {
  TempDir dir;
  fs::path tool = writeExecutable(dir.path() / "mytool", "#!/bin/sh\n");
  fs::path plain = WriteFile(dir.path() / "plain", "x");
  fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
  // With nothing to search, a hit can only come from using the path as given.
  setPath("");

  auto found = LookPath(tool.string());
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, tool.string());

  auto notExec = LookPath(plain.string());
  ASSERT_FALSE(notExec.has_value());
  // A name with a slash gets the precise reason. The same kind of file met during a PATH search
  // counts as not found.
  EXPECT_EQ(notExec.error().message(), "exec: " + Quote(plain.string()) + ": permission denied");

  auto isDir = LookPath(dir.str());
  ASSERT_FALSE(isDir.has_value());
  EXPECT_EQ(isDir.error().message(), "exec: " + Quote(dir.str()) + ": permission denied");

  std::string missing = (dir.path() / "missing").string();
  auto gone = LookPath(missing);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().message(),
            "exec: " + Quote(missing) + ": stat " + missing + ": no such file or directory");
  // ErrNotFound stands for a failed PATH search, so code that tests for it does not catch a
  // missing explicit path.
  EXPECT_FALSE(Is(gone.error(), ErrNotFound()));
}

// Children of this process that are zombies.
std::vector<pid_t> zombieChildren() {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = ReadFile(entry.path() / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    // The parent check leaves out zombies of other programs. A child left unreaped by an earlier
    // test in this process would still be counted.
    if (ppid == getpid() && state == 'Z') out.push_back(std::stoi(name));
  }
  return out;
}

TEST(StartDetachedTest, StartsWithoutLeavingAZombie) {
  TempDir dir;
  fs::path marker = dir.path() / "ran";
  auto started = StartDetached({"sh", "-c", "echo yes > \"$1\"", "sh", marker.string()});
  ASSERT_TRUE(started) << started.error().message();
  // StartDetached does not wait for the script, so the marker is polled for up to 200 times 10 ms,
  // about 2 s.
  for (int i = 0; i < 200 && ReadFile(marker).empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ReadFile(marker), "yes\n");
  // The marker is filled just before the shell exits; the pause gives the shell time to end and be
  // reaped.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(zombieChildren().empty());
}

TEST(StartDetachedTest, ReportsStartFailures) {
  TempDir dir;
  auto missing = StartDetached({"browser-does-not-exist"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "exec: \"browser-does-not-exist\": executable file not found in $PATH");

  fs::path junk = writeExecutable(dir.path() / "junk", "\x01\x02\x03 not a program");
  auto execFail = StartDetached({junk.string()});
  ASSERT_FALSE(execFail);
  EXPECT_EQ(execFail.error().message(), "fork/exec " + junk.string() + ": exec format error");
  // There is no pause here, so a child whose exec failed must already be reaped when StartDetached
  // returns.
  EXPECT_TRUE(zombieChildren().empty());
}

}  // namespace
}  // namespace orvex::process
