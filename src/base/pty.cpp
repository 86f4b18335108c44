/*
 * Opens a terminal pair at a given size and then steers it through the master: resizing, asking
 * for the foreground group and hanging up. Open gives both descriptors to the object's Fd members
 * before the later steps that can fail, so an early return does not leak them. Once hungUp_ is
 * set, Resize, Size and ForegroundGroup answer without using the master, which then no longer
 * refers to the terminal.
 */
#include "base/pty.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <util.h>
#else
#include <pty.h>
#endif

#include <cerrno>

namespace orvex::process {

Result<Pty> Pty::Open(PtySize size) {
  struct winsize ws {};
  ws.ws_col = size.cols;
  ws.ws_row = size.rows;
  int master = -1;
  int slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, &ws) != 0) return ErrnoError("openpty", errno);
  Pty p;
  p.master_.reset(master);
  p.slave_.reset(slave);
  for (int fd : {master, slave}) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  ORVEX_CHECK(SetNonBlocking(master));
  char name[128];
  // ttyname_r returns its error code instead of promising errno, so rc is what gets reported.
  if (int rc = ::ttyname_r(slave, name, sizeof name); rc != 0) return ErrnoError("ttyname", rc);
  p.slavePath_ = name;
  // Line editing in canonical mode should erase whole UTF-8 characters.
  struct termios t {};
  if (::tcgetattr(slave, &t) == 0) {
#ifdef IUTF8
    t.c_iflag |= IUTF8;
#endif
    ::tcsetattr(slave, TCSANOW, &t);
  }
  return p;
}

void Pty::ReleaseSlave() { slave_.reset(); }

Status Pty::Resize(PtySize size) {
  if (hungUp_) return Error("resize: terminal hung up");
  struct winsize ws {};
  ws.ws_col = size.cols;
  ws.ws_row = size.rows;
  if (::ioctl(master_.get(), TIOCSWINSZ, &ws) != 0) return ErrnoError("resize", errno);
  return Ok();
}

Result<PtySize> Pty::Size() const {
  struct winsize ws {};
  if (hungUp_ || ::ioctl(master_.get(), TIOCGWINSZ, &ws) != 0)
    return Error("terminal size unknown");
  return PtySize{ws.ws_col, ws.ws_row};
}

pid_t Pty::ForegroundGroup() const {
  if (hungUp_ || !master_.valid()) return 0;
  pid_t pg = ::tcgetpgrp(master_.get());
  // tcgetpgrp gives -1 on failure, which becomes the same 0 as a hung-up terminal.
  return pg > 0 ? pg : 0;
}

void Pty::HangUp() {
  if (hungUp_) return;
  hungUp_ = true;
  ReleaseSlave();
  // Dropping our last reference to the master hangs the terminal up.
  ReserveOnDevNull(master_);
}

}  // namespace orvex::process
