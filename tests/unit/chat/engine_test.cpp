/*
 * Runs the chat engine's tool loop against a scripted provider: a test queues replies, runs a
 * turn, then compares the events sent, the tools that ran, the turn returned and the request
 * bodies. An answer with tool calls has them run in order and their results sent back in a further
 * model request, until an answer without calls, a failure, a stop or the call bound ends the turn.
 * The fixture shares provider, client, registry and logs, so indexes into them count from the
 * start of the test. Tests without the fixture cover the stored form of an answer, its display
 * text and thinking tags.
 */
#include "chat/engine.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <stop_token>
#include <thread>

#include "support/fake_provider.h"

namespace orvex::chat {
namespace {

using orvex::testing::FakeProvider;
using orvex::testing::FakeReply;
using orvex::testing::FakeToolCall;
namespace orch = orvex::orchestrator;

orch::Message userMessage(const std::string& text) {
  orch::Message m;
  m.Role = "user";
  m.Content = orch::TextContent(text);
  return m;
}

// A provider, a registry with tools defined here and a client of the provider.
class EngineTest : public ::testing::Test {
 protected:
  // The client can be built only once the fake provider's address is known, which is why orch_ is
  // an optional filled in here. A fatal failure in SetUp keeps the test body from running, so the
  // tests may dereference orch_ without a check.
  void SetUp() override {
    config::AIProvider p;
    p.Name = "fake";
    p.APIKey = "key";
    p.BaseURL = fake_.BaseURL();
    p.Model = "m";
    p.Active = true;
    config::OrvexConfig cfg;
    cfg.AI.Providers = {p};
    auto o = orch::New(cfg);
    ASSERT_TRUE(o) << o.error().message();
    orch_.emplace(std::move(*o));
    orch_->SetTools(tools_);

    // Repeats its arguments in the result, so a test can see exactly what text reached the tool.
    // The ran_ entry separates a tool that really started from one that merely has a call event.
    addTool("echo", [this](std::string_view args) -> Result<agent::ToolResponse> {
      ran_.push_back("echo");
      return agent::ToolResponse{"echo " + std::string(args), false, {}};
    });
    addTool("crush_run", [this](std::string_view) -> Result<agent::ToolResponse> {
      ran_.push_back("crush_run");
      return agent::ToolResponse{"crush done", false, {}};
    });
    // Fails by returning an Error, not a response flagged as an error, so the engine has to turn
    // the message into a tool result itself.
    addTool("fails", [this](std::string_view) -> Result<agent::ToolResponse> {
      ran_.push_back("fails");
      return Error("boom");
    });
    // Two of the three extra entries use names that the result event already has, content and
    // is_error; path is the one with a name of its own.
    addTool("meta", [](std::string_view) -> Result<agent::ToolResponse> {
      return agent::ToolResponse{
          "blocked", true, {{"path", "/tmp/a"}, {"content", "spoof"}, {"is_error", "no"}}};
    });
  }

  // The wrapper drops the tool context, so test tools see just their arguments. Registering in the
  // middle of a test works too, provided it comes before the turn that calls the tool.
  void addTool(std::string name, std::function<Result<agent::ToolResponse>(std::string_view)> h) {
    agent::ToolDefinition def;
    def.Name = std::move(name);
    def.Description = "test tool";
    def.Params = R"({"type":"object","properties":{}})";
    def.Handler = [h = std::move(h)](const agent::ToolContext&, std::string_view args) {
      return h(args);
    };
    ASSERT_TRUE(registry_.Register(std::move(def)));
  }

  // Builds another engine on the same client and registry at each call, so a bound, a limiter or
  // the streaming flag has to be set on the engine that the test keeps in a variable.
  ChatEngine engine() { return NewChatEngine(*orch_, registry_, tools_); }

  // The messages of the n-th model request.
  json::Json sentMessages(std::size_t n) {
    // n counts from 0 over the whole test, across engines. When too few requests were made the
    // result is a null value, so a comparison fails instead of reading past the vector.
    auto reqs = fake_.Requests();
    if (n >= reqs.size()) return json::Json();
    return json::Json::parse(reqs[n].body)["messages"];
  }

  // Declared first and so destroyed last: the client and the registry are gone before the provider
  // they were set up with.
  FakeProvider fake_;
  std::optional<orch::Orchestrator> orch_;
  agent::Registry registry_;
  // Just echo is announced to the model, while the registry holds more tools. The scripted replies
  // call those others as well, and they run, so a call is looked up in the registry and not in
  // this list.
  json::Raw tools_{R"([{"function":{"name":"echo"},"type":"function"}])"};
  agent::ToolContext ctx_;
  std::vector<std::string> events_;
  // Events are kept as compact text with their keys in alphabetical order, and the expected
  // strings in the tests are written the same way.
  EventSink sink_ = [this](const json::Json& ev) { events_.push_back(ev.dump()); };
  std::vector<std::string> ran_;
};

TEST_F(EngineTest, StreamedTurnWithToolCalls) {
  // Three outcomes in one answer: a tool that works, a name that is not registered and a tool that
  // returns an error. The text is thinking and nothing else, so no content event comes before the
  // calls.
  FakeReply first = FakeReply::ToolCalls(
      {{"c1", "echo", R"({"text":"hi"})"}, {"c2", "nope", "{}"}, {"c3", "fails", "{}"}},
      "<think>plan</think>");
  first.total_tokens = 11;
  fake_.Push(first);
  fake_.Push(FakeReply::Text("<think>x</think>Done", 5));

  ChatEngine e = engine();
  ToolTurn turn = e.RunWithTools(ctx_, {userMessage("go")}, sink_);

  // The streamed operand is evaluated only when the check fails, so Err is not dereferenced while
  // it is empty.
  ASSERT_FALSE(turn.Err) << turn.Err->message();
  EXPECT_EQ(turn.Content, "Done");
  // The sum over both model calls, 11 + 5.
  EXPECT_EQ(e.TotalTokens(), 16);
  EXPECT_EQ(e.ProviderName(), "fake");
  // The unknown tool is missing here although it has a call event and an error result below: both
  // are produced without a handler to run.
  EXPECT_EQ(ran_, (std::vector<std::string>{"echo", "fails"}));
  // Calls are handled one after the other: each result event follows its own call event before the
  // next call begins. Neither of the two failures ends the turn.
  EXPECT_EQ(
      events_,
      (std::vector<std::string>{
          R"({"tool_call":{"args":"{\"text\":\"hi\"}","name":"echo","tool_call_id":"c1"}})",
          R"({"tool_result":{"content":"echo {\"text\":\"hi\"}","is_error":false,"tool_call_id":"c1"}})",
          R"({"tool_call":{"args":"{}","name":"nope","tool_call_id":"c2"}})",
          R"({"tool_result":{"content":"unknown tool: nope","is_error":true,"tool_call_id":"c2"}})",
          R"({"tool_call":{"args":"{}","name":"fails","tool_call_id":"c3"}})",
          R"({"tool_result":{"content":"boom","is_error":true,"tool_call_id":"c3"}})",
          R"({"content":"Done"})",
      }));
  EXPECT_EQ(turn.ToolCalls,
            (std::vector<ToolCallRecord>{
                {"c1", "echo", R"({"text":"hi"})"}, {"c2", "nope", "{}"}, {"c3", "fails", "{}"}}));
  EXPECT_EQ(turn.ToolResults,
            (std::vector<ToolResultRecord>{
                {"c1", "echo", R"({"text":"hi"})", R"(echo {"text":"hi"})", false},
                {"c2", "nope", "{}", "unknown tool: nope", true},
                {"c3", "fails", "{}", "boom", true}}));

  // The second call carries the cleaned assistant message with its calls as received, then
  // one tool message per call.
  ASSERT_EQ(fake_.RequestCount(), 2u);
  json::Json second = sentMessages(1);
  // One user message, one assistant message and three tool messages. Even failed calls get a tool
  // message, so no call id in the assistant message is left without its answer.
  ASSERT_EQ(second.size(), 5u) << second.dump();
  EXPECT_EQ(second[0], json::Json::parse(R"({"role":"user","content":"go"})"));
  // The content is empty because the thinking was removed, and the arguments stay the strings that
  // the model sent instead of becoming parsed objects.
  EXPECT_EQ(second[1], json::Json::parse(R"({"role":"assistant","content":"","tool_calls":[
      {"id":"c1","type":"function","function":{"name":"echo","arguments":"{\"text\":\"hi\"}"}},
      {"id":"c2","type":"function","function":{"name":"nope","arguments":"{}"}},
      {"id":"c3","type":"function","function":{"name":"fails","arguments":"{}"}}]})"));
  EXPECT_EQ(second[2], json::Json::parse(R"({"role":"tool","content":"echo {\"text\":\"hi\"}",
      "tool_call_id":"c1","name":"echo"})"));
  EXPECT_EQ(
      second[3],
      json::Json::parse(
          R"({"role":"tool","content":"unknown tool: nope","tool_call_id":"c2","name":"nope"})"));
  EXPECT_EQ(
      second[4],
      json::Json::parse(R"({"role":"tool","content":"boom","tool_call_id":"c3","name":"fails"})"));
  // The tools set on the client go with every call.
  EXPECT_EQ(json::Json::parse(fake_.Requests()[1].body)["tools"], json::Json::parse(tools_.text));
}

TEST_F(EngineTest, TextBeforeToolCallsIsSentFirst) {
  fake_.Push(FakeReply::ToolCalls({{"c1", "echo", "{}"}}, "Je regarde."));
  fake_.Push(FakeReply::Text("Fini"));
  ChatEngine e = engine();
  ToolTurn turn = e.RunWithTools(ctx_, {userMessage("go")}, sink_);
  ASSERT_FALSE(turn.Err);
  // The text, the call, its result and the final answer, which puts the last text at index 3.
  ASSERT_EQ(events_.size(), 4u);
  EXPECT_EQ(events_[0], R"({"content":"Je regarde."})");
  EXPECT_EQ(events_[3], R"({"content":"Fini"})");
  // The text shown before the tools also goes back to the model, in the assistant message that
  // carries the calls.
  EXPECT_EQ(sentMessages(1)[1]["content"], "Je regarde.");
}

TEST_F(EngineTest, PlainAnswerWithoutTools) {
  fake_.Push(FakeReply::Text("<think>secret</think>Bonjour", 3));
  ChatEngine e = engine();
  ToolTurn turn = e.RunWithTools(ctx_, {userMessage("salut")}, sink_);
  ASSERT_FALSE(turn.Err);
  EXPECT_EQ(turn.Content, "Bonjour");
  EXPECT_TRUE(turn.ToolCalls.empty());
  EXPECT_TRUE(turn.ToolResults.empty());
  EXPECT_EQ(events_, std::vector<std::string>{R"({"content":"Bonjour"})"});
  // Without tool calls the stored form is the bare text, not a JSON object.
  EXPECT_EQ(storedAnswer(turn), "Bonjour");
}

TEST_F(EngineTest, ModelFailureEndsTheTurnAndKeepsTheRecords) {
  // The tool runs on the first answer and the failure comes with the second request, so there is
  // finished work for the turn to keep.
  fake_.Push(FakeReply::ToolCalls({{"c1", "echo", "{}"}}));
  fake_.Push(FakeReply::Status(500, "overloaded"));
  ChatEngine e = engine();
  ToolTurn turn = e.RunWithTools(ctx_, {userMessage("go")}, sink_);
  ASSERT_TRUE(turn.Err);
  EXPECT_EQ(turn.Err->message(), "API error (500): overloaded");
  EXPECT_EQ(turn.ToolCalls.size(), 1u);
  EXPECT_EQ(turn.ToolResults.size(), 1u);
  EXPECT_EQ(ran_, std::vector<std::string>{"echo"});
  // Call, result and error: the failure is reported to the sink as the last event as well as in
  // Err.
  ASSERT_EQ(events_.size(), 3u);
  EXPECT_EQ(events_.back(), R"({"error":"API error (500): overloaded"})");

  // With no sink and no turn to carry it, the same kind of failure comes back as the error of the
  // result.
  fake_.Push(FakeReply::Status(401, "bad key"));
  auto r = engine().RunNonStream(ctx_, {userMessage("go")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "API error (401): bad key");
}

TEST_F(EngineTest, ModelCallBound) {
  // The default reply answers requests when nothing is queued. It asks for a tool every time, so
  // the bound is the one thing that can end these turns.
  fake_.SetDefault(FakeReply::ToolCalls({{"c", "echo", "{}"}}, "encore"));
  ChatEngine e = engine();
  e.SetMaxModelCalls(3);
  ToolTurn turn = e.RunWithTools(ctx_, {userMessage("go")}, sink_);
  // Reaching the bound is not an error. The content stays empty although each answer held
  // "encore", because that text came with tool calls and was not a final answer. The tools of the
  // last permitted answer still run, hence three results for three model calls.
  EXPECT_FALSE(turn.Err);
  EXPECT_EQ(turn.Content, "");
  EXPECT_EQ(turn.ToolCalls.size(), 3u);
  EXPECT_EQ(turn.ToolResults.size(), 3u);
  EXPECT_EQ(fake_.RequestCount(), 3u);

  ChatEngine n = engine();
  n.SetMaxModelCalls(2);
  auto r = n.RunNonStream(ctx_, {userMessage("go")});
  ASSERT_TRUE(r);
  // A caller without a sink gets a fixed text instead of an empty string.
  EXPECT_EQ(*r, kNoTextResponse);
  // The fake counts over the whole test: 3 requests from the first engine and 2 from this one.
  EXPECT_EQ(fake_.RequestCount(), 5u);
}

// The last case answers with thoughts alone after its tools: once they are removed nothing is
// left, so the fixed text stands in. In the first case the spaces around the answer are trimmed
// too.
TEST_F(EngineTest, NonStreamAnswers) {
  struct Case {
    const char* name;
    std::vector<FakeReply> replies;
    std::string want;
    std::vector<std::string> ran;
  } cases[] = {
      {"plain text", {FakeReply::Text("<think>a</think> Bonjour ")}, "Bonjour", {}},
      {"text after a tool",
       {FakeReply::ToolCalls({{"c1", "echo", "{}"}}), FakeReply::Text("Fait")},
       "Fait",
       {"echo"}},
      {"no text after tools",
       {FakeReply::ToolCalls({{"c1", "echo", "{}"}, {"c2", "crush_run", "{}"}}),
        FakeReply::Text("<think>only thoughts</think>")},
       std::string(kNoTextResponse),
       {"echo", "crush_run"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so the log is emptied between them. Each case also has to use
    // up its own replies, or a leftover would answer the next one.
    ran_.clear();
    for (const auto& r : c.replies) fake_.Push(r);
    ChatEngine e = engine();
    auto r = e.RunNonStream(ctx_, {userMessage("go")});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.want);
    EXPECT_EQ(ran_, c.ran);
  }
}

TEST_F(EngineTest, RefusedAdmissionBecomesAToolError) {
  fake_.Push(FakeReply::ToolCalls(
      {{"c1", "crush_run", "{}"}, {"c2", "echo", "{}"}, {"c3", "fails", "{}"}}));
  fake_.Push(FakeReply::Text("ok"));
  std::vector<std::string> asked;
  int released = 0;
  ChatEngine e = engine();
  // The limiter is asked with the tool's name before the handler starts. It returns either an
  // error, whose message becomes the tool result, or a function that the engine calls to give the
  // place back.
  e.SetLimiter([&](std::string_view tool) -> Result<std::function<void()>> {
    asked.emplace_back(tool);
    if (tool == "crush_run") return Error("Limite de 2 agents crush_run atteinte");
    return std::function<void()>([&released] { ++released; });
  });
  ToolTurn turn = e.RunWithTools(ctx_, {userMessage("go")}, sink_);
  ASSERT_FALSE(turn.Err);

  // A refusal concerns one call only: the two that follow are still asked for and run.
  EXPECT_EQ(asked, (std::vector<std::string>{"crush_run", "echo", "fails"}));
  EXPECT_EQ(ran_, (std::vector<std::string>{"echo", "fails"}));
  EXPECT_EQ(released, 2);  // once per admitted call, failed or not
  // Index 0 holds the call event, which is sent for a refused call too.
  EXPECT_EQ(
      events_[1],
      R"({"tool_result":{"content":"Limite de 2 agents crush_run atteinte","is_error":true,"tool_call_id":"c1"}})");
  EXPECT_EQ(turn.ToolResults[0], (ToolResultRecord{"c1", "crush_run", "{}",
                                                   "Limite de 2 agents crush_run atteinte", true}));
  // Index 2 is the first message after the user's and the assistant's: the model reads the refusal
  // as that tool's answer.
  EXPECT_EQ(sentMessages(1)[2],
            json::Json::parse(R"({"role":"tool","content":"Limite de 2 agents crush_run atteinte",
                "tool_call_id":"c1","name":"crush_run"})"));
}

TEST_F(EngineTest, MetaEntriesRideOnTheResultEvent) {
  fake_.Push(FakeReply::ToolCalls({{"c1", "meta", "{}"}}));
  fake_.Push(FakeReply::Text("ok"));
  ChatEngine e = engine();
  ToolTurn turn = e.RunWithTools(ctx_, {userMessage("go")}, sink_);
  ASSERT_FALSE(turn.Err);
  ASSERT_EQ(events_.size(), 3u);
  // The path is added to the event, while the tool's own content and is_error entries do not
  // replace the values taken from its response.
  EXPECT_EQ(
      events_[1],
      R"({"tool_result":{"content":"blocked","is_error":true,"path":"/tmp/a","tool_call_id":"c1"}})");
  EXPECT_EQ(turn.ToolResults[0].Result, "blocked");
}

TEST_F(EngineTest, AGoneSinkDoesNotStopTheTurn) {
  fake_.Push(FakeReply::ToolCalls({{"c1", "echo", "{}"}}));
  fake_.Push(FakeReply::Text("Done"));
  ChatEngine e = engine();
  // Three events are due: the call, its result and the final text. Three attempts mean that the
  // engine goes on offering events after a failed one, and that the exception does not leave
  // RunWithTools.
  int attempts = 0;
  ToolTurn turn = e.RunWithTools(ctx_, {userMessage("go")}, [&](const json::Json&) {
    ++attempts;
    throw std::runtime_error("broken pipe");
  });
  ASSERT_FALSE(turn.Err);
  EXPECT_EQ(turn.Content, "Done");
  EXPECT_EQ(ran_, std::vector<std::string>{"echo"});
  EXPECT_EQ(attempts, 3);
}

// A stop ends the turn where it stands: the model call in flight, or between calls; what was
// shown so far is what the turn gives back, with no error.
TEST_F(EngineTest, StopEndsTheTurnWhereItStands) {
  // One stop source feeds three places: the client, for a request in flight; the tool context, for
  // a running tool; and the turn itself, for the gaps between steps.
  std::stop_source stop;
  orch_->SetStop(stop.get_token());
  agent::ToolContext ctx{stop.get_token()};

  // During a tool: the call after it in the same answer is never started, and the model is
  // not called again.
  addTool("stops", [&](std::string_view) -> Result<agent::ToolResponse> {
    ran_.push_back("stops");
    // The tool asks for the stop from inside its own call, so it falls between c1 and c2 without
    // depending on timing.
    stop.request_stop();
    return agent::ToolResponse{"signal: killed", true, {}};
  });
  fake_.Push(FakeReply::ToolCalls({{"c1", "stops", "{}"}, {"c2", "echo", "{}"}}, "je lance"));
  ChatEngine e = engine();
  ToolTurn turn = e.RunWithTools(ctx, {userMessage("go")}, sink_, stop.get_token());
  EXPECT_FALSE(turn.Err);
  EXPECT_TRUE(turn.Stopped);
  EXPECT_EQ(ran_, std::vector<std::string>{"stops"});
  EXPECT_EQ(fake_.RequestCount(), 1u);
  // The text, the call and its result: a tool that was running when the stop came still has its
  // result reported. The second call leaves neither an event nor a record.
  ASSERT_EQ(events_.size(), 3u);
  EXPECT_EQ(events_[0], R"({"content":"je lance"})");
  EXPECT_EQ(events_[1], R"({"tool_call":{"args":"{}","name":"stops","tool_call_id":"c1"}})");
  EXPECT_EQ(turn.ToolCalls.size(), 1u);
  ASSERT_EQ(turn.ToolResults.size(), 1u);
  EXPECT_EQ(turn.ToolResults[0].Result, "signal: killed");
  // Segments keep the order in which things were shown and join a call with its result in one
  // entry.
  EXPECT_EQ(json::Json(turn.Segments),
            json::Json::parse(R"([{"type":"text","text":"je lance"},
              {"type":"tool","tool_call_id":"c1","name":"stops","args":"{}",
               "result":"signal: killed","is_error":true}])"));

  // Already stopped: nothing is asked of the model.
  events_.clear();
  ToolTurn again = engine().RunWithTools(ctx, {userMessage("go")}, sink_, stop.get_token());
  EXPECT_TRUE(again.Stopped);
  // Still the single request from the first half of the test.
  EXPECT_EQ(fake_.RequestCount(), 1u);
  EXPECT_TRUE(events_.empty());
}

TEST_F(EngineTest, StopCutsTheModelCallInFlight) {
  std::stop_source stop;
  orch_->SetStop(stop.get_token());
  // Without the stop this answer would come, and the turn would end normally with it.
  fake_.Push(FakeReply::Text("trop tard").After(std::chrono::seconds(30)));
  // Waits until the provider has received the request before stopping. An earlier stop would end
  // the turn before the model call and leave the cut itself untested.
  std::thread stopper([&] {
    while (fake_.RequestCount() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop.request_stop();
  });
  ToolTurn turn = engine().RunWithTools(agent::ToolContext{stop.get_token()},
                                        {userMessage("go")}, sink_, stop.get_token());
  // Joined before the checks, since destroying a std::thread that is still joinable ends the
  // program.
  stopper.join();
  EXPECT_FALSE(turn.Err) << turn.Err->message();
  EXPECT_TRUE(turn.Stopped);
  EXPECT_EQ(turn.Content, "");
  // A stop is not a model failure: no error event.
  EXPECT_TRUE(events_.empty()) << events_[0];
}

TEST(StoredAnswer, StoppedFormKeepsWhatWasShown) {
  ToolTurn turn;
  turn.Stopped = true;
  turn.ToolCalls = {{"c1", "terminal", R"({"command":"sleep 30"})"}};
  turn.ToolResults = {{"c1", "terminal", R"({"command":"sleep 30"})", "context canceled", true}};
  // Each inner list of string and value pairs becomes a JSON object. Content is left unset on
  // purpose of the check below: a stopped turn has no final answer, just what was shown.
  turn.Segments = {
      {{"type", "text"}, {"text", "je lance"}},
      {{"type", "tool"}, {"tool_call_id", "c1"}, {"name", "terminal"},
       {"args", R"({"command":"sleep 30"})"}, {"result", "context canceled"}, {"is_error", true}},
      {{"type", "text"}, {"text", "puis"}},
  };
  std::string stored = storedAnswer(turn);
  auto j = json::Json::parse(stored);
  EXPECT_EQ(j["stopped"], true);
  // Built from the text segments, joined by a blank line; the tool segment between them adds
  // nothing to it.
  EXPECT_EQ(j["content"], "je lance\n\npuis");
  EXPECT_EQ(j["segments"], json::Json(turn.Segments));
  EXPECT_EQ(j["tool_calls"][0]["name"], "terminal");
  EXPECT_EQ(j["tool_results"][0]["result"], "context canceled");
  // The model reads it as any answer that used tools.
  EXPECT_EQ(extractDisplayContent("assistant", stored),
            "je lance\n\npuis\n[terminal] {\"command\":\"sleep 30\"}\n"
            "[result:terminal] context canceled");

  // Stopped before anything came: still the object form, so that the feed marks it.
  ToolTurn empty;
  empty.Stopped = true;
  // The lists are written even when empty, so a reader finds the same keys whatever the moment of
  // the stop.
  EXPECT_EQ(storedAnswer(empty),
            R"({"content":"","segments":[],"stopped":true,"tool_calls":[],"tool_results":[]})");
}

TEST(StoredAnswer, FormAndDisplay) {
  ToolTurn turn;
  turn.Content = "ok";
  turn.ToolCalls = {{"c1", "terminal", "{}"}};
  turn.ToolResults = {{"c1", "terminal", "{}", "x", false}};
  std::string stored = storedAnswer(turn);
  // A turn that ended normally after using tools is stored with three keys: there are no segments
  // and no stopped mark, unlike the stopped form above.
  EXPECT_EQ(stored,
            R"({"content":"ok","tool_calls":[{"args":"{}","name":"terminal","tool_call_id":"c1"}],)"
            R"("tool_results":[{"args":"{}","is_error":false,"name":"terminal","result":"x",)"
            R"("tool_call_id":"c1"}]})");
  // The content comes first, then a line per call with its arguments, then a line per result.
  EXPECT_EQ(extractDisplayContent("assistant", stored), "ok\n[terminal] {}\n[result:terminal] x");
}

TEST(ExtractDisplayContent, Table) {
  // The text is rebuilt only for the assistant role and only when the content is an object with
  // fields of the right type; otherwise it comes back untouched. An object with none of the known
  // keys gives an empty string. Empty content still takes its own line, which is why the case with
  // two calls starts with a newline.
  struct Case {
    const char* name;
    std::string role;
    std::string content;
    std::string want;
  } cases[] = {
      {"user text", "user", "hello", "hello"},
      {"user message in stored form stays as is", "user", R"({"content":"ok"})",
       R"({"content":"ok"})"},
      {"assistant text that is not JSON", "assistant", "plain {answer}", "plain {answer}"},
      {"assistant JSON that is not an object", "assistant", "[1,2]", "[1,2]"},
      {"any object parses, missing keys empty", "assistant", R"({"other":1})", ""},
      {"only content", "assistant", R"({"content":"salut"})", "salut"},
      {"result without a name", "assistant",
       R"({"content":"c","tool_calls":[{"name":"a","args":"{\"x\":1}"}],"tool_results":[{"result":"r"}]})",
       "c\n[a] {\"x\":1}\n[result] r"},
      {"calls before results", "assistant",
       R"({"content":"","tool_calls":[{"name":"a","args":"1"},{"name":"b","args":"2"}],
           "tool_results":[{"name":"a","result":"ra"},{"name":"b","result":"rb"}]})",
       "\n[a] 1\n[b] 2\n[result:a] ra\n[result:b] rb"},
      {"wrong types are not the stored form", "assistant", R"({"content":5})", R"({"content":5})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extractDisplayContent(c.role, c.content), c.want) << c.name;
  }
}

TEST(CleanThinkingTags, Table) {
  // Opening and closing tags may start with a capital and the opening one may have attributes; a
  // block may span lines, and the text left is trimmed. A closing tag entirely in capitals does
  // not close the block. Without a matching end the text stays as it is, whereas ThinkingSplitter
  // treats an unclosed block as thinking.
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"<think>plan</think>Hello", "Hello"},
      {"  <Think reason=\"x\">a\nb</Think>\n Réponse \n", "Réponse"},
      {"<think>a</think>x<think>b</think>y", "xy"},
      {"<think>a</THINK>keep", "<think>a</THINK>keep"},
      {"<think>unclosed", "<think>unclosed"},
      {"no tags", "no tags"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanThinkingTags(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace orvex::chat

namespace orvex::chat {
namespace {

using orvex::testing::kDoneEvent;
using orvex::testing::TextChunk;
using orvex::testing::ToolChunk;
using orvex::testing::UsageChunk;

TEST_F(EngineTest, StreamingSendsEachDeltaAndAssemblesToolCalls) {
  // Both tags are cut across chunks: "<thi" must be held back until "nk>" settles what it is, and
  // "an" is sent while "</th" waits. For the call at index 0 the pieces {"te and xt":"hi"} are
  // joined; the second has no id or name, so the index alone ties it to the first.
  fake_.Push(FakeReply::Stream({TextChunk("<thi"), TextChunk("nk>pl"), TextChunk("an</th"),
                                TextChunk("ink>Je "), TextChunk("regarde"),
                                ToolChunk(0, "c1", "echo", R"({"te)"),
                                ToolChunk(0, "", "", R"(xt":"hi"})"), ToolChunk(1, "c2", "echo", "{bad"),
                                UsageChunk(10, 4), std::string(kDoneEvent)}));
  fake_.Push(FakeReply::Stream({TextChunk("Fini"), UsageChunk(20, 2), std::string(kDoneEvent)}));
  ChatEngine e = engine();
  e.SetStreaming(true);
  ToolTurn turn = e.RunWithTools(ctx_, {userMessage("go")}, sink_);
  ASSERT_FALSE(turn.Err) << turn.Err->message();
  // Text and thinking go out delta by delta, but a call is announced once, with its arguments
  // complete.
  EXPECT_EQ(events_,
            (std::vector<std::string>{
                R"({"thinking_start":true})", R"({"thinking":"pl"})", R"({"thinking":"an"})",
                R"({"thinking_end":true})", R"({"content":"Je "})", R"({"content":"regarde"})",
                R"({"tool_call":{"args":"{\"text\":\"hi\"}","name":"echo","tool_call_id":"c1"}})",
                R"({"tool_result":{"content":"echo {\"text\":\"hi\"}","is_error":false,"tool_call_id":"c1"}})",
                R"({"tool_call":{"args":"{bad","name":"echo","tool_call_id":"c2"}})",
                R"({"tool_result":{"content":"echo {bad","is_error":false,"tool_call_id":"c2"}})",
                R"({"content":"Fini"})"}));
  // Each call reaches its tool with the arguments as assembled, whether they parse or not
  // (the tool reads them, as for a whole answer).
  EXPECT_EQ(ran_, (std::vector<std::string>{"echo", "echo"}));
  // The text is cleaned of the thinking as the non-streamed one is.
  EXPECT_EQ(turn.Content, "Fini");
  ASSERT_GE(turn.Segments.size(), 1u);
  // Two content events, "Je " and "regarde", end up as one text segment.
  EXPECT_EQ(turn.Segments[0], json::Json::parse(R"({"type":"text","text":"Je regarde"})"));
  // Usage is added up over both requests: 10 + 20 prompt tokens and 4 + 2 completion tokens, which
  // makes the total of 36.
  EXPECT_EQ(turn.PromptTokens, 30);
  EXPECT_EQ(turn.CompletionTokens, 6);
  EXPECT_EQ(e.TotalTokens(), 36);
  EXPECT_EQ(json::Json::parse(fake_.Requests()[0].body)["stream"], true);
}

TEST_F(EngineTest, StreamBrokenAfterTextIsInterrupted) {
  // The stream breaks off after two pieces of text, with no done event to close it.
  FakeReply cut = FakeReply::Stream({TextChunk("Voici le d"), TextChunk("ebut")});
  cut.cut = true;
  fake_.Push(cut);
  ChatEngine e = engine();
  e.SetStreaming(true);
  ToolTurn turn = e.RunWithTools(ctx_, {userMessage("go")}, sink_);
  ASSERT_TRUE(turn.Err);
  EXPECT_TRUE(turn.Interrupted);
  // Two pieces of text, then the error. For the error just the key is checked, not the wording of
  // the connection failure.
  ASSERT_EQ(events_.size(), 3u);
  EXPECT_EQ(events_[1], R"({"content":"ebut"})");
  EXPECT_NE(events_[2].find(R"("error")"), std::string::npos);
  json::Json stored = json::Json::parse(storedAnswer(turn));
  // Pieces of one streamed text are joined with nothing between them, unlike the separate text
  // segments of a stopped turn.
  EXPECT_EQ(stored["content"], "Voici le debut");
  EXPECT_EQ(stored["interrupted"], true);
  // Interrupted marks a failure of the stream and stopped a request to stop; this turn had only
  // the first.
  EXPECT_FALSE(stored.contains("stopped"));
  EXPECT_EQ(extractDisplayContent("assistant", storedAnswer(turn)), "Voici le debut");
}

TEST_F(EngineTest, StreamingOffOrNoSinkSendsWholeAnswers) {
  // Without a sink there is no one to stream to; a plain body to a stream request is whole.
  fake_.Push(FakeReply::Text("entier", 3));
  ChatEngine e = engine();
  e.SetStreaming(true);
  auto answer = e.RunNonStream(ctx_, {userMessage("go")});
  ASSERT_TRUE(answer) << answer.error().message();
  // The streaming flag alone is not enough: the request body asks for a stream only in a run that
  // has a sink.
  EXPECT_EQ(json::Json::parse(fake_.Requests()[0].body)["stream"], false);

  fake_.Push(FakeReply::Text("<think>x</think>entier"));
  ToolTurn turn = e.RunWithTools(ctx_, {userMessage("go")}, sink_);
  ASSERT_FALSE(turn.Err);
  EXPECT_EQ(json::Json::parse(fake_.Requests()[1].body)["stream"], true);
  // The request did ask for a stream, but the reply came whole: it is cleaned in one go, so there
  // is one content event and no thinking events.
  EXPECT_EQ(events_, (std::vector<std::string>{R"({"content":"entier"})"}));
}

TEST(ThinkingSplitter, PiecesInAnyCut) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    // S and E mark the start and end of thinking, T: stands for thinking text and C: for content.
    std::vector<std::string> want;  // events, neighbours of one kind joined
  };
  // What might still become a tag is held back until it is settled. "<thin" followed by "g>" turns
  // out to be plain text, while "<thinking>" does count as an opening tag. At the end, a held
  // "<th" is released as content and an open block gets its end event.
  const Case cases[] = {
      {"plain text", {"a < b", " et c<d"}, {"C:a < b et c<d"}},
      {"tag in one piece", {"<think>x</think>y"}, {"S", "T:x", "E", "C:y"}},
      {"tag cut everywhere", {"<", "T", "hink a=1", ">", "x<", "/", "Thin", "k>", "y"},
       {"S", "T:x", "E", "C:y"}},
      {"not a tag after all", {"<thin", "g>"}, {"C:<thing>"}},
      {"a longer opening tag", {"<think", "ing>x</think>"}, {"S", "T:x", "E"}},
      {"a lookalike", {"<thumb>", "x"}, {"C:<thumb>x"}},
      {"unclosed at the end", {"<think>pla", "n"}, {"S", "T:plan", "E"}},
      {"a held start at the end", {"ok <th"}, {"C:ok <th"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    // Joins neighbours of one kind, so the expected lists do not depend on where the splitter cuts
    // its output. An empty text with no such neighbour before it is kept as a bare letter, which
    // makes a needless empty event visible.
    auto add = [&got](char kind, const std::string& text) {
      if (!got.empty() && got.back()[0] == kind && got.back().size() > 1) {
        got.back() += text;
      } else {
        got.push_back(text.empty() ? std::string(1, kind) : std::string(1, kind) + ":" + text);
      }
    };
    ThinkingSplitter split([&](const json::Json& ev) {
      if (ev.contains("content")) add('C', ev["content"]);
      if (ev.contains("thinking")) add('T', ev["thinking"]);
      if (ev.contains("thinking_start")) got.push_back("S");
      if (ev.contains("thinking_end")) got.push_back("E");
    });
    for (const auto& p : c.pieces) split.Feed(p);
    // Needed after the last piece: it lets go of held text and closes a block that is still open,
    // which the last two cases rely on.
    split.Finish();
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace orvex::chat
