/*
 * Sends chat and image requests in process to a server whose model provider is a local fake. A
 * test queues the fake's replies, posts a body, then compares three records: the HTTP answer, the
 * requests the fake received, and the stored conversation. Replies are used in the order they were
 * queued, so the queue has to follow the turn: image descriptions or a reflection report first,
 * then the model's answer. Between them the tests fix what is stored when a turn is refused,
 * fails, loses its browser or completes.
 */
#include "chat/assistant.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>

#include "chat/context.h"
#include "chat/engine.h"
#include "api/server.h"
#include "base/base64.h"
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
namespace stdfs = std::filesystem;

// The server is made inside the test, not in SetUp, so that a test can choose its provider. As a
// local of the test it is destroyed before the fixture's members, so the fake it talks to outlives
// it.
class ChatHandlers : public ::testing::Test {
 protected:
  void SetUp() override { setenv("PATH", emptyPath_.str().c_str(), 1); }

  // The provider name decides how images are treated: the tests get descriptions with "minimax"
  // and none with "openai". Without a key the provider is configured but cannot be used.
  std::unique_ptr<Server> make(std::string name = "openai", bool withKey = true) {
    return at::ServerWithFakeProvider(fake_, std::move(name), withKey);
  }
  http::ResponseRecorder post(Server& s, const std::string& target, const std::string& body) {
    return at::Serve(s, "POST", target, body);
  }
  http::ResponseRecorder get(Server& s, const std::string& target) {
    return at::Serve(s, "GET", target);
  }
  static json::Json body(const http::ResponseRecorder& w) { return at::BodyJSON(w); }
  // The user text of the last chat request the fake received.
  std::string lastUserText() {
    auto reqs = fake_.Requests();
    // Without this check back() would be called on an empty list, which is undefined; a test that
    // sent nothing gets an empty text to compare instead.
    if (reqs.empty()) return {};
    const auto& msgs = reqs.back().json["messages"];
    return msgs.back()["content"].get<std::string>();
  }

  t::TempDir emptyPath_;
  t::FakeProvider fake_;
};

// An 8-byte PNG signature followed by data: enough to be recognised as an image.
std::string pngDataURI(std::size_t size = 64) {
  std::string bytes = "\x89PNG\r\n\x1a\n";
  // Pads with the letter p up to the size asked for: 64 gives the 8 signature bytes and 56 of
  // filler. A size below 8 would cut into the signature. The size counts decoded bytes, not the
  // longer base64 text.
  bytes.resize(size, 'p');
  return "data:image/png;base64," + base64::Encode(bytes);
}

std::string imageJSON(const std::string& data, const std::string& name = "a.png",
                      const std::string& mime = "image/png") {
  // No newline at the end, because the text is pasted into the middle of a larger JSON body. The
  // type given here is separate from the one inside the data address, so a test can make the two
  // differ.
  return json::Encode(json::Json{{"data", data}, {"filename", name}, {"mime_type", mime}},
                      {.newline = false});
}

TEST_F(ChatHandlers, BadInputIsRefusedAndNothingIsStored) {
  auto s = make();
  std::string four = imageJSON(pngDataURI());
  // Four copies of a valid image, one above the limit of three, so the number is the only thing
  // wrong with the request.
  four = "[" + four + "," + four + "," + four + "," + four + "]";
  struct Case {
    std::string body;
    int status;
    std::string error;  // a prefix of the error text
  } cases[] = {
      {"not json", 400, ""},
      {R"({"message": 5})", 400, ""},
      {R"({"message": "hi", "images": "x"})", 400, ""},
      {R"({})", 400, "no message"},
      {R"({"message": ""})", 400, "no message"},
      {R"({"message": "hi", "images": )" + four + "}", 400, "max 3 images"},
  };
  for (const auto& c : cases) {
    auto w = post(*s, "/api/chat", c.body);
    EXPECT_EQ(w.status(), c.status) << c.body.substr(0, 80);
    std::string err = body(w).value("error", "");
    EXPECT_FALSE(err.empty()) << c.body.substr(0, 80);
    // rfind from position 0 tests for a prefix. An empty prefix matches any text, so the first
    // three rows ask only for some error and leave the parser's wording free.
    EXPECT_EQ(err.rfind(c.error, 0), 0u) << err;
  }
  // Checked once after all the rows: none of them may have stored a message or reached the
  // provider.
  EXPECT_TRUE(s->Conversations().Get().empty());
  EXPECT_EQ(fake_.RequestCount(), 0u);

  auto wrong = get(*s, "/api/chat");
  // Each route refuses the other method with 405, the history route being the one that is read
  // with GET.
  EXPECT_EQ(wrong.status(), 405);
  EXPECT_EQ(body(wrong)["error"], "POST only");
  EXPECT_EQ(get(*s, "/api/chat/clear").status(), 405);
  EXPECT_EQ(get(*s, "/api/chat/summarize").status(), 405);
  EXPECT_EQ(post(*s, "/api/chat/history", "").status(), 405);
}

TEST_F(ChatHandlers, OversizedTextIsRefusedBeforeAnythingIsStored) {
  auto s = make();
  fake_.Push(t::FakeReply::Text("ok", 1));
  // One normal turn first, so that the conversation file exists and has content to compare with
  // after the refusals.
  ASSERT_EQ(post(*s, "/api/chat", R"({"message":"first","stream":false})").status(), 200);
  const std::string path = s->Conversations().Path();
  const std::string before = t::ReadFile(path);
  // Makes sure the file really holds the turn; otherwise finding it unchanged later would prove
  // nothing.
  ASSERT_NE(before.find("first"), std::string::npos);

  // Bytes count, not characters: "é" is two.
  struct Case {
    std::string message;
    bool stream;
    std::size_t bytes;
  } cases[] = {
      {std::string(kMaxMessageText + 1, 'a'), false, kMaxMessageText + 1},
      {std::string(kMaxMessageText + 1, 'a'), true, kMaxMessageText + 1},
      {[] {
         std::string e;
         // The loop includes its upper bound: with a limit of 1048576 it runs 524289 times and
         // gives 1048578 bytes, two above the limit, though the text has only about half that many
         // characters.
         for (std::size_t i = 0; i <= kMaxMessageText / 2; ++i) e += "\xC3\xA9";
         return e;
       }(),
       false, kMaxMessageText + 2},
  };
  for (const auto& c : cases) {
    auto w = post(*s, "/api/chat",
                  json::Json{{"message", c.message}, {"stream", c.stream}}.dump());
    // The refusal is a plain JSON answer with its own status for the streamed request too, so the
    // size is checked before a stream is opened.
    EXPECT_EQ(w.status(), 413);
    EXPECT_EQ(w.body(), "{\"error\":\"message too large: " + std::to_string(c.bytes) +
                            " bytes (limit 1048576)\"}\n");
  }
  // The file is compared byte for byte, the messages in memory are counted, and the provider has
  // still seen only the first turn.
  EXPECT_EQ(t::ReadFile(path), before);
  EXPECT_EQ(s->Conversations().Get().size(), 2u);
  EXPECT_EQ(fake_.RequestCount(), 1u);

  // A text of exactly the limit is taken.
  fake_.Push(t::FakeReply::Text("ok", 1));
  auto at = post(*s, "/api/chat",
                 json::Json{{"message", std::string(kMaxMessageText, 'b')}, {"stream", false}}
                     .dump());
  EXPECT_EQ(at.status(), 200) << at.body().substr(0, 200);
  // The two messages of the first turn and the two of this one.
  EXPECT_EQ(s->Conversations().Get().size(), 4u);
}

TEST_F(ChatHandlers, PlainTurnIsStoredWithItsUsage) {
  auto s = make();
  // The reasoning between the think tags must reach neither the browser nor the history. 42 is the
  // token count that the usage record has to show for this provider.
  fake_.Push(t::FakeReply::Text("<think>hmm</think>Bonjour !", 42));
  auto w = post(*s, "/api/chat", R"({"message":"salut","stream":false})");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(w.body(), "{\"content\":\"Bonjour !\"}\n");
  auto stored = s->Conversations().Get();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].Content, "salut");
  EXPECT_EQ(stored[1].Role, "assistant");
  EXPECT_EQ(stored[1].Content, "Bonjour !");
  EXPECT_EQ(s->Consumption().GetAll()["openai"].Total, 42);

  // The model saw the prompt with its system lines and the tools.
  auto req = fake_.Requests().back().json;
  std::string system = req["messages"][0]["content"];
  // The fixed prompt comes first, and the date and root lines are added after it.
  EXPECT_EQ(system.rfind(std::string(assistantPrompt()), 0), 0u);
  EXPECT_NE(system.find("\nDate: "), std::string::npos);
  EXPECT_NE(system.find("\nRoot: "), std::string::npos);
  // The model is offered one entry for each tool in the registry.
  EXPECT_EQ(req["tools"].size(), s->AgentRegistry().size());
}

TEST_F(ChatHandlers, ModelFailuresStoreNoAnswer) {
  auto s = make();
  // Invalid JSON from the provider, not streamed: 500 with its text.
  fake_.SetDefault(t::FakeReply::Status(200, "{not json"));
  auto plain = post(*s, "/api/chat", R"({"message":"one"})");
  EXPECT_EQ(plain.status(), 500);
  EXPECT_FALSE(body(plain).value("error", "").empty());

  // A provider that does not answer in time, streamed: two error events, no done.
  fake_.SetDefault(t::FakeReply::Text("late").After(std::chrono::seconds(30)));
  OutsideEndpoints e = s->Endpoints();
  // A copy of the endpoints is changed and set back, so the other values stay as they were. 300 ms
  // against a reply held back for 30 s makes the turn fail quickly.
  e.ModelTimeout = std::chrono::milliseconds(300);
  s->SetEndpoints(e);
  auto streamed = post(*s, "/api/chat", R"({"message":"two","stream":true})");
  // A streamed turn that fails still answers 200; the failure is told in its events.
  EXPECT_EQ(streamed.status(), 200);
  std::string events = streamed.body();
  std::size_t errors = 0;
  for (std::size_t at = events.find("data: {\"error\""); at != std::string::npos;
       at = events.find("data: {\"error\"", at + 1)) {
    ++errors;
  }
  EXPECT_EQ(errors, 2u) << events;
  EXPECT_EQ(events.find("done"), std::string::npos);

  auto stored = s->Conversations().Get();
  ASSERT_EQ(stored.size(), 2u);  // the two user messages only
  EXPECT_EQ(stored[0].Role, "user");
  EXPECT_EQ(stored[1].Role, "user");
  // Failed turns add no usage entry, not even an empty one for the provider.
  EXPECT_TRUE(s->Consumption().GetAll().empty());
}

TEST_F(ChatHandlers, NoUsableProviderKeepsTheUserMessage) {
  auto s = make("openai", /*withKey=*/false);
  auto w = post(*s, "/api/chat", R"({"message":"hi"})");
  // The message is stored before a provider is looked for, so the user's text is kept although the
  // turn ends with 503.
  EXPECT_EQ(w.status(), 503);
  EXPECT_FALSE(body(w).value("error", "").empty());
  ASSERT_EQ(s->Conversations().Get().size(), 1u);
}

// A browser that goes away after the first event: writes fail from then on.
class GoneWriter : public http::ResponseRecorder {
 public:
  bool Write(std::string_view data) override {
    // Once the browser is gone a write reports failure and records nothing, so the body keeps what
    // came before.
    if (gone_) return false;
    return ResponseRecorder::Write(data);
  }
  bool Flush() override {
    (void)ResponseRecorder::Flush();
    // The first flush still passes its data on and then marks the browser as gone, so the failure
    // begins in the middle of a turn and not at its start.
    gone_ = true;
    return false;
  }

 private:
  bool gone_ = false;
};

TEST_F(ChatHandlers, TurnFinishesWhenTheBrowserGoesAway) {
  auto s = make();
  // The first reply asks for a tool and the second gives the answer, so the turn has to go on
  // through a tool call after its writes have begun to fail.
  fake_.Push(t::FakeReply::ToolCalls({{"c1", "read_file", R"({"path":"nope.txt"})"}}, "je lis"));
  fake_.Push(t::FakeReply::Text("fini", 7));
  http::Request r("POST", "/api/chat", R"({"message":"go","stream":true})");
  GoneWriter w;
  s->ServeHTTP(r, w);
  EXPECT_EQ(fake_.RequestCount(), 2u);
  auto stored = s->Conversations().Get();
  ASSERT_EQ(stored.size(), 2u);
  // A turn that used tools is stored as a JSON object with the text and the calls, while a plain
  // turn is stored as its bare text.
  auto answer = json::Parse(stored[1].Content);
  ASSERT_TRUE(answer) << stored[1].Content;
  EXPECT_EQ((*answer)["content"], "fini");
  EXPECT_EQ((*answer)["tool_calls"][0]["name"], "read_file");
  // The provider was asked twice, but the turn counts as one request in the usage record.
  EXPECT_EQ(s->Consumption().GetAll()["openai"].Requests, 1);
}

TEST_F(ChatHandlers, HistoryClearAndSummarize) {
  auto s = make();
  // Ten messages with alternating roles, numbered so that the text sent for the summary shows
  // exactly which of them were taken.
  for (int i = 0; i < 10; ++i)
    s->Conversations().Add(i % 2 ? "assistant" : "user", "m" + std::to_string(i));
  fake_.Push(t::FakeReply::Text("le résumé"));
  auto sum = post(*s, "/api/chat/summarize", "");
  ASSERT_EQ(sum.status(), 200);
  EXPECT_EQ(body(sum)["status"], "ok");
  EXPECT_EQ(body(sum)["summary"], "le résumé");
  auto req = fake_.Requests().back().json;
  EXPECT_EQ(req["messages"][0]["content"], std::string(summaryPrompt()));
  // The older half is sent, m0 to m4, each as its role and text followed by a blank line. The five
  // newer messages stay out of the summary.
  EXPECT_EQ(req["messages"].back()["content"],
            "user: m0\n\nassistant: m1\n\nuser: m2\n\nassistant: m3\n\nuser: m4\n\n");

  auto hist = get(*s, "/api/chat/history");
  ASSERT_EQ(hist.status(), 200);
  auto h = body(hist);
  EXPECT_EQ(h["max_tokens"], 150000);
  // Summarizing is due at 120000 tokens, four fifths of the maximum of 150000.
  EXPECT_EQ(h["summarize_at"], 120000);
  EXPECT_EQ(h["summary"], "le résumé");
  ASSERT_EQ(h["messages"].size(), 10u);
  // Index 4 is the last message the summary covers. From index 5 on the field is absent, not
  // false.
  EXPECT_EQ(h["messages"][4]["summarized"], true);
  EXPECT_FALSE(h["messages"][5].contains("summarized"));
  EXPECT_EQ(h["tokens"], body(sum)["tokens"]);
  // Compared as raw text because the order of the keys would be lost in parsing.
  EXPECT_EQ(hist.body().rfind("{\"max_tokens\":150000,\"messages\":", 0), 0u);

  // The second summary folds the previous one in.
  fake_.Push(t::FakeReply::Text("v2"));
  post(*s, "/api/chat/summarize", "");
  std::string input = fake_.Requests().back().json["messages"].back()["content"];
  // The old summary comes first under its own heading, so what it holds is carried into the new
  // one.
  EXPECT_EQ(input.rfind("Résumé précédent:\nle résumé\n\nNouveaux échanges:\nuser: m0", 0), 0u);

  auto clear = post(*s, "/api/chat/clear", "");
  EXPECT_EQ(clear.body(), "{\"status\":\"ok\"}\n");
  EXPECT_TRUE(s->Conversations().Get().empty());
}

TEST_F(ChatHandlers, NineMessagesAreNotSummarized) {
  auto s = make();
  // One message short of the ten that the previous test summarizes: the request ends without
  // asking the model and leaves the summary empty.
  for (int i = 0; i < 9; ++i) s->Conversations().Add("user", "m");
  post(*s, "/api/chat/summarize", "");
  EXPECT_EQ(fake_.RequestCount(), 0u);
  EXPECT_EQ(s->Conversations().GetSummary(), "");
}

TEST_F(ChatHandlers, ReflectionReportComesFromAnotherProvider) {
  auto s = make();
  ASSERT_TRUE(s->UpdateConfig([&](config::OrvexConfig& cfg) {
    // The second provider is not the active one and is still the one asked for the report. It
    // shares the fake's address, so its model name is what identifies it.
    cfg.AI.Providers.push_back({.Name = "second",
                                .APIKey = "k2",
                                .BaseURL = fake_.BaseURL(),
                                .Model = "m2",
                                .Active = false});
    return Ok();
  }));
  // The spaces around the report are there to be trimmed: the final text has "analyse" directly
  // between its line breaks.
  fake_.Push(t::FakeReply::Text("  analyse  "));
  fake_.Push(t::FakeReply::Text("réponse"));
  auto w = post(*s, "/api/chat", R"({"message":"q","advanced_reflection":true})");
  ASSERT_EQ(w.status(), 200) << w.body();
  auto reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The report is asked for first, with a prompt of its own; the second request carries the
  // question with the report attached.
  EXPECT_EQ(reqs[0].json["model"], "m2");
  EXPECT_EQ(reqs[0].json["messages"][0]["content"], std::string(reflectionPrompt()));
  EXPECT_EQ(lastUserText(),
            "q\n\n[RAPPORT PRÉALABLE — produit par un autre modèle, à valider]\nanalyse\n"
            "[/RAPPORT PRÉALABLE]");
}

TEST_F(ChatHandlers, ImagesAreDescribedSavedAndServed) {
  auto s = make("minimax");
  // One reply for each image in order, then the model's answer. The second description fails on
  // purpose, to show that the turn goes on with the reason in place of the description.
  fake_.Push(t::FakeReply::Status(200, R"({"content":"un chat"})"));
  fake_.Push(t::FakeReply::Status(500, "boom"));
  fake_.Push(t::FakeReply::Text("vu"));
  std::string body = R"({"message":"regarde","images":[)" + imageJSON(pngDataURI()) + "," +
                     imageJSON(pngDataURI(), "b.jpg", "image/jpeg") + "]}";
  auto w = post(*s, "/api/chat", body);
  ASSERT_EQ(w.status(), 200) << w.body();

  auto reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].path, "/v1/coding_plan/vlm");
  EXPECT_EQ(reqs[0].headers.Get("Authorization"), "Bearer sk-test");
  EXPECT_EQ(reqs[0].json["prompt"], std::string(visionPrompt()));
  // The vision service gets the data address just as the browser sent it.
  EXPECT_EQ(reqs[0].json["image_url"], pngDataURI());
  // The descriptions go ahead of the user's own words, numbered from 1 and with their file names.
  EXPECT_EQ(lastUserText(),
            "\n[Image 1 (a.png): un chat]\n\n[Image 2 (b.jpg): (description unavailable: vlm API "
            "error (500): boom)]\nregarde");

  auto stored = s->Conversations().Get();
  ASSERT_GE(stored.size(), 1u);
  // The history keeps the user's words and the file names; the descriptions are for the model
  // alone.
  EXPECT_EQ(stored[0].Content, "regarde [a.png, b.jpg]");
  ASSERT_EQ(stored[0].Images.size(), 2u);
  // The bytes and the data address of this image say PNG, so the .jpg ending follows the name or
  // type declared beside them.
  EXPECT_EQ(stored[0].Images[1].substr(stored[0].Images[1].size() - 4), ".jpg");

  auto img = get(*s, "/api/images/" + stored[0].Images[0]);
  EXPECT_EQ(img.status(), 200);
  EXPECT_EQ(img.headers().Get("Content-Type"), "image/png");
  EXPECT_EQ(img.headers().Get("Cache-Control"), "public, max-age=86400");
  EXPECT_EQ(img.body().substr(0, 4), "\x89PNG");
  // A name with a directory part names no image.
  EXPECT_EQ(get(*s, "/api/images/sub/" + stored[0].Images[0]).status(), 404);
  EXPECT_EQ(get(*s, "/api/images/missing.png").status(), 404);
  // An empty name is a bad request, 400, unlike a name that matches no file, 404.
  EXPECT_EQ(get(*s, "/api/images/").status(), 400);
  EXPECT_EQ(post(*s, "/api/images/x.png", "").status(), 405);

  struct stat st {};
  ASSERT_EQ(::stat((stdfs::path(s->ImagesDir()) / stored[0].Images[0]).c_str(), &st), 0);
  // The mask drops the file type bits. What is left lets the owner read and write and gives nobody
  // else access.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ChatHandlers, ImagesThatCannotBeSavedAreLeftOutAndTheTurnGoesOn) {
  auto s = make("minimax");
  // Three different reasons not to save: no comma before the data, characters that are not base64,
  // and one byte above the size limit.
  std::string bad[] = {"data:image/png;base64", "data:image/png;base64,@@@",
                       pngDataURI(kMaxImageBytes + 1)};
  std::string images;
  for (const auto& data : bad) {
    // A description is queued for each of the three, because an image that cannot be saved is
    // still sent to be described.
    fake_.Push(t::FakeReply::Status(200, R"({"content":"flou"})"));
    // The comma goes in front of every entry but the first, which keeps the list valid JSON.
    images += (images.empty() ? "" : ",") + imageJSON(data, "x.png");
  }
  fake_.Push(t::FakeReply::Text("compris"));
  auto w = post(*s, "/api/chat", R"({"message":"vois","images":[)" + images + "]}");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(body(w)["content"], "compris");
  auto stored = s->Conversations().Get();
  ASSERT_EQ(stored.size(), 2u);
  // The names stay in the stored text although no file stands behind them.
  EXPECT_EQ(stored[0].Content, "vois [x.png, x.png, x.png]");
  EXPECT_TRUE(stored[0].Images.empty());
  // The descriptions are still used.
  EXPECT_EQ(lastUserText().rfind("\n[Image 1 (x.png): flou]\n", 0), 0u) << lastUserText();
  // is_empty throws when the path does not exist, so this also shows that the folder is there.
  EXPECT_TRUE(stdfs::is_empty(s->ImagesDir()));
}

TEST_F(ChatHandlers, ImagesWithoutVisionAreListedButNotSaved) {
  auto s = make("openai");
  fake_.Push(t::FakeReply::Text("ok"));
  auto w =
      post(*s, "/api/chat", R"({"message":"vois","images":[)" + imageJSON(pngDataURI()) + "]}");
  ASSERT_EQ(w.status(), 200);
  auto stored = s->Conversations().Get();
  EXPECT_EQ(stored[0].Content, "vois [a.png]");
  EXPECT_TRUE(stored[0].Images.empty());
  // With no vision service the model gets the user's words alone, with no note about the image,
  // and the single request is the chat itself.
  EXPECT_EQ(lastUserText(), "vois");
  EXPECT_EQ(fake_.RequestCount(), 1u);
}

// The console is told which images the model could not be shown, and why, before the turn's
// own events; the history keeps it with the message.
TEST_F(ChatHandlers, ImagesNotDescribedAreToldWithTheirReason) {
  struct Case {
    const char* name;
    std::string provider;
    std::vector<t::FakeReply> vision;  // the vision service's answers, one per image
    json::Json want;                   // the image_errors event; null when none is sent
  } cases[] = {
      {"one of two descriptions failed",
       "minimax",
       {t::FakeReply::Status(200, R"({"content":"un chat"})"), t::FakeReply::Status(500, "boom")},
       json::Json::array({{{"error", "vlm API error (500): boom"}, {"filename", "b.png"}}})},
      {"no vision service for this provider",
       "openai",
       {},
       json::Json::array({{{"error", std::string(kNoVisionService)}, {"filename", "a.png"}},
                          {{"error", std::string(kNoVisionService)}, {"filename", "b.png"}}})},
      {"every image described", "minimax",
       {t::FakeReply::Status(200, R"({"content":"a"})"), t::FakeReply::Status(200, R"({"content":"b"})")},
       nullptr},
  };
  for (auto& c : cases) {
    auto s = make(c.provider);
    // Queued ahead of the answer, since the descriptions are asked for first. The openai case
    // queues none, so its only reply goes to the chat.
    for (auto& r : c.vision) fake_.Push(r);
    fake_.Push(t::FakeReply::Text("vu"));
    std::string req = R"({"message":"regarde","stream":true,"images":[)" +
                       imageJSON(pngDataURI()) + "," + imageJSON(pngDataURI(), "b.png") + "]}";
    auto w = post(*s, "/api/chat", req);
    ASSERT_EQ(w.status(), 200) << c.name;
    // Events are separated by a blank line, so this cuts out the first one, and 6 is the length of
    // its "data: " prefix. When images failed, that first event has to be the one that reports
    // them.
    std::string first = w.body().substr(0, w.body().find("\n\n"));
    auto ev = json::Parse(first.substr(first.find("data: ") + 6));
    ASSERT_TRUE(ev) << c.name << ": " << w.body();
    auto stored = s->Conversations().Get();
    ASSERT_EQ(stored.size(), 2u) << c.name;
    auto h = body(get(*s, "/api/chat/history"));
    if (c.want.is_null()) {
      // With nothing to report the field is left out, of the event and of the history alike, and
      // not sent empty.
      EXPECT_FALSE(ev->contains("image_errors")) << c.name;
      EXPECT_TRUE(stored[0].ImageErrors.empty()) << c.name;
      EXPECT_FALSE(h["messages"][0].contains("image_errors")) << c.name;
    } else {
      EXPECT_EQ((*ev)["image_errors"], c.want) << c.name;
      EXPECT_EQ(h["messages"][0]["image_errors"], c.want) << c.name;
    }
    // Each case expects exactly two stored messages, so the history is emptied before the next
    // server is made.
    s->Conversations().Clear();
  }
}

// Only the three image types are served as images; anything else is a download that the
// browser may neither sniff nor run.
TEST_F(ChatHandlers, ImagesAreServedWithTheirOwnTypeOnly) {
  auto s = make();
  struct Case {
    // The type follows the name's ending in either case, not the content: the word "jpeg" is
    // served as image/jpeg, and a name without an ending is a download.
    std::string name, content, type;
  } cases[] = {
      {"a.png", "\x89PNG\r\n\x1a\n....", "image/png"},
      {"b.JPG", "jpeg", "image/jpeg"},
      {"c.jpeg", "jpeg", "image/jpeg"},
      {"d.webp", "webp", "image/webp"},
      {"page", "<html><script>alert(1)</script></html>", "application/octet-stream"},
      {"e.html", "<script>alert(1)</script>", "application/octet-stream"},
      {"f.gif", "GIF89a", "application/octet-stream"},
      {"g.svg", "<svg onload=alert(1)>", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    // Written straight into the folder, which lets the test use endings that no chat image in
    // these tests is saved with.
    t::WriteFile(stdfs::path(s->ImagesDir()) / c.name, c.content);
    auto w = get(*s, "/api/images/" + c.name);
    EXPECT_EQ(w.status(), 200) << c.name;
    EXPECT_EQ(w.headers().Get("Content-Type"), c.type) << c.name;
    // Both headers are expected on the real image types too, not just on the downloads.
    EXPECT_EQ(w.headers().Get("X-Content-Type-Options"), "nosniff") << c.name;
    EXPECT_EQ(w.headers().Get("Content-Security-Policy"), "sandbox") << c.name;
    EXPECT_EQ(w.body(), c.content) << c.name;
  }
}

}  // namespace
}  // namespace orvex::api
