/*
 * Checks that ResolveProjectDir returns a canonical path for whatever lies inside the home
 * directory and refuses what leads out of it or cannot be resolved. The fixture builds a small
 * tree of symbolic links under the test home, and expected answers are spelled from its canonical
 * path. HOME and the working directory belong to the whole process, so the tests that change them
 * collect their results and restore the old value before asserting.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "lsp/lsp.h"
#include "support/temp_home.h"

namespace orvex::lsp {
namespace {

namespace fs = std::filesystem;
namespace t = orvex::testing;

// A home directory with links that stay inside it and links that lead out of it.
class ProjectDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // Made canonical first, since a link in the temp path itself would make correct answers
    // compare unequal.
    home_ = fs::canonical(t::TempHome());
    fs::create_directories(home_ / "proj/src");
    t::WriteFile(home_ / "file.txt", "");
    t::WriteFile(outside_.path() / "package.json", "{}");
    link(home_ / "proj", "in");
    link("/etc", "etc");
    link(outside_.path(), "escape");
    link(home_ / "no-such-target", "dangling");
    link(home_ / "loop", "loop");
    // A relative target is read from the link's own directory: with home at /tmp/h this is
    // ../h/proj, which leaves home and comes back in.
    link("../" + home_.filename().string() + "/proj", "relative-in");
  }
  void TearDown() override {
    for (const char* name : {"in", "etc", "escape", "dangling", "loop", "relative-in"}) {
      fs::remove(home_ / name);
    }
    fs::remove_all(home_ / "proj");
    fs::remove(home_ / "file.txt");
  }
  void link(const fs::path& target, const std::string& name) {
    // create_symlink fails when the name exists, so a leftover from an earlier run goes first.
    fs::remove(home_ / name);
    fs::create_symlink(target, home_ / name);
  }

  fs::path home_;
  t::TempDir outside_;
};

TEST_F(ProjectDir, RuleAppliesToTheResolvedPath) {
  const std::string home = home_.string();
  const std::string proj = (home_ / "proj").string();
  const std::string within = "project_dir must be within user home";
  const std::string invalid = "invalid project_dir";
  struct Case {
    std::string given;
    std::string want;   // the resolved path, when accepted
    std::string error;  // the refusal otherwise
  };
  // With home at /tmp/h, the home + "x" case is /tmp/hx: it shares the string prefix but is a
  // sibling, so a plain prefix comparison would wrongly accept it. The last case passes its
  // length, because a C string would end at the NUL and arrive as "a".
  const Case cases[] = {
      {home, home, ""},
      {home + "/proj/../proj/./src", proj + "/src", ""},
      {home + "/in", proj, ""},
      {home + "/relative-in/src", proj + "/src", ""},
      // Parts that do not exist are kept as written; the existing part is resolved.
      {home + "/in/new/deeper", proj + "/new/deeper", ""},
      {home + "/file.txt/below", home + "/file.txt/below", ""},
      {home + "/etc", "", within},
      {home + "/etc/ssh", "", within},
      {home + "/escape", "", within},
      {home + "/escape/not/yet", "", within},
      {home + "/dangling", "", invalid},
      {home + "/dangling/sub", "", invalid},
      {home + "/loop", "", invalid},
      {home + "/..", "", within},
      {home + "x", "", within},
      {"/", "", within},
      {"", "", invalid},
      {std::string("a\0b", 3), "", invalid},
  };
  for (const auto& c : cases) {
    auto got = ResolveProjectDir(c.given);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.given << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.given;
    } else {
      ASSERT_FALSE(got) << c.given << " gave " << *got;
      EXPECT_EQ(got.error().message(), c.error) << c.given;
      EXPECT_EQ(got.error().kind(), ErrorKind::kInvalid) << c.given;
    }
  }
}

TEST_F(ProjectDir, RelativeToTheWorkingDirectory) {
  const fs::path before = fs::current_path();
  fs::current_path(home_ / "proj");
  auto inside = ResolveProjectDir("src");
  auto up = ResolveProjectDir("../../");
  // A failed ASSERT returns at once and would leave later tests in a directory that TearDown
  // deletes.
  fs::current_path(before);
  ASSERT_TRUE(inside) << inside.error().message();
  EXPECT_EQ(*inside, (home_ / "proj/src").string());
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().message(), "project_dir must be within user home");
}

// A home directory given through a link is compared by where it leads.
TEST_F(ProjectDir, HomeThroughALink) {
  t::TempDir links;
  fs::create_symlink(home_, links.path() / "home");
  // Copied into a string because setenv may invalidate the pointer getenv returned.
  const std::string saved = std::getenv("HOME");
  ::setenv("HOME", (links.path() / "home").c_str(), 1);
  auto real = ResolveProjectDir((home_ / "proj").string());
  auto linked = ResolveProjectDir((links.path() / "home/proj").string());
  auto escape = ResolveProjectDir((links.path() / "home/escape").string());
  ::setenv("HOME", saved.c_str(), 1);
  ASSERT_TRUE(real) << real.error().message();
  EXPECT_EQ(*real, (home_ / "proj").string());
  ASSERT_TRUE(linked) << linked.error().message();
  EXPECT_EQ(*linked, (home_ / "proj").string());
  EXPECT_FALSE(escape);
}

}  // namespace
}  // namespace orvex::lsp
