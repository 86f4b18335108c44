/*
 * Builds a text report on the host, with section titles in French, from system calls, two proc
 * files and the programs df and ps. buildSystemSnapshot appends one section after another, and a
 * source that fails only leaves its lines out. The programs run through probe, which limits their
 * time and output, and the ps text then goes through formatProcesses. No state is kept between
 * calls.
 */
#include "monitor/monitor.h"

#include <fmt/format.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "base/fs.h"
#include "base/process.h"
#include "base/strings.h"
#include "platform/target.h"

namespace orvex::monitor {

namespace {

// A probe that hangs must not hold the request forever.
constexpr std::chrono::seconds kProbeTimeout(10);
// Limits the rows looked at, not the rows printed: a row that is too short still uses up a place.
constexpr std::size_t kProcessLines = 10;

// Standard output of a probe program; nullopt when it cannot run or fails.
std::optional<std::string> probe(std::vector<std::string> argv) {
  auto out = process::Run({.argv = std::move(argv),
                           .capture = process::Capture::StdoutOnly,
                           .timeout = kProbeTimeout,
                           .max_output = 4 << 20});
  // A program that couldn't run and one that exited with a failure are treated alike.
  if (!out || process::ExitError(*out)) return std::nullopt;
  return std::move(out->out);
}

}  // namespace

std::string formatProcesses(std::string_view psOutput) {
  std::vector<std::string> lines = strings::Split(psOutput, "\n");
  // Output ending in a newline splits into an extra empty element, which would be counted as a
  // process.
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  // The first line is the column header. The count covers the whole list, even though few rows are
  // shown.
  std::size_t count = lines.empty() ? 0 : lines.size() - 1;
  std::string out = fmt::format("\nProcessus actifs ({} total):\n", count);
  for (std::size_t i = 1; i < lines.size() && i <= kProcessLines; ++i) {
    std::vector<std::string> f = strings::Fields(lines[i]);
    // Index 10 is the first word of the command in ps aux output, so at least eleven fields are
    // needed; 0, 2 and 3 are user, CPU and memory.
    if (f.size() <= 10) continue;
    out += fmt::format("  {:<20} CPU:{:<6} MEM:{:<6} {}\n", f[10], f[2] + "%", f[3] + "%", f[0]);
  }
  return out;
}

std::string buildSystemSnapshot(const SnapshotSources& sources, const scanner::ScanResult* scan) {
  std::string out = "=== INFORMATIONS SYSTÈME ===\n";
  out += fmt::format("OS: {}/{}\n", platform::kTargetOS, platform::kTargetArch);
  // Zero-filled, with the last byte withheld from gethostname, so the name stays terminated even
  // if it is cut.
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host - 1) == 0) out += "Hostname: " + std::string(host) + "\n";
  if (const char* user = std::getenv("USER"); user != nullptr && *user != '\0') {
    out += "User: " + std::string(user) + "\n";
  }
  if (auto cpuinfo = fs::ReadFile(sources.cpuinfo)) {
    for (const auto& line : strings::Split(*cpuinfo, "\n")) {
      if (!strings::HasPrefix(line, "model name")) continue;
      auto colon = line.find(':');
      if (colon != std::string::npos) out += "CPU: " + line.substr(colon + 1) + "\n";
      // The file repeats the model for each logical processor; the first is enough.
      break;
    }
  }
  if (auto meminfo = fs::ReadFile(sources.meminfo)) {
    for (const auto& line : strings::Split(*meminfo, "\n")) {
      if (strings::HasPrefix(line, "MemTotal:") || strings::HasPrefix(line, "MemAvailable:")) {
        out += strings::TrimSpace(line) + "\n";
      }
    }
  }
  if (auto df = probe({"df", "-h", "/"})) {
    std::vector<std::string> lines = strings::Split(*df, "\n");
    if (lines.size() >= 2) out += "Disk: " + strings::TrimSpace(lines[1]) + "\n";
  }
  if (auto ps = probe({"ps", "aux", "--sort=-pcpu"})) out += formatProcesses(*ps);
  if (scan != nullptr) {
    out += "\nOutils installés:\n";
    for (const auto& t : scan->Tools) {
      out += fmt::format("  {} {} {}\n", t.Installed ? "✓" : "✗", t.Name, t.Version);
    }
  }
  return out;
}

}  // namespace orvex::monitor
