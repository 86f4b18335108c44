// The Windows shell steps as short PowerShell scripts. The scripts are constant texts: paths
// and descriptions travel in environment variables, so no quoting of a value can change what
// a script does.
#include <map>
#include <string>

#include "base/process.h"
#include "base/strings.h"
#include "platform/shell_integration.h"

namespace orvex::platform {
namespace {

// Standard output in UTF-8 whatever the console's code page, so that a folder name with
// accents reads back as it is.
const std::string kUtf8Out = "[Console]::OutputEncoding = [System.Text.Encoding]::UTF8\n";

Result<process::Output> runScript(const std::string& script, std::map<std::string, std::string> env,
                                  process::Capture capture) {
  process::Options opts;
  opts.argv = {"powershell", "-NoLogo", "-NoProfile", "-Command", script};
  opts.env = std::move(env);
  opts.capture = capture;
  return process::Run(opts);
}

// "powershell: <error>: <combined output>" for a script that could not run or failed.
Status checked(const Result<process::Output>& out) {
  if (!out) return Wrap(out.error(), "powershell");
  if (auto err = process::ExitError(*out)) {
    return Error(ErrorKind::kInternal,
                 "powershell: " + err->message() + ": " + strings::TrimSpace(out->out));
  }
  return Ok();
}

class PowerShellIntegration final : public ShellIntegration {
 public:
  Result<std::string> UserShellFolder(std::string_view name) override {
    if (name != "Desktop" && name != "Programs") {
      return Invalid("unknown shell folder " + Quote(name));
    }
    auto out = runScript(PowerShellScripts::Folder(), {{"ORVEX_FOLDER", std::string(name)}},
                         process::Capture::StdoutOnly);
    if (!out) return out.error();
    if (auto err = process::ExitError(*out)) return *err;
    std::string path = strings::TrimRight(out->out, " \t\r\n");
    if (path.empty()) return Error("empty path for " + std::string(name));
    return path;
  }

  Status CreateShortcut(const std::string& lnkPath, const std::string& target,
                        const std::string& workDir, const std::string& description) override {
    return checked(runScript(PowerShellScripts::Shortcut(),
                             {{"ORVEX_LNK", lnkPath},
                              {"ORVEX_TARGET", target},
                              {"ORVEX_WORKDIR", workDir},
                              {"ORVEX_DESC", description}},
                             process::Capture::Combined));
  }

  Status AddUserPath(const std::string& dir) override {
    return checked(runScript(PowerShellScripts::UserPath(), {{"ORVEX_INSTALL_DIR", dir}},
                             process::Capture::Combined));
  }
};

}  // namespace

const std::string& PowerShellScripts::Folder() {
  static const std::string s = kUtf8Out +
                               "$ErrorActionPreference = 'Stop'\n"
                               "[Environment]::GetFolderPath("
                               "[Environment+SpecialFolder]$env:ORVEX_FOLDER)\n";
  return s;
}

const std::string& PowerShellScripts::Shortcut() {
  static const std::string s =
      "$ErrorActionPreference = 'Stop'\n"
      "$shell = New-Object -ComObject WScript.Shell\n"
      "$link = $shell.CreateShortcut($env:ORVEX_LNK)\n"
      "$link.TargetPath = $env:ORVEX_TARGET\n"
      "$link.WorkingDirectory = $env:ORVEX_WORKDIR\n"
      "$link.Description = $env:ORVEX_DESC\n"
      "$link.IconLocation = $env:ORVEX_TARGET + ',0'\n"
      "$link.Save()\n";
  return s;
}

const std::string& PowerShellScripts::UserPath() {
  // -contains compares without regard to case, as Windows paths are. An old value that ends
  // with ';' keeps it, so the new entry follows an empty one.
  static const std::string s =
      "$ErrorActionPreference = 'Stop'\n"
      "$dir = $env:ORVEX_INSTALL_DIR\n"
      "$old = [Environment]::GetEnvironmentVariable('Path', 'User')\n"
      "if ($null -eq $old) { $old = '' }\n"
      "$parts = @($old -split ';' | Where-Object { $_ -ne '' })\n"
      "if (-not ($parts -contains $dir)) {\n"
      "  if ($old -eq '') { $new = $dir } else { $new = $old + ';' + $dir }\n"
      "  [Environment]::SetEnvironmentVariable('Path', $new, 'User')\n"
      "}\n";
  return s;
}

std::unique_ptr<ShellIntegration> NewPowerShellIntegration() {
  return std::make_unique<PowerShellIntegration>();
}

}  // namespace orvex::platform
