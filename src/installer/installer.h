// Installs one developer tool by name with the host's package manager or install script,
// and reports the outcome as a short record. Each recipe looks for the tool on the search
// path first and then runs exactly one install command.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "config/config.h"
#include "platform/platform.h"

namespace orvex::installer {

// The outcome of one install. Its JSON keys are the field names.
struct InstallResult {
  std::string Tool;  // the recipe's own name ("python" for the Python recipe)
  bool Success = false;
  std::string Message;

  bool operator==(const InstallResult&) const = default;
};

constexpr auto OrvexFields(const InstallResult*) {
  using namespace orvex::rec;
  return std::make_tuple(field("Tool", &InstallResult::Tool),
                         field("Success", &InstallResult::Success),
                         field("Message", &InstallResult::Message));
}

// Addresses of the outside download sources the recipes use.
struct Sources {
  // Directory of the Crush release archives; the file is crush_Linux_<arch>.tar.gz.
  std::string CrushReleases = "https://github.com/charmbracelet/crush/releases/latest/download";
  std::string StarshipScript = "https://starship.rs/install.sh";
  std::string GoDownloads = "https://go.dev/dl";
  std::string NodeSourceSetup = "https://deb.nodesource.com/setup_22.x";
  std::string UvShellScript = "https://astral.sh/uv/install.sh";
  std::string UvPowerShellScript = "https://astral.sh/uv/install.ps1";
  std::string GhKeyring = "https://cli.github.com/packages/githubcli-archive-keyring.gpg";
  std::string GhRepository = "https://cli.github.com/packages";
};

inline constexpr std::string_view kGoVersion = "1.24.3";

// The names InstallTool knows, in a fixed order.
const std::vector<std::string>& KnownTools();

class Installer {
 public:
  // cfg may be null (the command line has no configuration record); when given it must
  // outlive the installer, and the bmad recipe marks its BMAD section.
  Installer(config::OrvexConfig* cfg, platform::SystemInfo sys, Sources sources = {});

  // Installs the tool named exactly `name`. Every failure is inside the result; any name
  // outside KnownTools() gives "unknown tool" and runs nothing.
  InstallResult InstallTool(std::string_view name);

 private:
  config::OrvexConfig* cfg_;
  platform::SystemInfo sys_;
  Sources src_;
};

// The changes a successful install makes to the configuration record (the bmad recipe
// marks BMAD installed and global). True when the record changed.
bool RecordInstall(const InstallResult& result, config::OrvexConfig& cfg);

// The shell start-up file for the shell name: ~/.zshrc, ~/.config/fish/config.fish, or
// ~/.bashrc for every other shell.
std::string getRCFile(std::string_view home, std::string_view shell);

// Adds "\n<line>\n" to the file unless the line already occurs in it; errors are ignored.
// Calls are serialised within the process.
void appendLine(const std::string& file, std::string_view line);

// What an install holds while it runs: recipes with the same key (a package manager, or
// npm's global prefix) must not run at the same time. InstallTool holds it through
// RunInstall, and InstallAll plans its lanes by it. Empty when the recipe takes no shared
// lock.
std::string LockKey(std::string_view name, const platform::SystemInfo& sys);

// How one install command runs.
struct RunOptions {
  // Commands with the same key never run at the same time in this process: two package
  // manager runs, or two writers of npm's global prefix, break each other's state. Empty:
  // no lock.
  std::string LockKey;
  // Unset: no time limit. At the limit the command's whole process group is killed.
  std::optional<std::chrono::milliseconds> Timeout;
  std::map<std::string, std::string> Env;  // added to the inherited environment
};

// The one runner of install commands: argv with stdout and stderr combined, empty input,
// under the LockKey's lock (waited for without a limit). Returns the output; a start failure,
// a non-zero exit or the time limit is an error, and the output is still given through
// `output` when asked for.
Result<std::string> RunInstall(const std::vector<std::string>& argv, const RunOptions& options,
                               std::string* output = nullptr);
// A shell command line through RunInstall: bash -o pipefail -c line, so that a download
// piped into a shell or tar fails the install when the download fails.
Result<std::string> RunInstallLine(const std::string& line, const RunOptions& options,
                                   std::string* output = nullptr);

// The lock key of a shell command line: that of the first package manager it runs as a
// word of its own (npm and npx: "npm"; apt and apt-get: "apt"; dnf, pacman, brew, winget:
// their names), or empty.
std::string LineLockKey(std::string_view line);

// The requested tool that must be installed before `name` (Node.js for the tools that run
// npm or npx), or empty.
std::string Prerequisite(std::string_view name);

// One request names at most this many tools (each install may take a thread of its own),
// of at most kMaxNameBytes each.
inline constexpr size_t kMaxNames = 64;
inline constexpr size_t kMaxNameBytes = 256;

// kInvalid for more than kMaxNames names, a name longer than kMaxNameBytes, or one with
// control characters (it is answered back, and a known one goes into a command line).
Status CheckNames(const std::vector<std::string>& names);

// Runs install(name) for every name and returns the results in request order. A name asked
// more than once is installed once and its result given at each of its places. Installs
// run side by side, except that those with the same LockKey run one after another in
// request order, and one whose Prerequisite is also requested starts after it ended.
std::vector<InstallResult> InstallAll(
    const std::vector<std::string>& names, const platform::SystemInfo& sys,
    const std::function<InstallResult(const std::string& name)>& install);

}  // namespace orvex::installer
