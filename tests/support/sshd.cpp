#include "support/sshd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/process.h"

namespace orvex::testing {

using namespace std::chrono_literals;

std::string UserName() {
  struct passwd* pw = ::getpwuid(::geteuid());
  return pw != nullptr ? pw->pw_name : "";
}

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The braces leave sin_port at 0, which asks the kernel for a free port; getsockname then reads
  // the choice back. The result is 0 when either call fails.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

bool Accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

void SshdTest::SetUp() {
  for (const char* p : {"/usr/sbin/sshd", "/usr/bin/ssh", "/usr/bin/ssh-keygen"}) {
    if (::access(p, X_OK) != 0) GTEST_SKIP() << p << " is not installed";
  }
  if (::access("/run/sshd", F_OK) != 0) {
    if (::geteuid() != 0) GTEST_SKIP() << "sshd needs /run/sshd";
    std::filesystem::create_directories("/run/sshd");
    ::chmod("/run/sshd", 0755);
  }
  for (const char* key : {"host1", "host2", "client", "stranger"}) {
    auto r = process::Run({.argv = {"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f",
                                    (dir_.path() / key).string()}});
    ASSERT_TRUE(r && r->exit_code == 0) << "ssh-keygen failed";
  }
  // Only the client's public key is listed, which is why sshd turns the stranger key away.
  std::filesystem::copy_file(dir_.path() / "client.pub", dir_.path() / "authorized_keys");
  // Arguments are recorded one per line and each call overwrites the last record. The wrapper
  // names /usr/bin/ssh in full, because a plain "ssh" would find the wrapper again.
  WriteScript(bin_.path() / "ssh",
              "printf '%s\\n' \"$@\" > " + ArgsFile().string() +
                  "\nexec /usr/bin/ssh -F /dev/null -o IdentitiesOnly=yes -o UserKnownHostsFile=" +
                  KnownHosts() + " -o GlobalKnownHostsFile=/dev/null \"$@\"\n");
  path_.emplace(bin_.str() + ":" + std::string(std::getenv("PATH")));
  port_ = FreePort();
  ASSERT_GT(port_, 0);
}

void SshdTest::StartSshd(const char* hostKey) {
  auto cfg = dir_.path() / "sshd_config";
  WriteFile(cfg, "Port " + std::to_string(port_) + "\nListenAddress 127.0.0.1\nHostKey " +
                     (dir_.path() / hostKey).string() + "\nPidFile " +
                     (dir_.path() / "sshd.pid").string() + "\nAuthorizedKeysFile " +
                     (dir_.path() / "authorized_keys").string() +
                     "\nStrictModes no\nUsePAM no\nPasswordAuthentication no\n"
                     "KbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\n"
                     "PermitUserRC no\nPrintMotd no\nPrintLastLog no\n"
                     // A plain sh without history keeps the user's files untouched.
                     "ForceCommand /bin/sh\nSetEnv HISTFILE=/dev/null\n");
  // With -D sshd stays in the foreground, so the forked pid is the server itself and StopSshd can
  // signal and reap it. With -e its messages go to sshd.log, which the last assertion prints.
  sshd_ = ::fork();
  if (sshd_ == 0) {
    int log = ::open((dir_.path() / "sshd.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(log, 1);
    ::dup2(log, 2);
    ::execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-e", "-f", cfg.c_str(), nullptr);
    ::_exit(127);
  }
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!Accepts(port_) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(Accepts(port_)) << ReadFile(dir_.path() / "sshd.log");
}

void SshdTest::StopSshd() {
  // TearDown also comes here after a skipped SetUp, when sshd_ is still -1. kill(-1) would signal
  // every process the user may signal.
  if (sshd_ <= 0) return;
  ::kill(sshd_, SIGTERM);
  int status;
  ::waitpid(sshd_, &status, 0);
  sshd_ = -1;
}

}  // namespace orvex::testing
