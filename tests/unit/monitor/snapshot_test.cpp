/*
 * Tests the text report about the host, which joins system, process, disk and tool data. The
 * process formatter is first fed hand-built ps text; then the whole snapshot runs against fixture
 * files and against stub df and ps scripts that are found through PATH. Both tests take their ps
 * text from the same two helpers, and the lines that depend on the machine are computed at run
 * time. PATH and USER belong to the whole process, so the second test sets them before each
 * snapshot it builds.
 */
#include "monitor/monitor.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "platform/target.h"
#include "scanner/scanner.h"
#include "support/temp_home.h"

namespace orvex::monitor {
namespace {

namespace t = orvex::testing;

// Ten columns come before the command, so cmd is the eleventh field. The trailing --flag is a
// twelfth one that must not show up in the report.
std::string psLine(const std::string& user, const std::string& cpu, const std::string& mem,
                   const std::string& cmd) {
  return fmt::format("{} 1234 {} {} 1000 2000 ? S 10:00 0:01 {} --flag\n", user, cpu, mem, cmd);
}
const char* kPsHeader = "USER PID %CPU %MEM VSZ RSS TTY STAT START TIME COMMAND\n";

TEST(SystemSnapshot, ProcessLines) {
  std::string three = std::string(kPsHeader) + psLine("root", "12.5", "1.0", "/usr/bin/dockerd") +
                      psLine("ana", "3.0", "20.1", "code") + psLine("ana", "0.0", "0.1", "bash");
  EXPECT_EQ(formatProcesses(three),
            "\nProcessus actifs (3 total):\n"
            "  /usr/bin/dockerd     CPU:12.5%  MEM:1.0%   root\n"
            "  code                 CPU:3.0%   MEM:20.1%  ana\n"
            "  bash                 CPU:0.0%   MEM:0.1%   ana\n");

  // Short lines are skipped but use up one of the ten places; the count covers all lines.
  std::string many = kPsHeader;
  many += "zombie 1 0.0 0.0\n";
  // Makes 12 lines after the header: the short line takes the first place and p0 to p8 the other
  // nine, so p9 is the first one left out.
  for (int i = 0; i < 11; ++i) many += psLine("u", std::to_string(i), "0", "p" + std::to_string(i));
  std::string out = formatProcesses(many);
  EXPECT_EQ(out.rfind("\nProcessus actifs (12 total):\n", 0), 0u) << out;
  EXPECT_NE(out.find(" p8 "), std::string::npos);
  EXPECT_EQ(out.find(" p9 "), std::string::npos);
  EXPECT_EQ(out.find("zombie"), std::string::npos);

  // Without a final line break the last line still counts.
  EXPECT_EQ(formatProcesses(std::string(kPsHeader) + "a b"), "\nProcessus actifs (1 total):\n");
}

std::string hostLines() {
  std::string out = fmt::format("OS: {}/{}\n", platform::kTargetOS, platform::kTargetArch);
  // One spare byte in a zeroed buffer keeps the name terminated even if gethostname cuts it.
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host - 1) == 0) out += "Hostname: " + std::string(host) + "\n";
  return out;
}

TEST(SystemSnapshot, SnapshotFromProbes) {
  t::TempDir dir;
  // Only the first model name is reported. Its value keeps the space after the colon, hence the
  // two spaces after "CPU:" in the expected text.
  t::WriteFile(dir.path() / "cpuinfo",
               "processor\t: 0\nmodel name\t: Test CPU @ 3.0GHz\nmodel name\t: second\n");
  t::WriteFile(dir.path() / "meminfo",
               "MemTotal:       16000000 kB\nMemFree: 1 kB\nMemAvailable:    8000000 kB\n");
  t::TempDir bin;
  // Fails on other arguments, so the expected Disk line also proves the command line. The padding
  // around the data row must be trimmed.
  t::WriteScript(bin.path() / "df",
                 "[ \"$1 $2\" = \"-h /\" ] || exit 1\n"
                 "printf 'Filesystem Size Used Avail Use%% Mounted on\\n  /dev/sda1 100G 40G 60G "
                 "40%% /  \\n'\n");
  // The ps text goes in as an argument to '%s', since printf would read the percent signs in its
  // header as directives.
  t::WriteScript(bin.path() / "ps",
                 "[ \"$1 $2\" = \"aux --sort=-pcpu\" ] || exit 1\nprintf '%s' '" +
                     std::string(kPsHeader) + psLine("root", "1.0", "2.0", "init") + "'\n");
  // With only the stub directory in PATH, the host's own df and ps cannot be picked up.
  setenv("PATH", bin.str().c_str(), 1);
  setenv("USER", "ana", 1);

  scanner::ScanResult scan;
  scan.Tools = {{.Name = "git", .Installed = true, .Version = "git version 2.39.5"},
                {.Name = "crush", .Installed = false}};
  SnapshotSources src{.cpuinfo = (dir.path() / "cpuinfo").string(),
                      .meminfo = (dir.path() / "meminfo").string()};
  EXPECT_EQ(buildSystemSnapshot(src, &scan),
            "=== INFORMATIONS SYSTÈME ===\n" + hostLines() +
                "User: ana\n"
                "CPU:  Test CPU @ 3.0GHz\n"
                "MemTotal:       16000000 kB\n"
                "MemAvailable:    8000000 kB\n"
                "Disk: /dev/sda1 100G 40G 60G 40% /\n"
                "\nProcessus actifs (1 total):\n"
                "  init                 CPU:1.0%   MEM:2.0%   root\n"
                "\nOutils installés:\n"
                "  ✓ git git version 2.39.5\n"
                "  ✗ crush \n");

  // Nothing to probe: only the host lines remain.
  t::TempDir empty;
  setenv("PATH", empty.str().c_str(), 1);
  unsetenv("USER");
  SnapshotSources none{.cpuinfo = "/nonexistent/cpuinfo", .meminfo = "/nonexistent/meminfo"};
  // The null scan drops the tools section together with its heading.
  EXPECT_EQ(buildSystemSnapshot(none, nullptr), "=== INFORMATIONS SYSTÈME ===\n" + hostLines());
}

}  // namespace
}  // namespace orvex::monitor
