// What is installed on the workstation: developer tools, language runtimes, prompt set-up in
// the shell start-up files, git identity, and editors. Read-only.
#pragma once

#include <future>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "platform/platform.h"

namespace orvex::scanner {

// One tool or editor.
struct ToolStatus {
  std::string Name;
  bool Installed = false;
  std::string Version;  // trimmed standard output of the version command; empty if it failed
  std::string Path;
  std::string Latest;        // filled by the updater, never by the scan
  bool NeedsUpdate = false;  // filled by the updater, never by the scan
  std::string Category;      // ai, vcs, runtime, devops, prompt; empty for editors

  bool operator==(const ToolStatus&) const = default;
};

constexpr auto OrvexFields(const ToolStatus*) {
  using namespace orvex::rec;
  return std::make_tuple(
      field("name", &ToolStatus::Name), field("installed", &ToolStatus::Installed),
      field("version", &ToolStatus::Version), field("path", &ToolStatus::Path),
      field("latest", &ToolStatus::Latest), field("needs_update", &ToolStatus::NeedsUpdate),
      field("category", &ToolStatus::Category));
}

// One language runtime.
struct RuntimeStatus {
  std::string Name;
  bool Installed = false;  // the version command ran and exited with status 0
  std::string Version;

  bool operator==(const RuntimeStatus&) const = default;
};

constexpr auto OrvexFields(const RuntimeStatus*) {
  using namespace orvex::rec;
  return std::make_tuple(field("name", &RuntimeStatus::Name),
                         field("installed", &RuntimeStatus::Installed),
                         field("version", &RuntimeStatus::Version));
}

struct ScanResult {
  platform::SystemInfo System;
  std::vector<ToolStatus> Tools;        // one per tool row, in table order
  std::vector<RuntimeStatus> Runtimes;  // one per runtime row, in table order
  bool ShellSetup = false;
  bool GitConfigured = false;

  bool operator==(const ScanResult&) const = default;
};

constexpr auto OrvexFields(const ScanResult*) {
  using namespace orvex::rec;
  return std::make_tuple(field("system", &ScanResult::System), field("tools", &ScanResult::Tools),
                         field("runtimes", &ScanResult::Runtimes),
                         field("shell_setup", &ScanResult::ShellSetup),
                         field("git_configured", &ScanResult::GitConfigured));
}

// ScanSystem returns the scan of the host, shared by all callers and read-only. A scan is
// kept for 300 seconds; within that time every call returns the same result. Callers that
// come while a scan is under way wait for that scan instead of starting another.
std::shared_ptr<const ScanResult> ScanSystem();

// StartScan is ScanSystem without the wait: a fresh cached scan comes back ready, a scan
// under way is joined, and otherwise a new one starts on a thread of its own.
std::shared_future<std::shared_ptr<const ScanResult>> StartScan();

// The names of the tools a scan looks for, in table order, without scanning.
std::vector<std::string> ToolNames();

// ScanEditors lists the editors found on the search path, in a fixed order. Not cached.
std::vector<ToolStatus> ScanEditors();

}  // namespace orvex::scanner
