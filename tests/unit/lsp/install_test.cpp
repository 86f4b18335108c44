/*
 * Runs installs and health checks against stub commands and compares the messages, the logged
 * calls and the receipts. The fixture puts logging npm and go scripts first on PATH, so an install
 * line goes through a real shell but reaches no package registry. A successful install leaves a
 * receipt and a failed one must not, which is why most outcome checks read both the status and the
 * receipt. Tests that involve long-running children also hold an EnvTag and ask it afterwards
 * whether any process survived. One test starts an install from the installer module as well, to
 * show that the npm lock is shared.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "base/receipt.h"
#include "installer/installer.h"
#include "lsp/lsp.h"
#include "lsp/lsp_internal.h"
#include "support/processes.h"
#include "support/temp_home.h"

namespace orvex::lsp {
namespace {

namespace t = orvex::testing;
using ::testing::HasSubstr;

// Stub npm and go on PATH that log their arguments; bash and the usual tools stay reachable.
class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::remove(t::TempHome() / ".orvex/lsp-registry.yaml");
    // A receipt from an earlier test would make a failed install look as if it had been recorded.
    std::filesystem::remove_all(t::TempHome() / ".orvex/receipts");
    log_ = (bin_.path() / "calls.log").string();
    // Writes the command's base name and its arguments as one line, so that a call reads "npm
    // install -g x" whatever directory the stub lives in.
    const std::string logLine = "echo \"$(basename \"$0\") $*\" >> '" + log_ + "'\n";
    // The stub fails for pyright alone and prints an error first, which gives the tests one
    // install whose output and exit status both reach the message.
    t::WriteScript(bin_.path() / "npm",
                   logLine + "case \"$*\" in *pyright*) echo 'npm ERR! 404 pyright'; exit 1;; esac\n");
    t::WriteScript(bin_.path() / "go", logLine);
    // bin_ comes first so that its stubs win over a real npm or go in the system directories.
    path_.emplace(bin_.str() + ":/usr/bin:/bin");
  }
  void TearDown() override { std::filesystem::remove(t::TempHome() / ".orvex/lsp-registry.yaml"); }
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    std::istringstream in(t::ReadFile(log_));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  t::TempDir bin_;
  std::string log_;
  // Declared after bin_ and therefore destroyed before it: the PATH override ends while the
  // directory it names still exists.
  std::optional<t::ScopedPath> path_;
};

TEST_F(Install, InstallServerOutcomes) {
  struct Case {
    std::string name;
    std::string error;  // empty: success
    std::vector<std::string> calls;
    std::string receipt;
  };
  const Case cases[] = {
      {"yaml-language-server", "", {"npm install -g yaml-language-server"}, "latest"},
      {"gopls", "", {"go install golang.org/x/tools/gopls@latest"}, "latest"},
      {"clangd", "clangd has no auto-install command, install manually", {}, ""},
      {"nope", "unknown LSP server: nope", {}, ""},
      {"Gopls", "unknown LSP server: Gopls", {}, ""},  // names are case-sensitive
      {"pyright", "install pyright: npm ERR! 404 pyright\n: exit status 1",
       {"npm install -g pyright"}, ""},
  };
  for (const auto& c : cases) {
    // Each case starts without a log, so calls() returns its own calls only, and none for a server
    // that has nothing to run.
    std::filesystem::remove(log_);
    Status st = InstallServer(c.name);
    // A failure message joins the server name, the command's output with its line break, and the
    // exit status: "install pyright: npm ERR! 404 pyright\n: exit status 1".
    EXPECT_EQ(st ? "" : st.error().message(), c.error) << c.name;
    EXPECT_EQ(calls(), c.calls) << c.name;
    EXPECT_EQ(receipt::InstalledVersion("lsp", c.name), c.receipt) << c.name;
  }
}

TEST_F(Install, RegistryEntriesInstallButMalformedRegistryDoesNot) {
  const auto reg = t::TempHome() / ".orvex/lsp-registry.yaml";
  t::WriteFile(reg,
               "servers:\n"
               "    - name: extra\n      command: extra\n      install_cmd: npm install -g extra-ls\n"
               "    - name: extra\n      command: extra\n      install_cmd: npm install -g second\n");
  ASSERT_TRUE(InstallServer("extra"));
  EXPECT_EQ(calls(), std::vector<std::string>{"npm install -g extra-ls"});  // first match wins
  // Installing falls back to the known servers when the registry is malformed, so the entry that
  // worked a moment ago is now an unknown name rather than a parse error.
  t::WriteFile(reg, "servers: [\n");
  Status st = InstallServer("extra");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "unknown LSP server: extra");
}

TEST_F(Install, InstallLinesFailWhenAnyPartOfAPipeFails) {
  t::WriteFile(t::TempHome() / ".orvex/lsp-registry.yaml",
               "servers:\n"
               "    - name: piped\n      command: piped\n"
               "      install_cmd: \"echo fetched; false | cat\"\n");
  // The pipe's last command, cat, succeeds; only a shell run with pipefail reports the status 1 of
  // false, and without it a receipt would be saved.
  Status st = InstallServer("piped");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "install piped: fetched\n: exit status 1");
  EXPECT_EQ(receipt::InstalledVersion("lsp", "piped"), "");
}

TEST_F(Install, InstallThatOutlivesItsTimeLimitIsKilled) {
  // Created before the install starts, so that the processes it spawns can be accounted for at the
  // end.
  t::EnvTag tag;
  // The output before the sleep must still appear in the error, and the sleep must die along with
  // the shells that started it.
  t::WriteScript(bin_.path() / "npm", "echo started\nsleep 300\n");
  const RegistryEntry e{.Name = "slow", .InstallCmd = "npm install -g slow"};
  // Calls installEntry directly because it takes the limit as an argument, which keeps the test to
  // a fraction of a second.
  Status st = installEntry(e, std::chrono::milliseconds(300));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "install slow: started\n: time limit of 300 ms reached: signal: killed");
  EXPECT_EQ(receipt::InstalledVersion("lsp", "slow"), "");
  EXPECT_TRUE(tag.NoneLeft());
}

// Installs that write npm's global prefix run one at a time, whichever module starts them.
TEST_F(Install, NpmInstallsWaitForEachOtherAcrossModules) {
  // In "npm install -g X" the third argument is the package. The pause between the two marks gives
  // an overlapping install time to write its own start in between.
  t::WriteScript(bin_.path() / "npm",
                 "echo \"start $3\" >> '" + log_ + "'\nsleep 0.3\necho \"end $3\" >> '" + log_ +
                     "'\n");
  installer::InstallResult tool;
  Status lsp;
  {
    std::jthread a([&] { lsp = InstallServer("bash-language-server"); });
    std::jthread b([&] {
      // The system is fixed to linux so that the choice of install command does not depend on the
      // machine running the test.
      platform::SystemInfo sys;
      sys.OS = "linux";
      tool = installer::Installer(nullptr, sys).InstallTool("pnpm");
    });
  }
  ASSERT_TRUE(lsp) << lsp.error().message();
  ASSERT_TRUE(tool.Success) << tool.Message;
  auto log = calls();
  ASSERT_EQ(log.size(), 4u);
  // start X, end X, start Y, end Y.
  EXPECT_EQ(log[0].substr(6), log[1].substr(4));
  EXPECT_EQ(log[2].substr(6), log[3].substr(4));
  EXPECT_EQ(log[0].substr(0, 6) + log[2].substr(0, 6), "start start ");
}

TEST_F(Install, ForLanguagesAttemptsEachServerOnce) {
  auto rows = InstallForLanguages({"javascript", "ruby", "typescript", "json", "python", "c"});
  std::vector<std::tuple<std::string, std::string, bool>> got;
  for (const auto& r : rows) {
    got.emplace_back(r.Name, r.Language, r.Installed);
    EXPECT_TRUE(r.Command.empty() && r.Version.empty());
  }
  // javascript already brings in the first four servers, so typescript and json add no rows, and
  // ruby has no server. Failed attempts stay in the list as false: pyright because its stub fails,
  // clangd because it has no install command.
  const std::vector<std::tuple<std::string, std::string, bool>> want = {
      {"typescript-language-server", "javascript", true},
      {"vscode-json-language-server", "javascript", true},
      {"vscode-html-language-server", "javascript", true},
      {"vscode-css-language-server", "javascript", true},
      {"pyright", "python", false},
      {"clangd", "c", false},
  };
  EXPECT_EQ(got, want);
}

TEST_F(Install, AutoInstallForProject) {
  t::TempDir js;
  t::WriteFile(js.path() / "package.json", "{}");
  auto rows = AutoInstallForProject(js.str());
  std::vector<std::string> names;
  for (const auto& r : rows) names.push_back(r.Name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"typescript-language-server",
                                             "vscode-css-language-server",
                                             "vscode-html-language-server",
                                             "vscode-json-language-server"}));
  // The project counts as both javascript and typescript, yet each of the four servers is
  // installed once.
  EXPECT_EQ(calls().size(), 4u);

  t::TempDir ruby;
  t::WriteFile(ruby.path() / "Gemfile", "");
  EXPECT_TRUE(AutoInstallForProject(ruby.str()).empty());
  EXPECT_TRUE(AutoInstallForProject("/no/such/project").empty());
}

TEST_F(Install, HealthCheckMessages) {
  const std::string ran = (bin_.path() / "ran").string();
  t::WriteScript(bin_.path() / "docker-langserver", "touch '" + ran + "'\n");
  // Answers only to the argument "version". The blank line and the indentation check that the
  // first non-empty line is used, trimmed, both as message and as receipt.
  t::WriteScript(bin_.path() / "gopls",
                 "[ \"$1\" = version ] || exit 9\nprintf '\\n  golang.org/x/tools/gopls v0.16.1\\n"
                 "    golang.org/x/tools/gopls@v0.16.1 h1:abc\\n'\n");
  // A command that is found but whose version call fails still counts as healthy; only the message
  // changes and no receipt is written.
  t::WriteScript(bin_.path() / "pyright", "echo broken >&2; exit 2\n");
  const std::string bin = bin_.str();
  struct Case {
    std::string name;
    bool healthy;
    std::string message;
    std::string receipt;
  };
  const Case cases[] = {
      {"unknown", false, "unknown server", ""},
      {"svelte-language-server", false, "command \"svelteserver\" not found in PATH", ""},
      {"dockerfile-language-server", true, "installed at " + bin + "/docker-langserver", ""},
      {"gopls", true, "golang.org/x/tools/gopls v0.16.1", "golang.org/x/tools/gopls v0.16.1"},
      {"pyright", true, "installed at " + bin + "/pyright but version check failed", ""},
  };
  for (const auto& c : cases) {
    auto [healthy, message] = HealthCheck(c.name);
    EXPECT_EQ(healthy, c.healthy) << c.name;
    EXPECT_EQ(message, c.message) << c.name;
    EXPECT_EQ(receipt::InstalledVersion("lsp", c.name), c.receipt) << c.name;
  }
  // The stub creates this file when run, so its absence shows that the server was looked up but
  // not started.
  EXPECT_FALSE(std::filesystem::exists(ran)) << "docker-langserver has no version command";
}

TEST_F(Install, HealthCheckRegistryOnlyServerIsUnknown) {
  t::WriteFile(t::TempHome() / ".orvex/lsp-registry.yaml",
               "servers:\n    - name: extra\n      command: sh\n");
  // Unlike InstallServer, HealthCheck does not accept registry entries. The command is sh, which
  // is on PATH, so the refusal comes from the name.
  EXPECT_EQ(HealthCheck("extra"), std::make_pair(false, std::string("unknown server")));
}

TEST_F(Install, HealthCheckLeavesNoProcessBehind) {
  t::EnvTag tag;
  // The version answers at once but leaves a child holding the output.
  t::WriteScript(bin_.path() / "clangd", "sleep 300 &\necho 'clangd version 17'\n");
  // The background sleep keeps the output open for 300 s, so waiting for end of file would stall;
  // the answer has to be taken when the command itself exits.
  EXPECT_EQ(HealthCheck("clangd"), std::make_pair(true, std::string("clangd version 17")));
  EXPECT_TRUE(tag.NoneLeft());
}

TEST_F(Install, HealthCheckVersionCommandThatHangsIsCut) {
  t::EnvTag tag;
  t::WriteScript(bin_.path() / "rust-analyzer", "sleep 300\n");
  // No limit can be passed in, so this test lasts as long as the limit built into HealthCheck.
  auto [healthy, message] = HealthCheck("rust-analyzer");
  EXPECT_TRUE(healthy);
  EXPECT_THAT(message, HasSubstr("but version check failed"));
  EXPECT_TRUE(tag.NoneLeft());
}

}  // namespace
}  // namespace orvex::lsp
