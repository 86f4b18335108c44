/*
 * Creates descriptors that stay clear of the standard streams, and writes to and waits on
 * non-blocking ones. A caller typically writes until the descriptor is full, waits for POLLOUT,
 * then goes on with the remaining bytes. Failures are read from errno, so helpers that make
 * further system calls must preserve it.
 */
#include "base/fd.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace orvex::process {
namespace {

// Moves a descriptor above 0..2, close-on-exec.
int aboveStdio(int fd) {
  // A negative fd passes through with errno untouched, so callers can wrap open() directly and
  // report its error.
  if (fd < 0 || fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int err = errno;
  ::close(fd);
  // close() may overwrite the errno of a failed fcntl, which the caller still has to report.
  errno = err;
  return moved;
}

}  // namespace

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<Pipe> MakePipe(bool nonBlocking) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC | (nonBlocking ? O_NONBLOCK : 0)) != 0) return ErrnoError("pipe", errno);
  Pipe out;
  // The write end gets its owner before the read end is moved, so an early return leaks neither.
  out.write.reset(p[1]);
  out.read.reset(aboveStdio(p[0]));
  if (!out.read.valid()) return ErrnoError("pipe", errno);
  // aboveStdio closes the old number itself; without release() the Fd would close it a second
  // time.
  out.write.reset(aboveStdio(out.write.release()));
  if (!out.write.valid()) return ErrnoError("pipe", errno);
  return out;
}

Result<Fd> OpenDevNull(int flags) {
  Fd fd(aboveStdio(::open("/dev/null", flags | O_CLOEXEC)));
  if (!fd.valid()) return ErrnoError("open /dev/null", errno);
  return fd;
}

Status SetNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return ErrnoError("fcntl", errno);
  return Ok();
}

void ReserveOnDevNull(Fd& fd) {
  if (!fd.valid()) return;
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  // dup3 keeps close-on-exec on the reserved number; dup2 would drop it.
  bool reserved = null >= 0 && ::dup3(null, fd.get(), O_CLOEXEC) >= 0;
  if (null >= 0) ::close(null);
  if (!reserved) fd.reset();
}

SigpipeGuard::SigpipeGuard() {
  sigemptyset(&pipe_);
  sigaddset(&pipe_, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  sigset_t pending;
  sigpending(&pending);
  // A SIGPIPE that was pending earlier is not this guard's to consume, so the destructor leaves
  // it.
  pendingBefore_ = sigismember(&pending, SIGPIPE) == 1;
}

SigpipeGuard::~SigpipeGuard() {
  if (!pendingBefore_) {
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) == 1) {
      struct timespec zero {};
      // The zero timeout makes this a poll that never blocks; only an interruption is retried.
      while (sigtimedwait(&pipe_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
  }
  // The mask is restored last: unblocking before the signal is consumed would deliver it.
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

Result<size_t> WriteSome(int fd, std::string_view data) {
  SigpipeGuard guard;
  return WriteSomeNoSigpipe(fd, data);
}

Result<size_t> WriteSomeNoSigpipe(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    int e = errno;
    if (n < 0 && e == EINTR) continue;
    // A full descriptor ends the loop with the count so far: if 5 of 8 bytes fit, the result is 5
    // and the caller keeps the other 3.
    if (n < 0 && (e == EAGAIN || e == EWOULDBLOCK)) break;
    return ErrnoError("write", n < 0 ? e : EIO);
  }
  return done;
}

bool WaitFd(int fd, short events, int wakeFd) {
  for (;;) {
    struct pollfd p[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
    int n = ::poll(p, wakeFd >= 0 ? 2 : 1, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // The wake descriptor wins even when fd is ready too. True can also mean a hang-up or error on
    // fd, which the next read or write reports.
    return wakeFd < 0 || p[1].revents == 0;
  }
}

}  // namespace orvex::process
