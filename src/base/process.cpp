#include "base/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <thread>
#include <unordered_map>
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
// Scans for the processes of a run with kill_leftovers: dense at first, when most commands
// start their children, then sparser.
constexpr std::chrono::milliseconds kFirstScan{50};
constexpr std::chrono::milliseconds kMaxScanInterval{1000};
// Kill rounds at the end of such a run: each scans and kills, until one finds nothing new.
constexpr int kMaxKillRounds = 8;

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


// ---- the processes of one run, found through /proc ----

// One line of /proc/<pid>/stat. pid and start time (clock ticks after boot) together name
// one process: a pid may be reused, the pair may not.
struct procStat {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgrp = 0;
  pid_t sid = 0;
  unsigned long long start = 0;
};

std::optional<procStat> readStat(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  char buf[1024];
  ssize_t n;
  while ((n = ::read(fd.get(), buf, sizeof buf - 1)) < 0 && errno == EINTR) {
  }
  if (n <= 0) return std::nullopt;
  buf[n] = '\0';
  // The command name in parentheses may hold spaces and parentheses itself.
  char* close = std::strrchr(buf, ')');
  if (close == nullptr) return std::nullopt;
  procStat st;
  st.pid = pid;
  char state;
  int ppid, pgrp, sid;
  // state ppid pgrp session tty_nr tpgid flags minflt cminflt majflt cmajflt utime stime
  // cutime cstime priority nice num_threads itrealvalue starttime
  if (std::sscanf(close + 1,
                  " %c %d %d %d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
                  &state, &ppid, &pgrp, &sid, &st.start) != 5) {
    return std::nullopt;
  }
  st.ppid = ppid;
  st.pgrp = pgrp;
  st.sid = sid;
  return st;
}

std::vector<procStat> listProcesses() {
  std::vector<procStat> out;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc"), ::closedir);
  if (!dir) return out;
  while (dirent* e = ::readdir(dir.get())) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || end == e->d_name || *end != '\0') continue;
    if (auto st = readStat(static_cast<pid_t>(pid))) out.push_back(*st);
  }
  return out;
}

// Whether the environment the process was started with holds `entry` (name=value) whole.
bool environHas(pid_t pid, std::string_view entry) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/environ", static_cast<int>(pid));
  Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return false;  // another user's process, or gone
  std::string env;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    env.append(buf, static_cast<size_t>(n));
  }
  for (size_t pos = 0; pos < env.size();) {
    size_t end = env.find('\0', pos);
    if (end == std::string::npos) end = env.size();
    if (std::string_view(env).substr(pos, end - pos) == entry) return true;
    pos = end + 1;
  }
  return false;
}

// SIGKILL to the process named by (pid, start), never to another that took its pid since.
void killProcess(pid_t pid, unsigned long long start) {
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd.valid() && errno == ESRCH) return;
  // With a pidfd, checking after opening it proves that it refers to this very process.
  auto st = readStat(pid);
  if (!st || st->start != start) return;
  if (pidfd.valid()) {
    ::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0);
  } else {
    ::kill(pid, SIGKILL);
  }
}

// The processes a run started. A process belongs to the run when its parent, its process
// group or its session is one of the run's processes (the root: the program, whose group and
// session it leads), or when its environment holds the run's marker. The parent link is lost
// once a parent ends (its children move to init), so the run is scanned while it goes on;
// the marker outlasts that, and setsid, but not a program started with a cleared
// environment.
class runTracker {
 public:
  runTracker(pid_t root, unsigned long long rootStart, std::string marker)
      : root_(root), self_(::getpid()), marker_(std::move(marker)) {
    known_[root] = rootStart;
  }

  void scan(bool byMarker) {
    std::vector<procStat> procs = listProcesses();
    std::unordered_map<pid_t, unsigned long long> live;
    for (const auto& p : procs) live[p.pid] = p.start;
    auto isKnown = [&](const procStat& p) {
      auto k = known_.find(p.pid);
      return k != known_.end() && k->second == p.start;
    };
    // An id (a parent, a group, a session) links to the run when it was one of the run's
    // processes and its pid has not been taken by another process since. A group or session
    // id whose leader is gone cannot be reused while members are left.
    auto linked = [&](pid_t id) {
      auto k = known_.find(id);
      if (k == known_.end()) return false;
      auto l = live.find(id);
      return l == live.end() || l->second == k->second;
    };
    std::vector<const procStat*> rest;
    for (const auto& p : procs) {
      if (p.pid == self_ || isKnown(p)) continue;
      if (byMarker && environHas(p.pid, marker_)) {
        known_[p.pid] = p.start;
      } else {
        rest.push_back(&p);
      }
    }
    // Children may have smaller pids than their parents: repeat until nothing is added.
    for (bool added = true; added;) {
      added = false;
      for (auto& p : rest) {
        if (p == nullptr) continue;
        if (linked(p->ppid) || linked(p->pgrp) || linked(p->sid)) {
          known_[p->pid] = p->start;
          p = nullptr;
          added = true;
        }
      }
    }
  }

  // Kills the root's group and every process of the run, scanning again after each round
  // until a round finds no new one (a process may fork until its kill lands).
  void killAll() {
    ::kill(-root_, SIGKILL);
    for (int round = 0; round < kMaxKillRounds; ++round) {
      size_t before = known_.size();
      scan(true);
      for (const auto& [pid, start] : known_) {
        if (pid != root_) killProcess(pid, start);
      }
      if (round > 0 && known_.size() == before) break;
    }
  }

 private:
  pid_t root_;  // not reaped before killAll, so its pid (the group's id) stays ours
  pid_t self_;
  std::string marker_;
  std::unordered_map<pid_t, unsigned long long> known_;  // pid -> start time
};

std::string newRunId() {
  unsigned char bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // No random source: time and pid still make the value unique enough to be ours.
      auto t = static_cast<uint64_t>(Clock::now().time_since_epoch().count());
      return fmt::format("{:x}-{:x}", t, static_cast<unsigned>(::getpid()));
    }
    got += static_cast<size_t>(n);
  }
  std::string hex;
  for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
  return hex;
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
  std::string marker;
  if (opts.kill_leftovers) {
    marker = std::string(kRunIdVariable) + "=" + newRunId();
    std::erase_if(additions, [](const std::string& a) {
      return std::string_view(a).substr(0, a.find('=')) == kRunIdVariable;
    });
    additions.push_back(marker);
  }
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
  std::optional<runTracker> tracker;
  if (opts.kill_leftovers) {
    // Our child, not reaped yet: its stat is there.
    auto st = readStat(pid);
    tracker.emplace(pid, st ? st->start : 0, marker);
  }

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
  std::optional<Clock::time_point> graceUntil;  // with exit_grace, once the program ended
  auto scanInterval = kFirstScan;
  auto nextScan = start + scanInterval;
  bool exited = false;
  bool killed = false;
  bool heldPastGrace = false;  // the output was still open when the grace ran out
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
    if (exited && opts.exit_grace && !killed && !graceUntil) {
      graceUntil = now + *opts.exit_grace;
      if (deadline) graceUntil = std::min(*graceUntil, std::max(now, *deadline));
    }
    if (graceUntil && now >= *graceUntil) {
      heldPastGrace = true;
      break;
    }
    if (!killed && !graceUntil && deadline && now >= *deadline) {
      result.timed_out = true;
      killGroup();
    }
    if (tracker && !killed && !exited && now >= nextScan) {
      tracker->scan(false);
      scanInterval = std::min(scanInterval * 2, kMaxScanInterval);
      nextScan = Clock::now() + scanInterval;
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
    auto until = [&timeoutMs](int ms) { timeoutMs = timeoutMs < 0 ? ms : std::min(timeoutMs, ms); };
    if (!killed && !graceUntil && deadline) until(msUntil(*deadline));
    if (drainUntil) timeoutMs = msUntil(*drainUntil);
    if (graceUntil) until(msUntil(*graceUntil));
    if (tracker && !killed && !exited) until(msUntil(nextScan));
    if (!exited && !pidfd.valid() && (!outputsOpen || killed || opts.exit_grace)) {
      until(kExitPollMs);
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
      if (graceUntil) {
        graceUntil = Clock::now();  // the program has ended: only the grace is cut short
      } else {
        result.cancelled = true;
        killGroup();
      }
    }
  }

  outR.reset();
  errR.reset();
  inW.reset();
  // What the program left running goes: its group when it held the output past the grace,
  // everything the run started with kill_leftovers.
  if (heldPastGrace || tracker) ::kill(-pid, SIGKILL);
  if (tracker) tracker->killAll();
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

Limiter::Slot& Limiter::Slot::operator=(Slot&& o) noexcept {
  if (this != &o) {
    reset();
    owner_ = std::exchange(o.owner_, nullptr);
  }
  return *this;
}

void Limiter::Slot::reset() {
  if (Limiter* l = std::exchange(owner_, nullptr)) l->used_.fetch_sub(1);
}

Limiter::Slot Limiter::TryAcquire() {
  size_t n = used_.load();
  do {
    if (n >= cap_) return Slot();
  } while (!used_.compare_exchange_weak(n, n + 1));
  return Slot(this);
}

Limiter& ShellCommandSlots() {
  static Limiter slots(kMaxShellCommands);
  return slots;
}

std::string ShellCommandLimitText(size_t cap) {
  return fmt::format("too many commands running (limit {})", cap);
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
