// `version`: the version report as it comes.
#include "commands/commands_internal.h"
#include "version/version.h"

namespace orvex::commands {

const CommandSpec& VersionCommand() {
  static const CommandSpec spec{
      .use = "version",
      .short_ = "Print version info",
      .action = [](Invocation& inv) -> Status {
        inv.out() << version::FullInfo();
        return Ok();
      },
  };
  return spec;
}

}  // namespace orvex::commands
