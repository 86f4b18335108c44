#include "terminal/command.h"

#include <sys/stat.h>

#include "base/process.h"
#include "base/spawn.h"
#include "base/strings.h"
#include "config/config.h"
#include "platform/platform.h"
#include "terminal/windows.h"

namespace orvex::terminal {

// Process descriptions

namespace {

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::string baseName(std::string_view path) {
  size_t slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

Result<std::vector<std::string>> sshArgs(const sshSettings& ssh) {
  // ssh would take a host or user that looks like an option ("-oProxyCommand=...") as one.
  if (ssh.Host.empty()) return Error("invalid ssh config: host required");
  if (ssh.Host[0] == '-') return Error("invalid ssh config: host may not begin with \"-\"");
  if (!ssh.User.empty() && ssh.User[0] == '-') {
    return Error("invalid ssh config: user may not begin with \"-\"");
  }
  if (ssh.Port < 0 || ssh.Port > 65535) return Error("invalid ssh config: port out of range");
  // accept-new lets a first connection go ahead without a question but still refuses a host whose
  // known key has changed. The log level keeps notices such as a newly added host out of the
  // terminal.
  std::vector<std::string> args = {"-o", "StrictHostKeyChecking=accept-new", "-o",
                                   "LogLevel=ERROR"};
  if (!ssh.KeyPath.empty()) {
    args.push_back("-i");
    args.push_back(ssh.KeyPath);
  }
  // Port 0 means unset and counts as 22, for which no option is written. User "dev", host "box"
  // and port 2222 end the list with "-p 2222 -- dev@box".
  int64_t port = ssh.Port == 0 ? 22 : ssh.Port;
  if (port != 22) {
    args.push_back("-p");
    args.push_back(std::to_string(port));
  }
  args.push_back("--");
  args.push_back(ssh.User.empty() ? ssh.Host : ssh.User + "@" + ssh.Host);
  return args;
}

Result<termCommand> buildTerminalCommand(const wsMessage& init, const SavedPassword& saved) {
  termCommand cmd;
  if (init.Type == "ssh" && !init.Data.empty()) {
    auto ssh = json::Decode<sshSettings>(init.Data);
    if (!ssh) return Error("invalid ssh config");
    if (ssh->Password == config::kMasked) ssh->Password = saved ? saved(*ssh) : std::string();
    ORVEX_TRY(std::vector<std::string> args, sshArgs(*ssh));
    std::vector<std::string> additions;
    auto sshpass = ssh->Password.empty() ? Result<std::string>(Error("no password"))
                                         : process::LookPath("sshpass");
    if (sshpass) {
      cmd.Path = *sshpass;
      cmd.Args = {"sshpass", "-e", "ssh"};
      additions.push_back("SSHPASS=" + ssh->Password);
    } else {
      ORVEX_TRY(cmd.Path, process::LookPath("ssh"));
      cmd.Args = {"ssh"};
    }
    cmd.Args.insert(cmd.Args.end(), args.begin(), args.end());
    additions.emplace_back(kTerminalEnv);
    cmd.Env = process::EnvironWith(std::move(additions));
    return cmd;
  }

  std::string shell = strings::TrimSpace(init.Data);
  if (shell.empty()) shell = platform::detectShell();
  if (auto wsl = parseWSLShell(shell)) {
    auto path = process::LookPath("wsl");
    if (!path) return Error("wsl not found on this host");
    cmd.Path = *path;
    cmd.Args = {"wsl"};
    cmd.Args.insert(cmd.Args.end(), wsl->begin(), wsl->end());
  } else {
    auto found = process::LookPath(shell);
    std::string resolved = found ? *found : shell;
    if (!exists(resolved)) {
      return Errorf("shell not found: {} (resolved from: {})", resolved, Quote(init.Data));
    }
    cmd.Path = resolved;
    cmd.Args = {resolved};
    std::string name = baseName(resolved);
    if (name == "fish") {
      cmd.Args.push_back("--login");
    } else if (name == "pwsh" || name == "powershell") {
      cmd.Args.push_back("-NoLogo");
      cmd.Args.push_back("-NoProfile");
    } else if (name == "wsl") {
      cmd.Args.push_back("--shell-type");
      cmd.Args.push_back("login");
    }
  }
  cmd.Env = process::EnvironWith({std::string(kTerminalEnv)});
  return cmd;
}

}  // namespace orvex::terminal
