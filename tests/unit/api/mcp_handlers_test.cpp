/*
 * Sends requests for the MCP routes through a Server's ServeHTTP and checks the status, the JSON
 * and the files left in the temporary home. SetUp clears the registry and the editors' folders,
 * and make() builds a server with a chosen provider list. PATH starts with a folder of stub
 * scripts, so a test decides what a bare command name runs. Two of the tests call SetUp again
 * between cases while the same server lives on, so its configuration carries over but the files do
 * not. The probe tests also depend on a slot pool shared by the whole process.
 */
#include <gtest/gtest.h>

#include "api/server.h"
#include "base/jsonrpc.h"
#include "base/timeutil.h"
#include "mcp/mcp.h"
#include "mcp/mcp_internal.h"
#include "server_fixture.h"
#include "support/processes.h"
#include "support/temp_home.h"

namespace orvex::api {
namespace {

namespace t = orvex::testing;
using testing::BodyJSON;
using testing::Serve;

class MCPHandlers : public ::testing::Test {
 protected:
  // Also called by hand inside test loops, so it must stay safe to run more than once on the same
  // fixture. Removing a path that does not exist is no error for remove_all.
  void SetUp() override {
    mcp::resetRegistry();
    for (const char* p : {".orvex", ".claude.json", ".cursor", ".vscode", ".windsurf", ".config"}) {
      std::filesystem::remove_all(t::TempHome() / p);
    }
    // Stubs that exit at once with success. They stand first on PATH, so they win over any program
    // of the same name in /usr/bin or /bin.
    t::WriteScript(bin_.path() / "npx", "exit 0\n");
    t::WriteScript(bin_.path() / "starship", "exit 0\n");
  }
  // The provider list is set in the record given to NewServer and again through UpdateConfig, so
  // the live configuration ends with exactly this list. With no argument that means no providers
  // at all, not the defaults.
  std::unique_ptr<Server> make(std::vector<config::AIProvider> providers = {}) {
    config::OrvexConfig c = config::Default();
    c.AI.Providers = providers;
    auto s = Server::NewServer(c);
    (void)s->UpdateConfig([&](config::OrvexConfig& cfg) {
      cfg.AI.Providers = providers;
      return Ok();
    });
    return s;
  }
  // Must stay above path_, whose initializer reads bin_.str(). Members are built in declaration
  // order and destroyed in reverse, so the folder also outlives path_.
  t::TempDir bin_;
  t::ScopedPath path_{bin_.str() + ":/usr/bin:/bin"};
};

TEST_F(MCPHandlers, OverviewStatusAndRegistryWithoutRegistryFile) {
  auto s = make();
  auto w = Serve(*s, "GET", "/api/mcp");
  ASSERT_EQ(w.status(), 200) << w.body();
  auto j = BodyJSON(w);
  EXPECT_EQ(j["configured"], true);
  EXPECT_EQ(j["detected_editors"], json::Json::array());
  // The built-in list is used because SetUp removed .orvex. The checks below go by position, so
  // adding or moving an entry shifts the indexes 4 and 15 as well as the count.
  ASSERT_EQ(j["servers"].size(), 16u);
  EXPECT_EQ(j["servers"][4]["name"], "memory");
  EXPECT_EQ(j["servers"][4]["installed"], true);
  // An entry without a description leaves the key out instead of sending an empty string.
  EXPECT_FALSE(j["servers"][4].contains("description"));
  EXPECT_EQ(j["servers"][15]["description"], "Google Maps integration");
  ASSERT_EQ(j["statuses"].size(), 16u);
  EXPECT_EQ(j["statuses"][0]["installed"], true);
  // Record fields in declaration order.
  EXPECT_NE(w.body().find(R"({"name":"filesystem","command":"npx","args":[)"), std::string::npos);

  auto st = BodyJSON(Serve(*s, "GET", "/api/mcp/status"));
  EXPECT_EQ(st["statuses"], j["statuses"]);

  auto rw = Serve(*s, "GET", "/api/mcp/registry");
  ASSERT_EQ(rw.status(), 200);
  auto reg = BodyJSON(rw)["registry"];
  EXPECT_EQ(reg["SchemaVersion"], "v1");
  timeutil::Clock::time_point at;
  EXPECT_TRUE(timeutil::ParseRFC3339(reg["UpdatedAt"].get<std::string>(), at));
  ASSERT_EQ(reg["Servers"].size(), 16u);
  EXPECT_EQ(reg["Servers"][1]["required_env"], json::Json({"GITHUB_PERSONAL_ACCESS_TOKEN"}));
  EXPECT_FALSE(reg["Servers"][0].contains("env"));
}

TEST_F(MCPHandlers, OverviewListsTheEditorsFound) {
  // An empty folder is enough for the editor to be detected; no settings file is needed inside it.
  std::filesystem::create_directories(t::TempHome() / ".vscode");
  auto s = make();
  EXPECT_EQ(BodyJSON(Serve(*s, "GET", "/api/mcp"))["detected_editors"], json::Json({"vscode"}));
}

TEST_F(MCPHandlers, ConfigureAllOrOneEditor) {
  auto s = make({{.Name = "minimax", .APIKey = "mm-key", .Model = "m", .Active = true}});
  struct Case {
    const char* what;
    std::string body;
    // Compared by its size below: five files when all editors are configured, one for a single
    // editor.
    std::vector<const char*> written;
  } cases[] = {
      {"empty body",
       "",
       {".config/crush/crush.json", ".claude.json", ".cursor/mcp.json", ".vscode/mcp.json",
        ".windsurf/mcp.json"}},
      {"not JSON",
       "{editor",
       {".config/crush/crush.json", ".claude.json", ".cursor/mcp.json", ".vscode/mcp.json",
        ".windsurf/mcp.json"}},
      {"one editor", R"({"editor":"claude-code"})", {".claude.json"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes what the previous case wrote, or its files would be counted again. The provider key
    // is still expected afterwards, since it lives in the running server.
    SetUp();
    auto w = Serve(*s, "POST", "/api/mcp/configure", c.body);
    ASSERT_EQ(w.status(), 200) << w.body();
    EXPECT_EQ(w.body(), "{\"status\":\"ok\"}\n");
    size_t found = 0;
    for (const char* f : {".config/crush/crush.json", ".claude.json", ".cursor/mcp.json",
                          ".vscode/mcp.json", ".windsurf/mcp.json"}) {
      found += std::filesystem::exists(t::TempHome() / f);
    }
    EXPECT_EQ(found, c.written.size());
    // Readable in all the cases, as the single editor chosen is the one that owns this file.
    auto claude = json::Parse(t::ReadFile(t::TempHome() / ".claude.json"));
    ASSERT_TRUE(claude);
    EXPECT_EQ((*claude)["mcpServers"]["minimax-web-search"]["env"]["MINIMAX_API_KEY"], "mm-key");
    // The version under "all" is recorded when all editors are configured. With one file written
    // it must be empty, with five it must be set.
    EXPECT_EQ(mcp::GetInstalledVersion("all").empty(), c.written.size() == 1);
  }
}

TEST_F(MCPHandlers, ConfigureErrors) {
  auto s = make();
  auto w = Serve(*s, "POST", "/api/mcp/configure", R"({"editor":"emacs"})");
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(BodyJSON(w)["error"],
            "unknown editor: emacs (supported: crush, claude-code, cursor, vscode, windsurf)");
  // Valid JSON, but an array where an object is needed. The request must fail and leave the user's
  // file as it was, which the last read confirms.
  t::WriteFile(t::TempHome() / ".claude.json", "[]");
  w = Serve(*s, "POST", "/api/mcp/configure");
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(BodyJSON(w)["error"].get<std::string>().rfind("MCP config errors: claude: ", 0), 0u);
  EXPECT_EQ(t::ReadFile(t::TempHome() / ".claude.json"), "[]");
  // JSON that does not decode is refused with the decoder's text, not taken for "all".
  struct Refused {
    const char* body;
    const char* error;  // the decoder's text holds it
  } refused[] = {
      {R"({"editor": 123})", "editor"},
      {R"({"editor": ["claude-code"]})", "editor"},
      {"[]", "array"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.body);
    // Clears the "[]" file written above and anything the failed request left behind; otherwise
    // the checks that no file exists would fail.
    SetUp();
    w = Serve(*s, "POST", "/api/mcp/configure", c.body);
    EXPECT_EQ(w.status(), 400);
    EXPECT_NE(BodyJSON(w).value("error", "").find(c.error), std::string::npos) << w.body();
    for (const char* f : {".config/crush/crush.json", ".claude.json", ".cursor/mcp.json",
                          ".vscode/mcp.json", ".windsurf/mcp.json"}) {
      EXPECT_FALSE(std::filesystem::exists(t::TempHome() / f)) << f;
    }
    EXPECT_TRUE(mcp::GetInstalledVersion("all").empty());
  }
  w = Serve(*s, "GET", "/api/mcp/configure");
  EXPECT_EQ(w.status(), 405);
  EXPECT_EQ(w.body(), "{\"error\":\"POST only\"}\n");
}

TEST_F(MCPHandlers, Probe) {
  // Plays the server's side of the MCP handshake: one line read for the initialize request, then
  // two for the initialized notification and the tools/list request. The ids 1 and 2 must match
  // the requests. It then sleeps, so the process is still alive when the probe has its answer and
  // has to be ended.
  t::WriteScript(bin_.path() / "tiny-mcp", R"(
read -r l
echo '{"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18","serverInfo":{"name":"tiny","version":"2"}}}'
read -r l
read -r l
echo '{"jsonrpc":"2.0","id":2,"result":{"tools":[{"name":"t1","description":"d","inputSchema":{"type":"object"}}]}}'
exec sleep 30
)");
  t::WriteFile(t::TempHome() / ".orvex/mcp-registry.yaml",
               "servers:\n    - name: tiny\n      command: tiny-mcp\n      args: []\n");
  auto s = make();
  // Created before the probe so that NoneLeft can tell whether the sleeping script outlived the
  // request.
  t::EnvTag tag;
  auto w = Serve(*s, "POST", "/api/mcp/probe", R"({"name":"tiny"})");
  ASSERT_EQ(w.status(), 200) << w.body();
  auto j = BodyJSON(w);
  EXPECT_EQ(j["ok"], true) << w.body();
  EXPECT_EQ(j["server_name"], "tiny");
  EXPECT_EQ(j["server_version"], "2");
  EXPECT_EQ(j["protocol_version"], "2025-06-18");
  // The input schema is left out of the listed tools; it counts only towards schema_tokens.
  EXPECT_EQ(j["tools"], json::Json::parse(R"([{"name":"t1","description":"d"}])"));
  EXPECT_EQ(j["schema_tokens"], 4);  // {"type":"object"}: 17 / 4
  EXPECT_EQ(j["error"], "");
  EXPECT_TRUE(j["elapsed_ms"].is_number_integer());
  // Checked on the raw text, because comparing parsed objects says nothing about the order of the
  // fields.
  EXPECT_EQ(w.body().rfind(R"({"name":"tiny","ok":true,"protocol_version")", 0), 0u) << w.body();
  EXPECT_TRUE(tag.NoneLeft());

  struct Case {
    const char* body;
    int status;
    const char* error;
  } cases[] = {
      {"{}", 400, "name is required"},
      {R"({"name":"nope"})", 404, "unknown MCP server: nope"},
      {R"({"name":5})", 400, "json: cannot unmarshal number into field name of type string"},
  };
  for (const auto& c : cases) {
    auto e = Serve(*s, "POST", "/api/mcp/probe", c.body);
    EXPECT_EQ(e.status(), c.status) << c.body;
    EXPECT_EQ(BodyJSON(e)["error"], c.error) << c.body;
  }
  EXPECT_EQ(Serve(*s, "GET", "/api/mcp/probe").status(), 405);
}

// MCP and language-server probes count against one cap of servers started to be probed.
TEST_F(MCPHandlers, ProbesShareOneCap) {
  // No tiny-mcp script is written here, as the request must be refused before the command is
  // started.
  t::WriteFile(t::TempHome() / ".orvex/mcp-registry.yaml",
               "servers:\n    - name: tiny\n      command: tiny-mcp\n      args: []\n");
  auto s = make();
  // Keeps the slots taken: a slot is given back when its object is destroyed. The count check
  // after the loop also shows that no earlier probe in this process kept one.
  std::vector<process::Limiter::Slot> held;
  while (auto slot = jsonrpc::ProbeSlots().TryAcquire()) held.push_back(std::move(slot));
  ASSERT_EQ(held.size(), jsonrpc::kMaxProbes);
  for (const auto& [path, body] : {std::pair{"/api/mcp/probe", R"({"name":"tiny"})"},
                                   std::pair{"/api/lsp/probe", R"({"name":"clangd"})"}}) {
    auto w = Serve(*s, "POST", path, body);
    EXPECT_EQ(w.status(), 429) << path;
    EXPECT_EQ(BodyJSON(w)["error"], "too many probes running (limit 4)") << path;
  }
  // One freed slot is enough to let the next probe in.
  held.pop_back();
  auto w = Serve(*s, "POST", "/api/lsp/probe", R"({"name":"clangd"})");
  EXPECT_EQ(w.status(), 200) << w.body();
}

}  // namespace
}  // namespace orvex::api
