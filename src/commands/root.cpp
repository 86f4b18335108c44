// The root command: with no command, the configuration (or the first-run wizard) and then
// the desktop.
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "commands/commands.h"
#include "commands/commands_internal.h"
#include "config/config.h"
#include "desktop/desktop.h"
#include "profiler/profiler.h"

namespace orvex::commands {
namespace {

Status rootAction(Invocation& inv) {
  auto cfg = loadOrSetup(inv.ctx);
  if (!cfg) {
    // The message goes out here, so the error returned carries the reported code: run then exits
    // with a failure and does not print a second line.
    inv.err() << cfg.error().message() << "\n";
    return reportedError();
  }
  // The desktop gets the raw words because run only checks --port and hands neither its value nor
  // --no-open to an action.
  return inv.ctx.runDesktop(*cfg, inv.raw);
}

}  // namespace

const CommandSpec& rootCommand() {
  static const CommandSpec spec{
      .use = "orvex",
      .short_ = "Orvex is your AI-powered development companion",
      .long_ =
          "Orvex - A modern development environment with AI assistance, tool management, "
          "and seamless desktop integration.",
      .args = noArgs(),
      .action = rootAction,
      .children = {&configCommand(), &doctorCommand(), &installCommand(),
                   &installShortcutsCommand(), &lspCommand(), &mcpCommand(), &scanCommand(),
                   &setupCommand(), &skillsCommand(), &updateCommand(), &versionCommand(),
                   &helpCommand(), &completionCommand()},
  };
  return spec;
}

// A console, not merely a character device: /dev/null is one too, and a first start with
// input from it must not wait for answers.
bool isInteractiveStdin() { return isatty(STDIN_FILENO) == 1; }

Context defaultContext() {
  Context ctx;
  ctx.out = &std::cout;
  ctx.err = &std::cerr;
  // The style is judged from standard output alone; redirecting only the error stream does not
  // change it.
  ctx.style = styleFor(STDOUT_FILENO);
  ctx.doctorAddresses = {config::kMiniMaxBaseURL, config::kOpenAIBaseURL};
  ctx.runSetup = profiler::RunFirstTimeSetup;
  ctx.askKey = profiler::AskAPIKey;
  ctx.interactive = isInteractiveStdin;
  ctx.runDesktop = desktop::Run;
  ctx.shell = platform::HostShellIntegration;
  ctx.executable = platform::ExecutablePath;
  return ctx;
}

Result<config::OrvexConfig> loadOrSetup(Context& ctx) {
  (void)config::SweepTemporaryFiles();
  // A file that exists but does not load is an error, not a reason for a new setup: going on would
  // let the Save below replace the user's file.
  if (config::Exists()) {
    auto cfg = config::Load();
    if (!cfg) return Error("Config load error: " + cfg.error().message());
    return cfg;
  }
  config::OrvexConfig cfg;
  // Asked once and kept, so that the opening and the closing message appear together or not at
  // all.
  const bool interactive = ctx.interactive();
  if (interactive) {
    *ctx.out << "First time setup detected!\n" << std::flush;
    auto setup = ctx.runSetup();
    if (!setup) return Error("Setup error: " + setup.error().message());
    cfg = std::move(*setup);
    profiler::AskMissingKeys(cfg, ctx.askKey);
  } else {
    // With nobody to answer, the defaults are saved as they are, and the next start finds a file
    // and takes the loading branch.
    cfg = config::Default();
  }
  if (auto st = config::Save(cfg); !st) return Error("Save error: " + st.error().message());
  if (interactive) *ctx.out << "\nSetup complete! Starting orvex...\n" << std::flush;
  return cfg;
}

config::OrvexConfig loadOrSetupConfig() {
  Context ctx = defaultContext();
  auto cfg = loadOrSetup(ctx);
  if (!cfg) {
    std::fprintf(stderr, "%s\n", cfg.error().message().c_str());
    // The process ends here, so a caller gets a usable configuration or does not get control back.
    std::exit(1);
  }
  return std::move(*cfg);
}

int Execute(int argc, char** argv) {
  Context ctx = defaultContext();
  // The program's own name is left out, so the first element is the first word typed.
  std::vector<std::string> args(argv + 1, argv + argc);
  int status = run(args, ctx);
  // run flushes only after an action; this covers its earlier returns too, such as help and
  // completion.
  std::cout.flush();
  return status;
}

}  // namespace orvex::commands
