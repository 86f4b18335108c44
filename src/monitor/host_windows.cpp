// The host counters from the Windows system calls: GetSystemTimes, GlobalMemoryStatusEx,
// GetIfTable2 and the process's own times, memory and thread count.
#if defined(_WIN32)

#ifndef NOMINMAX
#define NOMINMAX
#endif
#define PSAPI_VERSION 2  // GetProcessMemoryInfo from kernel32 (K32GetProcessMemoryInfo)
#include <windows.h>
// After windows.h:
#include <iphlpapi.h>
#include <psapi.h>
#include <tlhelp32.h>

#include <string>
#include <string_view>
#include <system_error>

#include "monitor/host.h"

namespace orvex::monitor {
namespace {

uint64_t fileTimeValue(const FILETIME& t) {
  return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

Error systemError(std::string_view call, DWORD code) {
  std::error_code ec(static_cast<int>(code), std::system_category());
  return Error(std::string(call) + ": " + ec.message(), ec);
}

}  // namespace

Result<CPUTimes> ReadCPUTimes(const HostRoot&) {
  FILETIME idle{}, kernel{}, user{};
  if (!::GetSystemTimes(&idle, &kernel, &user)) {
    return systemError("GetSystemTimes", ::GetLastError());
  }
  // The kernel time includes the idle time.
  return CPUTimes{fileTimeValue(idle), fileTimeValue(kernel) + fileTimeValue(user)};
}

Result<MemoryInfo> ReadMemory(const HostRoot&) {
  MEMORYSTATUSEX m{};
  m.dwLength = sizeof m;  // 64 bytes; the call refuses any other size
  if (!::GlobalMemoryStatusEx(&m)) return systemError("GlobalMemoryStatusEx", ::GetLastError());
  return MemoryInfo{m.ullTotalPhys, m.ullAvailPhys};
}

Result<NetBytes> ReadNetBytes(const HostRoot&) {
  MIB_IF_TABLE2* table = nullptr;
  if (DWORD rc = ::GetIfTable2(&table); rc != NO_ERROR) return systemError("GetIfTable2", rc);
  NetBytes sum;
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    const MIB_IF_ROW2& row = table->Table[i];
    if (row.Type == IF_TYPE_SOFTWARE_LOOPBACK) continue;
    // The filter layers stacked on an adapter are listed too, each repeating its counts:
    // only the adapters themselves are summed.
    if (!row.InterfaceAndOperStatusFlags.HardwareInterface) continue;
    sum.rx += row.InOctets;
    sum.tx += row.OutOctets;
  }
  ::FreeMibTable(table);
  return sum;
}

Result<SelfUsage> ReadSelfUsage(const HostRoot&) {
  HANDLE self = ::GetCurrentProcess();
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!::GetProcessTimes(self, &created, &exited, &kernel, &user)) {
    return systemError("GetProcessTimes", ::GetLastError());
  }
  PROCESS_MEMORY_COUNTERS mem{};
  mem.cb = sizeof mem;
  if (!::GetProcessMemoryInfo(self, &mem, sizeof mem)) {
    return systemError("GetProcessMemoryInfo", ::GetLastError());
  }
  // The thread count is only given by a snapshot of the process list.
  HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) {
    return systemError("CreateToolhelp32Snapshot", ::GetLastError());
  }
  int64_t threads = 0;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  const DWORD pid = ::GetCurrentProcessId();
  for (BOOL ok = ::Process32FirstW(snap, &entry); ok; ok = ::Process32NextW(snap, &entry)) {
    if (entry.th32ProcessID == pid) {
      threads = entry.cntThreads;
      break;
    }
  }
  ::CloseHandle(snap);
  // FILETIME counts 100 ns intervals.
  double seconds = static_cast<double>(fileTimeValue(kernel) + fileTimeValue(user)) / 1e7;
  return SelfUsage{static_cast<uint64_t>(mem.WorkingSetSize), seconds, threads};
}

}  // namespace orvex::monitor

#endif
