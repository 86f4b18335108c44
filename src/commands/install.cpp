// `install [tool]`: one tool, or every tool the scan finds missing.
#include "base/strings.h"
#include "commands/commands_internal.h"
#include "installer/installer.h"
#include "platform/platform.h"
#include "scanner/scanner.h"

namespace orvex::commands {
namespace {

// A tool named on the command line goes straight to the installer, without a scan, even if it is
// already present. Without a name, the scan decides what to install, and an empty list ends the
// command before an installer is made.
Status install(Invocation& inv) {
  auto& out = inv.out();
  const Style& st = inv.ctx.style;
  std::vector<std::string> names;
  if (!inv.args.empty()) {
    names.push_back(inv.args.front());
  } else {
    auto scan = scanner::ScanSystem();
    for (const auto& t : scan->Tools) {
      if (!t.Installed) names.push_back(t.Name);
    }
    if (names.empty()) {
      out << "All tools already installed!\n";
      return Ok();
    }
    out << "Installing missing tools: [" << strings::Join(names, " ") << "]\n";
  }
  installer::Installer inst(nullptr, platform::Detect(), inv.ctx.sources);
  // Failures are reported per tool and do not fail the command.
  for (const auto& name : names) {
    // The name may come from the command line, so it is echoed through printable, while
    // InstallTool gets it unchanged. Flushing before and after each tool keeps the progress
    // current during a long install.
    out << "Installing " << printable(name) << "...\n" << std::flush;
    auto r = inst.InstallTool(name);
    out << marked(st, r.Success ? "✓" : "✗") << " " << printable(name) << ": " << r.Message << "\n"
        << std::flush;
  }
  return Ok();
}

}  // namespace

const CommandSpec& installCommand() {
  static const CommandSpec spec{
      .use = "install [tool]",
      .short_ = "Install missing tools",
      .args = rangeArgs(0, 1),
      .flags = {{"yes", "Skip confirmation"}},
      .action = install,
      .complete = [] { return installer::KnownTools(); },
  };
  return spec;
}

}  // namespace orvex::commands
