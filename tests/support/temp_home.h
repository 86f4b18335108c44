// Every test process runs with its own temporary HOME and XDG_CONFIG_HOME.
#pragma once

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

}  // namespace orvex::testing
