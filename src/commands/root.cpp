/*
 * Parses the command line, then either answers a subcommand itself or starts the desktop. The
 * version subcommand prints from inside parse, help is handled just after it, and a line without a
 * subcommand goes on to load the configuration and call desktop::Run with the raw arguments.
 * Failures end with a message on stderr and status 1.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <cstdio>
#include <iostream>

#include "commands/commands.h"
#include "desktop/desktop.h"
#include "version/version.h"

namespace orvex::commands {
namespace {

constexpr const char* kLong =
    "Orvex - A modern development environment with AI assistance, tool management, and "
    "seamless desktop integration.";

int fail(const std::string& text) {
  std::fprintf(stderr, "Error: %s\n", text.c_str());
  return 1;
}

}  // namespace

bool isInteractiveStdin() {
  struct stat st {};
  if (fstat(STDIN_FILENO, &st) != 0) return false;
  return S_ISCHR(st.st_mode);
}

// Hands back a usable configuration or ends the process. On a first run the defaults are saved
// before they are returned, so the next start finds a file and takes the Load branch.
config::OrvexConfig loadOrSetupConfig() {
  (void)config::SweepTemporaryFiles();
  if (config::Exists()) {
    auto cfg = config::Load();
    if (!cfg) {
      std::fprintf(stderr, "Config load error: %s\n", cfg.error().message().c_str());
      std::exit(1);
    }
    return std::move(*cfg);
  }
  // The interactive first-run wizard takes over here once it exists; until then a first
  // run at a console takes the same path as a redirected one.
  config::OrvexConfig cfg = config::Default();
  if (auto st = config::Save(cfg); !st) {
    std::fprintf(stderr, "Save error: %s\n", st.error().message().c_str());
    std::exit(1);
  }
  return cfg;
}

int Execute(int argc, char** argv) {
  CLI::App app{kLong, "orvex"};
  app.fallthrough();
  app.set_help_all_flag("", "");
  int64_t port = 8080;
  bool noOpen = false;
  // With TakeLast a repeated option is no parse error: after --port=1 --port=2 the value is 2.
  app.add_option("--port", port, "HTTP port for the desktop server")->capture_default_str()
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.add_flag("--no-open", noOpen, "Don't open browser on startup")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.require_subcommand(0, 1);

  auto* help = app.add_subcommand("help", "Help about any command");
  std::vector<std::string> helpArgs;
  help->add_option("command", helpArgs, "command to show help for");

  auto* version = app.add_subcommand("version", "Print version info");
  version->allow_extras();
  version->callback([] { std::fputs(version::FullInfo().c_str(), stdout); });

  std::vector<std::string> raw;
  for (int i = 1; i < argc; ++i) raw.emplace_back(argv[i]);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    // CallForHelp is itself a ParseError, so it has to be caught first. Here exit prints the help
    // text and gives status 0.
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    return fail(e.what());
  }

  if (help->parsed()) {
    // Each name is looked up among the subcommands of the one before: "help version" steps from
    // app to version, while plain "help" stays at app.
    CLI::App* target = &app;
    for (const auto& name : helpArgs) {
      try {
        target = target->get_subcommand(name);
      } catch (const CLI::OptionNotFound&) {
        return fail("unknown help topic " + name);
      }
    }
    std::cout << target->help();
    return 0;
  }
  // Called without arguments, this lists the subcommands parsed on this line, so "version", which
  // has already printed, does not go on to start the desktop.
  if (!app.get_subcommands().empty()) return 0;

  // Root action: the desktop.
  config::OrvexConfig cfg = loadOrSetupConfig();
  // Run comes back only with an error; its normal end is std::_Exit(0) after a stop signal.
  if (auto st = desktop::Run(cfg, raw); !st) return fail(st.error().message());
  return 0;
}

}  // namespace orvex::commands
