/*
 * Pins the exact output and error texts of the JSON layer. Small records are tied to their JSON
 * keys by an OrvexFields overload next to each type; Marshal and Decode work from that list, so
 * its order, key names and flags decide the results. The tests go from encoding through decoding,
 * integer ranges and string escaping to the nesting limit. They share no state, so each can run
 * alone.
 */
#include "base/json.h"

#include <gtest/gtest.h>

namespace orvex::testrec {

struct Inner {
  std::string Name;
  int64_t Port = 0;
};
// The unnamed parameter is there for its type: argument-dependent lookup finds this overload from
// templates in json.h, which were parsed before it was declared. kOmitEmpty drops port from the
// output when it is 0.
constexpr auto OrvexFields(const Inner*) {
  using namespace orvex::rec;
  return std::make_tuple(field("name", &Inner::Name), field("port", &Inner::Port, kOmitEmpty));
}

struct Outer {
  std::string Zeta;
  bool Alpha = false;
  std::vector<Inner> Items;
  std::map<std::string, int> Counts;
  // An empty optional is written as null rather than left out.
  std::optional<std::vector<std::string>> Maybe;
  double Ratio = 0;
  json::Raw Args;
  std::string Secret;
};
constexpr auto OrvexFields(const Outer*) {
  using namespace orvex::rec;
  return std::make_tuple(field("zeta", &Outer::Zeta), field("alpha", &Outer::Alpha),
                         field("items", &Outer::Items), field("counts", &Outer::Counts),
                         field("maybe", &Outer::Maybe), field("ratio", &Outer::Ratio),
                         field("args", &Outer::Args), field("secret", &Outer::Secret, kOmitEmpty));
}

}  // namespace orvex::testrec

namespace orvex::json {
namespace {

using testrec::Inner;
using testrec::Outer;

TEST(Json, RecordsKeepDeclarationOrderAndMapsSort) {
  Outer o;
  o.Zeta = "z";
  o.Alpha = true;
  // The second item has port 0, which kOmitEmpty takes as empty, so it comes out as {"name":"b"}.
  o.Items = {{"a", 22}, {"b", 0}};
  o.Counts = {{"zz", 1}, {"aa", 2}};
  o.Ratio = 3.0;
  o.Args.text = R"({"y":1,"x":[true]})";
  // Record fields follow OrvexFields, so zeta precedes alpha, while the map puts aa before zz. The
  // raw text keeps y before x, the double 3.0 is written as 3, and the empty secret is dropped.
  EXPECT_EQ(Marshal(o),
            R"({"zeta":"z","alpha":true,"items":[{"name":"a","port":22},{"name":"b"}],)"
            R"("counts":{"aa":2,"zz":1},"maybe":null,"ratio":3,"args":{"y":1,"x":[true]}})"
            "\n");
}

TEST(Json, EncodeOptions) {
  OJson v = {{"html", "<a href=\"x\">&</a>"}, {"list", OJson::array()}};
  EXPECT_EQ(Encode(v, {.indent = -1, .escape_html = true, .newline = false}),
            R"({"html":"\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e","list":[]})");
  EXPECT_EQ(Encode(v, {.indent = 2}),
            "{\n  \"html\": \"<a href=\\\"x\\\">&</a>\",\n  \"list\": []\n}\n");
  // Invalid UTF-8 becomes U+FFFD instead of failing.
  OJson bad = std::string("a\xff" "b");
  // The literal is split before b because a hex escape takes in every hex digit that follows it,
  // and b is one.
  EXPECT_EQ(Encode(bad), "\"a\xEF\xBF\xBD" "b\"\n");
}

TEST(Json, DecodeMatchesKeysWithoutCaseAndIgnoresUnknown) {
  // ZETA and zeta both match the one field; the exact spelling, which here also comes last, gives
  // the value.
  auto r = Decode<Outer>(R"({"ZETA":"z","zeta":"exact","Alpha":true,"unknown":5,
                             "items":[{"Name":"n","PORT":7}],"counts":{"k":3},
                             "maybe":["m"],"args":{"q":[1,2]}})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Zeta, "exact");
  EXPECT_TRUE(r->Alpha);
  ASSERT_EQ(r->Items.size(), 1u);
  EXPECT_EQ(r->Items[0].Name, "n");
  EXPECT_EQ(r->Items[0].Port, 7);
  EXPECT_EQ(r->Counts.at("k"), 3);
  ASSERT_TRUE(r->Maybe.has_value());
  EXPECT_EQ(r->Args.text, R"({"q":[1,2]})");
}

TEST(Json, DecodeErrors) {
  // The message names the innermost key, so a bad port inside items is reported as port. A
  // mismatch at the top has no key and reads value instead.
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {R"({"zeta":5})", "json: cannot unmarshal number into field zeta of type string"},
      {R"({"alpha":"yes"})", "json: cannot unmarshal string into field alpha of type bool"},
      {R"({"items":{}})", "json: cannot unmarshal object into field items of type array"},
      {R"({"items":[{"port":1.5}]})", "json: cannot unmarshal number into field port of type integer"},
      {R"([1])", "json: cannot unmarshal array into value of type object"},
  };
  for (const auto& c : cases) {
    auto r = Decode<Outer>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.want);
  }
  auto syntax = Decode<Outer>("{\"zeta\":");
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().message().rfind("invalid JSON: parse error", 0), 0u)
      << syntax.error().message();
  EXPECT_FALSE(Validate("{} {}"));
  EXPECT_TRUE(Validate(" [1, {\"a\": null}] "));
}

// Each preset gives one of the forms the system writes.
TEST(Json, EncodePresets) {
  OJson v = {{"html", "<&>"}, {"n", 1}};
  EXPECT_EQ(Encode(v, kAnswer), "{\"html\":\"<&>\",\"n\":1}\n");
  EXPECT_EQ(Encode(v, kCompact), "{\"html\":\"<&>\",\"n\":1}");
  EXPECT_EQ(Encode(v, kIndented), "{\n  \"html\": \"<&>\",\n  \"n\": 1\n}");
}

struct Sizes {
  uint16_t U16 = 0;
  int32_t I32 = 0;
  uint64_t U64 = 0;
  int64_t I64 = 0;
  uint8_t U8 = 0;
};
constexpr auto OrvexFields(const Sizes*) {
  using namespace orvex::rec;
  return std::make_tuple(field("u16", &Sizes::U16), field("i32", &Sizes::I32),
                         field("u64", &Sizes::U64), field("i64", &Sizes::I64),
                         field("u8", &Sizes::U8));
}

// A number the field cannot hold is refused with the field's name, never wrapped.
TEST(Json, IntegerFieldsRefuseValuesOutOfRange) {
  // The rows sit on both sides of each limit: 65535 fits u16 and 65536 does not. An exponent is
  // fine if the number is whole, so 4e4 is stored as 40000. 1.8446744073709552e19 is 2^64 as a
  // double, one past the largest uint64. -0.5 would truncate to 0, which fits, yet it is refused
  // as not whole, with the message that names integer instead of the width.
  struct Case {
    const char* text;
    const char* err;  // nullptr: accepted
  } cases[] = {
      {R"({"u16":65535,"i32":-2147483648,"u8":255})", nullptr},
      {R"({"u64":18446744073709551615,"i64":-9223372036854775808})", nullptr},
      {R"({"u16":4e4,"i64":-9.2e18})", nullptr},  // whole numbers written with an exponent
      {R"({"u16":70000})", "json: cannot unmarshal number 70000 into field u16 of type uint16"},
      {R"({"u16":65536})", "json: cannot unmarshal number 65536 into field u16 of type uint16"},
      {R"({"u16":-1})", "json: cannot unmarshal number -1 into field u16 of type uint16"},
      {R"({"u64":-1})", "json: cannot unmarshal number -1 into field u64 of type uint64"},
      {R"({"u8":256})", "json: cannot unmarshal number 256 into field u8 of type uint8"},
      {R"({"i32":2147483648})",
       "json: cannot unmarshal number 2147483648 into field i32 of type int32"},
      {R"({"i32":-2147483649})",
       "json: cannot unmarshal number -2147483649 into field i32 of type int32"},
      {R"({"i64":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field i64 of type int64"},
      {R"({"i64":1e20})", "json: cannot unmarshal number 1e+20 into field i64 of type int64"},
      {R"({"u64":1.8446744073709552e19})",
       "json: cannot unmarshal number 1.8446744073709552e+19 into field u64 of type uint64"},
      {R"({"u16":-0.5})", "json: cannot unmarshal number into field u16 of type integer"},
  };
  for (const auto& c : cases) {
    auto r = Decode<Sizes>(c.text);
    if (c.err == nullptr) {
      EXPECT_TRUE(r) << c.text << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
  auto edge = Decode<Sizes>(R"({"u64":18446744073709551615,"i64":-9223372036854775808})");
  ASSERT_TRUE(edge);
  EXPECT_EQ(edge->U64, UINT64_MAX);
  EXPECT_EQ(edge->I64, INT64_MIN);
  auto exp = Decode<Sizes>(R"({"u16":4e4})");
  ASSERT_TRUE(exp);
  EXPECT_EQ(exp->U16, 40000);
}

TEST(Json, AppendStringWritesWhatEncodeWrites) {
  const std::string texts[] = {"",
                               "plain ascii",
                               "quote \" backslash \\ slash /",
                               std::string("controls \x01\x08\x0c\n\r\t\x1f\x7f", 15),
                               std::string("nul \0 inside", 12),
                               "accents éà, emoji 😀, replacement \xEF\xBF\xBD",
                               "<html> & friends"};
  for (const auto& text : texts) {
    std::string out = "prefix";
    ASSERT_TRUE(AppendString(out, text)) << text;
    std::string want = Encode(OJson(text), {.newline = false});
    EXPECT_EQ(out, "prefix" + want);
    EXPECT_TRUE(IsEncodedString(want)) << want;
  }
  // Invalid UTF-8 is left to Encode, which replaces it.
  for (const char* bad : {"\xff", "a\xc3", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xc0\xaf"}) {
    // A refusal must leave out as it was, with no partial write. The inputs are a byte that cannot
    // occur in UTF-8, a sequence cut short, an encoded surrogate, a code point above U+10FFFF and
    // an overlong slash.
    std::string out = "keep";
    EXPECT_FALSE(AppendString(out, bad)) << bad;
    EXPECT_EQ(out, "keep");
  }
  // Valid JSON strings in another form than Encode's are not taken as they are.
  for (const char* other : {R"("\u0041")", R"("\/")", R"("\u000A")", R"("\u000a")",
                            R"("\u0008")", R"("\ud83d\ude00")", R"("a)", R"(x")", "\"\xff\"",
                            R"("a"b")", "\"tab\there\""}) {
    // The last five are not JSON strings at all: a missing closing or opening quote, invalid
    // UTF-8, a bare quote inside, and a raw tab.
    EXPECT_FALSE(IsEncodedString(other)) << other;
  }
}

std::string nested(std::size_t depth, std::string_view inner = "") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

// Nesting is bounded before anything is built: the library's dump, copy and comparison
// recurse once per level.
TEST(Json, NestingDeeperThanTheLimitIsRefused) {
  const std::string kTooDeep = "invalid JSON: nesting deeper than 512 levels";
  std::string objects;  // {"a":{"a":...{}...}} 513 levels deep
  // 512 objects around the innermost {} make 513 levels.
  for (int i = 0; i < 512; ++i) objects += R"({"a":)";
  objects += "{}" + std::string(512, '}');
  std::string brackets(1000, '[');
  // The limit counts arrays and objects together: 256 arrays, one object and 255 arrays make 512
  // and pass, while one more array makes 513. In the last two rows the string holds one escaped
  // backslash and ends there, so the [] after it is a real level: 511 + 1 passes, 512 + 1 does
  // not.
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {nested(511), true},
      {nested(512), true},
      {nested(513), false},
      {nested(70000), false},
      {objects, false},
      {nested(256, R"({"a":)" + nested(255) + "}"), true},
      {nested(256, R"({"a":)" + nested(256) + "}"), false},
      // Depth is nesting, not the number of values.
      {"[" + std::string(2000, ' ') + [] {
         std::string s = "[]";
         for (int i = 0; i < 999; ++i) s += ",[]";
         return s;
       }() + "]",
       true},
      // Brackets inside strings are text, also after escaped quotes; an escaped backslash
      // ends nothing but itself.
      {nested(512, "\"" + brackets + "\""), true},
      {nested(512, R"("\")" + brackets + "\""), true},
      {nested(512, R"("\\\"{")"), true},
      {nested(511, R"("\\",[])"), true},
      {nested(512, R"("\\",[])"), false},
  };
  for (const auto& c : cases) {
    std::string_view head(c.text.data(), std::min<std::size_t>(c.text.size(), 40));
    auto r = Parse(c.text);
    auto o = ParseOrdered(c.text);
    auto v = Validate(c.text);
    // The message checks r first because this line can also fail when parsing succeeded against
    // expectation, and then there is no error to read. Streamed operands are evaluated just on
    // failure.
    EXPECT_EQ(r.has_value(), c.ok) << head << (r ? "" : r.error().message());
    EXPECT_EQ(o.has_value(), c.ok) << head;
    EXPECT_EQ(v.has_value(), c.ok) << head;
    if (!c.ok) {
      if (!r) {
        EXPECT_EQ(r.error().message(), kTooDeep) << head;
      }
      if (!v) {
        EXPECT_EQ(v.error().message(), kTooDeep) << head;
      }
    }
  }
  // Through a record: a raw field may hold what the limit allows, less the record's level.
  auto deepArgs = Decode<Outer>(R"({"args":)" + nested(70000) + "}");
  ASSERT_FALSE(deepArgs);
  EXPECT_EQ(deepArgs.error().message(), kTooDeep);
  // The record's own braces are one level, so 511 arrays inside it reach exactly 512.
  auto args = Decode<Outer>(R"({"args":)" + nested(511) + "}");
  ASSERT_TRUE(args) << args.error().message();
  EXPECT_EQ(args->Args.text, nested(511));
}

// Values built in code are not bounded by parsing: converting one does not recurse, and
// carrying one as raw text refuses it as parsing would.
TEST(Json, DeepValuesBuiltInCode) {
  constexpr std::size_t kDepth = 200000;
  Json deep = Json::array();
  for (std::size_t i = 1; i < kDepth; ++i) {
    Json outer = Json::array();
    // Moving keeps each step cheap; copying deep here would recurse through all the levels built
    // so far.
    outer.push_back(std::move(deep));
    deep = std::move(outer);
  }
  EXPECT_EQ(detail::Depth(deep), kDepth);
  OJson ordered = ToJson(deep);
  EXPECT_EQ(detail::Depth(ordered), kDepth);
  Raw raw;
  auto st = FromJson(deep, raw);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "invalid JSON: nesting deeper than 512 levels");
  EXPECT_TRUE(raw.empty());

  // Every kind of value survives the conversion; objects come out in the target's order.
  Json all = Json::parse(
      R"({"z":[1,-2,18446744073709551615,2.5,true,null,"sé",{}],"a":{"y":[[]],"b":{}}})");
  OJson converted = detail::Convert<OJson>(all);
  // The dumps can be equal because Json keeps its keys sorted and the ordered copy takes them over
  // in that order.
  EXPECT_EQ(converted.dump(), all.dump());
  EXPECT_EQ(detail::Convert<Json>(OJson::parse(R"({"b":1,"a":[{"d":0,"c":0}]})")).dump(),
            R"({"a":[{"c":0,"d":0}],"b":1})");
  // A scalar has depth 0. In the next line the outer array, the object and the empty array make 3.
  EXPECT_EQ(detail::Depth(Json(3)), 0u);
  EXPECT_EQ(detail::Depth(Json::parse(R"([1,{"a":[]}])")), 3u);
}

TEST(Json, NullLeavesValues) {
  auto r = Decode<Inner>(R"({"name":null,"port":null})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Name, "");
  EXPECT_EQ(r->Port, 0);
}

}  // namespace
}  // namespace orvex::json
