/*
 * Fills a SystemInfo by reading two files for the WSL flag and the Linux name, running a command
 * for the macOS or Windows name, and looking up executables by name. detectWith works on a copy of
 * its DetectEnv, puts real lookups where the two functions are empty, then settles WSL before the
 * OS name, because the Linux name carries a WSL suffix. Helpers turn a failed read or command into
 * a fallback text, so detection has no error result.
 */
#include "platform/platform.h"

#include <cstdlib>
#include <map>
#include <optional>
#include <vector>

#include "base/fs.h"
#include "base/process.h"
#include "base/strings.h"
#include "platform/platform_internal.h"

namespace orvex::platform {
namespace {

// Standard output of a command that ran and exited with status 0.
std::optional<std::string> commandOutput(std::vector<std::string> argv) {
  process::Options opts;
  opts.argv = std::move(argv);
  opts.capture = process::Capture::StdoutOnly;
  auto out = process::Run(opts);
  if (!out || process::ExitError(*out)) return std::nullopt;
  return out->out;
}

bool detectWSL(const std::string& procVersion) {
  // Read on every target, so a system without this file simply counts as not WSL.
  auto text = fs::ReadFile(procVersion);
  if (!text) return false;
  return strings::ContainsFold(*text, "microsoft") || strings::ContainsFold(*text, "wsl");
}

std::string linuxName(const std::string& osRelease, bool wsl) {
  std::map<std::string, std::string> vars;
  if (auto text = fs::ReadFile(osRelease)) {
    for (const auto& line : strings::Split(*text, "\n")) {
      auto kv = strings::SplitN(line, "=", 2);
      if (kv.size() != 2) continue;
      // Quotes around a value are dropped, and a repeated key keeps its last value.
      vars[kv[0]] = strings::Trim(kv[1], "\"'");
    }
  }
  std::string name;
  if (!vars["PRETTY_NAME"].empty()) {
    name = vars["PRETTY_NAME"];
  } else if (!vars["NAME"].empty() && !vars["VERSION_ID"].empty()) {
    name = vars["NAME"] + " " + vars["VERSION_ID"];
  } else {
    // Indexing a missing key yields an empty string, so this may stay empty and reach the generic
    // name below. NAME=Fedora with VERSION_ID=40 gives "Fedora 40"; without VERSION_ID it gives
    // "Fedora".
    name = vars["NAME"];
  }
  if (name.empty()) return wsl ? "Linux (WSL)" : "Linux";
  if (wsl) name += " (WSL)";
  return name;
}

std::string darwinName() {
  // A failed command and blank output both end as an empty string; "14.5\n" becomes "macOS 14.5".
  std::string v = strings::TrimSpace(commandOutput({"sw_vers", "-productVersion"}).value_or(""));
  return v.empty() ? "macOS" : "macOS " + v;
}

std::string windowsName(const DetectEnv& env) {
  std::string build = env.getenv("ORVEX_WIN_BUILD");
  // Both variables are needed to skip the command: OS=Windows_NT with build 22631 returns "Windows
  // 22631".
  if (strings::ContainsFold(env.getenv("OS"), "windows") && !build.empty()) {
    return "Windows " + build;
  }
  auto out = commandOutput({"cmd", "/c", "ver"});
  if (!out) return "Windows";
  std::string ver = strings::TrimSpace(*out);
  if (strings::Contains(ver, "10.0.22") || strings::Contains(ver, "10.0.23")) return "Windows 11";
  if (strings::Contains(ver, "10.0.")) return "Windows 10";
  return ver;
}

// List order is the preference: with apt and snap both present, apt is reported. The result is the
// bare name, whereas detectShell returns a path.
std::string firstFound(const DetectEnv& env, std::initializer_list<const char*> names,
                       std::string_view fallback) {
  for (const char* n : names) {
    if (env.look_path(n)) return n;
  }
  return std::string(fallback);
}

}  // namespace

SystemInfo detectWith(const DetectEnv& in) {
  DetectEnv env = in;
  if (!env.getenv) {
    env.getenv = [](const std::string& name) {
      const char* v = std::getenv(name.c_str());
      // getenv returns null for an unset variable, which must not reach the std::string
      // constructor; unset and empty therefore look the same.
      return std::string(v ? v : "");
    };
  }
  if (!env.look_path) {
    env.look_path = [](const std::string& name) { return process::LookPath(name).has_value(); };
  }

  SystemInfo info;
  info.OS = env.os;
  info.Arch = env.arch;
  info.IsWSL = detectWSL(env.proc_version_path);
  if (info.OS == kLinux) {
    info.OSName = linuxName(env.os_release_path, info.IsWSL);
  } else if (info.OS == kDarwin) {
    info.OSName = darwinName();
  } else if (info.OS == kWindows) {
    info.OSName = windowsName(env);
  } else {
    // Targets without a name helper, such as "freebsd", use the OS id as their name.
    info.OSName = info.OS;
  }

  info.Shell = firstFound(env, {"zsh", "bash", "fish", "pwsh", "powershell"}, "sh");
  info.Terminal =
      firstFound(env,
                 {"hyper", "alacritty", "kitty", "wezterm", "ghostty", "windows-terminal",
                  "gnome-terminal", "konsole", "xterm", "tilix", "terminator"},
                 "unknown");
  if (info.OS == kLinux) {
    info.PackageManager = firstFound(
        env, {"apt", "dnf", "pacman", "zypper", "nix", "apk", "snap", "flatpak"}, "unknown");
  } else if (info.OS == kDarwin) {
    info.PackageManager = firstFound(env, {"brew", "nix"}, "unknown");
  } else if (info.OS == kWindows) {
    info.PackageManager = firstFound(env, {"winget", "choco", "scoop"}, "unknown");
  } else {
    info.PackageManager = "unknown";
  }
  return info;
}

std::string detectShell() {
  for (const char* name : {"zsh", "bash", "fish", "pwsh", "powershell"}) {
    if (auto path = process::LookPath(name)) return *path;
  }
  return "/bin/sh";
}

SystemInfo Detect() { return detectWith(DetectEnv{}); }

std::string SystemInfo::String() const {
  std::vector<std::string> parts;
  parts.push_back("OS: " + OS);
  // Name and WSL appear only when set, so the line has five to seven parts.
  if (!OSName.empty()) parts.push_back("Name: " + OSName);
  parts.push_back("Arch: " + Arch);
  if (IsWSL) parts.push_back("WSL: yes");
  parts.push_back("Shell: " + Shell);
  parts.push_back("Terminal: " + Terminal);
  parts.push_back("PackageManager: " + PackageManager);
  return strings::Join(parts, ", ");
}

}  // namespace orvex::platform
