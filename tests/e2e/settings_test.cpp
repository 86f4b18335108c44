// The real binary: the Starship files written at start-up and a settings change saved sealed.
#include <gtest/gtest.h>

#include "base/json.h"
#include "support/orvex_process.h"
#include "support/temp_home.h"

namespace orvex::testing {
namespace {

size_t count(const std::string& text, std::string_view sub) {
  size_t n = 0;
  for (size_t at = text.find(sub); at != std::string::npos; at = text.find(sub, at + 1)) ++n;
  return n;
}

TEST(Settings, StartUpWritesThePromptAndChangesAreSavedSealed) {
  auto bashrc = TempHome() / ".bashrc";
  WriteFile(bashrc, "# user's own\n");
  auto toml = TempConfigHome() / "orvex" / "starship" / "starship.toml";
  {
    OrvexServer s;
    // starship is a stub on PATH: the preset of the default prompt theme is written.
    EXPECT_NE(ReadFile(toml).find("success_symbol = \"[❯](bold #3B82F6)\""), std::string::npos)
        << ReadFile(toml);
    EXPECT_EQ(ReadFile(bashrc),
              "# user's own\n\n# Orvex Starship config\nexport STARSHIP_CONFIG=" + toml.string() +
                  "\n");

    auto w = s.Do("PUT", "/api/config/provider",
                  R"({"name":"openai","api_key":"sk-e2e-secret","active":true})");
    EXPECT_EQ(w.status, 200) << w.body;
    std::string file = ReadFile(TempConfigHome() / "orvex" / "config.yaml");
    EXPECT_EQ(file.find("sk-e2e-secret"), std::string::npos);
    auto providers = json::Parse(s.Get("/api/providers").body);
    ASSERT_TRUE(providers);
    for (const auto& p : (*providers)["providers"]) {
      EXPECT_EQ(p["active"], p["name"] == "openai") << p.dump();
      if (p["name"] == "openai") {
        EXPECT_EQ(p["api_key"], "***");
      }
    }
  }
  // A second start adds no second line.
  OrvexServer again;
  EXPECT_EQ(count(ReadFile(bashrc), "STARSHIP_CONFIG"), 1u);
}

}  // namespace
}  // namespace orvex::testing
