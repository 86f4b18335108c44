// `lsp`: the language servers: `scan` and `install [name]`.
#include "base/json.h"
#include "commands/commands_internal.h"
#include "lsp/lsp.h"

namespace orvex::commands {
namespace {

Status scan(Invocation& inv) {
  auto servers = lsp::ScanServers();
  auto& out = inv.out();
  if (inv.Flag("json")) {
    out << json::Encode(json::ToJson(servers), json::kIndented) << "\n";
    return Ok();
  }
  const Style& st = inv.ctx.style;
  out << Pad("Name", 25) << " " << Pad("Language", 15) << " " << Pad("Status", 10) << "\n"
      << Rule(st, 42) << "\n";
  for (const auto& s : servers) {
    out << Pad(s.Name, 25) << " " << Pad(s.Language, 15) << " "
        << Marked(st, Pad(s.Installed ? "✓ installed" : "✗ missing", 10)) << "\n";
  }
  return Ok();
}

Status install(Invocation& inv) {
  if (inv.args.empty()) return Error("server name required");
  const std::string& name = inv.args.front();
  inv.out() << "Installing " << Printable(name) << "...\n" << std::flush;
  ORVEX_CHECK(lsp::InstallServer(name));
  inv.out() << Marked(inv.ctx.style, "✓") << " " << Printable(name) << " installed\n";
  return Ok();
}

std::vector<std::string> serverNames() {
  std::vector<std::string> out;
  for (const auto& s : lsp::ScanServers()) out.push_back(s.Name);
  return out;
}

const CommandSpec& scanCommand() {
  static const CommandSpec spec{
      .use = "scan",
      .short_ = "Scan for installed LSPs",
      .flags = {{"json", "Output results as JSON"}},
      .action = scan,
  };
  return spec;
}

const CommandSpec& installCommand() {
  static const CommandSpec spec{
      .use = "install [name]",
      .short_ = "Install LSP server(s)",
      .args = RangeArgs(0, 1),
      .action = install,
      .complete = serverNames,
  };
  return spec;
}

}  // namespace

const CommandSpec& LspCommand() {
  static const CommandSpec spec{
      .use = "lsp",
      .short_ = "LSP management",
      .children = {&scanCommand(), &installCommand()},
  };
  return spec;
}

}  // namespace orvex::commands
