// Windows: the shell steps run through PowerShell; the executable's path from the loader.
#if defined(_WIN32)

#include <windows.h>

#include <string>
#include <vector>

#include "platform/shell_integration.h"

namespace orvex::platform {
namespace {

std::string toUtf8(const std::wstring& w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr,
                              nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

}  // namespace

Result<std::unique_ptr<ShellIntegration>> HostShellIntegration() {
  return NewPowerShellIntegration();
}

Result<std::string> ExecutablePath() {
  // MAX_PATH is not a limit on long-path systems: grow until the name fits.
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      return Error("GetModuleFileNameW failed: error " + std::to_string(GetLastError()));
    }
    if (n < buf.size()) return toUtf8(std::wstring(buf.data(), n));
    buf.resize(buf.size() * 2);
  }
}

}  // namespace orvex::platform

#endif
