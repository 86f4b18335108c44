// The host's pseudo-console and child start-up for the integrated terminal.
//
// The terminal is written against the pseudo-console model: a console of a given size whose
// input and output ends belong to us, a process started attached to it from a command line
// and an environment block, resize, hang-up, termination and waiting. On POSIX hosts a
// pseudo-terminal pair plays the console: the child is a session leader whose controlling
// terminal and standard streams are the terminal's slave side, and we hold the master.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvex::terminal {

// A console size in character cells.
struct consoleSize {
  uint16_t cols = 0;
  uint16_t rows = 0;
  bool operator==(const consoleSize&) const = default;
};

// The packed size word: columns in the low 16 bits, rows in the high 16 bits.
constexpr uint32_t packConsoleSize(consoleSize s) {
  return static_cast<uint32_t>(s.cols) | (static_cast<uint32_t>(s.rows) << 16);
}

inline constexpr consoleSize kInitialConsoleSize{120, 30};
static_assert(packConsoleSize(kInitialConsoleSize) == 0x001E0078);

// What a child is started from. The standard descriptors are dup'ed onto 0, 1 and 2 in the
// child; every other descriptor of ours is closed across the exec.
struct childSpec {
  std::string path;                             // the program to execute
  std::vector<std::string> argv;                // argv[0] first
  std::optional<std::vector<std::string>> env;  // name=value entries; none: inherit ours
  std::string cwd;                              // empty: ours
  int stdinFd = -1;
  int stdoutFd = -1;
  int stderrFd = -1;
  // A terminal made the child's controlling terminal after setsid(); it also becomes each
  // standard stream not given above.
  int controllingTty = -1;
};

// Starts the child in a session (and process group) of its own, with default signal
// handling and an empty signal mask, and returns once it has executed the program. Errors:
// "fork/exec <path>: <reason>".
Result<pid_t> startChild(const childSpec& spec);

// A started child, reaped by us. Thread-safe. Nothing is signalled once the child has been
// reaped, so a reused process id is never hit.
class childProcess {
 public:
  explicit childProcess(pid_t pid) : pid_(pid) {}
  // Kills the group and reaps the child when that has not been done.
  ~childProcess();
  childProcess(const childProcess&) = delete;
  childProcess& operator=(const childProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Sends sig to the child's process group (its pid).
  void signalGroup(int sig);
  // Sends sig to another process group of the child's session (a terminal's foreground job).
  void signalOtherGroup(pid_t pgid, int sig);
  // Waits until the child has ended, until the deadline when one is given (false when it
  // passed first). The child is left to reap().
  bool waitExited(std::optional<std::chrono::steady_clock::time_point> deadline);
  // Waits for the child, kills what is left of its process group and of its session, then
  // reaps it. Returns its exit error ("exit status 1", "signal: killed"); none for 0.
  Status reap();

 private:
  const pid_t pid_;
  std::mutex mu_;  // guards the two fields below and orders signals before the reap
  bool reaped_ = false;
  Status result_;
};

// The pseudo-console. Create, then CreateProcess once; Close hangs it up.
class pseudoConsole {
 public:
  // Errors are the operating system's ("openpty: ...").
  static Result<std::unique_ptr<pseudoConsole>> Create(consoleSize size);
  ~pseudoConsole();
  pseudoConsole(const pseudoConsole&) = delete;
  pseudoConsole& operator=(const pseudoConsole&) = delete;

  // The descriptor written with the console's input and read for its output (the master
  // side). Non-blocking and close-on-exec. It stays a valid descriptor until the console is
  // destroyed; after Close it no longer refers to the console (reads end, writes fail).
  int fd() const { return master_; }

  Status Resize(consoleSize size);
  Result<consoleSize> Size() const;
  // The foreground process group of the console (0 when unknown or closed).
  pid_t ForegroundGroup() const;

  // Starts a process attached to the console from its command line (tokens quoted by the
  // host's argument rules, the first being the program's path) and an environment block
  // (UTF-16 entries, each NUL-terminated, then one more NUL; none: inherit ours).
  Result<pid_t> CreateProcess(std::u16string_view commandLine, const std::u16string* envBlock);

  // Hangs the console up: the attached session gets SIGHUP and reads of fd() end. The
  // descriptor number stays reserved (on /dev/null) until destruction, so threads still
  // holding it never touch a reused descriptor. Not thread-safe with itself.
  void Close();

 private:
  pseudoConsole() = default;
  int master_ = -1;
  int slave_ = -1;  // ours until the process has started
  bool closed_ = false;
};

// The host's argument rules, the inverse of quoting a command line: tokens are separated by
// spaces and tabs; 2n backslashes before a double quote give n backslashes and open or close
// a quoted part, 2n+1 give n backslashes and a literal quote; other backslashes are literal;
// inside a quoted part two double quotes give one.
std::vector<std::u16string> splitCommandLine(std::u16string_view commandLine);
// The entries of an environment block. Fails on a block that does not end with an empty
// entry.
Result<std::vector<std::u16string>> splitEnvBlock(std::u16string_view block);

// UTF-8 <-> UTF-16. Invalid input becomes U+FFFD.
std::u16string toUTF16(std::string_view s);
std::string fromUTF16(std::u16string_view s);

}  // namespace orvex::terminal
