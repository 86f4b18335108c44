/*
 * Checks YAML writing and reading against two sample records and against plain documents. Marshal
 * and Unmarshal go through the field tables that OrvexFields returns; Emit, Parse and NodeToJson
 * work on JSON values and nodes without a record. The writing tests fix the exact layout and
 * quoting, and the reading tests fix conversions and error messages. Several tests close the loop
 * by reading back what was written, since a saved configuration must load as the same values.
 */
#include "base/yaml.h"

#include <gtest/gtest.h>

namespace orvex::ytest {

struct Conn {
  std::string Name;
  int64_t Port = 0;
  std::string Password;
};
// The unnamed pointer is not used; its type selects the table for this record. The order of the
// entries is the order in which they are written.
constexpr auto OrvexFields(const Conn*) {
  using namespace orvex::rec;
  // With kOmitEmpty an empty password leaves no line at all, as for "dev" in the layout test.
  // Fields without it are written even when empty, such as "languages: []".
  return std::make_tuple(field("name", &Conn::Name), field("port", &Conn::Port),
                         field("password", &Conn::Password, kOmitEmpty));
}

struct Doc {
  std::string Version;
  std::vector<std::string> Languages;
  std::vector<Conn> Conns;
  bool Active = false;
  std::map<std::string, std::string> Env;
  std::string JsonName;
};
constexpr auto OrvexFields(const Doc*) {
  using namespace orvex::rec;
  // Of the two names given to field2, YAML uses the second, json_name.
  return std::make_tuple(field("version", &Doc::Version), field("languages", &Doc::Languages),
                         field("conns", &Doc::Conns), field("active", &Doc::Active),
                         field("env", &Doc::Env), field2("JsonName", "json_name", &Doc::JsonName));
}

}  // namespace orvex::ytest

namespace orvex::yaml {
namespace {

using ytest::Doc;

TEST(Yaml, EmitsBlockStyleWithFourSpaces) {
  Doc d;
  d.Version = "0.8.0";
  d.Conns = {{"prod", 22, "s3cret"}, {"dev", 2222, ""}};
  // Given as B then A, but std::map sorts its keys, so A is written first. Its empty value needs
  // quotes, as a bare "A:" would read as null.
  d.Env = {{"B", "two words"}, {"A", ""}};
  d.JsonName = "x";
  EXPECT_EQ(Marshal(d),
            "version: 0.8.0\n"
            "languages: []\n"
            "conns:\n"
            "    - name: prod\n"
            "      port: 22\n"
            "      password: s3cret\n"
            "    - name: dev\n"
            "      port: 2222\n"
            "active: false\n"
            "env:\n"
            "    A: \"\"\n"
            "    B: two words\n"
            "json_name: x\n");
}

// Quotes are needed where the bare text would read as something else: a boolean, a number, null, a
// mapping, a list item or a comment. A colon without a space after it, as in a URL, is harmless.
TEST(Yaml, QuotesOnlyWhereNeeded) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "plain"},
      {"https://api.example.com/v1", "https://api.example.com/v1"},
      {"true", "\"true\""},
      {"123", "\"123\""},
      {"1.5", "\"1.5\""},
      {"null", "\"null\""},
      {"a: b", "\"a: b\""},
      {"x #y", "\"x #y\""},
      {"- item", "\"- item\""},
      {"line\nbreak", "\"line\\nbreak\""},
      {" lead", "\" lead\""},
      {"#FF0033", "\"#FF0033\""},
      {"café", "café"},
  };
  for (const auto& c : cases) {
    json::OJson v = {{"k", c.in}};
    EXPECT_EQ(Emit(v), "k: " + c.out + "\n") << c.in;
    auto back = Parse(Emit(v));
    ASSERT_TRUE(back);
    // Whatever the quoting, the text must come back unchanged; this guards against a rule that
    // looks right but alters the value.
    EXPECT_EQ((*back)["k"].Scalar(), c.in);
  }
}

TEST(Yaml, ParsesIntoZeroValuedRecords) {
  // Keys that the record does not have are skipped, and fields that are not in the text keep their
  // defaults. The port is hexadecimal: 0x16 is 22.
  auto r = Unmarshal<Doc>(
      "version: 1.0\n"
      "unknown: [1, 2]\n"
      "conns:\n"
      "  - name: a\n"
      "    port: 0x16\n"
      "active: yes\n"
      "env: {K: v}\n");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Version, "1.0");  // a plain scalar reads as text into a text field
  EXPECT_TRUE(r->Languages.empty());
  ASSERT_EQ(r->Conns.size(), 1u);
  EXPECT_EQ(r->Conns[0].Port, 22);
  EXPECT_TRUE(r->Active);
  EXPECT_EQ(r->Env.at("K"), "v");

  auto empty = Unmarshal<Doc>("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Version, "");
}

// A message gives the line of the offending value, its YAML type and, for scalars, its text.
// Quoting makes "22" a string, so an integer field refuses it, although a text field does accept a
// bare number.
TEST(Yaml, ErrorsInsteadOfExceptions) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"conns:\n  - port: abc\n", "yaml: line 2: cannot unmarshal !!str `abc` into int64"},
      {"conns:\n  - port: \"22\"\n", "yaml: line 2: cannot unmarshal !!str `22` into int64"},
      {"active: [1]\n", "yaml: line 1: cannot unmarshal !!seq into bool"},
      {"conns: 5\n", "yaml: line 1: cannot unmarshal !!int `5` into list"},
      {"- a\n- b\n", "yaml: line 1: cannot unmarshal !!seq into record"},
  };
  for (const auto& c : cases) {
    auto r = Unmarshal<Doc>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.want);
  }
  auto syntax = Unmarshal<Doc>("version: [unclosed\n");
  ASSERT_FALSE(syntax);
  // Only the start is compared, because the rest of a syntax error is the parser's own wording.
  EXPECT_EQ(syntax.error().message().rfind("yaml: line ", 0), 0u) << syntax.error().message();
}

// Text that is not UTF-8 reads as the writer writes it, so that what is read is what the
// next save writes and reads back.
TEST(Yaml, BytesThatAreNotUTF8ReadAsReplacement) {
  const std::string kReplacement = "\xEF\xBF\xBD";
  auto r = Unmarshal<Doc>("version: \"x\xD4y\"\nlanguages: [caf\xE9]\nenv: {k\xFF: v}\n");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Version, "x" + kReplacement + "y");
  EXPECT_EQ(r->Languages, std::vector<std::string>{"caf" + kReplacement});
  EXPECT_EQ(r->Env.count("k" + kReplacement), 1u);
  // One read and write must settle the text: the replacement characters are valid UTF-8, so the
  // second read changes nothing.
  auto back = Unmarshal<Doc>(Marshal(*r));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->Version, r->Version);
  EXPECT_EQ(back->Languages, r->Languages);
  EXPECT_EQ(back->Env, r->Env);
  // The broken lead byte stands right before a quote and a bracket. Neither may be taken as its
  // second byte, or the string or the list would not end.
  auto n = Parse("[\"a\xC3\", b\xC3]");
  ASSERT_TRUE(n);
  EXPECT_EQ(NodeToJson(*n), json::OJson({"a" + kReplacement, "b" + kReplacement}));
}

// Walks of a document follow aliases as copies: a cycle or an exponential growth is refused
// before the tree is built. Nesting stops at the parser's limit, within JSON's.
TEST(Yaml, DocumentShapesThatNoWalkSurvives) {
  // Each level lists the one before ten times. Expanded, the levels hold 11, 111, 1111 and 11111
  // nodes, about 12000 together, so four pass; the fifth alone adds 111111 and crosses the limit
  // of 100000, though its text is one short line.
  auto laughs = [](int levels) {
    std::string doc = "l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
    for (int i = 1; i < levels; ++i) {
      doc += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [";
      for (int k = 0; k < 10; ++k) doc += (k ? ", *l" : "*l") + std::to_string(i - 1);
      doc += "]\n";
    }
    return doc;
  };
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  struct Case {
    std::string text;
    std::string error;  // "" when the document reads
  } cases[] = {
      {"a: &a [*a]\n", "yaml: line 1: alias inside the node it names"},
      {"a: &a\n    b:\n        - c: *a\n", "yaml: line 3: alias inside the node it names"},
      {"a: &a [1, 2]\nb: *a\nc: {d: *a}\n", ""},
      // An anchor named again names the new node, from its start.
      {"a: &a [1]\nb: &a [2]\nc: [*a]\n", ""},
      {"a: &a [1]\nb: &a [*a]\n", "yaml: line 2: alias inside the node it names"},
      {laughs(4), ""},
      {laughs(5), "yaml: line 5: more than 100000 nodes once aliases are expanded"},
      {nested(499), ""},
      {nested(500), "yaml: line 1: nesting too deep"},
      {nested(70000), "yaml: line 1: nesting too deep"},
  };
  for (const auto& c : cases) {
    // The nested texts run to 140000 bytes, so failure messages show just the first 40.
    std::string_view head(c.text.data(), std::min<std::size_t>(c.text.size(), 40));
    auto n = Parse(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(n) << head << ": " << n.error().message();
      (void)NodeToJson(*n);
    } else {
      ASSERT_FALSE(n) << head;
      EXPECT_EQ(n.error().message(), c.error) << head;
    }
  }
  auto copies = Parse("a: &a [1, {b: 2}]\nc: *a\n");
  ASSERT_TRUE(copies);
  EXPECT_EQ(NodeToJson(*copies).dump(), R"({"a":[1,{"b":2}],"c":[1,{"b":2}]})");
  // A configuration record reads through the same check.
  auto doc = Unmarshal<Doc>("version: x\nunknown: &u [*u]\n");
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().message(), "yaml: line 2: alias inside the node it names");
}

// Bare scalars keep their YAML types in JSON, so 1 and 2.5 are numbers and x is a string.
TEST(Yaml, RoundTripsThroughJsonForm) {
  auto n = Parse("a:\n    - 1\n    - x\n    - true\n    - null\nb: 2.5\n");
  ASSERT_TRUE(n);
  EXPECT_EQ(NodeToJson(*n).dump(), R"({"a":[1,"x",true,null],"b":2.5})");
}

}  // namespace
}  // namespace orvex::yaml
