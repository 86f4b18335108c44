// Product name, version and the version report.
#pragma once

#include <string>
#include <string_view>

namespace orvex::version {

inline constexpr std::string_view kName = "orvex";
inline constexpr std::string_view kVersion = "0.8.0";
inline constexpr std::string_view kAuthor = "orvex developers";

// The build label set at build time (ORVEX_BUILD_LABEL); empty by default.
extern const std::string_view Build;

// The toolchain that built the program, e.g. label "g++" and value "12.2.0".
std::string_view ToolchainName();
std::string_view ToolchainVersion();

// "os/arch" of the build target, e.g. "linux/amd64".
std::string Platform();

// FullInfo is the version report: "%-12s %s\n" lines for Version, Author, the toolchain,
// Platform and (when set) Build.
std::string FullInfo();

}  // namespace orvex::version
