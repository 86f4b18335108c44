/*
 * Runs the setup questions in the terminal and turns the answers into a configuration. Candidate
 * editors, languages and providers are scored against the host and sorted, so that likely choices
 * come first in their lists. The form writes through pointers into one Answers object, which is
 * copied over the defaults only after the form has succeeded. API keys are asked for separately,
 * in a one-question form for each active provider that has no key.
 */
#include "profiler/profiler.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "base/process.h"
#include "profiler/profiler_internal.h"

namespace orvex::profiler {
namespace {

struct Editor {
  const char* value;
  const char* program;
  const char* text;
};

// Row order matters: it decides between equal scores. value is what the configuration stores,
// while program is what is looked up on the search path.
constexpr Editor kEditors[] = {
    {"VS Code", "code", "VS Code"},
    {"Cursor", "cursor", "Cursor"},
    {"Zed", "zed", "Zed"},
    {"Neovim", "nvim", "Neovim"},
    {"Vim", "vim", "Vim"},
    {"Helix", "hx", "Helix"},
    {"Emacs", "emacs", "Emacs"},
    {"JetBrains", "jetbrains", "JetBrains (IntelliJ/GoLand/etc.)"},
    {"Sublime Text", "subl", "Sublime Text"},
};

struct Language {
  // Also compared with the runtime names of the scan, so a changed spelling here loses those
  // points.
  const char* value;
  const char* text;
  std::vector<const char*> programs;
};

const std::vector<Language>& languages() {
  static const std::vector<Language> table = {
      {"go", "Go", {"go"}},
      {"typescript", "TypeScript/JavaScript", {"node", "npm", "pnpm"}},
      {"python", "Python", {"python3", "pip3", "uv"}},
      {"rust", "Rust", {"rustc", "cargo"}},
      {"java", "Java", {"java", "javac"}},
      {"c", "C/C++", {"gcc", "g++", "clang"}},
      {"ruby", "Ruby", {"ruby"}},
      {"php", "PHP", {"php"}},
      {"swift", "Swift", {"swift"}},
      {"kotlin", "Kotlin", {"kotlin"}},
      {"zig", "Zig", {"zig"}},
      {"dart", "Dart/Flutter", {"dart", "flutter"}},
  };
  return table;
}

struct Provider {
  const char* name;
  const char* text;
};

constexpr Provider kProviders[] = {
    {"minimax", "MiniMax M2.7"}, {"zai", "Z.AI GLM"},          {"anthropic", "Anthropic Claude"},
    {"openai", "OpenAI GPT"},    {"ollama", "Ollama (local)"},
};

// Matches the program, not the stored value: "hx" counts, "Helix" would not.
bool favouredEditor(const std::string& os, std::string_view program) {
  auto in = [&](std::initializer_list<std::string_view> list) {
    return std::find(list.begin(), list.end(), program) != list.end();
  };
  if (os == "linux") return in({"code", "nvim", "hx", "vim"});
  if (os == "darwin") return in({"code", "cursor", "zed"});
  if (os == "windows") return in({"code", "cursor"});
  return false;
}

bool favouredProvider(const std::string& os, std::string_view name) {
  if (os == "linux") return name == "ollama" || name == "anthropic";
  if (os == "darwin") return name == "anthropic" || name == "openai";
  return false;
}

struct Scored {
  tui::Option option;
  int score;
};

// Highest score first; equal scores keep their table order.
std::vector<tui::Option> ordered(std::vector<Scored> list) {
  // The sort has to be stable, or options with equal scores would lose their table order. The
  // first option is also the one a single-choice form starts on, so the order decides the default
  // answer.
  std::stable_sort(list.begin(), list.end(),
                   [](const Scored& a, const Scored& b) { return a.score > b.score; });
  std::vector<tui::Option> out;
  for (auto& s : list) out.push_back(std::move(s.option));
  return out;
}

bool onPath(const std::string& name) { return static_cast<bool>(process::LookPath(name)); }

Host realHost() {
  Host h;
  h.defaults = config::Default();
  h.system = platform::Detect();
  h.scan = *scanner::ScanSystem();
  h.lookPath = onPath;
  h.terminal = tui::Terminal::Standard();
  return h;
}

}  // namespace

std::vector<tui::Option> buildEditorOptions(const platform::SystemInfo& sys,
                                            const LookPathFn& lookPath) {
  std::vector<Scored> list;
  for (const Editor& e : kEditors) {
    bool installed = lookPath(e.program);
    // Being installed outweighs being favoured. On Linux an installed Neovim gets 12, an installed
    // Emacs 10 and a missing VS Code 2, so they are listed in that order.
    int score = (installed ? 10 : 0) + (favouredEditor(sys.OS, e.program) ? 2 : 0);
    std::string text = e.text;
    if (installed) text += " (installed)";
    list.push_back({{text, e.value}, score});
  }
  return ordered(std::move(list));
}

std::vector<tui::Option> buildLanguageOptions(const scanner::ScanResult& scan,
                                              const LookPathFn& lookPath) {
  std::vector<Scored> list;
  for (const Language& l : languages()) {
    int score = 0;
    for (const char* program : l.programs) {
      if (lookPath(program)) {
        score += 5;
        // One program is enough: node and npm together still give 5, not 10.
        break;
      }
    }
    // A runtime found by the scan adds a second 5, again once at most, so a language ends with 0,
    // 5 or 10.
    for (const auto& rt : scan.Runtimes) {
      if (rt.Installed && rt.Name == l.value) {
        score += 5;
        break;
      }
    }
    list.push_back({{l.text, l.value}, score});
  }
  return ordered(std::move(list));
}

std::vector<tui::Option> buildAIOptions(const platform::SystemInfo& sys,
                                        const LookPathFn& lookPath) {
  std::vector<Scored> list;
  for (const Provider& p : kProviders) {
    std::string_view name = p.name;
    int score = 0;
    // Only ollama is looked up, since the other providers need no local program here. Installed,
    // it leads with 15; missing, it drops to the end with -5, and the Linux bonus only lifts that
    // to -4.
    if (name == "ollama") score = lookPath("ollama") ? 15 : -5;
    if (favouredProvider(sys.OS, name)) score += 1;
    list.push_back({{p.text, p.name}, score});
  }
  return ordered(std::move(list));
}

// cfg is a copy, so the caller's defaults stay as they were, and settings not assigned here carry
// over from them.
config::OrvexConfig applyAnswers(config::OrvexConfig cfg, const Answers& a,
                                 const std::string& shell) {
  cfg.Profile.Name = a.name;
  cfg.Profile.Pseudo = a.pseudo;
  cfg.Profile.Email = a.email;
  cfg.Profile.Languages = a.languages;
  cfg.Profile.Preferences.Editor = a.editor;
  cfg.Profile.Preferences.Shell = shell;
  cfg.Profile.Preferences.DefaultAI = a.provider;
  // Sets the flag on every provider, which also switches off one that the defaults had active. If
  // no name matches, none stays active.
  for (auto& p : cfg.AI.Providers) p.Active = p.Name == a.provider;
  return cfg;
}

// The pages keep pointers into a, so it must outlive them and must not move before the form has
// run.
std::vector<tui::Page> profilePages(const Host& host, Answers& a) {
  std::vector<tui::Page> pages(4);
  pages[0].push_back(
      tui::Input{"What's your name?", "", "Alex", false, tui::kMaxInputBytes, &a.name});
  pages[0].push_back(
      tui::Input{"Your pseudo?", "", "orvex", false, tui::kMaxInputBytes, &a.pseudo});
  pages[0].push_back(tui::Input{"Your email (for git config)?", "", "alex@example.com", false,
                                tui::kMaxInputBytes, &a.email});
  pages[1].push_back(tui::MultiSelect{"Which languages do you work with?",
                                      buildLanguageOptions(host.scan, host.lookPath),
                                      &a.languages});
  pages[2].push_back(
      tui::Select{"Preferred editor?", buildEditorOptions(host.system, host.lookPath), &a.editor});
  pages[3].push_back(tui::Select{"Which AI provider for orchestration?",
                                 buildAIOptions(host.system, host.lookPath), &a.provider});
  return pages;
}

Result<config::OrvexConfig> runFirstTimeSetup(const Host& host) {
  static constexpr std::string_view kWelcome = "Welcome to orvex! Let's set up your environment.\n";
  // Written straight to the descriptor, as the form's own output is: no buffered text can
  // then come out after (or in the middle of) the form's screen.
  std::fflush(stdout);
  if (::write(host.terminal.out, kWelcome.data(), kWelcome.size()) < 0) {
    return Wrap(ErrnoError("write", errno), "profile form");
  }
  Answers a;
  auto pages = profilePages(host, a);
  // On failure this returns before the answers are used, so a half-filled form never reaches the
  // configuration.
  if (auto st = tui::Run(pages, host.terminal); !st) return Wrap(st.error(), "profile form");
  return applyAnswers(host.defaults, a, host.system.Shell);
}

Result<std::string> askAPIKey(std::string_view providerName, const tui::Terminal& terminal) {
  std::string key;
  std::vector<tui::Page> pages(1);
  // The input is masked, and its limit is 4096 bytes instead of the shared tui::kMaxInputBytes.
  pages[0].push_back(tui::Input{"Enter your " + std::string(providerName) + " API key:",
                                "The key will be stored locally in ~/.config/orvex/config.yaml", "",
                                true, 4096, &key});
  // The form writes directly to the descriptor, so text still buffered in stdout has to go out
  // first to appear before the question.
  std::fflush(stdout);
  ORVEX_CHECK(tui::Run(pages, terminal));
  return key;
}

Result<config::OrvexConfig> RunFirstTimeSetup() { return runFirstTimeSetup(realHost()); }

Result<std::string> AskAPIKey(std::string_view providerName) {
  return askAPIKey(providerName, tui::Terminal::Standard());
}

void AskMissingKeys(config::OrvexConfig& cfg, const KeyQuestion& ask) {
  for (auto& p : cfg.AI.Providers) {
    // A key that is already set is never asked for again or overwritten.
    if (!p.Active || !p.APIKey.empty()) continue;
    auto key = ask ? ask(p.Name) : AskAPIKey(p.Name);
    // An error is dropped here, so after an aborted question the loop still goes on to the next
    // provider.
    if (key && !key->empty()) p.APIKey = *key;
  }
}

}  // namespace orvex::profiler
