#include "terminal/console.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <util.h>
#else
#include <pty.h>
#endif

#include <dirent.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/process.h"
#include "base/strings.h"

extern char** environ;

namespace orvex::terminal {
namespace {

using Clock = std::chrono::steady_clock;

std::vector<char*> cStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

void setCloexec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

void setNonblock(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// What the child reports through the close-on-exec pipe when it cannot run the program.
struct childFailure {
  int stage;  // 1: chdir, 2: exec
  int err;
};

// Kills every process of session sid but its leader. Linux only (through /proc); elsewhere
// the leader's group is all that is cleared.
void killSession(pid_t sid) {
#if defined(__linux__)
  // A process may fork while we look: go round until none is found.
  for (int round = 0; round < 3; ++round) {
    bool found = false;
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) return;
    while (struct dirent* e = ::readdir(dir)) {
      char* end = nullptr;
      long pid = std::strtol(e->d_name, &end, 10);
      if (end == e->d_name || *end != '\0' || pid <= 0 || pid == sid) continue;
      std::string stat;
      char path[64];
      std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
      int fd = ::open(path, O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      char buf[512];
      ssize_t n = ::read(fd, buf, sizeof buf - 1);
      ::close(fd);
      if (n <= 0) continue;
      buf[n] = '\0';
      // "pid (comm) state ppid pgrp session ...": comm may hold anything, so parse after the
      // last ')'.
      const char* p = std::strrchr(buf, ')');
      char state;
      long ppid, pgrp, session;
      if (p == nullptr ||
          std::sscanf(p + 1, " %c %ld %ld %ld", &state, &ppid, &pgrp, &session) != 4)
        continue;
      if (session == sid && state != 'Z') {
        ::kill(static_cast<pid_t>(pid), SIGKILL);
        found = true;
      }
    }
    ::closedir(dir);
    if (!found) return;
  }
#else
  (void)sid;
#endif
}

}  // namespace

Result<pid_t> startChild(const childSpec& spec) {
  if (spec.path.empty()) return Error("fork/exec: empty path");
  std::vector<std::string> args = spec.argv;
  if (args.empty()) args.push_back(spec.path);
  std::vector<char*> argvp = cStrings(args);
  std::vector<std::string> envCopy;
  std::vector<char*> envp;
  if (spec.env) {
    envCopy = *spec.env;
    envp = cStrings(envCopy);
  }
  char** envArg = spec.env ? envp.data() : environ;

  int in = spec.stdinFd >= 0 ? spec.stdinFd : spec.controllingTty;
  int out = spec.stdoutFd >= 0 ? spec.stdoutFd : spec.controllingTty;
  int err = spec.stderrFd >= 0 ? spec.stderrFd : spec.controllingTty;
  int devNull = -1;
  if (in < 0 || out < 0 || err < 0) {
    devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devNull < 0) return ErrnoError("open /dev/null", errno);
    if (in < 0) in = devNull;
    if (out < 0) out = devNull;
    if (err < 0) err = devNull;
  }
  int report[2];
  if (::pipe(report) != 0) {
    int e = errno;
    if (devNull >= 0) ::close(devNull);
    return ErrnoError("pipe", e);
  }
  setCloexec(report[0]);
  setCloexec(report[1]);
  sigset_t none;
  sigemptyset(&none);
  const char* cwd = spec.cwd.empty() ? nullptr : spec.cwd.c_str();
  const char* path = spec.path.c_str();
  int tty = spec.controllingTty;

  // Only async-signal-safe calls between fork and exec.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    if (tty >= 0) ::ioctl(tty, TIOCSCTTY, 0);
    // Move the sources above 2 first so that one dup2 cannot clobber another's source.
    int src[3] = {::fcntl(in, F_DUPFD_CLOEXEC, 3), ::fcntl(out, F_DUPFD_CLOEXEC, 3),
                  ::fcntl(err, F_DUPFD_CLOEXEC, 3)};
    for (int i = 0; i < 3; ++i) ::dup2(src[i], i);
#if defined(__linux__)
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
#endif
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    childFailure f{1, 0};
    if (cwd != nullptr && ::chdir(cwd) != 0) {
      f.err = errno;
    } else {
      ::execve(path, argvp.data(), envArg);
      f = {2, errno};
    }
    [[maybe_unused]] ssize_t n = ::write(report[1], &f, sizeof f);
    ::_exit(127);
  }
  int forkErr = errno;
  ::close(report[1]);
  if (devNull >= 0) ::close(devNull);
  if (pid < 0) {
    ::close(report[0]);
    return ErrnoError("fork/exec " + spec.path, forkErr);
  }
  childFailure f{};
  ssize_t got;
  while ((got = ::read(report[0], &f, sizeof f)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof f)) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (f.stage == 1) return ErrnoError("chdir " + spec.cwd, f.err);
    return ErrnoError("fork/exec " + spec.path, f.err);
  }
  return pid;
}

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
  // The child is a zombie now, so its number cannot have been reused: clear out its group
  // and whatever else is left in its session.
  ::kill(-pid_, SIGKILL);
  killSession(pid_);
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

// pseudoConsole

Result<std::unique_ptr<pseudoConsole>> pseudoConsole::Create(consoleSize size) {
  struct winsize ws {};
  ws.ws_col = size.cols;
  ws.ws_row = size.rows;
  int master = -1;
  int slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, &ws) != 0) return ErrnoError("openpty", errno);
  std::unique_ptr<pseudoConsole> pc(new pseudoConsole());
  pc->master_ = master;
  pc->slave_ = slave;
  setCloexec(master);
  setCloexec(slave);
  setNonblock(master);
  // Line editing in canonical mode should erase whole UTF-8 characters.
  struct termios t {};
  if (::tcgetattr(slave, &t) == 0) {
#ifdef IUTF8
    t.c_iflag |= IUTF8;
#endif
    ::tcsetattr(slave, TCSANOW, &t);
  }
  return pc;
}

pseudoConsole::~pseudoConsole() {
  Close();
  if (master_ >= 0) ::close(master_);
  if (slave_ >= 0) ::close(slave_);
}

Status pseudoConsole::Resize(consoleSize size) {
  if (closed_) return Error("resize: console closed");
  struct winsize ws {};
  ws.ws_col = size.cols;
  ws.ws_row = size.rows;
  if (::ioctl(master_, TIOCSWINSZ, &ws) != 0) return ErrnoError("resize", errno);
  return Ok();
}

Result<consoleSize> pseudoConsole::Size() const {
  struct winsize ws {};
  if (closed_ || ::ioctl(master_, TIOCGWINSZ, &ws) != 0) return Error("console size unknown");
  return consoleSize{ws.ws_col, ws.ws_row};
}

pid_t pseudoConsole::ForegroundGroup() const {
  if (closed_) return 0;
  pid_t pg = ::tcgetpgrp(master_);
  return pg > 0 ? pg : 0;
}

Result<pid_t> pseudoConsole::CreateProcess(std::u16string_view commandLine,
                                           const std::u16string* envBlock) {
  if (closed_ || slave_ < 0) return Error("console is not open for a new process");
  childSpec spec;
  for (const auto& t : splitCommandLine(commandLine)) spec.argv.push_back(fromUTF16(t));
  if (spec.argv.empty()) return Error("empty command line");
  spec.path = spec.argv.front();
  if (envBlock != nullptr) {
    ORVEX_TRY(auto entries, splitEnvBlock(*envBlock));
    spec.env.emplace();
    for (const auto& e : entries) spec.env->push_back(fromUTF16(e));
  }
  spec.controllingTty = slave_;
  ORVEX_TRY(pid_t pid, startChild(spec));
  // From now on only the child's session holds the terminal, so its end reaches us.
  ::close(slave_);
  slave_ = -1;
  return pid;
}

void pseudoConsole::Close() {
  if (closed_) return;
  closed_ = true;
  if (slave_ >= 0) {
    ::close(slave_);
    slave_ = -1;
  }
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    // Dropping our last reference to the master hangs the terminal up.
    ::dup2(null, master_);
    setCloexec(master_);
    ::close(null);
  } else {
    ::close(master_);
    master_ = -1;
  }
}

// Argument rules

std::vector<std::u16string> splitCommandLine(std::u16string_view s) {
  std::vector<std::u16string> out;
  size_t i = 0;
  const size_t n = s.size();
  for (;;) {
    while (i < n && (s[i] == u' ' || s[i] == u'\t')) ++i;
    if (i >= n) break;
    std::u16string tok;
    bool quoted = false;
    while (i < n) {
      char16_t c = s[i];
      if (!quoted && (c == u' ' || c == u'\t')) break;
      if (c == u'\\') {
        size_t slashes = 0;
        while (i < n && s[i] == u'\\') {
          ++slashes;
          ++i;
        }
        if (i < n && s[i] == u'"') {
          tok.append(slashes / 2, u'\\');
          if (slashes % 2 == 1) {
            tok.push_back(u'"');
            ++i;
          }
          // An even count leaves the quote to the branch below.
        } else {
          tok.append(slashes, u'\\');
        }
        continue;
      }
      if (c == u'"') {
        if (quoted && i + 1 < n && s[i + 1] == u'"') {
          tok.push_back(u'"');
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      tok.push_back(c);
      ++i;
    }
    out.push_back(std::move(tok));
  }
  return out;
}

Result<std::vector<std::u16string>> splitEnvBlock(std::u16string_view block) {
  std::vector<std::u16string> out;
  size_t pos = 0;
  for (;;) {
    size_t end = block.find(u'\0', pos);
    if (end == std::u16string_view::npos) return Error("malformed environment block");
    if (end == pos) {
      if (end + 1 != block.size()) return Error("malformed environment block");
      return out;
    }
    out.emplace_back(block.substr(pos, end - pos));
    pos = end + 1;
  }
}

std::u16string toUTF16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  while (!s.empty()) {
    size_t w = 0;
    char32_t r = strings::DecodeRune(s, &w);
    s.remove_prefix(w);
    if (r >= 0x10000) {
      r -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (r >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (r & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(r));
    }
  }
  return out;
}

std::string fromUTF16(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c < 0xE000) {
      c = 0xFFFD;
    }
    strings::AppendRune(out, c);
  }
  return out;
}

}  // namespace orvex::terminal
