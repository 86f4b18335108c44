// The conversation file written straight from the records and read message by message:
// the same bytes and the same records as the generic encoder and decoder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "chat/context.h"
#include "chat/conversation_store.h"
#include "chat/engine.h"
#include "chat/record_json.h"
#include "support/temp_home.h"
#include "base/strings.h"

namespace orvex::chat {
namespace {

// valid: with each message's texts checked beforehand, as the store does.
std::string streamed(const Conversation& c, std::size_t* pieces = nullptr, bool valid = false) {
  std::string out;
  std::size_t n = 0;
  // The flags are computed for both modes but handed to the writer only when valid is set;
  // otherwise it gets null. Calling both ways lets a test check that prior knowledge about the
  // texts leaves the bytes unchanged.
  std::vector<bool> checked;
  for (const auto& m : c.Messages) checked.push_back(recjson::AllValid(m));
  auto st = WriteConversationFile(
      c,
      [&](std::string_view piece) {
        out += piece;
        ++n;
        return Ok();
      },
      valid ? &checked : nullptr);
  // EXPECT rather than ASSERT, because a fatal assertion returns without a value and this function
  // returns a string.
  EXPECT_TRUE(st);
  if (pieces) *pieces = n;
  return out;
}

// The time is fixed so that two encodings of a message can be compared byte for byte. Images,
// errors and the summarized flag keep their defaults unless a test sets them.
FeedMessage msg(std::string id, std::string role, std::string content) {
  FeedMessage m;
  m.ID = std::move(id);
  m.Role = std::move(role);
  m.Content = std::move(content);
  m.Time = "2026-12-31T04:00:00+01:00";
  return m;
}

TEST(ConversationFile, StreamedWriterGivesTheEncodersBytes) {
  FeedMessage plain = msg("1", "user", "bonjour");
  // One text mixes what a JSON writer has to treat differently: quotes, a backslash, short
  // escapes, a control byte, markup characters and a four-byte code point.
  FeedMessage full = msg("2", "assistant", "é \"q\" \\ \n\t\x01 </b> & 😀");
  full.Images = {"a.png", "b.jpg"};
  full.ImageErrors = {{"c.gif", "no vision"}};
  full.Summarized = true;
  // 0xC3 opens a two-byte sequence but a space follows it, and 0xFF cannot occur in UTF-8 at all.
  // Both writers have to repair such bytes in the same way.
  FeedMessage bad = msg("3", "user", std::string("cut \xC3 and \xFF bytes"));
  FeedMessage empty;  // every optional field left out, every text empty

  struct Case {
    const char* name;
    std::vector<FeedMessage> messages;
    std::string summary;
  };
  // The summary goes through the same checks as the message texts: in the invalid case it is the
  // first two bytes of a three-byte sequence, with nothing after them.
  const Case cases[] = {
      {"no messages", {}, ""},
      {"no messages, a summary", {}, "résumé"},
      {"one plain message", {plain}, ""},
      {"every field", {plain, full}, "résumé\nsur deux lignes"},
      {"invalid UTF-8", {bad}, std::string("\xE2\x82")},
      {"an empty record", {empty, plain}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Conversation conv;
    conv.Messages = c.messages;
    conv.Summary = c.summary;
    conv.CreatedAt = "2026-12-31T03:00:00+01:00";
    conv.UpdatedAt = "2026-12-31T05:00:00+01:00";
    EXPECT_EQ(streamed(conv), json::Marshal(conv, json::kIndented));
    EXPECT_EQ(streamed(conv, nullptr, true), json::Marshal(conv, json::kIndented));
    std::string page;
    // The page form is compact and holds the message array alone, so it is compared with the
    // compact encoding of the messages and not with the indented file.
    WriteMessagesJSON<FeedMessage>(conv.Messages, [&](std::string_view p) { page += p; });
    EXPECT_EQ(page, json::Encode(json::ToJson(conv.Messages), json::kCompact));
  }
}

// The fast string writer against the encoder, around the eight-byte steps.
TEST(ConversationFile, TextWriterEscapesAsTheEncoder) {
  // Positions matter here as much as contents. In "1234567\"" the quote is the eighth byte, the
  // last of the first step; in "12345678\n9" the newline is the ninth, the first of the next.
  // "1234567\xC3" ends on a lead byte in the eighth place. The NUL case needs an explicit length,
  // since a C string would stop at the NUL.
  const std::string texts[] = {
      "",
      "plain ascii longer than eight bytes",
      "1234567\"",
      "12345678\n9",
      "tab\there\r\f\b\x01\x1f\x7f end",
      "quote \" and backslash \\ at 9",
      "é à ç œ 😀 中文 over eight bytes",
      "\xC0\x80 overlong two",
      "\xE0\x80\x80 overlong three",
      "\xED\xA0\x80 surrogate",
      "\xF4\x90\x80\x80 above the last code point",
      "\xF5\x80 \xFF \x80 lone bytes",
      "cut at the end \xE2\x82",
      "cut inside \xE2\x82x and \xF0\x9F\x98 there",
      "\xF0\x9F\x98\xF0\x9F\x98\x80",
      "1234567\xC3",
      std::string("nul \0 inside", 13),
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    std::string got;
    recjson::AppendText(got, text);
    std::string want = json::Encode(json::Json(text), json::kCompact);
    EXPECT_EQ(got, want);
    // The third argument tells the writer that the text was already checked, so that mode is tried
    // on valid UTF-8 alone; broken bytes would not meet its precondition.
    if (strings::ValidUTF8(text)) {
      std::string trusted;
      recjson::AppendText(trusted, text, true);
      EXPECT_EQ(trusted, want);
    }
  }
}

TEST(ConversationFile, LargeConversationGoesOutInPiecesThatJoinUp) {
  Conversation conv;
  // About 1.2 MB of text, with ids, roles and fill letters that change from one message to the
  // next, so a piece lost, repeated or out of order shows up in the comparison.
  for (int i = 0; i < 2000; ++i) {
    conv.Messages.push_back(msg(std::to_string(i), i % 2 ? "assistant" : "user",
                                std::string(600, static_cast<char>('a' + i % 26))));
  }
  // One optional field far from both ends makes a single record differ in shape from its
  // neighbours.
  conv.Messages[7].Summarized = true;
  std::size_t pieces = 0;
  std::string text = streamed(conv, &pieces);
  EXPECT_GT(pieces, 1u);
  EXPECT_EQ(text, json::Marshal(conv, json::kIndented));

  std::size_t parts = 0;
  std::string page;
  WriteMessagesJSON<FeedMessage>(conv.Messages, [&](std::string_view p) {
    page += p;
    ++parts;
  });
  EXPECT_GT(parts, 1u);
  EXPECT_EQ(page, json::Encode(json::ToJson(conv.Messages), json::kCompact));
}

TEST(ConversationFile, WriterStopsAtTheFirstFailedPiece) {
  Conversation conv;
  for (int i = 0; i < 1000; ++i) conv.Messages.push_back(msg("x", "user", std::string(1024, 'z')));
  // With about 1 MB to write, a count of one shows that the writer gave up on the first error and
  // handed that same error back to its caller.
  int calls = 0;
  auto st = WriteConversationFile(conv, [&](std::string_view) -> Status {
    ++calls;
    return Error("disk full");
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "disk full");
  EXPECT_EQ(calls, 1);
}

// Both readers agree: the same records, or both refuse.
TEST(ConversationFile, MessageByMessageReaderAgreesWithTheDecoder) {
  // No expected records are written down: the generic decoder sets the answer for each text. The
  // list covers key case, an exact key beside a differently cased one, a repeated key, null in
  // place of a record, unknown fields holding nested arrays, wrong types at several depths and a
  // text cut short.
  const std::string texts[] = {
      R"({"messages":[{"id":"1","role":"user","content":"a","time":"t"},)"
      R"({"id":"2","role":"assistant","content":"b","time":"t","images":["i.png"],)"
      R"("summarized":true,"image_errors":[{"filename":"i.png","error":"e"}]}],)"
      R"("summary":"s","created_at":"c","updated_at":"u"})",
      R"({"messages":null})",
      R"({"summary":"only"})",
      "null",
      R"({"Messages":[{"ID":"1","Content":"case"}]})",
      R"({"MESSAGES":[{"id":"upper"}],"messages":[{"id":"exact"}]})",
      R"({"messages":[{"id":"first"}],"messages":[{"id":"second"}]})",
      R"({"messages":[null,{"id":"after null"}]})",
      R"({"other":[{"id":"not a message"}],"messages":[{"id":"m","extra":[{"x":1}]}]})",
      R"({"messages":{"id":"an object"}})",
      R"({"messages":[1]})",
      R"({"messages":[[]]})",
      R"({"messages":"oops"})",
      R"({"messages":[{"id":5}]})",
      R"({"messages":[{"id":"1"}],"summary":7})",
      "[1,2]",
      R"({"messages":[{"id":"1"})",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    auto want = json::Decode<Conversation>(text);
    auto got = DecodeConversationFile(text);
    // Fatal, because the code below dereferences got whenever want holds a value. The error
    // wording is not compared, only whether both readers refuse.
    ASSERT_EQ(static_cast<bool>(got), static_cast<bool>(want))
        << (got ? std::string("read") : got.error().message());
    if (want) {
      EXPECT_EQ(json::Marshal(*got), json::Marshal(*want));
    }
  }
}

// A file over the limit is neither read nor written over: it is kept under another name,
// whole, and the store says why it starts empty.
TEST(ConversationFile, FileOverTheLimitIsKeptAsideAndSaidSo) {
  orvex::testing::TempDir dir;
  std::filesystem::path path = dir.path() / "conversation.json";
  {
    // The inner block closes the stream, so the text is in the file before its length is changed.
    std::ofstream f(path, std::ios::binary);
    // The text starts with a readable message, so a size of 0 after loading shows that the store
    // did not take it in.
    f << R"({"messages":[{"id":"big"}]})";
  }
  // Sparse: the size counts, the bytes are never read.
  std::filesystem::resize_file(path, kMaxConversationFile + 1);

  ConversationStore s(path.string(), (dir.path() / "images").string());
  EXPECT_EQ(s.Size(), 0u);
  EXPECT_NE(s.LoadNotice().find("over the limit of " + std::to_string(kMaxConversationFile)),
            std::string::npos)
      << s.LoadNotice();
  std::vector<std::filesystem::path> aside;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    // The end of the name is chosen by the store, so the file is found by its prefix. Exactly one
    // match is expected, and its unchanged size shows that nothing was cut off.
    if (e.path().filename().string().starts_with("conversation.json.corrupt-")) {
      aside.push_back(e.path());
    }
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(std::filesystem::file_size(aside[0]), kMaxConversationFile + 1);
  EXPECT_NE(s.LoadNotice().find(aside[0].string()), std::string::npos) << s.LoadNotice();

  // The add writes a new file at the original path. The file set aside must keep its size, and a
  // second store opened on the path must find just the new message.
  s.Add("user", "after");
  EXPECT_EQ(std::filesystem::file_size(aside[0]), kMaxConversationFile + 1);
  EXPECT_EQ(ConversationStore(path.string(), "").Size(), 1u);

  // The file written since is read as usual.
  std::filesystem::remove(aside[0]);
  ConversationStore ok(path.string(), "");
  EXPECT_TRUE(ok.LoadNotice().empty());
}

// The window taken from the store's tail is the one taken from every message.
TEST(ConversationFile, ContextFromTheTailIsTheContextFromEverything) {
  ConversationStore s("", "");
  // Roles alternate and lengths run from 4000 to 4059, so a window that starts one message too
  // early or too late cannot compare equal.
  for (int i = 0; i < 60; ++i) s.Add(i % 2 ? "assistant" : "user", std::string(4000 + i, 'w'));
  s.Add("assistant", storedToolAnswer("outil", {{"c1", "terminal", "{}"}},
                                      {{"c1", "terminal", "{}", "ok", false}}));
  s.Add("user", "");
  const std::string tools = R"([{"type":"function"}])";
  // One store serves all 2 x 3 x 2 = 12 passes. Both sides of a comparison read it after the same
  // SetSummary and MarkSummarized, so what earlier passes left behind cannot make them differ.
  for (const std::string summary : {"", "le résumé"}) {
    for (int marked : {0, 10, 60}) {
      // The large text, 500000 bytes, outweighs the roughly 242000 bytes of plain history, so the
      // budget is tried with a tiny new message and with one that dwarfs the rest.
      for (std::size_t textSize : {std::size_t(5), std::size_t(500000)}) {
        SCOPED_TRACE(::testing::Message() << summary << " " << marked << " " << textSize);
        s.SetSummary(summary);
        s.MarkSummarized(marked);
        std::string text(textSize, 't');
        auto all = buildContextMessages(s.GetDisplay(), summary, tools, text);
        auto tail = buildContextMessages(s.GetContextTail(contextBudget(tools, text)), summary,
                                         tools, text);
        // Fatal, so that the loop below cannot index past the end of tail.
        ASSERT_EQ(tail.size(), all.size());
        for (std::size_t i = 0; i < all.size(); ++i) {
          EXPECT_EQ(tail[i].Role, all[i].Role) << i;
          EXPECT_EQ(json::Encode(json::ToJson(tail[i])), json::Encode(json::ToJson(all[i]))) << i;
        }
      }
    }
  }
}

}  // namespace
}  // namespace orvex::chat
