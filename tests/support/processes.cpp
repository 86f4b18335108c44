#include "support/processes.h"

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "support/temp_home.h"

namespace orvex::testing {

namespace {

// The state letter of /proc/<pid>/stat ('Z' for a zombie); 0 when it cannot be read.
char procState(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The name in parentheses may itself hold spaces and parentheses.
  auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return 0;
  return stat[close + 2];
}

}  // namespace

bool Gone(pid_t pid) {
  using namespace std::chrono_literals;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    if (procState(pid) == 'Z') return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace orvex::testing
