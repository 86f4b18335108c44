// The real binary: start-up does not wait for the host scan, and the environment routes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include "base/json.h"
#include "support/orvex_process.h"
#include "support/temp_home.h"

namespace orvex::testing {
namespace {

namespace fs = std::filesystem;

// A git stub whose version command waits for a gate file, removed again at the end.
class GatedGit {
 public:
  GatedGit() {
    WriteStub("git", "echo \"git $*\" >> '" + log_.string() +
                         "'\n"
                         "if [ \"$1\" = --version ]; then\n"
                         "  while [ ! -f '" +
                         gate_.string() +
                         "' ]; do /bin/sleep 0.01; done\n"
                         "  echo 'git version 9.9.9'\nfi\n");
  }
  ~GatedGit() { fs::remove(fs::path(StubDir()) / "git"); }
  void open() const { WriteFile(gate_, ""); }
  long versionCalls() const {
    std::istringstream in(ReadFile(log_));
    long n = 0;
    for (std::string l; std::getline(in, l);) n += l == "git --version";
    return n;
  }

 private:
  TempDir dir_;
  fs::path gate_ = dir_.path() / "gate";
  fs::path log_ = dir_.path() / "log";
};

TEST(Startup, ListensWhileTheScanRuns) {
  GatedGit git;
  // The scan cannot end before the gate opens: the server must be listening all the same.
  OrvexServer s;
  EXPECT_EQ(s.Get("/api/info").status, 200);

  httpclient::Response tools, system;
  {
    std::jthread a([&] { tools = s.Get("/api/tools"); });
    std::jthread b([&] { system = s.Get("/api/system"); });
    git.open();
  }
  ASSERT_EQ(tools.status, 200) << tools.body;
  auto j = json::Parse(tools.body);
  ASSERT_TRUE(j) << tools.body;
  EXPECT_EQ((*j)["total"], 14);
  EXPECT_EQ((*j)["tools"][2]["version"], "git version 9.9.9");
  EXPECT_EQ(system.status, 200);
  EXPECT_EQ(git.versionCalls(), 1) << "every caller waited for the one scan";
}

}  // namespace
}  // namespace orvex::testing
