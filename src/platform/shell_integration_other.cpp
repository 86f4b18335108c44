// Systems other than Windows have no shortcuts or user PATH to set.
#if !defined(_WIN32)

#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/shell_integration.h"

namespace orvex::platform {

Result<std::unique_ptr<ShellIntegration>> HostShellIntegration() {
  return Error(ErrorKind::kUnavailable, "shortcuts are only supported on Windows",
               std::make_error_code(std::errc::not_supported));
}

Result<std::string> ExecutablePath() {
#if defined(__linux__)
  std::string buf(4096, '\0');
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return ErrnoError("readlink /proc/self/exe", errno);
  // readlink neither ends the name with a zero nor says when it cut it short, so a name that fills
  // the whole buffer can't be told from a truncated one. Exactly 4096 bytes is therefore refused,
  // and 4095 is the longest path that comes back.
  if (static_cast<size_t>(n) == buf.size()) return Error("readlink /proc/self/exe: name too long");
  buf.resize(static_cast<size_t>(n));
  return buf;
#else
  // Callers get an error here, not an empty path, so the result must be tested before use.
  return Error("locating the executable is not supported on this system",
               std::make_error_code(std::errc::not_supported));
#endif
}

}  // namespace orvex::platform

#endif
