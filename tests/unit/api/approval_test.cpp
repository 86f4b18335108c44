// The approval policy in the chats: a streamed turn asks and waits for
// /api/chat/approve/{id}; the plain turn, with no one to ask, gets an error result; the
// Permissions routes refuse a rule that does not compile and tell what a command would meet.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "agent/audit.h"
#include "api/server.h"
#include "support/fake_provider.h"
#include "support/temp_home.h"
#include "unit/api/server_fixture.h"

namespace orvex::api {
namespace {

namespace t = orvex::testing;
namespace at = orvex::api::testing;
namespace fs = std::filesystem;

// A stream read while the handler writes it; with goneAfter set, every write fails once the
// stream holds that text (the browser went away).
class WatchedWriter : public http::ResponseRecorder {
 public:
  explicit WatchedWriter(std::string goneAfter = "") : goneAfter_(std::move(goneAfter)) {}
  // The marker is looked for before the new data is added, so the write that brings it succeeds
  // and the next one fails. With "approval_request" as marker, the test still sees the request
  // before the browser is gone.
  bool Write(std::string_view data) override {
    {
      std::lock_guard lock(mu_);
      if (!goneAfter_.empty() && seen_.find(goneAfter_) != std::string::npos) return false;
      seen_ += data;
    }
    // The lock is released first, so a woken reader can take it at once. The base recorder is
    // written outside the lock, which is why tests read body() only after joining the turn and use
    // Seen() before that.
    cv_.notify_all();
    return ResponseRecorder::Write(data);
  }
  // The predicate is checked before sleeping, so text that arrived earlier is found too. Gives
  // false after 20 seconds, so a turn that never asks fails the check and does not hang here.
  bool WaitFor(std::string_view text) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20),
                        [&] { return seen_.find(text) != std::string::npos; });
  }
  std::string Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::string goneAfter_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string seen_;
};

// Cuts the stream into its "data: " events. For "data: {}\n\n" the end is at 8, so the piece
// starts at 6 and is 8 - 0 - 6 = 2 long. Without a closing blank line, the rest of the stream is
// taken.
std::vector<json::Json> events(const std::string& stream) {
  std::vector<json::Json> out;
  for (std::size_t at = stream.find("data: "); at != std::string::npos;
       at = stream.find("data: ", at + 1)) {
    auto end = stream.find("\n\n", at);
    auto j = json::Parse(stream.substr(at + 6, end - at - 6));
    // An event that does not parse becomes a plain string, which contains no key, so eventOf
    // passes over it.
    out.push_back(j ? *j : json::Json("unparsable"));
  }
  return out;
}

// Gives the value from the first event with this key, or null if there is none. Tests compare with
// nullptr to show that no approval was asked for.
json::Json eventOf(const std::string& stream, const char* key) {
  for (const auto& e : events(stream)) {
    if (e.contains(key)) return e[key];
  }
  return nullptr;
}

class Approvals : public ::testing::Test {
 protected:
  // A turn whose model asks for `rm -r <dir>` on a folder outside the working folder.
  void scriptRemoval() {
    target_ = dir_.path() / "build";
    // A real folder, so its removal shows that the command ran. It is made again on each call
    // because an approved turn has deleted it.
    fs::create_directories(target_);
    command_ = "rm -r " + target_.string();
    std::string args = json::Encode(json::Json{{"command", command_}}, json::kCompact);
    // A turn takes two replies: the tool call, then the closing text once the tool's result is
    // back. A refused call uses both as well, so script one removal per turn.
    fake_.Push(t::FakeReply::ToolCalls({{"c1", "terminal", args}}));
    fake_.Push(t::FakeReply::Text("fini"));
  }
  // Starts the streamed turn and waits for its approval request.
  json::Json startTurn(WatchedWriter& w, std::thread& turn, const char* route = "/api/chat") {
    // ServeHTTP does not return while the approval is pending, so it runs on its own thread and
    // the test thread sends the answer. The thread holds w by reference: join it before w goes out
    // of scope.
    turn = std::thread([&w, route, this] {
      http::Request r("POST", route, R"({"message":"nettoie","stream":true})");
      s_->ServeHTTP(r, w);
    });
    EXPECT_TRUE(w.WaitFor("approval_request"));
    return eventOf(w.Seen(), "approval_request");
  }
  http::ResponseRecorder approve(const std::string& id, const json::Json& body) {
    return at::Serve(*s_, "POST", "/api/chat/approve/" + id, body.dump());
  }

  void SetUp() override {
    // A call that asks when the test does not expect it ends within a minute, not ten.
    ASSERT_TRUE(s_->UpdateConfig([](config::OrvexConfig& cfg) -> Status {
      // The third value is approval_timeout in seconds, which comes back as timeout_seconds in the
      // request.
      cfg.Permissions = permissions::Settings{{}, {}, 60};
      return Ok();
    }));
  }

  t::FakeProvider fake_;
  // Built from fake_, so it must be declared after it. It is then also destroyed first, while the
  // provider still exists.
  std::unique_ptr<Server> s_ = at::ServerWithFakeProvider(fake_);
  t::TempDir dir_;
  fs::path target_;
  std::string command_;
};

TEST_F(Approvals, StreamedTurnAsksAndDoesWhatTheAnswerSays) {
  struct Case {
    const char* name;
    json::Json reply;
    bool runs;
    const char* result;  // the tool result holds it
  };
  const Case cases[] = {
      {"deny", {{"decision", "deny"}}, false, "denied by the user"},
      {"allow once", {{"decision", "allow"}, {"remember", "once"}}, true, ""},
  };
  for (const auto& c : cases) {
    // Both cases share one server and one fake provider, so each scripts its own replies and puts
    // the folder back.
    scriptRemoval();
    WatchedWriter w;
    std::thread turn;
    json::Json req = startTurn(w, turn);
    ASSERT_TRUE(req.is_object()) << c.name;
    EXPECT_EQ(req["tool_call_id"], "c1");
    EXPECT_EQ(req["tool"], "terminal");
    EXPECT_EQ(req["kind"], "command");
    EXPECT_EQ(req["subject"], command_);
    EXPECT_EQ(req["rule"], "built-in: rm -r outside the working folder");
    // The suggestion is wider than the command: it keeps "rm -r" and replaces the folder with *.
    EXPECT_EQ(req["suggestion"], "rm -r *");
    EXPECT_EQ(req["timeout_seconds"], 60);
    // Nothing ran while the card waits.
    EXPECT_TRUE(fs::exists(target_)) << c.name;

    auto answered = approve(req["id"], c.reply);
    EXPECT_EQ(answered.status(), 200) << c.name << answered.body();
    // The folder, the body and the audit entry are final only once the handler has returned, so
    // every check on them comes after the join.
    turn.join();
    EXPECT_EQ(fs::exists(target_), !c.runs) << c.name;
    json::Json result = eventOf(w.body(), "tool_result");
    EXPECT_EQ(result["is_error"], !c.runs) << c.name;
    EXPECT_NE(result["content"].get<std::string>().find(c.result), std::string::npos)
        << result.dump();
    json::Json end = eventOf(w.body(), "approval_end");
    EXPECT_EQ(end["decision"], c.runs ? "allow" : "deny");
    EXPECT_EQ(end["by"], "user");
    // A second answer to the same approval is a conflict.
    EXPECT_EQ(approve(req["id"], c.reply).status(), 409) << c.name;

    // The newest entry comes first, so front() is this case's call even in the second round.
    auto audit = s_->AuditLog()->Recent().front();
    EXPECT_EQ(audit.Decision, "ask");
    EXPECT_EQ(audit.Rule, "built-in: rm -r outside the working folder");
    EXPECT_EQ(audit.DecidedBy, "user");
    EXPECT_EQ(audit.Outcome, c.runs ? "ok" : "denied");
  }
}

TEST_F(Approvals, AlwaysWritesTheRuleAndTheNextCallRunsUnasked) {
  scriptRemoval();
  WatchedWriter w;
  std::thread turn;
  json::Json req = startTurn(w, turn);
  // The pattern as the user edited it; one that does not compile is refused first.
  auto bad = approve(req["id"], {{"decision", "allow"}, {"remember", "always"}, {"pattern", "rm -r [x"}});
  // The position counts from 1: in "rm -r [x" the bracket is the seventh character. The refusal
  // leaves the approval pending, as the same id is accepted just below.
  EXPECT_EQ(bad.status(), 400);
  EXPECT_NE(bad.body().find("unterminated [ at position 7"), std::string::npos) << bad.body();
  // Narrower than the suggested "rm -r *": it covers what lies in this temporary folder, and so
  // the build folder of the second call.
  const std::string pattern = "rm -r " + dir_.str() + "/*";
  auto ok = approve(req["id"], {{"decision", "allow"}, {"remember", "always"}, {"pattern", pattern}});
  EXPECT_EQ(ok.status(), 200) << ok.body();
  turn.join();
  EXPECT_FALSE(fs::exists(target_));

  json::Json saved = at::BodyJSON(at::Serve(*s_, "GET", "/api/config/permissions"));
  EXPECT_EQ(saved["rules"],
            (json::Json{{{"decision", "allow"}, {"pattern", pattern}, {"tool", "terminal"}}}));
  // Loads the configuration apart from the running server, to show that the rule was saved and not
  // just held in memory.
  auto loaded = config::Load();
  ASSERT_TRUE(loaded);
  ASSERT_TRUE(loaded->Permissions);
  EXPECT_EQ(loaded->Permissions->Rules.size(), 1u);

  // The same command again: no card, it runs.
  scriptRemoval();
  // Served on the test thread, with no one to answer. If the call did ask, it would end at the 60
  // second deadline and the checks below would fail.
  auto plain = at::Serve(*s_, "POST", "/api/chat", R"({"message":"encore","stream":true})");
  EXPECT_EQ(eventOf(plain.body(), "approval_request"), nullptr) << plain.body();
  EXPECT_FALSE(fs::exists(target_));
}

TEST_F(Approvals, ConversationRememberAppliesToThatChatOnly) {
  scriptRemoval();
  WatchedWriter w;
  std::thread turn;
  json::Json req = startTurn(w, turn);
  // No pattern is sent here: the answer itself covers the same command when the main chat runs it
  // again.
  EXPECT_EQ(approve(req["id"], {{"decision", "allow"}, {"remember", "conversation"}}).status(), 200);
  turn.join();
  scriptRemoval();
  auto again = at::Serve(*s_, "POST", "/api/chat", R"({"message":"encore","stream":true})");
  EXPECT_EQ(eventOf(again.body(), "approval_request"), nullptr);
  EXPECT_FALSE(fs::exists(target_));
  // The shell chat still asks; clearing the main chat forgets.
  at::Serve(*s_, "POST", "/api/chat/clear");
  scriptRemoval();
  WatchedWriter w2;
  std::thread turn2;
  // Same command on the same server, but from the shell chat: startTurn has to see a new request,
  // so the main chat's approval did not carry over.
  json::Json req2 = startTurn(w2, turn2, "/api/shell/chat");
  EXPECT_EQ(approve(req2["id"], {{"decision", "deny"}}).status(), 200);
  turn2.join();
  EXPECT_TRUE(fs::exists(target_));
}

TEST_F(Approvals, RouteRefusesBadAnswers) {
  scriptRemoval();
  WatchedWriter w;
  std::thread turn;
  json::Json req = startTurn(w, turn, "/api/shell/chat");
  std::string id = req["id"];
  struct Case {
    std::string id;
    json::Json body;
    int status;
  };
  // An unknown id is 404 and an unusable answer 400. "ask" is valid as a rule's decision but not
  // as an answer. The last case names the main conversation for an approval raised in the shell
  // chat, hence 403.
  const Case cases[] = {
      {"ap-unknown", {{"decision", "allow"}}, 404},
      {id, {{"decision", "maybe"}}, 400},
      {id, {{"decision", "ask"}}, 400},
      {id, {{"decision", "allow"}, {"remember", "forever"}}, 400},
      {id, {{"decision", "allow"}, {"conversation", "main"}}, 403},
  };
  for (const auto& c : cases) {
    auto r = approve(c.id, c.body);
    EXPECT_EQ(r.status(), c.status) << c.body.dump() << r.body();
  }
  EXPECT_EQ(at::Serve(*s_, "GET", "/api/chat/approve/" + id).status(), 405);
  // Still pending after every refusal: the right answer goes through once.
  EXPECT_EQ(approve(id, {{"decision", "deny"}, {"conversation", "shell"}}).status(), 200);
  // Once answered, the id is closed: even a different decision gets 409, and the folder stays.
  EXPECT_EQ(approve(id, {{"decision", "allow"}}).status(), 409);
  turn.join();
  EXPECT_TRUE(fs::exists(target_));
}

TEST_F(Approvals, EndsWithoutRunningWhenNoOneAnswers) {
  struct Case {
    const char* name;
    const char* goneAfter;  // the browser leaves once the stream holds it
    int64_t timeout;        // approval_timeout in seconds
    const char* by;
  };
  // The first case keeps the 60 second timeout, so the quick end comes from the failed writes. The
  // second never fails a write and lets one second run out.
  const Case cases[] = {
      {"browser gone", "approval_request", 60, "disconnected"},
      {"deadline", "", 1, "timeout"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(s_->UpdateConfig([&](config::OrvexConfig& cfg) -> Status {
      cfg.Permissions = permissions::Settings{{}, {}, c.timeout};
      return Ok();
    }));
    scriptRemoval();
    // The request itself still gets through, so startTurn can read its id. Writes after it fail,
    // and the wait ends as "disconnected".
    WatchedWriter w(c.goneAfter);
    std::thread turn;
    json::Json req = startTurn(w, turn);
    turn.join();
    EXPECT_TRUE(fs::exists(target_)) << c.name;
    // The approval was dropped: a late answer finds it closed.
    EXPECT_EQ(approve(req["id"], {{"decision", "allow"}}).status(), 409) << c.name;
    auto audit = s_->AuditLog()->Recent().front();
    EXPECT_EQ(audit.DecidedBy, c.by) << c.name;
    EXPECT_EQ(audit.Outcome, "denied") << c.name;
  }
}

TEST_F(Approvals, StopEndsTheWait) {
  scriptRemoval();
  WatchedWriter w;
  std::thread turn;
  startTurn(w, turn);
  // Sent from the test thread while the turn waits. It must end the wait without an answer, long
  // before the deadline, and leave the folder in place.
  EXPECT_EQ(at::BodyJSON(at::Serve(*s_, "POST", "/api/chat/stop"))["stopped"], 1);
  turn.join();
  EXPECT_TRUE(fs::exists(target_));
  EXPECT_EQ(eventOf(w.body(), "approval_end")["by"], "stopped");
}

TEST_F(Approvals, PlainTurnGetsAnErrorResultSayingWhatNeedsApproval) {
  scriptRemoval();
  auto r = at::Serve(*s_, "POST", "/api/chat", R"({"message":"nettoie"})");
  EXPECT_EQ(r.status(), 200) << r.body();
  EXPECT_TRUE(fs::exists(target_));
  auto requests = fake_.Requests();
  // The first request carries the user's message, the second the tool's result. The size is
  // asserted because requests[1] is read next.
  ASSERT_EQ(requests.size(), 2u);
  // What went back to the model as the tool's result.
  json::Json sent = json::Json::parse(requests[1].body);
  // The content is searched in its dumped form, which works whether it is a string or a list of
  // parts. Dumping escapes quotes, so the texts looked for have none.
  std::string result = sent["messages"].back()["content"].dump();
  EXPECT_NE(result.find("needs approval: terminal command"), std::string::npos) << result;
  EXPECT_NE(result.find("built-in: rm -r outside the working folder"), std::string::npos);
  EXPECT_EQ(s_->AuditLog()->Recent().front().DecidedBy, "no one to ask");
}

TEST_F(Approvals, PermissionsRoutes) {
  auto bad = at::Serve(*s_, "PUT", "/api/config/permissions",
                       R"({"rules":[{"tool":"terminal","pattern":"git push *","decision":"deny"},
                                    {"tool":"terminal","pattern":"npm run [x","decision":"allow"}]})");
  EXPECT_EQ(bad.status(), 400);
  // Rules are counted from 0, so rules[1] is the second one, and the bracket is the ninth
  // character of its pattern.
  EXPECT_EQ(at::BodyJSON(bad)["error"],
            "permissions.rules[1].pattern: unterminated [ at position 9");
  auto loaded = config::Load();
  ASSERT_TRUE(loaded);
  ASSERT_TRUE(loaded->Permissions);
  // The first rule was valid, yet it is not kept either: one bad rule refuses the whole update.
  EXPECT_TRUE(loaded->Permissions->Rules.empty()) << "nothing written";

  auto ok = at::Serve(*s_, "PUT", "/api/config/permissions",
                      R"({"tools":{"web_fetch":"ask"},"rules":[{"tool":"terminal","pattern":"git push *","decision":"deny"}]})");
  EXPECT_EQ(ok.status(), 200) << ok.body();
  EXPECT_EQ(at::BodyJSON(ok)["rules"].size(), 1u);

  struct Case {
    std::string body;
    const char* decision;
    const char* rule;
  };
  // The first command is judged by its parts: "git status" alone would not match, but "git push
  // origin main" meets the deny rule. The web_fetch answer comes from the "tools" entry saved
  // above, not from a rule.
  const Case cases[] = {
      {R"({"command":"git status && git push origin main"})", "deny", "deny terminal \"git push *\""},
      {R"({"command":"ls"})", "allow", "default: terminal allow"},
      {R"({"tool":"web_fetch","args":{"url":"https://example.org"}})", "ask", "default: web_fetch ask"},
  };
  for (const auto& c : cases) {
    json::Json v = at::BodyJSON(at::Serve(*s_, "POST", "/api/config/permissions/check", c.body));
    EXPECT_EQ(v["decision"], c.decision) << c.body;
    EXPECT_EQ(v["rule"], c.rule) << c.body;
  }
}

}  // namespace
}  // namespace orvex::api
