// A started child whose standard streams are pipes of ours: the piece that Run, the stdio
// JSON-RPC sessions and the terminal's pipe session are built on.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "base/process.h"

namespace orvex::process {

using Clock = std::chrono::steady_clock;

// Milliseconds from now until t for poll(): 0 once t has passed, at most a day.
int MsUntil(Clock::time_point t);

// The processes a started program (a run) started, found through /proc. A process belongs to
// the run when its parent, its process group or its session is one of the run's processes, or
// when its environment holds the run's marker (kRunIdVariable=<id>), which outlasts
// re-parenting and setsid but not a program started with a cleared environment. Not
// thread-safe: its owner serialises the calls.
class RunTracker {
 public:
  // "ORVEX_RUN_ID=<a fresh id>", to put in the root's environment.
  static std::string NewMarker();
  // root: a child of ours that is not reaped before KillAll, so that its pid (its group's and
  // session's id) stays ours.
  RunTracker(pid_t root, std::string marker);
  ~RunTracker();
  RunTracker(const RunTracker&) = delete;
  RunTracker& operator=(const RunTracker&) = delete;

  // Adds the processes linked to the run now (the parent link is lost once a parent ends, so
  // a long run is scanned while it goes on).
  void Scan();
  // Kills the root's group and every process of the run, scanning again after each round
  // until a round finds no new one (a process may fork until its kill lands).
  void KillAll();

 private:
  class impl;
  std::unique_ptr<impl> impl_;
};

struct ChildOptions {
  // argv[0] is looked up as Options::argv is (on the child's PATH, relative to cwd), unless
  // `path` names the program already (an empty argv is then {path}).
  std::vector<std::string> argv{};
  std::string path{};
  // name=value additions to our environment (each replaces a variable of ours of the same
  // name); with replace_env, the whole environment.
  std::vector<std::string> env{};
  bool replace_env = false;
  std::string cwd{};
  bool stdin_pipe = false;  // else stdin is /dev/null
  // Separate: stdout and stderr on two pipes; Combined: both on the stdout pipe.
  Capture capture = Capture::None;
  // The child's deadline and cancellation: the owner's loops wait on them (Deadline,
  // StopFd) and decide what ends; the child is not killed behind their back.
  std::optional<Clock::time_point> deadline{};
  std::stop_token stop{};
  // Track every process the child starts, also those that leave its group or session, and
  // kill them all when it is waited for (see Options::kill_leftovers).
  bool kill_leftovers = false;
};

// One running child in a session and process group of its own. Our ends of its pipes are
// non-blocking. Destroying it kills the group (and, with kill_leftovers, every process the
// child started) and reaps the child. Kill, Wait, WaitExited, ExitText and the stderr
// calls are thread-safe; the pipe ends belong to whoever reads or writes them.
class Child {
 public:
  // How much of stderr ReadStderr keeps: its end.
  static constexpr size_t kStderrTail = 4096;

  // Errors: "exec: no command", "context canceled" (stop already requested), "context
  // deadline exceeded" (deadline passed), and the start failures of Run.
  static Result<std::unique_ptr<Child>> Start(ChildOptions opts);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t Pid() const { return pid_; }
  // Our ends of the pipes asked for; invalid when not asked for (or taken or closed).
  Fd& Stdin() { return in_; }
  Fd& Stdout() { return out_; }
  Fd& Stderr() { return err_; }
  // Readable once the child has ended; -1 where pidfds are missing (then poll ExitText).
  int PidFd() const { return pidfd_.get(); }

  std::optional<Clock::time_point> Deadline() const { return deadline_; }
  // Readable once stop is requested; -1 when it cannot be.
  int StopFd() const { return stopFd_.get(); }
  bool StopRequested() const { return stop_.stop_requested(); }

  // Reads what stderr holds now (Capture::Separate), keeping its last kStderrTail bytes;
  // false once stderr has ended.
  bool ReadStderr();
  // Reads stderr until it ends or `limit` has passed.
  void DrainStderr(std::chrono::milliseconds limit);
  std::string StderrTail() const;
  // The stderr descriptor to poll, -1 once it has ended.
  int StderrFd() const;

  // With kill_leftovers: when the next scan of the child's processes is due (dense at
  // first, when most programs start theirs, then sparser); none without.
  std::optional<Clock::time_point> NextScan() const;
  // Looks for the child's new processes now and plans the next scan.
  void ScanLeftovers();

  // Waits until the child has ended (it is not reaped) or `until` has passed: whether it
  // has ended.
  bool WaitExited(Clock::time_point until);
  // The exit status (exit_code, signal, core_dumped) once the child has ended, else none.
  std::optional<Output> ExitStatus();
  // "exit status N", "signal: killed" (the ExitError texts; "exit status 0" for success)
  // once the child has ended, else none.
  std::optional<std::string> ExitText();
  // SIGKILL to the child's process group; nothing once it has been reaped.
  void Kill();
  // Waits for the child to end, kills what is left (with kill_leftovers: its group and
  // every process it started), reaps it and gives its exit status. Later calls give the same.
  Output Wait();

 private:
  struct stopWake {
    int fd;
    void operator()() const;
  };
  Child() = default;

  pid_t pid_ = -1;
  Fd in_, out_, err_;  // our pipe ends
  Fd pidfd_;
  Fd stopFd_;
  std::stop_token stop_;
  std::optional<std::stop_callback<stopWake>> onStop_;
  std::optional<Clock::time_point> deadline_;

  mutable std::mutex errMu_;  // guards err_'s reads and errTail_
  std::string errTail_;

  mutable std::mutex mu_;  // guards the fields below; orders signals before the reap
  std::unique_ptr<RunTracker> leftovers_;
  Clock::duration scanInterval_{};
  Clock::time_point nextScan_{};
  bool reaped_ = false;
  Output status_;
};

}  // namespace orvex::process
