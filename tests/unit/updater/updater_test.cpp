#include "updater/updater.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/strings.h"
#include "support/fake_provider.h"
#include "support/temp_home.h"

namespace orvex::updater {
namespace {

using orvex::testing::FakeProvider;
using orvex::testing::FakeReply;
using orvex::testing::ReadFile;
using orvex::testing::ScopedPath;
using orvex::testing::TempDir;
using orvex::testing::WriteScript;

// getline yields no empty last element for a trailing newline, and empty text gives an empty list,
// so the log compares line by line.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(ExtractVersionTest, LeftmostThreePartNumber) {
  struct Case {
    std::string text, want;
  };
  // Three parts are required and the leftmost match wins: 1.2 gives nothing, the later 1.2.3 loses
  // to 1.17.1, and the letters before 1.22.1 do no harm.
  for (const auto& c : std::vector<Case>{
           {"git version 2.43.0.windows.1", "2.43.0"},
           {"v1.2.3", "1.2.3"},
           {"go version go1.22.1 linux/amd64", "1.22.1"},
           {"Python 3.12.1\n", "3.12.1"},
           {"starship 1.17.1\nbranch:\ncommit_hash: 1.2.3", "1.17.1"},
           {"1.2", ""},
           {"unknown", ""},
           {"", ""},
       }) {
    EXPECT_EQ(ExtractVersion(c.text), c.want) << c.text;
  }
}

// The version is the raw text a scan would hold, such as a whole output line; picking out the
// number is left to the code under test.
scanner::ToolStatus tool(std::string name, std::string version, bool installed = true) {
  scanner::ToolStatus t;
  t.Name = std::move(name);
  t.Version = std::move(version);
  t.Installed = installed;
  return t;
}

// PATH holds only stub programs that log "<name> [arg]..." and behave as their body says.
class UpdaterTest : public ::testing::Test {
 protected:
  // The script logs its call before it runs body, so a stub that exits with an error is recorded
  // too. Brackets show where each argument ends: npm update -g becomes npm [update] [-g]. The name
  // and the directory are put between single quotes unescaped, so neither may contain one.
  void stub(const std::string& name, const std::string& body) {
    WriteScript(bin_.path() / name, "{ printf '%s' '" + name +
                                        "'; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; "
                                        "echo; } >> '" +
                                        bin_.str() + "/log'\n" + body + "\n");
  }
  std::vector<std::string> log() const { return lines(ReadFile(bin_.path() / "log")); }
  // Only the port is taken from the fake, so the fake has to outlive each call that uses these
  // settings. The script addresses lie in the reserved .test domain and are merely logged by the
  // bash stub.
  Settings settingsFor(const FakeProvider& github) {
    Settings s;
    s.GitHubAPI = "http://127.0.0.1:" + std::to_string(github.Port());
    s.Timeout = std::chrono::seconds(5);
    s.CrushInstallScript = "https://crush.test/install.sh";
    s.StarshipInstallScript = "https://starship.test/install.sh";
    return s;
  }

  // Order matters: path_ is built from bin_, so bin_ must be declared first. Destruction runs the
  // other way, and the override ends before the directory goes.
  TempDir bin_;
  ScopedPath path_{bin_.str()};
};

TEST_F(UpdaterTest, CheckUpdates) {
  FakeProvider github;
  github.SetDefault(FakeReply::Status(200, R"({"tag_name":"v0.19.9","name":"x"})"));
  stub("git", "echo 'git version 2.43.0.windows.1'");
  stub("npm", "echo '10.2.0'");
  // The text on stderr must not turn up in the result, where the error is the exit status alone.
  stub("claude", "echo 'oops' >&2; exit 1");
  stub("node", "echo 'node from source'");

  scanner::ScanResult scan;
  // Seven tools go in and six rows come out: docker is not installed and leaves no row, and the
  // others keep the order of the scan.
  scan.Tools = {tool("crush", "v0.20.0"),
                tool("docker", "", false),
                tool("git", "git version 2.43.0.windows.1"),
                tool("pnpm", "9.1.0"),
                tool("npm", "weird"),
                tool("claude", "1.0.3 (Claude Code)"),
                tool("node", "v22.1.0")};
  auto got = CheckUpdates(scan, settingsFor(github));
  std::vector<UpdateStatus> want = {
      // An older Latest still counts as an update.
      {"crush", "0.20.0", "0.19.9", true, "", ""},
      {"git", "2.43.0", "2.43.0", false, "", ""},
      {"pnpm", "9.1.0", "", false, "", "no update check for pnpm"},
      // No number in the scanned text: never an update.
      {"npm", "", "10.2.0", false, "", ""},
      {"claude", "1.0.3", "", false, "", "exit status 1"},
      // No number in the command's output: the whole output.
      {"node", "22.1.0", "node from source", true, "", ""},
  };
  EXPECT_EQ(got, want);
  auto requests = github.Requests();
  // Only crush is looked up on GitHub here; the other tools run a command or have no check at all.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/repos/charmbracelet/crush/releases/latest");
}

TEST_F(UpdaterTest, GitHubRepositories) {
  FakeProvider github;
  github.SetDefault(FakeReply::Status(200, R"({"tag_name":"2.0.0"})"));
  struct Case {
    std::string tool, path;
  };
  for (const auto& c : std::vector<Case>{{"crush", "/repos/charmbracelet/crush/releases/latest"},
                                         {"gh", "/repos/cli/cli/releases/latest"},
                                         {"starship", "/repos/starship/starship/releases/latest"},
                                         {"docker", "/repos/moby/moby/releases/latest"}}) {
    // The fake keeps its requests across the loop, so the count taken here shows that each lookup
    // makes exactly one more.
    size_t before = github.RequestCount();
    auto v = LatestVersion(c.tool, settingsFor(github));
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(*v, "2.0.0");
    ASSERT_EQ(github.RequestCount(), before + 1);
    EXPECT_EQ(github.Requests().back().path, c.path);
  }
}

TEST_F(UpdaterTest, GitHubFailures) {
  struct Case {
    std::string name;
    FakeReply reply;
    std::string prefix;  // of the error; empty for success
    std::string latest;
    ErrorKind kind = ErrorKind::kInternal;  // of the error
  };
  // A body that arrives but is not JSON fails as decode with the default kind, while a failed
  // transfer counts as unavailable. The oversized body is 10 << 20 = 10485760 spaces, and the
  // hanging reply is held for 30 s.
  const std::vector<Case> cases = {
      {"not json", FakeReply::Status(200, "<html>rate limited</html>"), "decode: ", ""},
      // The status is not examined: an answer without a tag is an empty version.
      {"refusal", FakeReply::Status(403, R"({"message":"API rate limit exceeded"})"), "", ""},
      {"too big", FakeReply::Status(200, std::string(10 << 20, ' ')), "github api: ", "",
       ErrorKind::kUnavailable},
      {"hangs", FakeReply::Status(200, R"({"tag_name":"v1.0.0"})").After(std::chrono::seconds(30)),
       "github api: ", "", ErrorKind::kUnavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProvider github;
    github.SetDefault(c.reply);
    Settings s = settingsFor(github);
    // Far below the 30 s of the hanging reply, so that case ends by the timeout and ends soon.
    s.Timeout = std::chrono::milliseconds(500);
    auto v = LatestVersion("gh", s);
    if (c.prefix.empty()) {
      ASSERT_TRUE(v) << v.error().message();
      EXPECT_EQ(*v, c.latest);
    } else {
      ASSERT_FALSE(v);
      EXPECT_TRUE(strings::HasPrefix(v.error().message(), c.prefix)) << v.error().message();
      EXPECT_EQ(v.error().kind(), c.kind);
    }
  }
  // A tool without an update check is told apart from a failed lookup by its kind, kNotFound.
  auto unknown = LatestVersion("pnpm");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), ErrorKind::kNotFound);

  // Nothing listens.
  int port;
  {
    // Taking the port from a fake that dies with this block gives a number that was free a moment
    // ago, where a fixed one might belong to some running service.
    FakeProvider gone;
    port = gone.Port();
  }
  Settings offline;
  offline.GitHubAPI = "http://127.0.0.1:" + std::to_string(port);
  scanner::ScanResult scan;
  scan.Tools = {tool("starship", "starship 1.17.1")};
  auto got = CheckUpdates(scan, offline);
  ASSERT_EQ(got.size(), 1u);
  // A failed lookup keeps the row: the current version is still filled in, and with no latest
  // version to compare no update is claimed.
  EXPECT_EQ(got[0].Current, "1.17.1");
  EXPECT_EQ(got[0].Latest, "");
  EXPECT_FALSE(got[0].NeedsUpdate);
  EXPECT_TRUE(strings::HasPrefix(got[0].Error, "github api: ")) << got[0].Error;
}

TEST_F(UpdaterTest, RunAutoUpdate) {
  // The fourth argument is the script text after -o pipefail -c, so this one stub can fail for
  // starship and succeed for crush.
  stub("bash", "case \"$4\" in *starship*) exit 7;; esac");
  stub("npm", "exit 0");
  std::vector<UpdateStatus> in = {
      {"crush", "0.1.0", "0.2.0", true, "", ""},
      {"starship", "1.0.0", "1.1.0", true, "", ""},
      {"claude", "1.0.0", "1.0.1", true, "", ""},
      {"docker", "24.0.0", "25.0.0", true, "", ""},
      {"pnpm", "9.0.0", "", false, "", "no update check for pnpm"},
      {"gh", "2.0.0", "2.0.0", false, "", ""},
  };
  // Needed only for the port that settingsFor asks for.
  FakeProvider unused;
  auto got = RunAutoUpdate(in, settingsFor(unused));
  // Success clears the update flag and says updated; a failure or an unsupported tool leaves the
  // flag set and fills in the error. Rows that need no update come back as they were.
  std::vector<UpdateStatus> want = {
      {"crush", "0.1.0", "0.2.0", false, "updated", ""},
      {"starship", "1.0.0", "1.1.0", true, "", "exit status 7"},
      {"claude", "1.0.0", "1.0.1", false, "updated", ""},
      {"docker", "24.0.0", "25.0.0", true, "", "auto-update not supported"},
      in[4],
      in[5],
  };
  EXPECT_EQ(got, want);
  // The log shows what ran and in which order; docker and the last two rows left no line. Without
  // pipefail the pipeline would take the status of the shell at its end, and a failed curl with no
  // output would pass for success.
  EXPECT_EQ(log(), (std::vector<std::string>{
                       "bash [-o] [pipefail] [-c] [curl -fsSL https://crush.test/install.sh | "
                       "bash]",
                       "bash [-o] [pipefail] [-c] [curl -sS https://starship.test/install.sh | sh "
                       "-s -- -y]",
                       "npm [update] [-g] [@anthropic-ai/claude-code]"}));
}

}  // namespace
}  // namespace orvex::updater
