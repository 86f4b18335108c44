// `scan`: the scan of the host as a table, or as JSON.
#include <fmt/format.h>

#include "base/json.h"
#include "commands/commands_internal.h"
#include "scanner/scanner.h"

namespace orvex::commands {
namespace {

Status scan(Invocation& inv) {
  auto result = scanner::ScanSystem();
  auto& out = inv.out();
  // Both forms print the same scan result; the JSON one leaves before the heading, and without the
  // count line that closes the table.
  if (inv.Flag("json")) {
    out << json::Encode(json::ToJson(*result), json::kIndented) << "\n";
    return Ok();
  }
  const Style& st = inv.ctx.style;
  out << pad("Tool", 15) << " " << pad("Version", 20) << " " << pad("Status", 10) << " "
      << pad("Path", 10) << "\n"
      << rule(st, 49) << "\n";
  // Counted while the rows are printed, so the total matches the ticks shown above it.
  size_t installed = 0;
  for (const auto& t : result->Tools) {
    std::string status = t.Installed ? "✓ installed" : "✗ missing";
    out << pad(t.Name, 15) << " " << pad(t.Version, 20) << " " << marked(st, pad(status, 10)) << " "
        << pad(t.Path, 10) << "\n";
    // The flag adds 1 or 0: three installed tools out of five end as "3/5 tools installed".
    installed += t.Installed;
  }
  out << fmt::format("\n {}/{} tools installed\n", installed, result->Tools.size());
  return Ok();
}

}  // namespace

const CommandSpec& scanCommand() {
  // Static, since rootCommand stores the address of this record among its children.
  static const CommandSpec spec{
      .use = "scan",
      .short_ = "Run system scan and print results table",
      .flags = {{"json", "Output results as JSON"}},
      .action = scan,
  };
  return spec;
}

}  // namespace orvex::commands
