// `version`: the version report as it comes.
#include "version/version.h"
#include "commands/commands_internal.h"

namespace orvex::commands {

const CommandSpec& versionCommand() {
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
