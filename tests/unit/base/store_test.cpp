/*
 * Runs the store's file functions against real temporary directories. Load hands a file's text to
 * a decoder, whose Status decides between a file that counts as read and one that is renamed
 * aside; Save writes atomically and sets modes. Each atomic write also records its directory and
 * file name in a list on disk, which SweepPlaces uses to find stale temp files. That list outlives
 * a single test, so the AtomicPlaces fixture clears it first, and its tests write, then read
 * Places back or sweep.
 */
#include "base/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "base/fs.h"
#include "support/temp_home.h"

namespace orvex::store {
namespace {

namespace t = orvex::testing;
namespace sfs = std::filesystem;

// The mask drops the file type bits and leaves the permissions. If stat fails, the zeroed struct
// gives 0, which matches none of the expected modes.
mode_t modeOf(const sfs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// Finds moved-aside files by the ".corrupt-" in their names. The directory must exist, or the
// iterator throws.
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
  // Returns before touching into, so a caller can tell that a failed decode left its value alone.
  if (text != "good") return Error("not good");
  into = std::string(text);
  return Ok();
}

TEST(Store, PathInUsesTheFallbackOnlyWhenTheDirectoryIsUnknown) {
  const Result<std::string> known = std::string("/home/u/.config/orvex");
  const Result<std::string> unknown = Error("no home");
  EXPECT_EQ(PathIn(known, "a.json", kFallbackDir), "/home/u/.config/orvex/a.json");
  EXPECT_EQ(PathIn(unknown, "a.json", kFallbackDir), "/tmp/orvex/a.json");
  EXPECT_EQ(PathIn(known, "a.json", {}), "/home/u/.config/orvex/a.json");
  // An empty path is a usable answer: Load returns kNone for it and Save succeeds without a file.
  EXPECT_EQ(PathIn(unknown, "a.json", {}), "");  // memory only
  EXPECT_EQ(Dir(unknown, kFallbackDir), "/tmp/orvex");
}

TEST(Store, LoadReadsOrStartsEmpty) {
  t::TempDir dir;
  std::string path = (dir.path() / "s.json").string();
  int calls = 0;
  // Counts its calls, to show that the decoder is not run when there is no text to decode.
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
  // Must stop the test on failure, because aside[0] is read next.
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(t::ReadFile(aside[0]), "bad bytes");

  ASSERT_TRUE(Save(path.string(), "good", {.file = 0600, .dir = 0755}));
  EXPECT_EQ(t::ReadFile(path), "good");
  EXPECT_EQ(t::ReadFile(aside[0]), "bad bytes");

  // A directory where the file should be cannot be read: it is moved aside too.
  sfs::path blocked = dir.path() / "d.json";
  sfs::create_directory(blocked);
  // This decoder accepts anything, so the move can only come from the failed read.
  EXPECT_EQ(Load(blocked.string(), [](std::string_view) { return Ok(); }), Loaded::kMovedAside);
  EXPECT_FALSE(sfs::exists(blocked));
}

TEST(Store, SaveCreatesTheDirectoryAndSetsModes) {
  t::TempDir dir;
  sfs::path path = dir.path() / "a" / "b" / "s.json";
  ASSERT_TRUE(Save(path.string(), "one", {.file = 0644, .dir = 0700}));
  EXPECT_EQ(t::ReadFile(path), "one");
  EXPECT_EQ(modeOf(path), 0644u);
  // Both missing levels get the directory mode, not just the innermost one.
  EXPECT_EQ(modeOf(dir.path() / "a"), 0700u);
  EXPECT_EQ(modeOf(dir.path() / "a" / "b"), 0700u);
  // Saving over an existing file applies the new mode too: 0644 becomes 0600 rather than being
  // kept.
  ASSERT_TRUE(Save(path.string(), "two", {.file = 0600, .dir = 0700}));
  EXPECT_EQ(t::ReadFile(path), "two");
  EXPECT_EQ(modeOf(path), 0600u);

  EXPECT_TRUE(Save("", "memory only", {.file = 0600, .dir = 0755}));
  // A plain file where a directory must go: the error comes back.
  t::WriteFile(dir.path() / "file", "");
  EXPECT_FALSE(Save((dir.path() / "file" / "s.json").string(), "x", {.file = 0600, .dir = 0755}));
}

// ---- the places of atomic writes ----

void age(const sfs::path& p, std::chrono::seconds by) {
  sfs::last_write_time(p, sfs::file_time_type::clock::now() - by);
}

// Builds the name an interrupted atomic write leaves behind, such as .store.json.tmp-Ab12Cd. It is
// dated 120 seconds back, twice the 60 seconds the sweeps allow, so age alone never spares it.
sfs::path staleTemp(const sfs::path& dir, const std::string& target, const char* random) {
  auto p = t::WriteFile(dir / ("." + target + ".tmp-" + random), "half a write");
  age(p, std::chrono::seconds(120));
  return p;
}

class AtomicPlaces : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both possible homes of the list must go: old entries would break the exact comparisons, and
    // a leftover .orvex would draw the list into itself.
    sfs::remove_all(t::TempConfigHome() / "orvex");
    sfs::remove_all(t::TempHome() / ".orvex");
  }
  static sfs::path list() { return t::TempConfigHome() / "orvex" / std::string(kPlacesFile); }
  // Calls the file layer directly, which shows that recording happens there and not just through
  // Save.
  static Status write(const sfs::path& p) { return fs::WriteFileAtomic(p.string(), "x", 0600); }
};

TEST_F(AtomicPlaces, EveryAtomicWriteRecordsItsDirectoryAndTarget) {
  t::TempDir a, b;
  ASSERT_TRUE(write(a.path() / "one.json"));
  ASSERT_TRUE(Save((b.path() / "sub" / "two.json").string(), "x", {.file = 0600, .dir = 0755}));
  ASSERT_TRUE(write(a.path() / "three.json"));
  ASSERT_TRUE(write(a.path() / "one.json"));  // known: nothing new
  EXPECT_EQ(PlacesPath(), list().string());
  std::vector<Place> want = {{a.str(), {"one.json", "three.json"}},
                             {(b.path() / "sub").string(), {"two.json"}}};
  // Temp directory names come in no known order, while Places returns its entries sorted by
  // directory.
  std::sort(want.begin(), want.end(), [](auto& x, auto& y) { return x.dir < y.dir; });
  EXPECT_EQ(Places(), want);
  // A relative path is recorded by the directory it names.
  auto cwd = sfs::current_path();
  // The working directory is changed back before the list is read, so the name has to be resolved
  // at the time of the write.
  sfs::current_path(a.path());
  ASSERT_TRUE(write("rel.json"));
  sfs::current_path(cwd);
  auto places = Places();
  auto at = std::find_if(places.begin(), places.end(), [&](auto& p) { return p.dir == a.str(); });
  ASSERT_NE(at, places.end());
  // Targets are sorted by name, not by time: rel.json was written last but stands in the middle.
  EXPECT_EQ(at->targets, (std::vector<std::string>{"one.json", "rel.json", "three.json"}));
}

TEST_F(AtomicPlaces, SweepRemovesOnlyStaleTempFilesOfRecordedTargets) {
  t::TempDir a, other;
  ASSERT_TRUE(write(a.path() / "store.json"));
  auto ours = staleTemp(a.path(), "store.json", "Ab12Cd");
  auto fresh = t::WriteFile(a.path() / ".store.json.tmp-Fresh1", "a write under way");
  auto foreign = staleTemp(a.path(), "bashrc", "Zz9Yy8");           // not a target of ours
  auto elsewhere = staleTemp(other.path(), "store.json", "Q1w2E3");  // not a place of ours
  // The list's own directory is not among the recorded places, yet a leftover of the list file
  // must be swept too.
  auto listTemp = staleTemp(list().parent_path(), std::string(kPlacesFile), "L1s7L1");
  // The two are ours and listTemp. The fresh file is younger than 60 seconds and may still be in
  // use by a writer.
  EXPECT_EQ(SweepPlaces(std::chrono::seconds(60)), 2u);
  EXPECT_FALSE(sfs::exists(ours));
  EXPECT_FALSE(sfs::exists(listTemp));
  for (const auto& kept : {fresh, foreign, elsewhere}) EXPECT_TRUE(sfs::exists(kept)) << kept;
  EXPECT_TRUE(sfs::exists(a.path() / "store.json"));
}

TEST_F(AtomicPlaces, AFolderOfManyFilesIsRecordedForAnyTarget) {
  t::TempDir images;
  // The bound is inclusive, so this writes one name more than a place may list.
  for (size_t i = 0; i <= kMaxTargetsPerPlace; ++i) {
    ASSERT_TRUE(write(images.path() / (std::to_string(i) + ".png")));
  }
  auto places = Places();
  ASSERT_EQ(places.size(), 1u);
  // An empty target list means any file name, which is why the sweep below takes a leftover of
  // never-seen.png.
  EXPECT_TRUE(places[0].targets.empty());
  ASSERT_TRUE(write(images.path() / "later.png"));  // no new entry
  EXPECT_EQ(Places(), places);
  auto leftover = staleTemp(images.path(), "never-seen.png", "Ab12Cd");
  EXPECT_EQ(SweepPlaces(std::chrono::seconds(60)), 1u);
  EXPECT_FALSE(sfs::exists(leftover));
}

TEST_F(AtomicPlaces, AGoneDirectoryIsForgottenAndRecordedAgainWhenWrittenTo) {
  t::TempDir root;
  sfs::path dir = root.path() / "exports";
  ASSERT_TRUE(Save((dir / "a.md").string(), "x", {.file = 0644, .dir = 0755}));
  sfs::remove_all(dir);
  // The result counts removed files, so it is 0 even though the sweep drops the entry of the
  // missing directory.
  EXPECT_EQ(SweepPlaces(std::chrono::seconds(60)), 0u);
  EXPECT_TRUE(Places().empty());
  // Would record nothing if the process still took the directory for a known one after the sweep.
  ASSERT_TRUE(Save((dir / "a.md").string(), "x", {.file = 0644, .dir = 0755}));
  EXPECT_EQ(Places(), (std::vector<Place>{{dir.string(), {"a.md"}}}));
}

// Another process records places too: a new place is merged into the list as it stands on
// disk, not written over it from this process's memory.
TEST_F(AtomicPlaces, ProcessesMergeTheirPlaces) {
  t::TempDir a, b, c;
  ASSERT_TRUE(write(a.path() / "a.json"));
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The child leaves by _exit so that no destructors run in it; otherwise its copies of the
  // TempDir objects could delete the parent's directories.
  if (pid == 0) _exit(write(b.path() / "b.json") ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The parent's memory knows only a, so b survives this write only if the list is read from disk
  // again.
  ASSERT_TRUE(write(c.path() / "c.json"));
  std::vector<std::string> dirs;
  for (const auto& p : Places()) dirs.push_back(p.dir);
  std::vector<std::string> want = {a.str(), b.str(), c.str()};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(dirs, want);
}

TEST_F(AtomicPlaces, AnUnreadableListIsMovedAsideAndStartedAgain) {
  sfs::create_directories(list().parent_path());
  t::WriteFile(list(), "{not json");
  t::TempDir a;
  // A damaged list must not make the write itself fail.
  ASSERT_TRUE(write(a.path() / "a.json"));
  EXPECT_EQ(Places(), (std::vector<Place>{{a.str(), {"a.json"}}}));
  EXPECT_EQ(asideFiles(list().parent_path()).size(), 1u);
}

// While a former ~/.orvex waits to be moved to the configuration directory, nothing may make
// that directory first (the move happens only when it is missing).
TEST_F(AtomicPlaces, TheListWaitsInTheFormerDirectoryBeforeItIsMoved) {
  t::WriteFile(t::TempHome() / ".orvex" / "config.yaml", "version: 0.7.0\n");
  t::TempDir a;
  ASSERT_TRUE(write(a.path() / "a.json"));
  EXPECT_EQ(PlacesPath(), (t::TempHome() / ".orvex" / std::string(kPlacesFile)).string());
  EXPECT_FALSE(sfs::exists(t::TempConfigHome() / "orvex"));
  EXPECT_EQ(Places().size(), 1u);
}

TEST(Store, FingerprintIsTheSHA256OfTheData) {
  // Well-known SHA-256 values, written as 64 lower-case hex digits.
  EXPECT_EQ(Fingerprint("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Fingerprint(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace orvex::store
