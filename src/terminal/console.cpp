#include "terminal/console.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/process.h"

namespace orvex::terminal {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

// childProcess

childProcess::~childProcess() {
  bool reaped;
  {
    std::lock_guard lock(mu_);
    reaped = reaped_;
  }
  if (!reaped) {
    signalGroup(SIGKILL);
    (void)reap();
  }
}

void childProcess::signalGroup(int sig) {
  std::lock_guard lock(mu_);
  if (!reaped_) ::kill(-pid_, sig);
}

void childProcess::signalOtherGroup(pid_t pgid, int sig) {
  std::lock_guard lock(mu_);
  if (reaped_ || pgid <= 1 || pgid == pid_ || pgid == ::getpgrp()) return;
  // Only a group of the child's own session: never a stranger that reused the number.
  if (::getsid(pgid) != pid_) return;
  ::kill(-pgid, sig);
}

bool childProcess::waitExited(std::optional<Clock::time_point> deadline) {
  auto step = std::chrono::milliseconds(1);
  for (;;) {
    siginfo_t si{};
    int flags = WEXITED | WNOWAIT | (deadline ? WNOHANG : 0);
    if (::waitid(P_PID, static_cast<id_t>(pid_), &si, flags) == 0) {
      if (si.si_pid == pid_) return true;
    } else if (errno == EINTR) {
      continue;
    } else {
      return true;  // already reaped
    }
    auto now = Clock::now();
    if (now >= *deadline) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(step, *deadline - now));
    step = std::min(step * 2, std::chrono::milliseconds(20));
  }
}

Status childProcess::reap() {
  waitExited(std::nullopt);
  std::lock_guard lock(mu_);
  if (reaped_) return result_;
  // The child is a zombie now, so its number cannot have been reused: clear out its group,
  // its session and whatever else it started.
  run_.KillAll();
  int status = 0;
  pid_t r;
  while ((r = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  if (r == pid_) {
    process::Output o;
    if (WIFEXITED(status)) o.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) {
      o.signal = WTERMSIG(status);
      o.core_dumped = WCOREDUMP(status);
    }
    if (auto e = process::ExitError(o)) result_ = *e;
  }
  return result_;
}

}  // namespace orvex::terminal
