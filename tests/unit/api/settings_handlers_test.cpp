// The settings endpoints through the server's whole handler chain, against config.yaml, the
// assistant's settings tools, the fake provider and a real sshd.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <thread>
#include <vector>

#include "agent/registry.h"
#include "api/server.h"
#include "base/process.h"
#include "base/strings.h"
#include "config/config.h"
#include "server_fixture.h"
#include "settings/settings.h"
#include "support/fake_provider.h"
#include "support/sshd.h"
#include "support/temp_home.h"

namespace orvex::api {
namespace {

namespace t = orvex::testing;
using testing::BodyJSON;
using testing::Serve;
using namespace std::chrono_literals;

// Tests read this file as raw text to see whether secrets are sealed; config::Load gives them back
// in clear and could not tell.
std::string configFile() { return (t::TempConfigHome() / "orvex" / "config.yaml").string(); }

// Reads the file, not the server's record. A failed load marks the test as failed and returns an
// empty record, so that the caller's comparisons can still run. The error is touched only when the
// expectation fails.
config::OrvexConfig load() {
  auto cfg = config::Load();
  EXPECT_TRUE(cfg.has_value()) << cfg.error().message();
  return cfg ? *cfg : config::OrvexConfig{};
}

// The result refers into cfg, so cfg must outlive it. For a missing name it is a static empty
// provider, which keeps the reference valid after the failure is recorded.
const config::AIProvider& providerOf(const config::OrvexConfig& cfg, std::string_view name) {
  for (const auto& p : cfg.AI.Providers) {
    if (p.Name == name) return p;
  }
  static const config::AIProvider none;
  ADD_FAILURE() << "no provider " << name;
  return none;
}

// json::Encode ends its text with a newline, as the server's answers do, so whole bodies can be
// compared.
std::string errorBody(std::string_view message) {
  return json::Encode(json::Json{{"error", message}});
}

// A server whose record holds an openai key and a saved connection with a password, written
// to config.yaml; starship is not on PATH.
class SettingsHandlers : public ::testing::Test {
 protected:
  void SetUp() override {
    path_.emplace(emptyBin_.str());
    // A start-up file left by an earlier test would change what the starship test finds.
    std::filesystem::remove(t::TempHome() / ".bashrc");
    std::filesystem::remove(t::TempHome() / ".zshrc");
    config::OrvexConfig c = config::Default();
    // Only openai gets a key, so the masking test can expect an empty api_key from each provider
    // it has not given one.
    for (auto& p : c.AI.Providers) {
      if (p.Name == "openai") p.APIKey = "sk-openai-stored";
    }
    // prod has a password and no key file, lab the reverse, so answers are checked with each of
    // the two members left out.
    c.Terminal.SSH = {{"prod", "10.0.0.1", 22, "deploy", "pw-prod-stored", ""},
                      {"lab", "10.0.0.9", 2222, "me", "", "/keys/lab"}};
    s_ = Server::NewServer(c);
    // The file may hold an earlier test's record: write this one.
    ASSERT_TRUE(s_->UpdateConfig([&](config::OrvexConfig& cfg) {
      cfg = c;
      return Ok();
    }));
    // The MiniMax base points at the fake so that no request leaves the machine. The limits are
    // short because the test of a silent provider has to wait one out.
    OutsideEndpoints e;
    e.MiniMaxAPI = "http://127.0.0.1:" + std::to_string(fake_.Port());
    e.ValidateTimeout = 2s;
    e.SSHTestTimeout = 2s;
    s_->SetEndpoints(e);
  }

  http::ResponseRecorder call(const std::string& method, const std::string& target,
                              const json::Json& body) {
    return Serve(*s_, method, target, body.dump());
  }
  // One of the assistant's tools, as the server built them: on its configuration editor.
  // approver answers for the user when the approval policy holds the call (a change of a
  // provider's address or key always asks).
  agent::ToolResponse runTool(const std::string& name, const json::Json& args,
                              agent::Approver* approver = nullptr) {
    EXPECT_NE(s_->AgentRegistry().Get(name), nullptr) << name;
    return s_->AgentRegistry().Execute({{}, approver}, agent::ToolInvocation{"call-1", name,
                                                                             json::Raw{args.dump()}});
  }

  // Members are destroyed in reverse order: the server goes before the fake provider it calls, and
  // the scoped PATH before the directory it names.
  t::TempDir emptyBin_;
  std::optional<t::ScopedPath> path_;
  t::FakeProvider fake_;
  std::unique_ptr<Server> s_;
};

TEST_F(SettingsHandlers, MethodRules) {
  struct Case {
    const char* method;
    const char* path;
    const char* refusal;
  } cases[] = {
      {"GET", "/api/preferences", "PUT only"},
      {"POST", "/api/config/profile", "PUT only"},
      {"GET", "/api/config/provider", "PUT only"},
      {"GET", "/api/providers/validate", "POST only"},
      {"POST", "/api/terminal/settings", "PUT only"},
      {"GET", "/api/starship/apply-theme", "POST only"},
      {"GET", "/api/config/reset", "POST only"},
      {"POST", "/api/ssh/connections", "GET only"},
      {"GET", "/api/ssh/test", "POST only"},
  };
  // The body is a valid empty object, so a refusal here comes from the method and not from
  // decoding.
  for (const auto& c : cases) {
    auto w = Serve(*s_, c.method, c.path, "{}");
    EXPECT_EQ(w.status(), 405) << c.method << " " << c.path;
    EXPECT_EQ(w.body(), errorBody(c.refusal)) << c.method << " " << c.path;
  }
  // The themes take any method.
  EXPECT_EQ(Serve(*s_, "POST", "/api/terminal/themes").status(), 200);
}

// Covers broken syntax, an empty body, an array where an object is needed, and known fields of the
// wrong type. Types are not converted: the port "22" as a string is refused.
TEST_F(SettingsHandlers, BodiesThatDoNotDecode) {
  struct Case {
    const char* method;
    const char* path;
    const char* body;
  } cases[] = {
      {"PUT", "/api/preferences", "{"},
      {"PUT", "/api/preferences", R"({"language": 5})"},
      {"PUT", "/api/config/profile", "not json"},
      {"PUT", "/api/config/profile", "[1,2]"},
      {"PUT", "/api/config/provider", R"({"name": "openai", "active": "yes"})"},
      {"POST", "/api/providers/validate", ""},
      {"PUT", "/api/terminal/settings", R"({"font_size": "big"})"},
      {"POST", "/api/starship/apply-theme", "{"},
      {"POST", "/api/ssh/test", R"({"host": "h", "user": "u", "port": "22"})"},
  };
  // Record and file are kept from before the loop and compared once after it, so a trace left by
  // any of the cases shows.
  config::OrvexConfig before = s_->ConfigSnapshot();
  std::string file = t::ReadFile(configFile());
  for (const auto& c : cases) {
    auto w = Serve(*s_, c.method, c.path, c.body);
    EXPECT_EQ(w.status(), 400) << c.path << " " << c.body;
    // The wording belongs to the decoder, so the test asks only for some message.
    EXPECT_FALSE(BodyJSON(w).value("error", "").empty()) << c.path << " " << c.body;
  }
  EXPECT_EQ(s_->ConfigSnapshot(), before);
  EXPECT_EQ(t::ReadFile(configFile()), file);
}

TEST_F(SettingsHandlers, PreferencesAndProfile) {
  // An empty text counts as not given: the layout stays "azerty" while the language changes.
  auto w = call("PUT", "/api/preferences", {{"language", "en"}, {"keyboard_layout", ""}});
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(w.body(), "{\"status\":\"ok\"}\n");
  EXPECT_EQ(load().Profile.Preferences.Language, "en");
  EXPECT_EQ(load().Profile.Preferences.KeyboardLayout, "azerty");

  // want starts from the saved profile and takes on just the fields each request sends. Comparing
  // whole profiles then catches an update that drops the neighbours of a nested field such as
  // editor.
  config::Profile want = load().Profile;
  w = call("PUT", "/api/config/profile", {{"preferences", {{"editor", "helix"}}}});
  ASSERT_EQ(w.status(), 200) << w.body();
  want.Preferences.Editor = "helix";
  EXPECT_EQ(load().Profile, want);

  w = call("PUT", "/api/config/profile", {{"languages", {"zig"}}, {"name", "Ada"}});
  ASSERT_EQ(w.status(), 200) << w.body();
  // The list that is sent becomes the whole list; it is not added to the old one.
  want.Languages = {"zig"};
  want.Name = "Ada";
  EXPECT_EQ(load().Profile, want);
  EXPECT_EQ(s_->ConfigSnapshot().Profile, want);

  // A value of the wrong type: 500, nothing saved.
  std::string file = t::ReadFile(configFile());
  // The body is an object, so it decodes, and the wrong type of name comes out only when the
  // change is applied: 500 rather than 400. The valid email sent with it must not be saved either.
  w = call("PUT", "/api/config/profile", {{"name", 42}, {"email", "x@y.z"}});
  EXPECT_EQ(w.status(), 500);
  EXPECT_FALSE(BodyJSON(w).value("error", "").empty());
  EXPECT_EQ(t::ReadFile(configFile()), file);
  EXPECT_EQ(s_->ConfigSnapshot().Profile, want);
}

TEST_F(SettingsHandlers, ProviderSaveAnswersAndSealing) {
  struct Case {
    json::Json body;
    int status;
    std::string answer;
  } cases[] = {
      {{{"name", ""}, {"model", "m"}}, 400, errorBody("name required")},
      {{{"name", "nobody"}, {"model", "m"}}, 404, errorBody("provider not found")},
      {{{"name", "openai"}, {"base_url", "ftp://example.com/v1"}}, 400,
       errorBody("base_url must be an http:// or https:// address")},
      {{{"name", "openai"}, {"api_key", "***"}, {"model", ""}}, 200, "{\"status\":\"ok\"}\n"},
      // A line feed would start a header of its own in every request to the provider.
      {{{"name", "openai"}, {"api_key", "k\r\nX-Evil: 1"}}, 400,
       errorBody("api_key holds a control character")},
      {{{"name", "openai"}, {"model", "m\nX-Evil: 1"}}, 400,
       errorBody("model holds a control character")},
  };
  config::OrvexConfig before = load();
  for (const auto& c : cases) {
    auto w = call("PUT", "/api/config/provider", c.body);
    EXPECT_EQ(w.status(), c.status) << c.body.dump();
    EXPECT_EQ(w.body(), c.answer) << c.body.dump();
  }
  // None of them changed anything: "***" keeps the stored key.
  EXPECT_EQ(load(), before);

  auto w = call("PUT", "/api/config/provider",
                {{"name", "zai"}, {"api_key", "sk-zai-new"}, {"model", "glm-5"}, {"active", true}});
  ASSERT_EQ(w.status(), 200) << w.body();
  config::OrvexConfig cfg = load();
  for (const auto& p : cfg.AI.Providers) EXPECT_EQ(p.Active, p.Name == "zai") << p.Name;
  EXPECT_EQ(providerOf(cfg, "zai").APIKey, "sk-zai-new");
  EXPECT_EQ(providerOf(cfg, "zai").Model, "glm-5");
  // Keys are sealed in the file and masked in answers.
  std::string file = t::ReadFile(configFile());
  EXPECT_EQ(file.find("sk-zai-new"), std::string::npos);
  EXPECT_EQ(file.find("sk-openai-stored"), std::string::npos);
  auto providers = BodyJSON(Serve(*s_, "GET", "/api/providers"));
  for (const auto& p : providers["providers"]) {
    bool keyed = p["name"] == "zai" || p["name"] == "openai";
    EXPECT_EQ(p["api_key"], keyed ? "***" : "") << p.dump();
  }
}

TEST_F(SettingsHandlers, ValidateAgainstTheProvider) {
  std::string base = fake_.BaseURL();
  struct Case {
    json::Json body;
    std::optional<t::FakeReply> reply;  // none: the provider is not asked
    int status;
    std::string answer;
    std::string key;  // the key the provider must see
  } cases[] = {
      {{{"name", "openai"}, {"base_url", base}}, std::nullopt, 400, errorBody("api_key required"),
       ""},
      {{{"name", "openai"}, {"api_key", "sk-typed"}, {"base_url", base}},
       t::FakeReply::Text("hello"), 200, "{\"status\":\"valid\"}\n", "sk-typed"},
      {{{"name", "openai"}, {"api_key", "***"}, {"base_url", base + "/"}},
       t::FakeReply::Text("hello"), 200, "{\"status\":\"valid\"}\n", "sk-openai-stored"},
      {{{"name", "openai"}, {"api_key", "bad"}, {"base_url", base}},
       t::FakeReply::Status(401, R"({"error":"no"})"), 401, errorBody("invalid_api_key"), "bad"},
      {{{"name", "openai"}, {"api_key", "bad"}, {"base_url", base}},
       t::FakeReply::Status(403, "forbidden"), 401, errorBody("invalid_api_key"), "bad"},
      {{{"name", "openai"}, {"api_key", "k"}, {"base_url", base}},
       t::FakeReply::Status(429, "slow down"), 502, errorBody("api_error: slow down"), "k"},
      // No stored base for zai: the MiniMax base.
      {{{"name", "zai"}, {"api_key", "k"}}, t::FakeReply::Text("hi"), 200,
       "{\"status\":\"valid\"}\n", "k"},
      {{{"name", "openai"}, {"api_key", "k"}, {"base_url", "file:///etc/passwd"}}, std::nullopt,
       400, errorBody("base_url must be an http:// or https:// address"), ""},
      {{{"name", "openai"}, {"api_key", "k\r\nX-Evil: 1"}, {"base_url", base}}, std::nullopt, 400,
       errorBody("api_key holds a control character"), ""},
      {{{"name", "openai"}, {"api_key", "k"}, {"model", "m\r\nX-Evil: 1"}, {"base_url", base}},
       std::nullopt, 400, errorBody("model holds a control character"), ""},
  };
  std::string file = t::ReadFile(configFile());
  for (const auto& c : cases) {
    size_t asked = fake_.RequestCount();
    if (c.reply) fake_.Push(*c.reply);
    auto w = call("POST", "/api/providers/validate", c.body);
    EXPECT_EQ(w.status(), c.status) << c.body.dump();
    EXPECT_EQ(w.body(), c.answer) << c.body.dump();
    ASSERT_EQ(fake_.RequestCount(), asked + (c.reply ? 1 : 0)) << c.body.dump();
    if (!c.reply) continue;
    auto req = fake_.Requests().back();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.path, "/v1/chat/completions");
    EXPECT_EQ(req.headers.Get("Authorization"), "Bearer " + c.key);
    std::string model = c.body["name"] == "zai" ? "glm" : "gpt-4o";
    EXPECT_EQ(req.json, nlohmann::json::parse(R"({"max_tokens":5,"messages":[{"content":"Hi",)"
                                              R"("role":"user"}],"model":")" +
                                              model + R"(","stream":false})"));
  }
  // Nothing is saved.
  EXPECT_EQ(t::ReadFile(configFile()), file);
}

TEST_F(SettingsHandlers, ValidateUnreachableAndHangingProviders) {
  // A port with no listener, so the connection is refused at once instead of running into the time
  // limit.
  int closed = t::FreePort();
  auto w = call("POST", "/api/providers/validate",
                {{"name", "openai"},
                 {"api_key", "k"},
                 {"base_url", "http://127.0.0.1:" + std::to_string(closed) + "/v1"}});
  EXPECT_EQ(w.status(), 502);
  // The text after this prefix comes from the connection error, so it is left open.
  EXPECT_TRUE(strings::HasPrefix(BodyJSON(w).value("error", ""), "connection failed: Post "))
      << w.body();

  // A provider that does not answer within the time limit.
  fake_.Push(t::FakeReply::Text("late").After(30s));
  // The reply is due after 30 s and ValidateTimeout is 2 s, so the handler must give up first.
  w = call("POST", "/api/providers/validate",
           {{"name", "openai"}, {"api_key", "k"}, {"base_url", fake_.BaseURL()}});
  EXPECT_EQ(w.status(), 502);
  std::string error = BodyJSON(w).value("error", "");
  EXPECT_TRUE(strings::HasPrefix(error, "connection failed: ")) << error;
  // Accepts either wording of a timeout, in any case.
  EXPECT_TRUE(strings::ContainsFold(error, "timed out") || strings::ContainsFold(error, "timeout"))
      << error;
}

// What the loader would refuse at the next start, or a profile has no use for, is answered
// 413 and not saved; a prompt theme or key path that would go into a command line with a
// control character is answered 400.
TEST_F(SettingsHandlers, OversizedAndControlCharacterValues) {
  json::Json many = json::Json::array();
  for (int i = 0; i < 100001; ++i) many.push_back("fr");
  struct Case {
    const char* method;
    const char* path;
    json::Json body;
    int status;
    std::string error;
  } cases[] = {
      {"PUT", "/api/config/profile", {{"languages", many}}, 413,
       "profile.languages: more than 64 entries"},
      {"PUT", "/api/config/profile", {{"name", std::string(1 << 20, 'n')}}, 413,
       "profile.name: longer than 4096 bytes"},
      {"PUT", "/api/terminal/settings", {{"font_family", std::string(5000, 'f')}}, 413,
       "terminal.font_family: longer than 4096 bytes"},
      {"POST", "/api/starship/apply-theme", {{"theme", "zerotwo\n[x]"}}, 400,
       "theme holds a control character"},
      {"POST", "/api/ssh/test", {{"host", "h"}, {"user", "u"}, {"key_path", "/k\n-oX=y"}}, 400,
       "key_path holds a control character"},
  };
  config::OrvexConfig before = s_->ConfigSnapshot();
  std::string file = t::ReadFile(configFile());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto w = Serve(*s_, c.method, c.path, c.body.dump());
    EXPECT_EQ(w.status(), c.status) << w.body().substr(0, 200);
    EXPECT_EQ(BodyJSON(w).value("error", ""), c.error);
  }
  EXPECT_EQ(s_->ConfigSnapshot(), before);
  EXPECT_EQ(t::ReadFile(configFile()), file);
  EXPECT_EQ(load(), before);
  EXPECT_FALSE(std::filesystem::exists(t::TempConfigHome() / "orvex" / "starship"));
}

TEST_F(SettingsHandlers, TerminalThemesAndSettings) {
  auto themes = BodyJSON(Serve(*s_, "GET", "/api/terminal/themes"))["themes"];
  ASSERT_EQ(themes.size(), config::TerminalThemes().size());
  for (const auto& th : themes) {
    // Looked up by id, so the order of the themes in the answer is not fixed by this test.
    EXPECT_EQ(th["name"], config::TerminalThemes().at(th["id"].get<std::string>()).Name);
  }

  // The cases build on one another through the saved record: 16 and nord from the first must
  // survive the next two. Sizes 80 and 0 are ignored and still answered with 200. An unknown theme
  // is stored as sent, while the answer carries the Default colours.
  struct Case {
    json::Json body;
    int64_t size;
    std::string stored, answered;
  } cases[] = {
      {{{"font_size", 16}, {"theme", "nord"}}, 16, "nord", "Nord"},
      {{{"font_size", 80}}, 16, "nord", "Nord"},
      {{{"font_size", 0}, {"font_family", "Fira Code"}}, 16, "nord", "Nord"},
      {{{"theme", "no-such-theme"}}, 16, "no-such-theme", "Default"},
  };
  for (const auto& c : cases) {
    auto w = call("PUT", "/api/terminal/settings", c.body);
    ASSERT_EQ(w.status(), 200) << w.body();
    auto j = BodyJSON(w);
    EXPECT_EQ(j["status"], "ok");
    EXPECT_EQ(j["theme"]["Name"], c.answered) << c.body.dump();
    EXPECT_EQ(load().Terminal.FontSize, c.size) << c.body.dump();
    EXPECT_EQ(load().Terminal.Theme, c.stored) << c.body.dump();
  }
  // The family came with the third case, and the fourth, which sent none, must not clear it.
  EXPECT_EQ(load().Terminal.FontFamily, "Fira Code");
  // The theme's keys are the field names, in their order.
  auto w = call("PUT", "/api/terminal/settings", {{"theme", "dracula"}});
  // Searched in the raw text, because parsing into Json would sort the keys and lose the order
  // being checked.
  EXPECT_NE(w.body().find(R"("theme":{"Name":"Dracula","Background":"#282A36","Foreground")"),
            std::string::npos)
      << w.body();
}

TEST_F(SettingsHandlers, ApplyStarshipThemeTwice) {
  t::WriteFile(t::TempHome() / ".bashrc", "# mine\n");
  std::string toml = (t::TempConfigHome() / "orvex" / "starship" / "starship.toml").string();
  // The second round must give the same answer and must not add the export to .bashrc again.
  for (int i = 0; i < 2; ++i) {
    auto w = call("POST", "/api/starship/apply-theme", {{"theme", "mytheme"}});
    ASSERT_EQ(w.status(), 200) << w.body();
    EXPECT_EQ(w.body(), json::Encode(json::Json{{"config", toml}, {"status", "ok"}}));
  }
  // The user's own line stays first, and the block appears once after a blank line although the
  // theme was applied twice.
  EXPECT_EQ(t::ReadFile(t::TempHome() / ".bashrc"),
            "# mine\n\n# Orvex Starship config\nexport STARSHIP_CONFIG=" + toml + "\n");
  // mytheme is not a known preset, so the file gets the plain one, while the configuration keeps
  // the name as it was sent.
  EXPECT_EQ(t::ReadFile(toml), settings::StarshipPreset("plain"));
  EXPECT_EQ(load().Terminal.PromptTheme, "mytheme");

  // No theme: the stored one.
  ASSERT_TRUE(s_->UpdateConfig([](config::OrvexConfig& cfg) {
    cfg.Terminal.PromptTheme = "charm";
    return Ok();
  }));
  // object() is sent as {}, an object without a theme; a default Json would be sent as null.
  ASSERT_EQ(call("POST", "/api/starship/apply-theme", json::Json::object()).status(), 200);
  EXPECT_EQ(t::ReadFile(toml), settings::StarshipPreset("charm"));
  EXPECT_EQ(load().Terminal.PromptTheme, "charm");
}

TEST_F(SettingsHandlers, ResetForgetsKeysAndConnections) {
  auto w = Serve(*s_, "POST", "/api/config/reset");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(w.body(), "{\"status\":\"ok\"}\n");
  // SetUp stored a key and two connections, so equality with the defaults shows that they are
  // gone, here from the file and below from memory.
  EXPECT_EQ(load(), config::Default());
  EXPECT_EQ(s_->ConfigSnapshot(), config::Default());
}

TEST_F(SettingsHandlers, SSHConnectionsAreMaskedAndSealed) {
  auto w = Serve(*s_, "GET", "/api/ssh/connections");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(w.body(),
            R"({"connections":[{"name":"prod","host":"10.0.0.1","port":22,"user":"deploy",)"
            R"("password":"***"},{"name":"lab","host":"10.0.0.9","port":2222,"user":"me",)"
            R"("key_path":"/keys/lab"}]})"
            "\n");
  EXPECT_EQ(t::ReadFile(configFile()).find("pw-prod-stored"), std::string::npos);
  EXPECT_EQ(load().Terminal.SSH[0].Password, "pw-prod-stored");

  // The list is the live record, which the assistant's tools change too: a connection the
  // assistant added shows at once.
  auto r = runTool("manage_ssh", {{"action", "add"}, {"name", "new"}, {"host", "h"}, {"user", "u"}});
  ASSERT_FALSE(r.IsError) << r.Content;
  auto list = BodyJSON(Serve(*s_, "GET", "/api/ssh/connections"))["connections"];
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[2]["name"], "new");

  ASSERT_TRUE(s_->UpdateConfig([](config::OrvexConfig& cfg) {
    cfg.Terminal.SSH.clear();
    return Ok();
  }));
  EXPECT_EQ(Serve(*s_, "GET", "/api/ssh/connections").body(), "{\"connections\":null}\n");
}

// Both lists of saved connections are the live record: a change that another process
// saved shows in both, passwords masked alike.
TEST_F(SettingsHandlers, BothConnectionListsShowTheSameRecord) {
  config::OrvexConfig other = load();
  other.Terminal.SSH.push_back({"elsewhere", "10.0.0.7", 2200, "op", "pw-elsewhere", ""});
  ASSERT_TRUE(config::Save(other));
  auto connections = BodyJSON(Serve(*s_, "GET", "/api/ssh/connections"))["connections"];
  auto sessions = BodyJSON(Serve(*s_, "GET", "/api/terminal/sessions"))["ssh"];
  ASSERT_EQ(connections.size(), 3u) << connections.dump();
  EXPECT_EQ(connections, sessions);
  EXPECT_EQ(connections[2]["name"], "elsewhere");
  EXPECT_EQ(connections[2]["password"], "***");
  EXPECT_EQ(s_->ConfigSnapshot().Terminal.SSH[2].Password, "pw-elsewhere");
}

// A config.yaml that no longer loads (a hand edit gone wrong) is never written over, by the
// console or the assistant: changes are refused until it loads again.
TEST_F(SettingsHandlers, AFileThatDoesNotLoadIsNotWrittenOver) {
  const std::string broken = "profile:\n    name: [unclosed\n";
  t::WriteFile(configFile(), broken);
  auto w = call("PUT", "/api/preferences", {{"language", "en"}});
  EXPECT_EQ(w.status(), 409) << w.body();
  EXPECT_TRUE(strings::HasPrefix(BodyJSON(w).value("error", ""), "parsing config: yaml: "))
      << w.body();
  auto r = runTool("set_provider", {{"name", "openai"}, {"model", "m"}});
  EXPECT_TRUE(r.IsError);
  EXPECT_TRUE(strings::HasPrefix(r.Content, "cannot parse config: yaml: ")) << r.Content;
  EXPECT_EQ(t::ReadFile(configFile()), broken);
  // Reads go on from the record that loaded last.
  EXPECT_EQ(BodyJSON(Serve(*s_, "GET", "/api/providers"))["providers"].size(),
            config::Default().AI.Providers.size());

  ASSERT_TRUE(config::Save(config::Default()));
  w = call("PUT", "/api/preferences", {{"language", "en"}});
  EXPECT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(load().Profile.Preferences.Language, "en");
}

TEST_F(SettingsHandlers, SSHTestNeedsHostAndUser) {
  // A missing field and an empty one are refused alike, and a valid port does not make up for
  // either.
  for (json::Json body : {json::Json{{"host", "h"}}, json::Json{{"user", "u"}},
                          json::Json{{"host", ""}, {"user", "u"}, {"port", 22}}}) {
    auto w = call("POST", "/api/ssh/test", body);
    EXPECT_EQ(w.status(), 400) << body.dump();
    EXPECT_EQ(w.body(), errorBody("host and user are required")) << body.dump();
  }
  // ssh would read a host that begins with a dash as an option, so it is refused with 400 instead
  // of being reported as a failed login.
  auto w = call("POST", "/api/ssh/test", {{"host", "-oProxyCommand=x"}, {"user", "u"}});
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body(), errorBody("invalid ssh config: host may not begin with \"-\""));
}

// A password goes to ssh through sshpass and its environment, never on a command line; the
// masked one is the saved connection's. A real account with a known password cannot be set
// up here, so ssh is a stand-in that asks for a password on its terminal the way ssh does.
TEST_F(SettingsHandlers, SSHTestWithAPassword) {
  t::TempDir bin;
  t::ScopedPath path(bin.str() + ":" + path_->old());
  if (!process::LookPath("sshpass")) GTEST_SKIP() << "sshpass is not installed";
  auto seen = bin.path() / "seen";
  t::WriteScript(bin.path() / "ssh",
                 "tr '\\0' ' ' < /proc/$PPID/cmdline >> " + seen.string() + "\necho \"$@\" >> " +
                     seen.string() +
                     "\nprintf \"u@h's password: \" > /dev/tty\nIFS= read -r pw < /dev/tty\n"
                     "[ \"$pw\" = pw-prod-stored ] && exit 0\n"
                     "echo 'Permission denied, please try again.' >&2\nexit 255\n");
  struct Case {
    json::Json body;
    bool success;
  } cases[] = {
      {{{"name", "prod"}, {"host", "10.0.0.1"}, {"user", "deploy"}, {"password", "***"}}, true},
      {{{"host", "10.0.0.1"}, {"user", "deploy"}, {"password", "pw-prod-stored"}}, true},
      {{{"host", "10.0.0.1"}, {"user", "deploy"}, {"password", "wrong"}}, false},
  };
  for (const auto& c : cases) {
    auto j = BodyJSON(call("POST", "/api/ssh/test", c.body));
    EXPECT_EQ(j["success"], c.success) << c.body.dump() << " " << j.dump();
    if (!c.success) {
      EXPECT_EQ(j["message"], "SSH connection to deploy@10.0.0.1:22 failed: Permission denied, "
                              "please try again.");
    }
  }
  std::string cmdlines = t::ReadFile(seen);
  EXPECT_NE(cmdlines.find("sshpass -e ssh"), std::string::npos) << cmdlines;
  EXPECT_EQ(cmdlines.find("pw-prod"), std::string::npos) << cmdlines;
  EXPECT_EQ(cmdlines.find("BatchMode"), std::string::npos) << cmdlines;
}

// The assistant's settings tools change the configuration through the server's editor, as
// the console does: the console's next change is applied on top of theirs, and reads of the
// configuration show their changes.
// ---- versions: two console windows ----

http::ResponseRecorder withIfMatch(Server& s, const std::string& method, const std::string& target,
                                   const json::Json& body, const std::string& ifMatch) {
  http::Request r(method, target, body.dump());
  r.headers().Set("If-Match", ifMatch);
  http::ResponseRecorder w;
  s.ServeHTTP(r, w);
  return w;
}

// The reads carry the version of what they show; every save route refuses a save based on an
// older version (409 "changed elsewhere") and changes nothing, while a save without If-Match
// is made as before.
TEST_F(SettingsHandlers, SavesBasedOnAnOlderVersionAreRefused) {
  auto read = Serve(*s_, "GET", "/api/config");
  const std::string etag = read.headers().Get("ETag");
  ASSERT_EQ(etag.size(), 18u) << etag;
  EXPECT_EQ(Serve(*s_, "GET", "/api/providers").headers().Get("ETag"), etag);
  EXPECT_EQ(Serve(*s_, "GET", "/api/ssh/connections").headers().Get("ETag"), etag);

  // Window A saves first, on the version it read.
  auto a = withIfMatch(*s_, "PUT", "/api/config/profile", {{"name", "From A"}}, etag);
  ASSERT_EQ(a.status(), 200) << a.body();
  const std::string after = a.headers().Get("ETag");
  EXPECT_NE(after, etag);
  EXPECT_EQ(Serve(*s_, "GET", "/api/config").headers().Get("ETag"), after);

  // Window B, still on the first version: every save is told, nothing lands.
  const std::string file = t::ReadFile(configFile());
  struct Case {
    const char* method;
    const char* path;
    json::Json body;
  } cases[] = {
      {"PUT", "/api/config/profile", {{"name", "From B"}, {"email", "b@example.com"}}},
      {"PUT", "/api/preferences", {{"language", "en"}}},
      {"PUT", "/api/config/provider", {{"name", "openai"}, {"model", "from-b"}}},
      {"PUT", "/api/terminal/settings", {{"font_size", 20}}},
      {"POST", "/api/starship/apply-theme", {{"theme", "charm"}}},
      {"POST", "/api/config/reset", json::Json::object()},
  };
  for (const auto& c : cases) {
    auto w = withIfMatch(*s_, c.method, c.path, c.body, etag);
    EXPECT_EQ(w.status(), 409) << c.path;
    EXPECT_EQ(w.body(), errorBody("changed elsewhere")) << c.path;
  }
  EXPECT_EQ(t::ReadFile(configFile()), file);
  EXPECT_FALSE(std::filesystem::exists(t::TempConfigHome() / "orvex/starship/starship.toml"));
  EXPECT_EQ(s_->ConfigSnapshot().Profile.Name, "From A");

  // On the current version each of them lands, and answers the next version.
  std::string current = after;
  for (const auto& c : cases) {
    auto w = withIfMatch(*s_, c.method, c.path, c.body, current);
    ASSERT_EQ(w.status(), 200) << c.path << " " << w.body();
    current = w.headers().Get("ETag");
    EXPECT_EQ(Serve(*s_, "GET", "/api/config").headers().Get("ETag"), current) << c.path;
  }
  // Without If-Match: as before.
  ASSERT_EQ(call("PUT", "/api/config/profile", {{"name", "No version"}}).status(), 200);
  EXPECT_EQ(load().Profile.Name, "No version");
}

TEST_F(SettingsHandlers, IfMatchForms) {
  const std::string etag = Serve(*s_, "GET", "/api/config").headers().Get("ETag");
  const std::string bare = etag.substr(1, etag.size() - 2);
  struct Case {
    std::string header;
    int status;
  } cases[] = {
      {"*", 200},
      {"\"0000000000000000\", " + etag, 200},  // one of a list
      {"W/" + etag, 409},                         // weak tags never match
      {"\"0000000000000000\"", 409},
      {"\"\"", 409},
      {bare, 400},
      {"\"unterminated", 400},
      {etag + " " + etag, 400},
      {etag + ",", 400},
      {",", 400},
      {"", 400},
  };
  for (const auto& c : cases) {
    // Each case starts on the current version, so that only the header decides.
    std::string header = c.header;
    if (c.status == 200) {
      const std::string now = Serve(*s_, "GET", "/api/config").headers().Get("ETag");
      for (auto at = header.find(etag); at != std::string::npos; at = header.find(etag, at + 1)) {
        header.replace(at, etag.size(), now);
      }
    }
    auto w = withIfMatch(*s_, "PUT", "/api/config/profile", {{"email", "x@example.com"}}, header);
    EXPECT_EQ(w.status(), c.status) << "If-Match: " << header << " " << w.body();
  }
}

// A change by the assistant's tools moves the version too: a window's form from before it is
// refused instead of putting back what the tool changed.
TEST_F(SettingsHandlers, AToolChangeIsNotUndoneByAStaleWindow) {
  const std::string etag = Serve(*s_, "GET", "/api/providers").headers().Get("ETag");
  auto r = runTool("set_provider", {{"name", "openai"}, {"model", "gpt-from-tool"}});
  ASSERT_FALSE(r.IsError) << r.Content;
  auto w = withIfMatch(*s_, "PUT", "/api/config/provider", {{"name", "openai"}, {"model", "gpt-4o"}},
                       etag);
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(providerOf(load(), "openai").Model, "gpt-from-tool");
}

// Approves every call it is asked about, as the user at the card would.
struct Approving : agent::Approver {
  agent::ApprovalAnswer Ask(const agent::ApprovalRequest&, std::stop_token) override {
    ++asked;
    return {true, "user"};
  }
  int asked = 0;
};

TEST_F(SettingsHandlers, ToolChangesSurviveConsoleChanges) {
  Approving user;
  auto r = runTool("set_provider",
                   {{"name", "openai"}, {"model", "gpt-from-tool"}, {"api_key", "sk-from-tool"}},
                   &user);
  ASSERT_FALSE(r.IsError) << r.Content;
  r = runTool("set_provider", {{"name", "custom"}, {"base_url", "http://127.0.0.1:1"}}, &user);
  ASSERT_FALSE(r.IsError) << r.Content;
  // Both changed a key or an address: both were asked about.
  EXPECT_EQ(user.asked, 2);
  // Without anyone to ask, such a change is not made.
  r = runTool("set_provider", {{"name", "custom"}, {"base_url", "http://127.0.0.1:2"}});
  EXPECT_TRUE(r.IsError);
  EXPECT_TRUE(r.Content.starts_with("needs approval: set_provider")) << r.Content;

  auto w = call("PUT", "/api/preferences", {{"language", "en"}});
  ASSERT_EQ(w.status(), 200) << w.body();
  w = call("PUT", "/api/config/provider", {{"name", "custom"}, {"model", "from-console"}});
  ASSERT_EQ(w.status(), 200) << w.body();  // the tool's new provider is known

  config::OrvexConfig cfg = load();
  EXPECT_EQ(cfg.Profile.Preferences.Language, "en");
  EXPECT_EQ(providerOf(cfg, "openai").Model, "gpt-from-tool");
  EXPECT_EQ(providerOf(cfg, "openai").APIKey, "sk-from-tool");
  EXPECT_EQ(providerOf(cfg, "custom").Model, "from-console");
  EXPECT_EQ(providerOf(cfg, "custom").BaseURL, "http://127.0.0.1:1");
  EXPECT_EQ(t::ReadFile(configFile()).find("sk-from-tool"), std::string::npos);
  EXPECT_EQ(s_->ConfigSnapshot(), cfg);

  // A tool change after the console's shows on the next read.
  r = runTool("manage_ssh", {{"action", "remove"}, {"name", "prod"}});
  ASSERT_FALSE(r.IsError) << r.Content;
  auto seen = BodyJSON(Serve(*s_, "GET", "/api/config"));
  ASSERT_EQ(seen["terminal"]["ssh"].size(), 1u) << seen.dump();
  EXPECT_EQ(seen["terminal"]["ssh"][0]["name"], "lab");
  EXPECT_EQ(seen["profile"]["preferences"]["language"], "en");
  auto providers = BodyJSON(Serve(*s_, "GET", "/api/providers"))["providers"];
  EXPECT_TRUE(std::any_of(providers.begin(), providers.end(),
                          [](const json::Json& p) { return p["model"] == "gpt-from-tool"; }));
}

// The assistant's tools and the console change the file at the same time: every change of
// either lands.
TEST_F(SettingsHandlers, ToolsAndConsoleAtOnceLoseNothing) {
  constexpr int kEach = 8;
  std::vector<std::thread> threads;
  std::vector<int> consoleStatus(kEach);
  std::vector<agent::ToolResponse> toolAnswers(kEach);
  for (int i = 0; i < kEach; ++i) {
    threads.emplace_back([&, i] {
      toolAnswers[i] = runTool("manage_ssh", {{"action", "add"},
                                              {"name", "tool-" + std::to_string(i)},
                                              {"host", "h"},
                                              {"user", "u"}});
    });
    threads.emplace_back([&, i] {
      consoleStatus[i] =
          call("POST", "/api/terminal/sessions",
               {{"name", "console-" + std::to_string(i)}, {"host", "h"}, {"user", "u"}})
              .status();
    });
  }
  for (auto& th : threads) th.join();
  for (int i = 0; i < kEach; ++i) {
    EXPECT_FALSE(toolAnswers[i].IsError) << toolAnswers[i].Content;
    EXPECT_EQ(consoleStatus[i], 200);
  }
  std::set<std::string> names;
  for (const auto& c : load().Terminal.SSH) names.insert(c.Name);
  for (int i = 0; i < kEach; ++i) {
    EXPECT_TRUE(names.count("tool-" + std::to_string(i))) << i;
    EXPECT_TRUE(names.count("console-" + std::to_string(i))) << i;
  }
  EXPECT_EQ(names.size(), 2u * kEach + 2);
}

// A save that cannot be written (the file size limit stands in for a full disk): the answer
// is the error, and the record and the file stay as they were.
TEST_F(SettingsHandlers, FailedSaveKeepsRecordAndFile) {
  std::string file = t::ReadFile(configFile());
  config::OrvexConfig before = s_->ConfigSnapshot();
  // Each change carries 4096 bytes of text, far more than the 64 bytes of room the limit below
  // leaves.
  std::pair<std::string, json::Json> changes[] = {
      {"/api/config/profile", {{"name", std::string(4096, 'n')}}},
      {"/api/preferences", {{"language", std::string(4096, 'l')}}},
      {"/api/config/provider", {{"name", "openai"}, {"model", std::string(4096, 'm')}}},
      {"/api/terminal/settings", {{"font_family", std::string(4096, 'f')}}},
  };
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Writing past the limit raises SIGXFSZ, which by default ends the process. With the signal
  // ignored the write fails with an error instead, and the save can report it.
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Only the soft limit is lowered. The hard limit stays, so the old value can be put back without
  // privileges.
  small.rlim_cur = file.size() + 64;
  // Answers are collected first and checked after the limit is lifted, because it holds for the
  // whole process and would also hit a test report written to a file.
  std::vector<http::ResponseRecorder> answers;
  if (::setrlimit(RLIMIT_FSIZE, &small) == 0) {
    for (const auto& [path, body] : changes) answers.push_back(call("PUT", path, body));
    ::setrlimit(RLIMIT_FSIZE, &old);
  }
  ::signal(SIGXFSZ, oldHandler);
  // Also fails if the limit could not be set, since no request was made then.
  ASSERT_EQ(answers.size(), std::size(changes));
  for (size_t i = 0; i < answers.size(); ++i) {
    EXPECT_EQ(answers[i].status(), 500) << changes[i].first;
    EXPECT_TRUE(strings::HasPrefix(BodyJSON(answers[i]).value("error", ""), "writing config: "))
        << answers[i].body();
  }
  // The record must not run ahead of the file: a change that was not written is not kept in memory
  // either.
  EXPECT_EQ(s_->ConfigSnapshot(), before);
  EXPECT_EQ(t::ReadFile(configFile()), file);
}

// Texts that a YAML writer must quote or escape, in every field of the profile and in the
// other texts the console sets: the file still loads and gives them back unchanged. Those
// with control characters are refused as a provider's key or model (they go into headers),
// and change nothing there.
TEST_F(SettingsHandlers, HostileTextRoundTrips) {
  const std::string cases[] = {
      std::string(30, 'x') + "\n" + std::string(30, ':'),
      "\x01\x02\x07\b\t\r\n\x0b\x0c\x1b[31mred\x7f",
      std::string("nul\0inside", 10),
      "key: value\n- item\n# not a comment",
      "&anchor *alias !!str !tag",
      "'\"{}[],%@`|>?",
      "---\n...\n",
      "  padded  ",
      "null",
      "~",
      "true",
      "0x1F",
      "1e3",
      "",
      "\"",
      "héllo ❯ 日本",
  };
  for (const std::string& s : cases) {
    SCOPED_TRACE(s.substr(0, 40));
    json::Json prefs = {{"editor", s}, {"shell", s},    {"theme", s},
                        {"default_ai", s}, {"language", s}, {"keyboard_layout", s}};
    json::Json body = {{"name", s},
                       {"pseudo", s},
                       {"email", s},
                       {"languages", {s, s}},
                       {"preferences", prefs}};
    auto w = Serve(*s_, "PUT", "/api/config/profile", json::Encode(body));
    ASSERT_EQ(w.status(), 200) << w.body().substr(0, 200);
    const bool plain = config::CheckPlainText("s", s).has_value();
    const config::AIProvider openai = providerOf(s_->ConfigSnapshot(), "openai");
    w = Serve(*s_, "PUT", "/api/config/provider",
              json::Encode(json::Json{{"name", "openai"}, {"model", s}, {"api_key", s}}));
    ASSERT_EQ(w.status(), plain ? 200 : 400) << w.body().substr(0, 200);
    w = Serve(*s_, "PUT", "/api/terminal/settings",
              json::Encode(json::Json{{"font_family", s}, {"theme", s}}));
    ASSERT_EQ(w.status(), 200) << w.body().substr(0, 200);

    config::OrvexConfig cfg = load();
    EXPECT_EQ(cfg, s_->ConfigSnapshot());
    if (!s.empty()) {
      EXPECT_EQ(cfg.Profile.Name, s);
      EXPECT_EQ(cfg.Profile.Preferences.KeyboardLayout, s);
      EXPECT_EQ(cfg.Profile.Languages, (std::vector<std::string>{s, s}));
      EXPECT_EQ(providerOf(cfg, "openai").Model, plain ? s : openai.Model);
      EXPECT_EQ(providerOf(cfg, "openai").APIKey, plain ? s : openai.APIKey);
      EXPECT_EQ(cfg.Terminal.Theme, s);
    }
    // And once more through a save of what was loaded.
    ASSERT_TRUE(config::Save(cfg));
    EXPECT_EQ(load(), cfg);
  }
}

TEST_F(SettingsHandlers, ConcurrentSavesAllLand) {
  // Each thread takes its own provider, names[i], so the default list needs at least this many
  // entries.
  constexpr int kThreads = 6;
  std::vector<std::thread> threads;
  // Two slots for each thread, so no lock is needed: thread 2 writes elements 4 and 5 and no other
  // thread does.
  std::vector<int> statuses(kThreads * 2);
  std::vector<std::string> names;
  for (const auto& p : config::Default().AI.Providers) names.push_back(p.Name);
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      statuses[i * 2] = call("PUT", "/api/config/provider",
                             {{"name", names[i]}, {"model", "model-" + std::to_string(i)}})
                            .status();
      statuses[i * 2 + 1] =
          call("PUT", "/api/config/profile", {{"preferences", {{"editor", std::to_string(i)}}}})
              .status();
    });
  }
  for (auto& th : threads) th.join();
  for (int st : statuses) EXPECT_EQ(st, 200);
  config::OrvexConfig cfg = load();
  for (int i = 0; i < kThreads; ++i) {
    // The threads changed different providers, so each change must be there; a save made from an
    // old record would leave one of the models at its previous value.
    EXPECT_EQ(providerOf(cfg, names[i]).Model, "model-" + std::to_string(i));
  }
  // The threads all write this one field and the last save wins. Which one that is cannot be
  // known, only that the value is a single digit from 0 to 5.
  EXPECT_EQ(cfg.Profile.Preferences.Editor.size(), 1u);
  EXPECT_EQ(cfg, s_->ConfigSnapshot());
}

// /api/ssh/test logs in for real on a loopback sshd.
class SSHTestEndpoint : public t::SshdTest {
 protected:
  void SetUp() override {
    t::SshdTest::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function alone, so it has to be
    // checked here before going on.
    if (IsSkipped() || HasFatalFailure()) return;
    s_ = Server::NewServer(config::Default());
    OutsideEndpoints e;
    // The message for a silent host quotes this limit as "3 s", so the last test changes with it.
    e.SSHTestTimeout = 3s;
    s_->SetEndpoints(e);
  }
  // A failed login is still answered with 200, and the success member holds the outcome; hence the
  // default status.
  json::Json test(const json::Json& body, int status = 200) {
    auto w = Serve(*s_, "POST", "/api/ssh/test", body.dump());
    EXPECT_EQ(w.status(), status) << w.body();
    return BodyJSON(w);
  }
  std::unique_ptr<Server> s_;
};

TEST_F(SSHTestEndpoint, KeyLoginSucceedsAndAStrangerKeyFails) {
  StartSshd();
  std::string target = t::UserName() + "@127.0.0.1:" + std::to_string(port_);
  auto j = test({{"host", "127.0.0.1"}, {"port", port_}, {"user", t::UserName()},
                 {"key_path", ClientKey()}});
  EXPECT_EQ(j["success"], true) << j.dump();
  EXPECT_EQ(j["message"], "SSH connection to " + target + " succeeded");
  // The file holds one ssh argument per line. The last is the remote command, true, which does
  // nothing but succeed, and BatchMode=yes keeps ssh from stopping to ask for a password.
  auto args = strings::Split(strings::TrimSpace(t::ReadFile(ArgsFile())), "\n");
  ASSERT_FALSE(args.empty());
  EXPECT_EQ(args.back(), "true");
  EXPECT_NE(std::find(args.begin(), args.end(), "BatchMode=yes"), args.end());

  // Same server and same user, with only the key changed, so the refusal comes from authentication
  // and not from the connection.
  j = test({{"host", "127.0.0.1"}, {"port", port_}, {"user", t::UserName()},
            {"key_path", StrangerKey()}});
  EXPECT_EQ(j["success"], false) << j.dump();
  EXPECT_TRUE(strings::HasPrefix(j.value("message", ""), "SSH connection to " + target + " failed: "));
  EXPECT_NE(j.value("message", "").find("Permission denied"), std::string::npos) << j.dump();
}

TEST_F(SSHTestEndpoint, NothingListeningAndNoAnswer) {
  // StartSshd was not called in this test, so nothing listens on port_.
  auto j = test({{"host", "127.0.0.1"}, {"port", port_}, {"user", "u"}});
  EXPECT_EQ(j["success"], false);
  EXPECT_NE(j.value("message", "").find("Connection refused"), std::string::npos) << j.dump();

  // A port that takes the connection and never says a word.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so the kernel picks a free one at bind, and getsockname below reads it back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0);
  // No accept is needed: the kernel completes the connection for a listening socket, so ssh
  // connects and then waits for a greeting that does not come.
  ASSERT_EQ(::listen(fd, 4), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  j = test({{"host", "127.0.0.1"}, {"port", ntohs(a.sin_port)}, {"user", "u"}});
  ::close(fd);
  EXPECT_EQ(j["success"], false);
  std::string message = j.value("message", "");
  // Either the endpoint's limit or a timeout of ssh itself may end the wait, so both messages are
  // accepted.
  EXPECT_TRUE(strings::Contains(message, "no answer within 3 s") ||
              strings::ContainsFold(message, "timed out"))
      << message;
}

}  // namespace
}  // namespace orvex::api
