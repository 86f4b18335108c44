// Running outside programs: argument lists, environment, working directory,
// captured output, deadlines and cancellation that kill the whole process group.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/error.h"

namespace orvex::process {

enum class Capture {
  Combined,    // stdout and stderr through one pipe, interleaving kept
  StdoutOnly,  // stderr discarded
  Separate,    // stdout into Output::out, stderr into Output::err
  None,        // both discarded
};

struct Options {
  // argv[0] is looked up on PATH unless it has a '/'. The PATH used is the child's: a PATH in
  // `env` wins over the inherited one. A relative name with '/' is relative to `cwd`.
  std::vector<std::string> argv{};
  // Environment: inherited, plus these additions (an addition replaces an inherited
  // variable of the same name). With replace_env, only `env` is passed.
  std::map<std::string, std::string> env{};
  bool replace_env = false;
  std::string cwd{};                        // empty: the current directory
  std::optional<std::string> stdin_data{};  // default: empty stdin (/dev/null)
  Capture capture = Capture::Combined;
  std::optional<std::chrono::milliseconds> timeout{};
  std::stop_token stop{};  // cancellation: kills the process group
  // 0: unlimited; else keep at most this many bytes per stream (the rest is read and dropped).
  size_t max_output = 0;
  // Set: once the program itself has ended, its output is read for at most this long more;
  // when it is still open then (a background job holds the pipe), the run ends with the
  // program's own status and its process group is killed. The deadline and cancellation
  // only cut the grace short. Unset: the run lasts until the output is closed or the
  // deadline passes.
  std::optional<std::chrono::milliseconds> exit_grace{};
  // When the run ends, however it ends, kill every process it started, also those that left
  // its process group or session (setsid, double forks, daemons). They are found through
  // /proc: by parent, group and session while the run goes on and at its end, and at the end
  // also by kRunIdVariable, which the child's environment carries with a value of this run's
  // own and which survives re-parenting and new sessions. Out of reach: a process that was
  // started with a cleared environment and orphaned before a scan saw it, one that runs as
  // another user, and what a service starts on the command's behalf.
  bool kill_leftovers = false;
};

// The environment variable that marks the processes of a run with kill_leftovers.
inline constexpr const char* kRunIdVariable = "ORVEX_RUN_ID";

struct Output {
  std::string out{};   // combined or stdout output
  std::string err{};   // stderr with Capture::Separate
  int exit_code = -1;  // exit status when the process exited normally
  int signal = 0;      // terminating signal, 0 if none
  bool core_dumped = false;
  bool timed_out = false;
  bool cancelled = false;
  bool truncated = false;  // output beyond max_output was dropped
};

// The code carried by a "executable file not found in $PATH" error (test with Is()).
std::error_code ErrNotFound();

// Run starts the program and waits for it. The Result holds an error only when the
// program could not be started: `exec: "name": executable file not found in $PATH`,
// `chdir <dir>: ...`, `fork/exec <path>: ...`, or "context canceled" when `stop` was
// already requested. Use Output with ExitError() to get the exit/kill error.
// The program runs as a Child (base/child.h), started by Spawn (base/spawn.h): a session and
// process group of its own, default signal handling.
Result<Output> Run(const Options& opts);

// ExitError gives "exit status N" or "signal: killed" (etc.) for a non-success Output,
// and nullopt when the process exited with status 0. A process that exited with 0 while
// its group was killed at the deadline (or on cancellation) gives "context deadline
// exceeded" ("context canceled").
std::optional<Error> ExitError(const Output& out);

// RunOutput runs and returns Output::out (the combined output with the default capture);
// a start failure or a non-zero exit is an error (the output is still returned through
// `output` when given).
Result<std::string> RunOutput(const Options& opts, std::string* output = nullptr);

// LookPath finds an executable on $PATH (or checks a path with '/'). Only regular
// files that are executable count; relative PATH entries are skipped.
Result<std::string> LookPath(const std::string& name);

// StartDetached starts the program without waiting, in a session of its own, with empty
// stdin and discarded output; a thread of ours reaps it, so no zombie remains.
// Start failures (not found, exec failure) are returned.
Status StartDetached(const std::vector<std::string>& argv);

// A cap on how many of something run at once.
class Limiter {
 public:
  // A place taken while one runs; given back when destroyed (or reset). The limiter must
  // outlive its slots.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)) {}
    Slot& operator=(Slot&& o) noexcept;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { reset(); }
    void reset();
    explicit operator bool() const { return owner_ != nullptr; }

   private:
    friend class Limiter;
    explicit Slot(Limiter* owner) : owner_(owner) {}
    Limiter* owner_ = nullptr;
  };

  explicit Limiter(size_t cap) : cap_(cap) {}
  Limiter(const Limiter&) = delete;
  Limiter& operator=(const Limiter&) = delete;

  // A slot, or an empty one when `Cap()` are already taken.
  Slot TryAcquire();
  // A place given back by calling the function returned, at its first call (later calls do
  // nothing), not when the function is dropped: for callers that hand a release callback
  // around. Empty when `Cap()` are already taken.
  std::function<void()> TryAcquireUntilCalled();
  size_t Cap() const { return cap_; }
  size_t InUse() const { return used_.load(); }

 private:
  const size_t cap_;
  std::atomic<size_t> used_{0};
};

// Shell command lines run for the user or the model (the one-shot run of the terminal page
// and the terminal tool) share one cap.
inline constexpr size_t kMaxShellCommands = 32;
Limiter& ShellCommandSlots();
// The refusal past the cap: "too many commands running (limit 32)".
std::string ShellCommandLimitText(size_t cap = kMaxShellCommands);

}  // namespace orvex::process
