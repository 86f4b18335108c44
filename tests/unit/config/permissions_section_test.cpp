// The permissions section of config.yaml: its form in the file, and a save that refuses a
// rule that does not compile without touching the file.
#include <gtest/gtest.h>

#include <filesystem>

#include "config/config.h"
#include "support/temp_home.h"

namespace orvex::config {
namespace {

namespace t = orvex::testing;

// Must be called while the test environment is set up, since the path follows the temporary config
// home.
std::string configFile() { return (t::TempConfigHome() / "orvex" / "config.yaml").string(); }

TEST(PermissionsSection, RoundTripsAndStaysAbsentWhenUnset) {
  // The default config has no permissions set, so the key must be absent from the saved file, not
  // written as an empty section.
  OrvexConfig cfg = Default();
  ASSERT_TRUE(Save(cfg));
  EXPECT_EQ(t::ReadFile(configFile()).find("permissions"), std::string::npos);

  // The second rule has an empty pattern, which the expected text leaves out: its entry goes
  // straight from tool to decision.
  cfg.Permissions = permissions::Settings{
      {{"web_fetch", "ask"}}, {{"terminal", "git push *", "deny"}, {"mcp:github/*", "", "allow"}}, 120};
  ASSERT_TRUE(Save(cfg));
  std::string text = t::ReadFile(configFile());
  EXPECT_NE(text.find("permissions:\n    tools:\n        web_fetch: ask\n    rules:\n"
                      "        - tool: terminal\n          pattern: git push *\n"
                      "          decision: deny\n        - tool: mcp:github/*\n"
                      "          decision: allow\n    approval_timeout: 120\n"),
            std::string::npos)
      << text;
  auto back = Load();
  ASSERT_TRUE(back) << back.error().message();
  // Checked before the dereference below, because Permissions may hold nothing.
  ASSERT_TRUE(back->Permissions);
  EXPECT_EQ(*back->Permissions, *cfg.Permissions);
}

TEST(PermissionsSection, SaveRefusesARuleThatDoesNotCompile) {
  OrvexConfig cfg = Default();
  ASSERT_TRUE(Save(cfg));
  std::string before = t::ReadFile(configFile());
  // The first rule is valid, so the error must name the second by its zero-based index, rules[1].
  // The position counts from one: in "rm [" the bracket is the fourth character.
  cfg.Permissions = permissions::Settings{{}, {{"terminal", "ls", "allow"}, {"terminal", "rm [", "deny"}}, 0};
  Status st = Save(cfg);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "permissions.rules[1].pattern: unterminated [ at position 4");
  EXPECT_EQ(st.error().kind(), ErrorKind::kInvalid);
  // Comparing the whole text catches a partial write as well as a full one.
  EXPECT_EQ(t::ReadFile(configFile()), before);
}

}  // namespace
}  // namespace orvex::config
