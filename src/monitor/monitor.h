// Host probes: the processor, memory, disk and process facts read from /proc, df and ps.
#pragma once

#include <string>
#include <string_view>

#include "scanner/scanner.h"

namespace orvex::monitor {

// Where the snapshot reads the processor and memory facts; df and ps are found on PATH.
struct SnapshotSources {
  std::string cpuinfo = "/proc/cpuinfo";
  std::string meminfo = "/proc/meminfo";
};

// The plain-text snapshot of the host; probes that fail are left out. scan may be null.
std::string buildSystemSnapshot(const SnapshotSources& sources, const scanner::ScanResult* scan);

// The process lines of `ps aux --sort=-pcpu` output: the count and the ten busiest.
std::string formatProcesses(std::string_view psOutput);

}  // namespace orvex::monitor
