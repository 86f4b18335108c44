// File descriptors: the one owner, pipes, non-blocking writes and the SIGPIPE guard.
#pragma once

#include <signal.h>

#include <string_view>
#include <utility>

#include "base/error.h"

namespace orvex::process {

// Owns one descriptor; closes it on destruction. Move-only.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes the descriptor held and takes fd.
  void reset(int fd = -1);
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

// A close-on-exec pipe, both ends above 0..2 (so that placing a child's standard streams
// never overwrites one of them); both ends non-blocking when asked.
Result<Pipe> MakePipe(bool nonBlocking = false);
// /dev/null opened close-on-exec, above 0..2.
Result<Fd> OpenDevNull(int flags);
Status SetNonBlocking(int fd);

// Points fd at /dev/null: whatever it referred to is released (a pipe's reader sees the end,
// a terminal's master hangs up), while the number stays taken, so that threads still holding
// it never touch a descriptor reused for something else. Falls back to closing it.
void ReserveOnDevNull(Fd& fd);

// Blocks SIGPIPE in this thread for its scope, so that a write to a pipe whose reader went
// away fails with EPIPE instead of ending the process; a SIGPIPE raised meanwhile is consumed
// (unless one was already pending before).
class SigpipeGuard {
 public:
  SigpipeGuard();
  ~SigpipeGuard();
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool pendingBefore_ = false;
};

// Writes what a non-blocking descriptor takes now: the count, 0 when it is full. A reader
// that went away is an error ("write: broken pipe"), never a SIGPIPE; a write that takes
// nothing at all is "write: input/output error".
Result<size_t> WriteSome(int fd, std::string_view data);
// WriteSome without the SIGPIPE guard, for descriptors that never raise SIGPIPE (the master
// side of a pseudo-terminal): four system calls fewer per write.
Result<size_t> WriteSomeNoSigpipe(int fd, std::string_view data);

// Waits until fd has one of events (poll flags), or until wakeFd (when >= 0) is readable:
// false then, or on a poll failure.
bool WaitFd(int fd, short events, int wakeFd = -1);

}  // namespace orvex::process
