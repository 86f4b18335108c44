// `help [command]`: the help of any command.
#include "base/error.h"
#include "commands/commands_internal.h"

namespace orvex::commands {
namespace {

// The arguments form one path through the tree, so "help lsp install" reaches the nested command.
// An unknown path is reported as a single quoted topic, its words joined by spaces.
Status help(Invocation& inv) {
  if (findCommand(inv.args) == nullptr) {
    std::string topic;
    for (const auto& a : inv.args) topic += (topic.empty() ? "" : " ") + a;
    return usageError("unknown help topic " + Quote(topic));
  }
  inv.out() << helpText(inv.args);
  return Ok();
}

// Offers the names directly under the root, not those of nested commands.
std::vector<std::string> topics() {
  std::vector<std::string> out;
  for (const auto* c : rootCommand().children) out.push_back(c->name());
  return out;
}

}  // namespace

const CommandSpec& helpCommand() {
  static const CommandSpec spec{
      .use = "help [command]",
      .short_ = "Help about any command",
      .action = help,
      .complete = topics,
  };
  return spec;
}

}  // namespace orvex::commands
