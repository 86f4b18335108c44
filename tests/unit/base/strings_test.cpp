/*
 * Pins down the edge cases of the string helpers, mostly with tables of inputs and expected
 * results. The first groups cover trimming, comparing, splitting and joining; the later ones cover
 * UTF-8, where text is handled by character and a broken byte counts as a character of its own.
 * The UTF-8 helpers have to agree with one another: what one repairs another must accept, and what
 * AppendRune writes DecodeRune must read back with the same width.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvex::strings {
namespace {

using Parts = std::vector<std::string>;

// TrimSpace also strips Unicode white space such as U+00A0 and U+3000. Trim takes a set of
// characters, in no order and not as bytes: "!¡" strips both marks, and the two-byte é is removed
// whole. TrimPrefix and TrimSuffix remove one exact string, or nothing if it does not match.
TEST(StringsTest, Trimming) {
  struct Case {
    std::string got, want;
  };
  const Case cases[] = {
      {TrimSpace("  \t\r\n hello world \v\f"), "hello world"},
      {TrimSpace("\u00a0\u0085x\u3000\u2009"), "x"},
      {TrimSpace(" \t \n"), ""},
      {TrimSpace(""), ""},
      {TrimSpace("\u200bx"), "\u200bx"},  // zero width space is not white space
      {TrimSpace(" \xff "), "\xff"},      // invalid bytes are kept
      {Trim("\"'Ubuntu 22.04'\"", "\"'"), "Ubuntu 22.04"},
      {Trim("ééaéé", "é"), "a"},
      {Trim("xx", "x"), ""},
      {Trim("abc", ""), "abc"},
      {TrimLeft("--a--", "-"), "a--"},
      {TrimRight("--a--", "-"), "--a"},
      {Trim("¡¡Hola!!", "!¡"), "Hola"},
      {TrimPrefix("v1.2", "v"), "1.2"},
      {TrimPrefix("1.2", "v"), "1.2"},
      {TrimSuffix("file.go", ".go"), "file"},
      {TrimSuffix("go", "file.go"), "go"},
  };
  // The results were computed when the table was built, so the index is what identifies a failing
  // case.
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
  }
}

TEST(StringsTest, Predicates) {
  EXPECT_TRUE(HasPrefix("orvex", "orv"));
  EXPECT_TRUE(HasPrefix("orvex", ""));
  EXPECT_FALSE(HasPrefix("or", "orvex"));
  EXPECT_TRUE(HasSuffix("config.yaml", ".yaml"));
  EXPECT_FALSE(HasSuffix("yaml", "config.yaml"));
  EXPECT_TRUE(Contains("abc", "b"));
  EXPECT_FALSE(Contains("abc", "d"));
  EXPECT_TRUE(ContainsFold("Linux version 5.15 Microsoft-WSL2", "microsoft"));
  EXPECT_TRUE(ContainsFold("Windows_NT", "WINDOWS"));
  EXPECT_TRUE(ContainsFold("abc", ""));
  EXPECT_FALSE(ContainsFold("ab", "abc"));
  EXPECT_FALSE(ContainsFold("wsx", "wsl"));
  EXPECT_TRUE(EqualFold("Content-Type", "content-type"));
  EXPECT_FALSE(EqualFold("Content-Type", "content-typ"));
  // Only ASCII letters fold; other bytes must match exactly.
  EXPECT_FALSE(EqualFold("\xC3\x89", "\xC3\xA9"));
  // These two differ only in bit 0x20, just as "A" and "a" do, so folding by that bit without
  // checking for letters would make them equal.
  EXPECT_FALSE(EqualFold("[", "{"));
  EXPECT_EQ(ToLower("ÀBc-D"), "Àbc-d");
  EXPECT_EQ(ToUpper("àbC-d"), "àBC-D");
}

// Splitting an empty string gives one empty part, while Fields gives none for blank text. An empty
// separator cuts between characters. The limit of SplitN counts parts, and the last part keeps the
// rest uncut: "KEY=a=b" with limit 2 gives "KEY" and "a=b".
TEST(StringsTest, SplitAndJoin) {
  struct Case {
    Parts got, want;
  };
  const Case cases[] = {
      {Split("a,b,,c", ","), {"a", "b", "", "c"}},
      {Split("", ","), {""}},
      {Split("abc", ""), {"a", "b", "c"}},
      {Split("aé\xff", ""), {"a", "é", "\xff"}},
      {Split("a--b--", "--"), {"a", "b", ""}},
      {SplitN("KEY=a=b", "=", 2), {"KEY", "a=b"}},
      {SplitN("KEY", "=", 2), {"KEY"}},
      {SplitN("a,b", ",", 0), {}},
      {SplitN("abc", "", 2), {"a", "bc"}},
      {Fields("  go version\tgo1.22 \n"), {"go", "version", "go1.22"}},
      {Fields(" \t "), {}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
  }
  EXPECT_EQ(Join({"OS: linux", "Arch: amd64"}, ", "), "OS: linux, Arch: amd64");
  EXPECT_EQ(Join({}, ", "), "");
  EXPECT_EQ(Join({"x"}, ", "), "x");
  EXPECT_EQ(ReplaceAll("a.b.c", ".", "::"), "a::b::c");
  // Matches are taken from the left and do not overlap: the first two letters become "b" and the
  // third stays.
  EXPECT_EQ(ReplaceAll("aaa", "aa", "b"), "ba");
  EXPECT_EQ(ReplaceAll("abc", "", "x"), "abc");
}

TEST(StringsTest, UTF8) {
  struct Case {
    std::string in;
    bool valid;
    std::string fixed;
    size_t runes;
  };
  // U+FFFD in UTF-8, which stands in for each byte that is not part of a valid character.
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"", true, "", 0},
      {"héllo 世界 🙂", true, "héllo 世界 🙂", 10},
      {"a\xffz", false, "a" + r + "z", 3},
      {"\xe2\x82", false, r + r, 2},                  // truncated sequence: one per byte
      {"\xc0\xaf", false, r + r, 2},                  // overlong '/'
      {"\xed\xa0\x80", false, r + r + r, 3},          // surrogate U+D800
      {"\xf4\x90\x80\x80", false, r + r + r + r, 4},  // above U+10FFFF
      {"\xf4\x8f\xbf\xbf", true, "\xf4\x8f\xbf\xbf", 1},
      {"\x80x", false, r + "x", 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidUTF8(c.in), c.valid) << c.fixed;
    EXPECT_EQ(ToValidUTF8(c.in), c.fixed);
    // The count is taken on the unrepaired input, yet equals the number of characters in the
    // repaired text: "a\xffz" gives 3 in both.
    EXPECT_EQ(RuneCount(c.in), c.runes) << c.fixed;
    EXPECT_TRUE(ValidUTF8(ToValidUTF8(c.in)));
  }
}

// A character cut short at the end is held back only when a valid character could still
// be completed from it; every other ending is complete or invalid already.
TEST(StringsTest, IncompleteRuneSuffix) {
  // The second byte can already rule a character out. After E0 it must be at least A0, so E0 80
  // gives 0 while E0 A0 gives 2 and waits for its third byte.
  const struct {
    std::string in;
    size_t want;
  } cases[] = {
      {"", 0},
      {"abc", 0},
      {"a\xC3", 1},              // é without its second byte
      {"a\xE2\x82", 2},          // € without its last byte
      {"\xF0\x9F\x99", 3},       // 🙂 without its last byte
      {"\xF0\x9F", 2},
      {"\xF0", 1},
      {"\xE2\x82\xAC", 0},       // whole €
      {"\xF0\x9F\x99\x82", 0},   // whole 🙂
      {"\xE0\x80", 0},           // overlong form can never complete
      {"\xED\xA0", 0},           // surrogate
      {"\xF4\x90", 0},           // above U+10FFFF
      {"\xE0\xA0", 2},
      {"\xC0", 0},               // never a lead byte
      {"\xFF", 0},
      {"\x80\x80\x80", 0},       // continuation bytes only
      {"\xF0\x80\x80\x80", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(IncompleteRuneSuffix(c.in), c.want) << c.in;
}

TEST(StringsTest, RuneRoundTrip) {
  // The values sit at the edges of the encoded lengths: U+07FF is the last of two bytes, U+0800
  // the first of three, U+10000 the first of four.
  for (char32_t cp :
       {U'\0', U'A', U'\u00e9', U'\u07ff', U'\u0800', U'\uffff', U'\U00010000', U'\U0010ffff'}) {
    std::string s;
    AppendRune(s, cp);
    size_t w = 0;
    EXPECT_EQ(DecodeRune(s, &w), cp);
    EXPECT_EQ(w, s.size());
  }
  std::string bad;
  AppendRune(bad, 0xD800);
  EXPECT_EQ(bad, std::string(kReplacement));
  // Starting from 7 shows that DecodeRune sets the width itself. On empty input it is 0, so a loop
  // that advances by the width must stop at the end of the text on its own.
  size_t w = 7;
  EXPECT_EQ(DecodeRune("", &w), U'\uFFFD');
  EXPECT_EQ(w, 0u);
  // Broken two-byte forms take one byte each.
  for (std::string_view in : {"\xC3\x28", "\xC3", "\xC1\xBF", "\xDF\xC0"}) {
    // Taking just one byte lets the next be decoded afresh: in C3 28 the "(" is kept.
    w = 7;
    EXPECT_EQ(DecodeRune(in, &w), U'\uFFFD') << in;
    EXPECT_EQ(w, 1u) << in;
  }
}

}  // namespace
}  // namespace orvex::strings
