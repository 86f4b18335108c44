/*
 * Checks an AI task from the text of the model's answer up to a whole run. The first two tests
 * call the parser and the prompt builders directly, with tables of inputs and exact results. The
 * others call RunAITask through a fixture that joins a fake provider, a registry holding the
 * terminal tool and a callback that notes token usage. Replies are queued on the fake before the
 * run, since it answers the requests made during it. Afterwards the tests compare the outcome, the
 * requests that the fake received and the usage that was noted.
 */
#include "chat/ai_task.h"

#include <gtest/gtest.h>

#include <chrono>

#include "agent/tools.h"
#include "chat/chat_internal.h"
#include "chat/engine.h"
#include "platform/target.h"
#include "support/fake_provider.h"
#include "support/temp_home.h"

namespace orvex::chat {
namespace {

namespace t = orvex::testing;
using namespace std::chrono_literals;

// The parser looks for a fenced block first, then for the outermost braces, and parses what is
// left. Cutting from the first "{" to the last "}" has a price that the table fixes: two objects
// in one sentence become one piece that does not parse, and a list of objects loses its brackets.
// A failure is a value like the others, so the caller gets JSON in either case.
TEST(ParseAIJSONResponse, Rules) {
  // Builds the value expected when nothing parses. Its "raw" is the answer as it came in, not the
  // part that was cut out: "```json\n```" comes back with its fences.
  auto failure = [](std::string raw) {
    return json::Json{{"error", "failed to parse AI response as JSON"}, {"raw", std::move(raw)}};
  };
  struct Case {
    std::string text;
    json::Json want;
  } cases[] = {
      {R"({"a":1})", {{"a", 1}}},
      {"  \n{\"a\": true}\n ", {{"a", true}}},
      // A block marked json is read from inside, whatever surrounds it.
      {"Voici:\n```json\n{\"tool\":\"git\"}\n```\nFin {pas du json}", {{"tool", "git"}}},
      // The json opener wins over an earlier plain fence.
      {"```sh\nls\n```\n```json\n{\"b\":2}\n```", {{"b", 2}}},
      // A plain fence: its language line goes with the cut to the braces.
      {"```javascript\n{\"c\":3}\n```", {{"c", 3}}},
      {"```\n[1,2]\n```", json::Json::array({1, 2})},
      // An opener without a closing fence keeps the rest.
      {"```json\n{\"d\":4}", {{"d", 4}}},
      // A sentence before and after one object.
      {"Le résultat est {\"ok\": false} comme prévu.", {{"ok", false}}},
      // Nested objects: first "{" to last "}".
      {"x {\"a\":{\"b\":[1,{\"c\":null}]}} y",
       {{"a", {{"b", json::Json::array({1, {{"c", nullptr}}})}}}}},
      // Arrays without braces parse as arrays; with objects inside they are cut to the braces.
      {"[\"a\", 2, true]", json::Json::array({"a", 2, true})},
      {"[{\"a\":1},{\"b\":2}]", failure("[{\"a\":1},{\"b\":2}]")},
      {"42", 42},
      {"\"texte\"", "texte"},
      // Numbers are the doubles they read as.
      {R"({"n":1.0,"m":2.5,"big":1e300})", {{"big", 1e300}, {"m", 2.5}, {"n", 1}}},
      // Braces in the wrong order are not cut.
      {"} puis {", failure("} puis {")},
      {"Je ne peux pas répondre en JSON.", failure("Je ne peux pas répondre en JSON.")},
      {"", failure("")},
      {"```json\n```", failure("```json\n```")},
      {"{\"a\":1} et {\"b\":2}", failure("{\"a\":1} et {\"b\":2}")},
      {std::string(1000, '[') + std::string(1000, ']'),
       failure(std::string(1000, '[') + std::string(1000, ']'))},
  };
  // A thousand nested arrays are well-formed JSON, so the failure expected for them means that
  // such depth is refused. That text is 2000 bytes long, hence the cut to 80 in the failure
  // message.
  for (const auto& c : cases) {
    EXPECT_EQ(parseAIJSONResponse(c.text), c.want) << c.text.substr(0, 80);
  }
  // Objects come out with their keys sorted; whole numbers without a fraction.
  EXPECT_EQ(parseAIJSONResponse(R"({"z":1.0,"a":{"y":2,"b":[3.50, 1e2]}})").dump(),
            R"({"a":{"b":[3.5,100],"y":2},"z":1})");
}

// The three known task names select a prompt with the tool name filled in. Other text is the
// prompt itself. The names match by exact case, so "CHECK_TOOLS" goes through as free text, and an
// empty tool name is filled in as empty instead of being refused.
TEST(AITaskPrompts, ByTaskKind) {
  struct Case {
    std::string task, tool;
    std::string start;  // the prompt starts with this
    std::vector<std::string> contains;
  } cases[] = {
      {"check_tools",
       "git",
       "Check the state of these development tools on this system: crush, "
       "claude, git, node, npm, pnpm, python3, pip3, uv, go, docker, gh, "
       "starship, npx.",
       {"\"which <tool>\"", "\"<tool> --version\"", "\"needs_update\"", "\"devops\"",
        "\"prompt\""}},
      {"update_tool",
       "node",
       "Update the tool \"node\" to its latest version on this system.",
       {"\"node --version\"", "{\"tool\": \"node\", \"previous_version\"", "\"updated\""}},
      {"update_tool",
       "",
       "Update the tool \"\" to its latest version on this system.",
       {"\" --version\"", "{\"tool\": \"\","}},
      {"install_tool",
       "uv",
       "Install the tool \"uv\" on this system.",
       {"\"which uv\"", "\"uv --version\"", "{\"tool\": \"uv\", \"installed\""}},
      {"Liste les disques", "ignored", "Liste les disques", {}},
      {"CHECK_TOOLS", "", "CHECK_TOOLS", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.task);
    std::string p = aiTaskPrompt({c.task, c.tool});
    // rfind with position 0 looks at the very start and nowhere else, so a result of 0 means that
    // the prompt begins with the text.
    EXPECT_EQ(p.rfind(c.start, 0), 0u) << p;
    // A "%s" still present would be a placeholder that got no tool name.
    EXPECT_EQ(p.find("%s"), std::string::npos);
    for (const auto& part : c.contains) EXPECT_NE(p.find(part), std::string::npos) << part;
  }
  // The check covers a fixed list of tools, so the tool field must make no difference to it.
  EXPECT_EQ(aiTaskPrompt({"check_tools", "git"}), aiTaskPrompt({"check_tools", "other"}));
  // Compared whole, where the table pins just the start: nothing may be added to a free task.
  EXPECT_EQ(aiTaskPrompt({"Liste les disques", "x"}), "Liste les disques");

  // One minute before midnight local time shows which day is used. West of UTC, a date taken in
  // UTC would read 2026-03-08. The system and architecture come from the build's own constants, so
  // the expected text holds on each platform.
  EXPECT_EQ(aiTaskSystemPrompt(t::LocalTime(2026, 3, 7, 23, 59, 0)),
            "You are a system administration assistant. You have access to a terminal tool to "
            "run commands on the host system.\n\nIMPORTANT RULES:\n- You MUST respond ONLY "
            "with valid JSON. No markdown, no code fences, no extra text.\n- Always run the "
            "actual commands needed to complete the task.\n- Be thorough: check versions, "
            "verify installations, compare with latest releases.\n\nOS: " +
                std::string(platform::kTargetOS) + "/" + std::string(platform::kTargetArch) +
                "\nDate: 2026-03-07\n");
}

// A fake provider as the only, active one, and the shell registry with the terminal tool.
class AITaskRun : public ::testing::Test {
 protected:
  // The assertions here stop the setup when the terminal tool cannot be made or registered. The
  // provider's base URL is the fake's, so the model calls of a run end there.
  void SetUp() override {
    cfg_.AI.Providers = {
        {.Name = "zai", .APIKey = "k", .BaseURL = fake_.BaseURL(), .Model = "m", .Active = true}};
    auto terminal = agent::NewTerminalTool();
    ASSERT_TRUE(terminal);
    ASSERT_TRUE(tools_.Register(std::move(*terminal)));
    setup_.Tools = &tools_;
    // Rendered after Register, because the text lists what the registry holds at this moment.
    // Taken earlier, it would offer the model no terminal tool.
    setup_.ToolsJSON = tools_.OpenAIToolsJSON();
    setup_.ModelTimeout = 10s;
    setup_.Usage = [this](const std::string& provider, int64_t tokens) {
      usage_.emplace_back(provider, tokens);
    };
  }

  t::FakeProvider fake_;
  config::OrvexConfig cfg_;
  agent::Registry tools_;
  // Holds a pointer to tools_ and a callback that captures this, so it must not be used beyond the
  // fixture.
  AITaskSetup setup_;
  // One pair of provider name and token count per call of the callback, in call order. Empty means
  // that it was not called.
  std::vector<std::pair<std::string, int64_t>> usage_;
};

TEST_F(AITaskRun, ACommandPastTheDeadlineIsStoppedAndReportedToTheModel) {
  fake_.Push(t::FakeReply::ToolCalls({{"c1", "terminal", R"({"command":"sleep 30; echo late"})"}}));
  fake_.Push(t::FakeReply::Text("{\"done\": false}", 7));
  // The command sleeps 30 s and the deadline is half a second. The 20 s bound below lies between
  // the two: it leaves room for a slow machine, yet a run that waited for the command would exceed
  // it.
  setup_.Deadline = 500ms;
  auto started = std::chrono::steady_clock::now();
  auto out = RunAITask(cfg_, {"free task", ""}, setup_);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_LT(took, 20s);
  EXPECT_EQ(out->Result, (json::Json{{"done", false}}));
  EXPECT_EQ(out->Tokens, 7);

  // Two requests: one that was answered with the tool call, and one that carried the result of the
  // command back.
  auto reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The first request: the system prompt, the user message, the terminal tool alone.
  const auto& first = reqs[0].json;
  EXPECT_EQ(first["messages"][0]["role"], "system");
  EXPECT_EQ(first["messages"][0]["content"].get<std::string>().rfind(
                "You are a system administration assistant.", 0),
            0u);
  EXPECT_EQ(first["messages"][1], (nlohmann::json{{"role", "user"}, {"content", "free task"}}));
  ASSERT_EQ(first["tools"].size(), 1u);
  EXPECT_EQ(first["tools"][0]["function"]["name"], "terminal");
  // The stopped command went back as a failure, without its late output.
  const auto& tool = reqs[1].json["messages"].back();
  EXPECT_EQ(tool["role"], "tool");
  std::string result = tool["content"].get<std::string>();
  EXPECT_EQ(result.rfind("Error: ", 0), 0u) << result;
  // The command itself contains "late", so this also fails if the error text quotes the command.
  EXPECT_EQ(result.find("late"), std::string::npos) << result;
  // Two model calls, but a single usage record for the run, with the 7 tokens of the final answer.
  EXPECT_EQ(usage_, (std::vector<std::pair<std::string, int64_t>>{{"zai", 7}}));
}

TEST_F(AITaskRun, FailuresAreNamedAndRecordNoUsage) {
  // Set as the default and not pushed once, so the number of requests a run makes does not matter.
  fake_.SetDefault(t::FakeReply::Status(500, "down"));
  // A copy that differs in the active flag alone. The cases below refer to it and to cfg_ by
  // reference, so both must outlive the table.
  config::OrvexConfig inactive = cfg_;
  inactive.AI.Providers[0].Active = false;
  struct Case {
    std::string name;
    const config::OrvexConfig& cfg;
    std::string task;
    ErrorKind kind;
    std::string prefix;
  } cases[] = {
      {"no task", cfg_, "", ErrorKind::kInvalid, "task is required"},
      {"no provider", inactive, "t", ErrorKind::kUnavailable, "AI not available: "},
      {"model failure", cfg_, "t", ErrorKind::kInternal, "AI task failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = RunAITask(c.cfg, {c.task, ""}, setup_);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), c.kind);
    EXPECT_EQ(out.error().message().rfind(c.prefix, 0), 0u) << out.error().message();
    // A prefix that ends in a space announces a cause, and an empty cause would still pass the
    // prefix check. "task is required" is complete and skips this.
    if (c.prefix.back() == ' ') {
      EXPECT_GT(out.error().message().size(), c.prefix.size());  // the cause follows
    }
  }
  EXPECT_TRUE(usage_.empty());
}

// An answer that is not JSON is a success of the run: Result carries the error object and Raw the
// text. An empty answer is replaced by kNoTextResponse before it is parsed, which is why that text
// appears in both.
TEST_F(AITaskRun, AnswersThatAreNotJSONStillSucceed) {
  struct Case {
    t::FakeReply reply;
    std::string raw;
    json::Json result;
  } cases[] = {
      {t::FakeReply::Text("Tout est à jour."),
       "Tout est à jour.",
       {{"error", "failed to parse AI response as JSON"}, {"raw", "Tout est à jour."}}},
      {t::FakeReply::Text("[\"git\", \"node\"]"), "[\"git\", \"node\"]",
       json::Json::array({"git", "node"})},
      {t::FakeReply::Text(""),
       std::string(kNoTextResponse),
       {{"error", "failed to parse AI response as JSON"}, {"raw", std::string(kNoTextResponse)}}},
  };
  // No reply here calls a tool, so a run uses up exactly the one reply pushed for it.
  for (const auto& c : cases) {
    fake_.Push(c.reply);
    auto out = RunAITask(cfg_, {"check_tools", ""}, setup_);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->Raw, c.raw);
    EXPECT_EQ(out->Result, c.result);
  }
}

}  // namespace
}  // namespace orvex::chat
