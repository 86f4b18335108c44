// `doctor`: the scan, the configuration and whether the providers' APIs answer.
#include <fmt/format.h>

#include "base/httpclient.h"
#include "commands/commands_internal.h"
#include "config/config.h"
#include "scanner/scanner.h"

namespace orvex::commands {
namespace {

// Findings are only printed: a missing tool, an unreadable configuration or an unreachable address
// doesn't stop the later sections, and the status returned is still Ok.
Status doctor(Invocation& inv) {
  auto& out = inv.out();
  const Style& st = inv.ctx.style;
  out << "Running Orvex diagnostics...\n\n=== System Scan ===\n" << std::flush;
  auto scan = scanner::ScanSystem();
  size_t installed = 0;
  for (const auto& t : scan->Tools) {
    out << "  " << marked(st, t.Installed ? "✓" : "✗") << " " << t.Name << "\n";
    // The bool adds 1 or 0, so the total counts the ticked lines.
    installed += t.Installed;
  }
  out << fmt::format("\nInstalled: {}/{}\n", installed, scan->Tools.size());

  out << "\n=== Config Check ===\n";
  if (auto cfg = config::Load(); !cfg) {
    out << "  " << marked(st, "✗") << " Failed to load config: " << cfg.error().message() << "\n";
  } else {
    out << "  " << marked(st, "✓") << " Config loaded (version: " << cfg->Version << ")\n";
    if (!cfg->Profile.Name.empty()) {
      out << "  " << marked(st, "✓") << " Profile: " << cfg->Profile.Name << "\n";
    }
  }

  out << "\n=== Connectivity ===\n";
  // Addresses are checked one after another, so waits add up: with the default 5000 ms, two that
  // time out can take about ten seconds. The flush shows which address is being waited for.
  for (const auto& address : inv.ctx.doctorAddresses) {
    out << "  Checking " << address << "... " << std::flush;
    httpclient::Request req;
    req.method = "HEAD";
    req.url = address;
    req.timeout = inv.ctx.doctorTimeout;
    req.connect_timeout = inv.ctx.doctorTimeout;
    // The tick means that Do gave a response; its status is printed but not judged, so a response
    // carrying 404 would be ticked too.
    if (auto resp = httpclient::Do(req)) {
      out << marked(st, "✓") << " (status " << resp->status << ")\n";
    } else {
      out << marked(st, "✗") << " (" << resp.error().message() << ")\n";
    }
  }
  out << "\n=== Diagnosis complete ===\n";
  return Ok();
}

}  // namespace

const CommandSpec& doctorCommand() {
  static const CommandSpec spec{
      .use = "doctor",
      .short_ = "Diagnose issues (scan + config check + connectivity)",
      .action = doctor,
  };
  return spec;
}

}  // namespace orvex::commands
