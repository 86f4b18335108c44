// `mcp`: the MCP servers: `config` writes the editors' files, `scan` lists the catalogue.
#include "mcp/mcp.h"
#include "base/json.h"
#include "commands/commands_internal.h"
#include "config/config.h"

namespace orvex::commands {
namespace {

Status configure(Invocation& inv) {
  // An unreadable configuration ends the command here, before ConfigureAll is called.
  ORVEX_TRY(auto cfg, config::Load());
  ORVEX_CHECK(mcp::ConfigureAll(&cfg));
  inv.out() << "MCP configs generated for Crush and Claude Code\n";
  return Ok();
}

Status scan(Invocation& inv) {
  auto servers = mcp::ScanServers();
  auto& out = inv.out();
  // The JSON branch returns before any table text is written, so the output stays one document a
  // parser can read.
  if (inv.Flag("json")) {
    out << json::Encode(json::ToJson(servers), json::kIndented) << "\n";
    return Ok();
  }
  const Style& st = inv.ctx.style;
  out << pad("Name", 25) << " " << pad("Category", 15) << " " << pad("Status", 10) << "\n"
      << rule(st, 42) << "\n";
  for (const auto& s : servers) {
    // Padding comes before colouring: pad counts runes, and the escape bytes that marked inserts
    // would count towards the width. marked also looks for the glyph at the very start of its
    // text, so nothing may be put in front of it.
    out << pad(s.Name, 25) << " " << pad(s.Category, 15) << " "
        << marked(st, pad(s.Installed ? "✓ installed" : "✗ missing", 10)) << "\n";
  }
  return Ok();
}

const CommandSpec& mcpConfigCommand() {
  static const CommandSpec spec{
      .use = "config",
      .short_ = "Generate MCP configs for Crush + Claude Code",
      .action = configure,
  };
  return spec;
}

const CommandSpec& mcpScanCommand() {
  static const CommandSpec spec{
      .use = "scan",
      .short_ = "Scan available MCP servers",
      .flags = {{"json", "Output results as JSON"}},
      .action = scan,
  };
  return spec;
}

}  // namespace

const CommandSpec& mcpCommand() {
  // The children are held by address, which works because each of them is a function's static
  // record that lives until the program ends.
  static const CommandSpec spec{
      .use = "mcp",
      .short_ = "MCP management",
      .children = {&mcpConfigCommand(), &mcpScanCommand()},
  };
  return spec;
}

}  // namespace orvex::commands
