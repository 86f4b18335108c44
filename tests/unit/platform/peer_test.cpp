/*
 * Checks the lookup that names the user who owns the far end of a loopback TCP connection. It
 * takes two address texts, the server's own end first and the client's second, and the tests
 * mostly read these from an accepted socket. The sockets are real, so the answers come from the
 * running kernel. The connection has to stay open on both sides until the lookup is done, which
 * decides the order of the steps in the tests.
 */
#include "platform/peer.h"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace orvex::platform {
namespace {

std::string endpointText(const sockaddr_storage& a) {
  char host[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
    inet_ntop(AF_INET, &v4.sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(v4.sin_port));
  }
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
  inet_ntop(AF_INET6, &v6.sin6_addr, host, sizeof host);
  return "[" + std::string(host) + "]:" + std::to_string(ntohs(v6.sin6_port));
}

std::string localOf(int fd) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return endpointText(a);
}

std::string remoteOf(int fd) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return endpointText(a);
}

// A listening socket on the loopback address of one family, port chosen by the system.
struct Listener {
  // Stays or becomes -1 when the socket cannot be set up, for example on a host without IPv6, so
  // tests check it before use.
  int fd = -1;
  sockaddr_storage addr{};
  socklen_t len = 0;

  explicit Listener(int family) {
    fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (family == AF_INET) {
      auto& a = reinterpret_cast<sockaddr_in&>(addr);
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof a;
    } else {
      auto& a = reinterpret_cast<sockaddr_in6&>(addr);
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      len = sizeof a;
    }
    // The port is still zero at this point, which makes bind choose a free one.
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd, 8) != 0) {
      close(fd);
      fd = -1;
      return;
    }
    // Reads the address back with the chosen port; connectClient and localOf's callers depend on a
    // real port number.
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  }
  ~Listener() {
    if (fd >= 0) close(fd);
  }
  // Returns a descriptor that the caller closes, or -1. The kernel completes the connection from
  // the listen backlog, so a test can connect and then accept in one thread.
  int connectClient() const {
    int c = socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(c, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
      close(c);
      return -1;
    }
    return c;
  }
  // Blocks until a client is waiting, so connect first or poll.
  int acceptOne() const { return accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); }
};

TEST(LoopbackPeerUid, FindsTheOwnerOfOurOwnClientSocket) {
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
    Listener l(family);
    if (l.fd < 0) {
      ASSERT_EQ(family, AF_INET6) << "no IPv4 loopback";
      continue;  // no IPv6 on this host
    }
    int client = l.connectClient();
    ASSERT_GE(client, 0);
    int server = l.acceptOne();
    ASSERT_GE(server, 0);
    // As the server sees it: its own end is local, the client's is remote.
    auto uid = LoopbackPeerUid(localOf(server), remoteOf(server));
    ASSERT_TRUE(uid) << uid.error().message();
    EXPECT_EQ(*uid, geteuid());
    close(client);
    close(server);
  }
}

TEST(ProbeLoopbackPeerUid, WorksOnThisHost) {
  auto st = ProbeLoopbackPeerUid();
  EXPECT_TRUE(st) << st.error().message();
}

// The one thing the lookup is for: a socket created by another account is reported as
// theirs, not ours.
TEST(LoopbackPeerUid, ReportsAnotherAccountsSocketAsTheirs) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as a second account";
  const passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no 'nobody' account";
  uid_t otherUid = nobody->pw_uid;
  gid_t otherGid = nobody->pw_gid;
  Listener l(AF_INET);
  ASSERT_GE(l.fd, 0);
  // Carries no data. The child's read returns once every write end is closed, which is why the
  // child closes its own copy and the parent closes the last one after the lookup.
  int done[2];
  ASSERT_EQ(pipe(done), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Child: become the other account, connect, hold the connection until told to stop.
    close(done[1]);
    // Groups first, then the group, then the user: after setuid the process has lost the right to
    // change the other two. Exit code 77 tells the parent to skip the test.
    if (setgroups(0, nullptr) != 0 || setgid(otherGid) != 0 || setuid(otherUid) != 0) _exit(77);
    int c = l.connectClient();
    if (c < 0) _exit(2);
    char b;
    (void)!read(done[0], &b, 1);
    // Leaves without running the exit handlers and buffer flushes that the child copied from the
    // test process.
    _exit(0);
  }
  close(done[0]);
  pollfd p{l.fd, POLLIN, 0};
  // The limit of 10 s keeps acceptOne from blocking for good when the child exits without
  // connecting.
  bool connected = poll(&p, 1, 10000) == 1;
  int server = connected ? l.acceptOne() : -1;
  Result<uid_t> uid = Error("not connected");
  // Has to come before done[1] is closed, as the child drops its connection after that.
  if (server >= 0) uid = LoopbackPeerUid(localOf(server), remoteOf(server));
  close(done[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (server >= 0) close(server);
  // Comes before the check of connected, because a child that could not switch accounts never
  // connects. Nothing returns between fork and waitpid in the parent once the fork has succeeded,
  // so the child is always reaped.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot switch user";
  ASSERT_TRUE(connected);
  ASSERT_TRUE(uid) << uid.error().message();
  EXPECT_EQ(*uid, otherUid);
  EXPECT_NE(*uid, geteuid());
}

TEST(LoopbackPeerUid, RefusesWhatIsNotALiveConnection) {
  Listener l(AF_INET);
  ASSERT_GE(l.fd, 0);
  std::string listening = localOf(l.fd);
  // A port that nothing uses any more.
  std::string gone;
  {
    Listener tmp(AF_INET);
    gone = localOf(tmp.fd);
  }
  // Two kinds of refusal: well-formed loopback addresses with no connection between them, and
  // texts that cannot name a loopback peer of the same family.
  struct Case {
    std::string name, local, remote;
  } cases[] = {
      {"no such connection", listening, gone},
      {"a listening socket is no peer", "127.0.0.1:1", listening},
      {"remote not loopback", listening, "192.0.2.1:40000"},
      {"families differ", listening, "[::1]:40000"},
      {"no port", listening, "127.0.0.1"},
      {"port out of range", listening, "127.0.0.1:70000"},
      {"not an address", listening, "localhost:80"},
      {"unbracketed IPv6", "[::1]:80", "::1:80"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    auto uid = LoopbackPeerUid(c.local, c.remote);
    EXPECT_FALSE(uid) << c.name << ": uid " << (uid ? *uid : 0);
  }
}

// Netlink sockets are reused between lookups: answers must never cross from one question to
// another, whichever thread asks.
TEST(LoopbackPeerUid, ConcurrentLookupsGetTheirOwnAnswers) {
  Listener l(AF_INET);
  ASSERT_GE(l.fd, 0);
  int client = l.connectClient();
  ASSERT_GE(client, 0);
  int server = l.acceptOne();
  ASSERT_GE(server, 0);
  std::string local = localOf(server), remote = remoteOf(server), gone;
  {
    Listener tmp(AF_INET);
    gone = localOf(tmp.fd);
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Shifts the pattern by thread: at i = 0 threads 0 and 2 ask for the live peer while 1 and
        // 3 ask for the unused port. A crossed answer shows as a uid for the unused port or as a
        // failure for the live one.
        bool live = (i + t) % 2 == 0;
        auto uid = LoopbackPeerUid(local, live ? remote : gone);
        if (live ? !(uid && *uid == geteuid()) : bool(uid)) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  close(client);
  close(server);
}

// Once the client's side is in TIME_WAIT the kernel reports it with uid 0; that must not
// pass for an owner (it would be root's).
TEST(LoopbackPeerUid, RefusesASocketInTimeWait) {
  Listener l(AF_INET);
  ASSERT_GE(l.fd, 0);
  int client = l.connectClient();
  ASSERT_GE(client, 0);
  int server = l.acceptOne();
  ASSERT_GE(server, 0);
  std::string local = localOf(server), remote = remoteOf(server);
  // Proves that the lookup works while the connection is open, so the later refusal comes from the
  // close.
  ASSERT_TRUE(LoopbackPeerUid(local, remote));
  close(client);  // the client closes first, so its side ends in TIME_WAIT
  char b;
  // A read of 0 means the client's close has arrived. Closing the server only after that keeps the
  // client the side that closed first.
  ASSERT_EQ(read(server, &b, 1), 0);
  close(server);
  bool refused = false;
  // The kernel finishes the close on its own time, so this asks up to 100 times, 10 ms apart, for
  // about a second in all.
  for (int i = 0; i < 100 && !refused; ++i) {
    refused = !LoopbackPeerUid(local, remote);
    if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(refused);
}

}  // namespace
}  // namespace orvex::platform
