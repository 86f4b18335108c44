#include "terminal/oneshot.h"

#include "base/process.h"
#include "platform/platform.h"
#include "terminal/protocol.h"

namespace orvex::terminal {

OneShotResult RunOneShot(const std::string& command, const std::string& cwd) {
  process::Options o;
  o.argv = {platform::detectShell(), "-c", command};
  o.cwd = cwd;
  o.capture = process::Capture::Combined;
  o.timeout = kTerminalRunLimit;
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
