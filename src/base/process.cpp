#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <thread>
#include <utility>

#include "base/child.h"
#include "base/fd.h"
#include "base/process_internal.h"
#include "base/spawn.h"

namespace orvex::process {
namespace {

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

}  // namespace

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

std::error_code ErrNotFound() {
  static const processCategory category;
  return std::error_code(1, category);
}

Result<std::string> LookPath(const std::string& name) {
  return lookPathIn(name, inheritedPath(), "");
}

Result<Output> Run(const Options& opts) {
  if (opts.argv.empty()) return Error("exec: no command");
  const std::string* input =
      opts.stdin_data && !opts.stdin_data->empty() ? &*opts.stdin_data : nullptr;
  ChildOptions co{.argv = opts.argv,
                  .replace_env = opts.replace_env,
                  .cwd = opts.cwd,
                  .stdin_pipe = input != nullptr,
                  .capture = opts.capture,
                  .stop = opts.stop,
                  .kill_leftovers = opts.kill_leftovers};
  for (const auto& [k, v] : opts.env) co.env.push_back(k + "=" + v);
  if (opts.timeout) co.deadline = Clock::now() + *opts.timeout;
  ORVEX_TRY(std::unique_ptr<Child> child, Child::Start(std::move(co)));

  Fd& inW = child->Stdin();
  Fd& outR = child->Stdout();
  Fd& errR = child->Stderr();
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

  const std::optional<Clock::time_point> deadline = child->Deadline();
  std::optional<Clock::time_point> drainUntil;
  std::optional<Clock::time_point> graceUntil;  // with exit_grace, once the program ended
  bool exited = false;
  bool killed = false;
  bool heldPastGrace = false;  // the output was still open when the grace ran out
  size_t written = 0;
  auto killGroup = [&] {
    if (killed) return;
    child->Kill();
    killed = true;
    inW.reset();
  };

  char buf[65536];
  for (;;) {
    if (!exited && child->ExitStatus()) exited = true;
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
    std::optional<Clock::time_point> nextScan;
    if (!killed && !exited) nextScan = child->NextScan();
    if (nextScan && now >= *nextScan) {
      child->ScanLeftovers();
      nextScan = child->NextScan();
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
    if (child->StopFd() >= 0 && !killed) idxWake = n, fds[n++] = {child->StopFd(), POLLIN, 0};
    if (child->PidFd() >= 0 && !exited) fds[n++] = {child->PidFd(), POLLIN, 0};

    int timeoutMs = -1;
    auto until = [&timeoutMs](int ms) { timeoutMs = timeoutMs < 0 ? ms : std::min(timeoutMs, ms); };
    if (!killed && !graceUntil && deadline) until(MsUntil(*deadline));
    if (drainUntil) timeoutMs = MsUntil(*drainUntil);
    if (graceUntil) until(MsUntil(*graceUntil));
    if (nextScan) until(MsUntil(*nextScan));
    if (!exited && child->PidFd() < 0 && (!outputsOpen || killed || opts.exit_grace)) {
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
  // A program that held the output past the grace leaves its group behind: it goes. With
  // kill_leftovers, Wait kills everything the run started.
  if (heldPastGrace) child->Kill();
  Output status = child->Wait();
  result.exit_code = status.exit_code;
  result.signal = status.signal;
  result.core_dumped = status.core_dumped;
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

std::function<void()> Limiter::TryAcquireUntilCalled() {
  Slot slot = TryAcquire();
  if (!slot) return {};
  slot.owner_ = nullptr;  // given back by the call below
  auto given = std::make_shared<std::atomic<bool>>(false);
  return [this, given] {
    if (!given->exchange(true)) used_.fetch_sub(1);
  };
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
