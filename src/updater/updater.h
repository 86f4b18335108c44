// Compares the version of each installed tool with the newest one it can learn (a GitHub
// latest release, or the tool's own version command) and updates the few tools that have
// an update recipe.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "scanner/scanner.h"

namespace orvex::updater {

struct UpdateStatus {
  std::string Tool;
  std::string Current;  // first major.minor.patch of the scanned version text, or empty
  std::string Latest;   // the newest version learned, or empty
  bool NeedsUpdate = false;
  std::string Message;  // "updated" after a successful update
  std::string Error;    // why the check or the update failed

  bool operator==(const UpdateStatus&) const = default;
};

constexpr auto OrvexFields(const UpdateStatus*) {
  using namespace orvex::rec;
  return std::make_tuple(
      field("tool", &UpdateStatus::Tool), field("current", &UpdateStatus::Current),
      field("latest", &UpdateStatus::Latest), field("needs_update", &UpdateStatus::NeedsUpdate),
      field("message", &UpdateStatus::Message, kOmitEmpty),
      field("error", &UpdateStatus::Error, kOmitEmpty));
}

// Outside addresses and limits of the updater.
struct Settings {
  // Base address of the GitHub REST API.
  std::string GitHubAPI = "https://api.github.com";
  // Whole-request limit of a latest-release lookup.
  std::chrono::milliseconds Timeout = std::chrono::seconds(10);
  // A release answer larger than this is refused.
  size_t MaxBody = 1 << 20;
  std::string CrushInstallScript =
      "https://github.com/charmbracelet/crush/releases/latest/download/install.sh";
  std::string StarshipInstallScript = "https://starship.rs/install.sh";
};

// The leftmost major.minor.patch number in text, or empty.
std::string ExtractVersion(std::string_view text);

// One entry per installed tool of the scan, in scan order. The lookups run side by side.
std::vector<UpdateStatus> CheckUpdates(const scanner::ScanResult& scan,
                                       const Settings& settings = {});

// The entries after updating those that need it and have no error, one after another.
std::vector<UpdateStatus> RunAutoUpdate(const std::vector<UpdateStatus>& statuses,
                                        const Settings& settings = {});

// The newest version of a tool: the GitHub latest-release tag (without a leading "v") for
// crush, gh, starship and docker, the version command's number for the local tools, else
// the error "no update check for <tool>".
Result<std::string> LatestVersion(std::string_view tool, const Settings& settings = {});

}  // namespace orvex::updater
