/*
 * Drives the install, tools, scan, editors, system and update endpoints of an in-process server
 * while shell stubs stand in for the programs it would run. A test writes stubs into a temporary
 * directory that is the whole PATH, builds a server with make(), sends requests through Serve,
 * then checks the JSON reply and often the log of commands run. Stubs that the startup scan should
 * find must exist before make(), because creating the server starts that scan and the tools list
 * is answered from its stored result. Release lookups go to a local fake provider, so the tests
 * choose which version counts as latest.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/server.h"
#include "config/config.h"
#include "scanner/scanner.h"
#include "scanner/scanner_internal.h"
#include "support/fake_provider.h"
#include "support/temp_home.h"
#include "unit/api/server_fixture.h"

namespace orvex::api {
namespace {

namespace fs = std::filesystem;
namespace t = orvex::testing;
using testing::BodyJSON;
using testing::Serve;

// PATH holds only stub programs that log "<name> [arg]..."; the scan cache's clock jumps a
// day ahead for each test, so that the server's scan sees this test's stubs.
class EnvHandlers : public ::testing::Test {
 protected:
  // The static counter outlives each fixture object, so the first test runs at now + 24 h, the
  // second at now + 48 h, and so on within one process. The lambda reads clock_ on every call, so
  // a test can move the scan's time later by changing the field.
  void SetUp() override {
    static int day = 0;
    clock_ = scanner::Clock::now() + std::chrono::hours(24 * ++day);
    scanner::setClockForTest([this] { return clock_; });
  }
  // The clock lambda captured this fixture, so it must be replaced before the object is destroyed;
  // a later scan would otherwise read a dead clock_.
  void TearDown() override { scanner::setClockForTest(nullptr); }

  // The brackets keep argument boundaries visible: npm run with install, -g and pnpm logs "npm
  // [install] [-g] [pnpm]". Logging comes before the body, so a run is recorded even if the body
  // waits or fails. The body comes last and thus decides the exit status; an empty one leaves the
  // status of the printf.
  void stub(const std::string& name, const std::string& body = "") {
    // One write per line: the scan runs stubs in parallel.
    t::WriteScript(bin_.path() / name, "line='" + name +
                                           "'; for a in \"$@\"; do line=\"$line [$a]\"; done\n"
                                           "printf '%s\\n' \"$line\" >> '" +
                                           bin_.str() + "/log'\n" + body + "\n");
  }
  // InstallRequestErrors relies on this giving an empty list when no stub has run.
  std::vector<std::string> log() const {
    std::vector<std::string> out;
    std::istringstream in(t::ReadFile(bin_.path() / "log"));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // Compares whole lines, arguments included: count("apt") finds only runs of apt without
  // arguments.
  size_t count(const std::string& line) const {
    auto l = log();
    return static_cast<size_t>(std::count(l.begin(), l.end(), line));
  }
  // The endpoints are replaced after the startup scan has begun but before the test sends a
  // request, so the update checks reach the fake provider on the loopback port.
  std::unique_ptr<Server> make() {
    auto s = Server::NewServer(config::Default());
    OutsideEndpoints e;
    e.GitHubAPI = "http://127.0.0.1:" + std::to_string(github_.Port());
    e.GitHubTimeout = std::chrono::seconds(5);
    s->SetEndpoints(e);
    return s;
  }

  scanner::Clock::time_point clock_;
  t::TempDir bin_;
  // Must stay below bin_: members are built in declaration order, and this one reads bin_.str().
  // They are destroyed in reverse, so the PATH object goes before its directory.
  t::ScopedPath path_{bin_.str()};
  t::FakeProvider github_;
};

// {"tools":["t0","t1",...]} with n distinct names.
std::string manyNames(int n) {
  json::Json names = json::Json::array();
  for (int i = 0; i < n; ++i) names.push_back("t" + std::to_string(i));
  return json::Json{{"tools", names}}.dump();
}

TEST_F(EnvHandlers, InstallRequestErrors) {
  auto s = make();
  struct Case {
    std::string method, body;
    int status;
    // Empty when the wording is not fixed: then only the presence of "error" is checked.
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {"GET", "", 405, "POST only"},
           {"POST", R"({"tools":[]})", 400, "no tools specified"},
           {"POST", "{}", 400, "no tools specified"},
           {"POST", R"({"tools":"git"})", 400, ""},
           {"POST", "{", 400, ""},
           // Each distinct name took a thread of its own: 100,000 of them failed the request.
           {"POST", manyNames(100000), 400, "too many tools: at most 64 in one request"},
           {"POST", manyNames(65), 400, "too many tools: at most 64 in one request"},
           {"POST", R"({"tools":["git\r\nX: y"]})", 400, "tools[0] holds a control character"},
       }) {
    SCOPED_TRACE(c.method + " " + c.body);
    auto w = Serve(*s, c.method, "/api/install", c.body);
    EXPECT_EQ(w.status(), c.status);
    auto j = BodyJSON(w);
    ASSERT_TRUE(j.contains("error"));
    if (!c.error.empty()) {
      EXPECT_EQ(j["error"], c.error);
    }
  }
  EXPECT_EQ(log(), std::vector<std::string>{});
}

TEST_F(EnvHandlers, InstallAnswersInRequestOrder) {
  // git is found by the scan, so it needs no install; the other names, python3 included, are
  // answered as unknown tools. Comparing the raw body also fixes the key order and the echo of the
  // requested names.
  stub("git", "echo 'git version 2.39.2'");
  stub("apt");
  stub("bash");
  auto s = make();
  // The delimiter j is needed because the text contains )" after "touch pwned", which would end a
  // plain raw string there.
  const std::string names =
      R"j(["git","nope","../git","git; touch pwned","$(touch pwned)","python3"])j";
  auto w = Serve(*s, "POST", "/api/install", R"({"tools":)" + names + "}");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(w.body(), R"({"results":[{"Tool":"git","Success":true,"Message":"already installed"},)"
                      R"({"Tool":"nope","Success":false,"Message":"unknown tool"},)"
                      R"({"Tool":"../git","Success":false,"Message":"unknown tool"},)"
                      R"({"Tool":"git; touch pwned","Success":false,"Message":"unknown tool"},)"
                      R"j({"Tool":"$(touch pwned)","Success":false,"Message":"unknown tool"},)j"
                      R"({"Tool":"python3","Success":false,"Message":"unknown tool"}],)"
                      R"("status":"done","tools":)" +
                          names + "}\n");
  // Only the scan's own commands ran: no install command.
  EXPECT_EQ(count("apt"), 0u);
  // rfind with position 0 is a prefix test. It covers what the count above does not: runs of apt
  // or bash with arguments.
  for (const auto& l : log()) EXPECT_EQ(l.rfind("git", 0), 0u) << l;
  EXPECT_FALSE(fs::exists("pwned"));
}

// A name asked twice is answered at both places but installed once.
TEST_F(EnvHandlers, InstallOfANameAskedTwiceRunsOnce) {
  stub("npm");
  stub("bash");
  auto s = make();
  auto w = Serve(*s, "POST", "/api/install", R"({"tools":["pnpm","nope","pnpm"]})");
  ASSERT_EQ(w.status(), 200) << w.body();
  auto results = BodyJSON(w)["results"];
  ASSERT_EQ(results.size(), 3u);
  // The repeated name gets the same result object at index 2 as at index 0, so the reply keeps
  // three entries for three requested names.
  EXPECT_EQ(results[0], results[2]);
  EXPECT_EQ(results[0]["Tool"], "pnpm");
  EXPECT_EQ(results[1]["Message"], "unknown tool");
  EXPECT_EQ(count("npm [install] [-g] [pnpm]"), 1u);
}

TEST_F(EnvHandlers, BmadInstallIsSaved) {
  stub("npx");
  auto s = make();
  ASSERT_FALSE(s->ConfigSnapshot().BMAD.Installed);
  auto w = Serve(*s, "POST", "/api/install", R"({"tools":["bmad"]})");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(BodyJSON(w)["results"][0]["Success"], true);
  // Success must show in two places: the running server's configuration here, and the file that
  // config::Load reads below.
  EXPECT_TRUE(s->ConfigSnapshot().BMAD.Installed);
  auto saved = config::Load();
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_TRUE(saved->BMAD.Installed);
  EXPECT_TRUE(saved->BMAD.Global);
}

// Follows pnpm at index 5 through the stored scan: false at first, still false after a successful
// install and after a rescan inside the cache window, true only once the clock has passed it.
TEST_F(EnvHandlers, ToolsShowTheStoredScan) {
  stub("git", "echo 'git version 2.39.2'");
  // npm "installs" pnpm below by putting a stub of it on PATH.
  stub("npm", "[ \"$1\" = install ] && /bin/cp '" + bin_.str() + "/git' '" + bin_.str() + "/pnpm'");
  // The npm stub copies git's script, so the new pnpm logs and reports itself as git; only its
  // presence matters here. cp is called by full path because PATH holds nothing but stubs.
  auto s = make();
  auto tools = BodyJSON(Serve(*s, "GET", "/api/tools"));
  ASSERT_EQ(tools["total"], 14);
  ASSERT_EQ(tools["tools"].size(), 14u);
  // This comparison ignores key order, which is why the order is checked on the raw body further
  // down.
  EXPECT_EQ(tools["tools"][2], (json::Json{{"installed", true},
                                           {"name", "git"},
                                           {"path", (bin_.path() / "git").string()},
                                           {"version", "git version 2.39.2"}}));
  EXPECT_EQ(tools["tools"][5]["name"], "pnpm");
  EXPECT_EQ(tools["tools"][5]["installed"], false);
  // Record order: name, installed, version, path.
  auto w = Serve(*s, "GET", "/api/tools");
  EXPECT_NE(w.body().find(R"({"name":"crush","installed":false,"version":"","path":""})"),
            std::string::npos)
      << w.body();

  auto installed = BodyJSON(Serve(*s, "POST", "/api/install", R"({"tools":["pnpm"]})"));
  EXPECT_EQ(installed["results"][0]["Message"], "installed");
  EXPECT_EQ(BodyJSON(Serve(*s, "GET", "/api/tools"))["tools"][5]["installed"], false);
  // A rescan within five minutes stores the same scan.
  EXPECT_EQ(BodyJSON(Serve(*s, "POST", "/api/scan")), (json::Json{{"status", "ok"}}));
  EXPECT_EQ(BodyJSON(Serve(*s, "GET", "/api/tools"))["tools"][5]["installed"], false);
  // Later, it scans again.
  clock_ += std::chrono::seconds(301);
  // 301 seconds is one past the five-minute window (300 s), so the cached scan has expired.
  Serve(*s, "GET", "/api/scan");
  EXPECT_EQ(BodyJSON(Serve(*s, "GET", "/api/tools"))["tools"][5]["installed"], true);
}

TEST_F(EnvHandlers, StartupScanRunsWhileTheServerIsUsed) {
  // git's version command waits for the file "gate": NewServer must return all the same.
  const fs::path gate = bin_.path() / "gate";
  // The log line is written before the wait loop starts, so a scan counts as soon as it runs git,
  // even while the gate is closed.
  stub("git", "while [ ! -f '" + gate.string() +
                  "' ]; do /bin/sleep 0.01; done\n"
                  "echo 'git version 2.39.2'");
  auto s = make();
  http::ResponseRecorder tools, system;
  {
    // A jthread joins when destroyed, so leaving the block waits for both replies before the
    // recorders are read.
    std::jthread a([&] { tools = Serve(*s, "GET", "/api/tools"); });
    std::jthread b([&] { system = Serve(*s, "GET", "/api/system"); });
    // Reached only if make() returned with the gate still closed; a server that waited for its
    // scan would hang the test before this line.
    t::WriteFile(gate, "");
  }
  EXPECT_EQ(tools.status(), 200);
  EXPECT_EQ(BodyJSON(tools)["tools"][2]["version"], "git version 2.39.2");
  EXPECT_EQ(system.status(), 200);
  EXPECT_TRUE(BodyJSON(system)["system"].contains("os"));
  EXPECT_EQ(count("git [--version]"), 1u) << "one scan";
}

TEST_F(EnvHandlers, Editors) {
  auto s = make();
  // No editors gives null, not an empty array.
  EXPECT_EQ(Serve(*s, "GET", "/api/editors").body(), "{\"editors\":null}\n");
  // These stubs appear after the server was made and are still found, so this list does not come
  // from the startup scan. helix and hx together give one entry, named helix, with the version
  // text hx prints.
  stub("nano", "echo 'GNU nano, version 7.2'");
  stub("helix");
  stub("hx", "echo 'helix 23.10'");
  auto j = BodyJSON(Serve(*s, "GET", "/api/editors"));
  ASSERT_EQ(j["editors"].size(), 2u) << j.dump();
  EXPECT_EQ(j["editors"][0]["name"], "nano");
  EXPECT_EQ(j["editors"][0]["version"], "GNU nano, version 7.2");
  EXPECT_EQ(j["editors"][1]["name"], "helix");
  EXPECT_EQ(j["editors"][1]["version"], "helix 23.10");
}

// The fake gives the same tag for each release lookup. For gh, "2.40.0" is cut from the longer
// version line and the tag loses its v, so 2.40.0 against 2.41.0 needs an update. git shows its
// own version as latest, not the fake's, and uv reports an error in its entry without failing the
// request.
TEST_F(EnvHandlers, Updates) {
  github_.SetDefault(t::FakeReply::Status(200, R"({"tag_name":"v2.41.0"})"));
  stub("git", "echo 'git version 2.39.2'");
  stub("gh", "echo 'gh version 2.40.0 (2023-12-07)'");
  stub("uv", "echo 'uv 0.1.0'");
  auto s = make();
  auto w = Serve(*s, "GET", "/api/updates");
  ASSERT_EQ(w.status(), 200);
  EXPECT_EQ(
      w.body(),
      R"({"updates":[{"tool":"git","current":"2.39.2","latest":"2.39.2","needsUpdate":false},)"
      R"({"tool":"uv","current":"0.1.0","latest":"","needsUpdate":false,)"
      R"("error":"no update check for uv"},)"
      R"({"tool":"gh","current":"2.40.0","latest":"2.41.0","needsUpdate":true}]})"
      "\n");
}

// crush is not on PATH here and the answer is still "ok", so the status does not tell that
// anything was updated.
TEST_F(EnvHandlers, RunUpdate) {
  auto s = make();
  struct Case {
    std::string method, body;
    int status;
    json::Json want;
  };
  for (const auto& c : std::vector<Case>{
           {"GET", "", 405, {{"error", "POST only"}}},
           {"POST", "{", 400, {{"error", "invalid request body"}}},
           {"POST", R"({"tool":3})", 400, {{"error", "invalid request body"}}},
           {"POST", R"({"tool":"crush"})", 200, {{"status", "ok"}, {"tool", "crush"}}},
           {"POST", "{}", 200, {{"status", "ok"}, {"updated", 0}}},
       }) {
    SCOPED_TRACE(c.method + " " + c.body);
    auto w = Serve(*s, c.method, "/api/update/run", c.body);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(BodyJSON(w), c.want);
  }
}

TEST_F(EnvHandlers, RunUpdateRunsTheRecipes) {
  github_.SetDefault(t::FakeReply::Status(200, R"({"tag_name":"v1.18.0"})"));
  stub("starship", "echo 'starship 1.17.1'");
  stub("gh", "echo 'gh version 1.0.0'");
  stub("bash", "exit 1");  // the update fails: still "ok"
  auto s = make();
  auto one = Serve(*s, "POST", "/api/update/run", R"({"tool":"starship"})");
  EXPECT_EQ(BodyJSON(one), (json::Json{{"status", "ok"}, {"tool", "starship"}}));
  EXPECT_EQ(count("bash [-o] [pipefail] [-c] [curl -sS https://starship.rs/install.sh | sh -s -- -y]"), 1u);
  // Both need an update; gh has no recipe.
  auto all = Serve(*s, "POST", "/api/update/run", "{}");
  // "updated" counts tools that were due, not updates that worked: starship's bash stub exits 1
  // and gh runs nothing, yet the count is 2.
  EXPECT_EQ(BodyJSON(all), (json::Json{{"status", "ok"}, {"updated", 2}}));
  // The log is cumulative: one run from the single-tool request and one from this one. The stub
  // still prints 1.17.1 after the first, so starship was due again.
  EXPECT_EQ(count("bash [-o] [pipefail] [-c] [curl -sS https://starship.rs/install.sh | sh -s -- -y]"), 2u);
}

}  // namespace
}  // namespace orvex::api
