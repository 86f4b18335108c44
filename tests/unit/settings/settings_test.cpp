/*
 * Checks how settings changes are applied to a configuration already in memory. JSON patches are
 * merged into plain documents and into a profile, terminal settings are taken over field by field,
 * and a masked SSH password is replaced by the saved one. The functions under test edit their
 * first argument or the request in place, so each case starts from a fresh value and compares the
 * result afterwards. Theme names are resolved separately, when they are looked up.
 */
#include "settings/settings.h"

#include <gtest/gtest.h>

namespace orvex::settings {
namespace {

// Bad JSON in a case is reported with its text, yet the test goes on with a default value instead
// of dereferencing an empty result.
json::Json parse(const char* text) {
  auto j = json::Parse(text);
  EXPECT_TRUE(j.has_value()) << text;
  return j ? *j : json::Json();
}

// Recursion happens only where both sides hold an object. Arrays are replaced whole, so [1,2,3]
// with [9] gives [9], and a null is stored as a value, unlike in JSON Merge Patch, where it
// deletes the key.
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
    // The message prints the case's own text because target has already been changed by the merge.
    EXPECT_EQ(target, parse(c.want)) << c.target << " + " << c.source;
  }
}

config::Profile sampleProfile() {
  config::Profile p = config::Default().Profile;
  p.Name = "Ada";
  p.Languages = {"go", "rust"};
  p.Preferences.Editor = "vim";
  p.Preferences.Shell = "zsh";
  // Keys of config.yaml that the record does not know: a merge keeps them.
  p.unknown_ = json::OJson{{"zz_nick", "ada"}};
  p.Preferences.unknown_ = json::OJson{{"zz_font", "big"}};
  return p;
}

TEST(MergeProfile, ChangesOnlyWhatTheBodyNames) {
  struct Case {
    const char* patch;
    // A plain function pointer suffices because the lambdas capture nothing; each call builds its
    // expectation from a new sample.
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
         // The patch key the record does not know is dropped, while zz_nick, already in the
         // profile, survives.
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

TEST(MergeProfile, AWrongTypeFailsAndChangesNothing) {
  for (const char* patch : {R"({"name":42})", R"({"languages":"go"})",
                            R"({"preferences":{"auto_update":"yes"}})", R"({"preferences":[1]})"}) {
    config::Profile p = sampleProfile();
    EXPECT_FALSE(MergeProfile(p, parse(patch))) << patch;
    // Comparing the whole profile shows that a failed merge leaves no field half applied, even
    // when the wrong type sits inside preferences.
    EXPECT_EQ(p, sampleProfile()) << patch;
  }
}

// Sizes 1 to 72 are accepted; 0, 73, 80 and -3 leave 14 in place. Fields are judged separately, so
// size 80 with "Fira" still changes the family. Empty strings change nothing.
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
  // Unknown theme names are stored as given above and fall back to Default only here, at lookup.
  EXPECT_EQ(ThemeFor("no-such-theme").Name, "Default");
  EXPECT_EQ(ThemeFor("").Name, "Default");
}

TEST(FillSSHPassword, MaskedTakesTheSavedOne) {
  config::OrvexConfig cfg;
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
  // Not const, because the password is filled into the request itself. A mask that matches no
  // saved entry becomes empty, and a typed password stays as it is.
  for (auto& c : cases) {
    FillSSHPassword(cfg, c.req);
    EXPECT_EQ(c.req.Password, c.want) << c.req.Name << " " << c.req.Host;
  }
}

}  // namespace
}  // namespace orvex::settings
