/*
 * Resolves per-user directories from environment variables, treating an empty value as unset; only
 * the home lookup goes on to the password database, so it can succeed where the configuration
 * lookup fails.
 */
#include "base/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace orvex::paths {

Result<std::string> HomeDir() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return std::string(h);
  struct passwd pw {};
  struct passwd* out = nullptr;
  char buf[4096];
  // A user without an entry also gives 0, but leaves out null. The strings of pw point into buf,
  // so the directory is copied before returning.
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &out) == 0 && out != nullptr &&
      out->pw_dir != nullptr && *out->pw_dir != '\0') {
    return std::string(out->pw_dir);
  }
  return Error("$HOME is not defined");
}

Result<std::string> UserConfigDir() {
#if defined(_WIN32)
  const char* app = std::getenv("AppData");
  if (app == nullptr || *app == '\0') return Error("%AppData% is not defined");
  return std::string(app);
#elif defined(__APPLE__)
  const char* h = std::getenv("HOME");
  if (h == nullptr || *h == '\0') return Error("$HOME is not defined");
  return std::string(h) + "/Library/Application Support";
#else
  const char* x = std::getenv("XDG_CONFIG_HOME");
  if (x != nullptr && *x != '\0') {
    // A relative value ends the lookup with an error; $HOME is not tried.
    if (x[0] != '/') return Error("path in $XDG_CONFIG_HOME is relative");
    return std::string(x);
  }
  const char* h = std::getenv("HOME");
  if (h == nullptr || *h == '\0') return Error("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return std::string(h) + "/.config";
#endif
}

}  // namespace orvex::paths
