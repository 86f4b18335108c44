#include "base/spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>

#include "base/fd.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;

namespace orvex::process {
namespace {

using orvex::testing::ReadFile;
using orvex::testing::TempDir;
using orvex::testing::WriteFile;

// Waits for pid; its exit status, or 128 + the signal.
int waitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The value of a "Name:\tvalue" line of /proc/<pid>/status.
std::string statusField(pid_t pid, const std::string& name) {
  std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  auto at = status.find("\n" + name + ":\t");
  if (at == std::string::npos) return "";
  at += name.size() + 3;
  return status.substr(at, status.find('\n', at) - at);
}

// Spawn's output through a pipe, with stderr merged; the child's exit status in *code.
std::string runCaptured(SpawnSpec spec, int* code) {
  auto p = MakePipe();
  EXPECT_TRUE(p);
  spec.stdoutFd = p->write.get();
  spec.stderrFd = p->write.get();
  auto pid = Spawn(spec);
  if (!pid) return "start: " + pid.error().message();
  p->write.reset();
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(p->read.get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  *code = waitFor(*pid);
  return out;
}

// What a child inherits from us and what it does not: it leads a session of its own, sees no
// blocked or ignored signal and none of our descriptors but the three standard ones.
TEST(SpawnTest, ChildStartsClean) {
  sigset_t usr1, old;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr1, &old), 0);
  auto oldUsr2 = ::signal(SIGUSR2, SIG_IGN);
  int leaked[2];  // not close-on-exec
  ASSERT_EQ(::pipe(leaked), 0);

  auto pid = Spawn({.path = "/bin/sleep", .argv = {"sleep", "10"}});
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::signal(SIGUSR2, oldUsr2);
  ASSERT_TRUE(pid) << pid.error().message();

  EXPECT_EQ(::getsid(*pid), *pid);
  EXPECT_EQ(::getpgid(*pid), *pid);
  EXPECT_EQ(statusField(*pid, "SigBlk"), "0000000000000000");
  // glibc's posix_spawn leaves its own two reserved signals (32 and 33, below SIGRTMIN, never
  // a program's) ignored; every other one is at its default.
  uint64_t ignored = std::stoull(statusField(*pid, "SigIgn"), nullptr, 16);
  for (int sig = 32; sig < SIGRTMIN; ++sig) ignored &= ~(uint64_t{1} << (sig - 1));
  EXPECT_EQ(ignored, 0u) << statusField(*pid, "SigIgn");
  // The program may have opened files of its own by now; none of them is our pipe.
  std::string proc = "/proc/" + std::to_string(*pid) + "/fd/";
  std::string leakedPipe = fs::read_symlink("/proc/self/fd/" + std::to_string(leaked[0]));
  for (const auto& e : fs::directory_iterator(proc)) {
    std::error_code ec;
    EXPECT_NE(fs::read_symlink(e.path(), ec).string(), leakedPipe) << e.path();
  }
  // Standard streams not given are /dev/null.
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(*pid) + "/fd/0"), "/dev/null");
  ::kill(*pid, SIGKILL);
  EXPECT_EQ(waitFor(*pid), 128 + SIGKILL);
  ::close(leaked[0]);
  ::close(leaked[1]);
}

TEST(SpawnTest, ArgumentsEnvironmentAndDirectory) {
  TempDir dir;
  ASSERT_EQ(setenv("ORVEX_SPAWN_INHERITED", "yes", 1), 0);
  const std::string script =
      "printf '%s|' \"$#\" \"$0\" \"$@\" \"$ORVEX_SPAWN_INHERITED\" \"$ONLY\" \"$(pwd)\"";
  struct Case {
    const char* name;
    SpawnSpec spec;
    std::string want;
  } cases[] = {
      {"inherits",
       {.path = "/bin/sh", .argv = {"sh", "-c", script, "zero", "a b", ""}},
       "2|zero|a b||yes||" + fs::current_path().string() + "|"},
      {"argv[0] defaults to the path", {.path = "/bin/echo"}, "\n"},
      {"environment given",
       {.path = "/bin/sh",
        .argv = {"sh", "-c", script},
        .env = std::vector<std::string>{"ONLY=1"},
        .cwd = dir.str()},
       "0|sh||1|" + dir.str() + "|"},
  };
  for (auto& c : cases) {
    int code = -1;
    EXPECT_EQ(runCaptured(c.spec, &code), c.want) << c.name;
    EXPECT_EQ(code, 0) << c.name;
  }
}

TEST(SpawnTest, StartFailures) {
  TempDir dir;
  auto file = WriteFile(dir.path() / "plain", "not a program\n");
  auto junk = WriteFile(dir.path() / "junk", "\x01\x02\x03");
  fs::permissions(junk, fs::perms::owner_all);
  struct Case {
    SpawnSpec spec;
    std::string error;
    std::errc code;
  } cases[] = {
      {{.path = "/nonexistent/prog"},
       "fork/exec /nonexistent/prog: no such file or directory",
       std::errc::no_such_file_or_directory},
      {{.path = file.string()},
       "fork/exec " + file.string() + ": permission denied",
       std::errc::permission_denied},
      {{.path = junk.string()},
       "fork/exec " + junk.string() + ": exec format error",
       std::errc::executable_format_error},
      {{.path = "/bin/true", .cwd = dir.str() + "/nope"},
       "chdir " + dir.str() + "/nope: no such file or directory",
       std::errc::no_such_file_or_directory},
      {{.path = "/bin/true", .cwd = file.string()},
       "chdir " + file.string() + ": not a directory",
       std::errc::not_a_directory},
  };
  for (const auto& c : cases) {
    auto pid = Spawn(c.spec);
    ASSERT_FALSE(pid) << c.error;
    EXPECT_EQ(pid.error().message(), c.error);
    EXPECT_TRUE(Is(pid.error(), c.code)) << c.error;
  }
}

// Descriptors 0..2 of ours given as the child's streams land where asked, even crosswise.
TEST(SpawnTest, StandardStreamsFromLowDescriptors) {
  auto out = MakePipe();
  ASSERT_TRUE(out);
  int saved = ::dup(1);
  ASSERT_EQ(::dup2(out->write.get(), 1), 1);
  out->write.reset();
  // The child's stdout is our 2 and its stderr our 1 (the pipe).
  auto pid = Spawn({.path = "/bin/sh",
                    .argv = {"sh", "-c", "echo to-err >&2"},
                    .stdinFd = -1,
                    .stdoutFd = 2,
                    .stderrFd = 1});
  ::dup2(saved, 1);
  ::close(saved);
  ASSERT_TRUE(pid) << pid.error().message();
  EXPECT_EQ(waitFor(*pid), 0);
  char buf[64];
  ssize_t n = ::read(out->read.get(), buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "to-err\n");
}

TEST(EnvironWithTest, AdditionsReplaceSameNamedVariables) {
  ASSERT_EQ(setenv("ORVEX_EW_A", "old", 1), 0);
  ASSERT_EQ(setenv("ORVEX_EW_AB", "kept", 1), 0);
  auto env = EnvironWith({"ORVEX_EW_A=new", "ORVEX_EW_C=c"});
  auto count = [&](const std::string& prefix) {
    return std::count_if(env.begin(), env.end(),
                         [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
  };
  EXPECT_EQ(count("ORVEX_EW_A="), 1);
  EXPECT_EQ(count("ORVEX_EW_AB=kept"), 1);  // a longer name is another variable
  EXPECT_EQ(count("PATH="), 1);
  ASSERT_GE(env.size(), 2u);
  EXPECT_EQ(env[env.size() - 2], "ORVEX_EW_A=new");
  EXPECT_EQ(env.back(), "ORVEX_EW_C=c");
}

}  // namespace
}  // namespace orvex::process
