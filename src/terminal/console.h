// The terminal's console size and the child a session runs (started by base's spawner).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include "base/child.h"
#include "base/error.h"
#include "base/pty.h"

namespace orvex::terminal {

// A console size in character cells: the pseudo-terminal's.
using consoleSize = process::PtySize;

// The packed size word: columns in the low 16 bits, rows in the high 16 bits.
constexpr uint32_t packConsoleSize(consoleSize s) {
  return static_cast<uint32_t>(s.cols) | (static_cast<uint32_t>(s.rows) << 16);
}

inline constexpr consoleSize kInitialConsoleSize{120, 30};
static_assert(packConsoleSize(kInitialConsoleSize) == 0x001E0078);

// A started child, reaped by us. Thread-safe. Nothing is signalled once the child has been
// reaped, so a reused process id is never hit. Its processes are tracked by the run marker
// that was put in its environment (process::RunTracker::NewMarker()).
class childProcess {
 public:
  childProcess(pid_t pid, std::string marker) : pid_(pid), run_(pid, std::move(marker)) {}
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
  // Waits for the child, kills what is left of its process group, its session and every
  // process it started (also those that left them), then reaps it. Returns its exit error ("exit status 1", "signal: killed"); none for 0.
  Status reap();

 private:
  const pid_t pid_;
  std::mutex mu_;  // guards the two fields below and orders signals before the reap
  bool reaped_ = false;
  Status result_;
  process::RunTracker run_;
};

}  // namespace orvex::terminal
