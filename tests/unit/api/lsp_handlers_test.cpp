/*
 * Drives the language-server endpoints (list, health, install, auto-install, editor-config and
 * probe) against one server per test, with stub programs on PATH. SetUp lets the startup scan
 * finish on an empty PATH, clears stored state under the home directory, and only then writes the
 * stubs, so what a test sees comes from its own requests. Most tests are tables of request bodies
 * with the expected status and JSON. The home directory is shared between tests, so those that put
 * markers or links in it remove them again or clear them before use.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "api/server.h"
#include "server_fixture.h"
#include "support/processes.h"
#include "support/temp_home.h"

namespace orvex::api {
namespace {

namespace t = orvex::testing;
using testing::BodyJSON;
using testing::Serve;
using ::testing::HasSubstr;

// Stub programs on PATH: npm that logs its arguments, gopls and docker-langserver.
class LSPHandlers : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      t::ScopedPath empty(bin_.str());  // the start-up scan finds nothing and runs nothing
      s_ = Server::NewServer(config::Default());
      s_->Scan();  // it runs in the background: let it end before the stubs appear
    }
    // The registry and the receipts lie outside bin_ and could remain from an earlier test. A
    // leftover receipt would add a "version" to the list, which ListAndHealth first expects
    // without one.
    std::filesystem::remove(registry_);
    std::filesystem::remove_all(t::TempHome() / ".orvex/receipts");
    log_ = (bin_.path() / "npm.log").string();
    // "$*" joins the arguments with spaces, so a run is logged as "install -g
    // yaml-language-server".
    t::WriteScript(bin_.path() / "npm", "echo \"$*\" >> '" + log_ + "'\n");
    t::WriteScript(bin_.path() / "gopls", "echo 'golang.org/x/tools/gopls v0.16.1'\n");
    t::WriteScript(bin_.path() / "docker-langserver", "exit 0\n");
    // Set only after the block above has ended, so the two PATH changes do not overlap. The stub
    // directory comes first and wins over the host's programs; the system directories supply tools
    // such as cat, which the clangd stub uses.
    path_.emplace(bin_.str() + ":/usr/bin:/bin");
  }
  void TearDown() override { std::filesystem::remove(registry_); }

  http::ResponseRecorder post(const std::string& target, const std::string& body) {
    return Serve(*s_, "POST", target, body);
  }

  std::filesystem::path registry_ = t::TempHome() / ".orvex/lsp-registry.yaml";
  t::TempDir bin_;
  std::string log_;
  // Optional because the change must begin partway through SetUp, not when the fixture is built.
  std::optional<t::ScopedPath> path_;
  // Declared last and so destroyed first, while the PATH setting and the stub directory still
  // exist.
  std::unique_ptr<Server> s_;
};

// The order of requests matters: the first list has no version for gopls, the health request runs
// gopls to learn it, and the second list then shows it.
TEST_F(LSPHandlers, ListAndHealth) {
  t::WriteFile(registry_, "servers:\n    - name: extra\n      language: x\n      command: gopls\n");
  auto w = Serve(*s_, "GET", "/api/lsp");
  ASSERT_EQ(w.status(), 200);
  auto list = BodyJSON(w)["servers"];
  ASSERT_EQ(list.size(), 17u);
  EXPECT_EQ(list[0], (json::Json{{"name", "gopls"},
                                 {"language", "go"},
                                 {"command", "gopls"},
                                 {"install_cmd", "go install golang.org/x/tools/gopls@latest"},
                                 {"installed", true}}));
  EXPECT_THAT(w.body(), HasSubstr("{\"name\":\"gopls\",\"language\":\"go\",\"command\""));

  w = Serve(*s_, "GET", "/api/lsp/health");
  ASSERT_EQ(w.status(), 200);
  auto rows = BodyJSON(w)["servers"];
  ASSERT_EQ(rows.size(), 17u);
  // An unknown name gives a null value, so a missing server shows up as a failed comparison.
  auto row = [&](const std::string& name) {
    for (const auto& r : rows) {
      if (r["name"] == name) return r;
    }
    return json::Json();
  };
  EXPECT_EQ(row("gopls"), (json::Json{{"name", "gopls"},
                                      {"language", "go"},
                                      {"installed", true},
                                      {"healthy", true},
                                      {"detail", "golang.org/x/tools/gopls v0.16.1"}}));
  // This stub prints nothing, so the detail says where the program was found. The server's name
  // and its command differ here.
  EXPECT_EQ(row("dockerfile-language-server")["detail"],
            "installed at " + bin_.str() + "/docker-langserver");
  EXPECT_EQ(row("pyright")["detail"], "command \"pyright\" not found in PATH");
  EXPECT_EQ(row("pyright")["healthy"], false);
  // The registry entry uses the gopls command, so it counts as installed, but no health check is
  // known for the name "extra", so it is not healthy.
  EXPECT_EQ(row("extra"), (json::Json{{"name", "extra"},
                                      {"language", "x"},
                                      {"installed", true},
                                      {"healthy", false},
                                      {"detail", "unknown server"}}));
  // The version check wrote the receipt the list shows.
  EXPECT_EQ(BodyJSON(Serve(*s_, "GET", "/api/lsp"))["servers"][0]["version"],
            "golang.org/x/tools/gopls v0.16.1");
}

// A name that cannot be installed is still a valid request: it answers 200 with "success" false.
// 400 is kept for a body that does not parse or has no usable name.
TEST_F(LSPHandlers, Install) {
  struct Case {
    std::string method, body;
    int status;
    json::Json want;  // null: only the status is checked
  };
  const Case cases[] = {
      {"GET", "", 405, {{"error", "POST only"}}},
      {"POST", "{}", 400, {{"error", "name is required"}}},
      {"POST", "{\"name\":\"\"}", 400, {{"error", "name is required"}}},
      {"POST", "{\"name\": 3}", 400, nullptr},
      {"POST", "not json", 400, nullptr},
      {"POST", "{\"name\":\"clangd\"}", 200,
       {{"success", false}, {"error", "clangd has no auto-install command, install manually"}}},
      {"POST", "{\"name\":\"nope\"}", 200,
       {{"success", false}, {"error", "unknown LSP server: nope"}}},
      {"POST", "{\"name\":\"yaml-language-server\"}", 200,
       {{"success", true}, {"server", "yaml-language-server"}}},
  };
  for (const auto& c : cases) {
    auto w = Serve(*s_, c.method, "/api/lsp/install", c.body);
    EXPECT_EQ(w.status(), c.status) << c.body;
    if (!c.want.is_null()) {
      EXPECT_EQ(BodyJSON(w), c.want) << c.body;
    }
    // Covers the cases without a fixed answer too: whatever the wording, the error must be a
    // string.
    if (c.status == 400) {
      EXPECT_TRUE(BodyJSON(w)["error"].is_string()) << c.body;
    }
  }
  // The whole log is compared, so npm ran once in all: the refused requests, clangd and the
  // unknown name never reached it.
  EXPECT_EQ(t::ReadFile(log_), "install -g yaml-language-server\n");
}

TEST_F(LSPHandlers, AutoInstallProjectDirectories) {
  const auto home = t::TempHome();
  t::TempDir outside;
  const auto js = home / "projects/web";
  t::WriteFile(js / "package.json", "{}");
  t::WriteFile(home / "projects/file.txt", "");
  // Links are followed before the rule applies: one that leads out of home is outside.
  t::WriteFile(outside.path() / "package.json", "{}");
  // create_symlink throws if the path exists, so links left by an interrupted run are removed
  // first.
  std::filesystem::remove(home / "escape");
  std::filesystem::remove(home / "web-link");
  std::filesystem::create_symlink(outside.path(), home / "escape");
  std::filesystem::create_symlink(js, home / "web-link");
  // The servers expected for a directory holding package.json, in sorted order because names()
  // sorts what it returns.
  const json::Json four = {"typescript-language-server", "vscode-css-language-server",
                           "vscode-html-language-server", "vscode-json-language-server"};
  // Sorting keeps the order of the results out of the comparison.
  auto names = [](const json::Json& results) {
    std::vector<std::string> out;
    for (const auto& r : results) out.push_back(r["name"]);
    std::sort(out.begin(), out.end());
    return json::Json(out);
  };
  struct Case {
    std::string body;
    int status;
    json::Json want;  // the sorted names of "results", null for a null answer, or the error
  };
  // The rule applies to the resolved path: "projects/../projects/web" and a link to it are
  // accepted, while home + "/../" is the parent and is refused. A path inside home that is missing
  // or is a file is not an error but gives null results. The last body sends the JSON escape for a
  // NUL, which becomes a real NUL only once parsed.
  const Case cases[] = {
      {"{\"project_dir\":\"" + js.string() + "\"}", 200, four},
      {"{\"project_dir\":\"" + (home / "projects/../projects/web").string() + "\"}", 200, four},
      {"{\"project_dir\":\"" + home.string() + "\"}", 200, nullptr},
      {"{\"project_dir\":\"" + (home / "no/such/dir").string() + "\"}", 200, nullptr},
      {"{\"project_dir\":\"" + (home / "projects/file.txt").string() + "\"}", 200, nullptr},
      {"{\"project_dir\":\"/\"}", 400, {{"error", "project_dir must be within user home"}}},
      {"{\"project_dir\":\"" + outside.str() + "\"}", 400,
       {{"error", "project_dir must be within user home"}}},
      {"{\"project_dir\":\"" + home.string() + "/../\"}", 400,
       {{"error", "project_dir must be within user home"}}},
      // A sibling whose name starts with the home directory's is outside it.
      {"{\"project_dir\":\"" + home.string() + "x\"}", 400,
       {{"error", "project_dir must be within user home"}}},
      {"{\"project_dir\":\"relative\"}", 400, {{"error", "project_dir must be within user home"}}},
      {"{\"project_dir\":\"" + (home / "escape").string() + "\"}", 400,
       {{"error", "project_dir must be within user home"}}},
      {"{\"project_dir\":\"" + (home / "web-link").string() + "\"}", 200, four},
      {"{\"project_dir\":\"a\\u0000b\"}", 400, {{"error", "invalid project_dir"}}},
  };
  for (const auto& c : cases) {
    auto w = post("/api/lsp/auto-install", c.body);
    EXPECT_EQ(w.status(), c.status) << c.body;
    auto body = BodyJSON(w);
    if (c.status != 200) {
      EXPECT_EQ(body, c.want) << c.body;
    } else if (c.want.is_null()) {
      // Compared as raw text to tell null from an empty array. The case for home itself needs it
      // to hold no project marker.
      EXPECT_EQ(w.body(), "{\"results\":null}\n") << c.body;
    } else {
      EXPECT_EQ(names(body["results"]), c.want) << c.body;
    }
  }
  EXPECT_EQ(Serve(*s_, "GET", "/api/lsp/auto-install").status(), 405);
  std::filesystem::remove(home / "escape");
  std::filesystem::remove(home / "web-link");
}

// No body, no project_dir, an empty one and even text that is not JSON all fall back to home. This
// differs from the install endpoint, which answers 400 to a body it cannot parse.
TEST_F(LSPHandlers, AutoInstallWithoutProjectExaminesHome) {
  const auto marker = t::TempHome() / "Cargo.toml";
  t::WriteFile(marker, "");
  for (const std::string body : {"", "{}", "not json", "{\"project_dir\":\"\"}"}) {
    auto w = post("/api/lsp/auto-install", body);
    ASSERT_EQ(w.status(), 200) << body;
    // rust-analyzer is only reported: nothing was installed, and both command fields are blank.
    EXPECT_EQ(BodyJSON(w)["results"],
              json::Json::array({{{"name", "rust-analyzer"},
                                  {"language", "rust"},
                                  {"command", ""},
                                  {"install_cmd", ""},
                                  {"installed", false}}}))
        << body;
  }
  // Left behind, the marker would make home count as a Rust project and break the null result
  // AutoInstallProjectDirectories expects for it.
  std::filesystem::remove(marker);
}

TEST_F(LSPHandlers, EditorConfig) {
  // Narrows the PATH from SetUp, which includes the system directories; a server found there would
  // add entries to the first case.
  t::ScopedPath onlyStubs(bin_.str());  // servers of the host do not count
  const std::string helixHead =
      "# Generated by Orvex LSP Manager\n# Add to ~/.config/helix/languages.toml\n\n";
  struct Case {
    std::string body;
    int status;
    json::Json want;
  };
  // The request names rust-analyzer before pyright, yet the output has pyright first; the unknown
  // "nope" is dropped without an error, and rust-analyzer is written with an underscore. An
  // unsupported editor answers 500, while "names" given as a string instead of an array answers
  // 400.
  const Case cases[] = {
      // Without names: the installed servers (gopls and docker-langserver on PATH).
      {R"({"editor":"helix"})", 200,
       {{"editor", "helix"},
        {"config", helixHead + "[[language]]\nname = \"go\"\nlanguage-servers = [\"gopls\"]\n\n" +
                       "[[language]]\nname = \"dockerfile\"\n"
                       "language-servers = [\"dockerfile-language-server\"]\n\n"}}},
      // With names: those servers, installed or not, in scan order.
      {R"({"editor":"neovim","names":["rust-analyzer","pyright","nope"]})", 200,
       {{"editor", "neovim"},
        {"config",
         "-- Generated by Orvex LSP Manager\n-- Add to your init.lua or require from lspconfig "
         "setup\nlocal lspconfig = require('lspconfig')\n\nlspconfig.pyright.setup{}\n"
         "lspconfig.rust_analyzer.setup{}\n"}}},
      {R"({"editor":"sublime"})", 500, {{"error", "unsupported editor: sublime"}}},
      {R"({"editor":"vscode","names":"gopls"})", 400, nullptr},
  };
  for (const auto& c : cases) {
    auto w = post("/api/lsp/editor-config", c.body);
    EXPECT_EQ(w.status(), c.status) << c.body;
    if (!c.want.is_null()) {
      EXPECT_EQ(BodyJSON(w), c.want) << c.body;
    }
  }
  EXPECT_EQ(Serve(*s_, "GET", "/api/lsp/editor-config").status(), 405);
}

TEST_F(LSPHandlers, LargeBodies) {
  // 10 << 20 is 10,485,760 characters, so the bodies built from it are a little over 10 MiB. They
  // must be read whole and answered on their content, not refused for their size.
  const std::string longName(10 << 20, 'a');
  auto w = post("/api/lsp/install", "{\"name\":\"" + longName + "\"}");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(BodyJSON(w)["success"], false);

  // No directory can have a name this long, so the path is treated like any missing directory
  // inside home.
  w = post("/api/lsp/auto-install",
           "{\"project_dir\":\"" + t::TempHome().string() + "/" + longName + "\"}");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "{\"results\":null}\n");

  std::string names = "{\"editor\":\"vscode\",\"names\":[";
  // Each round leaves a trailing comma, which the final "gopls" needs to keep the array valid
  // JSON.
  for (int i = 0; names.size() < (10u << 20); ++i) names += "\"name-" + std::to_string(i) + "\",";
  names += "\"gopls\"]}";
  w = post("/api/lsp/editor-config", names);
  EXPECT_EQ(w.status(), 200);
  // Of all those names only gopls is known, so a single recommendation remains.
  EXPECT_EQ(BodyJSON(w)["config"], "{\n  \"recommendations\": [\n    \"golang.go\"\n  ]\n}");

  w = post("/api/lsp/probe", "{\"name\":\"" + longName + "\"}");
  // The probe answers 404 for an unknown server, unlike install, which answers 200 with "success"
  // false.
  EXPECT_EQ(w.status(), 404);
}

// Most cases are settled before a process starts: bad requests give 400 or 404, and a missing
// program gives 200 with "ok" false. Only the last one runs the stub. Its reply is plain ASCII, so
// the shell's character count in ${#body} equals the byte count that Content-Length requires.
TEST_F(LSPHandlers, Probe) {
  // A stub clangd that answers initialize and reads until its input ends.
  t::WriteScript(bin_.path() / "clangd",
                 "body='{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"capabilities\":"
                 "{\"hoverProvider\":true,\"textDocumentSync\":1},"
                 "\"serverInfo\":{\"name\":\"clangd\",\"version\":\"17\"}}}'\n"
                 "printf 'Content-Length: %d\\r\\n\\r\\n%s' \"${#body}\" \"$body\"\n"
                 "cat >/dev/null\n");
  const auto project = t::TempHome() / "proj";
  std::filesystem::create_directories(project);
  const auto file = t::WriteFile(t::TempHome() / "a-file", "");
  // clangd must never be started in a directory outside home reached through a link.
  const auto etcLink = t::TempHome() / "etc-link";
  std::filesystem::remove(etcLink);
  std::filesystem::create_symlink("/etc", etcLink);
  struct Case {
    std::string method, body;
    int status;
    json::Json want;  // null: checked below
  };
  // For pyright the probe looks for "pyright-langserver", whereas the health check looks for
  // "pyright".
  const Case cases[] = {
      {"GET", "", 405, {{"error", "POST only"}}},
      {"POST", "{}", 400, {{"error", "name is required"}}},
      {"POST", R"({"name":"nope"})", 404, {{"error", "unknown LSP server: nope"}}},
      {"POST", R"({"name":"clangd","project_dir":"/"})", 400,
       {{"error", "project_dir must be within user home"}}},
      {"POST", "{\"name\":\"clangd\",\"project_dir\":\"" + etcLink.string() + "\"}", 400,
       {{"error", "project_dir must be within user home"}}},
      {"POST", "{\"name\":\"clangd\",\"project_dir\":\"" + file.string() + "\"}", 400,
       {{"error", "project_dir is not a directory"}}},
      {"POST", R"({"name":"pyright"})", 200,
       {{"name", "pyright"},
        {"ok", false},
        {"server_name", ""},
        {"server_version", ""},
        {"capabilities", json::Json::array()},
        {"error", "command \"pyright-langserver\" not found in PATH"}}},
      {"POST", "{\"name\":\"clangd\",\"project_dir\":\"" + project.string() + "\"}", 200, nullptr},
  };
  for (const auto& c : cases) {
    // Made before the request so that NoneLeft, checked after the reply, covers what the probe
    // started. A new tag per case ties a leftover process to the body that caused it.
    t::EnvTag tag;
    auto w = Serve(*s_, c.method, "/api/lsp/probe", c.body);
    EXPECT_EQ(w.status(), c.status) << c.body;
    auto body = BodyJSON(w);
    if (c.want.is_null()) {
      EXPECT_EQ(body["ok"], true) << body.dump();
      EXPECT_EQ(body["server_name"], "clangd");
      EXPECT_EQ(body["server_version"], "17");
      // Only the names of the capabilities are reported; their values in the stub's reply, true
      // and 1, are dropped.
      EXPECT_EQ(body["capabilities"], json::Json::array({"hoverProvider", "textDocumentSync"}));
      EXPECT_EQ(body["error"], "");
      EXPECT_TRUE(body["elapsed_ms"].is_number_integer());
    } else {
      // Only the 200 answers have the field removed; error bodies are compared whole.
      if (c.status == 200) body.erase("elapsed_ms");  // the time it took varies
      EXPECT_EQ(body, c.want) << c.body;
    }
    EXPECT_TRUE(tag.NoneLeft()) << c.body;
  }
  // Valid JSON that is not an object must be refused as well.
  auto w = post("/api/lsp/probe", "[]");
  EXPECT_EQ(w.status(), 400);
  EXPECT_TRUE(BodyJSON(w)["error"].is_string());
}

}  // namespace
}  // namespace orvex::api
