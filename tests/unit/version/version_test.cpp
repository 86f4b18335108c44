/*
 * Compares the version report with an exact expected text, with and without a build label, and
 * checks the platform name on the targets that have an expectation.
 */
#include "version/version.h"

#include <gtest/gtest.h>

#include <string>

#include "version/version_internal.h"

namespace orvex::version {
namespace {

TEST(VersionTest, FullInfoLines) {
  std::string toolchain = std::string(ToolchainName()) + ":";
  // Labels are padded to 12 characters plus a space, so values start in column 14. Without this
  // guard, resize would cut a longer toolchain name.
  ASSERT_LE(toolchain.size(), 12u);
  toolchain.resize(12, ' ');
  const std::string base =
      "Version:     0.8.0\n"
      "Author:      orvex developers\n" +
      toolchain + " " + std::string(ToolchainVersion()) + "\n" + "Platform:    " + Platform() +
      "\n";
  EXPECT_EQ(fullInfo(""), base);
  EXPECT_EQ(fullInfo("nightly-42"), base + "Build:       nightly-42\n");
  EXPECT_EQ(FullInfo(), fullInfo(Build));
  EXPECT_FALSE(ToolchainVersion().empty());
}

TEST(VersionTest, PlatformNamesTheBuildTarget) {
#if defined(__linux__) && defined(__x86_64__)
  EXPECT_EQ(Platform(), "linux/amd64");
#elif defined(__linux__) && defined(__aarch64__)
  EXPECT_EQ(Platform(), "linux/arm64");
#else
  GTEST_SKIP() << "no expectation for this build target";
#endif
}

}  // namespace
}  // namespace orvex::version
