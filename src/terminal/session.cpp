#include "terminal/session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/child.h"
#include "base/process.h"
#include "base/spawn.h"
#include "platform/platform.h"
#include "terminal/windows.h"

namespace orvex::terminal {
namespace {

using Clock = std::chrono::steady_clock;

// How long a hung-up shell may take to end (passing SIGHUP on to its jobs) before it is
// killed.
constexpr auto kHangupGrace = std::chrono::seconds(2);

class eofCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "orvex.eof"; }
  std::string message(int) const override { return "EOF"; }
};

Error eofError() { return Error("EOF", errEOF()); }
Error wouldBlock() {
  return Error("would block", std::make_error_code(std::errc::resource_unavailable_try_again));
}

}  // namespace

std::error_code errEOF() {
  // Error codes compare their categories by address, so all EOF codes must share this one object.
  static const eofCategory cat;
  return std::error_code(1, cat);
}

// ptySession

Result<std::unique_ptr<termSession>> startPtySession(const termCommand& cmd) {
  ORVEX_TRY(process::Pty pty,
            process::Pty::Open(kInitialConsoleSize));
  ORVEX_TRY(process::Pipe wake, process::MakePipe());
  std::string marker = process::RunTracker::NewMarker();
  process::SpawnSpec spec{.path = cmd.Path, .argv = cmd.Args, .env = cmd.Env, .cwd = cmd.Dir};
  // Every process the shell starts carries the marker, so that closing the terminal also
  // ends those that left its session (setsid, daemons).
  if (spec.env) {
    std::erase_if(*spec.env, [](const std::string& e) {
      return e.rfind(std::string(process::kRunIdVariable) + "=", 0) == 0;
    });
    spec.env->push_back(marker);
  } else {
    spec.env = process::EnvironWith({marker});
  }
  spec.controllingTty = pty.SlavePath();
  ORVEX_TRY(pid_t pid, process::Spawn(spec));
  // From now on only the child's session holds the terminal, so its end reaches us.
  pty.ReleaseSlave();
  std::unique_ptr<ptySession> s(new ptySession());
  s->child_ = std::make_unique<childProcess>(pid, std::move(marker));
  s->master_ = pty.fd();
  s->pty_ = std::move(pty);
  s->wakeRead_ = std::move(wake.read);
  s->wakeWrite_ = std::move(wake.write);
  return std::unique_ptr<termSession>(std::move(s));
}

ptySession::~ptySession() {
  (void)Close();
  if (child_) (void)Wait();
}

bool ptySession::isClosed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

// The foreground group is read before HangUp(), while the terminal can still be asked, and is kept
// in lastForeground_ for Wait(). Later calls return at once, so the signals are sent a single
// time.
Status ptySession::Close() {
  pid_t fg = 0;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Ok();
    closed_ = true;
    fg = pty_.ForegroundGroup();
    lastForeground_ = fg;
    pty_.HangUp();
    // With the write end gone, wakeRead_ reports a hang-up, which ends a Read() or Write() blocked
    // in WaitFd.
    wakeWrite_.reset();
  }
  // The hang-up already signals the session leader; the foreground job and the shell's
  // group are told directly too (stopped ones are continued so that they see it).
  for (int sig : {SIGHUP, SIGCONT}) {
    // When there is no separate foreground job (fg is 0 or the shell's own group), this call does
    // nothing and signalGroup does the work.
    child_->signalOtherGroup(fg, sig);
    child_->signalGroup(sig);
  }
  return Ok();
}

pid_t ptySession::Pid() const { return child_->pid(); }

Result<size_t> ptySession::TryRead(char* buf, size_t len) {
  if (isClosed()) return eofError();
  for (;;) {
    ssize_t n = ::read(master_, buf, len);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return eofError();
    int e = errno;
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) return wouldBlock();
    // EIO: every holder of the terminal's other side has gone.
    if (e == EIO) return eofError();
    return ErrnoError("read", e);
  }
}

// TryRead goes first, so data already there is returned without a wait; only "would block" leads
// to WaitFd, and other errors go straight to the caller.
Result<size_t> ptySession::Read(char* buf, size_t len) {
  for (;;) {
    auto r = TryRead(buf, len);
    if (r || !Is(r.error(), std::errc::resource_unavailable_try_again)) return r;
    if (!process::WaitFd(master_, POLLIN, wakeRead_.get())) return eofError();
  }
}

Result<size_t> ptySession::TryWrite(std::string_view data) {
  if (isClosed()) return Error("write: session closed");
  // The terminal would buffer input that nobody is left to read.
  struct pollfd p {
    master_, POLLOUT, 0
  };
  // A zero timeout makes this a check of the current state, not a wait.
  if (::poll(&p, 1, 0) > 0 && (p.revents & POLLHUP) != 0) return ErrnoError("write", EIO);
  return process::WriteSomeNoSigpipe(master_, data);
}

Result<size_t> ptySession::Write(std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ORVEX_TRY(size_t n, TryWrite(data.substr(done)));
    done += n;
    if (done < data.size() && !process::WaitFd(master_, POLLOUT, wakeRead_.get())) {
      return Error("write: session closed");
    }
  }
  return done;
}

Status ptySession::Resize(uint16_t rows, uint16_t cols) {
  // Holding mu_ keeps Close() from hanging up the terminal between the check and the resize.
  std::lock_guard lock(mu_);
  if (closed_) return Error("resize: session closed");
  return pty_.Resize({cols, rows});
}

Result<consoleSize> ptySession::Size() const {
  std::lock_guard lock(mu_);
  return pty_.Size();
}

Status ptySession::Wait() {
  // Stays empty until the session is seen closed, so an open session waits for its shell without
  // limit. If Close() is noticed at 0.05 s, killAt is 2.05 s; from then on SIGKILL is sent in each
  // 50 ms round until the shell has ended.
  std::optional<Clock::time_point> killAt;
  while (!child_->waitExited(Clock::now() + std::chrono::milliseconds(50))) {
    if (!isClosed()) continue;
    if (!killAt) {
      killAt = Clock::now() + kHangupGrace;
    } else if (Clock::now() >= *killAt) {
      child_->signalGroup(SIGKILL);
    }
  }
  // Stays 0 when the shell ended by itself. The job has to be killed before reap(), since
  // signalOtherGroup sends nothing once the child is reaped.
  pid_t fg = 0;
  {
    std::lock_guard lock(mu_);
    if (closed_) fg = lastForeground_;
  }
  // A foreground job that outlived the hang-up goes with its terminal.
  if (fg != 0) child_->signalOtherGroup(fg, SIGKILL);
  return child_->reap();
}

// pipeSession

Result<std::unique_ptr<termSession>> startPipeSession(const termCommand& cmd) {
  // The child's own jobs go with it, also those that left its session.
  process::ChildOptions co{.argv = cmd.Args,
                           .path = cmd.Path,
                           .cwd = cmd.Dir,
                           .stdin_pipe = true,
                           .capture = process::Capture::Separate,
                           .kill_leftovers = true};
  if (cmd.Env) {
    co.env = *cmd.Env;
    co.replace_env = true;
  }
  ORVEX_TRY(std::unique_ptr<process::Child> child, process::Child::Start(std::move(co)));
  std::unique_ptr<pipeSession> s(new pipeSession());
  s->stdin_ = std::move(child->Stdin());
  s->stdout_ = std::move(child->Stdout());
  s->stderr_ = std::move(child->Stderr());
  s->cmd_ = std::move(child);
  ORVEX_TRY(s->ready_, process::MakePipe(true));
  ORVEX_TRY(s->closeCh_, process::MakePipe());
  s->pumpsRunning_ = 2;
  try {
    s->pumps_[0] = std::thread([p = s.get()] { p->pump(p->stdout_.get()); });
    s->pumps_[1] = std::thread([p = s.get()] { p->pump(p->stderr_.get()); });
  } catch (const std::exception& e) {
    return Error(std::string("starting output pumps: ") + e.what());
  }
  return std::unique_ptr<termSession>(std::move(s));
}

// Close() has to come before the joins: it frees a pump waiting for data or for room in the queue,
// which could otherwise block the join forever.
pipeSession::~pipeSession() {
  (void)Close();
  for (auto& t : pumps_)
    if (t.joinable()) t.join();
  cmd_.reset();
}

// Call with mu_ held. Keeps one byte in the ready pipe exactly while a read would not block, so a
// poller can watch it like a descriptor. The flag changes only when the system call succeeds, so a
// failed one is tried again at the next update.
void pipeSession::updateReady() {
  bool want = closed_ || !merged_.empty() || pumpsRunning_ == 0;
  if (want && !readySignalled_) {
    char b = 1;
    if (::write(ready_.write.get(), &b, 1) == 1) readySignalled_ = true;
  } else if (!want && readySignalled_) {
    char b;
    if (::read(ready_.read.get(), &b, 1) == 1) readySignalled_ = false;
  }
}

void pipeSession::pump(int fd) {
  char buf[kPipeReadSize];
  for (;;) {
    if (!process::WaitFd(fd, POLLIN, closeCh_.read.get())) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n > 0) {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return closed_ || merged_.size() < kPipeQueueChunks; });
      if (closed_) break;
      merged_.emplace_back(buf, static_cast<size_t>(n));
      updateReady();
      cv_.notify_all();
      continue;
    }
    break;  // end of stream or a read error
  }
  std::lock_guard lock(mu_);
  --pumpsRunning_;
  updateReady();
  cv_.notify_all();
}

Result<size_t> pipeSession::take(char* buf, size_t len) {
  // Under mu_, with a chunk at the front. What does not fit stays for the next read.
  std::string& chunk = merged_.front();
  // With a 10-byte chunk and len 4, four bytes are copied and six stay at the front, so order is
  // kept.
  size_t n = std::min(len, chunk.size());
  std::copy_n(chunk.data(), n, buf);
  if (n == chunk.size()) {
    merged_.pop_front();
  } else {
    chunk.erase(0, n);
  }
  updateReady();
  // A pump may be waiting for the place just freed.
  cv_.notify_all();
  return n;
}

Result<size_t> pipeSession::TryRead(char* buf, size_t len) {
  std::lock_guard lock(mu_);
  if (closed_) return eofError();
  // Queued output is checked before the pump count, so the last chunks are delivered before EOF.
  if (!merged_.empty()) return take(buf, len);
  if (pumpsRunning_ == 0) return eofError();
  return wouldBlock();
}

Result<size_t> pipeSession::Read(char* buf, size_t len) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || !merged_.empty() || pumpsRunning_ == 0; });
  if (closed_) return eofError();
  if (!merged_.empty()) return take(buf, len);
  return eofError();
}

Result<size_t> pipeSession::TryWrite(std::string_view data) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return Error("write: session closed");
  }
  // Runs outside mu_, so Close() is not held up. If it comes in between, the descriptor's number
  // is still reserved and cannot belong to another file.
  return process::WriteSome(stdin_.get(), data);
}

Result<size_t> pipeSession::Write(std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ORVEX_TRY(size_t n, TryWrite(data.substr(done)));
    done += n;
    if (done < data.size() && !process::WaitFd(stdin_.get(), POLLOUT, closeCh_.read.get())) {
      return Error("write: session closed");
    }
  }
  return done;
}

// Pipes have no window size; success lets callers treat both session kinds alike.
Status pipeSession::Resize(uint16_t, uint16_t) { return Ok(); }

Status pipeSession::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return Ok();
    closed_ = true;
    closeCh_.write.reset();
    updateReady();
    cv_.notify_all();
  }
  // The child's input ends here; its number stays reserved until destruction.
  process::ReserveOnDevNull(stdin_);
  cmd_->Kill();
  return Ok();
}

pid_t pipeSession::Pid() const { return cmd_->Pid(); }

Status pipeSession::Wait() {
  if (auto err = process::ExitError(cmd_->Wait())) return *err;
  return Ok();
}

process::Limiter& terminalSessionSlots() {
  static process::Limiter slots(kMaxTerminalSessions);
  return slots;
}

Result<std::unique_ptr<termSession>> startTermSession(const termCommand& cmd) {
  return startTermSessionWith(cmd, terminalSessionSlots());
}

Result<std::unique_ptr<termSession>> startTermSessionWith(const termCommand& cmd,
                                                          process::Limiter& slots) {
  process::Limiter::Slot slot = slots.TryAcquire();
  if (!slot) return Errorf("too many terminal sessions open (limit {})", slots.Cap());
  auto s = startPtySession(cmd);
  // If both fail, the caller sees the pipe session's error, not the pty's.
  if (!s) s = startPipeSession(cmd);
  // The slot moves into the session and stays taken as long as it is held there; when no session
  // started, it is released on return.
  if (s) (*s)->holdSlot(std::move(slot));
  return s;
}

// Shells

std::vector<terminalEntry> detectSystemTerminals() {
  std::vector<terminalEntry> out;
  // The default shell is listed without a lookup, so the list is never empty; the others appear
  // only when found on the path.
  out.push_back({"local", "Default Shell", platform::detectShell()});
  auto found = [](const char* name) { return static_cast<bool>(process::LookPath(name)); };
  if (found("wsl")) {
    out.push_back({"local", "WSL (default)", "wsl"});
    for (const auto& d : listWSLDistros()) out.push_back({"local", "WSL: " + d, "wsl -d " + d});
  }
  if (found("powershell")) out.push_back({"local", "PowerShell", "powershell"});
  if (found("pwsh")) out.push_back({"local", "PowerShell Core", "pwsh"});
  if (found("cmd")) out.push_back({"local", "Command Prompt", "cmd"});
  return out;
}

}  // namespace orvex::terminal
