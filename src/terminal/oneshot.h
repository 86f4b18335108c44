// The one-shot run of /api/terminal: a command line given to the default shell, its
// combined output gathered until it ends or kTerminalRunLimit passes.
#pragma once

#include <string>

#include "base/error.h"
#include "base/json.h"
#include "base/process.h"

namespace orvex::terminal {

// The outcome of a run; error is the start failure or the exit status text
// ("exit status 2", "signal: killed").
struct OneShotResult {
  std::string Output;
  std::string Error;
};
constexpr auto OrvexFields(const OneShotResult*) {
  using namespace orvex::rec;
  using T = OneShotResult;
  return std::make_tuple(field("output", &T::Output), field("error", &T::Error, kOmitEmpty));
}

// Runs `<default shell> -c command` in cwd (the server's own when empty). Once the shell has
// exited, output still in the pipe is read for a short grace; what the command left running
// is then killed. The run takes one of `slots`: when none is free nothing runs and the error
// is process::ShellCommandLimitText().
Result<OneShotResult> RunOneShot(const std::string& command, const std::string& cwd,
                                 process::Limiter& slots = process::ShellCommandSlots());

}  // namespace orvex::terminal
