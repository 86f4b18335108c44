#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "lsp/lsp.h"
#include "support/temp_home.h"

namespace orvex::lsp {
namespace {

namespace t = orvex::testing;
namespace fs = std::filesystem;

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(DetectProjectLanguages, FixtureTrees) {
  struct Case {
    const char* name;
    std::vector<std::string> files;  // relative paths; a trailing '/' makes a directory
    std::vector<std::string> want;   // sorted
  };
  const Case cases[] = {
      {"package.json", {"package.json"}, {"javascript", "typescript"}},
      {"tsconfig only", {"tsconfig.json"}, {"typescript"}},
      {"CMakeLists.txt", {"CMakeLists.txt"}, {"c", "cpp"}},
      {"Makefile only", {"Makefile"}, {"c"}},
      {"go module", {"go.mod"}, {"go"}},
      {"go.sum alone", {"go.sum"}, {"go"}},
      {"python markers", {"uv.lock"}, {"python"}},
      {"Pipfile", {"Pipfile"}, {"python"}},
      {"rust", {"Cargo.toml"}, {"rust"}},
      {"ruby", {"Gemfile"}, {"ruby"}},
      {"java gradle", {"build.gradle"}, {"java"}},
      {"php", {"composer.json"}, {"php"}},
      {"lua marker", {".luarc.json"}, {"lua"}},
      {"docker", {"Dockerfile"}, {"docker"}},
      {"marker as a directory", {"go.mod/"}, {"go"}},
      {"extensions", {"a.py", "b.rs", "c.tsx", "d.jsx", "e.rb", "f.java", "g.h", "h.cpp",
                      "i.lua", "j.vue", "k.svelte"},
       {"c", "cpp", "java", "javascript", "lua", "python", "ruby", "rust", "svelte",
        "typescript", "vue"}},
      {"extension is case-sensitive", {"main.GO"}, {}},
      {"html has no language", {"index.html"}, {}},
      {"last dot counts", {"archive.go.txt", "x.tar.py"}, {"python"}},
      {"no extension", {"README", "LICENSE"}, {}},
      {"nested files are not seen", {"src/main.go", "web/node_modules/x/index.js", "a/b/Cargo.toml"},
       {}},
      {"a directory named like a source file", {"pkg.go/", "vendor.py/x.py"}, {}},
      {"top level next to nested", {"main.go", "sub/app.py", "node_modules/package.json"}, {"go"}},
      {"empty", {}, {}},
  };
  for (const auto& c : cases) {
    t::TempDir dir;
    for (const auto& f : c.files) {
      fs::path p = dir.path() / f;
      if (f.back() == '/') {
        fs::create_directories(p);
      } else {
        t::WriteFile(p, "x");
      }
    }
    EXPECT_EQ(sorted(DetectProjectLanguages(dir.str())), c.want) << c.name;
  }
}

TEST(DetectProjectLanguages, OddArguments) {
  EXPECT_TRUE(DetectProjectLanguages("").empty());
  EXPECT_TRUE(DetectProjectLanguages("/no/such/dir").empty());
  t::TempDir dir;
  auto file = t::WriteFile(dir.path() / "go.mod", "module x\n");
  EXPECT_TRUE(DetectProjectLanguages(file.string()).empty());
  // `/` is read at its top level only: bounded, whatever lies below.
  auto root = DetectProjectLanguages("/");
  EXPECT_EQ(std::count(root.begin(), root.end(), "go"), 0);
}

TEST(DetectProjectLanguages, SymlinksAreNotFollowed) {
  t::TempDir target;
  t::WriteFile(target.path() / "main.rs", "x");
  t::WriteFile(target.path() / "Cargo.toml", "x");
  t::TempDir dir;
  // What a linked directory holds is never read.
  fs::create_directory_symlink(target.path(), dir.path() / "sub");
  EXPECT_TRUE(DetectProjectLanguages(dir.str()).empty());
  // A link is judged by its own name and type (a link, not a directory), as is a dangling
  // link with a marker's name.
  fs::create_directory_symlink(target.path(), dir.path() / "linked.go");
  fs::create_symlink("/nonexistent", dir.path() / "Gemfile");
  EXPECT_EQ(sorted(DetectProjectLanguages(dir.str())), (std::vector<std::string>{"go", "ruby"}));
}

TEST(DetectProjectLanguages, ReadsAtMostTheBoundOfEntries) {
  t::TempDir dir;
  // Past the bound of entries read, marker files are still found: they are looked up by
  // name, not met while listing.
  for (size_t i = 0; i < kMaxDetectEntries + 100; ++i) {
    t::WriteFile(dir.path() / ("f" + std::to_string(i)), "");
  }
  t::WriteFile(dir.path() / "go.mod", "");
  auto langs = DetectProjectLanguages(dir.str());
  EXPECT_NE(std::find(langs.begin(), langs.end(), "go"), langs.end());
}

}  // namespace
}  // namespace orvex::lsp
