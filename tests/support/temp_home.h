// Every test process runs with its own temporary HOME and XDG_CONFIG_HOME.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

namespace orvex::testing {

// The temporary home directory of this test process (created at start, removed at exit).
const std::filesystem::path& TempHome();
// The temporary per-user configuration directory (XDG_CONFIG_HOME).
const std::filesystem::path& TempConfigHome();

// A fresh temporary directory, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// Writes a file (creating parent directories) and returns its path.
std::filesystem::path WriteFile(const std::filesystem::path& path, const std::string& content);
// Reads a whole file; empty when missing.
std::string ReadFile(const std::filesystem::path& path);

// Writes an executable /bin/sh script: "#!/bin/sh\n" followed by body.
void WriteScript(const std::filesystem::path& path, const std::string& body);

// Sets PATH for one scope and puts the old value back.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& path);
  ~ScopedPath();
  ScopedPath(const ScopedPath&) = delete;
  ScopedPath& operator=(const ScopedPath&) = delete;
  const std::string& old() const { return old_; }

 private:
  std::string old_;
};

// The instant of a local date and time (month 1-12), as the system clock gives it.
std::chrono::system_clock::time_point LocalTime(int year, int month, int day, int hour,
                                                int minute, int second);

}  // namespace orvex::testing
