// Making the running executable feel installed: the host's special folders, shortcuts and
// the user's PATH. Windows does it through PowerShell; other systems have no such layer.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvex::platform {

// The shell steps of `install-shortcuts`. Every value reaches the shell through the
// environment of the program that runs the step, never through the text of a script.
class ShellIntegration {
 public:
  virtual ~ShellIntegration() = default;

  // The path of a special folder: "Desktop" or "Programs" (the Start Menu's programs
  // folder). Other names are refused. Fails with "empty path for <name>" when the shell
  // answers nothing.
  virtual Result<std::string> UserShellFolder(std::string_view name) = 0;
  // Creates or replaces the shortcut lnkPath to target, started in workDir, with the
  // target's first icon.
  virtual Status CreateShortcut(const std::string& lnkPath, const std::string& target,
                                const std::string& workDir, const std::string& description) = 0;
  // Appends dir to the user-scope PATH unless one of its entries already equals it
  // (compared without regard to case).
  virtual Status AddUserPath(const std::string& dir) = 0;
};

// The PowerShell implementation: `powershell -NoLogo -NoProfile -Command <script>`, found on
// the search path, with the values in ORVEX_* variables. It is built on every system so that
// tests can drive it through a stand-in `powershell`.
std::unique_ptr<ShellIntegration> NewPowerShellIntegration();

// The scripts it runs, by step, and the variables each one reads.
struct PowerShellScripts {
  static const std::string& Folder();    // reads ORVEX_FOLDER
  static const std::string& Shortcut();  // ORVEX_LNK, ORVEX_TARGET, ORVEX_WORKDIR, ORVEX_DESC
  static const std::string& UserPath();  // ORVEX_INSTALL_DIR
};

// The host's integration: PowerShell on Windows; elsewhere an error with
// std::errc::not_supported ("shortcuts are only supported on Windows").
Result<std::unique_ptr<ShellIntegration>> HostShellIntegration();

// The absolute path of the running executable.
Result<std::string> ExecutablePath();

}  // namespace orvex::platform
