/*
 * Checks the shell chat at three levels: the choice of messages that fit the token budget, the
 * assembly of the system prompt, and the HTTP handlers for chat, history and clear. The first two
 * call the chat functions directly. Handler tests queue replies on a fake provider, send a request
 * through a real Server, then compare the response with what was stored, what usage was charged
 * and what the provider was sent. The conversation lives in a JSON file in the config directory,
 * so a test can seed that file before it creates its server. Token figures rest on an estimate of
 * one token per four characters.
 */
#include "chat/shell.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>

#include "chat/engine.h"
#include "api/server.h"
#include "chat/analysis.h"
#include "chat/context.h"
#include "base/timeutil.h"
#include "config/config.h"
#include "platform/target.h"
#include "unit/api/server_fixture.h"
#include "support/fake_provider.h"
#include "support/temp_home.h"

#include "chat/shell.h"
#include "monitor/monitor.h"
#include "terminal/session.h"
#include "usage/consumption.h"

namespace orvex::api {

using namespace orvex::chat;
using namespace orvex::monitor;
using namespace orvex::terminal;
using namespace orvex::usage;

namespace {

namespace t = orvex::testing;
namespace at = orvex::api::testing;

// A message's text content as the model receives it.
std::string text(const orchestrator::Message& m) {
  // Content that is a JSON string literal is decoded, so "salut" in quotes gives salut. Anything
  // else comes back raw, so a failed comparison shows what was really sent.
  auto j = json::Parse(m.Content.text);
  return j && j->is_string() ? j->get<std::string>() : m.Content.text;
}

// The file behind the server's conversation store. Tests read it to check the exact bytes on disk
// and write it to seed a server.
std::string storePath() { return *config::ConfigDir() + "/shell_conversation.json"; }

// ---- context window ----

ShellMessage msg(std::string role, std::string content) {
  // The ID is the same for each message, so the context tests can depend only on role, order and
  // text.
  return ShellMessage{.ID = "id", .Role = std::move(role), .Content = std::move(content)};
}

// The walk goes from the newest message back and the result is in oldest-first order, so each
// expected list is a run from the end of the input.
TEST(ShellContext, NewestMessagesThatFitTheBudget) {
  // A tools text this large pushes the budget down to its floor of 1000.
  std::string hugeTools(400000, 't');
  // At about 100,000 tokens the tools text alone exceeds the whole budget, which is why the cases
  // below can count against exactly 1000. The last one has 4004 characters, or 1001 tokens, and so
  // misses by one.
  struct Case {
    const char* name;
    std::vector<ShellMessage> messages;
    std::vector<std::string> want;  // contents sent, oldest first
  } cases[] = {
      {"only the new message", {msg("user", "salut")}, {"salut"}},
      // 999 + 1 (a 3-character message counts 1 here) fill the budget exactly; the older
      // 1000-token message is left out, and so is everything before it.
      {"walk stops at the first message that does not fit",
       {msg("user", "old"), msg("assistant", std::string(4000, 'a')), msg("user", "abc"),
        msg("user", std::string(3996, 'b'))},
       {"abc", std::string(3996, 'b')}},
      // System messages count in the walk but are not sent.
      {"system messages are dropped",
       {msg("user", "q"), msg("system", "sys"), msg("assistant", "r"), msg("user", "q2")},
       {"q", "r", "q2"}},
      {"a new message over the budget sends no history",
       {msg("user", "earlier"), msg("user", std::string(4004, 'c'))},
       {}},
  };
  for (const auto& c : cases) {
    auto out = buildShellContextMessages(c.messages, "", hugeTools);
    std::vector<std::string> got;
    for (const auto& m : out) got.push_back(text(m));
    EXPECT_EQ(got, c.want) << c.name;
  }

  // With a small tools text the budget is 95,900 minus the fixed parts.
  int budget = kShellContextBudget - estimateTokens(shellPrompt()) - estimateTokens("[]") -
               estimateTokens(std::string(400, 'z'));
  // The new message takes exactly the whole budget, 4 characters for each token, which leaves
  // nothing for the older one.
  std::vector<ShellMessage> fits = {msg("user", "older"),
                                    msg("user", std::string(4 * budget, 'd'))};
  // One message is sent: a total equal to the budget still fits.
  EXPECT_EQ(buildShellContextMessages(fits, std::string(400, 'z'), "[]").size(), 1u);
  // Four more characters are one more token. The new message itself is now too large, so the
  // result is empty instead of falling back to the older message.
  fits[1].Content += "dddd";
  EXPECT_TRUE(buildShellContextMessages(fits, std::string(400, 'z'), "[]").empty());

  // Stored tool answers are sent as their readable text.
  std::string stored = storedToolAnswer("vu", {{"c1", "terminal", "{}"}}, {});
  // A stored tool turn is a JSON document. Sending it as it stands would show the model the
  // storage format, so the builder has to pass it through extractDisplayContent.
  auto out = buildShellContextMessages({msg("assistant", stored)}, "", "[]");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Role, "assistant");
  EXPECT_EQ(text(out[0]), extractDisplayContent("assistant", stored));
}

TEST(ShellPrompt, HostLinesInOrder) {
  ShellPromptFacts f;
  f.hostname = "devbox";
  f.user = "ana";
  f.needsSudo = true;
  // Single-digit parts show the zero padding and the day-first date: 5 March 2026, 9:07:03 becomes
  // 05/03/2026 and 09:07:03.
  f.now = t::LocalTime(2026, 3, 5, 9, 7, 3);
  std::string tail =
      fmt::format("OS: {}/{}\n", platform::kTargetOS, platform::kTargetArch) +
      "Hostname: devbox\nUser: ana\nRoot: true\n⚠️ Session sans sudo sans mot "
      "de passe — les commandes sudo/doas nécessitent une autorisation. N'utilise PAS sudo ou "
      "doas sans demander.\nDate: 05/03/2026\nHeure: 09:07:03\n";
  // Full equality also proves that no system_context block appears while no analysis is set.
  EXPECT_EQ(buildShellSystemPrompt(f), std::string(shellPrompt()) + tail);

  // The second half reuses the same facts with an analysis added and the host name and user taken
  // away.
  f.analysis = "## État du système\nOK";
  f.hostname.reset();
  f.user.clear();
  f.needsSudo = false;
  std::string p = buildShellSystemPrompt(f);
  // The analysis block must sit between the fixed text and the first host line, with one blank
  // line after it.
  EXPECT_NE(p.find(std::string(shellPrompt()) +
                   "<system_context>\n## État du système\nOK\n</system_context>\n\nOS: "),
            std::string::npos);
  // An unset host name or an empty user drops the whole line instead of leaving a label without a
  // value.
  EXPECT_EQ(p.find("Hostname: "), std::string::npos);
  EXPECT_EQ(p.find("User: "), std::string::npos);
  EXPECT_NE(p.find("Root: false\n⚠️ Session avec privilèges sudo sans mot de passe — les "
                   "commandes sudo s'exécuteront directement.\n"),
            std::string::npos);

  // The fixed text keeps its opening line and its six sections.
  std::string_view base = shellPrompt();
  // rfind with position 0 can only match at the start, so this is a prefix test.
  EXPECT_EQ(base.rfind("Tu es l'**Analyste Système** de Orvex. Tu es un expert en "
                       "administration système, DevOps et développement.\n",
                       0),
            0u);
  // Holds where the previous section closed. Each section must open after that point, which rules
  // out both a changed order and nested sections.
  std::size_t at = 0;
  for (const char* tag : {"critical_rules", "tool_usage", "decision_making", "error_recovery",
                          "response_format", "mermaid"}) {
    std::size_t open = base.find(std::string("<") + tag + ">");
    std::size_t close = base.find(std::string("</") + tag + ">");
    ASSERT_NE(open, std::string_view::npos) << tag;
    ASSERT_NE(close, std::string_view::npos) << tag;
    EXPECT_GT(open, at) << tag;
    EXPECT_GT(close, open) << tag;
    at = close;
  }
}

// ---- handlers ----

class ShellHandlers : public ::testing::Test {
 protected:
  // With PATH set to an empty directory, programs looked up through it are not found, so results
  // do not depend on the machine. The tool tests get by with echo, which shells have built in.
  void SetUp() override { setenv("PATH", emptyPath_.str().c_str(), 1); }

  // Without a key the provider stays unusable, which is how the 503 path is reached.
  std::unique_ptr<Server> make(bool withKey = true) {
    return at::ServerWithFakeProvider(fake_, "openai", withKey);
  }
  http::ResponseRecorder call(Server& s, const std::string& method, const std::string& target,
                              const std::string& body = "") {
    return at::Serve(s, method, target, body);
  }
  static json::Json body(const http::ResponseRecorder& w) { return at::BodyJSON(w); }
  // The data of each event of a stream.
  static std::vector<json::Json> events(const std::string& stream) {
    // Each payload runs from behind the 6 characters of "data: " to the next blank line. For
    // "data: {}" and a blank line, the end is at 8 and the length is 8 - 0 - 6 = 2. Without a
    // closing blank line, substr takes the rest of the text. The search resumes inside the
    // payload, so a payload must not itself contain "data: ".
    std::vector<json::Json> out;
    for (std::size_t at = stream.find("data: "); at != std::string::npos;
         at = stream.find("data: ", at + 1)) {
      auto end = stream.find("\n\n", at);
      auto j = json::Parse(stream.substr(at + 6, end - at - 6));
      // A broken payload still takes a slot, so the event count stays right and the comparison on
      // that slot fails visibly.
      out.push_back(j ? *j : json::Json("unparsable"));
    }
    return out;
  }

  t::TempDir emptyPath_;
  // Tests keep their server in a local variable, so the fake provider outlives the server that
  // talks to it.
  t::FakeProvider fake_;
};

TEST_F(ShellHandlers, PlainReplyStoresTextAndSendsTheShellPrompt) {
  // Must come before the request: the prompt is expected to have no User line.
  unsetenv("USER");
  auto s = make();
  fake_.Push(t::FakeReply::Text("Tout va bien.", 12));
  auto w = call(*s, "POST", "/api/shell/chat", R"({"message":"état ?","cwd":"/tmp"})");
  ASSERT_EQ(w.status(), 200) << w.body();
  auto stored = s->ShellConversations().Get();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].Content, "état ?");
  EXPECT_EQ(stored[1].Role, "assistant");
  EXPECT_EQ(stored[1].Content, "Tout va bien.");
  // The reported count is the one after the answer was stored, so it equals what the store says
  // now.
  EXPECT_EQ(body(w), (json::Json{{"content", "Tout va bien."},
                                 {"tokens", s->ShellConversations().ApproxTokens()}}));
  EXPECT_EQ(s->Consumption().GetAll()["openai"].Total, 12);

  auto req = fake_.Requests().back().json;
  ASSERT_EQ(req["messages"].size(), 2u);  // the system prompt and the one user message
  std::string system = req["messages"][0]["content"];
  // "OS: " directly after the fixed text means that no saved analysis was included.
  EXPECT_EQ(system.rfind(std::string(shellPrompt()) + "OS: ", 0), 0u);
  // The leading newline ties the search to a host line, so the same word inside the fixed text
  // would not match.
  EXPECT_EQ(system.find("\nUser: "), std::string::npos);
  EXPECT_NE(system.find("\nRoot: "), std::string::npos);
  EXPECT_EQ(req["messages"][1], (json::Json{{"role", "user"}, {"content", "état ?"}}));
  ASSERT_EQ(req["tools"].size(), 1u);
  EXPECT_EQ(req["tools"][0]["function"]["name"], "terminal");
}

TEST_F(ShellHandlers, StreamedToolTurnStoresCallsAndResults) {
  auto s = make();
  // Replies are used in the order pushed: the first makes the handler run the command, the second
  // answers once the result has gone back to the model.
  fake_.Push(t::FakeReply::ToolCalls({{"c1", "terminal", R"({"command":"echo salut"})"}}));
  fake_.Push(t::FakeReply::Text("Le shell répond salut.", 9));
  auto w = call(*s, "POST", "/api/shell/chat", R"({"message":"teste","stream":true})");
  ASSERT_EQ(w.status(), 200);
  EXPECT_EQ(w.headers().Get("Content-Type"), "text/event-stream");
  auto ev = events(w.body());
  // One event each for the call, its result, the text and the end.
  ASSERT_EQ(ev.size(), 4u) << w.body();
  EXPECT_EQ(ev[0]["tool_call"]["name"], "terminal");
  EXPECT_EQ(ev[1]["tool_result"]["tool_call_id"], "c1") << w.body();
  // The default value turns a missing field into a failed check instead of an exception.
  EXPECT_NE(ev[1]["tool_result"].value("content", "").find("salut"), std::string::npos);
  EXPECT_EQ(ev[2], (json::Json{{"content", "Le shell répond salut."}}));
  // The done flag is the string "true", not a JSON boolean, and clients see exactly that.
  EXPECT_EQ(ev[3], (json::Json{{"done", "true"},
                               {"tokens", s->ShellConversations().ApproxTokens()}}));

  auto stored = s->ShellConversations().Get();
  ASSERT_EQ(stored.size(), 2u);
  // After a streamed turn with tools the stored content is a JSON object with text, calls and
  // results, where a plain turn stores only the text.
  auto answer = json::Parse(stored[1].Content);
  ASSERT_TRUE(answer) << stored[1].Content;
  EXPECT_EQ((*answer)["content"], "Le shell répond salut.");
  EXPECT_EQ((*answer)["tool_calls"][0]["name"], "terminal");
  EXPECT_EQ((*answer)["tool_results"][0]["tool_call_id"], "c1");
  EXPECT_EQ(s->Consumption().GetAll()["openai"].Total, 9);

  // The same question without streaming keeps plain text.
  fake_.Push(t::FakeReply::ToolCalls({{"c2", "terminal", R"({"command":"echo salut"})"}}));
  fake_.Push(t::FakeReply::Text("Toujours salut."));
  auto plain = call(*s, "POST", "/api/shell/chat", R"({"message":"teste"})");
  ASSERT_EQ(plain.status(), 200);
  EXPECT_EQ(s->ShellConversations().Get().back().Content, "Toujours salut.");
  // The earlier tool answer went back to the model as readable text.
  auto history = fake_.Requests()[2].json["messages"];
  // Requests 0 and 1 belong to the streamed turn, so request 2 opens the second question. Its
  // messages are the system prompt, the first question and then this answer.
  EXPECT_EQ(history[2]["content"], extractDisplayContent("assistant", stored[1].Content));
}

TEST_F(ShellHandlers, BadRequestsAndFailures) {
  auto s = make();
  // An empty error means that any non-empty text will do, as the wording then comes from decoding
  // the body.
  struct Case {
    std::string method, target, body;
    int status;
    std::string error;
  } cases[] = {
      {"GET", "/api/shell/chat", "", 405, "POST only"},
      {"POST", "/api/shell/chat", "not json", 400, ""},
      {"POST", "/api/shell/chat", R"({"message": 3})", 400, ""},
      {"POST", "/api/shell/chat", R"({"message": ""})", 400, "message is required"},
      {"POST", "/api/shell/chat/history", "", 405, "GET only"},
      {"GET", "/api/shell/chat/clear", "", 405, "POST only"},
  };
  for (const auto& c : cases) {
    auto w = call(*s, c.method, c.target, c.body);
    EXPECT_EQ(w.status(), c.status) << c.body;
    std::string err = body(w).value("error", "");
    EXPECT_FALSE(err.empty()) << c.body;
    if (!c.error.empty()) {
      EXPECT_EQ(err, c.error);
    }
  }
  // All of these are refused before the store or the provider is touched.
  EXPECT_TRUE(s->ShellConversations().Get().empty());
  EXPECT_EQ(fake_.RequestCount(), 0u);

  // The model fails: the user message stays, no answer is stored.
  fake_.SetDefault(t::FakeReply::Status(500, R"({"error":"boom"})"));
  auto plain = call(*s, "POST", "/api/shell/chat", R"({"message":"un"})");
  EXPECT_EQ(plain.status(), 500);
  EXPECT_FALSE(body(plain).value("error", "").empty());
  // In streaming mode the failure arrives as events, so the check is on the stream and not on the
  // status.
  auto streamed = call(*s, "POST", "/api/shell/chat", R"({"message":"deux","stream":true})");
  auto ev = events(streamed.body());
  ASSERT_EQ(ev.size(), 2u) << streamed.body();
  EXPECT_TRUE(ev[0].contains("error"));
  EXPECT_TRUE(ev[1].contains("error"));
  auto stored = s->ShellConversations().Get();
  // The two entries are the two questions, "un" and "deux". A failed turn does not take its
  // question back.
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[1].Content, "deux");
  // Failed requests charge no usage.
  EXPECT_TRUE(s->Consumption().GetAll().empty());
}

TEST_F(ShellHandlers, OversizedTextIsRefusedBeforeAnythingIsStored) {
  auto s = make();
  s->ShellConversations().Add("user", "avant");
  const std::string before = t::ReadFile(storePath());
  // Makes sure the file really holds the conversation. Otherwise two empty reads would compare
  // equal below.
  ASSERT_NE(before.find("avant"), std::string::npos);
  // Both modes must give the same plain 413 body. The message is one byte over the limit: 1048576
  // + 1 = 1048577.
  for (bool stream : {false, true}) {
    auto w = call(*s, "POST", "/api/shell/chat",
                  json::Json{{"message", std::string(kMaxMessageText + 1, 'a')},
                             {"stream", stream}}
                      .dump());
    EXPECT_EQ(w.status(), 413);
    EXPECT_EQ(w.body(), "{\"error\":\"message too large: 1048577 bytes (limit 1048576)\"}\n");
  }
  EXPECT_EQ(t::ReadFile(storePath()), before);
  EXPECT_EQ(fake_.RequestCount(), 0u);
}

TEST_F(ShellHandlers, NoProviderKeepsTheUserMessage) {
  auto s = make(/*withKey=*/false);
  auto w = call(*s, "POST", "/api/shell/chat", R"({"message":"salut"})");
  EXPECT_EQ(w.status(), 503);
  EXPECT_FALSE(body(w).value("error", "").empty());
  // The question is stored before the provider is found to be unavailable.
  EXPECT_EQ(s->ShellConversations().Get().size(), 1u);
}

TEST_F(ShellHandlers, LimitRefusesBeforeReadingAndClearResets) {
  // The conversation's count includes the fixed prompt, so the seeded text has to make up only the
  // difference.
  const int prompt = estimateTokens(shellPrompt());
  struct Case {
    int tokens;
    int status;
  } cases[] = {{kShellTokenLimit, 400}, {kShellTokenLimit - 1, 200}};
  for (const auto& c : cases) {
    // Seeding goes through a separate store on the same file and must come before make(), so that
    // the new server starts from it. Clear removes what the previous round left.
    ShellConvStore seed(storePath());
    seed.Clear();
    // Four characters per missing token bring the total exactly to c.tokens.
    seed.Add("user", std::string(4 * (c.tokens - prompt), 'x'));
    auto s = make();
    ASSERT_EQ(s->ShellConversations().ApproxTokens(), c.tokens);
    // The body is not even read when the limit is reached.
    auto w = call(*s, "POST", "/api/shell/chat", "not json at all");
    if (c.status == 400) {
      EXPECT_EQ(w.status(), 400);
      EXPECT_EQ(body(w)["error"], "context limit reached, use /clear");
      // The refused message was not stored; only the seeded one is there.
      EXPECT_EQ(s->ShellConversations().Get().size(), 1u);
      auto h = body(call(*s, "GET", "/api/shell/chat/history"));
      EXPECT_EQ(h["at_limit"], true);
    } else {
      // One token below the limit the body is read, so the 400 is now about the invalid JSON. The
      // 200 of this case belongs to the valid request that follows.
      EXPECT_EQ(w.status(), 400);
      EXPECT_NE(body(w)["error"], "context limit reached, use /clear");
      auto ok = call(*s, "POST", "/api/shell/chat", R"({"message":"encore"})");
      EXPECT_EQ(ok.status(), 200) << ok.body();
    }
  }

  auto s = make();
  // 40 characters count as 10 tokens, which is the extra 10 expected in the history below.
  ASSERT_TRUE(SaveSystemAnalysis(std::string(40, 'a')));
  auto cleared = call(*s, "POST", "/api/shell/chat/clear");
  // The reply to clear reports 0, while history right after it still counts the prompt and the
  // analysis, which clear leaves in place.
  EXPECT_EQ(cleared.body(), "{\"status\":\"ok\",\"tokens\":0}\n");
  auto h = call(*s, "GET", "/api/shell/chat/history");
  EXPECT_EQ(h.body(), "{\"at_limit\":false,\"max_tokens\":100000,\"messages\":[],\"tokens\":" +
                          std::to_string(prompt + 10) + "}\n");
  // Clearing leaves an empty JSON array in the file instead of deleting it.
  EXPECT_EQ(t::ReadFile(storePath()), "[]");
}

TEST_F(ShellHandlers, HistoryListsMessagesInStoredOrder) {
  auto s = make();
  // Add returns the stored message, whose generated ID and time the expected text needs.
  auto m = s->ShellConversations().Add("user", "bonjour");
  auto h = call(*s, "GET", "/api/shell/chat/history");
  ASSERT_EQ(h.status(), 200);
  // Comparing raw text also fixes the key order id, role, content, time, which a parsed comparison
  // would not show.
  EXPECT_NE(h.body().find("\"messages\":[{\"id\":\"" + m.ID +
                          "\",\"role\":\"user\",\"content\":\"bonjour\",\"time\":\"" + m.Time +
                          "\"}]"),
            std::string::npos)
      << h.body();
}

}  // namespace
}  // namespace orvex::api
