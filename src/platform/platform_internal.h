// Module-internal parts of platform, visible to its tests.
#pragma once

#include <functional>
#include <string>

#include "platform/platform.h"

namespace orvex::platform {

// What detection reads from the host; Detect() uses the build target and the real host.
struct DetectEnv {
  std::string os{kTargetOS};
  std::string arch{kTargetArch};
  std::string proc_version_path = "/proc/version";
  std::string os_release_path = "/etc/os-release";
  // Environment lookup; empty: the process environment.
  std::function<std::string(const std::string&)> getenv;
  // Executable search; empty: the search path of the process.
  std::function<bool(const std::string&)> look_path;
};

SystemInfo detectWith(const DetectEnv& env);

}  // namespace orvex::platform
