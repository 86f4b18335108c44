#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "agent/agent_internal.h"
#include "agent/tools.h"
#include "config/config.h"
#include "config/editor.h"
#include "secret/secret.h"
#include "support/temp_home.h"

namespace orvex::agent {
namespace {

namespace t = orvex::testing;

// Looks sealed, but opens with no key of this machine.
const std::string kForeignKey = "c2VhbGVkIG9uIGFub3RoZXIgbWFjaGluZSB3aXRoIGFub3RoZXIga2V5";

std::string configFile() { return (t::TempConfigHome() / "orvex" / "config.yaml").string(); }
std::string fileText() { return t::ReadFile(configFile()); }

// Takes the JSON as text, so a test can send nulls, wrong types or something that is not an
// object.
ToolResponse callTool(const Result<ToolDefinition>& def, const std::string& args) {
  EXPECT_TRUE(def.has_value());
  return def->Execute({}, ToolInvocation{"call-1", def->Name, json::Raw{args}});
}

config::OrvexConfig load() {
  auto cfg = config::Load();
  EXPECT_TRUE(cfg.has_value()) << cfg.error().message();
  // EXPECT does not stop the test, so a failed load still has to return something: an empty
  // configuration.
  return cfg ? *cfg : config::OrvexConfig{};
}

// The pointer leads into cfg's own vector and is lost once a provider is added. Unknown names give
// null.
config::AIProvider* provider(config::OrvexConfig& cfg, const std::string& name) {
  for (auto& p : cfg.AI.Providers) {
    if (p.Name == name) return &p;
  }
  return nullptr;
}

// Replaces the first `from` found after `anchor`.
std::string replaceAfter(std::string text, const std::string& anchor, const std::string& from,
                         const std::string& to) {
  // An empty anchor is found at 0, so the search covers the whole text. A missing anchor gives
  // npos, from which nothing is found, and the check below reports it.
  size_t at = text.find(from, text.find(anchor));
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// A configuration saved the usual way (sealed keys and password), then edited by hand: a key
// in clear for openai and one sealed on another machine for zai.
class SavedConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::OrvexConfig cfg = config::Default();
    provider(cfg, "minimax")->APIKey = "sk-minimax";
    provider(cfg, "anthropic")->APIKey = "sk-anthropic";
    // The names are chosen for the removal test: "prod" is the start of "prod-db", and "minimax"
    // is also the name of a provider.
    cfg.Terminal.SSH = {{"prod", "10.0.0.1", 22, "deploy", "s3cret", ""},
                        {"prod-db", "10.0.0.2", 2222, "db", "", "~/.ssh/db"},
                        {"minimax", "m.example", 22, "me", "", ""}};
    ASSERT_TRUE(config::Save(cfg));
    std::string text = fileText();
    text = replaceAfter(text, "", "- name: openai\n",
                        "- name: openai\n          api_key: sk-clear-openai\n");
    text = replaceAfter(text, "", "- name: zai\n",
                        "- name: zai\n          api_key: " + kForeignKey + "\n");
    t::WriteFile(configFile(), text);
    // Taken after the hand edits, so this text and loaded_ describe the same file.
    before_ = fileText();
    loaded_ = load();
    ASSERT_EQ(provider(loaded_, "openai")->APIKey, "sk-clear-openai");
    // A key that cannot be opened here loads as its stored text, neither as an error nor as an
    // empty key.
    ASSERT_EQ(provider(loaded_, "zai")->APIKey, kForeignKey);
  }

  // The file still holds every sealed key exactly as it was stored, and the key that was
  // typed in clear is now sealed: a save never leaves a secret in clear.
  void expectKeysKept(const std::string& text) {
    for (const auto& line : {"api_key: " + kForeignKey, storedLine("sk-minimax"),
                             storedLine("sk-anthropic")}) {
      EXPECT_NE(text.find(line), std::string::npos) << line;
    }
    EXPECT_EQ(text.find("sk-clear-openai"), std::string::npos);
    config::OrvexConfig reloaded = load();
    EXPECT_EQ(provider(reloaded, "openai")->APIKey, "sk-clear-openai");
    EXPECT_EQ(text.find("sk-minimax"), std::string::npos);
    EXPECT_EQ(text.find("s3cret"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(stat(configFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }

  // The sealed line of a key, as it stands in the file before the call.
  std::string storedLine(const std::string& clear) {
    size_t pos = 0;
    // Tries each api_key line in turn until one opens to the wanted value. The clear key and the
    // foreign one do not open, so they are passed over.
    while ((pos = before_.find("api_key: ", pos)) != std::string::npos) {
      size_t end = before_.find('\n', pos);
      std::string line = before_.substr(pos, end - pos);
      // "api_key: " is 9 characters long; what follows is the sealed value.
      auto opened = secret::Decrypt(line.substr(9));
      if (opened && *opened == clear) return line;
      pos = end;
    }
    ADD_FAILURE() << "no sealed key for " << clear;
    return "";
  }

  std::string before_;
  config::OrvexConfig loaded_;
  // Without a record of its own: it reads the file at its first change.
  config::Editor editor_;
};

TEST_F(SavedConfigTest, SetProviderChangesOnlyThatEntry) {
  ToolResponse r = callTool(NewSetProviderTool(editor_), R"({"name":"anthropic","active":true})");
  EXPECT_EQ(r.Content, "Provider 'anthropic' configured successfully.");
  EXPECT_FALSE(r.IsError);

  // Byte for byte, the only changes are the flag of that entry and the key that was typed in
  // clear, now sealed.
  std::string text = fileText();
  size_t openai = text.find("api_key: ", text.find("- name: openai"));
  ASSERT_NE(openai, std::string::npos);
  std::string sealedLine = text.substr(openai, text.find('\n', openai) - openai);
  std::string flagged =
      replaceAfter(before_, "- name: anthropic", "active: false", "active: true");
  EXPECT_EQ(text, replaceAfter(flagged, "- name: openai", "api_key: sk-clear-openai", sealedLine));
  expectKeysKept(fileText());
  config::OrvexConfig want = loaded_;
  provider(want, "anthropic")->Active = true;  // minimax stays active too
  EXPECT_EQ(load(), want);
}

TEST_F(SavedConfigTest, SetProviderFields) {
  struct Case {
    std::string args;
    std::string name;
    std::string key, base, model;
    bool active;
  };
  const Case cases[] = {
      {R"({"name":"minimax","model":"MiniMax-M3"})", "minimax", "sk-minimax",
       config::kMiniMaxBaseURL, "MiniMax-M3", true},
      {R"({"name":"openai","api_key":"sk-new","base_url":"http://proxy/v1","active":false})",
       "openai", "sk-new", "http://proxy/v1", "gpt-4o", false},
      {R"({"name":"minimax","active":false,"model":"","api_key":null})", "minimax", "sk-minimax",
       config::kMiniMaxBaseURL, "MiniMax-M2.7", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    t::WriteFile(configFile(), before_);
    ToolResponse r = callTool(NewSetProviderTool(editor_), c.args);
    EXPECT_FALSE(r.IsError) << r.Content;
    config::OrvexConfig want = loaded_;
    *provider(want, c.name) = {c.name, c.key, c.base, c.model, c.active};
    EXPECT_EQ(load(), want);
  }
}

TEST_F(SavedConfigTest, SetProviderAddsSealedEntry) {
  ToolResponse r =
      callTool(NewSetProviderTool(editor_), R"({"name":"groq","api_key":"gsk-123","model":"llama-3"})");
  EXPECT_EQ(r.Content, "Provider 'groq' configured successfully.");
  std::string text = fileText();
  EXPECT_EQ(text.find("gsk-123"), std::string::npos);
  expectKeysKept(text);

  config::OrvexConfig want = loaded_;
  want.AI.Providers.push_back({"groq", "gsk-123", "", "llama-3", false});
  EXPECT_EQ(load(), want);

  // The new entry has the form that a saved configuration gives it.
  size_t at = text.find("        - name: groq\n          api_key: ");
  ASSERT_NE(at, std::string::npos) << text;
  std::string rest = text.substr(text.find('\n', text.find("api_key: ", at)) + 1);
  EXPECT_TRUE(rest.starts_with("          model: llama-3\n          active: false\ntools: []\n"))
      << rest;
}

TEST_F(SavedConfigTest, ManageSSHAddAndRemove) {
  ToolResponse added = callTool(NewManageSSHTool(editor_),
                                R"({"action":"add","name":"lab","host":"lab.local","user":"me"})");
  EXPECT_EQ(added.Content, "SSH connection 'lab' (me@lab.local:22) added.");
  EXPECT_FALSE(added.IsError);
  expectKeysKept(fileText());
  config::OrvexConfig want = loaded_;
  want.Terminal.SSH.push_back({"lab", "lab.local", 22, "me", "", ""});
  EXPECT_EQ(load(), want);

  ToolResponse withKey = callTool(
      NewManageSSHTool(editor_),
      R"({"action":"add","name":"lab","host":"10.1.1.1","port":2200,"user":"root","key_path":"~/.ssh/id"})");
  EXPECT_EQ(withKey.Content, "SSH connection 'lab' (root@10.1.1.1:2200) added.");
  want.Terminal.SSH.push_back({"lab", "10.1.1.1", 2200, "root", "", "~/.ssh/id"});
  EXPECT_EQ(load(), want);

  // Only exact names go; a provider of the same name is not touched.
  for (const char* name : {"prod", "minimax", "lab"}) {
    ToolResponse removed =
        callTool(NewManageSSHTool(editor_), R"({"action":"remove","name":")" + std::string(name) + "\"}");
    EXPECT_EQ(removed.Content, "SSH connection '" + std::string(name) + "' removed.");
    EXPECT_FALSE(removed.IsError);
  }
  want.Terminal.SSH = {loaded_.Terminal.SSH[1]};
  EXPECT_EQ(load(), want);
  expectKeysKept(fileText());
}

TEST_F(SavedConfigTest, ManageSSHList) {
  ToolResponse list = callTool(NewManageSSHTool(editor_), R"({"action":"list"})");
  EXPECT_FALSE(list.IsError);
  EXPECT_TRUE(list.Content.starts_with("ssh:\n        - name: prod\n")) << list.Content;
  EXPECT_NE(list.Content.find("          password: "), std::string::npos);
  EXPECT_EQ(list.Content.find("s3cret"), std::string::npos);
  EXPECT_TRUE(list.Content.ends_with("          user: me")) << list.Content;

  t::WriteFile(configFile(), "version: 0.8.0\nterminal:\n    font_size: 12\n");
  ToolResponse none = callTool(NewManageSSHTool(editor_), R"({"action":"list"})");
  EXPECT_EQ(none.Content, "No SSH connections configured.");
  EXPECT_FALSE(none.IsError);
}

TEST_F(SavedConfigTest, ManageSSHRefusals) {
  struct Case {
    std::string args;
    std::string want;
  };
  const Case cases[] = {
      {R"({"action":""})", "action is required (list, add, remove)"},
      {R"({"action":"LIST"})", "unknown action. Use 'list', 'add', or 'remove'"},
      {R"({"action":"add","name":"x","host":"h"})",
       "name, host, and user are required for add action"},
      {R"({"action":"remove"})", "name is required for remove action"},
      {R"({"action":"remove","name":"pro"})", "SSH connection 'pro' not found."},
      {R"({"action":"add","name":"x","host":"-oProxyCommand=touch /tmp/p","user":"me"})",
       R"(invalid host: "-oProxyCommand=touch /tmp/p")"},
      {R"({"action":"add","name":"x","host":"h","user":"-lroot"})", R"(invalid user: "-lroot")"},
      {R"({"action":"add","name":"x","host":"h\nHost *","user":"me"})",
       R"(invalid host: "h\nHost *")"},
      {R"({"action":"add","name":"x","host":"h","user":"me","port":70000})", "invalid port: 70000"},
      {R"({"action":"add","name":"x","host":"h","user":"me","port":-1})", "invalid port: -1"},
      {R"(["list"])", "invalid arguments: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    ToolResponse r = callTool(NewManageSSHTool(editor_), c.args);
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(r.Content.starts_with(c.want)) << r.Content;
    } else {
      EXPECT_EQ(r.Content, c.want);
    }
    EXPECT_TRUE(r.IsError);
    EXPECT_EQ(fileText(), before_);
  }
}

TEST_F(SavedConfigTest, GetConfigSections) {
  ToolResponse providers = callTool(NewGetConfigTool(), R"({"section":"providers"})");
  EXPECT_FALSE(providers.IsError);
  EXPECT_TRUE(providers.Content.starts_with("providers:\n        - name: minimax\n"))
      << providers.Content;
  // The section ends at its last entry, without the final newline and without the "tools:" key
  // that follows it in the file.
  EXPECT_TRUE(providers.Content.ends_with("          active: false")) << providers.Content;
  EXPECT_EQ(providers.Content.find("tools:"), std::string::npos);
  EXPECT_NE(providers.Content.find("api_key: sk-clear-openai"), std::string::npos);

  ToolResponse profile = callTool(NewGetConfigTool(), R"({"section":"profile"})");
  EXPECT_TRUE(profile.Content.starts_with("profile:\n    name: \"\"\n")) << profile.Content;
  EXPECT_TRUE(profile.Content.ends_with("keyboard_layout: azerty")) << profile.Content;

  // No section, "all" and "bmad" each return the whole file unchanged.
  for (const char* args : {R"({"section":"all"})", "{}", R"({"section":"bmad"})"}) {
    SCOPED_TRACE(args);
    ToolResponse all = callTool(NewGetConfigTool(), args);
    EXPECT_EQ(all.Content, before_);
    EXPECT_FALSE(all.IsError);
  }

  ToolResponse wrongType = callTool(NewGetConfigTool(), R"({"section":1})");
  EXPECT_TRUE(wrongType.Content.starts_with("invalid arguments: ")) << wrongType.Content;
}

TEST(GetConfigTest, LongFileAndMissingSection) {
  std::string text = "version: 0.8.0\nbmad:\n    installed: false\n";
  while (text.size() < 9000) text += "# padding padding padding padding padding padding\n";
  t::WriteFile(configFile(), text);
  ToolResponse all = callTool(NewGetConfigTool(), R"({"section":"bmad"})");
  // The loop stops at 9042 bytes: 42 for the first three lines and 180 comment lines of 50. The
  // first 8000 are kept.
  EXPECT_EQ(all.Content, text.substr(0, 8000) + "\n... [truncated]");
  EXPECT_FALSE(all.IsError);

  ToolResponse tools = callTool(NewGetConfigTool(), R"({"section":"tools"})");
  // A section that is absent is reported as an ordinary answer.
  EXPECT_EQ(tools.Content, "Section 'tools' not found in config.");
  EXPECT_FALSE(tools.IsError);
}

TEST(ConfigToolsTest, FileMissingOrBroken) {
  config::Editor editor;
  struct Call {
    Result<ToolDefinition> def;
    const char* args;
  };
  const Call calls[] = {
      {NewGetConfigTool(), "{}"},
      {NewSetProviderTool(editor), R"({"name":"openai","active":true})"},
      {NewManageSSHTool(editor), R"({"action":"list"})"},
      {NewManageSSHTool(editor), R"({"action":"add","name":"a","host":"h","user":"u"})"},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.args);
    ToolResponse r = callTool(c.def, c.args);
    EXPECT_TRUE(r.Content.starts_with("cannot read config: ")) << r.Content;
    EXPECT_TRUE(r.IsError);
  }

  // A file that does not load as a configuration is never rewritten.
  for (const char* broken : {"ai: [\n", "terminal:\n    font_size: big\n", "just text\n"}) {
    SCOPED_TRACE(broken);
    t::WriteFile(configFile(), broken);
    for (const Call* c : {&calls[1], &calls[3]}) {
      ToolResponse r = callTool(c->def, c->args);
      EXPECT_TRUE(r.Content.starts_with("cannot parse config: ")) << r.Content;
      EXPECT_TRUE(r.IsError);
      EXPECT_EQ(fileText(), broken);
    }
  }

  ToolResponse noName = callTool(NewSetProviderTool(editor), R"({"active":true})");
  EXPECT_EQ(noName.Content, "name is required");
  ToolResponse quotedBool = callTool(NewSetProviderTool(editor), R"({"name":"x","active":"true"})");
  EXPECT_TRUE(quotedBool.Content.starts_with("invalid arguments: ")) << quotedBool.Content;
}

// A file written by hand: other indentation, flow style, comments, values whose type depends on
// the field that reads them, and keys this system does not know.
TEST(ConfigToolsTest, HandWrittenFileKeepsEveryValue) {
  config::Editor editor;
  const std::string text = R"(# my settings
version: 1.0
profile:
  name: 'true'
  pseudo: "007"
  languages: [go, rust]
  preferences:
    auto_update: yes
    shell: /bin/zsh   # comment
ai:
  providers:
  - name: openai
    model: gpt-4o
    extra_field: keep me
    api_key: sk-typed-by-hand
  - name: local
    base_url: http://127.0.0.1:8080/v1
    model: '1.5'
terminal:
  font_size: 0x10
  custom_prompt: on
  ssh:
  - {name: box, host: "box.local", port: 22, user: me, password: hunter2}
custom_top: {a: 1, b: [x, "y: z"], c: ~}
)";
  t::WriteFile(configFile(), text);
  config::OrvexConfig loaded = load();
  ASSERT_EQ(loaded.Version, "1.0");
  ASSERT_EQ(loaded.Terminal.FontSize, 16);

  ToolResponse r = callTool(NewSetProviderTool(editor), R"({"name":"local","active":true})");
  EXPECT_FALSE(r.IsError) << r.Content;
  config::OrvexConfig want = loaded;
  provider(want, "local")->Active = true;
  EXPECT_EQ(load(), want);

  ToolResponse added =
      callTool(NewManageSSHTool(editor), R"({"action":"add","name":"yes","host":"null","user":"123"})");
  EXPECT_FALSE(added.IsError) << added.Content;
  want.Terminal.SSH.push_back({"yes", "null", 22, "123", "", ""});
  EXPECT_EQ(load(), want);

  std::string after = fileText();
  for (const char* kept : {"extra_field: keep me", "custom_top:", "\"y: z\""}) {
    EXPECT_NE(after.find(kept), std::string::npos) << kept << "\n" << after;
  }
  // The secrets typed by hand keep their values (load() above) but are sealed now.
  for (const char* clear : {"sk-typed-by-hand", "hunter2"}) {
    EXPECT_EQ(after.find(clear), std::string::npos) << clear << "\n" << after;
  }
}

TEST(ExtractYAMLSectionTest, Cases) {
  const std::string file =
      "# top\n"
      "a:\n"
      "    x: 1\n"
      "\n"
      "    # inner\n"
      "    y:\n"
      "        - 2\n"
      "b: 3\n"
      "c :\n"
      "    z: 4\n"
      "d:\n"
      "    e:\n"
      "        f: 5\n"
      "    g: 6\n";
  struct Case {
    const char* key;
    std::string want;
  };
  // A section runs until the next key at the same or a smaller depth, so "e" stops before "g". The
  // first line loses its indentation while later lines keep theirs, and blank lines at the end are
  // dropped. In "a" the comment line is emptied but not removed, which leaves two blank lines in a
  // row. "c" is found despite the space before its colon; "top" stands only in a comment, so it
  // gives an empty result just like the unknown "h".
  const Case cases[] = {
      {"a", "a:\n    x: 1\n\n\n    y:\n        - 2"},
      {"b", "b: 3"},
      {"c", "c :\n    z: 4"},
      {"e", "e:\n        f: 5"},
      {"x", "x: 1"},
      {"top", ""},
      {"h", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(extractYAMLSection(file, c.key), c.want);
  }
}

}  // namespace
}  // namespace orvex::agent
