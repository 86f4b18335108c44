// The reader of streamed answers, fed in pieces, and the streamed call against fake providers.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "orchestrator/orchestrator.h"
#include "orchestrator/orchestrator_internal.h"
#include "support/fake_provider.h"

namespace orvex::orchestrator {
namespace {

using orvex::testing::FakeProvider;
using orvex::testing::FakeReply;
using orvex::testing::kDoneEvent;
using orvex::testing::SseEvent;
using orvex::testing::TextChunk;
using orvex::testing::ToolChunk;
using orvex::testing::UsageChunk;
using namespace std::chrono_literals;

struct Read {
  std::vector<std::string> pieces;  // what went to the sink
  Result<ChatResponse> resp = Error("not finished");
};

// Feeds body in slices of step bytes (0: whole).
Read readAll(const std::string& body, std::size_t step = 0) {
  Read out;
  streamReader reader([&out](std::string_view t) { out.pieces.emplace_back(t); });
  if (step == 0) step = body.size() + 1;
  for (std::size_t i = 0; i < body.size(); i += step) {
    if (auto st = reader.Feed(std::string_view(body).substr(i, step)); !st) {
      out.resp = st.error();
      return out;
    }
  }
  out.resp = reader.Finish();
  return out;
}

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& p : v) s += p;
  return s;
}

TEST(StreamReader, ReadsTheFormsWhateverTheSlicing) {
  const std::string anthropic =
      "event: message_start\n"
      "data: {\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":11,"
      "\"output_tokens\":1}}}\n\n"
      "event: content_block_start\n"
      "data: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"text\","
      "\"text\":\"\"}}\n\n"
      "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\","
      "\"text\":\"Bon\"}}\n\n"
      "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\","
      "\"text\":\"jour \xC3\xA9t\xC3\xA9\"}}\n\n"
      "data: {\"type\":\"content_block_start\",\"index\":1,\"content_block\":{\"type\":"
      "\"tool_use\",\"id\":\"tu_1\",\"name\":\"terminal\",\"input\":{}}}\n\n"
      "data: {\"type\":\"content_block_delta\",\"index\":1,\"delta\":{\"type\":"
      "\"input_json_delta\",\"partial_json\":\"{\\\"command\\\":\"}}\n\n"
      "data: {\"type\":\"content_block_delta\",\"index\":1,\"delta\":{\"type\":"
      "\"input_json_delta\",\"partial_json\":\"\\\"ls\\\"}\"}}\n\n"
      "data: {\"type\":\"message_delta\",\"usage\":{\"output_tokens\":7}}\n\n"
      "data: {\"type\":\"message_stop\"}\n\n";
  const std::string openai =
      ": keep-alive\r\n" + TextChunk("Bon") + TextChunk("jour \xC3\xA9t\xC3\xA9") +
      ToolChunk(1, "c2", "read_file", "{\"path\":") + ToolChunk(0, "c1", "terminal", "") +
      ToolChunk(0, "", "", "{\"command\":\"ls\"}") + ToolChunk(1, "", "", "\"a.txt\"}") +
      UsageChunk(11, 7) + std::string(kDoneEvent);
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::pair<std::string, std::string>> calls;  // name, arguments by index
  };
  const Case cases[] = {
      {"openai", openai, {{"terminal", "{\"command\":\"ls\"}"}, {"read_file", "{\"path\":\"a.txt\"}"}}},
      {"anthropic", anthropic, {{"terminal", "{\"command\":\"ls\"}"}}},
  };
  for (const auto& c : cases) {
    // Slices of one byte cut every event, every line and every UTF-8 sequence.
    for (std::size_t step : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
      SCOPED_TRACE(std::string(c.name) + " step " + std::to_string(step));
      Read r = readAll(c.body, step);
      ASSERT_TRUE(r.resp) << r.resp.error().message();
      EXPECT_EQ(joined(r.pieces), "Bonjour \xC3\xA9t\xC3\xA9");
      const auto& msg = r.resp->Choices.at(0).Message;
      EXPECT_EQ(msg.Content, "Bonjour \xC3\xA9t\xC3\xA9");
      ASSERT_EQ(msg.ToolCalls.size(), c.calls.size());
      for (std::size_t i = 0; i < c.calls.size(); ++i) {
        EXPECT_EQ(msg.ToolCalls[i].Function.Name, c.calls[i].first);
        EXPECT_EQ(msg.ToolCalls[i].Function.Arguments, c.calls[i].second);
        EXPECT_EQ(msg.ToolCalls[i].Type, "function");
      }
      EXPECT_EQ(r.resp->Usage.PromptTokens, 11);
      EXPECT_EQ(r.resp->Usage.CompletionTokens, 7);
      EXPECT_EQ(r.resp->Usage.TotalTokens, 18);
    }
  }
}

TEST(StreamReader, EndsAndFaults) {
  struct Case {
    const char* name;
    std::string body;
    std::string wantText;   // the answer's content
    std::string wantError;  // empty: no error
    std::string wantArgs = "";  // of the first tool call, when there is one
  };
  const std::string whole =
      R"({"choices":[{"message":{"role":"assistant","content":"entier"}}],)"
      R"("usage":{"prompt_tokens":3,"completion_tokens":2,"total_tokens":5}})";
  const Case cases[] = {
      {"no [DONE], last line without its line feed", TextChunk("a") + "data: " +
           R"({"choices":[{"delta":{"content":"b"}}]})", "ab", ""},
      {"cut inside an event", TextChunk("a") + R"(data: {"choices":[{"delta":{"content":"zz)",
       "a", ""},
      {"cut inside a UTF-8 sequence", TextChunk("a") + "data: {\"choices\":[{\"delta\":{"
           "\"content\":\"\xC3", "a", ""},
      {"cut inside a tool call's arguments",
       ToolChunk(0, "c1", "terminal", R"({"command":"l)"), "", "", R"({"command":"l)"},
      {"lines after [DONE] are not read", TextChunk("a") + std::string(kDoneEvent) + TextChunk("b"),
       "a", ""},
      {"a line that is not JSON is skipped", "data: nope\n\n" + TextChunk("a"), "a", ""},
      {"a plain JSON body is a whole answer", "\n  " + whole, "entier", ""},
      {"an error event", TextChunk("a") + SseEvent({{"error", {{"message", "overloaded"}}}}), "",
       "API error (stream): overloaded"},
      {"an empty body", "", "", "no response from AI"},
      {"an event over the bound",
       "data: " + std::string(kMaxStreamEvent + 1, 'x'), "", "stream event exceeds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Read r = readAll(c.body, 5);
    if (!c.wantError.empty()) {
      ASSERT_FALSE(r.resp);
      EXPECT_NE(r.resp.error().message().find(c.wantError), std::string::npos)
          << r.resp.error().message();
      continue;
    }
    ASSERT_TRUE(r.resp) << r.resp.error().message();
    const auto& msg = r.resp->Choices.at(0).Message;
    EXPECT_EQ(msg.Content, c.wantText);
    if (!c.wantArgs.empty()) {
      ASSERT_EQ(msg.ToolCalls.size(), 1u);
      EXPECT_EQ(msg.ToolCalls[0].Function.Arguments, c.wantArgs);
    }
  }
  // A plain body goes nowhere before it is whole: the sink is for streamed text.
  EXPECT_TRUE(readAll(whole).pieces.empty());
}

TEST(StreamReader, LargeEventsAndManyDeltas) {
  std::string big(1 << 20, 'x');
  Read one = readAll(TextChunk(big) + std::string(kDoneEvent), 64 << 10);
  ASSERT_TRUE(one.resp) << one.resp.error().message();
  EXPECT_EQ(one.resp->Choices[0].Message.Content.size(), big.size());
  ASSERT_EQ(one.pieces.size(), 1u);

  std::string body;
  std::string want;
  for (int i = 0; i < 100000; ++i) {
    char c = static_cast<char>('a' + i % 26);
    want.push_back(c);
    body += TextChunk(std::string(1, c));
  }
  Read many = readAll(body, 4096);
  ASSERT_TRUE(many.resp) << many.resp.error().message();
  EXPECT_EQ(many.pieces.size(), 100000u);
  EXPECT_EQ(many.resp->Choices[0].Message.Content, want);
}

config::AIProvider provider(std::string name, const FakeProvider& fake) {
  config::AIProvider p;
  p.Name = std::move(name);
  p.APIKey = "k";
  p.BaseURL = fake.BaseURL();
  p.Model = p.Name + "-model";
  return p;
}

TEST(OrchestratorStream, RequestBodyAsksForAStream) {
  FakeProvider openai, anthropic;
  openai.Push(FakeReply::Stream({TextChunk("o"), std::string(kDoneEvent)}));
  anthropic.Push(FakeReply::Stream({TextChunk("a"), std::string(kDoneEvent)}));
  for (auto* fake : {&openai, &anthropic}) {
    std::string name = fake == &openai ? "openai" : "anthropic";
    auto client = newWithProvider({provider(name, *fake)}, 0);
    std::string seen;
    auto resp = client.SendWithToolsStream({}, [&](std::string_view t) { seen += t; });
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(seen, name.substr(0, 1));
    auto body = fake->Requests().at(0).json;
    EXPECT_EQ(body["stream"], true);
    // Only the OpenAI-compatible form has stream_options.
    EXPECT_EQ(body.contains("stream_options"), name == "openai") << body.dump();
  }
}

TEST(OrchestratorStream, FallbackOnlyBeforeTheFirstText) {
  // Refused before any text: the next provider answers.
  {
    FakeProvider first, second;
    first.Push(FakeReply::Status(500, R"({"error":"down"})"));
    second.Push(FakeReply::Stream({TextChunk("de secours"), std::string(kDoneEvent)}));
    auto client = newWithProvider({provider("openai", first), provider("mimo", second)}, 0);
    std::string seen;
    auto resp = client.SendWithToolsStream({}, [&](std::string_view t) { seen += t; });
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(seen, "de secours");
    EXPECT_EQ(client.ProviderName(), "mimo");
  }
  // Cut after some text: the error comes back and no other provider is asked.
  {
    FakeProvider first, second;
    FakeReply cut = FakeReply::Stream({TextChunk("Bonj")});
    cut.cut = true;
    first.Push(cut);
    auto client = newWithProvider({provider("openai", first), provider("mimo", second)}, 0);
    std::string seen;
    auto resp = client.SendWithToolsStream({}, [&](std::string_view t) { seen += t; });
    ASSERT_FALSE(resp);
    EXPECT_EQ(seen, "Bonj");
    EXPECT_NE(resp.error().message().find("read response"), std::string::npos)
        << resp.error().message();
    EXPECT_EQ(second.RequestCount(), 0u);
  }
  // A stream that never ends is ended by the request's time limit.
  {
    FakeProvider slow;
    slow.Push(FakeReply::Stream({TextChunk("a"), TextChunk("b")}, 5s));
    auto client = newWithProvider({provider("openai", slow)}, 0);
    client.SetRequestTimeout(300ms);
    std::string seen;
    auto resp = client.SendWithToolsStream({}, [&](std::string_view t) { seen += t; });
    ASSERT_FALSE(resp);
    EXPECT_EQ(seen, "a");
    EXPECT_TRUE(Is(resp.error(), std::errc::timed_out)) << resp.error().message();
  }
}

}  // namespace
}  // namespace orvex::orchestrator
