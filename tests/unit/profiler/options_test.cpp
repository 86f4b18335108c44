// The wizard's option lists, the record its answers make, and the key questions after it.
#include <gtest/gtest.h>

#include <set>

#include "profiler/profiler.h"
#include "profiler/profiler_internal.h"

namespace orvex::profiler {
namespace {

// Stands in for a PATH lookup: a program counts as installed exactly when its name is in the set.
// The set is captured by value because the returned function outlives the argument.
LookPathFn only(std::set<std::string> present) {
  return [present](const std::string& name) { return present.count(name) > 0; };
}

// Sets only the OS name; the other fields keep their defaults, so a test that uses this host
// varies nothing but the platform.
platform::SystemInfo host(std::string os) {
  platform::SystemInfo s;
  s.OS = std::move(os);
  return s;
}

// Reduces a list to its stored values so that one comparison checks the whole order; the labels
// are checked separately.
std::vector<std::string> values(const std::vector<tui::Option>& list) {
  std::vector<std::string> out;
  for (const auto& o : list) out.push_back(o.value);
  return out;
}

TEST(EditorOptions, InstalledAndFavouredFirstThenTableOrder) {
  auto list = buildEditorOptions(host("windows"), only({"code"}));
  // An ASSERT, because the checks below index into the list and must not run on a shorter one.
  ASSERT_EQ(list.size(), 9u);
  EXPECT_EQ(list[0], (tui::Option{"VS Code (installed)", "VS Code"}));  // 10 + 2
  EXPECT_EQ(list[1], (tui::Option{"Cursor", "Cursor"}));                // 2
  EXPECT_EQ(values(list),
            (std::vector<std::string>{"VS Code", "Cursor", "Zed", "Neovim", "Vim", "Helix", "Emacs",
                                      "JetBrains", "Sublime Text"}));
  EXPECT_EQ(list[7].text, "JetBrains (IntelliJ/GoLand/etc.)");

  // Linux favours code, nvim, hx and vim; an installed editor outranks every favoured one.
  EXPECT_EQ(values(buildEditorOptions(host("linux"), only({"emacs"}))),
            (std::vector<std::string>{"Emacs", "VS Code", "Neovim", "Vim", "Helix", "Cursor", "Zed",
                                      "JetBrains", "Sublime Text"}));
  // No favourites elsewhere: the table as it is.
  EXPECT_EQ(values(buildEditorOptions(host("freebsd"), only({})))[0], "VS Code");
  EXPECT_EQ(values(buildEditorOptions(host("darwin"), only({})))[2], "Zed");
}

TEST(LanguageOptions, AnyProgramOrAMatchingRuntimeScores) {
  scanner::ScanResult scan;
  // Each entry is name, installed flag, version. The php entry has the flag off, so php stays
  // among the languages without a score.
  scan.Runtimes = {{"Go", true, "go1.22"}, {"ruby", true, "3.2"}, {"php", false, ""}};
  // cargo is the second program of Rust; ruby scores by its runtime only; a runtime named
  // like the language but not installed counts for nothing.
  auto list = buildLanguageOptions(scan, only({"cargo", "python3", "uv"}));
  EXPECT_EQ(values(list),
            (std::vector<std::string>{"python", "rust", "ruby", "go", "typescript", "java", "c",
                                      "php", "swift", "kotlin", "zig", "dart"}));
  EXPECT_EQ(list[0].text, "Python");
  // Both reasons add up: 10 beats 5.
  auto both = buildLanguageOptions(scan, only({"cargo", "ruby"}));
  // ruby has its program (10) and its installed runtime (5), 15 in all, against 10 for rust
  // through cargo alone, so it moves from third place above to first.
  EXPECT_EQ(both[0].value, "ruby");
}

// Finding the ollama program moves that entry from last to first. The other four keep the order
// their platform gives them, and without the program the entry is still offered.
TEST(AIOptions, OllamaOnlyWhenPresentAndHostFavourites) {
  struct Case {
    std::string os;
    bool ollama;
    std::vector<std::string> want;
  } cases[] = {
      {"windows", false, {"minimax", "zai", "anthropic", "openai", "ollama"}},
      {"windows", true, {"ollama", "minimax", "zai", "anthropic", "openai"}},
      {"linux", false, {"anthropic", "minimax", "zai", "openai", "ollama"}},
      {"linux", true, {"ollama", "anthropic", "minimax", "zai", "openai"}},
      {"darwin", false, {"anthropic", "openai", "minimax", "zai", "ollama"}},
  };
  for (const auto& c : cases) {
    // Both arms spell out the set type because a bare braced list cannot be an operand of the
    // conditional operator.
    auto list = buildAIOptions(
        host(c.os), only(c.ollama ? std::set<std::string>{"ollama"} : std::set<std::string>{}));
    EXPECT_EQ(values(list), c.want) << c.os << " ollama=" << c.ollama;
  }
  auto list = buildAIOptions(host("linux"), only({}));
  EXPECT_EQ(list[0].text, "Anthropic Claude");
  EXPECT_EQ(list.back().text, "Ollama (local)");
}

TEST(ApplyAnswers, FillsTheProfileAndActivatesTheChosenProviderOnly) {
  config::OrvexConfig defaults = config::Default();
  // Positional order: name, pseudo, email, languages, editor, provider. The shell is not an answer
  // and is passed separately.
  Answers a{"Ann", "ann", "ann@example.org", {"go", "rust"}, "Helix", "anthropic"};
  auto cfg = applyAnswers(defaults, a, "/bin/zsh");
  EXPECT_EQ(cfg.Profile.Name, "Ann");
  EXPECT_EQ(cfg.Profile.Pseudo, "ann");
  EXPECT_EQ(cfg.Profile.Email, "ann@example.org");
  EXPECT_EQ(cfg.Profile.Languages, (std::vector<std::string>{"go", "rust"}));
  EXPECT_EQ(cfg.Profile.Preferences.Editor, "Helix");
  EXPECT_EQ(cfg.Profile.Preferences.Shell, "/bin/zsh");
  EXPECT_EQ(cfg.Profile.Preferences.DefaultAI, "anthropic");
  // Compares the flag of every provider, so one left active besides the chosen one fails as surely
  // as a chosen one left inactive.
  for (const auto& p : cfg.AI.Providers) EXPECT_EQ(p.Active, p.Name == "anthropic") << p.Name;
  // Everything else keeps its default.
  EXPECT_EQ(cfg.Terminal, defaults.Terminal);
  EXPECT_EQ(cfg.Profile.Preferences.Theme, defaults.Profile.Preferences.Theme);

  // Empty inputs stay empty (the placeholders are hints), and a provider the defaults do
  // not list leaves every provider inactive, so no key is asked.
  auto none = applyAnswers(defaults, Answers{"", "", "", {}, "Vim", "nosuch"}, "bash");
  EXPECT_EQ(none.Profile.Pseudo, "");
  for (const auto& p : none.AI.Providers) EXPECT_FALSE(p.Active) << p.Name;
  int asked = 0;
  // The callback would hand back a usable key, so the count of 0 shows that inactive providers are
  // skipped before anything is asked.
  AskMissingKeys(none, [&](std::string_view) -> Result<std::string> {
    ++asked;
    return std::string("k");
  });
  EXPECT_EQ(asked, 0);
}

TEST(AskMissingKeys, AsksActiveProvidersWithoutKeyAndKeepsOnlyNonEmptyAnswers) {
  config::OrvexConfig cfg = config::Default();
  for (auto& p : cfg.AI.Providers) {
    // Four providers become active and openai alone gets a key beforehand, which leaves minimax,
    // zai and ollama to be asked.
    p.Active = p.Name == "minimax" || p.Name == "zai" || p.Name == "openai" || p.Name == "ollama";
    if (p.Name == "openai") p.APIKey = "kept";
  }
  std::vector<std::string> asked;
  AskMissingKeys(cfg, [&](std::string_view name) -> Result<std::string> {
    asked.emplace_back(name);
    if (name == "minimax") return std::string("mm-key");
    if (name == "zai") return std::string();  // an empty answer
    return Error("user aborted");             // an error counts as an empty answer
  });
  EXPECT_EQ(asked, (std::vector<std::string>{"minimax", "zai", "ollama"}));
  for (const auto& p : cfg.AI.Providers) {
    // Only minimax gains a key. openai keeps its own, and zai (empty answer) and ollama (error)
    // end with none, like the inactive providers.
    std::string want = p.Name == "minimax" ? "mm-key" : p.Name == "openai" ? "kept" : "";
    EXPECT_EQ(p.APIKey, want) << p.Name;
  }
}

TEST(ProfilePages, FourPagesInOrderWithTheirQuestions) {
  Host h;
  h.defaults = config::Default();
  h.system = host("linux");
  h.lookPath = only({});
  // Questions carry a pointer to the variable they fill, so the answers are a named object that
  // lives as long as the pages.
  Answers a;
  auto pages = profilePages(h, a);
  ASSERT_EQ(pages.size(), 4u);
  ASSERT_EQ(pages[0].size(), 3u);
  // std::get throws when the variant holds another kind of question, so these lines check the kind
  // as well as the text.
  EXPECT_EQ(std::get<tui::Input>(pages[0][0]).title, "What's your name?");
  EXPECT_EQ(std::get<tui::Input>(pages[0][1]).placeholder, "orvex");
  EXPECT_EQ(std::get<tui::Input>(pages[0][2]).title, "Your email (for git config)?");
  EXPECT_EQ(std::get<tui::MultiSelect>(pages[1][0]).title, "Which languages do you work with?");
  EXPECT_EQ(std::get<tui::Select>(pages[2][0]).title, "Preferred editor?");
  EXPECT_EQ(std::get<tui::Select>(pages[3][0]).title, "Which AI provider for orchestration?");
  // anthropic leads here because the host is Linux and no ollama program is found, which shows
  // that the page uses the host's system and lookup.
  EXPECT_EQ(std::get<tui::Select>(pages[3][0]).options.front().value, "anthropic");
}

}  // namespace
}  // namespace orvex::profiler
