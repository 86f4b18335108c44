#include "chat/shell.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/timeutil.h"
#include "chat/analysis.h"
#include "chat/engine.h"
#include "config/config.h"
#include "support/temp_home.h"

namespace orvex::chat {
namespace {

namespace t = orvex::testing;
namespace sfs = std::filesystem;

std::string storePath() { return *config::ConfigDir() + "/shell_conversation.json"; }

std::vector<sfs::path> asideFiles() {
  std::vector<sfs::path> out;
  sfs::path dir = sfs::path(storePath()).parent_path();
  if (!sfs::exists(dir)) return out;
  for (const auto& e : sfs::directory_iterator(dir)) {
    if (e.path().filename().string().rfind("shell_conversation.json.corrupt-", 0) == 0) {
      out.push_back(e.path());
    }
  }
  return out;
}

// Each test starts without any file in the configuration directory.
class ShellStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { sfs::remove_all(sfs::path(storePath()).parent_path()); }
};

TEST_F(ShellStoreTest, KeepsItsFileAndStampsMessages) {
  auto store = NewShellConvStore();
  EXPECT_EQ(store->Path(), storePath());
  EXPECT_TRUE(store->Get().empty());
  auto before = timeutil::Clock::now();
  ShellMessage m = store->Add("user", "df -h ?");
  EXPECT_TRUE(RE2::FullMatch(m.ID, R"(\d{14}\.\d{3})")) << m.ID;
  EXPECT_EQ(m.ID.substr(0, 8), timeutil::FormatLocal(before, "%Y%m%d"));
  timeutil::Clock::time_point at;
  ASSERT_TRUE(timeutil::ParseRFC3339(m.Time, at)) << m.Time;
  EXPECT_EQ(m.Time.find('.'), std::string::npos);  // to the second
  store->Add("assistant", "réponse");

  std::string file = t::ReadFile(storePath());
  EXPECT_EQ(file.rfind("[\n  {\n    \"id\": \"" + m.ID + "\",\n    \"role\": \"user\",", 0), 0u)
      << file;
  struct stat st {};
  ASSERT_EQ(::stat(storePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A new store reads the same conversation back.
  EXPECT_EQ(NewShellConvStore()->Get(), store->Get());

  store->Clear();
  EXPECT_EQ(t::ReadFile(storePath()), "[]");
  EXPECT_TRUE(NewShellConvStore()->Get().empty());
}

// A file that is not a list of messages is kept aside for the user before the store starts
// empty, so the next write cannot destroy it.
TEST_F(ShellStoreTest, DamagedFileIsMovedAsideAndKept) {
  for (const char* content : {"{not json", R"({"id":"x"})", R"([{"id":5}])", ""}) {
    SCOPED_TRACE(content);
    for (const auto& p : asideFiles()) sfs::remove(p);
    t::WriteFile(storePath(), content);
    auto store = NewShellConvStore();
    EXPECT_TRUE(store->Get().empty());
    auto aside = asideFiles();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(t::ReadFile(aside[0]), content);
    store->Add("user", "after");
    EXPECT_EQ(NewShellConvStore()->Get().size(), 1u);
    EXPECT_EQ(t::ReadFile(aside[0]), content);
  }
}

TEST_F(ShellStoreTest, MissingFileOrDirectoryStartsEmpty) {
  sfs::remove(storePath());
  EXPECT_TRUE(NewShellConvStore()->Get().empty());
  EXPECT_TRUE(asideFiles().empty());
  // A directory that cannot be made: a plain file stands in its way.
  t::TempDir dir;
  t::WriteFile(dir.path() / "file", "");
  auto fallback = ShellConvStore((dir.path() / "file" / "shell_conversation.json").string());
  EXPECT_TRUE(fallback.Get().empty());
  fallback.Add("user", "hi");  // a failed write is silent
  EXPECT_EQ(fallback.Get().size(), 1u);
}

TEST_F(ShellStoreTest, TokenEstimate) {
  auto store = NewShellConvStore();
  const int prompt = estimateTokens(shellPrompt());
  EXPECT_GT(prompt, 500);
  EXPECT_EQ(store->ApproxTokens(), prompt);

  store->Add("user", "abc");                 // 3 characters: 0
  store->Add("assistant", "éééééééé");       // 8 code points: 2
  store->Add("system", std::string(400, 'x'));  // not counted
  EXPECT_EQ(store->ApproxTokens(), prompt + 2);

  // A stored tool answer counts by its readable text, not its JSON.
  std::string stored = storedToolAnswer("fini", {{"c1", "terminal", R"({"command":"ls"})"}},
                                        {{"c1", "terminal", R"({"command":"ls"})", "a b", false}});
  store->Add("assistant", stored);
  EXPECT_EQ(store->ApproxTokens(),
            prompt + 2 + estimateTokens(extractDisplayContent("assistant", stored)));

  // The stored analysis counts on its own.
  ASSERT_TRUE(SaveSystemAnalysis(std::string(41, 'a')));
  EXPECT_EQ(store->ApproxTokens(),
            prompt + 2 + estimateTokens(extractDisplayContent("assistant", stored)) + 10);
}

}  // namespace
}  // namespace orvex::chat
