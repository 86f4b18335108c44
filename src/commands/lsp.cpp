// `lsp`: the language servers: `scan` and `install [name]`.
#include "lsp/lsp.h"
#include "base/json.h"
#include "commands/commands_internal.h"

namespace orvex::commands {
namespace {

// The JSON form returns before the table is begun, so its output holds nothing but the JSON.
Status scan(Invocation& inv) {
  auto servers = lsp::ScanServers();
  auto& out = inv.out();
  if (inv.Flag("json")) {
    out << json::Encode(json::ToJson(servers), json::kIndented) << "\n";
    return Ok();
  }
  const Style& st = inv.ctx.style;
  out << pad("Name", 25) << " " << pad("Language", 15) << " " << pad("Status", 10) << "\n"
      << rule(st, 42) << "\n";
  for (const auto& s : servers) {
    // Padding comes before colouring, so colour codes don't count towards the width: "✗ missing"
    // is 9 code points and gets one space.
    out << pad(s.Name, 25) << " " << pad(s.Language, 15) << " "
        << marked(st, pad(s.Installed ? "✓ installed" : "✗ missing", 10)) << "\n";
  }
  return Ok();
}

// The record allows zero arguments, so the missing name is caught here with its own message.
Status install(Invocation& inv) {
  if (inv.args.empty()) return Error("server name required");
  const std::string& name = inv.args.front();
  inv.out() << "Installing " << printable(name) << "...\n" << std::flush;
  ORVEX_CHECK(lsp::InstallServer(name));
  inv.out() << marked(inv.ctx.style, "✓") << " " << printable(name) << " installed\n";
  return Ok();
}

// Runs a server scan for each completion request and offers installed servers along with missing
// ones.
std::vector<std::string> serverNames() {
  std::vector<std::string> out;
  for (const auto& s : lsp::ScanServers()) out.push_back(s.Name);
  return out;
}

const CommandSpec& lspScanCommand() {
  static const CommandSpec spec{
      .use = "scan",
      .short_ = "Scan for installed LSPs",
      .flags = {{"json", "Output results as JSON"}},
      .action = scan,
  };
  return spec;
}

const CommandSpec& lspInstallCommand() {
  static const CommandSpec spec{
      .use = "install [name]",
      .short_ = "Install LSP server(s)",
      .args = rangeArgs(0, 1),
      .action = install,
      .complete = serverNames,
  };
  return spec;
}

}  // namespace

// The children are addresses of function-local statics, which are built on first call and last
// until the program ends, so the pointers stay valid and don't depend on initialisation order
// between files.
const CommandSpec& lspCommand() {
  static const CommandSpec spec{
      .use = "lsp",
      .short_ = "LSP management",
      .children = {&lspScanCommand(), &lspInstallCommand()},
  };
  return spec;
}

}  // namespace orvex::commands
