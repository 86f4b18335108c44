// History in pages, for the main and the shell conversations, and the find in the main one.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "api/server.h"
#include "chat/conversation_store.h"
#include "chat/shell.h"
#include "unit/api/server_fixture.h"
#include "support/fake_provider.h"

namespace orvex::api {
namespace {

namespace at = orvex::api::testing;

// One row per conversation, so that the same paging checks run against both endpoints.
struct Conv {
  const char* name;
  std::string path;
  // Adds a message and gives its id.
  std::function<std::string(Server&, const std::string& text)> add;
};

// The add functions take the server as an argument instead of capturing it, because the tests make
// a new server for each row.
std::vector<Conv> conversations() {
  return {
      {"main", "/api/chat/history",
       [](Server& s, const std::string& text) { return s.Conversations().Add("user", text).ID; }},
      {"shell", "/api/shell/chat/history",
       [](Server& s, const std::string& text) {
         // Shell ids have millisecond precision: distinct ids need distinct milliseconds.
         std::this_thread::sleep_for(std::chrono::milliseconds(2));
         return s.ShellConversations().Add("user", text).ID;
       }},
  };
}

// h is const, so "messages" must be present: a const lookup in the JSON library neither adds nor
// reports a missing key.
std::vector<std::string> contents(const json::Json& h) {
  std::vector<std::string> out;
  for (const auto& m : h["messages"]) out.push_back(m["content"]);
  return out;
}

class HistoryPaging : public ::testing::Test {
 protected:
  // Belongs to the fixture so that it outlives the servers, which are locals of the test bodies.
  orvex::testing::FakeProvider fake_;
};

// "before" is exclusive, and a page holds the newest messages older than it, listed oldest first.
// With limit=3 and before=m4 the page is m1 to m3 and m0 remains, so has_more is true; with
// before=m3 it is m0 to m2 and nothing remains, so has_more is false.
TEST_F(HistoryPaging, PagesGoBackFromTheNewestMessage) {
  for (const auto& c : conversations()) {
    SCOPED_TRACE(c.name);
    auto s = at::ServerWithFakeProvider(fake_);
    std::vector<std::string> ids;
    // Keeps ids[i] as the id of message "m" + i, which the queries below depend on.
    for (int i = 0; i < 7; ++i) ids.push_back(c.add(*s, "m" + std::to_string(i)));

    struct Case {
      std::string query;
      std::vector<std::string> want;
      bool more;
    };
    // The edges matter most: limit=7 equals the number of messages and must not claim more, and
    // paging before the oldest message gives an empty page, not an error.
    const Case cases[] = {
        {"limit=3", {"m4", "m5", "m6"}, true},
        {"limit=3&before=" + ids[4], {"m1", "m2", "m3"}, true},
        {"limit=3&before=" + ids[3], {"m0", "m1", "m2"}, false},
        {"limit=500&before=" + ids[1], {"m0"}, false},
        {"before=" + ids[0], {}, false},
        {"limit=7", {"m0", "m1", "m2", "m3", "m4", "m5", "m6"}, false},
        {"before=" + ids[6], {"m0", "m1", "m2", "m3", "m4", "m5"}, false},
    };
    for (const auto& k : cases) {
      SCOPED_TRACE(k.query);
      auto w = at::Serve(*s, "GET", c.path + "?" + k.query);
      ASSERT_EQ(w.status(), 200) << w.body();
      auto h = at::BodyJSON(w);
      EXPECT_EQ(contents(h), k.want);
      EXPECT_EQ(h["has_more"], k.more);
      EXPECT_TRUE(h.contains("tokens"));
      EXPECT_TRUE(h.contains("max_tokens"));
    }
    // Without parameters: every message and no paging field, as before.
    auto all = at::BodyJSON(at::Serve(*s, "GET", c.path));
    EXPECT_EQ(all["messages"].size(), 7u);
    EXPECT_FALSE(all.contains("has_more"));
  }
}

// Two kinds of refusal: 400 for a value that cannot be used, 404 for a well-formed id this
// conversation does not hold. The limit runs from 1 to 500, so 0 and 501 fail while 1 and 500
// pass. Parsing is strict: a plus sign, a leading space (%20), a fraction, an empty value or one
// too large for an integer is refused, not trimmed or clamped.
TEST_F(HistoryPaging, BadParametersAndUnknownIds) {
  for (const auto& c : conversations()) {
    SCOPED_TRACE(c.name);
    auto s = at::ServerWithFakeProvider(fake_);
    c.add(*s, "kept");
    // A message of another conversation: its id means nothing here.
    std::string foreign = c.path == "/api/chat/history"
                              ? s->ShellConversations().Add("user", "x").ID
                              : s->Conversations().Add("user", "x").ID;
    struct Case {
      std::string query;
      int status;
    };
    const Case cases[] = {
        {"limit=0", 400},       {"limit=-1", 400},         {"limit=501", 400},
        {"limit=abc", 400},     {"limit=", 400},           {"limit=1.5", 400},
        {"limit=+3", 400},      {"limit=%203", 400},       {"limit=99999999999999999999999", 400},
        {"before=", 400},       {"limit=2&before=nope", 404}, {"before=" + foreign, 404},
        {"limit=500", 200},     {"limit=1", 200},
    };
    for (const auto& k : cases) {
      SCOPED_TRACE(k.query);
      auto w = at::Serve(*s, "GET", c.path + "?" + k.query);
      EXPECT_EQ(w.status(), k.status) << w.body();
      if (k.status != 200) {
        EXPECT_TRUE(at::BodyJSON(w).contains("error")) << w.body();
      }
    }
  }
}

// The match ignores both case and accents: the query "café", sent percent-encoded, finds "CAFÉ"
// and "cafe". The snippet must keep the original spelling, not the folded text used for matching.
TEST_F(HistoryPaging, FindGivesMatchingMessagesInOrder) {
  auto s = at::ServerWithFakeProvider(fake_);
  auto& store = s->Conversations();
  std::string a = store.Add("user", "Le CAFÉ est prêt").ID;
  store.Add("assistant", "rien ici");
  std::string b = store.Add("assistant", "un cafe, merci").ID;

  auto w = at::Serve(*s, "GET", "/api/chat/find?q=caf%C3%A9");
  ASSERT_EQ(w.status(), 200) << w.body();
  auto h = at::BodyJSON(w);
  EXPECT_EQ(h["count"], 2);
  EXPECT_EQ(h["truncated"], false);
  ASSERT_EQ(h["results"].size(), 2u);
  EXPECT_EQ(h["results"][0]["id"], a);
  EXPECT_EQ(h["results"][0]["snippet"], "Le CAFÉ est prêt");
  EXPECT_EQ(h["results"][1]["id"], b);
  EXPECT_EQ(h["results"][1]["role"], "assistant");

  // Position 1 is just after the opening brace, so this also requires "count" to be the first key.
  EXPECT_EQ(at::Serve(*s, "GET", "/api/chat/find?q=absent").body().find("\"count\":0"),
            1u);
  EXPECT_EQ(at::Serve(*s, "GET", "/api/chat/find").status(), 400);
}

TEST_F(HistoryPaging, FindCountsBeyondTheListedResults) {
  auto s = at::ServerWithFakeProvider(fake_);
  // Five messages more than the listing may hold: "count" must give the full total while "results"
  // stops at the limit and "truncated" is set.
  for (std::size_t i = 0; i < chat::kMaxFindResults + 5; ++i) s->Conversations().Add("user", "x needle");
  auto h = at::BodyJSON(at::Serve(*s, "GET", "/api/chat/find?q=NEEDLE"));
  EXPECT_EQ(h["count"], chat::kMaxFindResults + 5);
  EXPECT_EQ(h["results"].size(), chat::kMaxFindResults);
  EXPECT_EQ(h["truncated"], true);
}

}  // namespace
}  // namespace orvex::api
