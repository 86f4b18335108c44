// The AI task and the saved conversations through the real binary, with the provider played
// by a fake server.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/fake_provider.h"
#include "support/orvex_process.h"
#include "support/temp_home.h"

namespace orvex::testing {
namespace {

void writeConfig(const FakeProvider& fake) {
  WriteFile(TempConfigHome() / "orvex" / "config.yaml",
            "version: 0.8.0\nai:\n    providers:\n        - name: zai\n          api_key: sk-z\n"
            "          base_url: " +
                fake.BaseURL() + "\n          model: glm\n          active: true\n");
}

httpclient::Response post(OrvexServer& s, const std::string& path, const std::string& body = "") {
  return s.Do("POST", path, body, {{"Content-Type", "application/json"}});
}

FakeReply terminalCall(const std::string& id, const std::string& command, int64_t tokens) {
  FakeReply r =
      FakeReply::ToolCalls({{id, "terminal", nlohmann::json{{"command", command}}.dump()}});
  r.total_tokens = tokens;
  return r;
}

TEST(AITask, TwoTerminalCallsThenFencedJSON) {
  FakeProvider fake;
  fake.Push(terminalCall("c1", "echo first-run", 5));
  fake.Push(terminalCall("c2", "echo second-run; exit 3", 6));
  fake.Push(
      FakeReply::Text("Terminé.\n```json\n{\"tool\": \"git\", \"previous_version\": "
                      "\"2.39.2\", \"version\": \"2.43.0\", \"updated\": true, "
                      "\"message\": \"mis à jour\", \"error\": \"\"}\n```\n",
                      7));
  writeConfig(fake);
  OrvexServer s;

  auto r = post(s, "/api/ai/task", R"({"task":"update_tool","tool":"git"})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto body = nlohmann::json::parse(r.body);
  EXPECT_EQ(body["status"], "ok");
  EXPECT_EQ(body["tokens"], 18);
  EXPECT_EQ(body["result"], (nlohmann::json{{"error", ""},
                                            {"message", "mis à jour"},
                                            {"previous_version", "2.39.2"},
                                            {"tool", "git"},
                                            {"updated", true},
                                            {"version", "2.43.0"}}));
  EXPECT_EQ(body["raw"].get<std::string>().rfind("Terminé.\n```json\n", 0), 0u);

  // Each command ran, and its output (or its failure) went back to the model.
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].json["tools"].size(), 1u);
  EXPECT_NE(reqs[0].json["messages"][0]["content"].get<std::string>().find("\nOS: linux/"),
            std::string::npos);
  const auto& first = reqs[1].json["messages"].back();
  EXPECT_EQ(first["tool_call_id"], "c1");
  EXPECT_NE(first["content"].get<std::string>().find("first-run"), std::string::npos);
  const auto& second = reqs[2].json["messages"].back();
  EXPECT_EQ(second["tool_call_id"], "c2");
  std::string failed = second["content"].get<std::string>();
  EXPECT_NE(failed.find("exit status 3"), std::string::npos) << failed;
  EXPECT_NE(failed.find("second-run"), std::string::npos) << failed;

  auto usage = nlohmann::json::parse(s.Get("/api/providers/consumption").body);
  EXPECT_EQ(usage["providers"]["zai"]["total_tokens"], 18);
  EXPECT_EQ(usage["providers"]["zai"]["total_requests"], 1);
}

TEST(Conversations, NewConversationThenOpenAcrossARestart) {
  FakeProvider fake;
  fake.SetDefault(FakeReply::Text("Réponse", 1));
  writeConfig(fake);
  std::string id;
  {
    OrvexServer s;
    ASSERT_EQ(post(s, "/api/chat", R"({"message":"Premier sujet","stream":false})").status, 200);
    auto made = post(s, "/api/conversations/new");
    ASSERT_EQ(made.status, 200) << made.body;
    id = nlohmann::json::parse(made.body)["id"];
    ASSERT_EQ(post(s, "/api/chat", R"({"message":"Second sujet","stream":false})").status, 200);
  }
  auto file = nlohmann::json::parse(ReadFile(TempConfigHome() / "orvex" / "conversations.json"));
  ASSERT_EQ(file["items"].size(), 1u);
  EXPECT_EQ(file["items"][0]["title"], "Premier sujet");

  OrvexServer s;
  auto opened = post(s, "/api/conversations/open/" + id);
  ASSERT_EQ(opened.status, 200) << opened.body;
  auto history = nlohmann::json::parse(s.Get("/api/chat/history").body);
  ASSERT_EQ(history["messages"].size(), 2u);
  EXPECT_EQ(history["messages"][0]["content"], "Premier sujet");
  auto list = nlohmann::json::parse(s.Get("/api/conversations").body);
  ASSERT_EQ(list["conversations"].size(), 1u);
  EXPECT_EQ(list["conversations"][0]["title"], "Second sujet");
  auto hits = nlohmann::json::parse(s.Get("/api/conversations/search?q=SUJET&scope=all").body);
  EXPECT_EQ(hits["count"], 2);
}

}  // namespace
}  // namespace orvex::testing
