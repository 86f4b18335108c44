#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "api/server.h"
#include "unit/api/server_fixture.h"
#include "skills/skills.h"
#include "support/temp_home.h"

namespace orvex::api {
namespace {

namespace t = orvex::testing;
namespace stdfs = std::filesystem;
using testing::BodyJSON;
using testing::Serve;

class SkillHandlers : public ::testing::Test {
 protected:
  void SetUp() override {
    // Cleaning comes first so that the server starts without skills or deployments left by another
    // test.
    clean();
    s_ = Server::NewServer(config::Default());
  }
  void TearDown() override { clean(); }
  static void clean() {
    for (const char* d : {".orvex/skills", ".orvex/exports", ".config/crush", ".claude"}) {
      // remove_all accepts a missing path and also removes a plain file, which matters because
      // some tests put a file at .claude.
      stdfs::remove_all(home() / d);
    }
  }
  static stdfs::path home() { return t::TempHome(); }
  static stdfs::path store() { return home() / ".orvex/skills"; }
  // Writes past the API, so a test can also store text that an import would reject.
  static void put(const std::string& name, const std::string& text) {
    t::WriteFile(store() / name / "SKILL.md", text);
  }
  // The extra text lands inside the front matter and has to end with a newline, or the closing ---
  // would join its last line.
  static std::string skillText(const std::string& name, const std::string& extra = "") {
    return "---\nname: " + name + "\ndescription: d\n" + extra + "---\n\nbody\n";
  }
  http::ResponseRecorder post(const std::string& target, const std::string& body) {
    return Serve(*s_, "POST", target, body);
  }
  std::unique_ptr<Server> s_;
};

TEST_F(SkillHandlers, PostOnlyAndUndecodableBodies) {
  for (const char* path : {"/api/skills/validate", "/api/skills/test", "/api/skills/export",
                           "/api/skills/import", "/api/skills/deploy", "/api/skills/undeploy"}) {
    SCOPED_TRACE(path);
    auto get = Serve(*s_, "GET", path);
    EXPECT_EQ(get.status(), 405);
    EXPECT_EQ(BodyJSON(get)["error"], "POST only");
    // Three ways to fail decoding: broken syntax, a field of the wrong type, and valid JSON that
    // is not an object.
    for (const char* body : {"{not json", R"({"name": 5})", "[]"}) {
      auto w = post(path, body);
      EXPECT_EQ(w.status(), 400) << body;
      // Only the presence of a message is checked, as its wording depends on the decoder.
      EXPECT_TRUE(BodyJSON(w)["error"].is_string()) << w.body();
    }
  }
}

TEST_F(SkillHandlers, ListShowsSkillsAndDeployment) {
  // No store: an empty list.
  auto none = Serve(*s_, "GET", "/api/skills");
  ASSERT_EQ(none.status(), 200);
  EXPECT_EQ(none.body(), "{\"count\":0,\"skills\":[]}\n");
  // A store without skills: null.
  stdfs::create_directories(store());
  EXPECT_EQ(Serve(*s_, "GET", "/api/skills").body(), "{\"count\":0,\"skills\":null}\n");

  put("beta", skillText("beta", "target: claude\n"));
  put("alpha", "no front matter");
  // Deploys through the library, so the listing has to find the deployment from the files and not
  // from an earlier request.
  ASSERT_TRUE(skills::Deploy(*skills::Get("beta")));
  auto w = Serve(*s_, "POST", "/api/skills");  // any method
  ASSERT_EQ(w.status(), 200);
  auto j = BodyJSON(w);
  EXPECT_EQ(j["count"], 2);
  ASSERT_EQ(j["skills"].size(), 2u);
  // alpha comes first although beta was written first.
  EXPECT_EQ(j["skills"][0]["name"], "alpha");
  // A file without front matter is still listed, with its whole text as content.
  EXPECT_EQ(j["skills"][0]["content"], "no front matter");
  // The deployed key is left out when false, and the file path is not exposed at all.
  EXPECT_FALSE(j["skills"][0].contains("deployed"));
  EXPECT_FALSE(j["skills"][0].contains("file_path"));
  EXPECT_EQ(j["skills"][1]["name"], "beta");
  EXPECT_EQ(j["skills"][1]["deployed"], true);
  EXPECT_EQ(j["skills"][1]["target"], "claude");
  // Record keys keep their order.
  EXPECT_NE(w.body().find(R"({"name":"alpha","description":"","content":)"), std::string::npos);
}

TEST_F(SkillHandlers, Validate) {
  put("good", skillText("good"));
  put("nodesc", "---\nname: nodesc\n---\nbody");
  // Names a tool that should not exist: validation lists the dependency but does not fail on it.
  put("deps", skillText("deps", "dependencies:\n  - {type: tool, name: no-such-tool-here}\n"));
  // An invalid skill is still a 200 with valid set to false; only a skill that cannot be found
  // gives 404. A name with a path in it is answered like an unknown one.
  struct Case {
    std::string name;
    int status;
    std::string body;
  } cases[] = {
      {"good", 200, R"({"dependencies":null,"errors":null,"name":"good","valid":true})"},
      {"nodesc", 200,
       R"({"dependencies":null,"errors":[{"field":"description","message":"description is required"}],"name":"nodesc","valid":false})"},
      {"deps", 200,
       R"({"dependencies":[{"type":"tool","name":"no-such-tool-here"}],"errors":null,"name":"deps","valid":true})"},
      {"missing", 404, R"({"error":"skill 'missing' not found"})"},
      {"../good", 404, R"({"error":"skill '../good' not found"})"},
  };
  for (const auto& c : cases) {
    // The name is pasted into the JSON unescaped, so case names must not contain quotes or
    // backslashes.
    auto w = post("/api/skills/validate", R"({"name":")" + c.name + R"("})");
    EXPECT_EQ(w.status(), c.status) << c.name;
    EXPECT_EQ(w.body(), c.body + "\n") << c.name;
  }
}

TEST_F(SkillHandlers, DryRun) {
  put("go", skillText("go", "tags: [go]\n"));
  // The tag go matches "Go" in the task whatever the case. A task that matches no tag still
  // passes, with a different message, and leaving the task out skips the comparison.
  struct Case {
    std::string body, want;
  } cases[] = {
      {R"({"name":"go","sample_task":"fix the Go build"})",
       R"({"name":"go","passed":true,"message":"skill validated successfully"})"},
      {R"({"name":"go","sample_task":"python"})",
       R"({"name":"go","passed":true,"message":"skill loaded but sample task does not match skill tags"})"},
      {R"({"name":"go"})", R"({"name":"go","passed":true,"message":"skill validated successfully"})"},
      {R"({"name":"x"})",
       R"({"name":"x","passed":false,"message":"skill not found: skill 'x' not found"})"},
  };
  for (const auto& c : cases) {
    auto w = post("/api/skills/test", c.body);
    // Even an unknown skill gives 200 here; the failure is carried by passed being false.
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.body(), c.want + "\n");
  }
}

TEST_F(SkillHandlers, ExportAndImport) {
  put("exp", skillText("exp", "tags: [a]\n"));
  auto w = post("/api/skills/export", R"({"name":"exp"})");
  ASSERT_EQ(w.status(), 200) << w.body();
  std::string path = home().string() + "/.orvex/exports/exp.md";
  EXPECT_EQ(BodyJSON(w)["status"], "ok");
  EXPECT_EQ(BodyJSON(w)["path"], path);
  // The export is the skill rendered again from its parsed form, not a copy of the stored file.
  EXPECT_EQ(t::ReadFile(path), skills::renderSkill(*skills::Get("exp")));

  t::TempDir dir;
  // The sub directory does not exist before the request.
  std::string other = (dir.path() / "sub/copy.md").string();
  w = post("/api/skills/export", json::Json{{"name", "exp"}, {"export_path", other}}.dump());
  ASSERT_EQ(w.status(), 200);
  EXPECT_EQ(BodyJSON(w)["path"], other);

  // Unlike validate, export answers an unknown name with 500.
  for (const char* name : {"missing", "../exp"}) {
    w = post("/api/skills/export", json::Json{{"name", name}}.dump());
    EXPECT_EQ(w.status(), 500);
    EXPECT_EQ(BodyJSON(w)["error"], std::string("skill '") + name + "' not found");
  }
  // This is where "../exp" would have landed if it had been joined to the exports directory.
  EXPECT_FALSE(stdfs::exists(home() / ".orvex/exp.md"));

  // Import stores and deploys under the file's name.
  auto file = t::WriteFile(dir.path() / "imported/SKILL.md",
                           "---\ndescription: from a file\ntarget: both\n---\nhello\n");
  // The front matter has no name and the file is called SKILL.md, so the name comes from its
  // directory, imported.
  w = post("/api/skills/import", json::Json{{"import_path", file.string()}}.dump());
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(w.body(), "{\"skill\":\"imported\",\"status\":\"ok\"}\n");
  EXPECT_EQ(skills::Get("imported")->Description, "from a file");
  EXPECT_TRUE(stdfs::exists(home() / ".claude/skills/imported/SKILL.md"));
  EXPECT_TRUE(stdfs::exists(home() / ".config/crush/skills/imported/SKILL.md"));

  // An empty content means the file is not written at all, which gives the missing-file case. The
  // broken one never closes its front matter.
  struct Bad {
    std::string file, content, error;
  } bad[] = {
      {"nodesc.md", "---\nname: nodesc\n---\nx",
       "validation failed: [description: description is required]"},
      {"missing.md", "", "read export file: open "},
      {"broken.md", "---\nname: broken\ndescription: d\n", "read export file: "},
  };
  for (const auto& b : bad) {
    if (!b.content.empty()) t::WriteFile(dir.path() / b.file, b.content);
    w = post("/api/skills/import", json::Json{{"import_path", (dir.path() / b.file).string()}}.dump());
    EXPECT_EQ(w.status(), 400) << b.file;
    // Only the start is compared, since the rest can hold a path and system text.
    EXPECT_EQ(BodyJSON(w)["error"].get<std::string>().rfind(b.error, 0), 0u) << w.body();
  }
  // A rejected import must leave nothing in the store.
  EXPECT_FALSE(stdfs::exists(store() / "nodesc"));
  EXPECT_FALSE(stdfs::exists(store() / "broken"));

  // Stored but not deployable: 500 with the deployment's text.
  stdfs::remove_all(home() / ".claude");
  // A plain file at .claude makes it impossible to create the skills directory below it, which
  // forces the deployment to fail.
  t::WriteFile(home() / ".claude", "in the way");
  auto good = t::WriteFile(dir.path() / "later.md", "---\ndescription: d\ntarget: claude\n---\nx");
  w = post("/api/skills/import", json::Json{{"import_path", good.string()}}.dump());
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(BodyJSON(w)["error"].get<std::string>().rfind("create claude skills dir: ", 0), 0u);
  stdfs::remove(home() / ".claude");
}

// The list says which deployed copies differ from the store, so the console can offer to
// deploy them again.
TEST_F(SkillHandlers, ListTellsOutOfDateCopies) {
  put("fresh", skillText("fresh", "target: crush\n"));
  put("stale", skillText("stale", "target: both\n"));
  ASSERT_TRUE(skills::Deploy(*skills::Get("fresh")));
  ASSERT_TRUE(skills::Deploy(*skills::Get("stale")));
  put("stale", skillText("stale", "target: both\nversion: 1.0.1\n"));
  auto w = Serve(*s_, "GET", "/api/skills");
  ASSERT_EQ(w.status(), 200);
  auto j = BodyJSON(w);
  EXPECT_FALSE(j["skills"][0].contains("out_of_date"));
  EXPECT_EQ(j["skills"][1]["out_of_date"], true);
  EXPECT_NE(w.body().find(R"("deployed":true,"out_of_date":true})"), std::string::npos) << w.body();
  ASSERT_EQ(post("/api/skills/deploy", R"({"name":"stale"})").status(), 200);
  EXPECT_FALSE(BodyJSON(Serve(*s_, "GET", "/api/skills"))["skills"][1].contains("out_of_date"));
}

// An export never replaces a file of the user's (a shell start-up file, a link to one, a
// FIFO), and makes at most the last folder of its path.
TEST_F(SkillHandlers, ExportRefusesToReplaceTheUsersFiles) {
  put("exp", skillText("exp"));
  t::TempDir dir;
  auto bashrc = t::WriteFile(dir.path() / ".bashrc", "alias ll='ls -l'\n");
  auto profile = t::WriteFile(dir.path() / "dotfiles/profile", "export EDITOR=vi\n");
  stdfs::create_symlink(profile, dir.path() / ".profile");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  struct Case {
    std::string path;
    int status;
  } cases[] = {
      {bashrc.string(), 409},
      {(dir.path() / ".profile").string(), 409},
      {(dir.path() / "fifo").string(), 409},
      {(dir.path() / "no/such/dir/exp.md").string(), 400},
  };
  for (const auto& c : cases) {
    auto w = post("/api/skills/export", json::Json{{"name", "exp"}, {"export_path", c.path}}.dump());
    EXPECT_EQ(w.status(), c.status) << c.path << " " << w.body();
  }
  EXPECT_EQ(t::ReadFile(bashrc), "alias ll='ls -l'\n");
  EXPECT_TRUE(stdfs::is_symlink(dir.path() / ".profile"));
  EXPECT_EQ(t::ReadFile(profile), "export EDITOR=vi\n");
  EXPECT_TRUE(stdfs::is_fifo(dir.path() / "fifo"));
  EXPECT_FALSE(stdfs::exists(dir.path() / "no"));
  EXPECT_FALSE(stdfs::exists(dir.path() / ".bashrc.bak"));
}

TEST_F(SkillHandlers, DeployAndUndeploy) {
  put("one", skillText("one", "target: crush\n"));
  put("two", skillText("two", "target: both\n"));
  auto crush = [](const char* n) { return home() / ".config/crush/skills" / n / "SKILL.md"; };
  auto claude = [](const char* n) { return home() / ".claude/skills" / n / "SKILL.md"; };

  auto w = post("/api/skills/deploy", R"({"name":"one"})");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(w.body(), "{\"skill\":\"one\",\"status\":\"deployed\"}\n");
  EXPECT_TRUE(stdfs::exists(crush("one")));
  // Deploying by name leaves the other skills alone.
  EXPECT_FALSE(stdfs::exists(crush("two")));

  // A body without a name deploys the whole store.
  w = post("/api/skills/deploy", "{}");
  ASSERT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "{\"status\":\"all deployed\"}\n");
  EXPECT_TRUE(stdfs::exists(crush("two")));
  EXPECT_TRUE(stdfs::exists(claude("two")));

  w = post("/api/skills/deploy", R"({"name":"nope"})");
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(BodyJSON(w)["error"], "skill 'nope' not found");

  w = post("/api/skills/undeploy", R"({"name":"two"})");
  ASSERT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "{\"skill\":\"two\",\"status\":\"undeployed\"}\n");
  EXPECT_FALSE(stdfs::exists(crush("two")));
  EXPECT_FALSE(stdfs::exists(claude("two")));
  // Undeploying removes both copies but keeps the source, so the skill can be deployed again.
  EXPECT_TRUE(stdfs::exists(store() / "two/SKILL.md"));

  // Undeploy insists on a name where deploy takes its absence to mean all. An unknown name gives
  // 500 here but 404 on deploy.
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {{"{}", 400, "name is required"},
               {R"({"name":"nope"})", 500, "skill 'nope' not found"},
               {R"({"name":"../skills/one"})", 500, "skill '../skills/one' not found"}};
  for (const auto& c : cases) {
    w = post("/api/skills/undeploy", c.body);
    EXPECT_EQ(w.status(), c.status) << c.body;
    EXPECT_EQ(BodyJSON(w)["error"], c.error) << c.body;
  }
  // Joined to the crush skills directory, "../skills/one" leads back to this very copy, so its
  // survival shows that the name was refused before anything was removed.
  EXPECT_TRUE(stdfs::exists(crush("one")));

  // A failing deployment is a 500 with its text.
  stdfs::remove_all(home() / ".claude");
  t::WriteFile(home() / ".claude", "in the way");
  // Skill two targets both directories, so the blocked .claude stops it when it is named and when
  // everything is deployed.
  for (const char* body : {R"({"name":"two"})", "{}"}) {
    w = post("/api/skills/deploy", body);
    EXPECT_EQ(w.status(), 500) << body;
    // Searches anywhere in the text, so other words may come before the cause.
    EXPECT_NE(BodyJSON(w)["error"].get<std::string>().find("create claude skills dir: "),
              std::string::npos)
        << w.body();
  }
  stdfs::remove(home() / ".claude");
}

}  // namespace
}  // namespace orvex::api
