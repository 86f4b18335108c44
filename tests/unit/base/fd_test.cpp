/*
 * Exercises descriptor ownership, pipe creation, partial writes and waiting on real kernel
 * descriptors, and checks the outcome with system calls such as fcntl and read. Some steps touch
 * process-wide state: descriptor 0 and the SIGPIPE action.
 */
#include "base/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <string>

namespace orvex::process {
namespace {

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) >= 0; }

TEST(FdTest, ClosesOnceAndMovesOwnership) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    Fd a(raw);
    Fd b(std::move(a));
    EXPECT_FALSE(a.valid());
    Fd c;
    c = std::move(b);
    EXPECT_EQ(c.get(), raw);
    EXPECT_TRUE(isOpen(raw));
  }
  EXPECT_FALSE(isOpen(raw));
  Fd d(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  int kept = d.release();
  // After release() the wrapper owns nothing, so this reset must leave kept open.
  d.reset();
  EXPECT_TRUE(isOpen(kept));
  ::close(kept);
}

TEST(FdTest, PipesAreCloseOnExecAboveTheStandardStreams) {
  // With stdin closed, a plain pipe() would hand out descriptor 0.
  int saved = ::dup(0);
  ::close(0);
  auto blocking = MakePipe();
  auto nonBlocking = MakePipe(true);
  ::dup2(saved, 0);
  ::close(saved);
  struct Case {
    Result<Pipe>* pipe;
    bool nonBlocking;
  } cases[] = {{&blocking, false}, {&nonBlocking, true}};
  for (auto& c : cases) {
    ASSERT_TRUE(*c.pipe);
    for (int fd : {(*c.pipe)->read.get(), (*c.pipe)->write.get()}) {
      EXPECT_GT(fd, 2);
      EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
      EXPECT_EQ((::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0, c.nonBlocking);
    }
  }
}

TEST(FdTest, WriteSomeTakesWhatFitsAndSurvivesAGoneReader) {
  auto p = MakePipe(true);
  ASSERT_TRUE(p);
  // 1 MiB exceeds the default pipe capacity: the first write is partial, and the second finds no
  // room and reports 0 instead of an error.
  std::string big(1 << 20, 'x');
  auto first = WriteSome(p->write.get(), big);
  ASSERT_TRUE(first);
  EXPECT_GT(*first, 0u);
  EXPECT_LT(*first, big.size());
  auto full = WriteSome(p->write.get(), big);
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, 0u);

  // SIGPIPE's default action would end this test process.
  ASSERT_NE(::signal(SIGPIPE, SIG_DFL), SIG_ERR);
  p->read.reset();
  auto gone = WriteSome(p->write.get(), "x");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "write: broken pipe");
  sigset_t pending;
  sigpending(&pending);
  // A SIGPIPE left pending would strike as soon as it was unblocked, so the failed write must
  // leave none.
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

TEST(FdTest, ReservedDescriptorReleasesItsPipeButKeepsItsNumber) {
  auto p = MakePipe();
  ASSERT_TRUE(p);
  int number = p->write.get();
  // The number stays taken but no longer refers to the pipe. With the last write end gone, the
  // read below returns 0 instead of blocking.
  ReserveOnDevNull(p->write);
  EXPECT_EQ(p->write.get(), number);
  EXPECT_NE(::fcntl(number, F_GETFD) & FD_CLOEXEC, 0);
  char c;
  EXPECT_EQ(::read(p->read.get(), &c, 1), 0);  // the reader sees the end
}

TEST(FdTest, WaitFdReturnsOnEventsOrOnTheWakeDescriptor) {
  auto data = MakePipe();
  auto wake = MakePipe();
  ASSERT_TRUE(data && wake);
  ASSERT_EQ(::write(data->write.get(), "x", 1), 1);
  EXPECT_TRUE(WaitFd(data->read.get(), POLLIN, wake->read.get()));
  char c;
  ASSERT_EQ(::read(data->read.get(), &c, 1), 1);
  // Closing the write end raises a hang-up on wake, which ends the wait although data is empty.
  wake->write.reset();
  EXPECT_FALSE(WaitFd(data->read.get(), POLLIN, wake->read.get()));
}

}  // namespace
}  // namespace orvex::process
