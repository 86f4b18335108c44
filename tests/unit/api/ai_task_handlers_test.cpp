/*
 * Drives POST /api/ai/task against a server whose model is a fake provider. Replies are scripted
 * before the request that uses them, and the requests the fake recorded then show what the model
 * was sent. The first test covers requests refused before any model call, then a failing provider
 * and a missing key. The second follows a good answer from the model's text to the response body,
 * the prompt and the token count.
 */
#include <gtest/gtest.h>

#include "api/server.h"
#include "support/temp_home.h"
#include "unit/api/server_fixture.h"

namespace orvex::api {
namespace {

namespace t = orvex::testing;
namespace at = orvex::api::testing;

class AITaskHandler : public ::testing::Test {
 protected:
  http::ResponseRecorder post(Server& s, const std::string& body) {
    return at::Serve(s, "POST", "/api/ai/task", body);
  }
  t::FakeProvider fake_;
};

TEST_F(AITaskHandler, RefusalsAndFailures) {
  auto s = at::ServerWithFakeProvider(fake_);
  struct Case {
    std::string method, body;
    int status;
    std::string error;  // the whole text, or its start when it ends with ": "
  } cases[] = {
      {"GET", "", 405, "POST only"},
      {"PUT", R"({"task":"x"})", 405, "POST only"},
      {"POST", "not json", 400, "invalid JSON: "},
      {"POST", R"({"task": 5})", 400,
       "json: cannot unmarshal number into field task of type string"},
      {"POST", "{}", 400, "task is required"},
      {"POST", R"({"task":"","tool":"git"})", 400, "task is required"},
  };
  for (const auto& c : cases) {
    auto w = at::Serve(*s, c.method, "/api/ai/task", c.body);
    EXPECT_EQ(w.status(), c.status) << c.body;
    std::string err = at::BodyJSON(w).value("error", "");
    // "invalid JSON: " ends with ": ", so only the start is compared and the parser's own wording
    // may vary. rfind with position 0 gives 0 only for a prefix.
    if (c.error.ends_with(": ")) {
      EXPECT_EQ(err.rfind(c.error, 0), 0u) << err;
    } else {
      EXPECT_EQ(err, c.error);
    }
  }
  // The refusals above must all happen before the model is called, or a bad request would cost
  // tokens.
  EXPECT_EQ(fake_.RequestCount(), 0u);

  fake_.SetDefault(t::FakeReply::Status(500, R"({"error":"down"})"));
  auto failed = post(*s, R"({"task":"check_tools"})");
  EXPECT_EQ(failed.status(), 500);
  EXPECT_EQ(at::BodyJSON(failed).value("error", "").rfind("AI task failed: ", 0), 0u)
      << failed.body();

  // Without a key the same task gives 503, apart from the 500 of a provider that was reached and
  // failed.
  auto keyless = at::ServerWithFakeProvider(fake_, "openai", /*withKey=*/false);
  auto unavailable = post(*keyless, R"({"task":"check_tools"})");
  EXPECT_EQ(unavailable.status(), 503);
  EXPECT_EQ(at::BodyJSON(unavailable).value("error", "").rfind("AI not available: ", 0), 0u)
      << unavailable.body();
  EXPECT_TRUE(s->Consumption().GetAll().empty());
}

TEST_F(AITaskHandler, AnswerCarriesTheRawTextAndItsJSON) {
  auto s = at::ServerWithFakeProvider(fake_, "mimo");
  // The JSON sits in a fenced block after some prose: raw keeps the whole text, result only the
  // object in the fence.
  fake_.Push(t::FakeReply::Text("Voilà :\n```json\n{\"tool\":\"git\",\"updated\":true}\n```", 21));
  auto w = post(*s, R"({"task":"update_tool","tool":"git"})");
  ASSERT_EQ(w.status(), 200) << w.body();
  // Compared as text, so key order, escaping and the final newline are checked as well.
  EXPECT_EQ(
      w.body(),
      "{\"raw\":\"Voilà :\\n```json\\n{\\\"tool\\\":\\\"git\\\",\\\"updated\\\":true}\\n```\","
      "\"result\":{\"tool\":\"git\",\"updated\":true},\"status\":\"ok\",\"tokens\":21}\n");
  EXPECT_EQ(s->Consumption().GetAll()["mimo"].Total, 21);

  // The model was asked with the task's prompt and the shell tools only.
  auto req = fake_.Requests().back().json;
  // An ASSERT, since the next check indexes message 1, which holds the task's prompt.
  ASSERT_EQ(req["messages"].size(), 2u);
  EXPECT_EQ(req["messages"][1]["content"].get<std::string>().rfind(
                "Update the tool \"git\" to its latest version on this system.", 0),
            0u);
  ASSERT_EQ(req["tools"].size(), s->ShellAgentRegistry().size());
  EXPECT_EQ(req["tools"][0]["function"]["name"], "terminal");

  // Prose is answered as such, with the error object.
  fake_.Push(t::FakeReply::Text("Rien à signaler.", 3));
  auto prose = at::BodyJSON(post(*s, R"({"task":"Vérifie le disque"})"));
  EXPECT_EQ(prose["status"], "ok");
  EXPECT_EQ(prose["result"], (json::Json{{"error", "failed to parse AI response as JSON"},
                                         {"raw", "Rien à signaler."}}));
  // The total adds up per provider: 21 from the first answer and 3 from this one. An answer that
  // holds no JSON still counts.
  EXPECT_EQ(s->Consumption().GetAll()["mimo"].Total, 24);
}

}  // namespace
}  // namespace orvex::api
