/*
 * Checks the generated Starship preset text, then the files that applying it leaves in a temporary
 * home. The text tests compare strings alone; the fixture tests go through ApplyStarshipTheme or
 * InitStarship and read back the preset and the shell start-up files. StarshipPreset serves as the
 * reference for the written file, so its content is pinned once, in the first two tests. Since the
 * fixture tests share one home, the files they touch are removed before and after each of them.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "settings/settings.h"
#include "support/temp_home.h"

namespace orvex::settings {
namespace {

namespace t = orvex::testing;

// Moves on one character past the start of each hit, so overlapping hits would be counted as well.
size_t count(const std::string& text, std::string_view sub) {
  size_t n = 0;
  for (size_t at = text.find(sub); at != std::string::npos; at = text.find(sub, at + 1)) ++n;
  return n;
}

// Unknown, empty and wrongly cased names fall back to the same plain text, which is compared byte
// for byte.
TEST(StarshipPreset, PlainPresetIsTheWholeFile) {
  EXPECT_EQ(StarshipPreset("anything"),
            "before_format = \"$\"\n"
            "format = \"\"\"\n"
            "$username$directory$git_branch$git_status$line_break$character\"\"\"\n"
            "\n[character]\n"
            "success_symbol = \"[❯](bold green)\"\n"
            "error_symbol = \"[❯](bold red)\"\n"
            "\n[directory]\n"
            "truncation_length = 3\n"
            "truncation_symbol = \"…/\"\n"
            "style = \"bold cyan\"\n"
            "\n[username]\n"
            "show_on_left = false\n"
            "style_user = \"bold red\"\n"
            "style_root = \"bold red\"\n"
            "\n[git_branch]\n"
            "symbol = \" \"\n"
            "format = \"on [$symbol$branch]($style)\"\n"
            "style = \"bold yellow\"\n"
            "\n[cmd_duration]\n"
            "min_time = 500\n"
            "format = \"took [$duration]($style)\"\n"
            "style = \"bold bright-black\"\n");
  EXPECT_EQ(StarshipPreset(""), StarshipPreset("anything"));
  EXPECT_EQ(StarshipPreset("Charm"), StarshipPreset("anything"));  // names are exact
}

// The colours differ by theme, while the prompt format and the git_status section are the same for
// both.
TEST(StarshipPreset, ThemedPresets) {
  struct Case {
    const char* theme;
    std::vector<std::string> lines;
  } cases[] = {
      {"charm",
       {"success_symbol = \"[➜](bold #00E676)\"", "error_symbol = \"[✗](bold #FF0033)\"",
        "style = \"bold #00BCD4\"", "style_user = \"bold #FF0033\"",
        "style_root = \"bold #FF0033\"", "style = \"bold #FFD740\"", "style = \"bold #FF1A5E\"",
        "style = \"bold #75715E\""}},
      {"zerotwo",
       {"success_symbol = \"[❯](bold #3B82F6)\"", "error_symbol = \"[❯](bold #EF4444)\"",
        "style = \"bold #8B5CF6\"", "style_user = \"bold #EC4899\"",
        "style_root = \"bold #EF4444\"", "style = \"bold #F472B6\"", "style = \"bold #EF4444\"",
        "style = \"bold #6B7280\""}},
  };
  for (const auto& c : cases) {
    std::string text = StarshipPreset(c.theme);
    auto lines = strings::Split(text, "\n");
    for (const auto& want : c.lines) {
      // The search runs over split lines, so a setting must fill its line completely. Neither its
      // position nor its section is checked here.
      EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << c.theme << ": " << want;
    }
    EXPECT_NE(text.find("format = \"\"\"\n$username$directory$git_branch$git_status$cmd_duration"
                        "$line_break$character\"\"\"\n"),
              std::string::npos);
    EXPECT_NE(text.find("\n\n[git_status]\nformat = \"[$all_status$ahead_behind]($style) \"\n"),
              std::string::npos)
        << c.theme;
    // Ending the pattern with the next header also proves that nothing stands between the deleted
    // symbol and the cmd_duration section.
    EXPECT_NE(text.find("conflicted = \"!\"\nuntracked = \"?\"\nmodified = \"~\"\nstaged = "
                        "\"[+]\"\nrenamed = \"»\"\ndeleted = \"-\"\n\n[cmd_duration]"),
              std::string::npos)
        << c.theme;
    // Sections in order.
    size_t prev = 0;
    for (const char* section : {"[character]", "[directory]", "[username]", "[git_branch]",
                                "[git_status]", "[cmd_duration]"}) {
      size_t at = text.find(section);
      ASSERT_NE(at, std::string::npos) << section;
      // Starting from zero, this also requires some text, the format block, before the first
      // section.
      EXPECT_GT(at, prev) << section;
      prev = at;
    }
    EXPECT_EQ(text.back(), '\n');
  }
}

class StarshipFiles : public ::testing::Test {
 protected:
  // Removing a path that does not exist is no error for these calls, so the same function serves
  // the first run and the clean-up.
  void SetUp() override {
    std::filesystem::remove(t::TempHome() / ".bashrc");
    std::filesystem::remove(t::TempHome() / ".zshrc");
    std::filesystem::remove_all(t::TempConfigHome() / "orvex" / "starship");
  }
  void TearDown() override { SetUp(); }
  static std::string tomlPath() {
    return (t::TempConfigHome() / "orvex" / "starship" / "starship.toml").string();
  }
};

TEST_F(StarshipFiles, WritesThePresetAndOneExportLine) {
  t::WriteFile(t::TempHome() / ".bashrc", "alias ll='ls -l'\n");
  auto path = ApplyStarshipTheme("charm");
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, tomlPath());
  EXPECT_EQ(t::ReadFile(*path), StarshipPreset("charm"));
  struct stat st {};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // The leading newline leaves an empty line after the existing alias, and the old content stays
  // in front.
  std::string line = "\n# Orvex Starship config\nexport STARSHIP_CONFIG=" + *path + "\n";
  EXPECT_EQ(t::ReadFile(t::TempHome() / ".bashrc"), "alias ll='ls -l'\n" + line);
  // A missing start-up file is not created.
  EXPECT_FALSE(std::filesystem::exists(t::TempHome() / ".zshrc"));

  // Applying again, with another theme, rewrites the preset and adds no second line.
  t::WriteFile(t::TempHome() / ".zshrc", "# STARSHIP_CONFIG is set elsewhere\n");
  // The .zshrc text holds the variable's name in a comment and no export. That mention alone is
  // enough for the file to be left unchanged.
  ASSERT_TRUE(ApplyStarshipTheme("zerotwo"));
  EXPECT_EQ(t::ReadFile(*path), StarshipPreset("zerotwo"));
  EXPECT_EQ(count(t::ReadFile(t::TempHome() / ".bashrc"), "STARSHIP_CONFIG"), 1u);
  EXPECT_EQ(t::ReadFile(t::TempHome() / ".zshrc"), "# STARSHIP_CONFIG is set elsewhere\n");
}

// Looking for the line and appending it must act as one step: without that, several of the eight
// threads could find the file empty and each add an export.
TEST_F(StarshipFiles, ConcurrentAppliesAddTheLineOnce) {
  t::WriteFile(t::TempHome() / ".zshrc", "");
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value, because the loop goes on changing it while the threads run.
    // Odd numbers apply charm and even ones zerotwo.
    threads.emplace_back([i] { (void)ApplyStarshipTheme(i % 2 ? "charm" : "zerotwo"); });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(count(t::ReadFile(t::TempHome() / ".zshrc"), "export STARSHIP_CONFIG="), 1u);
  std::string toml = t::ReadFile(tomlPath());
  // Which theme wins depends on scheduling, but the file must be one complete preset and not a
  // mixture.
  EXPECT_TRUE(toml == StarshipPreset("charm") || toml == StarshipPreset("zerotwo"));
}

TEST_F(StarshipFiles, InitInstallsWhenMissingAndGivesUpWhenInstallFails) {
  t::TempDir bin;
  // PATH now names just an empty folder, so a starship installed on the machine cannot affect the
  // result.
  t::ScopedPath path(bin.str());
  bool asked = false;

  // Missing and nothing to install it with, or an install that fails: nothing is written.
  EXPECT_FALSE(InitStarship("charm", nullptr));
  // The flag shows that the callback did run, and its false result ends the call before the preset
  // is written.
  EXPECT_FALSE(InitStarship("charm", [&] {
    asked = true;
    return false;
  }));
  EXPECT_TRUE(asked);
  EXPECT_FALSE(std::filesystem::exists(tomlPath()));

  // An install that puts starship on PATH, then the preset.
  asked = false;
  // The script stays in the folder, which is what makes the next call find starship present.
  EXPECT_TRUE(InitStarship("charm", [&] {
    asked = true;
    t::WriteScript(bin.path() / "starship", "exit 0\n");
    return true;
  }));
  EXPECT_TRUE(asked);
  EXPECT_EQ(t::ReadFile(tomlPath()), StarshipPreset("charm"));

  // Present: no install is asked for.
  asked = false;
  // This callback would report failure if it ran, so success together with an unset flag shows it
  // was skipped.
  EXPECT_TRUE(InitStarship("zerotwo", [&] {
    asked = true;
    return false;
  }));
  EXPECT_FALSE(asked);
  EXPECT_EQ(t::ReadFile(tomlPath()), StarshipPreset("zerotwo"));
}

}  // namespace
}  // namespace orvex::settings
