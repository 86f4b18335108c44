// Description of the host: operating system, architecture, WSL, shell, terminal and
// package manager.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "base/json.h"
#include "platform/target.h"

namespace orvex::platform {

using OS = std::string;    // "windows", "linux", "darwin"
using Arch = std::string;  // e.g. "amd64"

inline constexpr std::string_view kWindows = "windows";
inline constexpr std::string_view kLinux = "linux";
inline constexpr std::string_view kDarwin = "darwin";

struct SystemInfo {
  platform::OS OS;
  std::string OSName;
  platform::Arch Arch;
  bool IsWSL = false;
  std::string Shell;
  std::string Terminal;
  std::string PackageManager;

  // One line: "OS: linux, Name: Debian GNU/Linux 12 (bookworm), Arch: amd64, ...".
  std::string String() const;

  bool operator==(const SystemInfo&) const = default;
};

constexpr auto OrvexFields(const SystemInfo*) {
  using namespace orvex::rec;
  return std::make_tuple(field("os", &SystemInfo::OS), field("os_name", &SystemInfo::OSName),
                         field("arch", &SystemInfo::Arch), field("is_wsl", &SystemInfo::IsWSL),
                         field("shell", &SystemInfo::Shell),
                         field("terminal", &SystemInfo::Terminal),
                         field("package_manager", &SystemInfo::PackageManager));
}

// The default shell: the first of zsh, bash, fish, pwsh and powershell found on PATH (its
// path), else "/bin/sh".
std::string detectShell();

// Detect describes the host. It never fails: what cannot be found becomes a fallback text.
SystemInfo Detect();

}  // namespace orvex::platform
