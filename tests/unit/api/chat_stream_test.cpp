// The streamed chat turn through the handler: deltas on as they come, the answer kept with its
// tokens, a broken stream kept as interrupted, and ai.stream false back to whole answers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/server.h"
#include "support/fake_provider.h"
#include "support/temp_home.h"
#include "unit/api/server_fixture.h"

namespace orvex::api {
namespace {

namespace t = orvex::testing;
namespace at = orvex::api::testing;

// The data of each event of an SSE body, parsed.
std::vector<json::Json> events(const std::string& body) {
  std::vector<json::Json> out;
  std::size_t at = 0;
  while ((at = body.find("data: ", at)) != std::string::npos) {
    std::size_t end = body.find('\n', at);
    out.push_back(json::Json::parse(body.substr(at + 6, end - at - 6)));
    at = end;
  }
  return out;
}

class ChatStream : public ::testing::Test {
 protected:
  void SetUp() override { setenv("PATH", emptyPath_.str().c_str(), 1); }
  t::TempDir emptyPath_;
  t::FakeProvider fake_;
};

TEST_F(ChatStream, DeltasGoOnAndTheAnswerKeepsItsTokens) {
  auto s = at::ServerWithFakeProvider(fake_);
  fake_.Push(t::FakeReply::Stream({t::TextChunk("Bon"), t::TextChunk("jour"), t::UsageChunk(40, 2),
                                   std::string(t::kDoneEvent)}));
  auto w = at::Serve(*s, "POST", "/api/chat", R"({"message":"salut","stream":true})");
  ASSERT_EQ(w.status(), 200);
  auto evs = events(w.body());
  ASSERT_EQ(evs.size(), 3u) << w.body();
  EXPECT_EQ(evs[0], json::Json({{"content", "Bon"}}));
  EXPECT_EQ(evs[1], json::Json({{"content", "jour"}}));
  EXPECT_EQ(evs[2], json::Json({{"done", "true"}}));
  EXPECT_EQ(fake_.Requests().at(0).json["stream_options"]["include_usage"], true);

  auto history = at::BodyJSON(at::Serve(*s, "GET", "/api/chat/history"));
  const auto& answer = history["messages"].at(1);
  EXPECT_EQ(answer["content"], "Bonjour");
  EXPECT_EQ(answer["prompt_tokens"], 40);
  EXPECT_EQ(answer["completion_tokens"], 2);
  // A user message carries no tokens.
  EXPECT_FALSE(history["messages"].at(0).contains("prompt_tokens"));
  // Usage is recorded once, from the last chunk.
  auto usage = s->Consumption().GetAll();
  ASSERT_EQ(usage.size(), 1u);
}

TEST_F(ChatStream, BrokenStreamKeepsWhatWasShownAsInterrupted) {
  auto s = at::ServerWithFakeProvider(fake_);
  t::FakeReply cut = t::FakeReply::Stream({t::TextChunk("La moitié")});
  cut.cut = true;
  fake_.Push(cut);
  auto w = at::Serve(*s, "POST", "/api/chat", R"({"message":"salut","stream":true})");
  auto evs = events(w.body());
  ASSERT_EQ(evs.size(), 3u) << w.body();
  EXPECT_EQ(evs[0], json::Json({{"content", "La moitié"}}));
  EXPECT_TRUE(evs[1].contains("error"));
  EXPECT_TRUE(evs[2].contains("error"));
  auto stored = s->Conversations().Get();
  ASSERT_EQ(stored.size(), 2u);
  json::Json answer = json::Json::parse(stored[1].Content);
  EXPECT_EQ(answer["content"], "La moitié");
  EXPECT_EQ(answer["interrupted"], true);
  // Only one provider request: nothing is asked again once text was shown.
  EXPECT_EQ(fake_.RequestCount(), 1u);
}

TEST_F(ChatStream, StreamSettingOffSendsWholeAnswers) {
  auto s = at::ServerWithFakeProvider(fake_, "openai", true, /*stream=*/false);
  fake_.Push(t::FakeReply::Text("entier", 9));
  auto w = at::Serve(*s, "POST", "/api/chat", R"({"message":"salut","stream":true})");
  auto evs = events(w.body());
  ASSERT_EQ(evs.size(), 2u) << w.body();
  EXPECT_EQ(evs[0], json::Json({{"content", "entier"}}));
  EXPECT_EQ(fake_.Requests().at(0).json["stream"], false);
  EXPECT_FALSE(fake_.Requests().at(0).json.contains("stream_options"));
}

}  // namespace
}  // namespace orvex::api
