// crush_run and claude_run: a whole coding task handed to an outside agent program.
#include <fmt/format.h>
#include <re2/re2.h>

#include <chrono>
#include <vector>

#include "agent/text.h"
#include "agent/tools.h"
#include "base/fs.h"
#include "base/process.h"

namespace orvex::agent {
namespace {

// Runs an outside agent program as a child process and turns its outcome into a tool answer. Both
// tools are thin wrappers that pass an AgentSpec and their parameters to runAgent. That function
// checks the task, has buildAgentCommand lay out the arguments, adds the time and output limits,
// and runs the result. Bad parameters, a failed start and a failed exit all come back as error
// responses that the calling model can read, not as a failed Result.
constexpr int64_t kAgentTimeout = 1800;
constexpr size_t kMaxAgentOutput = 15000;
// Limit for the process layer, 4 << 20 = 4194304; kMaxAgentOutput then cuts the captured text
// further for the answer.
constexpr size_t kCaptureCap = 4u << 20;

// Compiled on the first call and shared by later ones. The pattern needs at least one character,
// so an optional name must be tested for empty before it is matched.
const RE2& wslNamePattern() {
  static const RE2 re("^[a-zA-Z0-9._-]+$");
  return re;
}

// CrushRunParams and ClaudeRunParams differ only in the description of the task.
template <int Kind>
struct AgentRunParams {
  std::string Task;
  // 0 stands for "not given" and becomes kAgentTimeout in runAgent.
  int64_t Timeout = 0;
  std::string Cwd;
  std::string WSLDistro;
  std::string WSLUser;
};
using CrushRunParams = AgentRunParams<0>;
using ClaudeRunParams = AgentRunParams<1>;

// The pointer only selects the overload and is not read; Kind chooses the task text at compile
// time.
template <int Kind>
constexpr auto OrvexFields(const AgentRunParams<Kind>*) {
  using namespace orvex::rec;
  using P = AgentRunParams<Kind>;
  return std::make_tuple(
      field("task", &P::Task, 0,
            Kind == 0 ? "The task description for Crush to execute"
                      : "The task description for Claude Code to execute"),
      field("timeout", &P::Timeout, kOmitEmpty,
            "Maximum execution time in seconds (default 1800, max 1800)"),
      field("cwd", &P::Cwd, kOmitEmpty,
            "Working directory in which to launch the agent (absolute path; falls back to user "
            "home)"),
      field("wsl_distro", &P::WSLDistro, kOmitEmpty,
            "On Windows host: WSL distribution to launch the agent in (e.g. 'Ubuntu')"),
      field("wsl_user", &P::WSLUser, kOmitEmpty, "On Windows host: WSL user to run the agent as"));
}

// Prepares `program args...`, directly (in cwd, which must be an existing directory after ~
// expansion) or inside a WSL distribution. The result is bound to the caller's cancellation;
// the time limit is the caller's to set.
Result<process::Options> buildAgentCommand(const ToolContext& ctx, const std::string& program,
                                           const std::vector<std::string>& args,
                                           const std::string& cwd, const std::string& wslDistro,
                                           const std::string& wslUser) {
  process::Options opts;
  opts.stop = ctx.stop;
  if (wslDistro.empty()) {
    opts.argv.push_back(program);
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    if (!cwd.empty()) {
      std::string dir = expandHome(cwd);
      // The message shows cwd as the caller wrote it, not the expanded path.
      if (!fs::IsDir(dir)) return Errorf("cwd does not exist or is not a directory: {}", cwd);
      opts.cwd = dir;
    }
    return opts;
  }
  if (!RE2::FullMatch(wslDistro, wslNamePattern())) {
    return Errorf("invalid wsl_distro: {}", Quote(wslDistro));
  }
  if (!wslUser.empty() && !RE2::FullMatch(wslUser, wslNamePattern())) {
    return Errorf("invalid wsl_user: {}", Quote(wslUser));
  }
  opts.argv = {"wsl", "-d", wslDistro};
  if (!wslUser.empty()) opts.argv.insert(opts.argv.end(), {"-u", wslUser});
  // Here cwd goes to wsl as given, without the ~ expansion and directory test of the direct case.
  if (!cwd.empty()) opts.argv.insert(opts.argv.end(), {"--cd", cwd});
  // Ends wsl's own options, so what follows is the command to run: for example wsl -d Ubuntu --
  // crush run TASK.
  opts.argv.push_back("--");
  opts.argv.push_back(program);
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  return opts;
}

struct AgentSpec {
  std::string_view program;
  std::string_view flag;   // before the task: "run" or "-p"
  std::string_view label;  // "Crush" or "Claude" in the failure texts
};

template <class P>
ToolResponse runAgent(const AgentSpec& spec, const ToolContext& ctx, const P& p) {
  if (p.Task.empty()) return ToolResponse{"task is required", true, {}};
  // 0 gives 1800, 60 stays 60 and 7200 is lowered to 1800. A negative value passes through
  // unchanged.
  int64_t limit = p.Timeout == 0 ? kAgentTimeout : std::min(p.Timeout, kAgentTimeout);

  auto opts = buildAgentCommand(ctx, std::string(spec.program), {std::string(spec.flag), p.Task},
                                p.Cwd, p.WSLDistro, p.WSLUser);
  if (!opts) return ToolResponse{opts.error().message(), true, {}};
  opts->capture = process::Capture::Combined;
  opts->timeout = std::chrono::seconds(limit);
  opts->max_output = kCaptureCap;

  auto run = process::Run(*opts);
  std::string output;
  std::optional<Error> failure;
  // With a limit of zero or less, any failure below is reported as a time-out, even one where the
  // process gave no result.
  bool timedOut = limit <= 0;
  if (!run) {
    failure = run.error();
  } else {
    // Taken before the exit status is judged, because the output is used in both the success and
    // the failure answer.
    output = cutText(run->out, kMaxAgentOutput, kTruncatedMarker);
    failure = process::ExitError(*run);
    timedOut = timedOut || run->timed_out;
  }
  if (!failure) return ToolResponse{std::move(output), false, {}};

  std::string message =
      timedOut ? fmt::format(
                     "{} timed out after {} seconds. Try splitting the task into smaller "
                     "parts.",
                     spec.label, limit)
               : fmt::format("{} error: {}", spec.label, failure->message());
  // What the agent printed before it failed is kept, so the caller can see how far it got.
  if (!output.empty()) message += "\n\n" + output;
  return ToolResponse{std::move(message), true, {}};
}

}  // namespace

Result<ToolDefinition> NewCrushRunTool() {
  return NewTool<CrushRunParams>(
      "crush_run",
      "Delegate a complex coding task to the Crush AI agent. Crush has access to file editing, "
      "code search, bash execution, and other development tools. Use this for multi-step "
      "coding tasks like refactoring, debugging, implementing features, or code review. "
      "Optionally pass cwd to run in a specific directory, or wsl_distro/wsl_user to launch "
      "inside a WSL distribution under a specific user (Windows hosts only). Returns the "
      "agent's final output.",
      [](const ToolContext& ctx, const CrushRunParams& p) -> Result<ToolResponse> {
        return runAgent(AgentSpec{"crush", "run", "Crush"}, ctx, p);
      });
}

Result<ToolDefinition> NewClaudeRunTool() {
  return NewTool<ClaudeRunParams>(
      "claude_run",
      "Delegate a complex coding task to the Claude Code CLI agent. Claude has access to file "
      "editing, code search, bash execution. Use for multi-step coding tasks. Same "
      "cwd/wsl_distro/wsl_user options as crush_run.",
      [](const ToolContext& ctx, const ClaudeRunParams& p) -> Result<ToolResponse> {
        return runAgent(AgentSpec{"claude", "-p", "Claude"}, ctx, p);
      });
}

}  // namespace orvex::agent
