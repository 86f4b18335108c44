/*
 * Runs the settings helpers on values held in memory and compares each result with a literal or a
 * freshly built expectation; no test here writes a file. JSON patches pass through parse before
 * they are merged into a document or a profile, while provider, terminal and SSH changes arrive as
 * structs whose omitted fields keep their defaults. Table rows get their own starting value, so
 * their order doesn't matter. The provider test is different: after its first loop the steps share
 * one configuration and each builds on the last.
 */
#include "settings/settings.h"

#include <gtest/gtest.h>

namespace orvex::settings {
namespace {

// Bad text records a failure naming that text and yields a default value, so the calling test goes
// on without dereferencing an empty optional.
json::Json parse(const char* text) {
  auto j = json::Parse(text);
  EXPECT_TRUE(j.has_value()) << text;
  return j ? *j : json::Json();
}

// Recursion happens just where both sides hold an object: merging {"c":3} into {"b":1,"c":2} keeps
// b and replaces c. Arrays are swapped whole, so [9] over [1,2,3] gives [9]. A null in the source
// is stored as a value and does not remove the key.
TEST(DeepMerge, MergesObjectsAndReplacesEverythingElse) {
  struct Case {
    const char* target;
    const char* source;
    const char* want;
  } cases[] = {
      {R"({"a":{"b":1,"c":2}})", R"({"a":{"c":3}})", R"({"a":{"b":1,"c":3}})"},
      {R"({"a":[1,2,3]})", R"({"a":[9]})", R"({"a":[9]})"},
      {R"({"a":"x"})", R"({"a":{"b":1}})", R"({"a":{"b":1}})"},
      {R"({"a":{"b":1}})", R"({"a":"x"})", R"({"a":"x"})"},
      {R"({"a":1})", R"({"a":null})", R"({"a":null})"},
      {R"({"a":{"b":{"c":1,"d":2}}})", R"({"a":{"b":{"d":5},"e":true}})",
       R"({"a":{"b":{"c":1,"d":5},"e":true}})"},
      {R"({})", R"({"n":1})", R"({"n":1})"},
  };
  for (const auto& c : cases) {
    json::Json target = parse(c.target);
    DeepMerge(target, parse(c.source));
    EXPECT_EQ(target, parse(c.want)) << c.target << " + " << c.source;
  }
}

// Built anew on each call, so a test can change one copy and compare it with another. Fields not
// set here keep what config::Default() gives them.
config::Profile sampleProfile() {
  config::Profile p = config::Default().Profile;
  p.Name = "Ada";
  p.Languages = {"go", "rust"};
  p.Preferences.Editor = "vim";
  p.Preferences.Shell = "zsh";
  return p;
}

TEST(MergeProfile, ChangesOnlyWhatTheBodyNames) {
  struct Case {
    const char* patch;
    // A plain function pointer is enough because the lambdas capture nothing. Each one states its
    // expectation as the sample plus a single change, so the comparison also covers the fields the
    // patch left out.
    config::Profile (*want)();
  } cases[] = {
      {R"({"preferences":{"editor":"helix"}})",
       [] {
         auto p = sampleProfile();
         p.Preferences.Editor = "helix";
         return p;
       }},
      {R"({"languages":["c"]})",
       [] {
         auto p = sampleProfile();
         p.Languages = {"c"};
         return p;
       }},
      {R"({"unknown":{"x":1},"email":"a@b.c"})",
       [] {
         // The unknown key is skipped without failing the merge, and the known email beside it
         // still takes effect.
         auto p = sampleProfile();
         p.Email = "a@b.c";
         return p;
       }},
      {R"({"preferences":{"auto_update":false}})",
       [] {
         auto p = sampleProfile();
         p.Preferences.AutoUpdate = false;
         return p;
       }},
  };
  for (const auto& c : cases) {
    config::Profile p = sampleProfile();
    ASSERT_TRUE(MergeProfile(p, parse(c.patch))) << c.patch;
    EXPECT_EQ(p, c.want()) << c.patch;
  }
}

// Comparing the whole profile after the refusal would expose a partial write. The last two patches
// fail one level down and at the nested object itself.
TEST(MergeProfile, AWrongTypeFailsAndChangesNothing) {
  for (const char* patch : {R"({"name":42})", R"({"languages":"go"})",
                            R"({"preferences":{"auto_update":"yes"}})", R"({"preferences":[1]})"}) {
    config::Profile p = sampleProfile();
    EXPECT_FALSE(MergeProfile(p, parse(patch))) << patch;
    EXPECT_EQ(p, sampleProfile()) << patch;
  }
}

TEST(ApplyProvider, KeysModelsAndTheActiveFlag) {
  // Returns a copy, so it must be called again after a later ApplyProvider to see the new state.
  auto providerOf = [](const config::OrvexConfig& cfg, std::string_view name) {
    for (const auto& p : cfg.AI.Providers) {
      if (p.Name == name) return p;
    }
    ADD_FAILURE() << "no provider " << name;
    return config::AIProvider{};
  };
  config::OrvexConfig base = config::Default();
  // The index depends on the order of the default providers, while the calls below look them up by
  // name; a reordered default list needs a new index here.
  base.AI.Providers[4].APIKey = "sk-openai";  // openai

  // Masked or empty key and empty fields: nothing changes.
  for (const char* key : {"***", ""}) {
    config::OrvexConfig cfg = base;
    ASSERT_TRUE(ApplyProvider(cfg, {.Name = "openai", .APIKey = key}));
    EXPECT_EQ(cfg, base) << key;
  }

  config::OrvexConfig cfg = base;
  ASSERT_TRUE(ApplyProvider(cfg, {.Name = "openai", .APIKey = "sk-new", .Model = "gpt-x",
                                  .BaseURL = "http://127.0.0.1:9/v1"}));
  auto openai = providerOf(cfg, "openai");
  EXPECT_EQ(openai.APIKey, "sk-new");
  EXPECT_EQ(openai.Model, "gpt-x");
  EXPECT_EQ(openai.BaseURL, "http://127.0.0.1:9/v1");
  // Editing the key, model and address does not switch the provider on.
  EXPECT_FALSE(openai.Active);

  // Activation is exclusive: setting the flag on one provider clears it on the others.
  ASSERT_TRUE(ApplyProvider(cfg, {.Name = "zai", .Active = true}));
  for (const auto& p : cfg.AI.Providers) EXPECT_EQ(p.Active, p.Name == "zai") << p.Name;

  // False deactivates only this one, and may leave none active.
  ASSERT_TRUE(ApplyProvider(cfg, {.Name = "zai", .Active = false}));
  for (const auto& p : cfg.AI.Providers) EXPECT_FALSE(p.Active) << p.Name;

  EXPECT_FALSE(ApplyProvider(cfg, {.Name = "ZAI", .Active = true}));  // names are exact
  EXPECT_FALSE(providerOf(cfg, "zai").Active);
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

// Sizes 1 to 72 are taken and others leave the old 14; empty strings leave their field alone. The
// fields are judged separately: {80, "Fira", ""} keeps size 14 but still changes the family.
TEST(TerminalSettings, BoundsAndEmptyValues) {
  struct Case {
    TerminalSettingsChange change;
    int64_t size;
    std::string family, theme;
  } cases[] = {
      {{0, "", ""}, 14, "Mono", "nord"},
      {{1, "", ""}, 1, "Mono", "nord"},
      {{72, "", ""}, 72, "Mono", "nord"},
      {{73, "", ""}, 14, "Mono", "nord"},
      {{80, "Fira", ""}, 14, "Fira", "nord"},
      {{-3, "", "no-such-theme"}, 14, "Mono", "no-such-theme"},
  };
  for (const auto& c : cases) {
    config::TerminalConfig t;
    t.FontSize = 14;
    t.FontFamily = "Mono";
    t.Theme = "nord";
    ApplyTerminalSettings(t, c.change);
    EXPECT_EQ(t.FontSize, c.size) << c.change.FontSize;
    EXPECT_EQ(t.FontFamily, c.family);
    EXPECT_EQ(t.Theme, c.theme);
  }
  EXPECT_EQ(ThemeFor("dracula").Name, "Dracula");
  // ApplyTerminalSettings stores an unknown theme name as given; the fallback to Default happens
  // at this lookup.
  EXPECT_EQ(ThemeFor("no-such-theme").Name, "Default");
  EXPECT_EQ(ThemeFor("").Name, "Default");
}

TEST(FillSSHPassword, MaskedTakesTheSavedOne) {
  config::OrvexConfig cfg;
  // The third entry has port 0 and is matched by the request that leaves Port out.
  cfg.Terminal.SSH = {{"prod", "10.0.0.1", 22, "deploy", "pw-prod", ""},
                      {"db", "10.0.0.2", 2222, "db", "pw-db", ""},
                      {"plain", "10.0.0.3", 0, "me", "pw-plain", ""}};
  struct Case {
    SSHTestRequest req;
    std::string want;
  } cases[] = {
      {{.Name = "db", .Host = "10.0.0.2", .Port = 2222, .User = "db", .Password = "***"}, "pw-db"},
      // The saved password never goes to another host or user than its own.
      {{.Name = "db", .Host = "evil.example", .Port = 2222, .User = "db", .Password = "***"}, ""},
      {{.Name = "db", .Host = "10.0.0.2", .Port = 2222, .User = "root", .Password = "***"}, ""},
      {{.Host = "10.0.0.2", .Port = 2222, .User = "db", .Password = "***"}, "pw-db"},
      {{.Host = "10.0.0.2", .Port = 22, .User = "db", .Password = "***"}, ""},
      {{.Host = "10.0.0.3", .User = "me", .Password = "***"}, "pw-plain"},
      {{.Name = "nope", .Host = "10.0.0.1", .User = "deploy", .Password = "***"}, ""},
      {{.Name = "prod", .Host = "h", .User = "u", .Password = "typed"}, "typed"},
  };
  // The rows are not const because the password is filled into the request itself. A mask with no
  // matching entry ends as an empty string, so the asterisks are not passed on as a password. A
  // typed password stays as it is.
  for (auto& c : cases) {
    FillSSHPassword(cfg, c.req);
    EXPECT_EQ(c.req.Password, c.want) << c.req.Name << " " << c.req.Host;
  }
}

}  // namespace
}  // namespace orvex::settings
