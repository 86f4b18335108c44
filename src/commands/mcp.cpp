// `mcp`: the MCP servers: `config` writes the editors' files, `scan` lists the catalogue.
#include "base/json.h"
#include "commands/commands_internal.h"
#include "config/config.h"
#include "mcp/mcp.h"

namespace orvex::commands {
namespace {

Status configure(Invocation& inv) {
  ORVEX_TRY(auto cfg, config::Load());
  ORVEX_CHECK(mcp::ConfigureAll(&cfg));
  inv.out() << "MCP configs generated for Crush and Claude Code\n";
  return Ok();
}

Status scan(Invocation& inv) {
  auto servers = mcp::ScanServers();
  auto& out = inv.out();
  if (inv.Flag("json")) {
    out << json::Encode(json::ToJson(servers), json::kIndented) << "\n";
    return Ok();
  }
  const Style& st = inv.ctx.style;
  out << Pad("Name", 25) << " " << Pad("Category", 15) << " " << Pad("Status", 10) << "\n"
      << Rule(st, 42) << "\n";
  for (const auto& s : servers) {
    out << Pad(s.Name, 25) << " " << Pad(s.Category, 15) << " "
        << Marked(st, Pad(s.Installed ? "✓ installed" : "✗ missing", 10)) << "\n";
  }
  return Ok();
}

const CommandSpec& configCommand() {
  static const CommandSpec spec{
      .use = "config",
      .short_ = "Generate MCP configs for Crush + Claude Code",
      .action = configure,
  };
  return spec;
}

const CommandSpec& scanCommand() {
  static const CommandSpec spec{
      .use = "scan",
      .short_ = "Scan available MCP servers",
      .flags = {{"json", "Output results as JSON"}},
      .action = scan,
  };
  return spec;
}

}  // namespace

const CommandSpec& McpCommand() {
  static const CommandSpec spec{
      .use = "mcp",
      .short_ = "MCP management",
      .children = {&configCommand(), &scanCommand()},
  };
  return spec;
}

}  // namespace orvex::commands
