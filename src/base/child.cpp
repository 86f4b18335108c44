#include "base/child.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/process_internal.h"
#include "base/spawn.h"

namespace orvex::process {
namespace {

// Scans for the processes of a child with kill_leftovers: dense at first, when most commands
// start their children, then sparser.
constexpr std::chrono::milliseconds kFirstScan{50};
constexpr std::chrono::milliseconds kMaxScanInterval{1000};
// Kill rounds when such a child is waited for: each scans and kills, until one finds
// nothing new.
constexpr int kMaxKillRounds = 8;
// Exit polling interval when pidfds are unavailable.
constexpr auto kExitPoll = std::chrono::milliseconds(10);

// ---- the processes a child started, found through /proc ----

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

class RunTracker::impl {
 public:
  impl(pid_t root, unsigned long long rootStart, std::string marker)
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

std::string RunTracker::NewMarker() { return std::string(kRunIdVariable) + "=" + newRunId(); }

RunTracker::RunTracker(pid_t root, std::string marker) {
  // Our child, not reaped yet: its stat is there.
  auto st = readStat(root);
  impl_ = std::make_unique<impl>(root, st ? st->start : 0, std::move(marker));
}

RunTracker::~RunTracker() = default;

void RunTracker::Scan() { impl_->scan(false); }

void RunTracker::KillAll() { impl_->killAll(); }

int MsUntil(Clock::time_point t) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, 24 * 3600 * 1000));
}

void Child::stopWake::operator()() const {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
}

Result<std::unique_ptr<Child>> Child::Start(ChildOptions opts) {
  if (opts.argv.empty() && opts.path.empty()) return Error("exec: no command");
  if (opts.argv.empty()) opts.argv.push_back(opts.path);
  if (opts.stop.stop_requested()) return Error("context canceled");
  if (opts.deadline && Clock::now() >= *opts.deadline) return Error("context deadline exceeded");

  std::vector<std::string> env = std::move(opts.env);
  std::string marker;
  if (opts.kill_leftovers) {
    marker = RunTracker::NewMarker();
    std::erase_if(env, [](const std::string& a) {
      return std::string_view(a).substr(0, a.find('=')) == kRunIdVariable;
    });
    env.push_back(marker);
  }
  std::string path = opts.path;
  if (path.empty()) {
    // The child's PATH: the last one given wins over ours.
    std::string pathList = inheritedPath();
    for (const auto& e : env) {
      if (e.rfind("PATH=", 0) == 0) pathList = e.substr(5);
    }
    ORVEX_TRY(path, lookPathIn(opts.argv[0], pathList, opts.cwd));
  }

  // The child's ends close when this returns, so that its exit ends our reads.
  std::unique_ptr<Child> c(new Child());
  Fd childIn, childOut, childErr;
  if (opts.stdin_pipe) {
    ORVEX_TRY(Pipe p, MakePipe());
    childIn = std::move(p.read);
    c->in_ = std::move(p.write);
  }
  if (opts.capture != Capture::None) {
    ORVEX_TRY(Pipe p, MakePipe());
    childOut = std::move(p.write);
    c->out_ = std::move(p.read);
  }
  if (opts.capture == Capture::Separate) {
    ORVEX_TRY(Pipe p, MakePipe());
    childErr = std::move(p.write);
    c->err_ = std::move(p.read);
  }
  // Only our ends: each end has flags of its own, and the child's stay blocking.
  for (Fd* ours : {&c->in_, &c->out_, &c->err_}) {
    if (ours->valid()) ORVEX_CHECK(SetNonBlocking(ours->get()));
  }

  SpawnSpec spec{.path = path, .argv = opts.argv, .cwd = opts.cwd};
  spec.env = opts.replace_env ? std::move(env) : EnvironWith(env);
  spec.stdinFd = childIn.get();
  spec.stdoutFd = childOut.get();
  spec.stderrFd = opts.capture == Capture::Combined ? childOut.get() : childErr.get();
  ORVEX_TRY(c->pid_, Spawn(spec));

  if (opts.kill_leftovers) {
    c->leftovers_ = std::make_unique<RunTracker>(c->pid_, marker);
    c->scanInterval_ = kFirstScan;
    c->nextScan_ = Clock::now() + kFirstScan;
  }
  // The child is only reaped by Wait, so its pid (the group's id) cannot be reused while
  // the group may still be signalled.
  c->pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, c->pid_, 0)));
  c->deadline_ = opts.deadline;
  c->stop_ = opts.stop;
  if (opts.stop.stop_possible()) {
    c->stopFd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (c->stopFd_.valid()) c->onStop_.emplace(opts.stop, stopWake{c->stopFd_.get()});
  }
  return c;
}

Child::~Child() {
  onStop_.reset();
  bool reaped;
  {
    std::lock_guard lock(mu_);
    reaped = reaped_;
  }
  if (!reaped && pid_ > 0) {
    Kill();
    (void)Wait();
  }
}

bool Child::ReadStderr() {
  std::lock_guard lock(errMu_);
  char chunk[4096];
  while (err_.valid()) {
    ssize_t n = ::read(err_.get(), chunk, sizeof chunk);
    if (n > 0) {
      errTail_.append(chunk, static_cast<size_t>(n));
      if (errTail_.size() > kStderrTail) errTail_.erase(0, errTail_.size() - kStderrTail);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    err_.reset();  // the end, or a read error
  }
  return false;
}

void Child::DrainStderr(std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (ReadStderr()) {
    int fd = StderrFd();
    if (fd < 0 || Clock::now() >= until) return;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, MsUntil(until)) == 0) return;
  }
}

std::string Child::StderrTail() const {
  std::lock_guard lock(errMu_);
  return errTail_;
}

int Child::StderrFd() const {
  std::lock_guard lock(errMu_);
  return err_.get();
}

std::optional<Clock::time_point> Child::NextScan() const {
  std::lock_guard lock(mu_);
  if (!leftovers_ || reaped_) return std::nullopt;
  return nextScan_;
}

void Child::ScanLeftovers() {
  std::lock_guard lock(mu_);
  if (!leftovers_ || reaped_) return;
  leftovers_->Scan();
  scanInterval_ = std::min<Clock::duration>(scanInterval_ * 2, kMaxScanInterval);
  nextScan_ = Clock::now() + scanInterval_;
}

std::optional<Output> Child::ExitStatus() {
  std::lock_guard lock(mu_);
  if (reaped_) return status_;
  if (pid_ <= 0) return std::nullopt;
  siginfo_t si{};
  if (::waitid(P_PID, static_cast<id_t>(pid_), &si, WEXITED | WNOHANG | WNOWAIT) != 0 ||
      si.si_pid != pid_) {
    return std::nullopt;
  }
  Output o;
  if (si.si_code == CLD_EXITED) {
    o.exit_code = si.si_status;
  } else {
    o.signal = si.si_status;
    o.core_dumped = si.si_code == CLD_DUMPED;
  }
  return o;
}

bool Child::WaitExited(Clock::time_point until) {
  for (;;) {
    if (ExitStatus()) return true;
    if (Clock::now() >= until) return false;
    if (pidfd_.valid()) {
      pollfd p{pidfd_.get(), POLLIN, 0};
      ::poll(&p, 1, MsUntil(until));
    } else {
      std::this_thread::sleep_for(std::min<Clock::duration>(kExitPoll, until - Clock::now()));
    }
  }
}

std::optional<std::string> Child::ExitText() {
  auto o = ExitStatus();
  if (!o) return std::nullopt;
  auto e = ExitError(*o);
  return e ? e->message() : "exit status 0";
}

void Child::Kill() {
  std::lock_guard lock(mu_);
  if (!reaped_ && pid_ > 0) ::kill(-pid_, SIGKILL);
}

Output Child::Wait() {
  {
    std::lock_guard lock(mu_);
    if (reaped_ || pid_ <= 0) return status_;
  }
  // Not under the lock: Kill must stay possible meanwhile.
  siginfo_t si{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &si, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  std::lock_guard lock(mu_);
  if (reaped_) return status_;
  // A zombie now: its pid, the group's id, cannot have been reused.
  if (leftovers_) leftovers_->KillAll();
  int status = 0;
  pid_t r;
  while ((r = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  if (r == pid_) {
    if (WIFEXITED(status)) {
      status_.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      status_.signal = WTERMSIG(status);
      status_.core_dumped = WCOREDUMP(status);
    }
  }
  return status_;
}

}  // namespace orvex::process
