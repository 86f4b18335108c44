/*
 * Saves a small JSON receipt for a kind and a name under the temporary home, then checks its text,
 * its mode and the version read back, with an empty version standing for any receipt that cannot
 * be used.
 */
#include "base/receipt.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "support/temp_home.h"

namespace orvex::receipt {
namespace {

namespace t = orvex::testing;

TEST(Receipt, SaveWritesTheThreeMembersInOrderAndReadsTheVersionBack) {
  ASSERT_TRUE(Save("lsp", "gopls", "v0.16.1"));
  const auto path = t::TempHome() / ".orvex/receipts/lsp/gopls.json";
  const std::string text = t::ReadFile(path);
  // Only the start is compared, because the time after updated_at differs on every run.
  EXPECT_EQ(text.rfind("{\n  \"name\": \"gopls\",\n  \"version\": \"v0.16.1\",\n  \"updated_at\": \"", 0),
            0u)
      << text;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(InstalledVersion("lsp", "gopls"), "v0.16.1");
  EXPECT_EQ(InstalledVersion("mcp", "gopls"), "");  // kinds are separate folders
}

TEST(Receipt, UnreadableOrUnsafeReceiptsGiveNoVersion) {
  t::WriteFile(t::TempHome() / ".orvex/receipts/mcp/broken.json", "{not json");
  t::WriteFile(t::TempHome() / ".orvex/receipts/mcp/number.json", R"({"version": 3})");
  // One is not JSON, one has a version that is not a string, and one does not exist.
  for (const char* name : {"broken", "number", "missing"}) {
    EXPECT_EQ(InstalledVersion("mcp", name), "") << name;
  }
  // Names that are empty, are dot entries or hold a slash are refused by both Save and
  // InstalledVersion.
  for (const char* name : {"", ".", "..", "../x", "a/b"}) {
    EXPECT_FALSE(Save("mcp", name, "1")) << name;
    EXPECT_EQ(InstalledVersion("mcp", name), "") << name;
  }
}

}  // namespace
}  // namespace orvex::receipt
