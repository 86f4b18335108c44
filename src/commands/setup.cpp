// `setup`: the first-run wizard on demand, the keys it leaves missing, and the save.
#include "commands/commands_internal.h"
#include "config/config.h"
#include "profiler/profiler.h"

namespace orvex::commands {
namespace {

Status setup(Invocation& inv) {
  inv.out().flush();
  ORVEX_TRY(auto cfg, inv.ctx.runSetup());
  profiler::AskMissingKeys(cfg, inv.ctx.askKey);
  ORVEX_CHECK(config::Save(cfg));
  inv.out() << "Setup complete!\n";
  return Ok();
}

}  // namespace

const CommandSpec& setupCommand() {
  static const CommandSpec spec{
      .use = "setup",
      .short_ = "Run first-run wizard (profiler)",
      .action = setup,
  };
  return spec;
}

}  // namespace orvex::commands
