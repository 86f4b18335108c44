// `config`: no action of its own; it prints its help.
#include "commands/commands_internal.h"

namespace orvex::commands {

const CommandSpec& configCommand() {
  static const CommandSpec spec{.use = "config", .short_ = "Show/print config"};
  return spec;
}

}  // namespace orvex::commands
