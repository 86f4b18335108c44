// Pseudo-terminals: open, size, foreground group and hang-up. A child gets the terminal
// through SpawnSpec::controllingTty = SlavePath().
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/fd.h"

namespace orvex::process {

struct PtySize {
  uint16_t cols = 0;
  uint16_t rows = 0;
  bool operator==(const PtySize&) const = default;
};

// A pseudo-terminal pair: we hold the master, the child opens the slave by its path. Not
// thread-safe; its owner orders the calls.
class Pty {
 public:
  // Errors are the operating system's ("openpty: ...").
  static Result<Pty> Open(PtySize size);
  Pty() = default;

  // The master: written with the terminal's input, read for its output. Non-blocking and
  // close-on-exec. It stays a valid descriptor until destruction; after HangUp it no longer
  // refers to the terminal (reads end, writes fail).
  int fd() const { return master_.get(); }
  const std::string& SlavePath() const { return slavePath_; }
  // Drops our own slave descriptor, held so far so that the terminal does not hang up before
  // a child has opened it. Call once the child has started.
  void ReleaseSlave();

  Status Resize(PtySize size);
  Result<PtySize> Size() const;
  // The terminal's foreground process group (0 when unknown or hung up).
  pid_t ForegroundGroup() const;

  // Hangs the terminal up: its session gets SIGHUP and reads of fd() end. The descriptor
  // number stays reserved (on /dev/null) until destruction, so threads still holding it
  // never touch a reused descriptor.
  void HangUp();
  bool hungUp() const { return hungUp_; }

 private:
  Fd master_;
  Fd slave_;
  std::string slavePath_;
  bool hungUp_ = false;
};

}  // namespace orvex::process
