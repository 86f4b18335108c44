// The one spawner: every program this process starts goes through Spawn.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace orvex::process {

// What a child is started from.
struct SpawnSpec {
  std::string path;                               // the program to execute (not looked up)
  std::vector<std::string> argv;                  // argv[0] first; empty: {path}
  std::optional<std::vector<std::string>> env{};  // name=value entries; none: inherit ours
  std::string cwd{};                              // empty: ours
  // The child's standard streams; -1: /dev/null (or the terminal below).
  int stdinFd = -1;
  int stdoutFd = -1;
  int stderrFd = -1;
  // A terminal device (a pty's slave path) opened in the child once it leads its new session:
  // it becomes the controlling terminal and each standard stream not given above.
  std::string controllingTty{};
};

// Starts the child in a session (so a process group) of its own, with default handling for
// every signal (glibc keeps its two reserved ones, 32 and 33, ignored) and an empty mask, every
// descriptor of ours but the three standard ones closed across the exec, and returns once it has
// executed the program. Errors: "chdir <dir>: <reason>", "fork/exec <path>: <reason>" (carrying the
// errno code).
Result<pid_t> Spawn(const SpawnSpec& spec);

// Our environment plus additions: an addition replaces an inherited variable of the same
// name; the additions come last, in their order.
std::vector<std::string> EnvironWith(const std::vector<std::string>& additions);

}  // namespace orvex::process
