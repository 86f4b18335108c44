/*
 * Runs probes against small sh scripts that play the server, and checks both the answer a good one
 * gives and the error a bad one leads to. The fixture writes each script to a file and hands back
 * a command for it, which ProbeCommand starts and questions. Where leftover processes matter, an
 * EnvTag is made before the probe and asked after it, so that order has to stay. The last test
 * goes through Probe and a registry file instead, with a real server.
 */
#include "mcp/probe.h"

#include <gtest/gtest.h>

#include "mcp/mcp.h"
#include "mcp/mcp_internal.h"
#include "support/processes.h"
#include "support/temp_home.h"

namespace orvex::mcp {
namespace {

namespace t = orvex::testing;

// A server in sh: answers initialize, asks the client for a ping before the first page of
// tools, sends a notification, and gives the tools in two pages.
const char* kPagedServer = R"(
while IFS= read -r line; do
  case "$line" in
    *'"method":"initialize"'*)
      printf '%s\n' '{"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18","capabilities":{"tools":{}},"serverInfo":{"name":"stub","version":"0.1"}}}' ;;
    *'"cursor":"p2"'*)
      printf '%s\n' '{"jsonrpc":"2.0","id":3,"result":{"tools":[{"name":"b","inputSchema":{"type":"object"}}]}}' ;;
    *'"method":"tools/list"'*)
      printf '%s\n' '{"jsonrpc":"2.0","id":"s1","method":"ping"}'
      IFS= read -r reply
      case "$reply" in *'"id":"s1"'*'"result"'*) ;; *) echo "bad ping reply: $reply" >&2; exit 7 ;; esac
      printf '%s\n' '{"jsonrpc":"2.0","method":"notifications/message","params":{}}'
      printf '%s\n' '{"jsonrpc":"2.0","id":2,"result":{"tools":[{"name":"a","description":"first","inputSchema":{"type":"object","properties":{"q":{"type":"string"}}}}],"nextCursor":"p2"}}' ;;
  esac
done
)";

// gtest builds a new fixture for each test, so every test starts with its own directory and with
// the counter at 0.
class ProbeTest : public ::testing::Test {
 protected:
  // The counter goes up before it is used, so the first script is server1.sh and the next
  // server2.sh. A second script in the same test therefore never overwrites the first.
  ServerCommand script(const std::string& body) {
    auto path = dir_.path() / ("server" + std::to_string(++n_) + ".sh");
    t::WriteScript(path, body);
    return ServerCommand{path.string(), {}, {}};
  }
  t::TempDir dir_;
  int n_ = 0;
};

// The stub fixes the ids at 1, 2 and 3, so the probe must number its requests in that order. The
// cursor pattern stands before the tools/list one because the request for page two matches both. A
// wrong reply to the ping makes the stub exit with 7, which shows here as a failed probe. Lines
// that match no pattern get no answer.
TEST_F(ProbeTest, ListsToolsAcrossPages) {
  t::EnvTag tag;
  auto res = ProbeCommand("stub", script(kPagedServer));
  ASSERT_TRUE(res.Ok) << res.Error;
  EXPECT_EQ(res.Name, "stub");
  EXPECT_EQ(res.ProtocolVersion, "2025-06-18");
  EXPECT_EQ(res.ServerName, "stub");
  EXPECT_EQ(res.ServerVersion, "0.1");
  // Stops the test on a wrong count, since the lines below index both tools.
  ASSERT_EQ(res.Tools.size(), 2u);
  EXPECT_EQ(res.Tools[0].Name, "a");
  EXPECT_EQ(res.Tools[0].Description, "first");
  EXPECT_EQ(res.Tools[1].Name, "b");
  // {"properties":{"q":{"type":"string"}},"type":"object"} and {"type":"object"}: 71 / 4.
  EXPECT_EQ(res.SchemaTokens, 17);
  EXPECT_EQ(res.Error, "");
  EXPECT_TRUE(tag.NoneLeft());
}

// Servers that misbehave end the probe with a clear error and leave no process behind.
TEST_F(ProbeTest, MisbehavingServers) {
  using std::chrono::milliseconds;
  // Only the server that never answers waits for the time limit; the others end the probe
  // themselves, however slowly this machine runs them.
  struct Case {
    const char* what;
    // The first body leaves two processes, the background sleep and the one that replaces the
    // shell, and both must be gone afterwards. The last body reads two lines between its answers,
    // so it needs two messages from the client after initialize before it sends id 2.
    std::string body;
    std::string error;  // the start of the error
    milliseconds timeout = std::chrono::minutes(2);
  } cases[] = {
      {"never answers", "sleep 30 & exec sleep 30\n", "no answer to initialize within 2000 ms",
       milliseconds(2000)},
      {"garbage", "echo 'Server started!'\nexec sleep 30\n",
       "server wrote something that is not a JSON-RPC message: \"Server started!\""},
      {"exits at once", "echo boom >&2\nexit 3\n",
       "server ended before answering to initialize (exit status 3); stderr: "
       "\"boom\""},
      {"floods messages", "exec yes '{\"jsonrpc\":\"2.0\",\"method\":\"notifications/x\"}'\n",
       "server wrote more than 8388608 bytes"},
      {"one endless line", "head -c 5000000 /dev/zero | tr '\\000' a\nexec sleep 30\n",
       "server message longer than 4194304 bytes"},
      {"refuses",
       "read -r l\necho '{\"jsonrpc\":\"2.0\",\"id\":1,\"error\":{\"code\":-32000,"
       "\"message\":\"nope\"}}'\nexec sleep 30\n",
       "initialize: nope (code -32000)"},
      {"no tools list",
       "read -r l\necho '{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}'\nread -r l\nread -r l\n"
       "echo '{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"items\":[]}}'\nexec sleep 30\n",
       "tools/list: answer without a tools list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Made anew for each case, so a leftover process is reported under the case that caused it.
    t::EnvTag tag;
    ProbeOptions opts;
    opts.timeout = c.timeout;
    // 8 << 20 is 8388608, the number in the flood error. The endless line has 5000000 bytes: over
    // the 4194304 allowed for one message but under this total, so the two limits are tested
    // apart.
    opts.maxTotal = 8 << 20;
    auto res = ProbeCommand("x", script(c.body), opts);
    EXPECT_FALSE(res.Ok);
    // Compares only the start. An error shorter than expected is not a problem for substr, which
    // then gives all of it, and the comparison fails.
    EXPECT_EQ(res.Error.substr(0, c.error.size()), c.error) << res.Error;
    EXPECT_TRUE(res.Tools.empty());
    EXPECT_TRUE(tag.NoneLeft());
  }
}

// A server that starts a process in a session of its own: it goes with the probe.
TEST_F(ProbeTest, ASetsidGrandchildDoesNotOutliveTheProbe) {
  const std::string pidFile = (dir_.path() / "grandchild.pid").string();
  t::EnvTag tag;
  // The inner shell writes its pid and then execs sleep, which keeps that pid. The server waits
  // until the file has content before it answers anything, so the probe cannot finish before the
  // pid is known.
  auto res = ProbeCommand("stub", script("setsid sh -c 'echo $$ > \"$1\"; exec sleep 300' sh '" +
                                         pidFile + "' >/dev/null 2>&1 &\nwhile [ ! -s '" + pidFile +
                                         "' ]; do sleep 0.05; done\n" + kPagedServer));
  ASSERT_TRUE(res.Ok) << res.Error;
  pid_t grandchild = std::stoi(t::ReadFile(pidFile));
  // A new session also means a new process group, so signalling the server's group alone would not
  // reach this process.
  EXPECT_TRUE(t::Gone(grandchild));
  EXPECT_TRUE(tag.NoneLeft());
}

TEST_F(ProbeTest, CommandNotFoundAndUnknownServer) {
  auto res = ProbeCommand("x", ServerCommand{"orvex-no-such-server", {}, {}});
  EXPECT_FALSE(res.Ok);
  // The whole text is compared here, not just its start.
  EXPECT_EQ(res.Error, "exec: \"orvex-no-such-server\": executable file not found in $PATH");
  EXPECT_FALSE(FindServerCommand("nope"));
  EXPECT_EQ(Probe("nope").Error, "unknown MCP server: nope");
}

TEST_F(ProbeTest, CancelledProbeStopsTheServer) {
  t::EnvTag tag;
  std::stop_source stop;
  ProbeOptions opts;
  opts.stop = stop.get_token();
  // ProbeCommand blocks this thread, so the stop request has to come from another one. The server
  // never answers, and the error text tells a cancelled probe from one that ran out of time.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.request_stop();
  });
  auto res = ProbeCommand("x", script("exec sleep 30\n"), opts);
  // Joined before anything can leave the test: the thread uses stop by reference, and destroying a
  // joinable std::thread ends the program.
  canceller.join();
  EXPECT_EQ(res.Error, "probe cancelled");
  EXPECT_TRUE(tag.NoneLeft());
}

// The real memory server from the npm registry, started with node through the registry file.
TEST_F(ProbeTest, RealMemoryServer) {
  const std::string entry = std::string(ORVEX_TEST_SERVERS) +
                            "/node_modules/@modelcontextprotocol/server-memory/dist/index.js";
  if (!std::filesystem::exists(entry)) GTEST_SKIP() << "run ./scripts/test-servers.sh first";
  resetRegistry();
  // The line breaks and indents inside these strings are YAML structure. The data file is placed
  // in the fixture's directory.
  t::WriteFile(t::TempHome() / ".orvex/mcp-registry.yaml",
               "servers:\n    - name: memory\n      command: node\n      args: [" + entry +
                   "]\n      env:\n          MEMORY_FILE_PATH: " +
                   (dir_.path() / "memory.jsonl").string() + "\n");
  t::EnvTag tag;
  auto res = Probe("memory");
  ASSERT_TRUE(res.Ok) << res.Error;
  EXPECT_FALSE(res.ProtocolVersion.empty());
  EXPECT_FALSE(res.ServerName.empty());
  // The installed server decides its versions and its full tool list, so the test asks only for
  // two known names, in any position, and a lower bound on the tokens.
  std::vector<std::string> tools;
  for (const auto& tool : res.Tools) tools.push_back(tool.Name);
  EXPECT_NE(std::find(tools.begin(), tools.end(), "create_entities"), tools.end());
  EXPECT_NE(std::find(tools.begin(), tools.end(), "read_graph"), tools.end());
  EXPECT_GT(res.SchemaTokens, 50);
  EXPECT_TRUE(tag.NoneLeft());
  resetRegistry();
}

}  // namespace
}  // namespace orvex::mcp
