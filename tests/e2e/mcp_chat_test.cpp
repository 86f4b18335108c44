// The assistant calling the tools of a real MCP server (the memory server from the npm
// registry), chosen in config.yaml's mcp_servers, through the real binary.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "support/fake_provider.h"
#include "support/orvex_process.h"
#include "support/processes.h"
#include "support/temp_home.h"

namespace orvex::testing {
namespace {

// Runs one chat turn in which a scripted model calls two tools of a real memory server, then
// disables, enables and restarts that server over HTTP and sends entries that must be refused.
// sseEvents turns the streamed reply into JSON events, from which the test picks the tool results.
// childrenOf lists the server's child processes before the disable so that their end can be
// checked after it. The steps share one config.yaml and one running orvex, so their order matters.
std::vector<nlohmann::json> sseEvents(const std::string& body) {
  std::vector<nlohmann::json> out;
  std::size_t at = 0;
  while ((at = body.find("data: ", at)) != std::string::npos) {
    // An event ends at a blank line. If the last one has none, end is npos, substr takes the rest
    // of the body and the next find ends the loop.
    std::size_t end = body.find("\n\n", at);
    out.push_back(nlohmann::json::parse(body.substr(at + 6, end - at - 6)));
    at = end;
  }
  return out;
}

// The children of a process, from every thread's list.
std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> out;
  // Linux lists a child under the thread that created it, so reading the main thread alone could
  // miss some.
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::string text = ReadFile(task.path() / "children");
    std::size_t at = 0;
    while (at < text.size()) {
      std::size_t end = text.find(' ', at);
      if (end == std::string::npos) end = text.size();
      // Numbers are separated by spaces, and a trailing space or an empty list adds nothing: "12
      // 34 " gives 12 and 34.
      if (end > at) out.push_back(std::stoi(text.substr(at, end - at)));
      at = end + 1;
    }
  }
  return out;
}

TEST(MCPChat, MemoryServerToolsInATurn) {
  const std::string entry = std::string(ORVEX_TEST_SERVERS) +
                            "/node_modules/@modelcontextprotocol/server-memory/dist/index.js";
  // Without the installed npm package the test is skipped before anything is written or started.
  if (!std::filesystem::exists(entry)) GTEST_SKIP() << "run ./scripts/test-servers.sh first";
  TempDir dir;
  FakeProvider fake;
  // Written before orvex starts. The token stands here in clear, which gives the later search for
  // it in the rewritten file its meaning.
  WriteFile(TempConfigHome() / "orvex" / "config.yaml",
            "version: 0.8.0\nai:\n    providers:\n        - name: openai\n          api_key: sk-x\n"
            "          base_url: " + fake.BaseURL() +
                "\n          model: m\n          active: true\nmcp_servers:\n"
                "    - name: memory\n      command: node\n      args: [" + entry +
                "]\n      env:\n          MEMORY_FILE_PATH: " + (dir.path() / "mem.jsonl").string() +
                "\n      secret_env:\n          MEMORY_TOKEN: hush-hush\n      enabled: true\n"
                // MCP tools are asked about by default: this user allowed the server's tools.
                "permissions:\n    rules:\n        - tool: mcp:memory/*\n          decision: allow\n");
  // Replies are queued in the order the turn uses them: create the entity, read the graph, then
  // close with plain text. The second call can only show Ada's observation if the first one really
  // stored it.
  fake.Push(FakeReply::ToolCalls(
      {{"c1", "mcp__memory__create_entities",
        R"({"entities":[{"name":"Ada","entityType":"person","observations":["wrote the first program"]}]})"}}));
  fake.Push(FakeReply::ToolCalls({{"c2", "mcp__memory__read_graph", "{}"}}));
  fake.Push(FakeReply::Text("Ada is in the graph.", 10));

  // Declared outside the server's scope, so it can still be asked about leftover processes once
  // orvex has stopped.
  EnvTag tag;
  {
    OrvexServer s;
    nlohmann::json body = {{"message", "remember Ada"}, {"stream", true}};
    auto r = s.Do("POST", "/api/chat", body.dump(), {{"Content-Type", "application/json"}});
    ASSERT_EQ(r.status, 200) << r.body;
    auto ev = sseEvents(r.body);
    std::vector<nlohmann::json> results;
    for (const auto& e : ev) {
      // Other kinds of event are passed over, so results[0] belongs to create_entities and
      // results[1] to read_graph.
      if (e.contains("tool_result")) results.push_back(e["tool_result"]);
    }
    // Fatal on a mismatch, because the lines below index both entries.
    ASSERT_EQ(results.size(), 2u) << r.body;
    EXPECT_EQ(results[0]["is_error"], false) << results[0].dump();
    EXPECT_EQ(results[0]["mcp_server"], "memory");
    EXPECT_EQ(results[1]["mcp_tool"], "read_graph");
    EXPECT_NE(results[1]["content"].get<std::string>().find("wrote the first program"),
              std::string::npos)
        << results[1].dump();

    // The model was offered the server's tools and got the graph back.
    auto reqs = fake.Requests();
    // One request per queued reply: the opening message, then one after each of the two tool
    // results.
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_NE(reqs[0].json["tools"].dump().find("mcp__memory__read_graph"), std::string::npos);
    EXPECT_NE(reqs[2].json["messages"].dump().find("Ada"), std::string::npos);

    auto panel = nlohmann::json::parse(s.Get("/api/mcp/chat").body);
    ASSERT_EQ(panel["servers"].size(), 1u);
    const auto& mem = panel["servers"][0];
    EXPECT_EQ(mem["status"], "running");
    // The panel names the secret but shows a mask in place of its value.
    EXPECT_EQ(mem["secret_env"]["MEMORY_TOKEN"], "***");
    EXPECT_GE(mem["tools"].size(), 5u);

    // A change rewrites the file with the secret sealed; disabling stops the server.
    std::vector<pid_t> running = childrenOf(s.pid());
    EXPECT_FALSE(running.empty());
    auto off = s.Do("POST", "/api/mcp/chat/enable", R"({"name":"memory","enabled":false})",
                    {{"Content-Type", "application/json"}});
    EXPECT_EQ(off.status, 200) << off.body;
    std::string yaml = ReadFile(TempConfigHome() / "orvex" / "config.yaml");
    EXPECT_EQ(yaml.find("hush-hush"), std::string::npos) << yaml;
    // The key must stay in the file, otherwise dropping the whole secret would also satisfy the
    // check above.
    EXPECT_NE(yaml.find("MEMORY_TOKEN"), std::string::npos);
    for (pid_t pid : running) EXPECT_TRUE(Gone(pid)) << pid;

    auto on = s.Do("POST", "/api/mcp/chat/enable", R"({"name":"memory","enabled":true})",
                   {{"Content-Type", "application/json"}});
    EXPECT_EQ(on.status, 200) << on.body;
    auto restarted = s.Do("POST", "/api/mcp/chat/restart", R"({"name":"memory"})",
                          {{"Content-Type", "application/json"}});
    EXPECT_EQ(restarted.status, 200) << restarted.body;
    EXPECT_EQ(nlohmann::json::parse(restarted.body)["status"], "running") << restarted.body;

    // Entries that cannot be saved.
    struct Refused {
      const char* body;
      int status;
      // Searched for in the raw JSON body, so the quotes around -rf are matched in their escaped
      // form, backslash included.
      const char* error;
    } refused[] = {
        {R"({"name":"x","command":"-rf"})", 400, "refusing command \\\"-rf\\\""},
        {R"({"name":"memory","command":"node","secret_env":{"NEW":"***"}})", 400,
         "secret_env.NEW: no stored value to keep"},
        {R"({"name":"no-such-server"})", 404, "unknown MCP server: no-such-server"},
        {R"({"command":"node"})", 400, "name is required"},
    };
    for (const auto& c : refused) {
      auto r = s.Do("POST", "/api/mcp/chat/servers", c.body, {{"Content-Type", "application/json"}});
      EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
      EXPECT_NE(r.body.find(c.error), std::string::npos) << c.body << " " << r.body;
    }
    // Stopped explicitly with SIGTERM, before the check for leftovers outside this block.
    s.Stop(SIGTERM);
  }
  // Gone with orvex.
  EXPECT_TRUE(tag.NoneLeft());
}

}  // namespace
}  // namespace orvex::testing
