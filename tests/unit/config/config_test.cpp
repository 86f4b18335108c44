/*
 * Exercises loading, saving and locating the configuration record against real files in a
 * temporary home. Most tests write YAML text straight to the config path, run it through Load and
 * often Save, then compare either the record in memory or the exact text on disk. One default
 * document serves as the shared baseline: hand edits are spliced into it, and a save of the
 * default record has to reproduce it byte for byte. The directory tests instead plant files under
 * the home and check which ones are moved, swept or left. Several tests count on starting without
 * a config file, so state left over from another test would break them.
 */
#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iterator>

#include "base/fs.h"
#include "secret/secret.h"
#include "support/temp_home.h"

namespace orvex::config {
namespace {

namespace t = orvex::testing;

// Asks for the config home on each call instead of caching it, so the path follows whatever the
// temporary home is at that moment.
std::string configFile() { return (t::TempConfigHome() / "orvex" / "config.yaml").string(); }

// Compared byte for byte, so key order, four-space indents, quoted empty strings and the final
// newline all count. Values that a save leaves out are absent here too: zai and anthropic have no
// base_url line, and no provider has an api_key line. A change to the default record or to the
// writer's layout has to be mirrored here, and the edits in UnknownKeysSurviveASave search this
// text for exact lines.
const char* kDefaultFile = R"(version: 0.8.0
profile:
    name: ""
    pseudo: orvex
    email: ""
    languages: []
    preferences:
        editor: ""
        shell: ""
        theme: charm
        default_ai: minimax
        auto_update: true
        check_on_start: true
        language: fr
        keyboard_layout: azerty
ai:
    providers:
        - name: minimax
          base_url: https://api.minimax.io/v1
          model: MiniMax-M2.7
          active: true
        - name: mimo
          base_url: https://token-plan-sgp.xiaomimimo.com/v1
          model: mimo-v2.5-pro
          active: false
        - name: zai
          model: glm
          active: false
        - name: anthropic
          model: claude-sonnet-4-20250514
          active: false
        - name: openai
          base_url: https://api.openai.com/v1
          model: gpt-4o
          active: false
        - name: ollama
          base_url: http://127.0.0.1:11434/api
          model: llama3
          active: false
tools: []
bmad:
    installed: false
    version: ""
    global: true
terminal:
    custom_prompt: true
    prompt_theme: zerotwo
    ssh: []
    font_size: 14
    font_family: ""
    theme: ""
)";

TEST(Config, SaveOfDefaultWritesTheDocumentedFile) {
  ASSERT_FALSE(Exists());
  ASSERT_TRUE(Save(Default()));
  EXPECT_TRUE(Exists());
  EXPECT_EQ(t::ReadFile(configFile()), kDefaultFile);
  struct stat st {};
  ASSERT_EQ(stat(configFile().c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries; what is left must be read and
  // write for the owner and nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto loaded = Load();
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(*loaded, Default());
}

// Keys that the record does not know, hand-added anywhere in the file, survive a load and a
// save: after the known keys of their mapping, in block style like the rest of the file.
TEST(Config, UnknownKeysSurviveASave) {
  struct Edit {
    std::string find;  // in the documented file
    std::string replace;
  };
  // Both edits apply to the untouched default text, not one on top of the other. For "top level,
  // first", the input has zz_top before version, while the expected output is the default file
  // with zz_top after its last line.
  struct Case {
    const char* name;
    Edit in;    // the hand-edited file
    Edit want;  // what a save of it writes
  };
  // Unknown top-level keys are written after the known ones, so they land behind this line.
  const std::string end = "    theme: \"\"\n";  // the file's last line
  const std::string openai = "        - name: openai\n";
  // The rest of the openai entry. Searching for the name line plus this text lets the expected
  // edit put zz_org after active, the entry's last known key.
  const std::string openaiEnd =
      "          base_url: https://api.openai.com/v1\n          model: gpt-4o\n"
      "          active: false\n";
  const Case cases[] = {
      {"top level, first",
       {"version: 0.8.0\n", "zz_top: 1\nversion: 0.8.0\n"},
       {end, end + "zz_top: 1\n"}},
      {"first in a section",
       {"profile:\n", "profile:\n    zz_nick: ada\n"},
       {"ai:\n", "    zz_nick: ada\nai:\n"}},
      {"first in a nested section",
       {"    preferences:\n", "    preferences:\n        zz_font: big\n"},
       {"        keyboard_layout: azerty\n", "        keyboard_layout: azerty\n        zz_font: big\n"}},
      {"first in a provider entry",
       {openai, openai + "          zz_org: \"acme: inc\"\n"},
       {openai + openaiEnd, openai + openaiEnd + "          zz_org: \"acme: inc\"\n"}},
      {"in a saved connection, flow style",
       {"    ssh: []\n", "    ssh:\n        - {zz_tag: x, name: box, host: h, port: 22, user: u}\n"},
       {"    ssh: []\n",
        "    ssh:\n        - name: box\n          host: h\n          port: 22\n          user: u\n"
        "          zz_tag: x\n"}},
      {"values of every kind",
       {"bmad:\n",
        "zz_values: {list: [1, two, 'yes'], none: ~, empty: [], map: {}, flag: true, "
        "\"key: q\": 1.5}\nbmad:\n"},
       {end, end +
                 "zz_values:\n    list:\n        - 1\n        - two\n        - \"yes\"\n"
                 "    none: null\n    empty: []\n    map: {}\n    flag: true\n"
                 "    \"key: q\": 1.5\n"}},
  };
  // Replaces the first match only, so each search text must first occur at the intended place. A
  // text that is not found fails the test and returns the default file unchanged, which avoids
  // calling replace with npos.
  auto edited = [](const Edit& e) {
    std::string text = kDefaultFile;
    auto at = text.find(e.find);
    EXPECT_NE(at, std::string::npos) << e.find;
    return at == std::string::npos ? text : text.replace(at, e.find.size(), e.replace);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    t::WriteFile(configFile(), edited(c.in));
    auto loaded = Load();
    ASSERT_TRUE(loaded) << loaded.error().message();
    ASSERT_TRUE(Save(*loaded));
    EXPECT_EQ(t::ReadFile(configFile()), edited(c.want));
    // They read back the same, and stay out of the JSON form of the record.
    auto again = Load();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *loaded);
    // Each key added by the cases starts with zz_, so this one search covers them all, nested ones
    // included.
    EXPECT_EQ(json::Marshal(*loaded).find("zz_"), std::string::npos);
  }
}

// A key with control characters is written with four characters for each: past the 1024 a
// reader takes for a key, it could not be read back, so it is not kept.
TEST(Config, UnknownKeysThatCouldNotBeReadBackAreDropped) {
  // 300 raw bytes are short enough to be read as a key, but at four characters each they would be
  // written as 1200, past the 1024 limit.
  const std::string key(300, '\x17');
  t::WriteFile(configFile(), std::string(kDefaultFile) + key + ": 1\nzz_map: {\"" + key +
                                 "\": 1, kept: 2}\n");
  auto loaded = Load();
  ASSERT_TRUE(loaded) << loaded.error().message();
  ASSERT_TRUE(Save(*loaded));
  // Only the offending entry goes: the top-level key disappears with its value, while zz_map stays
  // and keeps its other entry.
  EXPECT_EQ(t::ReadFile(configFile()), std::string(kDefaultFile) + "zz_map:\n    kept: 2\n");
  EXPECT_TRUE(Load());
}

// Editing one returned record, even removing a provider from it, must not show up in the next one,
// so callers may change their copy freely.
TEST(Config, DefaultIsFreshEachTime) {
  OrvexConfig a = Default();
  a.AI.Providers[0].Model = "changed";
  a.AI.Providers.pop_back();
  OrvexConfig b = Default();
  EXPECT_EQ(b.AI.Providers.size(), 6u);
  EXPECT_EQ(b.AI.Providers[0].Model, "MiniMax-M2.7");
}

// Follows three kinds of secret (provider key, SSH password, MCP secret_env) from hand-typed clear
// text through a save and back. Load accepts the clear text as it is, Save writes it sealed, and
// the next Load opens it to the same value.
TEST(Config, ClearKeyIsSealedOnSaveAndOpensAgain) {
  t::WriteFile(configFile(),
               "ai:\n    providers:\n        - name: openai\n          api_key: sk-clear\n"
               "terminal:\n    ssh:\n        - name: box\n          host: h\n          port: 22\n"
               "          user: u\n          password: pw\n"
               "mcp_servers:\n    - name: gh\n      command: gh-mcp\n      args: []\n"
               "      env:\n          PLAIN: visible\n      secret_env:\n"
               "          TOKEN: tok-clear\n      enabled: true\n");
  auto cfg = Load();
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->AI.Providers[0].APIKey, "sk-clear");
  ASSERT_EQ(cfg->MCPServers.size(), 1u);
  EXPECT_EQ(cfg->MCPServers[0].SecretEnv.at("TOKEN"), "tok-clear");
  ASSERT_TRUE(Save(*cfg));
  // The caller's record keeps clear text.
  EXPECT_EQ(cfg->AI.Providers[0].APIKey, "sk-clear");
  EXPECT_EQ(cfg->Terminal.SSH[0].Password, "pw");
  std::string file = t::ReadFile(configFile());
  EXPECT_EQ(file.find("sk-clear"), std::string::npos);
  // Searches with the key name in front, because a bare "pw" could turn up by chance in other
  // text.
  EXPECT_EQ(file.find("password: pw"), std::string::npos);
  EXPECT_EQ(file.find("tok-clear"), std::string::npos);
  // Plain env entries are not treated as secrets and stay readable in the file, unlike secret_env.
  EXPECT_NE(file.find("PLAIN: visible"), std::string::npos);
  auto again = Load();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->AI.Providers[0].APIKey, "sk-clear");
  EXPECT_EQ(again->Terminal.SSH[0].Password, "pw");
  EXPECT_EQ(again->MCPServers[0].SecretEnv.at("TOKEN"), "tok-clear");
  EXPECT_EQ(again->MCPServers[0].Env.at("PLAIN"), "visible");
}

TEST(Config, ValueSealedWithAnotherKeyStaysAsText) {
  // 40 bytes of valid Base64 that no key of this machine opens.
  std::string foreign = "c2VhbGVkIGVsc2V3aGVyZSB3aXRoIGFub3RoZXIga2V5IGZpbGUh";
  t::WriteFile(configFile(),
               "ai:\n    providers:\n        - name: minimax\n          api_key: " + foreign + "\n");
  auto cfg = Load();
  ASSERT_TRUE(cfg) << cfg.error().message();
  // A value that cannot be opened is not a load error and is not blanked: the caller gets the
  // stored text itself.
  EXPECT_EQ(cfg->AI.Providers[0].APIKey, foreign);
}

TEST(Config, MissingBuiltinProvidersAreAppendedInOrder) {
  t::WriteFile(configFile(),
               "ai:\n    providers:\n        - name: openai\n          model: gpt-x\n"
               "        - name: MiniMax\n          model: custom\n");
  auto cfg = Load();
  ASSERT_TRUE(cfg);
  std::vector<std::string> names;
  for (auto& p : cfg->AI.Providers) names.push_back(p.Name);
  // Names are matched with case, so "MiniMax" does not stand in for the built-in "minimax", which
  // is added as well. The two entries from the file keep their place and the five missing
  // built-ins follow in default order, giving seven; openai is not added twice.
  EXPECT_EQ(names, (std::vector<std::string>{"openai", "MiniMax", "minimax", "mimo", "zai",
                                             "anthropic", "ollama"}));
  EXPECT_EQ(cfg->AI.Providers[0].Model, "gpt-x");
  EXPECT_TRUE(cfg->AI.Providers[2].Active);  // re-added built-in comes with all its fields
  EXPECT_EQ(cfg->AI.Providers[2].BaseURL, kMiniMaxBaseURL);
}

// Apart from the provider list, absent keys are not filled from the default record: the font size
// reads as 0, not 14, and the version as empty, not 0.8.0.
TEST(Config, MissingKeysStayZero) {
  t::WriteFile(configFile(), "terminal:\n    prompt_theme: pure\n");
  auto cfg = Load();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Terminal.FontSize, 0);
  EXPECT_FALSE(cfg->Terminal.CustomPrompt);
  EXPECT_EQ(cfg->Version, "");
  EXPECT_EQ(cfg->Terminal.PromptTheme, "pure");
}

// The setting has three states: absent, true and false. Absent has to stay distinguishable from
// false, because StreamAnswers() treats it as true.
TEST(Config, StreamSettingIsReadAndWrittenOnlyWhenSet) {
  t::WriteFile(configFile(), "ai:\n    providers: []\n");
  auto absent = Load();
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->AI.Stream.has_value());
  EXPECT_TRUE(absent->AI.StreamAnswers());

  t::WriteFile(configFile(), "ai:\n    providers: []\n    stream: false\n");
  auto off = Load();
  ASSERT_TRUE(off);
  ASSERT_TRUE(off->AI.Stream.has_value());
  EXPECT_FALSE(off->AI.StreamAnswers());
  ASSERT_TRUE(Save(*off));
  std::string file = t::ReadFile(configFile());
  std::size_t at = file.find("\n    stream: false\n");
  // Must hold before the order checks below, since npos is the largest size_t and would make the
  // first comparison pass by itself.
  ASSERT_NE(at, std::string::npos) << file;
  // In the ai section, after its providers.
  EXPECT_LT(file.find("\nai:\n"), at);
  EXPECT_GT(file.find("\ntools:"), at);
}

// Error texts are checked by prefix: rfind with position 0 can match only at the start. The three
// bad files cover a word where a number belongs, an unclosed list, and a number where a section
// belongs.
TEST(Config, LoadErrors) {
  auto missing = Load();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message().rfind("reading config: ", 0), 0u);
  struct Case {
    const char* text;
  } cases[] = {{"terminal:\n    font_size: big\n"}, {"ai: [\n"}, {"profile: 3\n"}};
  for (auto& c : cases) {
    t::WriteFile(configFile(), c.text);
    auto r = Load();
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message().rfind("parsing config: yaml: ", 0), 0u) << r.error().message();
  }
}

// Save writes nothing that Load would refuse, nor sizes no profile needs, nor a control
// character in a value that goes into a header or a command line; the refusal names the
// value. At the limits, the record saves and loads back.
TEST(Config, SaveKeepsToTheLimits) {
  ASSERT_TRUE(Save(Default()));
  // The text that each refused save must leave untouched.
  const std::string saved = t::ReadFile(configFile());
  // kInternal is used as a marker for "the save succeeds", so no case can expect that kind as a
  // real refusal. The message is compared as a prefix, which lets the node count case stop before
  // the line number.
  struct Case {
    const char* what;
    std::function<void(OrvexConfig&)> change;
    ErrorKind kind;  // kInternal: saved
    std::string message;
  };
  // Sizes past a limit give kTooLarge; control characters and numbers out of range give kInvalid.
  // Limits are probed from both sides: a name of 4096 bytes is saved, a pseudo of 4097 is refused.
  // The model with NUL passes its length of 3 explicitly, since a string built from the bare
  // literal would end at the NUL.
  const std::vector<Case> cases = {
      {"at every limit",
       [](OrvexConfig& c) {
         c.Profile.Name.assign(kMaxText, 'n');
         c.Profile.Languages.assign(kMaxLanguages, std::string(kMaxLanguageText, 'l'));
         // The added entries are copies of the first and share its name, so the comparison after
         // loading also shows that duplicate names are not merged.
         c.AI.Providers.resize(kMaxProviders, c.AI.Providers[0]);
         c.Terminal.SSH.assign(kMaxSSHConnections, {"n", "h", 22, "u", "pw", "/k/a b"});
         c.Profile.Email = "héllo\t❯";  // a profile text may hold anything else
       },
       ErrorKind::kInternal, ""},
      {"100,001 languages",
       [](OrvexConfig& c) { c.Profile.Languages.assign(100001, "fr"); },
       ErrorKind::kTooLarge, "profile.languages: more than 64 entries"},
      {"a long language",
       [](OrvexConfig& c) { c.Profile.Languages = {"fr", std::string(65, 'l')}; },
       ErrorKind::kTooLarge, "profile.languages[1]: longer than 64 bytes"},
      {"a long pseudo",
       [](OrvexConfig& c) { c.Profile.Pseudo.assign(kMaxText + 1, 'p'); },
       ErrorKind::kTooLarge, "profile.pseudo: longer than 4096 bytes"},
      {"a long preference",
       [](OrvexConfig& c) { c.Profile.Preferences.Editor.assign(1 << 20, 'e'); },
       ErrorKind::kTooLarge, "profile.preferences.editor: longer than 4096 bytes"},
      {"too many providers",
       [](OrvexConfig& c) { c.AI.Providers.resize(kMaxProviders + 1); },
       ErrorKind::kTooLarge, "ai.providers: more than 64 entries"},
      {"too many connections",
       [](OrvexConfig& c) { c.Terminal.SSH.resize(kMaxSSHConnections + 1); },
       ErrorKind::kTooLarge, "terminal.ssh: more than 64 entries"},
      {"a key with CR LF",
       [](OrvexConfig& c) { c.AI.Providers[4].APIKey = "k\r\nX-Evil: 1"; },
       ErrorKind::kInvalid, "ai.providers[4].api_key holds a control character"},
      {"a model with NUL",
       [](OrvexConfig& c) { c.AI.Providers[0].Model = std::string("m\0x", 3); },
       ErrorKind::kInvalid, "ai.providers[0].model holds a control character"},
      {"a base with a tab",
       [](OrvexConfig& c) { c.AI.Providers[0].BaseURL = "http://h/\tx"; },
       ErrorKind::kInvalid, "ai.providers[0].base_url holds a control character"},
      {"an SSH key path with a line feed",
       [](OrvexConfig& c) { c.Terminal.SSH = {{"n", "h", 22, "u", "", "/k\n-oX=y"}}; },
       ErrorKind::kInvalid, "terminal.ssh[0].key_path holds a control character"},
      {"a prompt theme with ESC",
       [](OrvexConfig& c) { c.Terminal.PromptTheme = "zero\x1b[2Jtwo"; },
       ErrorKind::kInvalid, "terminal.prompt_theme holds a control character"},
      {"the longest grace period and the largest ring of a detached terminal",
       [](OrvexConfig& c) {
         c.Terminal.DetachedGraceSeconds = kMaxDetachedGraceSeconds;
         c.Terminal.DetachedOutputBytes = kMaxDetachedOutputBytes;
       },
       ErrorKind::kInternal, ""},
      {"a negative grace period",
       [](OrvexConfig& c) { c.Terminal.DetachedGraceSeconds = -1; },
       ErrorKind::kInvalid, "terminal.detached_grace_seconds: must be between 0 and 604800"},
      {"a ring past the limit",
       [](OrvexConfig& c) { c.Terminal.DetachedOutputBytes = kMaxDetachedOutputBytes + 1; },
       ErrorKind::kInvalid, "terminal.detached_output_bytes: must be between 0 and 67108864"},
      // Kept from the file but more than the loader takes once the record grows around it.
      {"unknown keys past the loader's node count",
       [](OrvexConfig& c) { c.unknown_["zz_many"] = json::OJson(std::vector<int>(100001, 1)); },
       ErrorKind::kTooLarge, "config.yaml would not load again: yaml: line "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Starting from a new default record keeps the change of one case from leaking into the next.
    OrvexConfig cfg = Default();
    c.change(cfg);
    auto st = Save(cfg);
    if (c.kind == ErrorKind::kInternal) {
      ASSERT_TRUE(st) << st.error().message();
      auto back = Load();
      ASSERT_TRUE(back) << back.error().message();
      EXPECT_EQ(*back, cfg);
      // Puts the default text back on disk; otherwise the unchanged-file check of the later
      // refusals would compare with this case's record.
      ASSERT_TRUE(Save(Default()));
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind(), c.kind);
    EXPECT_TRUE(st.error().message().starts_with(c.message)) << st.error().message();
    EXPECT_EQ(t::ReadFile(configFile()), saved);
  }
  EXPECT_TRUE(Load());
}

// The move is a side effect of asking for the directory: the first ConfigDir call carries the old
// folder's content over and the old folder is gone afterwards.
TEST(Config, FormerDirectoryIsMovedOnce) {
  auto old = t::TempHome() / ".orvex";
  t::WriteFile(old / "config.yaml", "version: old\n");
  t::WriteFile(old / "conversation.json", "[]");
  auto dir = ConfigDir();
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, (t::TempConfigHome() / "orvex").string());
  EXPECT_FALSE(fs::Exists(old.string()));
  EXPECT_EQ(t::ReadFile(t::TempConfigHome() / "orvex" / "config.yaml"), "version: old\n");
  // With both present nothing moves.
  t::WriteFile(old / "config.yaml", "version: newer-old\n");
  // The old folder exists again at this point, but the new one wins: neither side is overwritten
  // or removed.
  ASSERT_TRUE(ConfigDir());
  EXPECT_TRUE(fs::Exists((old / "config.yaml").string()));
  EXPECT_EQ(t::ReadFile(t::TempConfigHome() / "orvex" / "config.yaml"), "version: old\n");
}

// Here .orvex holds a skills folder and no config.yaml, and asking for the config directory must
// leave it where it is.
TEST(Config, CatalogueFolderInHomeIsNotTakenForConfig) {
  auto old = t::TempHome() / ".orvex";
  t::WriteFile(old / "skills" / "a" / "SKILL.md", "x");
  ASSERT_TRUE(ConfigDir());
  EXPECT_TRUE(fs::Exists((old / "skills" / "a" / "SKILL.md").string()));
}

TEST(Config, StartUpSweepsLeftoversOfCutWrites) {
  auto dir = t::TempConfigHome() / "orvex";
  // Writes a file and then sets its access and modification times back by twice the stale age. The
  // order matters, because writing afterwards would make the file new again. Returning the path
  // lets the arrays below be filled while the files are created.
  auto old = [](const std::filesystem::path& p) {
    t::WriteFile(p, "partial");
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                    (std::chrono::system_clock::now() - 2 * kStaleTempAge).time_since_epoch())
                    .count();
    struct timespec times[2] = {{secs, 0}, {secs, 0}};
    EXPECT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    return p;
  };
  // The leftovers are named with a dot, the target's name, ".tmp-" and six characters, so the one
  // for ".orvex_key" starts with two dots. They are swept from the config directory, from images
  // below it and, for the key file, from the home directory.
  std::filesystem::path gone[] = {
      old(dir / ".config.yaml.tmp-a1B2c3"),
      old(dir / ".conversation.json.tmp-Zz9Yy8"),
      old(dir / "images" / ".1700000000000-1.png.tmp-Q1w2E3"),
      old(t::TempHome() / "..orvex_key.tmp-K3y4Ab"),
  };
  // Neither age nor name is enough alone: config.yaml and the image are old but have ordinary
  // names, while the last entry has a temporary name but was written just now.
  std::filesystem::path kept[] = {
      old(dir / "config.yaml"),
      old(dir / "images" / "1700000000000-1.png"),
      old(dir / "a" / "b" / ".deep.json.tmp-D33p00"),  // two levels down: not ours to judge
      old(t::TempHome() / ".bashrc.tmp-AbCdEf"),       // the home directory is not ours
      t::WriteFile(dir / ".config.yaml.tmp-N0wN0w", "a write under way"),
  };
  // The returned count has to equal the number of files in gone, so removing anything extra would
  // show here too.
  EXPECT_EQ(SweepTemporaryFiles(), std::size(gone));
  for (const auto& p : gone) EXPECT_FALSE(std::filesystem::exists(p)) << p;
  for (const auto& p : kept) EXPECT_TRUE(std::filesystem::exists(p)) << p;
}

// Themes are looked up by a short key such as "solarized-dark", which differs from the display
// name. at() throws for a missing key, so a lost theme fails the test instead of being added
// empty.
TEST(Config, ThemesTable) {
  const auto& themes = TerminalThemes();
  EXPECT_EQ(themes.size(), 6u);
  EXPECT_EQ(themes.at("solarized-dark").Name, "Solarized Dark");
  EXPECT_EQ(themes.at("dracula").Magenta, "#FF79C6");
  // Pins the exact JSON: the capitalised key names, their order and the line feed that Marshal
  // puts at the end.
  EXPECT_EQ(json::Marshal(themes.at("nord")),
            R"({"Name":"Nord","Background":"#2E3440","Foreground":"#D8DEE9","Cursor":"#D8DEE9",)"
            R"("Black":"#2E3440","Red":"#BF616A","Green":"#A3BE8C","Yellow":"#EBCB8B",)"
            R"("Blue":"#81A1C1","Magenta":"#B48EAD","Cyan":"#88C0D0","White":"#D8DEE9"})"
            "\n");
}

// The JSON form uses the same key names and order as the terminal section of the YAML file. The
// detached terminal settings do not appear for a default record.
TEST(Config, JsonFormOfTheRecord) {
  OrvexConfig c = Default();
  std::string j = json::Marshal(c.Terminal);
  EXPECT_EQ(j, R"({"custom_prompt":true,"prompt_theme":"zerotwo","ssh":[],"font_size":14,)"
               R"("font_family":"","theme":""})"
               "\n");
}

}  // namespace
}  // namespace orvex::config
