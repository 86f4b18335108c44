// Systems with neither /proc nor the Windows calls: every probe fails, and the dashboard
// shows its zero figures.
#if !defined(__linux__) && !defined(_WIN32)

#include <string>
#include <string_view>
#include <system_error>

#include "monitor/host.h"

namespace orvex::monitor {
namespace {

Error unsupported(std::string_view what) {
  return Error(std::string(what) + ": not supported on this system",
               std::make_error_code(std::errc::not_supported));
}

}  // namespace

Result<CPUTimes> ReadCPUTimes(const HostRoot&) { return unsupported("processor times"); }
Result<MemoryInfo> ReadMemory(const HostRoot&) { return unsupported("memory status"); }
Result<NetBytes> ReadNetBytes(const HostRoot&) { return unsupported("network counters"); }
Result<SelfUsage> ReadSelfUsage(const HostRoot&) { return unsupported("process usage"); }

}  // namespace orvex::monitor

#endif
