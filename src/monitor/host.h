// Host counters for the dashboard, one implementation file per system: the kernel's files
// under /proc on Linux (host_linux.cpp), the system calls on Windows (host_windows.cpp);
// elsewhere every probe fails with std::errc::not_supported (host_other.cpp). Each probe
// reads the counters once; rates are the sampler's business (dashboard.h).
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace orvex::monitor {

// Where the Linux probes find the kernel's files; tests point it at a fixture tree. The
// other systems ignore it.
struct HostRoot {
  std::string proc = "/proc";
};

// Processor time of the whole machine since boot, in the system's own unit (clock ticks,
// 100 ns intervals): the idle part, and all of it with the idle part included.
struct CPUTimes {
  uint64_t idle = 0;
  uint64_t total = 0;
};
Result<CPUTimes> ReadCPUTimes(const HostRoot& root);

// Physical memory in bytes: installed, and what can be had without swapping.
struct MemoryInfo {
  uint64_t total = 0;
  uint64_t available = 0;
};
Result<MemoryInfo> ReadMemory(const HostRoot& root);

// Bytes received and sent since boot, summed over every interface but loopback.
struct NetBytes {
  uint64_t rx = 0;
  uint64_t tx = 0;
};
Result<NetBytes> ReadNetBytes(const HostRoot& root);

// This process: resident memory in bytes, processor time (user and system) in seconds,
// and its threads.
struct SelfUsage {
  uint64_t rss = 0;
  double cpu_seconds = 0;
  int64_t threads = 0;
};
Result<SelfUsage> ReadSelfUsage(const HostRoot& root);

}  // namespace orvex::monitor
