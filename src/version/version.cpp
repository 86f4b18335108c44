/*
 * Builds the version report from compile-time facts: constants, predefined compiler macros and the
 * build label. FullInfo passes Build to fullInfo, which takes the label as a parameter so that
 * both forms of the report can be produced in one binary.
 */
#include "version/version.h"

#include <fmt/format.h>

#include "platform/target.h"
#include "version/version_internal.h"

#ifndef ORVEX_BUILD_LABEL
#define ORVEX_BUILD_LABEL ""
#endif

namespace orvex::version {

const std::string_view Build = ORVEX_BUILD_LABEL;

// Clang is tested first because it defines __GNUC__ too.
std::string_view ToolchainName() {
#if defined(__clang__)
  return "clang";
#elif defined(__GNUC__)
  return "g++";
#else
  return "c++";
#endif
}

std::string_view ToolchainVersion() {
#if defined(__clang__)
  return __clang_version__;
#elif defined(__GNUC__)
  return __VERSION__;
#else
  return "unknown";
#endif
}

std::string Platform() { return fmt::format("{}/{}", platform::kTargetOS, platform::kTargetArch); }

std::string fullInfo(std::string_view build) {
  auto line = [](std::string_view label, std::string_view value) {
    // "Version:" is padded to 12 characters plus a space, so values line up.
    return fmt::format("{:<12} {}\n", label, value);
  };
  std::string out = line("Version:", kVersion);
  out += line("Author:", kAuthor);
  out += line(fmt::format("{}:", ToolchainName()), ToolchainVersion());
  out += line("Platform:", Platform());
  if (!build.empty()) out += line("Build:", build);
  return out;
}

std::string FullInfo() { return fullInfo(Build); }

}  // namespace orvex::version
