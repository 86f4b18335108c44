/*
 * Exercises the token usage store through its JSON file: recording, reopening, pruning old days
 * and surviving damaged content. The tests share one path in the configuration directory, which is
 * emptied before each of them. Persistence is checked by opening a second store on the same path
 * and comparing what it loads, and the exact file text is compared where the format or the absence
 * of a write matters.
 */
#include "usage/consumption.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "config/config.h"
#include "support/temp_home.h"

namespace orvex::usage {
namespace {

namespace t = orvex::testing;
namespace sfs = std::filesystem;

sfs::path configDir() { return sfs::path(*config::ConfigDir()); }
sfs::path usagePath() { return configDir() / "consumption.json"; }

// Each test starts without any file in the configuration directory.
class ConsumptionTest : public ::testing::Test {
 protected:
  // Removing the whole directory also clears the renamed copies that the damaged-file test leaves
  // behind. A directory that does not exist is not an error for remove_all.
  void SetUp() override { sfs::remove_all(configDir()); }
};

TEST_F(ConsumptionTest, RecordAddsToTodayAndWritesTheFile) {
  auto s = newConsumptionStore();
  EXPECT_EQ(s->filePath(), usagePath().string());
  // Only the calls with 100 and 50 count for minimax, giving 150 tokens in 2 requests. Zero,
  // negative amounts and a record without a provider name change neither tokens nor request
  // counts.
  s->Record("minimax", 100);
  s->Record("minimax", 0);
  s->Record("minimax", -5);
  s->Record("", 30);
  s->Record("minimax", 50);
  s->Record("openai", 7);

  std::string today = localDate();
  auto all = s->GetAll();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all["minimax"], (providerConsumption{"minimax", {{today, 150, 2}}, 150, 2}));
  EXPECT_EQ(all["openai"], (providerConsumption{"openai", {{today, 7, 1}}, 7, 1}));

  // The file is compared byte for byte while the store is still open, so Record itself has to
  // write it. Providers appear in name order, without whitespace between the fields.
  EXPECT_EQ(t::ReadFile(usagePath()),
            R"({"minimax":{"name":"minimax","daily":[{"date":")" + today +
                R"(","tokens":150,"requests":2}],"total_tokens":150,"total_requests":2},)"
                R"("openai":{"name":"openai","daily":[{"date":")" +
                today + R"(","tokens":7,"requests":1}],"total_tokens":7,"total_requests":1}})");
  struct stat st {};
  ASSERT_EQ(::stat(usagePath().c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving only the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  EXPECT_EQ(newConsumptionStore()->GetAll(), all);
}

TEST_F(ConsumptionTest, OpeningPrunesDaysOlderThanAWeekAndKeepsTotals) {
  // The totals of 900 and 40 deliberately differ from the sums of the daily entries, 6 and 3, so a
  // store that recomputed them from the days would fail here.
  std::string before = R"({"zai":{"name":"zai","daily":[)"
                       R"({"date":")" +
                       localDate(-8) +
                       R"(","tokens":1,"requests":1},)"
                       R"({"date":")" +
                       localDate(-7) +
                       R"(","tokens":2,"requests":1},)"
                       R"({"date":")" +
                       localDate(-1) +
                       R"(","tokens":3,"requests":1}],)"
                       R"("total_tokens":900,"total_requests":40}})";
  t::WriteFile(usagePath(), before);
  auto s = newConsumptionStore();
  auto zai = s->GetAll()["zai"];
  // The limit is inclusive: the entry from 7 days ago stays and the one from 8 days ago goes.
  EXPECT_EQ(zai.Daily,
            (std::vector<consumptionEntry>{{localDate(-7), 2, 1}, {localDate(-1), 3, 1}}));
  EXPECT_EQ(zai.Total, 900);
  EXPECT_EQ(zai.Requests, 40);
  // Pruning alone does not write.
  EXPECT_EQ(t::ReadFile(usagePath()), before);

  // A new day appends an entry; the pruned list reaches the file with it.
  s->Record("zai", 10);
  auto reopened = newConsumptionStore()->GetAll()["zai"];
  EXPECT_EQ(reopened.Daily,
            (std::vector<consumptionEntry>{
                {localDate(-7), 2, 1}, {localDate(-1), 3, 1}, {localDate(), 10, 1}}));
  // Totals continue from the stored values, 900 + 10 and 40 + 1, although the pruned day is no
  // longer listed.
  EXPECT_EQ(reopened.Total, 910);
  EXPECT_EQ(reopened.Requests, 41);
}

TEST_F(ConsumptionTest, DamagedFiles) {
  // Not JSON: kept aside, the store starts empty and the next write cannot destroy it.
  t::WriteFile(usagePath(), "{broken");
  auto s = newConsumptionStore();
  EXPECT_TRUE(s->GetAll().empty());
  s->Record("minimax", 5);
  bool aside = false;
  for (const auto& e : sfs::directory_iterator(configDir())) {
    // The part of the name after the prefix is not fixed, so the copy is found by prefix; rfind
    // with position 0 matches only at the start.
    if (e.path().filename().string().rfind("consumption.json.corrupt-", 0) == 0) {
      aside = true;
      EXPECT_EQ(t::ReadFile(e.path()), "{broken");
    }
  }
  EXPECT_TRUE(aside);

  // Values of the wrong type are skipped; the rest of the file is kept.
  t::WriteFile(usagePath(), R"({"a":{"name":"a","daily":"x","total_tokens":"many",)"
                            R"("total_requests":3},"b":5,"c":{"total_tokens":4}})");
  auto all = newConsumptionStore()->GetAll();
  // In "a" the unusable list and total become empty and 0 while the 3 requests survive. "b" is not
  // an object and disappears, and "c" takes its missing name from its key.
  EXPECT_EQ(all, (std::map<std::string, providerConsumption>{{"a", {"a", {}, 0, 3}},
                                                             {"c", {"c", {}, 4, 0}}}));
}

TEST_F(ConsumptionTest, WithoutAFileTheStoreWorksInMemory) {
  // Built directly, because newConsumptionStore would attach the file in the configuration
  // directory.
  consumptionStore s("");
  s.Record("ollama", 12);
  EXPECT_EQ(s.GetAll()["ollama"].Total, 12);
  EXPECT_FALSE(sfs::exists(usagePath()));
}

}  // namespace
}  // namespace orvex::usage
