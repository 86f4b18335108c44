// The terminal's frame codec and the UTF-8 carry between reads.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_home.h"
#include "terminal/command.h"
#include "terminal/protocol.h"

namespace orvex::terminal {
namespace {

namespace t = orvex::testing;

const std::string kEuro = "\xE2\x82\xAC";
const std::string kReplacement = "\xEF\xBF\xBD";

// Frames

TEST(TerminalFrames, Decode) {
  struct Case {
    const char* text;
    bool ok;
    wsMessage want;
  } cases[] = {
      {R"({"type":"input","data":"ls\n"})", true, {"input", "ls\n", 0, 0}},
      {R"({"type":"resize","rows":40,"cols":120})", true, {"resize", "", 40, 120}},
      {R"({"Type":"resize","ROWS":1,"cols":65535,"extra":[1]})", true, {"resize", "", 1, 65535}},
      {"null", true, {"", "", 0, 0}},
      {R"({"type":"resize","rows":65536,"cols":1})", false, {}},
      {R"({"type":"resize","rows":-1,"cols":1})", false, {}},
      {R"({"type":"resize","rows":4.5,"cols":1})", false, {}},
      {R"({"type":"input","data":42})", false, {}},
      {R"([1,2])", false, {}},
      {"not json", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    auto m = decodeWSMessage(c.text);
    ASSERT_EQ(static_cast<bool>(m), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(m->Type, c.want.Type) << c.text;
    EXPECT_EQ(m->Data, c.want.Data) << c.text;
    EXPECT_EQ(m->Rows, c.want.Rows) << c.text;
    EXPECT_EQ(m->Cols, c.want.Cols) << c.text;
  }
  // A frame nested past the limit is refused before it is built.
  auto deep = decodeWSMessage(R"({"type":"input","data":)" + std::string(70000, '[') +
                              std::string(70000, ']') + "}");
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "invalid JSON: nesting deeper than 512 levels");
  EXPECT_EQ(encodeWSMessage({"output", "", 0, 0}), "{\"type\":\"output\",\"data\":\"\"}\n");
  EXPECT_EQ(encodeWSMessage({"output",
                             "a\xFF"
                             "b",
                             0, 0}),
            "{\"type\":\"output\",\"data\":\"a" + kReplacement + "b\"}\n");
}

TEST(TerminalFrames, OutputFramesMatchTheGeneralEncoder) {
  const std::string cases[] = {
      "",
      "plain text\r\n",
      std::string("controls \x00\x01\x07\x1b[0m\x7f", 16),
      "quote \" backslash \\ slash / <tag> & amp",
      "accents éà, emoji 😀, literal \xEF\xBF\xBD",
      "truncated \xE2\x82",
      "lone continuation \x80 and \xFF",
      "surrogate \xED\xA0\x80 overlong \xC0\xAF \xE0\x80\x80",
      "above U+10FFFF \xF4\x90\x80\x80",
  };
  for (const auto& bytes : cases) {
    EXPECT_EQ(encodeOutputFrame(bytes), encodeWSMessage({"output", bytes, 0, 0})) << bytes;
  }
}

TEST(TerminalFrames, SplitCharactersAreHeldBackWhole) {
  struct Case {
    std::vector<std::string> reads;
    std::vector<std::string> frames;
  } cases[] = {
      {{"a\xE2\x82",
        "\xAC"
        "b"},
       {"a", kEuro + "b"}},
      {{"\xE2", "\x82", "\xAC"}, {"", "", kEuro}},
      {{"x\xF0\x9F\x98", "\x80"}, {"x", "\xF0\x9F\x98\x80"}},
      // Bytes that can never be UTF-8 are replaced at once, byte by byte.
      {{"a\xFF"
        "b",
        "\xC0\xAF"},
       {"a" + kReplacement + "b", kReplacement + kReplacement}},
      // A lead byte whose next byte rules it out is not held.
      {{"\xE0\x80"}, {kReplacement + kReplacement}},
      // A held start that the next read does not continue becomes a replacement.
      {{"\xE2\x82", "z"}, {"", kReplacement + kReplacement + "z"}},
      // Four continuation bytes: nothing to hold.
      {{"\x80\x80\x80\x80"}, {kReplacement + kReplacement + kReplacement + kReplacement}},
  };
  for (const auto& c : cases) {
    utf8Carry carry;
    std::vector<std::string> got;
    for (const auto& r : c.reads) {
      got.push_back(carry.feed(r));
      EXPECT_LE(carry.pending(), 3u);
    }
    EXPECT_EQ(got, c.frames);
    EXPECT_EQ(carry.flush(), "");
  }
  utf8Carry end;
  EXPECT_EQ(end.feed("ok\xE2\x82"), "ok");
  EXPECT_EQ(end.pending(), 2u);
  EXPECT_EQ(end.flush(), kReplacement + kReplacement);
}

}  // namespace
}  // namespace orvex::terminal
