// Home and per-user configuration directories of the host.
#pragma once

#include <string>

#include "base/error.h"

namespace orvex::paths {

// HomeDir: $HOME, else the password database entry; an error when neither is known.
Result<std::string> HomeDir();

// UserConfigDir: $XDG_CONFIG_HOME or ~/.config on Linux, ~/Library/Application Support on
// macOS, %AppData% on Windows.
Result<std::string> UserConfigDir();

}  // namespace orvex::paths
