#include "support/processes.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <random>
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

// Live processes other than this one whose environment holds entry.
int countTagged(const std::string& entry) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    std::string name = e.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid == ::getpid()) continue;
    std::string env = ReadFile(e.path() / "environ");
    // Whole entries only: each ends with a NUL.
    std::string wanted = entry + '\0';
    bool found = env.starts_with(wanted) || env.find('\0' + wanted) != std::string::npos;
    if (found && procState(pid) != 'Z' && procState(pid) != 0) ++n;
  }
  return n;
}

}  // namespace

EnvTag::EnvTag() {
  std::random_device rd;
  std::string value = std::to_string(rd()) + "-" + std::to_string(rd()) + "-" +
                      std::to_string(::getpid());
  entry_ = "ORVEX_TEST_TAG=" + value;
  ::setenv("ORVEX_TEST_TAG", value.c_str(), 1);
}

EnvTag::~EnvTag() { ::unsetenv("ORVEX_TEST_TAG"); }

bool EnvTag::NoneLeft() const {
  using namespace std::chrono_literals;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (countTagged(entry_) > 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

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
