#include "config/editor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "secret/secret.h"
#include "support/temp_home.h"

namespace orvex::config {
namespace {

namespace t = orvex::testing;

std::string configFile() { return (t::TempConfigHome() / "orvex" / "config.yaml").string(); }
std::string fileText() { return t::ReadFile(configFile()); }

const AIProvider& providerOf(const OrvexConfig& cfg, std::string_view name) {
  for (const auto& p : cfg.AI.Providers) {
    if (p.Name == name) return p;
  }
  static const AIProvider none;
  ADD_FAILURE() << "no provider " << name;
  return none;
}

OrvexConfig load() {
  auto cfg = Load();
  EXPECT_TRUE(cfg.has_value()) << cfg.error().message();
  return cfg ? *cfg : OrvexConfig{};
}

TEST(ApplyProvider, KeysModelsAndTheActiveFlag) {
  OrvexConfig base = Default();
  base.AI.Providers[4].APIKey = "sk-openai";  // openai

  // Masked or empty key and empty fields: nothing changes.
  for (std::string_view key : {kMasked, std::string_view()}) {
    OrvexConfig cfg = base;
    ASSERT_TRUE(ApplyProvider(cfg, {.Name = "openai", .APIKey = std::string(key)}));
    EXPECT_EQ(cfg, base) << key;
  }

  OrvexConfig cfg = base;
  ASSERT_TRUE(ApplyProvider(cfg, {.Name = "openai", .APIKey = "sk-new", .Model = "gpt-x",
                                  .BaseURL = "http://127.0.0.1:9/v1"}));
  auto openai = providerOf(cfg, "openai");
  EXPECT_EQ(openai.APIKey, "sk-new");
  EXPECT_EQ(openai.Model, "gpt-x");
  EXPECT_EQ(openai.BaseURL, "http://127.0.0.1:9/v1");
  EXPECT_FALSE(openai.Active);

  ASSERT_TRUE(ApplyProvider(cfg, {.Name = "zai", .Active = true}));
  for (const auto& p : cfg.AI.Providers) EXPECT_EQ(p.Active, p.Name == "zai") << p.Name;

  // False deactivates only this one, and may leave none active.
  ASSERT_TRUE(ApplyProvider(cfg, {.Name = "zai", .Active = false}));
  for (const auto& p : cfg.AI.Providers) EXPECT_FALSE(p.Active) << p.Name;

  EXPECT_FALSE(ApplyProvider(cfg, {.Name = "ZAI", .Active = true}));  // names are exact
  EXPECT_FALSE(providerOf(cfg, "zai").Active);
}

TEST(ApplyProvider, RulesAndRefusals) {
  struct Case {
    const char* name;
    ProviderChange change;
    ProviderRules rules;
    ErrorKind refused;  // kInternal: accepted
    std::vector<std::string> active;
    size_t providers;
  };
  const size_t builtin = Default().AI.Providers.size();
  const Case cases[] = {
      {"one active", {.Name = "zai", .Active = true}, {}, ErrorKind::kInternal, {"zai"}, builtin},
      {"its own flag only",
       {.Name = "zai", .Active = true},
       {.OneActive = false},
       ErrorKind::kInternal,
       {"minimax", "zai"},
       builtin},
      {"added when missing",
       {.Name = "groq", .Model = "llama", .Active = true},
       {.AddMissing = true, .OneActive = false},
       ErrorKind::kInternal,
       {"minimax", "groq"},
       builtin + 1},
      {"missing", {.Name = "groq"}, {}, ErrorKind::kNotFound, {"minimax"}, builtin},
      {"no name", {.Model = "m"}, {.AddMissing = true}, ErrorKind::kInvalid, {"minimax"}, builtin},
      {"a base that is not http",
       {.Name = "openai", .BaseURL = "file:///etc/passwd"},
       {},
       ErrorKind::kInvalid,
       {"minimax"},
       builtin},
      // Each would end the Authorization header or the request line and start another.
      {"a key with CR LF",
       {.Name = "openai", .APIKey = "k\r\nX-Evil: 1", .Active = true},
       {},
       ErrorKind::kInvalid,
       {"minimax"},
       builtin},
      {"a model with a line feed",
       {.Name = "openai", .Model = "m\nX: y"},
       {},
       ErrorKind::kInvalid,
       {"minimax"},
       builtin},
      {"a base with NUL",
       {.Name = "openai", .BaseURL = std::string("http://h/\0x", 10)},
       {},
       ErrorKind::kInvalid,
       {"minimax"},
       builtin},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OrvexConfig cfg = Default();
    auto st = ApplyProvider(cfg, c.change, c.rules);
    EXPECT_EQ(st ? ErrorKind::kInternal : st.error().kind(), c.refused);
    std::vector<std::string> active;
    for (const auto& p : cfg.AI.Providers) {
      if (p.Active) active.push_back(p.Name);
    }
    EXPECT_EQ(active, c.active);
    EXPECT_EQ(cfg.AI.Providers.size(), c.providers);
  }
  OrvexConfig cfg = Default();
  ASSERT_TRUE(ApplyProvider(cfg, {.Name = "groq", .Model = "llama"}, {.AddMissing = true}));
  EXPECT_EQ(cfg.AI.Providers.back(), (AIProvider{.Name = "groq", .Model = "llama"}));
}

TEST(CheckBaseURL, OnlyHttpAndHttps) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"http://127.0.0.1:8080/v1", true}, {"https://api.example.com/v1", true},
      {"ftp://example.com/v1", false},    {"file:///etc/passwd", false},
      {"127.0.0.1:8080", false},          {"http://", false},
      {"HTTP://example.com", false},      {"javascript:alert(1)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckBaseURL(c.url).has_value(), c.ok) << c.url;
}

TEST(CheckSSHConnection, NamesThatSshWouldMisread) {
  struct Case {
    SSHConnection conn;
    std::string refusal;  // empty: accepted
  } cases[] = {
      {{.Name = "a", .Host = "h", .Port = 2222, .User = "u"}, ""},
      {{.Name = "a", .Host = "h"}, ""},  // no user: ssh takes the local one
      {{.Name = "a", .Host = "h", .Port = 65535}, ""},
      {{.Host = "h"}, "name and host required"},
      {{.Name = "a"}, "name and host required"},
      {{.Name = "a", .Host = "-oProxyCommand=x"}, R"(invalid host: "-oProxyCommand=x")"},
      {{.Name = "a", .Host = "h\nHost *"}, R"(invalid host: "h\nHost *")"},
      {{.Name = "a", .Host = "h", .User = "-lroot"}, R"(invalid user: "-lroot")"},
      {{.Name = "a", .Host = "h", .User = "me you"}, R"(invalid user: "me you")"},
      {{.Name = "a", .Host = "h", .KeyPath = "/keys/my key"}, ""},
      {{.Name = "a", .Host = "h", .KeyPath = "/k\n-oProxyCommand=x"},
       "key_path holds a control character"},
      {{.Name = "a", .Host = "h", .Port = 65536}, "invalid port: 65536"},
      {{.Name = "a", .Host = "h", .Port = -1}, "invalid port: -1"},
  };
  for (const auto& c : cases) {
    auto st = CheckSSHConnection(c.conn);
    if (c.refusal.empty()) {
      EXPECT_TRUE(st) << c.conn.Host << " " << st.error().message();
      continue;
    }
    ASSERT_FALSE(st) << c.refusal;
    EXPECT_EQ(st.error().message(), c.refusal);
    EXPECT_EQ(st.error().kind(), ErrorKind::kInvalid);
  }
}

// A configuration saved the usual way, then edited by hand: a key of the user's own, a key in
// clear and one sealed on another machine.
class EditorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OrvexConfig cfg = Default();
    cfg.AI.Providers[0].APIKey = "sk-minimax";
    cfg.Terminal.SSH = {{"prod", "10.0.0.1", 22, "deploy", "pw-prod", ""}};
    ASSERT_TRUE(Save(cfg));
    std::string text = fileText();
    replace(text, "- name: openai\n", "- name: openai\n          api_key: sk-clear\n");
    replace(text, "- name: zai\n", "- name: zai\n          api_key: " + kForeign + "\n");
    text += "zz_mine: keep\n";
    t::WriteFile(configFile(), text);
    before_ = text;
  }
  static void replace(std::string& text, const std::string& from, const std::string& to) {
    auto at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
  }
  // Looks sealed, but opens with no key of this machine.
  const std::string kForeign = "c2VhbGVkIG9uIGFub3RoZXIgbWFjaGluZSB3aXRoIGFub3RoZXIga2V5";
  std::string before_;
};

// A change writes back each sealed secret it left alone exactly as the file held it, seals
// the one held in clear (typed by hand) and the one it set.
TEST_F(EditorTest, UntouchedSecretsStayAsStored) {
  Editor editor;
  ASSERT_TRUE(editor.SaveProvider({.Name = "anthropic", .Model = "claude-x"}));
  std::string first = fileText();
  size_t openai = first.find("api_key: ", first.find("- name: openai"));
  ASSERT_NE(openai, std::string::npos);
  std::string sealedLine = first.substr(openai, first.find('\n', openai) - openai);
  EXPECT_NE(sealedLine, "api_key: sk-clear");
  std::string want = before_;
  replace(want, "claude-sonnet-4-20250514", "claude-x");
  replace(want, "api_key: sk-clear\n", sealedLine + "\n");
  EXPECT_EQ(first, want);

  ASSERT_TRUE(editor.SaveProvider({.Name = "mimo", .APIKey = "sk-mimo-new"}));
  std::string text = fileText();
  EXPECT_EQ(text.find("sk-mimo-new"), std::string::npos);
  EXPECT_EQ(text.find("sk-clear"), std::string::npos);
  EXPECT_NE(text.find(sealedLine + "\n"), std::string::npos);
  EXPECT_NE(text.find("api_key: " + kForeign + "\n"), std::string::npos);
  EXPECT_NE(text.find("zz_mine: keep\n"), std::string::npos);
  OrvexConfig cfg = load();
  EXPECT_EQ(providerOf(cfg, "mimo").APIKey, "sk-mimo-new");
  EXPECT_EQ(providerOf(cfg, "minimax").APIKey, "sk-minimax");
  EXPECT_EQ(providerOf(cfg, "openai").APIKey, "sk-clear");
  EXPECT_EQ(cfg, editor.Snapshot());

  // A key set to what another entry holds in clear is sealed all the same.
  ASSERT_TRUE(editor.SaveProvider({.Name = "ollama", .APIKey = "sk-clear"}));
  text = fileText();
  EXPECT_EQ(text.find("api_key: sk-clear\n"), text.rfind("api_key: sk-clear\n")) << text;
}

TEST_F(EditorTest, ChangesLandOnWhatAnotherWriterSaved) {
  Editor editor(load());
  ASSERT_TRUE(editor.Update([](OrvexConfig& c) {
    c.Profile.Name = "Ada";
    return Ok();
  }));
  // Someone else (another process, a hand edit) changes the file. (Each edit changes its size:
  // a rewrite in place within the same clock tick would leave its stamp as it was.)
  std::string text = fileText();
  replace(text, "    font_size: 14\n", "    font_size: 180\n");
  t::WriteFile(configFile(), text);
  EXPECT_EQ(editor.Snapshot().Terminal.FontSize, 14);
  editor.Refresh();
  EXPECT_EQ(editor.Snapshot().Terminal.FontSize, 180);

  replace(text, "    font_size: 180\n", "    font_size: 20\n");
  t::WriteFile(configFile(), text);
  ASSERT_TRUE(editor.Update([](OrvexConfig& c) {
    c.Profile.Email = "ada@example.com";
    return Ok();
  }));
  OrvexConfig cfg = load();
  EXPECT_EQ(cfg.Terminal.FontSize, 20);
  EXPECT_EQ(cfg.Profile.Name, "Ada");
  EXPECT_EQ(cfg.Profile.Email, "ada@example.com");
  EXPECT_EQ(cfg, editor.Snapshot());
}

// A file that does not load is never written over; reads keep the last record that loaded.
TEST_F(EditorTest, AFileThatDoesNotLoadIsLeftAlone) {
  Editor editor(load());
  const OrvexConfig before = editor.Snapshot();
  for (const char* broken : {"ai: [\n", "terminal:\n    font_size: big\n"}) {
    SCOPED_TRACE(broken);
    t::WriteFile(configFile(), broken);
    editor.Refresh();
    EXPECT_EQ(editor.Snapshot(), before);
    auto st = editor.SaveProvider({.Name = "openai", .Model = "m"});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind(), ErrorKind::kConflict);
    EXPECT_TRUE(st.error().message().starts_with("parsing config: yaml: ")) << st.error().message();
    ASSERT_NE(st.error().cause(), nullptr);
    EXPECT_TRUE(st.error().cause()->message().starts_with("yaml: "));
    // Bad input is told as such first.
    EXPECT_EQ(editor.SaveProvider({.Name = ""}).error().kind(), ErrorKind::kInvalid);
    EXPECT_EQ(fileText(), broken);
    EXPECT_EQ(editor.Snapshot(), before);
  }

  // Once it loads again, changes go on from it; a file that is gone is written again.
  t::WriteFile(configFile(), before_);
  ASSERT_TRUE(editor.SaveProvider({.Name = "openai", .Model = "m"}));
  EXPECT_EQ(providerOf(load(), "openai").Model, "m");
  std::filesystem::remove(configFile());
  ASSERT_TRUE(editor.SaveProvider({.Name = "openai", .Model = "m2"}));
  EXPECT_EQ(providerOf(load(), "openai").Model, "m2");
  EXPECT_NE(fileText().find("zz_mine: keep\n"), std::string::npos);
}

// Every change, by whichever writer, gives the record a new version; a change based on an
// older one is refused and changes nothing. The version depends only on the content, so it
// is the same after a restart.
TEST_F(EditorTest, ChangesBasedOnAnOlderVersionAreRefused) {
  Editor editor(load());
  const std::string v0 = editor.Version();
  ASSERT_EQ(v0.size(), 16u);
  auto name = [](std::string n) {
    return [n](OrvexConfig& c) {
      c.Profile.Name = n;
      return Ok();
    };
  };
  auto v1 = editor.UpdateIf({v0}, name("Ada"));
  ASSERT_TRUE(v1) << v1.error().message();
  EXPECT_NE(*v1, v0);
  EXPECT_EQ(editor.Version(), *v1);
  const std::string saved = fileText();

  auto stale = editor.UpdateIf({v0}, name("Bob"));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().kind(), ErrorKind::kConflict);
  EXPECT_EQ(stale.error().message(), kChangedElsewhere);
  EXPECT_EQ(editor.SaveProviderIf({v0}, {.Name = "openai", .Model = "m"}).error().kind(),
            ErrorKind::kConflict);
  EXPECT_EQ(fileText(), saved);
  EXPECT_EQ(editor.Snapshot().Profile.Name, "Ada");

  // Any of several versions will do, and no version at all is today's save.
  ASSERT_TRUE(editor.UpdateIf({v0, *v1}, name("Ada")));
  EXPECT_EQ(editor.Version(), *v1) << "the same content, the same version";
  std::string masked;
  (void)editor.Masked(&masked);
  EXPECT_EQ(masked, *v1);
  EXPECT_EQ(Editor(load()).Version(), *v1) << "a restart keeps the version";

  // An edit of the file is a change too, seen by the next save even without a refresh.
  std::string text = fileText();
  replace(text, "    font_size: 14\n", "    font_size: 180\n");
  t::WriteFile(configFile(), text);
  EXPECT_EQ(editor.UpdateIf({*v1}, name("Eve")).error().kind(), ErrorKind::kConflict);
  editor.Refresh();
  EXPECT_NE(editor.Version(), *v1);
  ASSERT_TRUE(editor.Update(name("Eve")));
}

// Two saves based on the same version at once: one lands, the other is told.
TEST_F(EditorTest, OfTwoSavesOnTheSameVersionOneWins) {
  Editor editor(load());
  const std::string base = editor.Version();
  constexpr int kWriters = 6;
  std::vector<std::thread> threads;
  std::vector<int> landed(kWriters, -1);
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&, i] {
      auto st = editor.UpdateIf({base}, [i](OrvexConfig& c) {
        c.Profile.Email = "tab" + std::to_string(i) + "@example.com";
        return Ok();
      });
      landed[i] = st ? 1 : (st.error().kind() == ErrorKind::kConflict ? 0 : 2);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(std::count(landed.begin(), landed.end(), 1), 1);
  EXPECT_EQ(std::count(landed.begin(), landed.end(), 0), kWriters - 1);
  const int winner = static_cast<int>(std::find(landed.begin(), landed.end(), 1) - landed.begin());
  EXPECT_EQ(load().Profile.Email, "tab" + std::to_string(winner) + "@example.com");
}

// A change past the limits of a saved record fails whole: the record and the file stay as
// they were, and the file still loads (100,001 languages once made the next start fail).
TEST_F(EditorTest, AChangeTheLoaderWouldRefuseIsNotSaved) {
  Editor editor(load());
  const OrvexConfig before = editor.Snapshot();
  struct Case {
    const char* what;
    std::function<Status(OrvexConfig&)> change;
    ErrorKind kind;
  } cases[] = {
      {"100,001 languages",
       [](OrvexConfig& c) {
         c.Profile.Languages.assign(100001, "fr");
         return Ok();
       },
       ErrorKind::kTooLarge},
      {"a huge name",
       [](OrvexConfig& c) {
         c.Profile.Name.assign(1 << 20, 'n');
         return Ok();
       },
       ErrorKind::kTooLarge},
      {"a key with CR LF, set directly",
       [](OrvexConfig& c) {
         c.AI.Providers[0].APIKey = "k\r\nX-Evil: 1";
         return Ok();
       },
       ErrorKind::kInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto st = editor.Update(c.change);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind(), c.kind) << st.error().message();
    EXPECT_EQ(editor.Snapshot(), before);
    EXPECT_EQ(fileText(), before_);
  }
  EXPECT_EQ(load(), before);
}

TEST(Editor, WithoutARecordOrAFile) {
  Editor editor;
  auto st = editor.Update([](OrvexConfig&) { return Ok(); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), ErrorKind::kNotFound);
  EXPECT_EQ(st.error().message(), "no config");
  EXPECT_FALSE(Exists());
  EXPECT_EQ(editor.Snapshot(), OrvexConfig{});
}

TEST_F(EditorTest, SavedConnections) {
  Editor editor;
  struct Step {
    SSHConnection conn;
    SSHPlacement placement;
    std::vector<std::string> hosts;  // of the saved connections, in order
  } steps[] = {
      {{.Name = "lab", .Host = "h1", .Password = std::string(kMasked)},
       SSHPlacement::kReplaceSameName,
       {"10.0.0.1", "h1"}},
      {{.Name = "prod", .Host = "h2", .User = "deploy", .Password = std::string(kMasked)},
       SSHPlacement::kReplaceSameName,
       {"h2", "h1"}},
      {{.Name = "lab", .Host = "h3"}, SSHPlacement::kAppend, {"h2", "h1", "h3"}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.conn.Host);
    auto saved = editor.SaveSSH(s.conn, s.placement);
    ASSERT_TRUE(saved) << saved.error().message();
    EXPECT_EQ(saved->Port, kDefaultSSHPort);
    std::vector<std::string> hosts;
    for (const auto& c : load().Terminal.SSH) hosts.push_back(c.Host);
    EXPECT_EQ(hosts, s.hosts);
  }
  // The masked password kept the saved one, and gave none to a new connection.
  OrvexConfig cfg = load();
  EXPECT_EQ(cfg.Terminal.SSH[0].Password, "pw-prod");
  EXPECT_EQ(cfg.Terminal.SSH[1].Password, "");
  EXPECT_EQ(editor.Masked().Terminal.SSH[0].Password, kMasked);
  EXPECT_EQ(editor.SaveSSH({.Name = "x", .Host = "-x"}, SSHPlacement::kAppend).error().kind(),
            ErrorKind::kInvalid);

  // Every connection of the name goes; none of that name, nothing is written.
  auto removed = editor.RemoveSSH("lab");
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 2u);
  std::string text = fileText();
  removed = editor.RemoveSSH("la");
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 0u);
  EXPECT_EQ(fileText(), text);
  ASSERT_EQ(load().Terminal.SSH.size(), 1u);
}

TEST(Masked, EveryStoredSecret) {
  OrvexConfig cfg = Default();
  cfg.AI.Providers[1].APIKey = "sk";
  cfg.Terminal.SSH = {{"a", "h", 22, "u", "pw", ""}, {"b", "h", 22, "u", "", "/k"}};
  cfg.MCPServers = {{.Name = "gh", .Env = {{"PLAIN", "v"}}, .SecretEnv = {{"T", "tok"}, {"E", ""}}}};
  OrvexConfig masked = Masked(cfg);
  EXPECT_EQ(masked.MCPServers[0].SecretEnv["T"], kMasked);
  EXPECT_EQ(masked.MCPServers[0].SecretEnv["E"], "");
  EXPECT_EQ(masked.MCPServers[0].Env["PLAIN"], "v");
  EXPECT_EQ(masked.AI.Providers[0].APIKey, "");
  EXPECT_EQ(masked.AI.Providers[1].APIKey, kMasked);
  EXPECT_EQ(masked.Terminal.SSH[0].Password, kMasked);
  EXPECT_EQ(masked.Terminal.SSH[1].Password, "");
  masked.AI.Providers[1].APIKey = "sk";
  masked.Terminal.SSH[0].Password = "pw";
  masked.MCPServers[0].SecretEnv["T"] = "tok";
  EXPECT_EQ(masked, cfg);
}

}  // namespace
}  // namespace orvex::config
