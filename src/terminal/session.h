// Terminal sessions: an interactive shell run as a child process whose bytes are relayed to
// the browser, on a pseudo-terminal or, failing that, on plain pipes; and the list of shells
// the user can pick.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "base/child.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/json.h"
#include "base/process.h"
#include "base/pty.h"
#include "terminal/console.h"

namespace orvex::terminal {

// What a session is started from.
struct termCommand {
  std::string Path;                             // the program's resolved path
  std::vector<std::string> Args;                // Args[0]: the program name as written
  std::optional<std::vector<std::string>> Env;  // name=value; none: inherit ours
  std::string Dir;                              // none: ours
};

// The code of the error that reports the end of a session's output ("EOF").
std::error_code errEOF();

// One running shell. Close is idempotent and may be called from any thread, also while
// another thread is inside Read or Write: those return at once (end of output, or an
// error). One thread reads; another writes and resizes.
class termSession {
 public:
  virtual ~termSession() = default;

  virtual Status Close() = 0;
  virtual pid_t Pid() const = 0;
  // The next output bytes (blocking); the end of output is an error with code errEOF().
  virtual Result<size_t> Read(char* buf, size_t len) = 0;
  virtual Status Resize(uint16_t rows, uint16_t cols) = 0;
  // Blocks until the child has ended and has been reaped; its exit error, if any. After
  // Close the child is hung up and, when it lingers, killed.
  virtual Status Wait() = 0;
  // Bytes to the child's input; blocks while the child does not take them.
  virtual Result<size_t> Write(std::string_view data) = 0;

  // For readers driven by an event loop: a descriptor that is readable when TryRead has
  // something to report (bytes, the end or an error). It stays valid for the session's life.
  virtual int ReadyFd() const = 0;
  // Read without blocking: an error with code std::errc::resource_unavailable_try_again
  // when nothing is there yet.
  virtual Result<size_t> TryRead(char* buf, size_t len) = 0;
  // A descriptor that read() takes the output from directly (non-blocking; the end shows as
  // 0 bytes or EIO), for readers that read through their event loop; -1 when the output
  // must be taken with TryRead. Valid for the session's life.
  virtual int OutputFd() const { return -1; }
  // For writers driven by an event loop: a descriptor that is writable when TryWrite can
  // take more. Valid for the session's life.
  virtual int WriteFd() const = 0;
  // Writes what the child takes now, without blocking; the count, 0 when nothing fits.
  virtual Result<size_t> TryWrite(std::string_view data) = 0;

  // The session's place under the cap of open sessions, given back once the session (and,
  // through its destructor, the child) is gone.
  void holdSlot(process::Limiter::Slot slot) { slot_ = std::move(slot); }

 private:
  process::Limiter::Slot slot_;
};

// A pseudo-terminal: the child leads a session whose controlling terminal and standard
// streams are the terminal's slave side; we hold the master. Starts at 120 columns by 30 rows.
class ptySession final : public termSession {
 public:
  ~ptySession() override;
  Status Close() override;
  pid_t Pid() const override;
  Result<size_t> Read(char* buf, size_t len) override;
  Status Resize(uint16_t rows, uint16_t cols) override;
  Status Wait() override;
  Result<size_t> Write(std::string_view data) override;
  int ReadyFd() const override { return master_; }
  Result<size_t> TryRead(char* buf, size_t len) override;
  int OutputFd() const override { return master_; }
  int WriteFd() const override { return master_; }
  Result<size_t> TryWrite(std::string_view data) override;

  // The terminal's size as the child sees it.
  Result<consoleSize> Size() const;

 private:
  friend Result<std::unique_ptr<termSession>> startPtySession(const termCommand& cmd);
  ptySession() = default;
  bool isClosed() const;

  int master_ = -1;  // the terminal's master, read and written; its number lives as we do
  std::unique_ptr<childProcess> child_;
  process::Fd wakeRead_;   // readable once the session is closed: wakes blocked readers
  mutable std::mutex mu_;  // guards everything below
  process::Pty pty_;
  process::Fd wakeWrite_;  // closed by Close
  bool closed_ = false;
  pid_t lastForeground_ = 0;  // the terminal's foreground job when it was closed
};

// Plain pipes: standard output and standard error merged into one stream of chunks, in the
// order they arrive. Resize does nothing.
class pipeSession final : public termSession {
 public:
  ~pipeSession() override;
  Status Close() override;
  pid_t Pid() const override;
  Result<size_t> Read(char* buf, size_t len) override;
  Status Resize(uint16_t rows, uint16_t cols) override;
  Status Wait() override;
  Result<size_t> Write(std::string_view data) override;
  int ReadyFd() const override { return ready_.read.get(); }
  Result<size_t> TryRead(char* buf, size_t len) override;
  int WriteFd() const override { return stdin_.get(); }
  Result<size_t> TryWrite(std::string_view data) override;

 private:
  friend Result<std::unique_ptr<termSession>> startPipeSession(const termCommand& cmd);
  pipeSession() = default;
  void pump(int fd);
  // Under mu_: keeps ready_ readable exactly while Read would not block.
  void updateReady();
  Result<size_t> take(char* buf, size_t len);

  std::unique_ptr<process::Child> cmd_;
  process::Fd stdin_;  // its number lives as we do (Close reserves it on /dev/null)
  process::Fd stdout_;
  process::Fd stderr_;
  process::Pipe ready_;    // non-blocking
  process::Pipe closeCh_;  // closing closeCh_.write is the close signal
  std::mutex mu_;          // guards everything below
  std::condition_variable cv_;
  std::deque<std::string> merged_;  // at most kPipeQueueChunks
  bool closed_ = false;
  int pumpsRunning_ = 0;
  bool readySignalled_ = false;
  std::thread pumps_[2];
};

inline constexpr size_t kPipeReadSize = 4096;
inline constexpr size_t kPipeQueueChunks = 32;

// Open sessions at once; past it a session does not start.
inline constexpr size_t kMaxTerminalSessions = 64;
process::Limiter& terminalSessionSlots();

// Tries a pseudo-terminal first; when it cannot start, pipes (only their error is kept). The
// session holds one of terminalSessionSlots() (of `slots` with the second form) for its life;
// when none is free nothing starts and the error is "too many terminal sessions open
// (limit N)".
Result<std::unique_ptr<termSession>> startTermSession(const termCommand& cmd);
Result<std::unique_ptr<termSession>> startTermSessionWith(const termCommand& cmd,
                                                          process::Limiter& slots);
Result<std::unique_ptr<termSession>> startPtySession(const termCommand& cmd);
Result<std::unique_ptr<termSession>> startPipeSession(const termCommand& cmd);

struct terminalEntry {
  std::string Type;
  std::string Name;
  std::string Shell;
  bool operator==(const terminalEntry&) const = default;
};
constexpr auto OrvexFields(const terminalEntry*) {
  using namespace orvex::rec;
  using T = terminalEntry;
  return std::make_tuple(field("type", &T::Type), field("name", &T::Name),
                         field("shell", &T::Shell));
}

// The local shells to offer: the default shell, WSL and its distributions, PowerShell,
// PowerShell Core and the Command Prompt, each when present.
std::vector<terminalEntry> detectSystemTerminals();

}  // namespace orvex::terminal
