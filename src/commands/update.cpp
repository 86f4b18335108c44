// `update [tool]`: the update status of the scanned tools, and the updates.
#include <algorithm>

#include "base/json.h"
#include "commands/commands_internal.h"
#include "scanner/scanner.h"
#include "updater/updater.h"

namespace orvex::commands {
namespace {

void printJson(std::ostream& out, const std::vector<updater::UpdateStatus>& list) {
  out << json::Encode(json::ToJson(list), json::kIndented) << "\n";
}

Status update(Invocation& inv) {
  auto& out = inv.out();
  const Style& st = inv.ctx.style;
  const bool check = inv.Flag("check");
  const bool asJson = inv.Flag("json");
  const auto& settings = inv.ctx.updates;
  auto scan = scanner::ScanSystem();
  // Both the single tool and the full table work on this one list, so the versions shown and the
  // choice of what to update agree.
  auto statuses = updater::CheckUpdates(*scan, settings);

  // Each path through this block returns; what follows it concerns the whole list.
  if (!inv.args.empty()) {
    const std::string& name = inv.args.front();
    auto it = std::find_if(statuses.begin(), statuses.end(),
                           [&](const updater::UpdateStatus& s) { return s.Tool == name; });
    if (it == statuses.end()) {
      if (asJson) {
        // The JSON reader still gets a valid, empty array, and the sentence goes to the error
        // stream where it cannot spoil it.
        printJson(out, {});
        inv.err() << "Tool '" << printable(name) << "' not found\n";
      } else {
        out << "Tool '" << printable(name) << "' not found\n";
      }
      // An unknown tool is told in words only; the command still ends as a success.
      return Ok();
    }
    // A copy, because the update may replace it while *it keeps the state before, which the test
    // below needs to tell a tool that was current from one that was just handled.
    updater::UpdateStatus s = *it;
    if (s.NeedsUpdate && !check) s = updater::RunAutoUpdate({s}, settings).front();
    if (asJson) {
      printJson(out, {s});
      return Ok();
    }
    if (!it->NeedsUpdate) {
      out << s.Tool << " is up to date (" << s.Current << ")\n";
      return Ok();
    }
    out << s.Tool << ": " << s.Current << " → " << s.Latest << "\n";
    if (!check) out << "Updated!\n";
    return Ok();
  }

  std::vector<updater::UpdateStatus> outdated;
  // Copied out rather than removed, so that the table and the JSON still list the tools that are
  // up to date.
  std::copy_if(statuses.begin(), statuses.end(), std::back_inserter(outdated),
               [](const updater::UpdateStatus& s) { return s.NeedsUpdate; });
  const bool any = !outdated.empty();
  if (asJson) {
    // Here the updates run before anything is printed, so that the one document shows their
    // outcome. Results are matched by tool name, and a tool without one keeps its checked status.
    if (!check && any) {
      auto done = updater::RunAutoUpdate(outdated, settings);
      for (auto& s : statuses) {
        for (const auto& d : done) {
          if (d.Tool == s.Tool) s = d;
        }
      }
    }
    printJson(out, statuses);
    return Ok();
  }
  out << pad("Tool", 15) << " " << pad("Current", 10) << " " << pad("Latest", 10) << " "
      << pad("Status", 10) << "\n"
      << rule(st, 41) << "\n";
  for (const auto& s : statuses) {
    // An error outranks a pending update. Each text starts with a glyph known to marked, which
    // colours it red, yellow or green.
    std::string status = !s.Error.empty() ? "✗ " + s.Error : s.NeedsUpdate ? "⟳ update" : "✓";
    out << pad(s.Tool, 15) << " " << pad(s.Current, 10) << " " << pad(s.Latest, 10) << " "
        << marked(st, pad(status, 10)) << "\n";
  }
  // Placed after the table, so --check shows the same rows and merely stops before the updates.
  if (check) return Ok();
  if (any) {
    // The table should be visible before the updates begin, as they may take a while.
    out << std::flush;
    // What the update step itself reports is not shown here.
    (void)updater::RunAutoUpdate(outdated, settings);
    out << "\nUpdates applied.\n";
  } else {
    out << "\nAll tools are up to date.\n";
  }
  return Ok();
}

}  // namespace

const CommandSpec& updateCommand() {
  static const CommandSpec spec{
      .use = "update [tool]",
      .short_ = "Check and apply updates",
      .args = rangeArgs(0, 1),
      .flags = {{"check", "Check only, don't update"}, {"json", "Output results as JSON"}},
      .action = update,
      .complete = scanner::ToolNames,
  };
  return spec;
}

}  // namespace orvex::commands
