// The shell command splitter and the policy over any command text: no crash, no runaway
// recursion, and a deny-everything rule never lets a command through.
#include <string>

#include "base/json.h"
#include "fuzz_support.h"
#include "permissions/command.h"
#include "permissions/permissions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvex;
  using namespace orvex::permissions;
  std::string_view text = fuzz::Text(data, size);

  ParsedCommand parsed = SplitCommand(text);
  fuzz::Require(parsed.Commands.size() <= kMaxCommands, "commands are bounded", text);
  for (const auto& c : parsed.Commands) {
    fuzz::Require(c.Words.size() == c.Expanded.size(), "one expansion flag per word",
                  c.Text());
  }

  static const Policy denyAll = [] {
    Settings s;
    s.Rules = {{"terminal", "*", "deny"}};
    return std::move(*Policy::Compile(s));
  }();
  static const Context ctx{"/work/proj", "/home/u", "/home/u/.config/orvex"};
  std::string args = json::Encode(json::Json{{"command", std::string(text)}}, json::kCompact);
  Verdict v = denyAll.Decide("terminal", args, ctx);
  if (v.Decision == Decision::kAllow) {
    fuzz::Require(parsed.Commands.empty() && !parsed.Unparsed,
                  "only a text that runs nothing passes a deny-everything rule", v.Rule);
  }
  return 0;
}
