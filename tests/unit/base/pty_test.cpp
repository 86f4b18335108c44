/*
 * Opens pseudo-terminals and checks them from both ends: the parent reads and writes the
 * descriptor of Pty, while a shell started by Spawn uses the other side as its controlling
 * terminal. The spawning tests open the terminal, put its slave path in the SpawnSpec, spawn, and
 * call ReleaseSlave only after that. They then read until a marker shows how far the shell has
 * come, act on it, and collect the child with waitFor.
 */
#include "base/pty.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "base/fd.h"
#include "base/spawn.h"

namespace orvex::process {
namespace {

using Clock = std::chrono::steady_clock;

// Reads the terminal until want shows up, the output ends or 10 s pass.
std::string readUntil(int fd, const std::string& want) {
  std::string out;
  auto deadline = Clock::now() + std::chrono::seconds(10);
  char buf[4096];
  // The whole text so far is searched after every read, so a marker split over two reads is still
  // found. The result may run on past the marker.
  while (out.find(want) == std::string::npos && Clock::now() < deadline) {
    struct pollfd p {
      fd, POLLIN, 0
    };
    // Waiting in slices of 100 ms lets the loop check its deadline; a timeout or an interrupted
    // poll just goes round again.
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    // The descriptor is non-blocking, so EAGAIN means try again. Linux reports EIO once the slave
    // side is closed, and that ends the loop.
    if (n <= 0 && errno != EAGAIN) break;
    if (n > 0) out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Returns the exit code, or 128 plus the signal number for a killed child, as shells do: SIGHUP is
// 1, so it gives 129.
int waitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(PtyTest, SizeAndResize) {
  auto pty = Pty::Open({120, 30});
  ASSERT_TRUE(pty) << pty.error().message();
  EXPECT_EQ(*pty->Size(), (PtySize{120, 30}));
  for (PtySize s : {PtySize{80, 24}, PtySize{1, 1}, PtySize{500, 200}}) {
    ASSERT_TRUE(pty->Resize(s));
    EXPECT_EQ(*pty->Size(), s);
  }
  EXPECT_NE(::fcntl(pty->fd(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(pty->fd(), F_GETFD) & FD_CLOEXEC, 0);
}

// The terminal is the child's controlling terminal and each standard stream not given
// otherwise; the child leads its foreground group.
TEST(PtyTest, IsTheControllingTerminalOfASpawnedChild) {
  // Opening /dev/tty works only with a controlling terminal, so CTTY proves there is one. stty
  // prints rows before columns, hence "30 120" for a terminal opened as {120, 30}.
  const std::string script =
      "exec 3</dev/tty && echo CTTY; for i in 0 1 2; do test -t $i && printf T$i; done; "
      "echo; stty size </dev/tty; read line; echo \"GOT[$line]\"";
  struct Case {
    const char* name;
    bool stdinFromPipe;
    std::string want;
  } cases[] = {
      {"all streams", false, "CTTY\r\nT0T1T2\r\n30 120\r\ntyped\r\nGOT[typed]\r\n"},
      {"stdin from a pipe", true, "CTTY\r\nT1T2\r\n30 120\r\nGOT[piped]\r\n"},
  };
  for (const auto& c : cases) {
    auto pty = Pty::Open({120, 30});
    ASSERT_TRUE(pty);
    auto in = MakePipe();
    ASSERT_TRUE(in);
    SpawnSpec spec{.path = "/bin/sh", .argv = {"sh", "-c", script}};
    spec.controllingTty = pty->SlavePath();
    if (c.stdinFromPipe) spec.stdinFd = in->read.get();
    auto pid = Spawn(spec);
    ASSERT_TRUE(pid) << pid.error().message();
    pty->ReleaseSlave();
    // The line is sent only after the size has been read. Sent earlier, its echo could land before
    // the size and change the expected transcript.
    std::string out = readUntil(pty->fd(), "30 120\r\n");
    // The child waits for its line, so it still leads the terminal's foreground.
    EXPECT_EQ(pty->ForegroundGroup(), *pid) << c.name;
    int to = c.stdinFromPipe ? in->write.get() : pty->fd();
    std::string line = c.stdinFromPipe ? "piped\n" : "typed\n";
    ASSERT_EQ(::write(to, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    // A typed line comes back twice, as the terminal's echo and inside GOT[...]; a piped line has
    // no echo. The closing bracket ends the last output in both cases.
    out += readUntil(pty->fd(), "]\r\n");
    EXPECT_EQ(out, c.want) << c.name;
    EXPECT_EQ(waitFor(*pid), 0) << c.name;
  }
}

TEST(PtyTest, HangUpEndsTheSessionAndKeepsTheNumber) {
  auto pty = Pty::Open({80, 24});
  ASSERT_TRUE(pty);
  SpawnSpec spec{.path = "/bin/sh", .argv = {"sh", "-c", "echo READY; exec sleep 100"}};
  spec.controllingTty = pty->SlavePath();
  auto pid = Spawn(spec);
  ASSERT_TRUE(pid);
  pty->ReleaseSlave();
  // READY shows that the shell is running on the terminal before it is hung up.
  readUntil(pty->fd(), "READY");
  int number = pty->fd();
  pty->HangUp();
  EXPECT_EQ(waitFor(*pid), 128 + SIGHUP);
  // The number stays open on another file, so a later open cannot be given it while the Pty still
  // holds it.
  EXPECT_EQ(pty->fd(), number);
  EXPECT_GE(::fcntl(number, F_GETFD), 0);
  char c;
  EXPECT_EQ(::read(number, &c, 1), 0);  // /dev/null now
  EXPECT_FALSE(pty->Size());
  EXPECT_FALSE(pty->Resize({10, 10}));
  EXPECT_EQ(pty->ForegroundGroup(), 0);
}

}  // namespace
}  // namespace orvex::process
