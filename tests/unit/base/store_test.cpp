/*
 * Checks how state files are located, loaded and saved, using real files in temporary directories.
 * PathIn turns a directory result into a file path, and an empty path means that nothing is kept
 * on disk. Load hands the file's text to a decoder given by the caller and reports what happened;
 * Save writes the text with the modes asked for. The two meet when a file is unusable: Load must
 * have moved it away before Save writes to the same path.
 */
#include "base/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/temp_home.h"

namespace orvex::store {
namespace {

namespace t = orvex::testing;
namespace sfs = std::filesystem;

mode_t modeOf(const sfs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// The part of the name after the marker is not fixed here, so the files are found by searching for
// the marker.
std::vector<sfs::path> asideFiles(const sfs::path& dir) {
  std::vector<sfs::path> out;
  for (const auto& e : sfs::directory_iterator(dir)) {
    if (e.path().filename().string().find(".corrupt-") != std::string::npos) {
      out.push_back(e.path());
    }
  }
  return out;
}

// Accepts only the text "good".
Status decodeGood(std::string_view text, std::string& into) {
  // The target is written only on success, which lets a test see that a refused text left it
  // alone.
  if (text != "good") return Error("not good");
  into = std::string(text);
  return Ok();
}

TEST(Store, PathInUsesTheFallbackOnlyWhenTheDirectoryIsUnknown) {
  const Result<std::string> known = std::string("/home/u/.config/orvex");
  const Result<std::string> unknown = Error("no home");
  // A known directory wins whether or not a fallback is given. With an unknown one, the fallback
  // decides between a path under /tmp/orvex and no path.
  EXPECT_EQ(PathIn(known, "a.json", kFallbackDir), "/home/u/.config/orvex/a.json");
  EXPECT_EQ(PathIn(unknown, "a.json", kFallbackDir), "/tmp/orvex/a.json");
  EXPECT_EQ(PathIn(known, "a.json", {}), "/home/u/.config/orvex/a.json");
  EXPECT_EQ(PathIn(unknown, "a.json", {}), "");  // memory only
  EXPECT_EQ(Dir(unknown, kFallbackDir), "/tmp/orvex");
}

TEST(Store, LoadReadsOrStartsEmpty) {
  t::TempDir dir;
  std::string path = (dir.path() / "s.json").string();
  int calls = 0;
  // Counts its calls, to show that the decoder does not run when there is nothing to read.
  auto count = [&](std::string_view) -> Status {
    ++calls;
    return Ok();
  };
  EXPECT_EQ(Load(path, count), Loaded::kNone);  // missing file
  EXPECT_EQ(Load("", count), Loaded::kNone);    // no path
  EXPECT_EQ(calls, 0);

  t::WriteFile(path, "good");
  std::string got;
  EXPECT_EQ(Load(path, [&](std::string_view s) { return decodeGood(s, got); }), Loaded::kRead);
  EXPECT_EQ(got, "good");
  EXPECT_TRUE(asideFiles(dir.path()).empty());
}

// A file that cannot be decoded or read is renamed aside with its bytes, so the next save
// cannot destroy the user's data.
TEST(Store, UnusableFileIsMovedAsideBeforeTheNextSave) {
  t::TempDir dir;
  sfs::path path = dir.path() / "s.json";
  t::WriteFile(path, "bad bytes");
  std::string got = "untouched";
  EXPECT_EQ(Load(path.string(), [&](std::string_view s) { return decodeGood(s, got); }),
            Loaded::kMovedAside);
  EXPECT_EQ(got, "untouched");
  EXPECT_FALSE(sfs::exists(path));
  auto aside = asideFiles(dir.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(t::ReadFile(aside[0]), "bad bytes");

  ASSERT_TRUE(Save(path.string(), "good", {.file = 0600, .dir = 0755}));
  EXPECT_EQ(t::ReadFile(path), "good");
  EXPECT_EQ(t::ReadFile(aside[0]), "bad bytes");

  // A directory where the file should be cannot be read: it is moved aside too.
  sfs::path blocked = dir.path() / "d.json";
  sfs::create_directory(blocked);
  // This decoder accepts any text, so the move can only come from the failed read.
  EXPECT_EQ(Load(blocked.string(), [](std::string_view) { return Ok(); }), Loaded::kMovedAside);
  EXPECT_FALSE(sfs::exists(blocked));
}

TEST(Store, SaveCreatesTheDirectoryAndSetsModes) {
  t::TempDir dir;
  sfs::path path = dir.path() / "a" / "b" / "s.json";
  ASSERT_TRUE(Save(path.string(), "one", {.file = 0644, .dir = 0700}));
  EXPECT_EQ(t::ReadFile(path), "one");
  EXPECT_EQ(modeOf(path), 0644u);
  // Both missing levels are created, and both get the directory mode, not just the last one.
  EXPECT_EQ(modeOf(dir.path() / "a"), 0700u);
  EXPECT_EQ(modeOf(dir.path() / "a" / "b"), 0700u);
  // Saving over an existing file applies the new mode as well: 0644 becomes 0600.
  ASSERT_TRUE(Save(path.string(), "two", {.file = 0600, .dir = 0700}));
  EXPECT_EQ(t::ReadFile(path), "two");
  EXPECT_EQ(modeOf(path), 0600u);

  // Without a path Save still reports success, so callers need no special case for state held in
  // memory.
  EXPECT_TRUE(Save("", "memory only", {.file = 0600, .dir = 0755}));
  // A plain file where a directory must go: the error comes back.
  t::WriteFile(dir.path() / "file", "");
  EXPECT_FALSE(Save((dir.path() / "file" / "s.json").string(), "x", {.file = 0600, .dir = 0755}));
}

}  // namespace
}  // namespace orvex::store
