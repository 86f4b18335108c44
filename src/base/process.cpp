#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <utility>

#include "base/fd.h"
#include "base/spawn.h"

namespace orvex::process {
namespace {

using Clock = std::chrono::steady_clock;

// How long to keep reading after the group was killed and the child is gone; only a
// process that left the group can still hold a pipe then.
constexpr std::chrono::milliseconds kDrainGrace{100};
// Exit polling interval when pidfds are unavailable.
constexpr int kExitPollMs = 10;

class processCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "process"; }
  std::string message(int) const override { return "executable file not found in $PATH"; }
};

std::string signalText(int sig) {
  static constexpr std::string_view kNames[] = {
      "",
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  if (sig > 0 && static_cast<size_t>(sig) < std::size(kNames)) return std::string(kNames[sig]);
  return fmt::format("signal {}", sig);
}

// 0 when path is a regular file this process may execute, else the errno value.
int checkExecutable(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EACCES;
  if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0) return errno;
  return 0;
}

// Looks name up on pathList (a $PATH value). A name with '/' is checked as it is,
// relative to cwd when cwd is set.
Result<std::string> lookPathIn(const std::string& name, std::string_view pathList,
                               const std::string& cwd) {
  if (name.find('/') != std::string::npos) {
    std::string check = name;
    if (name[0] != '/' && !cwd.empty()) check = cwd + "/" + name;
    struct stat st;
    if (::stat(check.c_str(), &st) != 0) {
      int err = errno;
      return Error(fmt::format("exec: {}: stat {}: {}", Quote(name), name, ErrnoText(err)),
                   std::error_code(err, std::generic_category()));
    }
    if (int err = checkExecutable(check); err != 0) {
      return Error(fmt::format("exec: {}: {}", Quote(name), ErrnoText(err)),
                   std::error_code(err, std::generic_category()));
    }
    return name;
  }
  if (!name.empty()) {
    size_t pos = 0;
    while (pos <= pathList.size()) {
      size_t end = pathList.find(':', pos);
      if (end == std::string_view::npos) end = pathList.size();
      std::string_view dir = pathList.substr(pos, end - pos);
      pos = end + 1;
      if (dir.empty() || dir[0] != '/') continue;
      std::string candidate(dir);
      if (candidate.back() != '/') candidate += '/';
      candidate += name;
      if (checkExecutable(candidate) == 0) return candidate;
    }
  }
  return Error(fmt::format("exec: {}: executable file not found in $PATH", Quote(name)),
               ErrNotFound());
}

std::string inheritedPath() {
  const char* p = std::getenv("PATH");
  return p != nullptr ? p : "";
}

}  // namespace

std::error_code ErrNotFound() {
  static const processCategory category;
  return std::error_code(1, category);
}

Result<std::string> LookPath(const std::string& name) {
  return lookPathIn(name, inheritedPath(), "");
}

Result<Output> Run(const Options& opts) {
  if (opts.argv.empty()) return Error("exec: no command");
  if (opts.stop.stop_requested()) return Error("context canceled");
  if (opts.timeout && opts.timeout->count() <= 0) return Error("context deadline exceeded");

  std::vector<std::string> additions;
  for (const auto& [k, v] : opts.env) additions.push_back(k + "=" + v);
  auto envPath = opts.env.find("PATH");
  std::string pathList = envPath != opts.env.end() ? envPath->second : inheritedPath();
  ORVEX_TRY(std::string path, lookPathIn(opts.argv[0], pathList, opts.cwd));

  // Our ends of the pipes; the child's ends are closed once it has started.
  Fd childIn, childOut, childErr, inW, outR, errR;
  const std::string* input =
      opts.stdin_data && !opts.stdin_data->empty() ? &*opts.stdin_data : nullptr;
  if (input != nullptr) {
    ORVEX_TRY(Pipe p, MakePipe());
    ORVEX_CHECK(SetNonBlocking(p.write.get()));
    childIn = std::move(p.read);
    inW = std::move(p.write);
  }
  if (opts.capture != Capture::None) {
    ORVEX_TRY(Pipe p, MakePipe());
    outR = std::move(p.read);
    childOut = std::move(p.write);
  }
  if (opts.capture == Capture::Separate) {
    ORVEX_TRY(Pipe p, MakePipe());
    errR = std::move(p.read);
    childErr = std::move(p.write);
  }

  SpawnSpec spec{.path = path, .argv = opts.argv, .cwd = opts.cwd};
  if (opts.replace_env) {
    spec.env = std::move(additions);
  } else {
    spec.env = EnvironWith(additions);
  }
  spec.stdinFd = childIn.get();
  spec.stdoutFd = childOut.get();
  spec.stderrFd = opts.capture == Capture::Combined ? childOut.get() : childErr.get();
  ORVEX_TRY(pid_t pid, Spawn(spec));
  childIn.reset();
  childOut.reset();
  childErr.reset();

  // The child is only reaped at the end, so its pid (the group id) cannot be reused
  // while we may still signal the group.
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  Fd wake;
  if (opts.stop.stop_possible()) wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  int wakeFd = wake.get();
  std::stop_callback onStop(opts.stop, [wakeFd] {
    if (wakeFd >= 0) {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(wakeFd, &one, sizeof one);
    }
  });

  Output result;
  struct sink {
    Fd* fd;
    std::string* dst;
  };
  sink sinks[] = {{&outR, &result.out}, {&errR, &result.err}};
  auto append = [&](std::string& dst, const char* p, size_t n) {
    if (opts.max_output != 0) {
      size_t room = opts.max_output > dst.size() ? opts.max_output - dst.size() : 0;
      if (n > room) {
        result.truncated = true;
        n = room;
      }
    }
    dst.append(p, n);
  };

  const auto start = Clock::now();
  std::optional<Clock::time_point> deadline;
  if (opts.timeout) deadline = start + *opts.timeout;
  std::optional<Clock::time_point> drainUntil;
  bool exited = false;
  bool killed = false;
  size_t written = 0;
  auto killGroup = [&] {
    if (killed) return;
    ::kill(-pid, SIGKILL);
    killed = true;
    inW.reset();
  };
  auto msUntil = [](Clock::time_point t) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()).count();
    return static_cast<int>(std::clamp<int64_t>(left, 0, 24 * 3600 * 1000));
  };

  char buf[65536];
  for (;;) {
    if (!exited) {
      siginfo_t si{};
      if (::waitid(P_PID, pid, &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid == pid) {
        exited = true;
      }
    }
    bool outputsOpen = outR.valid() || errR.valid();
    if (exited && !outputsOpen) break;
    auto now = Clock::now();
    if (!killed && deadline && now >= *deadline) {
      result.timed_out = true;
      killGroup();
    }
    if (killed && exited) {
      if (!drainUntil) drainUntil = now + kDrainGrace;
      if (now >= *drainUntil) break;
    }

    pollfd fds[5];
    int n = 0;
    int idxOut = -1, idxErr = -1, idxIn = -1, idxWake = -1;
    if (outR.valid()) idxOut = n, fds[n++] = {outR.get(), POLLIN, 0};
    if (errR.valid()) idxErr = n, fds[n++] = {errR.get(), POLLIN, 0};
    if (inW.valid()) idxIn = n, fds[n++] = {inW.get(), POLLOUT, 0};
    if (wake.valid() && !killed) idxWake = n, fds[n++] = {wake.get(), POLLIN, 0};
    if (pidfd.valid() && !exited) fds[n++] = {pidfd.get(), POLLIN, 0};

    int timeoutMs = -1;
    if (!killed && deadline) timeoutMs = msUntil(*deadline);
    if (drainUntil) timeoutMs = msUntil(*drainUntil);
    if (!exited && !pidfd.valid() && (!outputsOpen || killed)) {
      timeoutMs = timeoutMs < 0 ? kExitPollMs : std::min(timeoutMs, kExitPollMs);
    }
    if (::poll(fds, n, timeoutMs) < 0) {
      if (errno == EINTR) continue;
      killGroup();  // cannot wait any more; do not leave the group running
      break;
    }

    for (int i : {idxOut, idxErr}) {
      if (i < 0 || fds[i].revents == 0) continue;
      sink& s = sinks[i == idxOut ? 0 : 1];
      ssize_t got = ::read(s.fd->get(), buf, sizeof buf);
      if (got > 0) {
        append(*s.dst, buf, static_cast<size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        s.fd->reset();
      }
    }
    if (idxIn >= 0 && fds[idxIn].revents != 0) {
      if ((fds[idxIn].revents & POLLOUT) != 0) {
        size_t chunk = std::min<size_t>(input->size() - written, 65536);
        auto put = WriteSome(inW.get(), std::string_view(*input).substr(written, chunk));
        if (!put) {
          inW.reset();
        } else {
          written += *put;
          if (written == input->size()) inW.reset();
        }
      } else {
        inW.reset();  // the reader went away
      }
    }
    if (idxWake >= 0 && fds[idxWake].revents != 0) {
      result.cancelled = true;
      killGroup();
    }
  }

  outR.reset();
  errR.reset();
  inW.reset();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
    result.core_dumped = WCOREDUMP(status);
  }
  return result;
}

std::optional<Error> ExitError(const Output& out) {
  if (out.signal != 0) {
    return Error("signal: " + signalText(out.signal) + (out.core_dumped ? " (core dumped)" : ""));
  }
  if (out.exit_code != 0) return Errorf("exit status {}", out.exit_code);
  if (out.timed_out) return Error("context deadline exceeded");
  if (out.cancelled) return Error("context canceled");
  return std::nullopt;
}

Result<std::string> RunOutput(const Options& opts, std::string* output) {
  auto r = Run(opts);
  if (!r) return r.error();
  if (output != nullptr) *output = r->out;
  if (auto err = ExitError(*r)) return *err;
  return std::move(r->out);
}

Status StartDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return Error("exec: no command");
  ORVEX_TRY(std::string path, lookPathIn(argv[0], inheritedPath(), ""));
  ORVEX_TRY(pid_t pid, Spawn({.path = path, .argv = argv}));
  // Reaped by a thread of its own so that no zombie remains; it lives as long as the program
  // (a browser opener returns at once).
  try {
    std::thread([pid] {
      int status;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread: the program runs on and stays our zombie once it ends.
  }
  return Ok();
}

}  // namespace orvex::process
