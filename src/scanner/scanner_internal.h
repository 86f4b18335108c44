// Module-internal parts of scanner, visible to its tests.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <vector>

#include "scanner/scanner.h"

namespace orvex::scanner {

using Clock = std::chrono::steady_clock;

inline constexpr std::chrono::seconds kCacheTTL{300};
// Version commands running at the same time, at most.
inline constexpr size_t kMaxConcurrent = 8;
// A version command that hangs must not hold up start-up; it counts as failed.
inline constexpr std::chrono::seconds kCommandTimeout{30};

// A full scan without the cache.
ScanResult doScan();
std::vector<ToolStatus> scanTools();
std::vector<RuntimeStatus> scanRuntimes();
bool checkShellSetup();
bool checkGitConfig();

// Replaces the cache's clock (an empty function restores the real one).
void setClockForTest(std::function<Clock::time_point()> now);

}  // namespace orvex::scanner
