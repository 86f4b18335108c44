/*
 * Gives the test process a private home before main() runs, and supplies the helpers for files,
 * scripts, PATH and local time. The directories belong to a single static object, made on first
 * use and deleted at exit; HOME and XDG_CONFIG_HOME point into it, and started programs inherit
 * both.
 */
#include "support/temp_home.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace orvex::testing {
namespace {

fs::path makeTemp(const char* prefix) {
  // mkdtemp replaces the six X in place, so it needs this writable copy; the finished name is then
  // read from it.
  std::string tmpl = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return fs::path(tmpl);
}

struct ProcessHome {
  fs::path root;
  fs::path home;
  fs::path config;
  ProcessHome() {
    root = makeTemp("orvex-test-");
    home = root / "home";
    config = root / "config";
    fs::create_directories(home);
    fs::create_directories(config);
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  }
  ~ProcessHome() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

ProcessHome& processHome() {
  // A static inside the function is built on the first call, so static initialisers in other files
  // may ask for TempHome() before kInit is reached.
  static ProcessHome h;
  return h;
}

// Set the environment before main() runs, so no test can touch the real home.
[[maybe_unused]] const bool kInit = (processHome(), true);

}  // namespace

const fs::path& TempHome() { return processHome().home; }
const fs::path& TempConfigHome() { return processHome().config; }

TempDir::TempDir() : path_(makeTemp("orvex-tmp-")) {}
TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken its own rights off the directory, and remove_all could not empty it
  // without them. The error codes keep the destructor from throwing.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

fs::path WriteFile(const fs::path& path, const std::string& content) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
  return path;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void WriteScript(const fs::path& path, const std::string& body) {
  WriteFile(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
}

ScopedPath::ScopedPath(const std::string& path) {
  if (const char* p = std::getenv("PATH")) old_ = p;
  setenv("PATH", path.c_str(), 1);
}

ScopedPath::~ScopedPath() { setenv("PATH", old_.c_str(), 1); }

std::chrono::system_clock::time_point LocalTime(int year, int month, int day, int hour,
                                                int minute, int second) {
  std::tm tm{};
  // struct tm counts years from 1900 and months from 0: March 2024 becomes 124 and 2.
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // A negative value lets mktime work out whether summer time applies on that date.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

}  // namespace orvex::testing
