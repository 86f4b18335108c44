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
  if (inv.Flag("json")) {
    out << json::Encode(json::ToJson(*result), json::kIndented) << "\n";
    return Ok();
  }
  const Style& st = inv.ctx.style;
  out << Pad("Tool", 15) << " " << Pad("Version", 20) << " " << Pad("Status", 10) << " "
      << Pad("Path", 10) << "\n"
      << Rule(st, 49) << "\n";
  size_t installed = 0;
  for (const auto& t : result->Tools) {
    std::string status = t.Installed ? "✓ installed" : "✗ missing";
    out << Pad(t.Name, 15) << " " << Pad(t.Version, 20) << " " << Marked(st, Pad(status, 10))
        << " " << Pad(t.Path, 10) << "\n";
    installed += t.Installed;
  }
  out << fmt::format("\n {}/{} tools installed\n", installed, result->Tools.size());
  return Ok();
}

}  // namespace

const CommandSpec& ScanCommand() {
  static const CommandSpec spec{
      .use = "scan",
      .short_ = "Run system scan and print results table",
      .flags = {{"json", "Output results as JSON"}},
      .action = scan,
  };
  return spec;
}

}  // namespace orvex::commands
