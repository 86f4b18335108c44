// The terminal tool: one shell command, its combined output, a time limit.
#include <fmt/format.h>

#include <array>
#include <chrono>

#include "agent/agent_internal.h"
#include "agent/sudo.h"
#include "agent/text.h"
#include "agent/tools.h"
#include "base/process.h"
#include "base/strings.h"
#include "platform/platform.h"

namespace orvex::agent {
namespace {

constexpr int64_t kDefaultTimeout = 60;
constexpr int64_t kMaxTimeout = 300;
constexpr size_t kMaxOutput = 10000;
// Bytes kept from the child before escape codes are removed; the rest is read and dropped so
// that a command printing without end cannot fill the memory.
constexpr size_t kCaptureCap = 4u << 20;
// After the shell has exited, how long output still in the pipe is waited for; a background
// job that holds the pipe open is killed then, and the shell's own status is the answer.
constexpr std::chrono::milliseconds kExitGrace{250};

constexpr std::array<std::string_view, 4> kElevators = {"sudo", "doas", "run0", "pkexec"};
constexpr std::array<std::string_view, 7> kLeadIns = {" ", "|", ";", "&&", "||", "`", "$("};

struct TerminalParams {
  std::string Command;
  int64_t Timeout = 0;
};
constexpr auto OrvexFields(const TerminalParams*) {
  using namespace orvex::rec;
  return std::make_tuple(
      field("command", &TerminalParams::Command, 0, "The shell command to execute"),
      field("timeout", &TerminalParams::Timeout, kOmitEmpty,
            "Timeout in seconds (default 60, max 300)"));
}

ToolResponse blocked(const std::string& text, std::string_view tool) {
  ToolResponse r;
  r.Content = fmt::format(
      "BLOCKED: Command '{}' requires elevated privileges ({}). Passwordless sudo is not "
      "available. Do NOT retry with sudo. Explain to the user that this command needs admin "
      "privileges and suggest an alternative, or tell them to run it manually in their "
      "terminal.",
      text, tool);
  r.IsError = true;
  r.Meta = {{"sudo_blocked", "true"}, {"command", text}};
  return r;
}

}  // namespace

std::string elevatedTool(std::string_view command) {
  std::string text = strings::TrimSpace(command);
  std::string lower = strings::ToLower(text);
  for (auto w : kElevators) {
    if (strings::HasPrefix(lower, std::string(w) + " ")) return strings::Fields(text).front();
  }
  for (auto w : kElevators) {
    for (auto lead : kLeadIns) {
      if (strings::Contains(lower, std::string(lead) + std::string(w) + " ")) {
        return std::string(w);
      }
    }
  }
  return "";
}

ToolResponse runTerminal(const ToolContext& ctx, const std::string& command, int64_t timeoutSeconds,
                         bool guardElevated, process::Limiter& slots) {
  if (command.empty()) return ToolResponse{"command is required", true, {}};
  if (guardElevated) {
    if (std::string tool = elevatedTool(command); !tool.empty()) {
      return blocked(strings::TrimSpace(command), tool);
    }
  }
  int64_t limit = timeoutSeconds == 0 ? kDefaultTimeout : std::min(timeoutSeconds, kMaxTimeout);
  process::Limiter::Slot slot = slots.TryAcquire();
  if (!slot) return ToolResponse{"Error: " + process::ShellCommandLimitText(slots.Cap()), true, {}};

  process::Options opts;
  opts.argv = {platform::detectShell(), "-c", command};
  opts.capture = process::Capture::Combined;
  opts.timeout = std::chrono::seconds(limit);
  opts.stop = ctx.stop;
  opts.max_output = kCaptureCap;
  // Nothing the command started outlives the call: no background job, no new session.
  opts.exit_grace = kExitGrace;
  opts.kill_leftovers = true;

  auto run = process::Run(opts);
  std::string output;
  std::optional<Error> failure;
  if (!run) {
    failure = run.error();
  } else {
    output = stripANSI(run->out);
    failure = process::ExitError(*run);
  }
  std::string text = cutText(output, kMaxOutput, kTruncatedMarker);
  if (run && run->truncated && output.size() <= kMaxOutput) text += kTruncatedMarker;
  if (failure)
    return ToolResponse{fmt::format("Error: {}\n\n{}", failure->message(), text), true, {}};
  return ToolResponse{std::move(text), false, {}};
}

Result<ToolDefinition> NewTerminalTool() {
  return NewTool<TerminalParams>(
      "terminal",
      "Execute a shell command on the local system and return the output. Use for running "
      "builds, tests, git operations, package management, system info, or any CLI task. "
      "Commands run in the user's home directory by default. Long-running commands are "
      "auto-terminated.",
      [](const ToolContext& ctx, const TerminalParams& p) -> Result<ToolResponse> {
        // The guard is only asked for when there is a command to look at.
        bool guard = !p.Command.empty() && NeedsSudoPassword();
        return runTerminal(ctx, p.Command, p.Timeout, guard);
      });
}

}  // namespace orvex::agent
