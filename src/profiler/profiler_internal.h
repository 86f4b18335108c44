// Module-internal parts of profiler, visible to its tests.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "config/config.h"
#include "platform/platform.h"
#include "profiler/tui.h"
#include "scanner/scanner.h"

namespace orvex::profiler {

// Whether a bare program name is on the search path.
using LookPathFn = std::function<bool(const std::string&)>;

std::vector<tui::Option> buildEditorOptions(const platform::SystemInfo& sys,
                                            const LookPathFn& lookPath);
std::vector<tui::Option> buildLanguageOptions(const scanner::ScanResult& scan,
                                              const LookPathFn& lookPath);
std::vector<tui::Option> buildAIOptions(const platform::SystemInfo& sys,
                                        const LookPathFn& lookPath);

// What the wizard works from; RunFirstTimeSetup takes the defaults, the real host, its scan,
// the search path and standard input and output.
struct Host {
  config::OrvexConfig defaults;
  platform::SystemInfo system;
  scanner::ScanResult scan;
  LookPathFn lookPath;
  tui::Terminal terminal;
};

// The wizard's answers.
struct Answers {
  std::string name, pseudo, email;
  std::vector<std::string> languages;
  std::string editor;
  std::string provider;
};

// The record the answers make of the defaults (the detected shell becomes the preferred one).
config::OrvexConfig applyAnswers(config::OrvexConfig cfg, const Answers& a,
                                 const std::string& shell);

// The four pages, their answers written to `a` when the form completes.
std::vector<tui::Page> profilePages(const Host& host, Answers& a);

Result<config::OrvexConfig> runFirstTimeSetup(const Host& host);
Result<std::string> askAPIKey(std::string_view providerName, const tui::Terminal& terminal);

}  // namespace orvex::profiler
