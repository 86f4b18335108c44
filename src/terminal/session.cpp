#include "terminal/session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <set>

#include "base/process.h"
#include "base/strings.h"
#include "platform/platform.h"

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

Status makePipe(int fds[2]) {
  if (::pipe(fds) != 0) return ErrnoError("pipe", errno);
  for (int i = 0; i < 2; ++i) {
    ::fcntl(fds[i], F_SETFD, FD_CLOEXEC);
  }
  return Ok();
}

void setNonblock(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Waits until fd has one of events, or until wakeFd is readable (false then).
bool pollOrWake(int fd, short events, int wakeFd) {
  for (;;) {
    struct pollfd p[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
    int n = ::poll(p, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (p[1].revents != 0) return false;
    return true;
  }
}

// Blocks SIGPIPE in this thread around a write to a pipe, so that a reader that went away
// gives EPIPE instead of ending the process; a SIGPIPE raised by that write is consumed.
class sigpipeGuard {
 public:
  sigpipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    sigset_t pending;
    sigpending(&pending);
    pendingBefore_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~sigpipeGuard() {
    if (!pendingBefore_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        struct timespec zero {};
#if defined(__APPLE__)
        int sig;
        sigwait(&pipe_, &sig);
        (void)zero;
#else
        sigtimedwait(&pipe_, nullptr, &zero);
#endif
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool pendingBefore_ = false;
};

}  // namespace

std::error_code errEOF() {
  static const eofCategory cat;
  return std::error_code(1, cat);
}

// Quoting

namespace {

// One argument by the host's rules: quotes escaped with backslashes (doubling the
// backslashes before them); tokens with a space or tab wrapped in quotes, with trailing
// backslashes doubled.
std::string escapeArg(std::string_view s) {
  if (s.empty()) return "\"\"";
  bool hasSpace = s.find_first_of(" \t") != std::string_view::npos;
  bool special = hasSpace || s.find('"') != std::string_view::npos;
  if (!special) return std::string(s);
  std::string out;
  if (hasSpace) out.push_back('"');
  size_t slashes = 0;
  for (char c : s) {
    if (c == '\\') {
      ++slashes;
    } else if (c == '"') {
      out.append(slashes, '\\');
      out.push_back('\\');
      slashes = 0;
    } else {
      slashes = 0;
    }
    out.push_back(c);
  }
  if (hasSpace) {
    out.append(slashes, '\\');
    out.push_back('"');
  }
  return out;
}

}  // namespace

Result<std::string> buildCommandLine(const termCommand& cmd) {
  if (cmd.Path.empty()) return Error("empty cmd.Path");
  std::string line = escapeArg(cmd.Path);
  for (size_t i = 1; i < cmd.Args.size(); ++i) {
    line.push_back(' ');
    line += escapeArg(cmd.Args[i]);
  }
  return line;
}

namespace {

Result<std::u16string> utf16NoNul(std::string_view s) {
  if (s.find('\0') != std::string_view::npos) {
    return Error("invalid argument", std::make_error_code(std::errc::invalid_argument));
  }
  return toUTF16(s);
}

}  // namespace

Result<std::u16string> makeEnvBlock(const std::vector<std::string>& env) {
  std::u16string block;
  for (const auto& e : env) {
    ORVEX_TRY(std::u16string u, utf16NoNul(e));
    block += u;
    block.push_back(u'\0');
  }
  block.push_back(u'\0');
  return block;
}

// conptySession

Result<std::unique_ptr<termSession>> startConptySession(const termCommand& cmd) {
  auto pc = pseudoConsole::Create(kInitialConsoleSize);
  if (!pc) return Wrap(pc.error(), "CreatePseudoConsole");
  ORVEX_TRY(std::string line, buildCommandLine(cmd));
  ORVEX_TRY(std::u16string wline, utf16NoNul(line));
  std::optional<std::u16string> block;
  if (cmd.Env) {
    ORVEX_TRY(block, makeEnvBlock(*cmd.Env));
  }
  int wake[2];
  ORVEX_CHECK(makePipe(wake));
  auto pid = (*pc)->CreateProcess(wline, block ? &*block : nullptr);
  if (!pid) {
    closeFd(wake[0]);
    closeFd(wake[1]);
    return Wrap(pid.error(), "CreateProcess");
  }
  std::unique_ptr<conptySession> s(new conptySession());
  s->wake_[0] = wake[0];
  s->wake_[1] = wake[1];
  s->procInfo_ = std::make_unique<childProcess>(*pid);
  s->inWrite_ = (*pc)->fd();
  s->outRead_ = (*pc)->fd();
  s->hPC_ = std::move(*pc);
  return std::unique_ptr<termSession>(std::move(s));
}

conptySession::~conptySession() {
  (void)Close();
  if (procInfo_) (void)Wait();
  hPC_.reset();
  closeFd(wake_[0]);
  closeFd(wake_[1]);
}

bool conptySession::isClosed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

Status conptySession::Close() {
  pid_t fg = 0;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Ok();
    closed_ = true;
    fg = hPC_->ForegroundGroup();
    lastForeground_ = fg;
    hPC_->Close();
    closeFd(wake_[1]);
  }
  // The hang-up already signals the session leader; the foreground job and the shell's
  // group are told directly too (stopped ones are continued so that they see it).
  for (int sig : {SIGHUP, SIGCONT}) {
    procInfo_->signalOtherGroup(fg, sig);
    procInfo_->signalGroup(sig);
  }
  return Ok();
}

pid_t conptySession::Pid() const { return procInfo_->pid(); }

bool conptySession::waitFd(int fd, short events) { return pollOrWake(fd, events, wake_[0]); }

Result<size_t> conptySession::TryRead(char* buf, size_t len) {
  if (isClosed()) return eofError();
  for (;;) {
    ssize_t n = ::read(outRead_, buf, len);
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

Result<size_t> conptySession::Read(char* buf, size_t len) {
  for (;;) {
    auto r = TryRead(buf, len);
    if (r || !Is(r.error(), std::errc::resource_unavailable_try_again)) return r;
    if (!waitFd(outRead_, POLLIN)) return eofError();
  }
}

Result<size_t> conptySession::TryWrite(std::string_view data) {
  if (isClosed()) return Error("write: session closed");
  // The terminal would buffer input that nobody is left to read.
  struct pollfd p {
    inWrite_, POLLOUT, 0
  };
  if (::poll(&p, 1, 0) > 0 && (p.revents & POLLHUP) != 0) return ErrnoError("write", EIO);
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(inWrite_, data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    int e = errno;
    if (n < 0 && e == EINTR) continue;
    if (n < 0 && (e == EAGAIN || e == EWOULDBLOCK)) break;
    return ErrnoError("write", n < 0 ? e : EIO);
  }
  return done;
}

Result<size_t> conptySession::Write(std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ORVEX_TRY(size_t n, TryWrite(data.substr(done)));
    done += n;
    if (done < data.size() && !waitFd(inWrite_, POLLOUT)) return Error("write: session closed");
  }
  return done;
}

Status conptySession::Resize(uint16_t rows, uint16_t cols) {
  std::lock_guard lock(mu_);
  if (closed_) return Error("resize: session closed");
  return hPC_->Resize(consoleSize{cols, rows});
}

Result<consoleSize> conptySession::Size() const {
  std::lock_guard lock(mu_);
  return hPC_->Size();
}

Status conptySession::Wait() {
  std::optional<Clock::time_point> killAt;
  while (!procInfo_->waitExited(Clock::now() + std::chrono::milliseconds(50))) {
    if (!isClosed()) continue;
    if (!killAt) {
      killAt = Clock::now() + kHangupGrace;
    } else if (Clock::now() >= *killAt) {
      procInfo_->signalGroup(SIGKILL);
    }
  }
  pid_t fg = 0;
  {
    std::lock_guard lock(mu_);
    if (closed_) fg = lastForeground_;
  }
  // A foreground job that outlived the hang-up goes with its terminal.
  if (fg != 0) procInfo_->signalOtherGroup(fg, SIGKILL);
  return procInfo_->reap();
}

// pipeSession

Result<std::unique_ptr<termSession>> startPipeSession(const termCommand& cmd) {
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  auto closeAll = [&] {
    for (int* p : {in, out, err}) {
      closeFd(p[0]);
      closeFd(p[1]);
    }
  };
  for (int* p : {in, out, err}) {
    if (auto st = makePipe(p); !st) {
      closeAll();
      return st.error();
    }
  }
  childSpec spec;
  spec.path = cmd.Path;
  spec.argv = cmd.Args;
  spec.env = cmd.Env;
  spec.cwd = cmd.Dir;
  spec.stdinFd = in[0];
  spec.stdoutFd = out[1];
  spec.stderrFd = err[1];
  auto pid = startChild(spec);
  if (!pid) {
    closeAll();
    return pid.error();
  }
  closeFd(in[0]);
  closeFd(out[1]);
  closeFd(err[1]);
  std::unique_ptr<pipeSession> s(new pipeSession());
  s->cmd_ = std::make_unique<childProcess>(*pid);
  s->stdin_ = in[1];
  s->stdout_ = out[0];
  s->stderr_ = err[0];
  setNonblock(s->stdin_);
  ORVEX_CHECK(makePipe(s->ready_));
  ORVEX_CHECK(makePipe(s->closeCh_));
  setNonblock(s->ready_[0]);
  setNonblock(s->ready_[1]);
  s->pumpsRunning_ = 2;
  try {
    s->pumps_[0] = std::thread([p = s.get()] { p->pump(p->stdout_); });
    s->pumps_[1] = std::thread([p = s.get()] { p->pump(p->stderr_); });
  } catch (const std::exception& e) {
    return Error(std::string("starting output pumps: ") + e.what());
  }
  return std::unique_ptr<termSession>(std::move(s));
}

pipeSession::~pipeSession() {
  (void)Close();
  for (auto& t : pumps_)
    if (t.joinable()) t.join();
  cmd_.reset();
  for (int* fd : {&stdin_, &stdout_, &stderr_, &ready_[0], &ready_[1], &closeCh_[0], &closeCh_[1]})
    closeFd(*fd);
}

void pipeSession::updateReady() {
  bool want = closed_ || !merged_.empty() || pumpsRunning_ == 0;
  if (want && !readySignalled_) {
    char b = 1;
    if (::write(ready_[1], &b, 1) == 1) readySignalled_ = true;
  } else if (!want && readySignalled_) {
    char b;
    if (::read(ready_[0], &b, 1) == 1) readySignalled_ = false;
  }
}

void pipeSession::pump(int fd) {
  char buf[kPipeReadSize];
  for (;;) {
    if (!pollOrWake(fd, POLLIN, closeCh_[0])) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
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
  size_t n = std::min(len, chunk.size());
  std::copy_n(chunk.data(), n, buf);
  if (n == chunk.size()) {
    merged_.pop_front();
  } else {
    chunk.erase(0, n);
  }
  updateReady();
  cv_.notify_all();
  return n;
}

Result<size_t> pipeSession::TryRead(char* buf, size_t len) {
  std::lock_guard lock(mu_);
  if (closed_) return eofError();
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
  sigpipeGuard guard;
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(stdin_, data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    int e = errno;
    if (n < 0 && e == EINTR) continue;
    if (n < 0 && (e == EAGAIN || e == EWOULDBLOCK)) break;
    return ErrnoError("write", n < 0 ? e : EIO);
  }
  return done;
}

Result<size_t> pipeSession::Write(std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ORVEX_TRY(size_t n, TryWrite(data.substr(done)));
    done += n;
    if (done < data.size() && !pollOrWake(stdin_, POLLOUT, closeCh_[0])) {
      return Error("write: session closed");
    }
  }
  return done;
}

Status pipeSession::Resize(uint16_t, uint16_t) { return Ok(); }

Status pipeSession::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return Ok();
    closed_ = true;
    closeFd(closeCh_[1]);
    updateReady();
    cv_.notify_all();
  }
  // The child's input ends here; its number stays reserved until destruction.
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, stdin_);
    ::fcntl(stdin_, F_SETFD, FD_CLOEXEC);
    ::close(null);
  }
  cmd_->signalGroup(SIGKILL);
  return Ok();
}

pid_t pipeSession::Pid() const { return cmd_->pid(); }

Status pipeSession::Wait() { return cmd_->reap(); }

Result<std::unique_ptr<termSession>> startTermSession(const termCommand& cmd) {
  if (auto s = startConptySession(cmd)) return s;
  return startPipeSession(cmd);
}

// Shells


bool isSafeName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::vector<std::string> parseWSLList(std::string_view output) {
  std::string clean;
  clean.reserve(output.size());
  for (char ch : output) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '\t' || c == '\n' || c == '\r' || (c >= 0x20 && c <= 0x7E)) clean.push_back(ch);
  }
  std::vector<std::string> names;
  std::set<std::string> seen;
  for (const auto& line : strings::Split(clean, "\n")) {
    std::string name = strings::TrimSpace(line);
    if (name.empty() || seen.count(name) != 0) continue;
    name = strings::TrimSpace(strings::TrimPrefix(name, "*"));
    if (name.empty() || !isSafeName(name) || seen.count(name) != 0) continue;
    seen.insert(name);
    names.push_back(std::move(name));
  }
  return names;
}

std::vector<std::string> listWSLDistros() {
  process::Options o;
  o.argv = {"wsl", "--list", "--quiet"};
  o.capture = process::Capture::StdoutOnly;
  auto r = process::Run(o);
  if (!r || process::ExitError(*r)) return {};
  return parseWSLList(r->out);
}

std::optional<std::vector<std::string>> parseWSLShell(std::string_view shell) {
  std::vector<std::string> words = strings::Fields(shell);
  if (words.size() < 3 || words[0] != "wsl") return std::nullopt;
  std::vector<std::string> out;
  for (size_t i = 1; i < words.size(); i += 2) {
    if (i + 1 >= words.size()) return std::nullopt;
    const std::string& opt = words[i];
    const std::string& val = words[i + 1];
    std::string norm;
    if (opt == "-d" || opt == "--distribution") {
      norm = "-d";
    } else if (opt == "-u" || opt == "--user") {
      norm = "-u";
    } else {
      return std::nullopt;
    }
    if (!isSafeName(val)) return std::nullopt;
    out.push_back(norm);
    out.push_back(val);
  }
  return out;
}

std::vector<terminalEntry> detectSystemTerminals() {
  std::vector<terminalEntry> out;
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
