/*
 * Checks the dashboard's JSON routes: the status overview, recent shell commands, running
 * processes and system metrics. The fixture controls what the server can see by clearing state
 * under a temporary home and by choosing the PATH, where scripts stand in for real programs. Most
 * requests are handed to the server directly, but the count of live connections needs a real
 * socket server. Where a result depends on the machine, the expected value is worked out from the
 * same scan or only bounded.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "api/server.h"
#include "lsp/lsp.h"
#include "mcp/mcp.h"
#include "mcp/mcp_internal.h"
#include "server_fixture.h"
#include "skills/skills.h"
#include "support/http_client.h"
#include "support/temp_home.h"
#include "support/ws_client.h"

namespace orvex::api {
namespace {

namespace t = orvex::testing;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using testing::BodyJSON;
using testing::Serve;

// The members are destroyed in reverse order, so the server goes first, then the PATH setting, and
// last the directory that the PATH points to.
class DashboardHandlers : public ::testing::Test {
 protected:
  void SetUp() override {
    // The registry is shared by the whole process, so entries from an earlier test would otherwise
    // change the server counts.
    mcp::resetRegistry();
    for (const char* d : {".orvex", ".config", ".claude", ".bash_history", ".zsh_history"}) {
      stdfs::remove_all(home() / d);
    }
    {
      t::ScopedPath empty(bin_.str());  // the start-up scan finds nothing and runs nothing
      s_ = Server::NewServer(config::Default());
      s_->Scan();
    }
    // The test's directory comes first, so a script placed there hides the system's program of the
    // same name, while tools such as cat are still found.
    path_.emplace(bin_.str() + ":/usr/bin:/bin");
  }
  static stdfs::path home() { return t::TempHome(); }
  // The extra text goes inside the front matter and must end with a newline when it is not empty;
  // otherwise the closing "---" would stick to its last line.
  static void putSkill(const std::string& name, const std::string& extra) {
    t::WriteFile(home() / ".orvex/skills" / name / "SKILL.md",
                 "---\nname: " + name + "\ndescription: d\n" + extra + "---\n\nbody\n");
  }
  // A ps on PATH that prints text.
  void stubPs(const std::string& text) {
    // The text lives in a file of its own, so percent signs and quotes in it need no escaping in
    // the script. The script names cat by its full path because a test may leave only this
    // directory on the PATH.
    t::WriteFile(bin_.path() / "ps.out", text);
    t::WriteScript(bin_.path() / "ps",
                   "exec /bin/cat '" + (bin_.path() / "ps.out").string() + "'\n");
  }

  t::TempDir bin_;
  std::optional<t::ScopedPath> path_;
  std::unique_ptr<Server> s_;
};

// Goes from no skills to two and then compares each section of the answer with its source.
TEST_F(DashboardHandlers, StatusOverview) {
  // No skill store: an empty list.
  auto none = BodyJSON(Serve(*s_, "GET", "/api/dashboard/status"));
  EXPECT_EQ(none["skills"], json::Json::parse(R"({"deployed":[],"issues":null,"total":0})"));
  stdfs::create_directories(home() / ".orvex/skills");
  // The list is [] when the skill directory is missing but null once it exists and is empty; both
  // forms are part of the answer's contract.
  EXPECT_EQ(BodyJSON(Serve(*s_, "GET", "/api/dashboard/status"))["skills"]["deployed"], nullptr);

  // Two dependencies are missing on purpose and one, cat, is found on the PATH, so exactly two
  // issues are expected.
  putSkill("beta",
           "dependencies:\n  - {type: tool, name: no-such-tool-x}\n"
           "  - {type: mcp_server, name: no-such-server}\n  - {type: tool, name: cat}\n");
  putSkill("alpha", "target: claude\n");
  ASSERT_TRUE(skills::Deploy(*skills::Get("alpha")));
  t::WriteScript(bin_.path() / "npx", "exit 0\n");

  auto w = Serve(*s_, "POST", "/api/dashboard/status");  // any method
  ASSERT_EQ(w.status(), 200);
  auto j = BodyJSON(w);

  // Encoding and parsing again brings the records into the same form as the parsed answer, so the
  // two can be compared directly. The healthy count adds each flag as 0 or 1.
  auto statuses = json::Json::parse(json::Encode(json::ToJson(mcp::GetAllStatuses())));
  ASSERT_FALSE(statuses.empty());
  size_t healthy = 0;
  for (const auto& st : statuses) healthy += st["healthy"].get<bool>();
  EXPECT_EQ(j["mcp"]["servers"], statuses);
  EXPECT_EQ(j["mcp"]["total"], statuses.size());
  EXPECT_EQ(j["mcp"]["healthy"], healthy);

  auto servers = json::Json::parse(json::Encode(json::ToJson(lsp::ScanServers())));
  ASSERT_FALSE(servers.empty());
  size_t installed = 0;
  for (const auto& sv : servers) installed += sv["installed"].get<bool>();
  EXPECT_EQ(j["lsp"]["servers"], servers);
  EXPECT_EQ(j["lsp"]["total"], servers.size());
  EXPECT_EQ(j["lsp"]["installed"], installed);

  EXPECT_EQ(j["skills"]["total"], 2);
  ASSERT_EQ(j["skills"]["deployed"].size(), 2u);
  // Sorted by name: beta was written first but comes second. A skill that is not deployed leaves
  // the key out instead of saying false.
  EXPECT_EQ(j["skills"]["deployed"][0]["name"], "alpha");
  EXPECT_EQ(j["skills"]["deployed"][0]["deployed"], true);
  EXPECT_EQ(j["skills"]["deployed"][1]["name"], "beta");
  EXPECT_FALSE(j["skills"]["deployed"][1].contains("deployed"));
  EXPECT_EQ(j["skills"]["issues"], json::Json::parse(R"(["beta: missing tool no-such-tool-x",
                                                         "beta: missing mcp_server no-such-server"])"));

  const auto& self = j["orvex"];
  EXPECT_GT(self["rss_mb"].get<double>(), 0);
  EXPECT_GE(self["threads"].get<int>(), 1);
  EXPECT_EQ(self["terminals"], 0);
  EXPECT_EQ(self["connections"], 0);  // the recorder is no socket

  // Keys of maps ascending, records in declaration order.
  const std::string& body = w.body();
  // Searching backwards from position 0 can match only at the start, so this is a prefix check.
  // Parsed JSON would hide the key order, so the raw text is used.
  EXPECT_EQ(body.rfind(R"({"lsp":{"installed":)", 0), 0u) << body.substr(0, 80);
  for (const char* part : {R"(},"mcp":{"healthy":)", R"(,"servers":[{"name":)",
                           R"(,"orvex":{"rss_mb":)", R"(,"skills":{"deployed":[{"name":"alpha")"}) {
    EXPECT_NE(body.find(part), std::string::npos) << part;
  }
  EXPECT_NE(body.find(R"(,"terminals":0,"connections":0},"skills")"), std::string::npos);
  EXPECT_EQ(body.back(), '\n');
}

TEST_F(DashboardHandlers, OwnCostCountsLiveConnectionsAndTerminals) {
  // Uses real connections, because requests handed over through the recorder are not counted.
  t::TestServer srv([&](const http::Request& r, http::ResponseWriter& w) { s_->ServeHTTP(r, w); });
  // The connection that asks is counted too, so the expected numbers below always include a. A
  // body that cannot be parsed gives null, which fails the comparisons.
  auto self = [&](t::RawConn& c) {
    EXPECT_TRUE(c.SendRequest("GET", "/api/dashboard/status"));
    auto r = c.ReadResponse();
    EXPECT_EQ(r.status, 200);
    auto j = json::Parse(r.body);
    return j ? (*j)["orvex"] : json::Json();
  };
  // Asks until want holds, for ten seconds at most: sockets and sessions end a little after
  // the client has gone.
  auto until = [&](t::RawConn& c, const char* key, int want) {
    // The last answer is returned even when time runs out, so the caller's check fails and prints
    // the value that was actually seen.
    json::Json last;
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
      last = self(c);
      if (last[key] == want) break;
    }
    return last;
  };

  t::RawConn a(srv.port()), b(srv.port());
  ASSERT_TRUE(a.connected() && b.connected());
  // An answer on b: the server has taken it.
  ASSERT_TRUE(b.SendRequest("GET", "/api/info"));
  ASSERT_EQ(b.ReadResponse().status, 200);
  auto two = self(a);
  EXPECT_EQ(two["connections"], 2);
  EXPECT_EQ(two["terminals"], 0);

  {
    t::WSClient ws;
    ASSERT_TRUE(ws.Connect(srv.port(), "/api/ws/terminal")) << ws.error();
    ASSERT_TRUE(ws.Send(R"({"type":"shell","data":"/bin/sh"})"));
    // Waiting for output makes sure the shell session exists before it is counted.
    ASSERT_TRUE(ws.Read()) << "the shell's first output";
    auto open = self(a);
    EXPECT_EQ(open["terminals"], 1);
    // a, b and the WebSocket make 3.
    EXPECT_EQ(open["connections"], 3);
    ws.Close();
  }
  EXPECT_EQ(until(a, "terminals", 0)["terminals"], 0);
  b.Close();
  // With the WebSocket and b gone, only the asking connection is left.
  EXPECT_EQ(until(a, "connections", 1)["connections"], 1);
}

TEST_F(DashboardHandlers, RecentCommands) {
  auto empty = Serve(*s_, "GET", "/api/recent-commands");
  ASSERT_EQ(empty.status(), 200);
  EXPECT_EQ(empty.body(), "{\"commands\":null}\n");

  t::WriteFile(home() / ".bash_history", "ls -la\n# note\ngit status\n");
  t::WriteFile(home() / ".zsh_history", ": 1700000000:0;npm test\n");
  auto w = Serve(*s_, "DELETE", "/api/recent-commands");
  ASSERT_EQ(w.status(), 200);
  // The later bash line comes first, the "#" line is dropped, and the zsh entry loses its ":
  // 1700000000:0;" prefix. The bash commands stand before the zsh one.
  EXPECT_EQ(w.body(), R"({"commands":[{"cmd":"git status","shell":"bash"},)"
                      R"({"cmd":"ls -la","shell":"bash"},{"cmd":"npm test","shell":"zsh"}]})"
                      "\n");
}

TEST_F(DashboardHandlers, RunningProcesses) {
  // No ps on PATH.
  path_.emplace(bin_.str());
  // A missing program is not an error for the caller: the status stays 200 and the list is null.
  auto missing = Serve(*s_, "GET", "/api/running-processes");
  ASSERT_EQ(missing.status(), 200);
  EXPECT_EQ(missing.body(), "{\"processes\":null}\n");

  // Nothing matches: null as well.
  stubPs(
      "USER PID %CPU %MEM VSZ RSS TTY STAT START TIME COMMAND\n"
      "root 1 0.0 0.1 1000 200 ? Ss 10:00 0:01 /sbin/init splash\n");
  EXPECT_EQ(Serve(*s_, "GET", "/api/running-processes").body(), "{\"processes\":null}\n");

  stubPs(
      "USER PID %CPU %MEM VSZ RSS TTY STAT START TIME COMMAND\n"
      "root 1 0.0 0.1 1000 200 ? Ss 10:00 0:01 /sbin/init splash\n"
      "ana 4321 12.5 3.0 1000 200 pts/1 Sl 10:00 1:02 /usr/bin/node  server.js --port 3000\n");
  auto w = Serve(*s_, "POST", "/api/running-processes");
  ASSERT_EQ(w.status(), 200);
  // The init line is left out. For the node line, the name is the last part of the program's path,
  // the double space in the command becomes one, and the percentages stay strings as ps printed
  // them.
  EXPECT_EQ(w.body(),
            R"({"processes":[{"pid":4321,"name":"node",)"
            R"("command":"/usr/bin/node server.js --port 3000","cpu":"12.5","mem":"3.0"}]})"
            "\n");
}

// CPU and network figures need two readings to compare, so the first answer of a new server must
// report 0 for them, while memory is known at once.
TEST_F(DashboardHandlers, SystemMetrics) {
  auto first = Serve(*s_, "GET", "/api/system/metrics");
  ASSERT_EQ(first.status(), 200);
  auto j = BodyJSON(first);
  EXPECT_EQ(j["cpu_percent"], 0);
  EXPECT_EQ(j["net_rx_kbs"], 0);
  EXPECT_EQ(j["net_tx_kbs"], 0);
  EXPECT_GT(j["mem_total_mb"].get<double>(), 0);
  // The record itself, fields in declaration order; whole numbers without a fraction.
  EXPECT_EQ(first.body().rfind(R"({"cpu_percent":0,"mem_percent":)", 0), 0u) << first.body();
  EXPECT_NE(first.body().find(R"(,"net_rx_kbs":0,"net_tx_kbs":0})"), std::string::npos);

  // Leaves some time between the two readings. The load of the machine is unknown, so the second
  // answer is checked only against its possible range.
  std::this_thread::sleep_for(200ms);
  auto second = BodyJSON(Serve(*s_, "PUT", "/api/system/metrics"));
  EXPECT_GE(second["cpu_percent"].get<double>(), 0);
  EXPECT_LE(second["cpu_percent"].get<double>(), 100);
  EXPECT_GE(second["net_rx_kbs"].get<double>(), 0);
}

}  // namespace
}  // namespace orvex::api
