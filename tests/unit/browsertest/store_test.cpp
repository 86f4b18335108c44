// The store's tokens and sessions, a session's console and pending commands, and the
// page messages, without sockets: pages are fakes that record what they are sent.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/base64.h"
#include "base/json.h"
#include "base/timeutil.h"
#include "browsertest/browsertest.h"
#include "browsertest/browsertest_internal.h"
#include "support/temp_home.h"

namespace orvex::browsertest {
namespace {

namespace t = orvex::testing;
using namespace std::chrono_literals;

// A page that records what it is sent and whether it was closed.
class fakePage : public PageConn {
 public:
  // Refuses messages once closed, as a lost connection would; SendFailsOnAClosedPage depends on
  // that false.
  bool Send(std::string message) override {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    sent_.push_back(std::move(message));
    return true;
  }
  void Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  // Returns a copy made under the lock, so the caller can read it while other threads send.
  std::vector<std::string> sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  mutable std::mutex mu_;
  bool closed_ = false;
  std::vector<std::string> sent_;
};

// A clock the test moves.
struct fakeClock {
  // Stands still until a test adds to it, so expiry can be checked to the minute without sleeping.
  Clock::time_point now = t::LocalTime(2026, 12, 30, 10, 0, 0);
  // The function keeps a pointer to this clock and reads it at each call. The clock must therefore
  // outlive the store, which is why tests declare it first.
  std::function<Clock::time_point()> fn() {
    return [this] { return now; };
  }
};

TEST(BridgeTokens, IssueUseRenewExpire) {
  // Each step moves the clock by `after` and then presents the token.
  struct Step {
    // Counted from the step before, not from the issue of the token.
    std::chrono::minutes after;
    bool valid;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"fresh", {{0min, true}}},
      {"used again at once", {{0min, true}, {0min, true}}},
      {"59 minutes idle", {{59min, true}}},
      {"59 then 60 minutes: each use renews", {{59min, true}, {60min, true}}},
      {"61 minutes idle", {{61min, false}}},
      {"refused once expired, also later", {{61min, false}, {0min, false}}},
      {"used, then idle too long", {{30min, true}, {61min, false}}},
  };
  for (const auto& c : cases) {
    fakeClock clock;
    BrowserTestStore store({.now = clock.fn()});
    std::string token = store.IssueToken();
    for (const auto& s : c.steps) {
      // In the case of 59 then 60 minutes the second use comes 119 minutes after issue and still
      // passes, because the first use restarted the hour. Exactly 60 minutes idle is still valid;
      // 61 is not.
      clock.now += s.after;
      EXPECT_EQ(store.ConsumeToken(token), s.valid) << c.name;
    }
  }
}

TEST(BridgeTokens, ShapeUnknownAndForgotten) {
  fakeClock clock;
  BrowserTestStore store({.now = clock.fn()});
  std::string a = store.IssueToken();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
  EXPECT_NE(store.IssueToken(), a);
  EXPECT_FALSE(store.ConsumeToken(""));
  EXPECT_FALSE(store.ConsumeToken("0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(store.ConsumeToken(a.substr(0, 31)));
  // The three refused strings neither add nor remove anything: the two issued tokens remain.
  EXPECT_EQ(store.TokenCount(), 2u);

  // Issuing forgets the tokens idle for more than an hour; a refused one is forgotten too.
  clock.now += 61min;
  std::string c = store.IssueToken();
  // Both earlier tokens were 61 minutes idle when this one was issued, so only the new one is
  // left.
  EXPECT_EQ(store.TokenCount(), 1u);
  EXPECT_TRUE(store.ConsumeToken(c));
  clock.now += 2h;
  EXPECT_FALSE(store.ConsumeToken(c));
  // The refusal itself removed the token; nothing was issued in between to clear it out.
  EXPECT_EQ(store.TokenCount(), 0u);

  // Tokens live in memory: a store made anew (a restarted server) knows none.
  BrowserTestStore restarted({.now = clock.fn()});
  EXPECT_FALSE(restarted.ConsumeToken(a));
}

TEST(BridgeSessions, RegisterPickListEvict) {
  fakeClock clock;
  BrowserTestStore store({.now = clock.fn()});
  EXPECT_FALSE(store.HasSessions());
  EXPECT_EQ(store.Pick(""), nullptr);

  std::vector<std::shared_ptr<fakePage>> pages;
  std::vector<std::string> ids;
  // Registers one page more than kMaxSessions. The clock moves only on every second turn, so
  // neighbouring pages share a second and time alone cannot order them.
  for (int i = 0; i < 17; ++i) {
    pages.push_back(std::make_shared<fakePage>());
    auto s = store.NewSession("http://app/" + std::to_string(i), "t" + std::to_string(i),
                              pages.back());
    EXPECT_EQ(s->ID().size(), 16u);
    ids.push_back(s->ID());
    // Two pages in the same second: registration order decides.
    if (i % 2 == 0) clock.now += 1s;
    store.Register(s);
  }
  // The 17th closed and removed the first.
  EXPECT_TRUE(pages[0]->closed());
  EXPECT_EQ(store.Get(ids[0]), nullptr);
  for (int i = 1; i < 17; ++i) EXPECT_FALSE(pages[i]->closed()) << i;

  auto list = store.List();
  ASSERT_EQ(list.size(), kMaxSessions);
  // The list runs from the oldest registration to the newest, with the evicted first page gone.
  EXPECT_EQ(list.front().ID, ids[1]);
  EXPECT_EQ(list.back().ID, ids[16]);
  EXPECT_EQ(list.back().URL, "http://app/16");
  EXPECT_EQ(list.back().Title, "t16");
  auto j = json::ToJson(list.front());
  // Checks that id is the first key of the encoded object, so the order of the fields matters and
  // not just their presence.
  EXPECT_EQ(json::Encode(j).substr(0, 7), "{\"id\":\"");
  EXPECT_TRUE(j.contains("connected_at"));

  // An empty id picks the newest session, while an unknown id gives nullptr and does not fall back
  // to the newest.
  EXPECT_EQ(store.Pick("")->ID(), ids[16]);
  EXPECT_EQ(store.Pick(ids[3])->ID(), ids[3]);
  EXPECT_EQ(store.Pick("nope"), nullptr);

  // Removing a session also closes its page, and the default pick moves on to the next newest.
  store.Remove(ids[16]);
  EXPECT_TRUE(pages[16]->closed());
  EXPECT_EQ(store.Pick("")->ID(), ids[15]);
  store.Remove(ids[16]);  // gone already: nothing happens
  EXPECT_EQ(store.List().size(), kMaxSessions - 1);
}

TEST(BridgeSession, ConsoleKeepsTheLast200AndCutsLongLines) {
  BrowserTestSession s("id", "u", "t", std::make_shared<fakePage>(), Clock::now());
  // Taken before the first line, so that later marks can be compared with it.
  std::uint64_t start = s.ConsoleMark();
  for (int i = 0; i < 250; ++i) s.AppendConsole("log", "line " + std::to_string(i));
  auto all = s.SnapshotConsole();
  ASSERT_EQ(all.size(), kMaxConsole);
  EXPECT_EQ(all.front().Message, "line 50");
  EXPECT_EQ(all.back().Message, "line 249");
  // The mark keeps counting once the list is full.
  std::uint64_t mark = s.ConsoleMark();
  // The mark counts lines ever appended, not lines held: 250 here, though the list stops at 200. A
  // mark based on the list size would stand still once the list is full and miss new lines.
  EXPECT_EQ(mark - start, 250u);
  EXPECT_TRUE(s.ConsoleSince(mark).empty());
  s.AppendConsole("warn", "after");
  auto delta = s.ConsoleSince(mark);
  ASSERT_EQ(delta.size(), 1u);
  EXPECT_EQ(delta[0].Level, "warn");
  // The start mark now lies 251 lines back, beyond what is kept. The answer is then whatever
  // remains, not an error.
  EXPECT_EQ(s.ConsoleSince(start).size(), kMaxConsole);

  // A line, level or URL past its bound is cut on a character boundary.
  std::string euros;
  // Each euro sign takes three bytes, so a cut at an arbitrary byte could split one.
  for (int i = 0; i < 5000; ++i) euros += "\xE2\x82\xAC";  // 15,000 bytes
  s.AppendConsole(std::string(100, 'L'), euros);
  auto last = s.SnapshotConsole().back();
  // The extra 3 is the size of the ellipsis in UTF-8. The text may come out shorter, since the cut
  // steps back to a whole character.
  EXPECT_LE(last.Message.size(), kMaxText + 3);
  EXPECT_TRUE(last.Message.ends_with("…"));
  // Looks for the escaped replacement character, the usual trace of a character cut in half.
  EXPECT_TRUE(json::Encode(json::Json(last.Message)).find("\\ufffd") == std::string::npos);
  // The level is plain ASCII, so the cut falls exactly on the bound and the size can be compared
  // for equality.
  EXPECT_EQ(last.Level.size(), kMaxLevel + 3);
  Clock::time_point parsed;
  EXPECT_TRUE(timeutil::ParseRFC3339(last.Time, parsed)) << last.Time;
  s.SetURL(std::string(1 << 20, 'u'));
  EXPECT_LE(s.URL().size(), kMaxText + 3);
}

// A page that answers each command from its own thread after a delay.
class answeringPage : public PageConn {
 public:
  explicit answeringPage(std::chrono::milliseconds delay) : delay_(delay) {}
  // The reply threads use this object's members, so they must end before it goes.
  ~answeringPage() override {
    for (auto& t : threads_) t.join();
  }
  // Not owned. It must be set before the first Send, because the reply thread follows it without a
  // check.
  BrowserTestSession* session = nullptr;
  bool Send(std::string message) override {
    auto cmd = json::Parse(message);
    if (!cmd) return false;
    last_ = *cmd;
    std::string id = (*cmd)["id"];
    // Answers from another thread so that the delay uses up the session's waiting time and not the
    // time of this call.
    threads_.emplace_back([this, id] {
      std::this_thread::sleep_for(delay_);
      // Deliver tells whether a command was still waiting for this id; the test compares that with
      // the expected outcome.
      delivered_ = session->Deliver(id, R"({"ok":true})");
    });
    return true;
  }
  void Close() override {}
  json::Json last_;
  // Atomic because the reply thread writes it and the test's thread reads it.
  std::atomic<bool> delivered_{false};

 private:
  std::chrono::milliseconds delay_;
  std::vector<std::thread> threads_;
};

TEST(BridgeSession, SendWaitsForItsReplyAndDropsLateOnes) {
  struct Case {
    const char* name;
    std::chrono::milliseconds delay;
    bool cancel;
    std::string error;  // "" when the reply arrives
  } cases[] = {
      {"reply in time", 10ms, false, ""},
      {"late reply", 400ms, false, "browser session did not reply within 150ms"},
      {"cancelled", 400ms, true, "cancelled"},
  };
  for (const auto& c : cases) {
    answeringPage page(c.delay);
    // The page lives on the stack, so the pointer gets a deleter that does nothing.
    auto conn = std::shared_ptr<PageConn>(&page, [](PageConn*) {});
    // The last argument is the reply timeout. A delay of 10ms falls within 150ms and one of 400ms
    // outside it. The session is destroyed before the page, so a reply thread must have finished
    // with it by the end of the case.
    BrowserTestSession s("id", "u", "t", conn, Clock::now(), 150ms);
    page.session = &s;
    std::stop_source stop;
    std::thread canceller;
    if (c.cancel) {
      // Cancels after 30ms, well before both the 150ms timeout and the reply at 400ms.
      canceller = std::thread([&] {
        std::this_thread::sleep_for(30ms);
        stop.request_stop();
      });
    }
    auto start = std::chrono::steady_clock::now();
    auto r = s.Send("eval", json::Json{{"expr", "1"}}, stop.get_token());
    auto took = std::chrono::steady_clock::now() - start;
    // Joined before any ASSERT: a failed one returns from the test, and destroying a thread that
    // is still joinable ends the process.
    if (canceller.joinable()) canceller.join();
    EXPECT_EQ(page.last_["action"], "eval") << c.name;
    EXPECT_EQ(page.last_["params"]["expr"], "1") << c.name;
    EXPECT_EQ(page.last_["id"].get<std::string>().size(), 16u);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(*r, R"({"ok":true})");
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.error);
      if (c.cancel) {
        // Shows that the stop request ended the wait: running into the timeout would have taken at
        // least 150ms.
        EXPECT_LT(took, 140ms) << c.name;
      }
    }
    // The waiting entry must be gone after a timeout or a cancel as well as after a reply, or
    // abandoned commands would pile up.
    EXPECT_EQ(s.PendingCount(), 0u) << c.name;
    // Wait for the page's thread: a reply that comes late finds nobody and is dropped.
    std::this_thread::sleep_for(c.delay + 50ms);
    // In the late case the wait ends at 150ms and the reply comes at 400ms, so Deliver finds no
    // command with its id and returns false.
    EXPECT_EQ(page.delivered_.load(), c.error.empty()) << c.name;
  }
}

TEST(BridgeSession, SendFailsOnAClosedPage) {
  auto page = std::make_shared<fakePage>();
  BrowserTestSession s("id", "u", "t", page, Clock::now(), 5s);
  page->Close();
  // The failed write is reported at once; the message is that of the write, not of the 5s timeout.
  auto r = s.Send("click", json::Json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "write: connection closed");
  // The command that could not be sent leaves nothing waiting for a reply.
  EXPECT_EQ(s.PendingCount(), 0u);
}

TEST(BridgePageMessages, EachTypeAndWhatIsIgnored) {
  auto page = std::make_shared<fakePage>();
  BrowserTestSession s("id", "http://a/", "T", page, Clock::now(), 5s);
  // The cases share one session and run in order, so the counts and the URL build up from row to
  // row. An ignored message shows as a row with the same values as the one before.
  struct Case {
    std::string message;
    std::size_t console;  // entries after the message
    std::string url;
    std::size_t sent;  // messages sent to the page so far
  } cases[] = {
      {R"({"type":"console","level":"error","text":"boom"})", 1, "http://a/", 0},
      {R"({"type":"url_change","url":"http://a/next"})", 1, "http://a/next", 0},
      {R"({"type":"ping"})", 1, "http://a/next", 1},
      // Ignored: other types, other shapes, not JSON at all.
      {R"({"type":"hello","url":"http://evil/"})", 1, "http://a/next", 1},
      {R"({"type":"url_change","url":7})", 1, "http://a/next", 1},
      {R"({"type":"console","level":"log","text":{"a":1}})", 1, "http://a/next", 1},
      {R"([1,2])", 1, "http://a/next", 1},
      {"not json", 1, "http://a/next", 1},
      {R"({"type":"reply","id":"none","data":1})", 1, "http://a/next", 1},
      // A missing text field is an empty one.
      {R"({"type":"console","level":"log"})", 2, "http://a/next", 1},
  };
  for (const auto& c : cases) {
    handlePageMessage(s, c.message);
    EXPECT_EQ(s.SnapshotConsole().size(), c.console) << c.message;
    EXPECT_EQ(s.URL(), c.url) << c.message;
    EXPECT_EQ(page->sent().size(), c.sent) << c.message;
  }
  // The ping is the one message the page got an answer to.
  EXPECT_EQ(page->sent().back(), R"({"type":"pong"})");
  EXPECT_EQ(s.SnapshotConsole()[0].Level, "error");
  EXPECT_EQ(s.SnapshotConsole()[0].Message, "boom");
}

TEST(BridgePageMessages, ReplyReachesItsCommandKeepingItsKeyOrder) {
  // Replies from inside Send, before the session has begun to wait. This works only if the command
  // is entered as pending before it is sent; entering it afterwards would lose the reply and end
  // in a timeout.
  struct relay : PageConn {
    BrowserTestSession* s = nullptr;
    bool Send(std::string message) override {
      std::string id = (*json::Parse(message))["id"];
      handlePageMessage(*s, R"({"type":"reply","id":")" + id + R"(","data":{"z":1,"a":[true]}})");
      return true;
    }
    void Close() override {}
  } page;
  BrowserTestSession s("id", "u", "t", std::shared_ptr<PageConn>(&page, [](PageConn*) {}),
                       Clock::now(), 5s);
  page.s = &s;
  auto r = s.Send("eval", json::Json::object());
  ASSERT_TRUE(r);
  // The data keeps the page's own key order, with z before a; a sorted object would turn them
  // round.
  EXPECT_EQ(*r, R"({"z":1,"a":[true]})");
}

TEST(BridgeScreenshots, FileNamesAreOnePlainComponent) {
  // Letters, digits, dots, dashes and underscores come through in these rows, while slashes,
  // backslashes, spaces and the bytes of accented letters are dropped without a substitute. A name
  // can end up empty, as "/" does.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"shot", "shot"},
      {"../x y", "..xy"},
      {"a/b\\c", "abc"},
      {"été-1_2.x", "t-1_2.x"},
      {"/", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeFilename(c.in), c.out) << c.in;
}

TEST(BridgeScreenshots, SaveReplyOrSayWhy) {
  t::TempDir dir;
  // Has the PNG signature but no image behind it: the bytes are stored as decoded, without being
  // checked as a picture.
  std::string png = "\x89PNG\r\n\x1a\nbytes";
  std::string good = "data:image/png;base64," + base64::Encode(png);
  // Gives the default name 20261231-040506.png when the filename is empty. It is local time, so
  // the result does not depend on the machine's zone.
  Clock::time_point now = t::LocalTime(2026, 12, 31, 4, 5, 6);
  struct Case {
    std::string reply, filename;
    // Compared as a prefix, since messages such as "base64: " go on with a detail that the test
    // leaves open.
    std::string error;  // "" on success
    std::string file;   // the name written
  } cases[] = {
      {R"({"ok":true,"data_url":")" + good + "\"}", "", "", "20261231-040506.png"},
      {R"({"ok":true,"data_url":")" + good + "\"}", "../x y", "", "..xy.png"},
      {R"({"ok":false,"error":"selector not found"})", "", "snippet: selector not found", ""},
      {R"({"ok":false})", "", "snippet returned ok=false", ""},
      {R"({"ok":true,"data_url":"data:image/jpeg;base64,AAAA"})", "", "unexpected data URL prefix",
       ""},
      {R"({"ok":true,"data_url":"data:image/png;base64,@@"})", "", "base64: ", ""},
      {"nope", "", "invalid reply: ", ""},
      {R"({"ok":"yes"})", "", "invalid reply: ", ""},
  };
  for (const auto& c : cases) {
    // The shots directory does not exist before the first good reply, so saving has to create it.
    auto r = saveScreenshot(c.reply, c.filename, dir.str() + "/shots", now);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.reply << ": " << r.error().message();
      EXPECT_EQ(*r, dir.str() + "/shots/" + c.file);
      EXPECT_EQ(t::ReadFile(*r), png);
      auto perms = std::filesystem::status(*r).permissions();
      // Masked to the permission bits and compared exactly, so an extra or a missing bit fails.
      EXPECT_EQ(perms & std::filesystem::perms::all,
                std::filesystem::perms(0644));
    } else {
      ASSERT_FALSE(r) << c.reply;
      EXPECT_EQ(r.error().message().rfind(c.error, 0), 0u) << r.error().message();
    }
  }
  // Only the two good replies wrote a file.
  std::size_t files = 0;
  // Counts whatever lies in the directory, so a file left behind by a failed reply would show up
  // here.
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path() / "shots")) ++files;
  EXPECT_EQ(files, 2u);
}

}  // namespace
}  // namespace orvex::browsertest
