// The system analysis: a snapshot of the host turned by the model into a French markdown
// report, kept in system_analysis.md for the shell assistant.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "scanner/scanner.h"

namespace orvex::api {

// The stored report; empty when there is none or it cannot be read.
std::string LoadSystemAnalysis();
Status SaveSystemAnalysis(std::string_view text);

// The French instruction placed before the snapshot.
std::string_view analysisInstruction();

// Where the snapshot reads the processor and memory facts; df and ps are found on PATH.
struct SnapshotSources {
  std::string cpuinfo = "/proc/cpuinfo";
  std::string meminfo = "/proc/meminfo";
};

// The plain-text snapshot of the host; probes that fail are left out. scan may be null.
std::string buildSystemSnapshot(const SnapshotSources& sources, const scanner::ScanResult* scan);

// The process lines of `ps aux --sort=-pcpu` output: the count and the ten busiest.
std::string formatProcesses(std::string_view psOutput);

}  // namespace orvex::api
