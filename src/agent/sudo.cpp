/*
 * Probes once whether elevation needs a password and keeps that answer for the process, even if
 * sudo's state changes later.
 */
#include "agent/sudo.h"

#include <unistd.h>

#include <chrono>
#include <mutex>

#include "base/process.h"

namespace orvex::agent {

bool NeedsSudoPassword() {
  static std::once_flag once;
  static bool needs = true;
  std::call_once(once, [] {
#if defined(_WIN32)
    needs = true;
#else
    if (geteuid() == 0) {
      needs = false;
      return;
    }
    if (!process::LookPath("sudo")) {
      needs = true;
      return;
    }
    process::Options o;
    // With -n sudo fails instead of prompting; a failed Run or an ExitError leaves needs true.
    o.argv = {"sudo", "-n", "true"};
    o.capture = process::Capture::None;
    o.timeout = std::chrono::seconds(5);
    auto r = process::Run(o);
    needs = !(r && !process::ExitError(*r));
#endif
  });
  return needs;
}

}  // namespace orvex::agent
