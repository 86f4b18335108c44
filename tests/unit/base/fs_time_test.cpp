#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/paths.h"
#include "base/store.h"
#include "base/timeutil.h"
#include "support/temp_home.h"

namespace orvex {
namespace {

using testing::TempDir;

mode_t modeOf(const std::string& p) {
  // Zeroed so that a failed stat yields mode 0, which matches none of the expected modes.
  struct stat st {};
  stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(Fs, AtomicWriteReplacesWholeFileWithMode) {
  TempDir dir;
  std::string p = dir.str() + "/store.json";
  ASSERT_TRUE(fs::WriteFileAtomic(p, "first", 0600));
  EXPECT_EQ(modeOf(p), 0600u);
  // The new mode must win as well as the new text: 0644 replaces 0600 instead of being taken over
  // from the existing file.
  ASSERT_TRUE(fs::WriteFileAtomic(p, "second, longer", 0644));
  EXPECT_EQ(*fs::ReadFile(p), "second, longer");
  EXPECT_EQ(modeOf(p), 0644u);
  // No temp files are left behind.
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

TEST(Fs, AtomicWriteFailureKeepsOldFile) {
  // A file-size limit makes the write fail part-way, as a full disk would.
  TempDir dir;
  std::string p = dir.str() + "/store.json";
  ASSERT_TRUE(fs::WriteFileAtomic(p, "old", 0600));
  // Passing the limit raises SIGXFSZ, which kills the process by default. When it is ignored, the
  // write fails with an error and the cleanup path can run.
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit saved {};
  getrlimit(RLIMIT_FSIZE, &saved);
  struct rlimit small = saved;
  // Only the soft limit drops, so the saved value can be put back without privileges. With 16
  // bytes allowed, a 4096-byte write cannot finish.
  small.rlim_cur = 16;
  setrlimit(RLIMIT_FSIZE, &small);
  auto st = fs::WriteFileAtomic(p, std::string(4096, 'x'), 0600);
  // Restored before the checks, because the limit applies to every file this process writes,
  // including redirected test output.
  setrlimit(RLIMIT_FSIZE, &saved);
  EXPECT_FALSE(st);
  EXPECT_EQ(*fs::ReadFile(p), "old");
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) {
    (void)e;
    ++entries;
  }
  // The one entry is store.json; a second would be the failed write's temporary file.
  EXPECT_EQ(entries, 1);
}

// Sets a file's modification time `age` in the past.
void age(const std::string& p, std::chrono::seconds age) {
  auto t = std::chrono::system_clock::now() - age;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  struct timespec times[2] = {{secs, 0}, {secs, 0}};
  // Dates a symlink itself and not its target. The sweep test needs this, since its link points to
  // a store.json that was never completed.
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

TEST(Fs, SweepRemovesOnlyStaleTempFilesOfAtomicWrites) {
  // A writer killed part-way (here by its file-size limit) leaves its temporary file.
  TempDir dir;
  std::string store = dir.str() + "/store.json";
  // The place is recorded first (the list is a file too, and the limit would stop that write).
  ASSERT_TRUE(store::NotePlace(dir.str(), "store.json"));
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    signal(SIGXFSZ, SIG_DFL);
    struct rlimit small {
      16, 16
    };
    setrlimit(RLIMIT_FSIZE, &small);
    (void)fs::WriteFileAtomic(store, std::string(4096, 'x'), 0600);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  std::vector<std::string> left;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) left.push_back(e.path().string());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(
      fs::IsAtomicTempName(std::filesystem::path(left[0]).filename().string(), "store.json"))
      << left[0];
  age(left[0], std::chrono::seconds(120));

  struct File {
    std::string name;
    bool removed;
  } files[] = {
      {".config.yaml.tmp-Ab12Cd", true},
      {".conversation.json.tmp-x0Y9zZ", true},
      {"config.yaml", false},
      {".config.yaml.tmp-Ab12C", false},   // five characters
      {".config.yaml.tmp-Ab12C!", false},  // not a letter or digit
      {"config.yaml.tmp-Ab12Cd", false},   // no leading dot
      {"..tmp-Ab12Cd", false},             // no target name
      {".config.yaml.temp-Ab12Cd", false},
  };
  for (const auto& f : files) {
    testing::WriteFile(dir.path() / f.name, "x");
    age((dir.path() / f.name).string(), std::chrono::seconds(120));
  }
  // Recent ones may belong to a write under way; only regular files are taken.
  testing::WriteFile(dir.path() / ".config.yaml.tmp-Recent", "x");
  std::filesystem::create_directory(dir.path() / ".dir.json.tmp-AAAAAA");
  std::filesystem::create_symlink(store, dir.path() / ".link.json.tmp-BBBBBB");
  age((dir.path() / ".dir.json.tmp-AAAAAA").string(), std::chrono::seconds(120));
  age((dir.path() / ".link.json.tmp-BBBBBB").string(), std::chrono::seconds(120));

  // Only the targets named.
  EXPECT_EQ(fs::SweepTempFiles(dir.str(), std::chrono::seconds(60), {"config.yaml"}), 1u);
  EXPECT_FALSE(fs::Exists(dir.str() + "/.config.yaml.tmp-Ab12Cd"));
  EXPECT_TRUE(fs::Exists(dir.str() + "/.conversation.json.tmp-x0Y9zZ"));

  EXPECT_EQ(fs::SweepTempFiles(dir.str(), std::chrono::seconds(60)), 2u);
  EXPECT_FALSE(fs::Exists(left[0]));
  for (const auto& f : files) {
    EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(dir.path() / f.name)),
              !f.removed)
        << f.name;
  }
  EXPECT_TRUE(fs::Exists(dir.str() + "/.config.yaml.tmp-Recent"));
  EXPECT_TRUE(fs::IsDir(dir.str() + "/.dir.json.tmp-AAAAAA"));
  EXPECT_TRUE(std::filesystem::is_symlink(dir.path() / ".link.json.tmp-BBBBBB"));
  EXPECT_EQ(fs::SweepTempFiles(dir.str() + "/missing", std::chrono::seconds(0)), 0u);
}

// CreateFileAtomic never replaces anything, not even a link that leads nowhere, so that a
// backup made once stays the file it was made from.
TEST(Fs, CreateFileAtomicOnlyWhereNothingIs) {
  TempDir dir;
  const std::string path = dir.str() + "/f.bak";
  ASSERT_TRUE(fs::CreateFileAtomic(path, "first", 0600));
  EXPECT_EQ(testing::ReadFile(path), "first");
  EXPECT_EQ(modeOf(path), 0600u);
  auto again = fs::CreateFileAtomic(path, "second", 0600);
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), std::errc::file_exists));
  EXPECT_EQ(testing::ReadFile(path), "first");

  const std::string dangling = dir.str() + "/link.bak";
  std::filesystem::create_symlink(dir.path() / "nowhere", dangling);
  EXPECT_FALSE(fs::CreateFileAtomic(dangling, "x", 0600));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "nowhere"));
  EXPECT_TRUE(std::filesystem::is_symlink(dangling));
  // The temporary files are gone either way.
  size_t entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 2u);
}

TEST(Fs, KindOfDoesNotFollowTheLastLink) {
  TempDir dir;
  testing::WriteFile(dir.path() / "file", "x");
  std::filesystem::create_directory(dir.path() / "dir");
  std::filesystem::create_symlink(dir.path() / "file", dir.path() / "link");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    fs::Kind kind;
  } cases[] = {{"file", fs::Kind::kRegular}, {"dir", fs::Kind::kDir}, {"link", fs::Kind::kLink},
               {"fifo", fs::Kind::kOther},   {"none", fs::Kind::kMissing}};
  for (const auto& c : cases) EXPECT_EQ(fs::KindOf(dir.str() + "/" + c.name), c.kind) << c.name;
}

TEST(Fs, WriteNewFileRefusesAnythingInItsPlace) {
  TempDir dir;
  const std::string path = dir.str() + "/SKILL.md";
  ASSERT_TRUE(fs::WriteNewFile(path, "text", 0644));
  EXPECT_EQ(testing::ReadFile(path), "text");
  EXPECT_EQ(modeOf(path), 0644u);
  EXPECT_FALSE(fs::WriteNewFile(path, "other", 0644));
  EXPECT_EQ(testing::ReadFile(path), "text");
  testing::WriteFile(dir.path() / "target", "theirs");
  std::filesystem::create_symlink(dir.path() / "target", dir.path() / "link");
  EXPECT_FALSE(fs::WriteNewFile(dir.str() + "/link", "x", 0644));
  EXPECT_EQ(testing::ReadFile(dir.path() / "target"), "theirs");
}

TEST(Fs, ReadErrorsCarryCodes) {
  auto r = fs::ReadFile("/nonexistent/x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), std::errc::no_such_file_or_directory));
  TempDir dir;
  auto d = fs::ReadFile(dir.str());
  ASSERT_FALSE(d);
  EXPECT_TRUE(Is(d.error(), std::errc::is_a_directory));
}

TEST(Fs, ReadRegularFileRefusesWhatItWouldWaitOnOrReadWhole) {
  TempDir dir;
  const std::string fifo = dir.str() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // With the cap of 16 used below, this file sits exactly on the limit and is read, while the next
  // one is a single byte over.
  const std::string exact = testing::WriteFile(dir.path() / "exact", std::string(16, 'x'));
  const std::string big = testing::WriteFile(dir.path() / "big", std::string(17, 'x'));
  struct Case {
    std::string path;
    std::errc code;  // std::errc{} for success
  } cases[] = {
      {exact, std::errc{}},
      {big, std::errc::file_too_large},
      {fifo, std::errc::invalid_argument},  // no writer: a blocking open would never return
      {dir.str(), std::errc::invalid_argument},
      {dir.str() + "/missing", std::errc::no_such_file_or_directory},
  };
  for (const auto& c : cases) {
    auto r = fs::ReadRegularFile(c.path, 16);
    if (c.code == std::errc{}) {
      ASSERT_TRUE(r) << c.path << ": " << r.error().message();
      EXPECT_EQ(*r, std::string(16, 'x'));
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_TRUE(Is(r.error(), c.code)) << c.path << ": " << r.error().message();
    }
  }
}

TEST(Fs, MoveAsideKeepsCorruptFile) {
  TempDir dir;
  std::string p = dir.str() + "/conversation.json";
  testing::WriteFile(p, "{broken");
  auto moved = fs::MoveAside(p);
  ASSERT_TRUE(moved);
  EXPECT_FALSE(fs::Exists(p));
  EXPECT_NE(moved->find("conversation.json.corrupt-"), std::string::npos);
  EXPECT_EQ(*fs::ReadFile(*moved), "{broken");
  // A second corrupt file in the same second does not overwrite the first.
  testing::WriteFile(p, "{again");
  auto moved2 = fs::MoveAside(p);
  ASSERT_TRUE(moved2);
  EXPECT_NE(*moved, *moved2);
  EXPECT_EQ(*fs::ReadFile(*moved), "{broken");
}

TEST(Fs, MkdirAllAndClean) {
  TempDir dir;
  std::string deep = dir.str() + "/a/b/c";
  ASSERT_TRUE(fs::MkdirAll(deep, 0755));
  EXPECT_TRUE(fs::IsDir(deep));
  EXPECT_TRUE(fs::MkdirAll(deep, 0755));
  // In the first case the empty and dot parts drop out and ".." cancels "c", which leaves a/b. A
  // leading ".." is kept in a relative path but vanishes at the root, and an empty path becomes
  // ".".
  struct Case {
    const char *in, *out;
  } cases[] = {{"a//b/./c/..", "a/b"}, {"/../x", "/x"}, {"", "."}, {"../a", "../a"}, {"/", "/"}};
  for (auto& c : cases) EXPECT_EQ(fs::Clean(c.in), c.out) << c.in;
  EXPECT_EQ(fs::Join("/home/u", ".orvex"), "/home/u/.orvex");
}

TEST(Paths, ConfigDirFollowsXdg) {
  auto home = paths::HomeDir();
  ASSERT_TRUE(home);
  EXPECT_EQ(*home, testing::TempHome().string());
  EXPECT_EQ(*paths::UserConfigDir(), testing::TempConfigHome().string());
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(*paths::UserConfigDir(), testing::TempHome().string() + "/.config");
  // A relative value is reported as an error; it does not fall back to .config under the home
  // directory.
  setenv("XDG_CONFIG_HOME", "relative/dir", 1);
  EXPECT_FALSE(paths::UserConfigDir());
}

TEST(Time, Rfc3339InLocalZone) {
  setenv("TZ", "UTC", 1);
  tzset();
  using namespace std::chrono;
  // The 120 ms show as .12 in the nano form, which drops trailing zeros, and not at all in the
  // plain form.
  timeutil::Clock::time_point t{seconds(1765773399) + milliseconds(120)};
  EXPECT_EQ(timeutil::FormatRFC3339(t), "2025-12-15T04:36:39Z");
  EXPECT_EQ(timeutil::FormatRFC3339Nano(t), "2025-12-15T04:36:39.12Z");
  setenv("TZ", "Europe/Paris", 1);
  tzset();
  EXPECT_EQ(timeutil::FormatRFC3339(t), "2025-12-15T05:36:39+01:00");
  timeutil::Clock::time_point back;
  ASSERT_TRUE(timeutil::ParseRFC3339("2025-12-15T05:36:39.12+01:00", back));
  // Parsing applies the offset: 05:36:39.12 at +01:00 is 04:36:39.12 UTC, the same instant as t.
  EXPECT_EQ(back, t);
  EXPECT_FALSE(timeutil::ParseRFC3339("2025-12-15 05:36:39", back));
  EXPECT_EQ(log::FormatLine(t, "Listening on x"), "2025/12/15 05:36:39 Listening on x\n");
}

// The two message id forms stay apart: the shell assistant's and the main chat's.
TEST(Time, MessageIdForms) {
  setenv("TZ", "Europe/Paris", 1);
  tzset();
  using namespace std::chrono;
  // The fraction is 007000089 ns. The short form keeps its first three digits, while the long form
  // also appends the full nanosecond count since the epoch, which separates ids made within one
  // millisecond.
  timeutil::Clock::time_point t{seconds(1765773399) + milliseconds(7) + nanoseconds(89)};
  EXPECT_EQ(timeutil::StampID(t), "20251215053639.007");
  EXPECT_EQ(timeutil::StampNanoID(t), "20251215053639.007-1765773399007000089");
}

}  // namespace
}  // namespace orvex
