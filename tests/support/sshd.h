// A real sshd on a loopback port for tests, with temporary host keys and an authorised client
// key. The ssh found on PATH during the test is a wrapper that records its arguments (in
// ArgsFile()) and keeps ssh off the real user's configuration and known hosts.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/temp_home.h"

namespace orvex::testing {

// The name of the user the tests run as.
std::string UserName();
// A loopback port that was free a moment ago.
int FreePort();
// True when something accepts connections on 127.0.0.1:port.
bool Accepts(int port);

class SshdTest : public ::testing::Test {
 protected:
  // Skips the test when sshd, ssh or ssh-keygen is missing.
  void SetUp() override;
  void TearDown() override { StopSshd(); }

  // Starts sshd with one of the host keys "host1" and "host2".
  void StartSshd(const char* hostKey = "host1");
  void StopSshd();

  // The private key that sshd accepts, and one made for the test that it does not.
  std::string ClientKey() const { return (dir_.path() / "client").string(); }
  std::string StrangerKey() const { return (dir_.path() / "stranger").string(); }
  std::string KnownHosts() const { return (dir_.path() / "known_hosts").string(); }
  std::filesystem::path ArgsFile() const { return dir_.path() / "ssh-args"; }

  TempDir dir_;
  TempDir bin_;
  std::optional<ScopedPath> path_;
  int port_ = 0;
  pid_t sshd_ = -1;
};

}  // namespace orvex::testing
