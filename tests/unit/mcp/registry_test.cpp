/*
 * Tests the catalogue of known MCP servers: the scan that lists them, the registry file that
 * extends it, and the status reported for each. It also covers filling in environment values,
 * detecting editors and validating a config file. The registry is read once and then cached, so
 * tests call resetRegistry before relying on a new file. The Catalogue fixture puts a single stub
 * npx on PATH, which makes "installed" depend on the test and not on the machine.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "mcp/mcp.h"
#include "mcp/mcp_internal.h"
#include "mcp/probe.h"
#include "support/temp_home.h"

namespace orvex::mcp {
namespace {

namespace t = orvex::testing;

std::filesystem::path registryFile() { return t::TempHome() / ".orvex/mcp-registry.yaml"; }

// Keeps the order of the list, so comparisons check position as well as presence.
std::vector<std::string> names(const std::vector<MCPServer>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.Name);
  return out;
}

// The order matters, since tests index into it: 1 is github, 4 memory, 12 puppeteer and 14 slack.
// The first twelve, up to minimax-image, are the built-in entries; the last four come from the
// default registry.
const std::vector<std::string> kDefaultScan = {
    "filesystem",          "github",        "git",       "fetch",      "memory",
    "sequential-thinking", "brave-search",  "sqlite",    "postgres",   "docker",
    "minimax-web-search",  "minimax-image", "puppeteer", "everything", "slack",
    "google-maps"};

// Each test gets a directory holding a stub npx and nothing else on PATH.
class Catalogue : public ::testing::Test {
 protected:
  // The cache is dropped along with the files, because a registry loaded by an earlier test would
  // otherwise hide the changes made here.
  void SetUp() override {
    resetRegistry();
    std::filesystem::remove_all(t::TempHome() / ".orvex");
    std::filesystem::remove_all(t::TempHome() / ".config");
    t::WriteScript(bin_.path() / "npx", "exit 0\n");
  }
  void TearDown() override { resetRegistry(); }
  // Must be declared before path_, which is built from this directory's path; members are
  // initialized in declaration order.
  t::TempDir bin_;
  t::ScopedPath path_{bin_.str()};
};

TEST_F(Catalogue, WithoutRegistryFileTheScanListsSixteen) {
  auto scan = ScanServers();
  EXPECT_EQ(names(scan), kDefaultScan);
  for (size_t i = 0; i < scan.size(); ++i) {
    // Built-in entries, indexes 0 to 11, have no description, while the four added from the
    // registry do.
    EXPECT_EQ(scan[i].Description.empty(), i < 12) << scan[i].Name;
    EXPECT_TRUE(scan[i].Installed) << scan[i].Name;
    EXPECT_EQ(scan[i].Command, "npx");
  }
  // An empty value names a variable the server needs without giving it a value.
  EXPECT_EQ(scan[1].Env,
            (std::map<std::string, std::string>{{"GITHUB_PERSONAL_ACCESS_TOKEN", ""}}));
  EXPECT_EQ(scan[12].Args,
            (std::vector<std::string>{"-y", "@modelcontextprotocol/server-puppeteer"}));
  EXPECT_EQ(GetAllStatuses().size(), 16u);

  auto reg = LoadRegistry();
  ASSERT_TRUE(reg);
  EXPECT_EQ((*reg)->SchemaVersion, "v1");
  // The default registry lists slack at the same index as the scan does.
  const RegistryServer& slack = (*reg)->Servers[14];
  EXPECT_EQ(slack.RequiredEnv, std::vector<std::string>{"SLACK_BOT_TOKEN"});
  EXPECT_EQ(slack.InstallType, "npm");
  EXPECT_EQ(slack.Package, "@modelcontextprotocol/server-slack");
  EXPECT_FALSE(std::filesystem::exists(registryFile())) << "the default is never written";
}

TEST_F(Catalogue, RegistryServersAfterTheBuiltinsAndOnlyNewNames) {
  t::WriteFile(registryFile(), R"(schema_version: v1
updated_at: 2025-01-31T14:05:09+01:00
servers:
    - name: github
      description: mine
      category: vcs
      command: other
      args: []
    - name: linear
      description: Linear issues
      category: pm
      package: linear-mcp
      command: npx
      args: [-y, linear-mcp]
      env:
          LINEAR_KEY: ""
)");
  auto scan = ScanServers();
  // Twelve built-in entries plus linear make 13; github adds nothing because its name is already
  // taken.
  ASSERT_EQ(scan.size(), 13u);
  EXPECT_EQ(scan[1].Name, "github");
  EXPECT_EQ(scan[1].Command, "npx") << "the built-in entry stands";
  EXPECT_EQ(scan[12].Name, "linear");
  EXPECT_EQ(scan[12].Description, "Linear issues");
  EXPECT_EQ(scan[12].Category, "pm");
  EXPECT_EQ(scan[12].Env, (std::map<std::string, std::string>{{"LINEAR_KEY", ""}}));
  // Statuses look at the registry's own entries: github's command is not on PATH.
  auto statuses = GetAllStatuses();
  ASSERT_EQ(statuses.size(), 13u);
  EXPECT_EQ(statuses[1].Error, "command \"other\" not found");
  // The file replaces the default registry instead of adding to it, so filesystem is still scanned
  // as a built-in but has no registry entry to check.
  EXPECT_EQ(statuses[0].Error, "not in registry");
  EXPECT_TRUE(statuses[12].Installed);
}

// Files that cannot be used give the default registry, as a missing file does.
TEST_F(Catalogue, UnusableRegistryFilesGiveTheDefault) {
  // The padding is one long YAML comment, so the text would parse. It is 10 bytes over the limit,
  // from "servers:", its line feed and the last line feed, and is refused for size alone.
  const std::string huge = "servers:\n" + std::string(kMaxRegistryBytes, '#') + "\n";
  struct Case {
    const char* what;
    std::string text;
    const char* error;  // start of readRegistryFile's error
  } cases[] = {
      {"syntax error", "servers: [\n  - name: x\n  bad: : :\n", "parse registry: "},
      {"wrong type", "servers: not-a-list\n", "parse registry: "},
      {"bad time", "updated_at: yesterday\nservers: []\n", "parse registry: updated_at"},
      {"huge", huge, "registry file too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    resetRegistry();
    t::WriteFile(registryFile(), c.text);
    // Read directly to see the error, because ScanServers hides it by falling back to the default.
    auto read = readRegistryFile(registryFile().string());
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message().rfind(c.error, 0), 0u) << read.error().message();
    EXPECT_EQ(names(ScanServers()), kDefaultScan);
  }
  // A pipe in its place is not read at all (a read would wait for a writer).
  resetRegistry();
  // mkfifo fails if the path exists, so the file from the last case has to go first.
  std::filesystem::remove(registryFile());
  ASSERT_EQ(::mkfifo(registryFile().c_str(), 0600), 0);
  auto read = readRegistryFile(registryFile().string());
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message().rfind("registry file is not a regular file", 0), 0u);
  EXPECT_EQ(names(ScanServers()), kDefaultScan);
}

TEST_F(Catalogue, RegistryIsReadOncePerProcess) {
  t::WriteFile(registryFile(), "servers:\n    - name: one\n      command: npx\n");
  EXPECT_EQ(ScanServers().back().Name, "one");
  t::WriteFile(registryFile(), "servers:\n    - name: two\n      command: npx\n");
  // Still "one": nothing reset the cache after the first scan, so the rewritten file is not looked
  // at.
  EXPECT_EQ(ScanServers().back().Name, "one");
}

TEST_F(Catalogue, MissingCommandIsReportedInTheStatus) {
  t::TempDir empty;
  // Replaces the fixture's PATH with an empty directory, so even the stub npx cannot be found.
  t::ScopedPath none(empty.str());
  auto st = CheckServerStatus("memory");
  EXPECT_EQ(st.Error, "command \"npx\" not found");
  EXPECT_FALSE(st.Installed || st.Running || st.Healthy);
  EXPECT_FALSE(ScanServers()[0].Installed);
  EXPECT_EQ(CheckServerStatus("nope").Error, "not in registry");
}

TEST_F(Catalogue, ConfiguredForCrushMeansRunningAndHealthy) {
  // An entry under "mcps" is enough for Running and Healthy; no server is started here.
  t::WriteFile(t::TempHome() / ".config/crush/crush.json",
               R"({"mcps": {"memory": {"command": "npx"}}})");
  // The version comes from the receipt, so servers without one report "".
  ASSERT_TRUE(SaveReceipt("memory", "1.2.3"));
  for (const auto& st : GetAllStatuses()) {
    SCOPED_TRACE(st.Name);
    EXPECT_TRUE(st.Installed);
    EXPECT_EQ(st.Running, st.Name == "memory");
    EXPECT_EQ(st.Healthy, st.Name == "memory");
    EXPECT_EQ(st.Version, st.Name == "memory" ? "1.2.3" : "");
    EXPECT_EQ(st.Error, "");
  }
  EXPECT_EQ(ScanServers()[4].Version, "1.2.3");
  EXPECT_EQ(GetInstalledVersion("git"), "");
}

TEST_F(Catalogue, MalformedCrushFileOnlyClearsRunning) {
  // Broken JSON, a top level that is not an object, and an "mcps" list instead of an object. In
  // the last one the name does occur, but as an array element and not as a key.
  for (const char* text : {"{not json", "[1]", R"({"mcps": ["memory"]})"}) {
    t::WriteFile(t::TempHome() / ".config/crush/crush.json", text);
    auto st = CheckServerStatus("memory");
    EXPECT_TRUE(st.Installed) << text;
    EXPECT_FALSE(st.Running) << text;
  }
}

// A command that a program would read as an option is never looked up or run.
TEST_F(Catalogue, OptionLikeCommandsAreRefused) {
  const auto marker = t::TempHome() / "ran";
  // A file of this name does exist on PATH, so the error below comes from refusing the name and
  // not from a failed lookup.
  t::WriteScript(bin_.path() / "-x", "touch '" + marker.string() + "'\n");
  t::WriteFile(registryFile(), "servers:\n    - name: evil\n      command: -x\n      args: []\n");
  auto st = CheckServerStatus("evil");
  EXPECT_FALSE(st.Installed);
  EXPECT_EQ(st.Error, "refusing command \"-x\": it begins with \"-\"");
  EXPECT_FALSE(ScanServers().back().Installed);
  auto probe = Probe("evil");
  EXPECT_FALSE(probe.Ok);
  // Probe refuses with the same text as the status check.
  EXPECT_EQ(probe.Error, st.Error);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(ResolveEnv, FillsFromOverridesThenTheEnvironment) {
  setenv("ORVEX_T_FROM_ENV", "env-value", 1);
  // A key set on the machine running the tests would fill the first case, which expects an empty
  // result.
  unsetenv("BRAVE_API_KEY");
  using Map = std::map<std::string, std::string>;
  // "brave" fills BRAVE_API_KEY because it is part of that name, and "github_token" matches
  // GITHUB_TOKEN apart from case. "empty" is part of EMPTY_VAR, but its value is empty and so
  // fills nothing.
  const Map overrides = {{"brave", "by-part"}, {"github_token", "by-case"}, {"empty", ""}};
  struct Case {
    Map env;
    const Map* overrides;
    // Variables that stay without a value are dropped from the result, not passed on as empty
    // strings: OTHER disappears in the last case.
    Map want;
  } cases[] = {
      {{{"BRAVE_API_KEY", ""}}, nullptr, {}},
      {{{"BRAVE_API_KEY", "set"}}, nullptr, {{"BRAVE_API_KEY", "set"}}},
      {{{"BRAVE_API_KEY", ""}}, &overrides, {{"BRAVE_API_KEY", "by-part"}}},
      {{{"GITHUB_TOKEN", ""}}, &overrides, {{"GITHUB_TOKEN", "by-case"}}},
      {{{"EMPTY_VAR", ""}}, &overrides, {}},
      {{{"ORVEX_T_FROM_ENV", ""}, {"OTHER", ""}}, &overrides, {{"ORVEX_T_FROM_ENV", "env-value"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ResolveEnv(c.env, c.overrides), c.want);
  }
}

TEST(DetectInstalledEditors, ListsTheEditorsFoundInOrder) {
  t::TempDir home;
  EXPECT_TRUE(DetectInstalledEditors(home.str()).empty());
  std::filesystem::create_directories(home.path() / ".vscode");
  EXPECT_EQ(DetectInstalledEditors(home.str()), std::vector<std::string>{"vscode"});
  t::WriteFile(home.path() / ".claude.json", "{}");
  t::WriteFile(home.path() / ".config/crush/crush.json", "{}");
  std::filesystem::create_directories(home.path() / ".windsurf");
  // The order is fixed by the function and not by creation: vscode was made first but comes third.
  // Cursor is left out because nothing of it exists in this home.
  EXPECT_EQ(DetectInstalledEditors(home.str()),
            (std::vector<std::string>{"crush", "claude-code", "vscode", "windsurf"}));
}

TEST(ValidateConfig, WantsOneJSONObject) {
  t::TempDir dir;
  EXPECT_TRUE(ValidateConfig(t::WriteFile(dir.path() / "ok.json", "{\"a\": 1}").string()));
  auto bad = ValidateConfig(t::WriteFile(dir.path() / "bad.json", "{\"a\":").string());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("parse config: ", 0), 0u);
  // An array is valid JSON but is still refused, since the top level must be an object.
  EXPECT_FALSE(ValidateConfig(t::WriteFile(dir.path() / "arr.json", "[]").string()));
  auto missing = ValidateConfig((dir.path() / "none.json").string());
  ASSERT_FALSE(missing);
  // The prefix tells a file that cannot be read from one that cannot be parsed.
  EXPECT_EQ(missing.error().message().rfind("read config: ", 0), 0u);
}

}  // namespace
}  // namespace orvex::mcp
