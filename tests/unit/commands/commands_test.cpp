// Each command's output against stub programs on the search path and a temporary home.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "base/json.h"
#include "base/strings.h"
#include "config/config.h"
#include "skills/skills.h"
#include "support/fake_provider.h"
#include "unit/commands/cli_fixture.h"

namespace orvex::commands {
namespace {

namespace fs = std::filesystem;
using testing::FakeProvider;
using testing::FakeReply;
using testing::ReadFile;
using testing::TempConfigHome;
using testing::TempHome;

// The fourteen scanned tools.
const std::vector<std::string> kTools = {"crush",  "claude",  "git",      "node", "npm",
                                         "pnpm",   "python3", "pip3",     "uv",   "go",
                                         "docker", "gh",      "starship", "npx"};

// A stub that answers its version command with `version` and succeeds at everything else.
std::string versionStub(const std::string& version) { return "echo '" + version + "'\n"; }

// Every scanned tool but those named, each answering "<name> 1.0.0".
void addToolsExcept(StubPath& stubs, const std::vector<std::string>& missing) {
  for (const auto& t : kTools) {
    if (std::find(missing.begin(), missing.end(), t) == missing.end()) {
      stubs.Add(t, versionStub(t + " 1.0.0"));
    }
  }
}

std::vector<std::string> lines(const std::string& text) {
  auto out = strings::Split(text, "\n");
  if (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

TEST(CliScan, TableOfToolsThenTheCount) {
  StubPath stubs;
  stubs.Add("git", versionStub("git version 2.40.0"));
  stubs.Add("node", versionStub("v20.11.1"));
  Cli cli;
  auto r = cli.Run({"scan"});
  ASSERT_EQ(r.status, kExitOK) << r.err;
  auto l = lines(r.out);
  ASSERT_EQ(l.size(), 2u + 14u + 2u) << r.out;
  EXPECT_EQ(l[0], "Tool            Version              Status     Path      ");
  EXPECT_EQ(l[1], std::string(49, '-'));
  EXPECT_EQ(l[2], "crush                                ✗ missing            ");
  EXPECT_EQ(l[4], pad("git", 15) + " " + pad("git version 2.40.0", 20) + " ✓ installed " +
                      stubs.Dir() + "/git");
  EXPECT_EQ(l[5],
            pad("node", 15) + " " + pad("v20.11.1", 20) + " ✓ installed " + stubs.Dir() + "/node");
  EXPECT_EQ(l[16], "");
  EXPECT_EQ(l[17], " 2/14 tools installed");

  // On a terminal the rule is drawn and the marks coloured.
  cli.ctx.style = {.color = true, .box = true};
  r = cli.Run({"scan"});
  EXPECT_EQ(lines(r.out)[1], rule({.color = false, .box = true}, 49));
  EXPECT_NE(r.out.find("\x1b[32m✓\x1b[0m installed"), std::string::npos);
}

TEST(CliScan, EveryToolPresentPrintsTheTotalTwice) {
  StubPath stubs;
  addToolsExcept(stubs, {});
  Cli cli;
  auto r = cli.Run({"scan"});
  EXPECT_TRUE(strings::HasSuffix(r.out, "\n 14/14 tools installed\n")) << r.out;
}

TEST(CliScan, JsonIsOneDocumentWithTheScanKeys) {
  StubPath stubs;
  stubs.Add("git", versionStub("git version 2.40.0"));
  Cli cli;
  auto r = cli.Run({"scan", "--json"});
  ASSERT_EQ(r.status, kExitOK);
  EXPECT_TRUE(strings::HasSuffix(r.out, "}\n"));
  EXPECT_NE(r.out.find("\n  \"system\": {"), std::string::npos) << "indented by two spaces";
  auto j = json::ParseOrdered(r.out);
  ASSERT_TRUE(j) << r.out;
  std::vector<std::string> keys;
  for (const auto& [k, v] : j->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"system", "tools", "runtimes", "shell_setup",
                                            "git_configured"}));
  ASSERT_EQ((*j)["tools"].size(), 14u);
  EXPECT_EQ((*j)["tools"][2]["name"], "git");
  EXPECT_EQ((*j)["tools"][2]["installed"], true);
  EXPECT_EQ((*j)["tools"][2]["version"], "git version 2.40.0");
  EXPECT_EQ((*j)["tools"][0]["installed"], false);
}

// A local port that accepts connections and never answers.
class SilentPort {
 public:
  SilentPort() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 8);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentPort() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A port nothing listens on.
int closedPort() {
  SilentPort p;
  return p.port();
}

TEST(CliDoctor, ScanConfigAndConnectivityEachWithItsOutcome) {
  StubPath stubs;
  stubs.Add("git", versionStub("git version 2.40.0"));
  FakeProvider api;
  api.SetDefault(FakeReply::Status(401, R"({"error":"no key"})"));
  SilentPort silent;
  Cli cli;
  std::string up = api.BaseURL();
  std::string down = "http://127.0.0.1:" + std::to_string(closedPort()) + "/v1";
  std::string slow = "http://127.0.0.1:" + std::to_string(silent.port()) + "/v1";
  cli.ctx.doctorAddresses = {up, down, slow};
  cli.ctx.doctorTimeout = std::chrono::milliseconds(300);

  auto r = cli.Run({"doctor"});
  ASSERT_EQ(r.status, kExitOK) << r.err;
  EXPECT_EQ(
      r.out.rfind(
          "Running Orvex diagnostics...\n\n=== System Scan ===\n  ✗ crush\n  ✗ claude\n  ✓ git\n",
          0),
      0u)
      << r.out;
  EXPECT_NE(r.out.find("  ✗ npx\n\nInstalled: 1/14\n\n=== Config Check ===\n  ✗ Failed to load "
                       "config: reading config: "),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\n=== Connectivity ===\n  Checking " + up + "... ✓ (status 401)\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("  Checking " + down + "... ✗ (Head \"" + down + "\": "), std::string::npos)
      << r.out;
  size_t s = r.out.find("  Checking " + slow + "... ✗ (");
  ASSERT_NE(s, std::string::npos) << r.out;
  EXPECT_NE(r.out.substr(s, r.out.find('\n', s) - s).find("timed out"), std::string::npos) << r.out;
  EXPECT_TRUE(strings::HasSuffix(r.out, ")\n\n=== Diagnosis complete ===\n")) << r.out;
  ASSERT_EQ(api.RequestCount(), 1u);
  EXPECT_EQ(api.Requests()[0].method, "HEAD");

  config::OrvexConfig cfg = config::Default();
  cfg.Profile.Name = "Ann";
  ASSERT_TRUE(config::Save(cfg));
  cli.ctx.doctorAddresses = {};
  r = cli.Run({"doctor"});
  EXPECT_NE(r.out.find("\n=== Config Check ===\n  ✓ Config loaded (version: 0.8.0)\n  ✓ Profile: "
                       "Ann\n\n=== Connectivity ===\n\n"),
            std::string::npos)
      << r.out;
}

TEST(CliInstall, NamedToolsAreInstalledWithoutAScanAndFailuresDoNotFail) {
  StubPath stubs;
  Cli cli;
  testing::TempDir scratch;
  fs::path mark = scratch.path() / "ran";
  for (std::string name : std::vector<std::string>{"no-such-tool", "$(touch " + mark.string() + ")",
                                                   "../../bin/sh", "a\x1b[31mb"}) {
    auto r = cli.Run({"install", name, "--yes"});
    EXPECT_EQ(r.status, kExitOK);
    std::string shown = printable(name);
    EXPECT_EQ(r.out, "Installing " + shown + "...\n✗ " + shown + ": unknown tool\n");
  }
  EXPECT_FALSE(fs::exists(mark));
}

TEST(CliInstall, MissingToolsInScanOrderEachWithItsResult) {
  StubPath stubs;
  addToolsExcept(stubs, {"claude", "pnpm"});
  testing::TempDir scratch;
  std::string log = (scratch.path() / "npm.log").string();
  // npm installs claude and refuses pnpm.
  stubs.Add("npm",
            "case \"$1\" in --version) echo 10.0.0; exit 0;; esac\n"
            "echo \"npm $*\" >> '" +
                log +
                "'\n"
                "case \"$*\" in *pnpm*) echo 'E404 not found'; exit 1;; esac\n");
  Cli cli;
  auto r = cli.Run({"install"});
  ASSERT_EQ(r.status, kExitOK) << r.err;
  auto l = lines(r.out);
  ASSERT_EQ(l.size(), 6u) << r.out;
  EXPECT_EQ(l[0], "Installing missing tools: [claude pnpm]");
  EXPECT_EQ(l[1], "Installing claude...");
  EXPECT_EQ(l[2].rfind("✓ claude: ", 0), 0u) << l[2];
  EXPECT_EQ(l[3], "Installing pnpm...");
  EXPECT_EQ(l[4].rfind("✗ pnpm: install failed: ", 0), 0u) << l[4];
  EXPECT_NE(l[4].find("E404 not found"), std::string::npos);
  EXPECT_EQ(l[5], "") << "the installer's message ends with the program's own line feed";
  EXPECT_EQ(ReadFile(log), "npm install -g @anthropic-ai/claude-code\nnpm install -g pnpm\n");

  addToolsExcept(stubs, {});
  StubPath::forgetScan();
  r = cli.Run({"install"});
  EXPECT_EQ(r.out, "All tools already installed!\n");
}

class CliUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    stubs_.Add("gh", versionStub("gh version 2.0.0 (2021-08-24)"));
    stubs_.Add("git", versionStub("git version 2.40.0"));
    releases_.SetDefault(FakeReply::Status(200, R"({"tag_name":"v2.5.0"})"));
    cli_.ctx.updates.GitHubAPI = "http://127.0.0.1:" + std::to_string(releases_.Port());
  }
  StubPath stubs_;
  FakeProvider releases_;
  Cli cli_;
};

TEST_F(CliUpdate, CheckPrintsTheTableAndAppliesNothing) {
  auto r = cli_.Run({"update", "--check"});
  ASSERT_EQ(r.status, kExitOK) << r.err;
  auto l = lines(r.out);
  ASSERT_EQ(l.size(), 4u) << r.out;
  EXPECT_EQ(l[0], "Tool            Current    Latest     Status    ");
  EXPECT_EQ(l[1], std::string(41, '-'));
  EXPECT_EQ(l[2], "git             2.40.0     2.40.0     ✓         ");
  EXPECT_EQ(l[3], "gh              2.0.0      2.5.0      ⟳ update  ");
  EXPECT_EQ(releases_.Requests()[0].path, "/repos/cli/cli/releases/latest");

  r = cli_.Run({"update", "gh", "--check"});
  EXPECT_EQ(r.out, "gh: 2.0.0 → 2.5.0\n");
  r = cli_.Run({"update", "git"});
  EXPECT_EQ(r.out, "git is up to date (2.40.0)\n");
  r = cli_.Run({"update", "nosuch"});
  EXPECT_EQ(r.status, kExitOK);
  EXPECT_EQ(r.out, "Tool 'nosuch' not found\n");
}

TEST_F(CliUpdate, ApplyingReportsNeitherTheUpdateStepsErrorsNorFails) {
  auto r = cli_.Run({"update"});
  ASSERT_EQ(r.status, kExitOK) << r.err;
  EXPECT_TRUE(strings::HasSuffix(r.out, "⟳ update  \n\nUpdates applied.\n")) << r.out;
  r = cli_.Run({"update", "gh"});
  EXPECT_EQ(r.out, "gh: 2.0.0 → 2.5.0\nUpdated!\n");

  // A check that fails shows its error in the row; with nothing outdated, nothing applies.
  cli_.ctx.updates.GitHubAPI = "http://127.0.0.1:" + std::to_string(closedPort());
  r = cli_.Run({"update"});
  auto l = lines(r.out);
  ASSERT_EQ(l.size(), 6u) << r.out;
  EXPECT_EQ(l[3].rfind("gh              2.0.0                 ✗ github api: Get ", 0), 0u) << l[3];
  EXPECT_EQ(l[5], "All tools are up to date.");
}

TEST_F(CliUpdate, JsonListsTheStatuses) {
  auto r = cli_.Run({"update", "--check", "--json"});
  auto j = json::Parse(r.out);
  ASSERT_TRUE(j) << r.out;
  ASSERT_EQ(j->size(), 2u);
  EXPECT_EQ((*j)[1]["tool"], "gh");
  EXPECT_EQ((*j)[1]["current"], "2.0.0");
  EXPECT_EQ((*j)[1]["latest"], "2.5.0");
  EXPECT_EQ((*j)[1]["needs_update"], true);
  r = cli_.Run({"update", "nosuch", "--json"});
  EXPECT_EQ(r.out, "[]\n");
  EXPECT_EQ(r.err, "Tool 'nosuch' not found\n");
}

TEST(CliLsp, ScanTableAndJsonAndInstall) {
  StubPath stubs;
  stubs.Add("gopls", versionStub("golang.org/x/tools/gopls v0.15.0"));
  testing::TempDir scratch;
  std::string log = (scratch.path() / "bash.log").string();
  stubs.Add("bash", "printf '%s|' \"$@\" >> '" + log + "'\n");
  Cli cli;
  auto r = cli.Run({"lsp", "scan"});
  ASSERT_EQ(r.status, kExitOK);
  auto l = lines(r.out);
  ASSERT_GE(l.size(), 18u);
  EXPECT_EQ(l[0], "Name                      Language        Status    ");
  EXPECT_EQ(l[1], std::string(42, '-'));
  EXPECT_NE(r.out.find("\ngopls                     go              ✓ installed\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(" ✗ missing \n"), std::string::npos);

  r = cli.Run({"lsp", "scan", "--json"});
  auto j = json::Parse(r.out);
  ASSERT_TRUE(j && j->is_array()) << r.out;
  EXPECT_EQ(j->size(), l.size() - 2);
  EXPECT_EQ((*j)[0]["name"], "gopls");
  EXPECT_EQ((*j)[0]["installed"], true);

  r = cli.Run({"lsp", "install", "gopls"});
  EXPECT_EQ(r.status, kExitOK) << r.err;
  EXPECT_EQ(r.out, "Installing gopls...\n✓ gopls installed\n");
  EXPECT_EQ(ReadFile(log), "-o|pipefail|-c|go install golang.org/x/tools/gopls@latest|");
  r = cli.Run({"lsp", "install", "../nope"});
  EXPECT_EQ(r.status, kExitFailed);
  EXPECT_EQ(r.out, "Installing ../nope...\n");
  EXPECT_EQ(r.err, "Error: unknown LSP server: ../nope\n");
}

TEST(CliMcp, ScanTableConfigFilesAndTheirErrors) {
  StubPath stubs;
  Cli cli;
  auto r = cli.Run({"mcp", "scan"});
  ASSERT_EQ(r.status, kExitOK);
  auto l = lines(r.out);
  ASSERT_GT(l.size(), 2u);
  EXPECT_EQ(l[0], "Name                      Category        Status    ");
  EXPECT_EQ(l[1], std::string(42, '-'));
  auto j = json::Parse(cli.Run({"mcp", "scan", "--json"}).out);
  ASSERT_TRUE(j && j->is_array());
  EXPECT_EQ(j->size(), l.size() - 2);
  EXPECT_EQ(l[2].substr(0, 26), pad((*j)[0]["name"].get<std::string>(), 25) + " ");

  // Without a configuration file the load error is the command's.
  r = cli.Run({"mcp", "config"});
  EXPECT_EQ(r.status, kExitFailed);
  EXPECT_EQ(r.err.rfind("Error: reading config: ", 0), 0u) << r.err;
  ASSERT_TRUE(config::Save(config::Default()));
  r = cli.Run({"mcp", "config"});
  EXPECT_EQ(r.status, kExitOK) << r.err;
  EXPECT_EQ(r.out, "MCP configs generated for Crush and Claude Code\n");
  EXPECT_TRUE(fs::exists(TempHome() / ".claude.json"));
  EXPECT_TRUE(fs::exists(TempHome() / ".cursor" / "mcp.json"));
}

// The configuration directory made unwritable: its parent is a regular file.
class UnwritableConfig {
 public:
  UnwritableConfig() {
    testing::WriteFile(blocker_, "a file, not a directory");
    old_ = std::getenv("XDG_CONFIG_HOME");
    setenv("XDG_CONFIG_HOME", (blocker_ / "config").c_str(), 1);
  }
  ~UnwritableConfig() { setenv("XDG_CONFIG_HOME", old_.c_str(), 1); }

 private:
  testing::TempDir dir_;
  fs::path blocker_ = dir_.path() / "blocker";
  std::string old_;
};

config::OrvexConfig wizardRecord() {
  config::OrvexConfig cfg = config::Default();
  cfg.Profile.Name = "Ann";
  for (auto& p : cfg.AI.Providers) p.Active = p.Name == "anthropic";
  return cfg;
}

TEST(CliSetup, WizardThenTheMissingKeyThenSave) {
  Cli cli;
  std::vector<std::string> asked;
  cli.ctx.runSetup = [] { return Result<config::OrvexConfig>(wizardRecord()); };
  cli.ctx.askKey = [&](std::string_view name) -> Result<std::string> {
    asked.emplace_back(name);
    return std::string("sk-ant-1");
  };
  auto r = cli.Run({"setup"});
  ASSERT_EQ(r.status, kExitOK) << r.err;
  EXPECT_EQ(r.out, "Setup complete!\n");
  EXPECT_EQ(asked, (std::vector<std::string>{"anthropic"}));
  auto saved = config::Load();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->Profile.Name, "Ann");
  for (const auto& p : saved->AI.Providers) {
    EXPECT_EQ(p.APIKey, p.Name == "anthropic" ? "sk-ant-1" : "") << p.Name;
  }
  EXPECT_EQ(ReadFile(TempConfigHome() / "orvex" / "config.yaml").find("sk-ant-1"),
            std::string::npos)
      << "the key is sealed in the file";
}

TEST(CliSetup, AnAbortedWizardOrAFailedSaveLeavesNoConfiguration) {
  Cli cli;
  cli.ctx.runSetup = []() -> Result<config::OrvexConfig> {
    return Error("profile form: user aborted");
  };
  auto r = cli.Run({"setup"});
  EXPECT_EQ(r.status, kExitFailed);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: profile form: user aborted\n");
  EXPECT_FALSE(config::Exists());

  UnwritableConfig blocked;
  cli.ctx.runSetup = [] { return Result<config::OrvexConfig>(wizardRecord()); };
  r = cli.Run({"setup"});
  EXPECT_EQ(r.status, kExitFailed);
  EXPECT_EQ(r.err.rfind("Error: creating config dir: ", 0), 0u) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST(CliRoot, FirstStartWithoutAConsoleTakesTheDefaults) {
  Cli cli;
  auto r = cli.Run({"--no-open"});
  ASSERT_EQ(r.status, kExitOK) << r.err;
  EXPECT_EQ(r.out, "");
  ASSERT_EQ(cli.desktopRuns.size(), 1u);
  EXPECT_EQ(cli.desktopRuns[0].cfg, config::Default());
  EXPECT_TRUE(config::Exists());
}

TEST(CliRoot, FirstStartAtAConsoleRunsTheWizardAsksKeysSavesAndStarts) {
  Cli cli;
  cli.ctx.interactive = [] { return true; };
  cli.ctx.runSetup = [] { return Result<config::OrvexConfig>(wizardRecord()); };
  cli.ctx.askKey = [](std::string_view) -> Result<std::string> { return std::string(); };
  auto r = cli.Run({"--port=0"});
  ASSERT_EQ(r.status, kExitOK) << r.err;
  EXPECT_EQ(r.out, "First time setup detected!\n\nSetup complete! Starting orvex...\n");
  ASSERT_EQ(cli.desktopRuns.size(), 1u);
  EXPECT_EQ(cli.desktopRuns[0].cfg.Profile.Name, "Ann");
  EXPECT_EQ(config::Load()->Profile.Name, "Ann");

  // Once the file exists, no wizard: a second start loads it.
  cli.ctx.runSetup = []() -> Result<config::OrvexConfig> { return Error("must not run"); };
  r = cli.Run({});
  EXPECT_EQ(r.status, kExitOK) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST(CliRoot, EachStartFailureHasItsOwnMessageAndStatusOne) {
  Cli cli;
  cli.ctx.interactive = [] { return true; };
  cli.ctx.runSetup = []() -> Result<config::OrvexConfig> {
    return Error("profile form: terminated");
  };
  auto r = cli.Run({});
  EXPECT_EQ(r.status, kExitFailed);
  EXPECT_EQ(r.err, "Setup error: profile form: terminated\n");
  EXPECT_FALSE(config::Exists());
  {
    UnwritableConfig blocked;
    cli.ctx.interactive = [] { return false; };
    r = cli.Run({});
    EXPECT_EQ(r.status, kExitFailed);
    EXPECT_EQ(r.err.rfind("Save error: creating config dir: ", 0), 0u) << r.err;
  }
  EXPECT_TRUE(cli.desktopRuns.empty());

  testing::WriteFile(TempConfigHome() / "orvex" / "config.yaml", "profile: [not, a, mapping\n");
  r = cli.Run({});
  EXPECT_EQ(r.status, kExitFailed);
  EXPECT_EQ(r.err.rfind("Config load error: parsing config: ", 0), 0u) << r.err;

  ASSERT_TRUE(config::Save(config::Default()));
  cli.ctx.runDesktop = [](const config::OrvexConfig&, const std::vector<std::string>&) -> Status {
    return Error("bind 127.0.0.1:9: permission denied");
  };
  r = cli.Run({"--port=9"});
  EXPECT_EQ(r.status, kExitFailed);
  EXPECT_EQ(r.err, "Error: bind 127.0.0.1:9: permission denied\n");
}

TEST(CliSkills, ListShowDeployDeleteInit) {
  Cli cli;
  auto r = cli.Run({"skills", "list"});
  EXPECT_EQ(r.out, "No skills installed\n");
  EXPECT_EQ(cli.Run({"skills", "list", "--json"}).out, "[]\n");

  ASSERT_TRUE(skills::Create({.Name = "alpha",
                              .Description = "First skill",
                              .Content = "# Alpha\nDo it.",
                              .Author = "ann",
                              .Version = "1.0.0"}));
  ASSERT_TRUE(skills::Create(
      {.Name = "beta", .Description = "Second", .Content = "b", .Target = "claude"}));
  r = cli.Run({"skills", "list"});
  EXPECT_EQ(r.out, "Name                 Description                             \n" +
                       std::string(53, '-') + "\n" + pad("alpha", 20) + " " +
                       pad("First skill", 40) + "\n" + pad("beta", 20) + " " + pad("Second", 40) +
                       "\n");
  auto j = json::Parse(cli.Run({"skills", "list", "--json"}).out);
  ASSERT_TRUE(j && j->size() == 2);
  EXPECT_EQ((*j)[0]["name"], "alpha");
  EXPECT_EQ((*j)[1]["target"], "claude");

  r = cli.Run({"skills", "show", "alpha"});
  EXPECT_EQ(
      r.out,
      "Name: alpha\nDescription: First skill\nAuthor: ann\nVersion: 1.0.0\n\n# Alpha\nDo it.\n");

  r = cli.Run({"skills", "deploy"});
  EXPECT_EQ(r.out, "All skills deployed to Crush and Claude Code\n");
  EXPECT_TRUE(fs::exists(TempHome() / ".claude" / "skills" / "beta" / "SKILL.md"));

  EXPECT_EQ(cli.Run({"skills", "init"}).out, "Initializing built-in skills...\n");

  r = cli.Run({"skills", "delete", "alpha"});
  EXPECT_EQ(r.status, kExitOK);
  EXPECT_EQ(r.out, "Skill 'alpha' deleted\n");
  EXPECT_FALSE(skills::Get("alpha"));
  // What is not in the store is not reported deleted, and nothing outside it is touched.
  testing::WriteFile(TempHome() / ".orvex" / "victim" / "keep", "x");
  for (std::string name : {"alpha", "../victim", "../../.orvex"}) {
    r = cli.Run({"skills", "delete", name});
    EXPECT_EQ(r.status, kExitFailed) << name;
    EXPECT_EQ(r.err, "Error: skill '" + name + "' not found\n");
  }
  EXPECT_TRUE(fs::exists(TempHome() / ".orvex" / "victim" / "keep"));
  r = cli.Run({"skills", "show", "../victim"});
  EXPECT_EQ(r.status, kExitFailed);
}

class CliGenerate : public ::testing::Test {
 protected:
  void SetUp() override {
    config::OrvexConfig cfg = config::Default();
    cfg.Profile.Name = "Ann";
    for (auto& p : cfg.AI.Providers) {
      p.Active = p.Name == "minimax";
      if (p.Active) {
        p.BaseURL = provider_.BaseURL();
        p.APIKey = "mm-key";
      }
    }
    ASSERT_TRUE(config::Save(cfg));
  }
  FakeProvider provider_;
  Cli cli_;
};

TEST_F(CliGenerate, AsksTheActiveProviderAndStoresTheSkill) {
  provider_.Push(FakeReply::Text("```markdown\n# Code review\n\n1. Read the diff.\n```"));
  auto r = cli_.Run({"skills", "generate", "code-review", "Review a change before merging"});
  ASSERT_EQ(r.status, kExitOK) << r.err;
  auto skill = skills::Get("code-review");
  ASSERT_TRUE(skill);
  EXPECT_EQ(skill->Content, "# Code review\n\n1. Read the diff.");
  EXPECT_EQ(skill->Description, "Review a change before merging");
  EXPECT_EQ(skill->Author, "Ann");
  EXPECT_EQ(skill->Version, "1.0.0");
  EXPECT_EQ(r.out,
            "Generating skill 'code-review': Review a change before merging\n✓ Skill "
            "'code-review' created with minimax: " +
                (TempHome() / ".orvex" / "skills" / "code-review" / "SKILL.md").string() + "\n");
  ASSERT_EQ(provider_.RequestCount(), 1u);
  auto req = provider_.Requests()[0];
  EXPECT_EQ(req.headers.Get("Authorization"), "Bearer mm-key");
  std::string asked = req.json["messages"].back()["content"].get<std::string>();
  EXPECT_NE(asked.find("Nom de la compétence : code-review"), std::string::npos) << asked;
  EXPECT_NE(asked.find("Description : Review a change before merging"), std::string::npos);

  // The name is taken now.
  r = cli_.Run({"skills", "generate", "code-review", "Again"});
  EXPECT_EQ(r.status, kExitFailed);
  EXPECT_EQ(r.err, "Error: skill 'code-review' already exists\n");
  EXPECT_EQ(provider_.RequestCount(), 1u);
}

TEST_F(CliGenerate, BadNamesAndProviderFailuresCreateNothing) {
  for (std::string name : {"../escape", "Has Space", "a;rm -rf", ""}) {
    auto r = cli_.Run({"skills", "generate", name, "desc"});
    EXPECT_EQ(r.status, kExitFailed) << name;
    EXPECT_EQ(r.err.rfind("Error: validation failed: [name: ", 0), 0u) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(provider_.RequestCount(), 0u) << "nothing is asked for a name the store refuses";

  provider_.Push(FakeReply::Status(500, R"({"error":"overloaded"})"));
  auto r = cli_.Run({"skills", "generate", "broken", "desc"});
  EXPECT_EQ(r.status, kExitFailed);
  EXPECT_FALSE(fs::exists(TempHome() / ".orvex" / "skills" / "broken"));
  provider_.Push(FakeReply::Text("   "));
  r = cli_.Run({"skills", "generate", "empty", "desc"});
  EXPECT_EQ(r.err, "Error: the provider answered with an empty skill\n");
  EXPECT_FALSE(skills::Get("empty"));
}

}  // namespace
}  // namespace orvex::commands
