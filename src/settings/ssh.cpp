// The test of an SSH connection: one real login that runs `true`.
#include <fmt/format.h>

#include "base/process.h"
#include "base/strings.h"
#include "settings/settings.h"
#include "terminal/command.h"

namespace orvex::settings {
namespace {

// The last non-empty line ssh wrote, which names the reason of a failure.
std::string lastLine(std::string_view text) {
  // Searched from the end, because output that ends in a newline splits into a last piece that is
  // empty.
  auto lines = strings::Split(text, "\n");
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string line = strings::TrimSpace(*it);
    if (!line.empty()) return line;
  }
  return "";
}

}  // namespace

Result<SSHTestResult> TestSSH(const SSHTestRequest& req, std::chrono::milliseconds timeout) {
  // The key path becomes an argument of ssh.
  ORVEX_CHECK(config::CheckPlainText("key_path", req.KeyPath));
  terminal::sshSettings s = req;
  s.Port = req.Port == 0 ? 22 : req.Port;
  s.Password.clear();
  auto args = terminal::sshArgs(s);
  if (!args) return args.error().As(ErrorKind::kInvalid);
  std::string target = fmt::format("{}@{}:{}", req.User, req.Host, s.Port);

  auto seconds = std::max<int64_t>(
      1, std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
  std::vector<std::string> argv;
  std::map<std::string, std::string> env;
  if (!req.Password.empty()) {
    if (!process::LookPath("sshpass")) {
      return SSHTestResult{false, "SSH connection to " + target +
                                      " not tested: a password login needs sshpass, which is "
                                      "not installed"};
    }
    argv = {"sshpass", "-e", "ssh", "-o", "NumberOfPasswordPrompts=1"};
    env["SSHPASS"] = req.Password;
  } else {
    // No prompt can be answered here: without a password only keys are tried.
    argv = {"ssh", "-o", "BatchMode=yes"};
  }
  argv.push_back("-o");
  argv.push_back("ConnectTimeout=" + std::to_string(seconds));
  argv.insert(argv.end(), args->begin(), args->end());
  argv.push_back("true");

  auto run = process::Run({.argv = argv,
                           .env = env,
                           .capture = process::Capture::Separate,
                           .timeout = timeout,
                           .max_output = 64 << 10});
  if (!run) {
    if (Is(run.error(), process::ErrNotFound())) {
      return SSHTestResult{false, "SSH connection to " + target + " not tested: ssh not found"};
    }
    return SSHTestResult{false, "SSH connection to " + target + " failed: " +
                                    run.error().message()};
  }
  if (run->timed_out) {
    return SSHTestResult{false, fmt::format("SSH connection to {} failed: no answer within {} s",
                                            target, seconds)};
  }
  if (run->exit_code == 0) return SSHTestResult{true, "SSH connection to " + target + " succeeded"};
  std::string why = lastLine(run->err);
  if (why.empty()) {
    auto exit = process::ExitError(*run);
    why = exit ? exit->message() : "unknown failure";
  }
  return SSHTestResult{false, "SSH connection to " + target + " failed: " + why};
}

}  // namespace orvex::settings
