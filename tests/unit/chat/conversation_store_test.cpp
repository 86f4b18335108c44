/*
 * Exercises the conversation store against a real file, conversation.json in the configuration
 * directory. Tests change one store object, then check the outcome through that object, through
 * the raw file, or through a second store opened on the same path, which shows what was really
 * persisted. The fixture removes the directory before each test, and tables that run several cases
 * in one body clear their own leftovers between cases. Loading is tested by planting a file first
 * and creating the store afterwards, so that order matters.
 */
#include "chat/conversation_store.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "chat/engine.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "config/config.h"
#include "support/temp_home.h"

namespace orvex::chat {
namespace {

namespace t = orvex::testing;
namespace sfs = std::filesystem;
using namespace std::chrono_literals;

sfs::path configDir() { return sfs::path(*config::ConfigDir()); }
sfs::path storePath() { return configDir() / "conversation.json"; }

// Gives an empty list when the directory is missing, because directory_iterator would throw on a
// path that does not exist.
std::vector<sfs::path> asideFiles() {
  std::vector<sfs::path> out;
  if (!sfs::exists(configDir())) return out;
  for (const auto& e : sfs::directory_iterator(configDir())) {
    // Searching backwards from position 0 can only match at the very start, so this is a prefix
    // test. The live conversation.json lacks the suffix and is not counted.
    if (e.path().filename().string().rfind("conversation.json.corrupt-", 0) == 0) {
      out.push_back(e.path());
    }
  }
  return out;
}

// Each test starts without any file in the configuration directory.
class ConversationStoreTest : public ::testing::Test {
 protected:
  // Removes the directory itself along with any images in it. A directory that does not exist yet
  // is no error for remove_all.
  void SetUp() override { sfs::remove_all(configDir()); }
};

TEST_F(ConversationStoreTest, AddGivesIdsTimesAndPersistsAcrossReopen) {
  auto s = NewConversationStore();
  EXPECT_EQ(s->Path(), storePath().string());
  FeedMessage a = s->Add("user", "bonjour");
  FeedMessage b = s->AddWithImages("user", "regarde [a.png]", {"a.png"});
  FeedMessage c = s->Add("assistant", "salut");
  s->SetSummary("résumé");
  s->MarkSummarized(1);

  for (const auto& m : {a, b, c}) {
    EXPECT_TRUE(RE2::FullMatch(m.ID, R"(\d{14}\.\d{3}-\d+)")) << m.ID;
    timeutil::Clock::time_point tp;
    EXPECT_TRUE(timeutil::ParseRFC3339(m.Time, tp)) << m.Time;
  }
  // The adds can fall within the same clock tick, so ids built from the time alone could collide.
  EXPECT_NE(a.ID, c.ID);
  EXPECT_EQ(b.Images, std::vector<std::string>{"a.png"});

  struct stat st {};
  ASSERT_EQ(::stat(storePath().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto reopened = NewConversationStore();
  auto msgs = reopened->Get();
  ASSERT_EQ(msgs.size(), 3u);
  // The first message is compared by id and flag only, since the copy in a was taken before
  // MarkSummarized(1) and lacks the mark. The other two are unmarked and must equal their copies
  // in full.
  EXPECT_EQ(msgs[0].ID, a.ID);
  EXPECT_TRUE(msgs[0].Summarized);
  EXPECT_EQ(msgs[1], b);
  EXPECT_EQ(msgs[2], c);
  EXPECT_EQ(reopened->GetSummary(), "résumé");
}

TEST_F(ConversationStoreTest, FileShapeMatchesExportJSON) {
  auto s = NewConversationStore();
  s->AddWithImages("user", "x", {"i.png"});
  s->Add("assistant", "y");
  s->MarkSummarized(1);
  std::string file = t::ReadFile(storePath());
  // The file must be byte for byte what the export returns. The full match below ends at the
  // closing brace, so even a trailing newline would fail.
  EXPECT_EQ(file, s->ExportJSON());
  // Two-space indentation, keys in record order, empty optional keys left out.
  EXPECT_TRUE(RE2::FullMatch(file,
                             R"((?s)\{\n  "messages": \[\n    \{\n      "id": "[^"]+",\n)"
                             R"(      "role": "user",\n      "content": "x",\n)"
                             R"(      "time": "[^"]+",\n      "images": \[\n        "i.png"\n)"
                             R"(      \],\n      "summarized": true\n    \},\n    \{\n)"
                             R"(      "id": "[^"]+",\n      "role": "assistant",\n)"
                             R"(      "content": "y",\n      "time": "[^"]+"\n    \}\n  \],\n)"
                             R"(  "created_at": "[^"]+",\n  "updated_at": "[^"]+"\n\})"))
      << file;
}

// The expected figures are code points divided by four, rounded down: 7 / 4 gives 1, 3 / 4 gives
// 0, and eight two-byte letters give 8 / 4 = 2 although they fill 16 bytes.
TEST_F(ConversationStoreTest, TokenEstimateCountsCodePoints) {
  std::string stored =
      storedToolAnswer("ok", {{"c1", "terminal", "{}"}}, {{"c1", "terminal", "{}", "x", false}});
  struct Case {
    const char* name;
    std::string role;
    std::string content;
    int tokens;
  } cases[] = {
      {"seven ascii characters", "user", "1234567", 1},
      {"three characters", "user", "abc", 0},
      {"two-byte letters count once", "user", "éééééééé", 2},
      {"four-byte symbols count once", "assistant", "😀😀😀😀", 1},
      // "ok\n[terminal] {}\n[result:terminal] x" is 36 code points.
      {"stored tool answers count their readable text", "assistant", stored, 9},
      {"system entries are skipped", "system", "12345678", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store loads whatever file is there. Without this removal the previous case's message
    // would be added to the total and to the display list.
    std::filesystem::remove(storePath());
    auto s = NewConversationStore();
    s->Add(c.role, c.content);
    auto [total, byRole] = s->ApproxTokenCountDetailed();
    EXPECT_EQ(total, c.tokens);
    EXPECT_EQ(s->ApproxTokenCount(), c.tokens);
    // Indexing the map yields 0 for a missing role, so this check could not tell a skipped system
    // entry from a counted zero; the total above covers that case.
    if (c.role != "system") {
      EXPECT_EQ(byRole[c.role], c.tokens);
    }
    // The context window takes each message's estimate from the display list.
    auto shown = s->GetDisplay();
    // A system entry is still listed for display even though it adds nothing to the conversation
    // total.
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].Tokens, static_cast<int>(strings::EstimateTokens(shown[0].Text)));
  }
}

TEST_F(ConversationStoreTest, SummaryAndMarksInTheEstimate) {
  auto s = NewConversationStore();
  s->Add("user", std::string(40, 'u'));       // 10
  s->Add("assistant", std::string(80, 'a'));  // 20
  s->Add("user", std::string(12, 'v'));       // 3
  s->SetSummary(std::string(20, 's'));        // 5, total only
  auto [total, byRole] = s->ApproxTokenCountDetailed();
  // 10 + 20 + 3 for the messages plus 5 for the summary. The role map adds up to 33 only, since
  // the summary belongs to no role.
  EXPECT_EQ(total, 38);
  EXPECT_EQ(byRole, (std::map<std::string, int>{{"assistant", 20}, {"user", 13}}));

  s->MarkSummarized(2);
  auto [after, roles] = s->ApproxTokenCountDetailed();
  // Marking the first two messages takes out 10 and 20, leaving 3 for the last message and 5 for
  // the summary. The assistant key disappears from the map instead of staying at zero.
  EXPECT_EQ(after, 8);
  EXPECT_EQ(roles, (std::map<std::string, int>{{"user", 3}}));
  EXPECT_FALSE(s->NeedsSummarization());

  // This message alone is estimated at kSummarizeAt + 1 tokens, so the threshold is passed
  // whatever the earlier entries add.
  s->Add("user", std::string(4 * kSummarizeAt + 4, 'z'));
  EXPECT_TRUE(s->NeedsSummarization());
}

// A count takes effect only when it is above zero and below the number of messages. Anything else
// is ignored rather than clamped: 5 of 6 marks five, while 5 of 5 and 9 of 6 mark none.
TEST_F(ConversationStoreTest, MarkSummarizedNeverMarksTheLastMessage) {
  struct Case {
    int messages;
    int n;
    int marked;
  } cases[] = {{5, 5, 0}, {6, 5, 5}, {6, 0, 0}, {6, -1, 0}, {6, 9, 0}, {1, 1, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.messages << " messages, n=" << c.n);
    std::filesystem::remove(storePath());
    auto s = NewConversationStore();
    for (int i = 0; i < c.messages; ++i) s->Add("user", "m");
    s->MarkSummarized(c.n);
    auto msgs = s->Get();
    for (int i = 0; i < c.messages; ++i) EXPECT_EQ(msgs[i].Summarized, i < c.marked) << i;
    // A second store reads the marks back from disk, so a change made only in memory would be
    // caught here.
    auto reopened = NewConversationStore()->Get();
    for (int i = 0; i < c.messages; ++i) EXPECT_EQ(reopened[i].Summarized, i < c.marked) << i;
  }
}

// The accented query needs case folding beyond ASCII, because ÉTÉ has to find été. Hits are
// expected in the order the messages were added.
TEST_F(ConversationStoreTest, SearchIgnoresCase) {
  auto s = NewConversationStore();
  auto m1 = s->Add("user", "an error occurred");
  s->Add("assistant", "all good");
  auto m3 = s->Add("assistant", "Another ERROR: l'été est chaud");
  struct Case {
    const char* query;
    std::vector<std::string> ids;
  } cases[] = {
      {"ERROR", {m1.ID, m3.ID}},
      {"ÉTÉ", {m3.ID}},
      {"missing", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> ids;
    for (const auto& r : s->Search(c.query)) ids.push_back(r.ID);
    EXPECT_EQ(ids, c.ids) << c.query;
  }
  // An empty query matches each message instead of none.
  auto all = s->Search("");
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2], (SearchResult{m3.ID, "assistant", m3.Content, m3.Time}));
}

TEST_F(ConversationStoreTest, ExportMarkdown) {
  {
    auto s = NewConversationStore();
    // An empty store exports no summary section. The export time changes from run to run, hence a
    // pattern instead of a fixed string.
    EXPECT_TRUE(RE2::FullMatch(s->ExportMarkdown(),
                               "# Conversation Export\n\nExporté le: \\d{4}-\\d\\d-\\d\\dT[^\n]+"
                               "\n\n## Messages\n\n"))
        << s->ExportMarkdown();
  }
  // Each message covers one formatting rule. The +01:00 time prints as written, 05:06, and is not
  // converted to UTC; fractional seconds are accepted and dropped; an invalid or empty time leaves
  // empty parentheses; a role without a label of its own, such as tool, prints its raw name.
  t::WriteFile(storePath(), R"({"messages":[
    {"id":"1","role":"user","content":"salut","time":"2026-03-04T05:06:07+01:00"},
    {"id":"2","role":"assistant","content":"bonjour","time":"2026-03-04T05:07:00.5Z"},
    {"id":"3","role":"system","content":"s","time":"not a time"},
    {"id":"4","role":"tool","content":"t","time":""}],
    "summary":"avant","created_at":"","updated_at":""})");
  auto s = NewConversationStore();
  std::string md = s->ExportMarkdown();
  // Cuts off the header with its changing export time. If the summary heading were absent, substr
  // would throw on npos and the test would fail.
  std::string body = md.substr(md.find("## Résumé"));
  EXPECT_EQ(body,
            "## Résumé\n\navant\n\n---\n\n## Messages\n\n"
            "### [1] 👤 Utilisateur (2026-03-04 05:06)\n\nsalut\n\n---\n\n"
            "### [2] 🤖 Assistant (2026-03-04 05:07)\n\nbonjour\n\n---\n\n"
            "### [3] ⚙️ Système ()\n\ns\n\n---\n\n"
            "### [4] tool ()\n\nt\n\n---\n\n");
}

// A null list counts as a valid empty conversation, so nothing is moved aside. The export then
// normalises it to an empty array and writes the absent created_at as an empty string.
TEST_F(ConversationStoreTest, NullMessagesLoadAsEmpty) {
  t::WriteFile(storePath(), R"({"messages":null})");
  auto s = NewConversationStore();
  EXPECT_TRUE(s->Get().empty());
  EXPECT_TRUE(asideFiles().empty());
  std::string exported = s->ExportJSON();
  EXPECT_NE(exported.find("\"messages\": []"), std::string::npos) << exported;
  EXPECT_NE(exported.find("\"created_at\": \"\""), std::string::npos) << exported;
  s->Add("user", "x");
  auto j = json::Parse(t::ReadFile(storePath()));
  ASSERT_TRUE(j);
  EXPECT_FALSE((*j)["updated_at"].get<std::string>().empty());
}

TEST_F(ConversationStoreTest, UnparsableFileIsMovedAside) {
  // The bodies cover broken syntax, a wrong type for messages, a top level that is not an object,
  // and arrays nested 70,000 deep, on which a parser that recurses once per level could exhaust
  // the stack.
  const std::string bodies[] = {"{not json", R"({"messages":"oops"})", "[1,2]",
                                R"({"messages":)" + std::string(70000, '[') +
                                    std::string(70000, ']') + "}"};
  for (const auto& body : bodies) {
    // Shortened because the last body is over 140,000 characters long and would flood a failure
    // report.
    SCOPED_TRACE(body.substr(0, 40));
    // Drops the previous case's copy so that the count of one below speaks for this body alone.
    for (const auto& p : asideFiles()) sfs::remove(p);
    t::WriteFile(storePath(), body);
    auto s = NewConversationStore();
    EXPECT_TRUE(s->Get().empty());
    auto aside = asideFiles();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(t::ReadFile(aside[0]), body);
    s->Add("user", "after");
    EXPECT_EQ(NewConversationStore()->Get().size(), 1u);
    // Read again after a save and a reopen, to show that later writes leave the set-aside copy
    // untouched.
    EXPECT_EQ(t::ReadFile(aside[0]), body);
  }
}

TEST_F(ConversationStoreTest, ClearEmptiesAndDeletesImagesInTheBackground) {
  sfs::path images = imagesDir();
  EXPECT_EQ(images, configDir() / "images");
  t::WriteFile(images / "a.png", "A");
  t::WriteFile(images / "b.jpg", "B");
  t::WriteFile(images / "keep.png", "K");
  t::WriteFile(configDir() / "outside.png", "O");

  auto s = NewConversationStore();
  s->AddWithImages("user", "x", {"a.png", "b.jpg"});
  // One name has no file behind it and the other climbs out of the images directory to a file that
  // does exist. Clear has to cope with the first and leave the second's target alone.
  s->AddWithImages("user", "y", {"gone.png", "../outside.png"});
  s->SetSummary("sum");
  s->Clear();

  EXPECT_TRUE(s->Get().empty());
  EXPECT_EQ(s->GetSummary(), "");
  auto j = json::Parse(t::ReadFile(storePath()));
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["messages"], json::Json::array());
  // An empty summary is left out of the file as a key, while the empty message list stays as an
  // array.
  EXPECT_FALSE(j->contains("summary"));

  // Deletion may still be running when Clear returns, so the test polls every 10 ms and gives up
  // after 10 seconds. Checking at once would make the result depend on timing.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while ((sfs::exists(images / "a.png") || sfs::exists(images / "b.jpg")) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(sfs::exists(images / "a.png"));
  EXPECT_FALSE(sfs::exists(images / "b.jpg"));
  EXPECT_TRUE(sfs::exists(images / "keep.png"));
  EXPECT_TRUE(sfs::exists(configDir() / "outside.png"));
}

TEST_F(ConversationStoreTest, ConcurrentAddsAreAllKept) {
  auto s = NewConversationStore();
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // The index is captured by value because the loop changes it while threads run. The store is
    // captured by reference, so the threads must be joined before it goes away.
    threads.emplace_back([&s, i] {
      for (int k = 0; k < 10; ++k) s->Add("user", std::to_string(i) + ":" + std::to_string(k));
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(s->Get().size(), 40u);
  // The file must hold all 4 × 10 messages too: a stale snapshot written last would lose some on
  // disk while memory still showed 40.
  EXPECT_EQ(NewConversationStore()->Get().size(), 40u);
}

}  // namespace
}  // namespace orvex::chat
