// The command line: the root command (the desktop) and the set-up commands.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace orvex::commands {

// Execute parses argv and runs the chosen command. Returns the process exit status; errors
// are printed as "Error: <text>" on standard error.
int Execute(int argc, char** argv);

// loadOrSetupConfig never fails: on failure it prints a message and exits with status 1.
config::OrvexConfig loadOrSetupConfig();

// isInteractiveStdin: standard input is a character device.
bool isInteractiveStdin();

}  // namespace orvex::commands
