// The chat assistant through the real binary, with providers played by a fake server.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/fake_provider.h"
#include "support/orvex_process.h"
#include "support/temp_home.h"

namespace orvex::testing {
namespace {

// The name also yields the key and the model: "openai" gets sk-openai and model-openai.
struct Provider {
  std::string name;
  std::string baseURL;
  bool active;
};

// Writes config.yaml before the binary starts.
void writeConfig(const std::vector<Provider>& providers) {
  std::string yaml = "version: 0.8.0\nprofile:\n    pseudo: tester\nai:\n    providers:\n";
  for (const auto& p : providers) {
    yaml += "        - name: " + p.name + "\n          api_key: sk-" + p.name +
            "\n          base_url: " + p.baseURL + "\n          model: model-" + p.name +
            "\n          active: " + (p.active ? "true" : "false") + "\n";
  }
  WriteFile(TempConfigHome() / "orvex" / "config.yaml", yaml);
}

// The JSON objects of the "data:" lines of an event stream, in order.
std::vector<nlohmann::json> events(const std::string& body) {
  std::vector<nlohmann::json> out;
  std::size_t at = 0;
  // "data: " is 6 characters and a blank line ends an event. For an event at 0 holding {"a":1},
  // end is 13 and the 7 characters from 6 are parsed. The search goes on from end, so text inside
  // a parsed event is not matched again.
  while ((at = body.find("data: ", at)) != std::string::npos) {
    std::size_t end = body.find("\n\n", at);
    out.push_back(nlohmann::json::parse(body.substr(at + 6, end - at - 6)));
    at = end;
  }
  return out;
}

// A wrong status is recorded but does not stop the test; a body that is not JSON then throws in
// parse.
nlohmann::json getJSON(OrvexServer& s, const std::string& path) {
  auto r = s.Get(path);
  EXPECT_EQ(r.status, 200) << path;
  return nlohmann::json::parse(r.body);
}

// Returns the raw body: an event stream for events() by default, or one JSON object when stream is
// false.
std::string chat(OrvexServer& s, const std::string& message, bool stream = true) {
  nlohmann::json body = {{"message", message}, {"stream", stream}};
  auto r = s.Do("POST", "/api/chat", body.dump(), {{"Content-Type", "application/json"}});
  EXPECT_EQ(r.status, 200) << r.body;
  return r.body;
}

TEST(Chat, StreamedTurnWithAToolCall) {
  FakeProvider fake;
  writeConfig({{"openai", fake.BaseURL(), true}});
  WriteFile(TempHome() / "notes.txt", "hello notes");
  FakeReply call = FakeReply::ToolCalls(
      {{"call-1", "read_file", R"({"path":")" + (TempHome() / "notes.txt").string() + R"("})"}});
  call.total_tokens = 10;
  // The queue order is the script of the turn: the model first asks for the tool, then answers in
  // text once it has the result.
  fake.Push(call);
  fake.Push(FakeReply::Text("Voilà le fichier.", 30));
  OrvexServer s;

  auto ev = events(chat(s, "montre notes"));
  // One event each for the call, its result, the text and the end of the turn.
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[0]["tool_call"]["name"], "read_file");
  EXPECT_EQ(ev[0]["tool_call"]["tool_call_id"], "call-1");
  EXPECT_EQ(ev[1]["tool_result"]["tool_call_id"], "call-1");
  EXPECT_EQ(ev[1]["tool_result"]["is_error"], false);
  EXPECT_NE(ev[1]["tool_result"]["content"].get<std::string>().find("hello notes"),
            std::string::npos);
  EXPECT_EQ(ev[2], nlohmann::json({{"content", "Voilà le fichier."}}));
  // The done flag is the string "true", not a boolean.
  EXPECT_EQ(ev[3], nlohmann::json({{"done", "true"}}));

  // The model's second call carried the tool exchange.
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  const auto& msgs = reqs[1].json["messages"];
  // The last two messages must be the assistant's call and then the tool's result, joined by the
  // call id.
  EXPECT_EQ(msgs[msgs.size() - 2]["tool_calls"][0]["id"], "call-1");
  EXPECT_EQ(msgs.back()["role"], "tool");

  auto hist = getJSON(s, "/api/chat/history");
  ASSERT_EQ(hist["messages"].size(), 2u);
  EXPECT_EQ(hist["messages"][0]["content"], "montre notes");
  // The stored content of a turn with tools is itself JSON text, so it is parsed a second time.
  auto stored = nlohmann::json::parse(hist["messages"][1]["content"].get<std::string>());
  EXPECT_EQ(stored["content"], "Voilà le fichier.");
  EXPECT_EQ(stored["tool_calls"][0]["name"], "read_file");
  EXPECT_EQ(stored["tool_results"][0]["is_error"], false);

  auto usage = getJSON(s, "/api/providers/consumption");
  // The tokens of both model calls add up, 10 + 30 = 40, while the turn counts as a single
  // request.
  EXPECT_EQ(usage["providers"]["openai"]["total_tokens"], 40);
  EXPECT_EQ(usage["providers"]["openai"]["total_requests"], 1);
}

TEST(Chat, ModelFailureStreamsTwoErrorsAndStoresNoAnswer) {
  FakeProvider fake;
  // A default reply rather than a pushed one, so further attempts by the server fail as well.
  fake.SetDefault(FakeReply::Status(500, R"({"error":"down"})"));
  writeConfig({{"openai", fake.BaseURL(), true}});
  OrvexServer s;
  auto ev = events(chat(s, "bonjour"));
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_TRUE(ev[0].contains("error"));
  // The stream carries the same error twice and no done event.
  EXPECT_EQ(ev[0], ev[1]);
  auto hist = getJSON(s, "/api/chat/history");
  // The question is kept although no answer followed it.
  ASSERT_EQ(hist["messages"].size(), 1u);
  EXPECT_EQ(hist["messages"][0]["role"], "user");
  EXPECT_TRUE(getJSON(s, "/api/providers/consumption")["providers"].empty());
}

TEST(Chat, FallsBackToTheNextProviderAndRecordsItsUsage) {
  FakeProvider broken, spare;
  broken.SetDefault(FakeReply::Status(503, "busy"));
  spare.Push(FakeReply::Text("de secours", 12));
  // The spare is marked inactive and must still be tried once the active provider fails.
  writeConfig({{"openai", broken.BaseURL(), true}, {"mimo", spare.BaseURL(), false}});
  OrvexServer s;
  auto body = nlohmann::json::parse(chat(s, "salut", /*stream=*/false));
  EXPECT_EQ(body["content"], "de secours");
  // A lower bound, since the failing provider may be asked more than once; the spare must be asked
  // exactly once.
  EXPECT_GE(broken.RequestCount(), 1u);
  EXPECT_EQ(spare.RequestCount(), 1u);
  auto usage = getJSON(s, "/api/providers/consumption")["providers"];
  EXPECT_EQ(usage["mimo"]["total_tokens"], 12);
  EXPECT_FALSE(usage.contains("openai"));
}

TEST(Chat, FileMentionsReachTheModelButNotTheStore) {
  FakeProvider fake;
  writeConfig({{"openai", fake.BaseURL(), true}});
  WriteFile(TempHome() / "plan.md", "# Plan\nétape 1");
  OrvexServer s;
  chat(s, "suis @plan.md et @absent.txt", false);
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // A mention that is found is replaced by the file's text between two markers, while a missing
  // one stays in place with an error note after it.
  EXPECT_EQ(reqs[0].json["messages"].back()["content"],
            "suis [Fichier: plan.md]\n# Plan\nétape 1\n[Fin du fichier: plan.md] et "
            "@absent.txt (erreur: fichier non trouve)");
  EXPECT_EQ(getJSON(s, "/api/chat/history")["messages"][0]["content"],
            "suis @plan.md et @absent.txt");
}

TEST(Chat, TenMessagesFoldTheFirstHalfIntoASummary) {
  FakeProvider fake;
  writeConfig({{"openai", fake.BaseURL(), true}});
  OrvexServer s;
  // Five turns of a question and an answer make the ten messages.
  for (int i = 0; i < 5; ++i) {
    fake.Push(FakeReply::Text("réponse " + std::to_string(i)));
    chat(s, "question " + std::to_string(i), false);
  }
  // Pushed after the loop has used up its own replies, so the summary request receives this one.
  fake.Push(FakeReply::Text("Résumé: cinq messages"));
  auto r = s.Do("POST", "/api/chat/summarize");
  ASSERT_EQ(r.status, 200) << r.body;
  auto sum = nlohmann::json::parse(r.body);
  EXPECT_EQ(sum["status"], "ok");
  EXPECT_EQ(sum["summary"], "Résumé: cinq messages");

  auto input = fake.Requests().back().json["messages"].back()["content"].get<std::string>();
  // Half of ten is five messages, so the cut falls between question 2 and its answer.
  EXPECT_EQ(input,
            "user: question 0\n\nassistant: réponse 0\n\nuser: question 1\n\nassistant: réponse "
            "1\n\nuser: question 2\n\n");
  auto hist = getJSON(s, "/api/chat/history");
  ASSERT_EQ(hist["messages"].size(), 10u);
  // A message without the flag counts as not summarized; indexes 0 to 4 must carry it. The folded
  // messages stay in the history.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(hist["messages"][i].value("summarized", false), i < 5) << i;
  }
  EXPECT_EQ(hist["summary"], "Résumé: cinq messages");

  // The next turn sends the summary in place of the folded messages.
  fake.Push(FakeReply::Text("ok"));
  chat(s, "et ensuite ?", false);
  auto reqs = fake.Requests();
  const auto& msgs = reqs.back().json["messages"];
  // Index 1 holds the summary, and index 2 is the first message that was not folded, number 5 of
  // the history.
  EXPECT_EQ(msgs[1]["role"], "system");
  EXPECT_EQ(msgs[1]["content"], "Résumé de la conversation précédente:\nRésumé: cinq messages");
  EXPECT_EQ(msgs[2]["content"], "réponse 2");
}

}  // namespace
}  // namespace orvex::testing
