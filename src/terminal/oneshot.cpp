#include "terminal/oneshot.h"

#include "platform/platform.h"
#include "terminal/protocol.h"

namespace orvex::terminal {
namespace {

// After the shell has exited, how long output still in the pipe is waited for.
constexpr std::chrono::milliseconds kOneShotExitGrace{250};

}  // namespace

Result<OneShotResult> RunOneShot(const std::string& command, const std::string& cwd,
                                 process::Limiter& slots) {
  process::Limiter::Slot slot = slots.TryAcquire();
  if (!slot) return Error(ErrorKind::kBusy, process::ShellCommandLimitText(slots.Cap()));
  process::Options o;
  o.argv = {platform::detectShell(), "-c", command};
  o.cwd = cwd;
  o.capture = process::Capture::Combined;
  o.timeout = kTerminalRunLimit;
  o.exit_grace = kOneShotExitGrace;
  o.kill_leftovers = true;
  OneShotResult res;
  auto run = process::Run(o);
  if (!run) {
    res.Error = run.error().message();
  } else {
    res.Output = run->out;
    if (auto e = process::ExitError(*run)) res.Error = e->message();
  }
  return res;
}

}  // namespace orvex::terminal
