// The real binary: a skill imported through the API is stored and deployed to both agents.
#include <filesystem>

#include <gtest/gtest.h>

#include "base/json.h"
#include "support/orvex_process.h"
#include "support/temp_home.h"

namespace orvex::testing {
namespace {

namespace stdfs = std::filesystem;

TEST(Skills, ImportDeployListUndeployThroughTheApi) {
  const stdfs::path home = TempHome();
  TempDir dir;
  // The text has no name field. The directory holding SKILL.md is the one place in the input that
  // says shell-review, so the name expected in the answer and in the stored file has to come from
  // there.
  const std::string text = "---\ndescription: Reviews shell scripts\ntarget: both\ntags: [shell]\n"
                           "---\n\n# Review\nQuote every expansion.\n";
  auto file = WriteFile(dir.path() / "shell-review" / "SKILL.md", text);
  OrvexServer s;
  const std::vector<std::pair<std::string, std::string>> json = {
      {"Content-Type", "application/json"}};

  auto imp = s.Do("POST", "/api/skills/import",
                  json::Json{{"import_path", file.string()}}.dump(), json);
  ASSERT_EQ(imp.status, 200) << imp.body;
  // Compared as raw text, so key order and the closing newline count too.
  EXPECT_EQ(imp.body, "{\"skill\":\"shell-review\",\"status\":\"ok\"}\n");

  const stdfs::path store = home / ".orvex/skills/shell-review/SKILL.md";
  const stdfs::path crush = home / ".config/crush/skills/shell-review/SKILL.md";
  const stdfs::path claude = home / ".claude/skills/shell-review/SKILL.md";
  // The stored form differs from the input by one line: name comes first, and the other fields
  // keep their order. The store and both copies must match it byte for byte.
  const std::string rendered =
      "---\nname: shell-review\ndescription: Reviews shell scripts\ntarget: both\n"
      "tags: [shell]\n---\n\n# Review\nQuote every expansion.\n";
  EXPECT_EQ(ReadFile(store), rendered);
  // No deploy call has been made yet; with target both, the import alone must put the copies in
  // place.
  EXPECT_EQ(ReadFile(crush), rendered);
  EXPECT_EQ(ReadFile(claude), rendered);

  auto list = s.Get("/api/skills");
  ASSERT_EQ(list.status, 200);
  auto j = json::Parse(list.body);
  ASSERT_TRUE(j) << list.body;
  EXPECT_EQ((*j)["count"], 1);
  EXPECT_EQ((*j)["skills"][0]["name"], "shell-review");
  EXPECT_EQ((*j)["skills"][0]["deployed"], true);

  // Redeploy after the copies are gone, then undeploy.
  stdfs::remove_all(crush.parent_path());
  // Whole skill directories are removed, not just the files, so the deploy has to create them
  // again from the store.
  stdfs::remove_all(claude.parent_path());
  auto dep = s.Do("POST", "/api/skills/deploy", R"({"name":"shell-review"})", json);
  ASSERT_EQ(dep.status, 200) << dep.body;
  EXPECT_EQ(ReadFile(crush), rendered);
  EXPECT_EQ(ReadFile(claude), rendered);

  auto und = s.Do("POST", "/api/skills/undeploy", R"({"name":"shell-review"})", json);
  ASSERT_EQ(und.status, 200) << und.body;
  EXPECT_FALSE(stdfs::exists(crush));
  EXPECT_FALSE(stdfs::exists(claude));
  // Undeploy takes away the agents' copies only; the stored skill stays and could be deployed
  // again.
  EXPECT_TRUE(stdfs::exists(store));

  // A name that climbs out of the skills directory is answered like an unknown skill, with 404.
  // The GET below meets a route that refuses the method, hence 405.
  auto bad = s.Do("POST", "/api/skills/deploy", R"({"name":"../../.ssh"})", json);
  EXPECT_EQ(bad.status, 404);
  EXPECT_EQ(s.Get("/api/skills/validate").status, 405);
}

}  // namespace
}  // namespace orvex::testing
