#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <utility>

extern char** environ;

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

class fdHandle {
 public:
  fdHandle() = default;
  explicit fdHandle(int fd) : fd_(fd) {}
  ~fdHandle() { reset(); }
  fdHandle(const fdHandle&) = delete;
  fdHandle& operator=(const fdHandle&) = delete;
  fdHandle(fdHandle&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  fdHandle& operator=(fdHandle&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Moves a descriptor above 0..2 so that the dup2 calls placing the child's standard
// streams never overwrite one another.
int aboveStdio(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int err = errno;
  ::close(fd);
  errno = err;
  return moved;
}

Status makePipe(fdHandle& r, fdHandle& w) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return ErrnoError("pipe", errno);
  r.reset(aboveStdio(p[0]));
  if (!r.valid()) {
    int err = errno;
    ::close(p[1]);
    return ErrnoError("pipe", err);
  }
  w.reset(aboveStdio(p[1]));
  if (!w.valid()) return ErrnoError("pipe", errno);
  return Ok();
}

Result<fdHandle> openDevNull(int flags) {
  fdHandle fd(aboveStdio(::open("/dev/null", flags | O_CLOEXEC)));
  if (!fd.valid()) return ErrnoError("open /dev/null", errno);
  return fd;
}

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

std::vector<std::string> buildEnv(const std::map<std::string, std::string>& add, bool replace) {
  std::vector<std::string> env;
  if (!replace) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      std::string_view kv(*e);
      std::string key(kv.substr(0, kv.find('=')));
      if (add.count(key) != 0) continue;
      env.emplace_back(kv);
    }
  }
  for (const auto& [k, v] : add) env.push_back(k + "=" + v);
  return env;
}

std::vector<char*> cStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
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

// Blocks SIGPIPE in the calling thread while writing to the child's stdin, so a reader
// that went away gives EPIPE instead of ending this process; a SIGPIPE raised by our
// own write is consumed before the mask is restored.
class sigpipeBlock {
 public:
  sigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    sigset_t pending;
    sigpending(&pending);
    pending_before_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~sigpipeBlock() {
    if (raised_ && !pending_before_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        struct timespec zero {};
        while (sigtimedwait(&pipe_, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  sigpipeBlock(const sigpipeBlock&) = delete;
  sigpipeBlock& operator=(const sigpipeBlock&) = delete;
  void raised() { raised_ = true; }

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool pending_before_ = false;
  bool raised_ = false;
};

class spawnSetup {
 public:
  spawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  ~spawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  spawnSetup(const spawnSetup&) = delete;
  spawnSetup& operator=(const spawnSetup&) = delete;

  // Standard streams from the given descriptors, nothing else inherited, an optional
  // working directory; a new session (so a process group of its own), no blocked
  // signals and default handling for all of them.
  int prepare(int in, int out, int err, const std::string& cwd) {
    int rc = 0;
    if ((rc = posix_spawn_file_actions_adddup2(&actions_, in, 0)) != 0) return rc;
    if ((rc = posix_spawn_file_actions_adddup2(&actions_, out, 1)) != 0) return rc;
    if ((rc = posix_spawn_file_actions_adddup2(&actions_, err, 2)) != 0) return rc;
    if ((rc = posix_spawn_file_actions_addclosefrom_np(&actions_, 3)) != 0) return rc;
    if (!cwd.empty() && (rc = posix_spawn_file_actions_addchdir_np(&actions_, cwd.c_str())) != 0) {
      return rc;
    }
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    if ((rc = posix_spawnattr_setsigmask(&attr_, &none)) != 0) return rc;
    if ((rc = posix_spawnattr_setsigdefault(&attr_, &all)) != 0) return rc;
    return posix_spawnattr_setflags(
        &attr_, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }

  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attr() { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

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

  std::vector<std::string> env = buildEnv(opts.env, opts.replace_env);
  auto envPath = opts.env.find("PATH");
  std::string pathList = envPath != opts.env.end() ? envPath->second : inheritedPath();
  ORVEX_TRY(std::string path, lookPathIn(opts.argv[0], pathList, opts.cwd));
  if (!opts.cwd.empty()) {
    struct stat st;
    if (::stat(opts.cwd.c_str(), &st) != 0) return ErrnoError("chdir " + opts.cwd, errno);
    if (!S_ISDIR(st.st_mode)) return ErrnoError("chdir " + opts.cwd, ENOTDIR);
  }

  // Child ends of the standard streams, and our ends of the pipes.
  fdHandle childIn, childOut, childErr, inW, outR, errR;
  const std::string* input =
      opts.stdin_data && !opts.stdin_data->empty() ? &*opts.stdin_data : nullptr;
  if (input != nullptr) {
    ORVEX_CHECK(makePipe(childIn, inW));
    if (::fcntl(inW.get(), F_SETFL, O_NONBLOCK) != 0) return ErrnoError("fcntl", errno);
  } else {
    ORVEX_TRY(childIn, openDevNull(O_RDONLY));
  }
  if (opts.capture == Capture::None) {
    ORVEX_TRY(childOut, openDevNull(O_WRONLY));
  } else {
    ORVEX_CHECK(makePipe(outR, childOut));
  }
  if (opts.capture == Capture::Separate) {
    ORVEX_CHECK(makePipe(errR, childErr));
  } else if (opts.capture != Capture::Combined) {
    ORVEX_TRY(childErr, openDevNull(O_WRONLY));
  }
  int errTarget = opts.capture == Capture::Combined ? childOut.get() : childErr.get();

  spawnSetup setup;
  if (int rc = setup.prepare(childIn.get(), childOut.get(), errTarget, opts.cwd); rc != 0) {
    return ErrnoError("posix_spawn", rc);
  }
  std::vector<std::string> args = opts.argv;
  std::vector<char*> argv = cStrings(args);
  std::vector<char*> envp = cStrings(env);
  pid_t pid = -1;
  if (int rc =
          posix_spawn(&pid, path.c_str(), setup.actions(), setup.attr(), argv.data(), envp.data());
      rc != 0) {
    return Error(fmt::format("fork/exec {}: {}", path, ErrnoText(rc)),
                 std::error_code(rc, std::generic_category()));
  }
  childIn.reset();
  childOut.reset();
  childErr.reset();

  // The child is only reaped at the end, so its pid (the group id) cannot be reused
  // while we may still signal the group.
  fdHandle pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  fdHandle wake;
  if (opts.stop.stop_possible()) wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  int wakeFd = wake.get();
  std::stop_callback onStop(opts.stop, [wakeFd] {
    if (wakeFd >= 0) {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(wakeFd, &one, sizeof one);
    }
  });
  std::optional<sigpipeBlock> sigpipe;
  if (inW.valid()) sigpipe.emplace();

  Output result;
  struct sink {
    fdHandle* fd;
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
        ssize_t put = ::write(inW.get(), input->data() + written, chunk);
        if (put > 0) {
          written += static_cast<size_t>(put);
          if (written == input->size()) inW.reset();
        } else if (put < 0 && errno != EINTR && errno != EAGAIN) {
          if (errno == EPIPE) sigpipe->raised();
          inW.reset();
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
  std::vector<std::string> env = buildEnv({}, false);
  std::vector<std::string> args = argv;
  std::vector<char*> argvp = cStrings(args);
  std::vector<char*> envp = cStrings(env);
  ORVEX_TRY(fdHandle null, openDevNull(O_RDWR));
  fdHandle errR, errW;
  ORVEX_CHECK(makePipe(errR, errW));
  sigset_t none;
  sigemptyset(&none);

  // Only async-signal-safe calls between fork and exec. The middle process exits at
  // once, so the program is reparented and never becomes our zombie; an exec failure
  // comes back as an errno value through the close-on-exec pipe.
  pid_t mid = ::fork();
  if (mid < 0) return ErrnoError("fork", errno);
  if (mid == 0) {
    ::setsid();
    pid_t child = ::fork();
    if (child != 0) {
      if (child < 0) {
        int err = errno;
        [[maybe_unused]] ssize_t n = ::write(errW.get(), &err, sizeof err);
      }
      ::_exit(0);
    }
    ::dup2(null.get(), 0);
    ::dup2(null.get(), 1);
    ::dup2(null.get(), 2);
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(path.c_str(), argvp.data(), envp.data());
    int err = errno;
    [[maybe_unused]] ssize_t n = ::write(errW.get(), &err, sizeof err);
    ::_exit(127);
  }
  errW.reset();
  int status = 0;
  while (::waitpid(mid, &status, 0) < 0 && errno == EINTR) {
  }
  int childErr = 0;
  ssize_t got;
  while ((got = ::read(errR.get(), &childErr, sizeof childErr)) < 0 && errno == EINTR) {
  }
  if (got == static_cast<ssize_t>(sizeof childErr)) {
    return Error(fmt::format("fork/exec {}: {}", path, ErrnoText(childErr)),
                 std::error_code(childErr, std::generic_category()));
  }
  return Ok();
}

}  // namespace orvex::process
