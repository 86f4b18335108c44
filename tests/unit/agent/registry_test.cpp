/*
 * Checks how a plain struct becomes a tool's parameters, and how the registry finds and runs
 * tools. An OrvexFields overload lists a struct's fields; from it generateSchema writes the JSON
 * schema, and the same list drives decoding of the JSON arguments. NewTool joins the schema, the
 * decoding and a typed handler into one definition, which is then either registered and run by
 * name or executed directly. Bad arguments, handler errors and exceptions all have to come back as
 * a ToolResponse marked as an error.
 */
#include "agent/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orvex::agent {
namespace {

// Same shape as the terminal tool's record.
struct CmdParams {
  std::string Command;
  int64_t Timeout = 0;
};
// The unnamed pointer only selects the overload by type and is not read. The function has to live
// in the struct's own namespace, since templates in a header included earlier can find it only by
// argument-dependent lookup.
constexpr auto OrvexFields(const CmdParams*) {
  using namespace orvex::rec;
  // A field without kOmitEmpty is listed as required in the schema, so command is required and
  // timeout is not.
  return std::make_tuple(field("command", &CmdParams::Command, 0, "The shell command to execute"),
                         field("timeout", &CmdParams::Timeout, kOmitEmpty,
                               "Timeout in seconds (default 60, max 300)"));
}

struct AllOptional {
  std::string Section;
};
constexpr auto OrvexFields(const AllOptional*) {
  using namespace orvex::rec;
  return std::make_tuple(field("section", &AllOptional::Section, kOmitEmpty, "Which part"));
}

// One field of every kind, some skipped, required ones interleaved with optional ones.
struct Kinds {
  bool B = false;
  int8_t I8 = 0;
  uint16_t U16 = 0;
  int32_t I32 = 0;
  uint64_t U64 = 0;
  double F = 0;
  std::map<std::string, std::string> M;
  std::vector<std::string> L;
  std::vector<unsigned char> Bytes;
  std::optional<bool> Active;
  CmdParams Nested;
  std::string Hidden;
  std::string YamlOnly;
};
// The fields named "-" and marked kYamlOnly must be missing from the schema. Of the rest, b, u16,
// u64 and l lack kOmitEmpty and form the required list, in this order, while the properties
// themselves are sorted by name.
constexpr auto OrvexFields(const Kinds*) {
  using namespace orvex::rec;
  return std::make_tuple(field("b", &Kinds::B), field("i8", &Kinds::I8, kOmitEmpty),
                         field("u16", &Kinds::U16), field("i32", &Kinds::I32, kOmitEmpty),
                         field("u64", &Kinds::U64), field("f", &Kinds::F, kOmitEmpty),
                         field("m", &Kinds::M, kOmitEmpty), field("l", &Kinds::L),
                         field("bytes", &Kinds::Bytes, kOmitEmpty),
                         field("active", &Kinds::Active, kOmitEmpty, "Set to true"),
                         field("nested", &Kinds::Nested, kOmitEmpty), field("-", &Kinds::Hidden),
                         field2("", "yaml_only", &Kinds::YamlOnly, kYamlOnly));
}

TEST(SchemaTest, Generated) {
  struct Case {
    const char* name;
    Result<std::string> got;
    std::string want;
  };
  // In the last case the byte vector, the optional bool and the nested record are all described as
  // "string". The case that is not a record gets a fixed text with "type" first, unlike the sorted
  // keys of a generated schema.
  Case cases[] = {
      {"worked example", generateSchema<CmdParams>(),
       R"({"properties":{"command":{"description":"The shell command to execute","type":"string"},)"
       R"j("timeout":{"description":"Timeout in seconds (default 60, max 300)","type":"integer"}},)j"
       R"("required":["command"],"type":"object"})"},
      {"no required field", generateSchema<AllOptional>(),
       R"({"properties":{"section":{"description":"Which part","type":"string"}},"type":"object"})"},
      {"not a record", generateSchema<std::string>(), R"({"type":"object","properties":{}})"},
      {"every kind", generateSchema<Kinds>(),
       R"({"properties":{"active":{"description":"Set to true","type":"string"},)"
       R"("b":{"type":"boolean"},"bytes":{"type":"string"},"f":{"type":"number"},)"
       R"("i32":{"type":"integer"},"i8":{"type":"integer"},"l":{"type":"array"},)"
       R"("m":{"type":"object"},"nested":{"type":"string"},"u16":{"type":"integer"},)"
       R"("u64":{"type":"integer"}},"required":["b","u16","u64","l"],"type":"object"})"},
  };
  for (auto& c : cases) {
    ASSERT_TRUE(c.got) << c.name;
    EXPECT_EQ(*c.got, c.want) << c.name;
  }
  // 33 is the length of {"type":"object","properties":{}}, so int is given the same fixed schema
  // as std::string above.
  EXPECT_EQ(generateSchema<int>()->size(), 33u);
}

// A registry with one tool that records what its handler received.
struct Recorder {
  std::atomic<int> calls{0};
  CmdParams last;
};

// Builds a tool whose handler can end in three ways, chosen by the command: empty gives a response
// already marked as an error, "fail" gives an Error for the wrapper to convert, and anything else
// succeeds with meta attached.
ToolDefinition cmdTool(Recorder* rec) {
  auto def =
      NewTool<CmdParams>("terminal", "Run a command",
                         [rec](const ToolContext&, const CmdParams& p) -> Result<ToolResponse> {
                           rec->calls++;
                           // Stored before the command is looked at, so the tests can check the
                           // decoded timeout of failing calls too.
                           rec->last = p;
                           if (p.Command.empty())
                             return ToolResponse{"command is required", true, {}};
                           if (p.Command == "fail") return Error("boom");
                           return ToolResponse{"ran " + p.Command, false, {{"k", "v"}}};
                         });
  EXPECT_TRUE(def);
  return std::move(*def);
}

TEST(RegistryTest, ExecuteDecodesArguments) {
  Recorder rec;
  Registry reg = NewRegistry();
  ASSERT_TRUE(reg.Register(cmdTool(&rec)));
  struct Case {
    const char* args;
    std::string content;
    bool isError;
    int64_t timeout;
  };
  // Field names match in any case, unknown keys are skipped, and 5.0 passes as an integer because
  // it has no fraction. A null value leaves the field at its default, and null as the whole
  // argument text leaves the struct at its defaults.
  Case cases[] = {
      {R"({"command":"ls","timeout":5})", "ran ls", false, 5},
      {R"({"COMMAND":"ls","Timeout":7,"other":[1]})", "ran ls", false, 7},
      {R"({"command":"ls","timeout":5.0})", "ran ls", false, 5},
      {R"({"command":"ls","timeout":null})", "ran ls", false, 0},
      {"null", "command is required", true, 0},
      {"{}", "command is required", true, 0},
      {R"({"command":"fail"})", "boom", true, 0},
  };
  for (const auto& c : cases) {
    ToolResponse r = reg.Execute({}, {"id1", "terminal", json::Raw{c.args}});
    EXPECT_EQ(r.Content, c.content) << c.args;
    EXPECT_EQ(r.IsError, c.isError) << c.args;
    // The row after a timeout of 5 or 7 may expect 0, which shows that each call decodes into
    // fresh parameters.
    EXPECT_EQ(rec.last.Timeout, c.timeout) << c.args;
  }
  // All seven rows reach the handler, including the three that end in an error.
  EXPECT_EQ(rec.calls, 7);
  // A handler error carries no meta; a success keeps the handler's response whole.
  EXPECT_TRUE(reg.Execute({}, {"", "terminal", json::Raw{R"({"command":"fail"})"}}).Meta.empty());
  EXPECT_EQ(reg.Execute({}, {"", "terminal", json::Raw{R"({"command":"x"})"}}),
            (ToolResponse{"ran x", false, {{"k", "v"}}}));
}

TEST(RegistryTest, UndecodableArgumentsNeverReachTheHandler) {
  Recorder rec;
  Registry reg;
  ASSERT_TRUE(reg.Register(cmdTool(&rec)));
  // Covers text that is not complete JSON, trailing characters, wrong types, a fraction, numbers
  // out of range and values that are not objects. 18446744073709551615 is 2^64 - 1, while Timeout
  // holds at most 9223372036854775807, so it must be refused and not wrapped to -1.
  const char* bad[] = {
      "",
      "{",
      R"({"command":"ls"} x)",
      R"({"command":5})",
      R"({"command":"ls","timeout":"60"})",
      R"({"command":"ls","timeout":1.5})",
      R"({"command":"ls","timeout":1e30})",
      R"({"command":"ls","timeout":18446744073709551615})",
      R"(["ls"])",
      R"("ls")",
  };
  for (const char* args : bad) {
    ToolResponse r = reg.Execute({}, {"", "terminal", json::Raw{args}});
    EXPECT_TRUE(r.IsError) << args;
    EXPECT_TRUE(r.Content.starts_with("invalid arguments: ")) << args << " -> " << r.Content;
  }
  EXPECT_EQ(rec.calls, 0);
}

struct NarrowParams {
  int8_t Small = 0;
  uint16_t Port = 0;
  std::optional<bool> Active;
};
constexpr auto OrvexFields(const NarrowParams*) {
  using namespace orvex::rec;
  return std::make_tuple(field("small", &NarrowParams::Small, kOmitEmpty),
                         field("port", &NarrowParams::Port, kOmitEmpty),
                         field("active", &NarrowParams::Active, kOmitEmpty));
}

TEST(RegistryTest, RangeAndOptionalDecoding) {
  struct Case {
    const char* args;
    bool ok;
    NarrowParams want;
  };
  // The integer rows test the ends of each range and one step beyond: -128 to 127 for int8_t and
  // 65535 at the top for uint16_t. The optional bool has three outcomes, true, false and unset,
  // and null means unset; the string "true" is not converted.
  Case cases[] = {
      {R"({"small":-128,"port":65535})", true, {-128, 65535, std::nullopt}},
      {R"({"small":128})", false, {}},
      {R"({"small":-129})", false, {}},
      {R"({"port":-1})", false, {}},
      {R"({"port":65536})", false, {}},
      {R"({"active":true})", true, {0, 0, true}},
      {R"({"active":false})", true, {0, 0, false}},
      {R"({"active":null})", true, {0, 0, std::nullopt}},
      {R"({"active":"true"})", false, {}},
  };
  for (const auto& c : cases) {
    NarrowParams got;
    Status st = decodeArgs(c.args, got);
    EXPECT_EQ(static_cast<bool>(st), c.ok) << c.args;
    // After a failed decode the contents of got are not checked, so nothing may be relied on
    // there.
    if (!st || !c.ok) continue;
    EXPECT_EQ(got.Small, c.want.Small) << c.args;
    EXPECT_EQ(got.Port, c.want.Port) << c.args;
    EXPECT_EQ(got.Active, c.want.Active) << c.args;
  }
}

// A parameter type without a field list gets the fixed schema, and its handler receives the parsed
// JSON as it is. dump writes keys in sorted order, which is why "a" comes before "b" in the
// answer. Empty text is not JSON and still fails.
TEST(RegistryTest, NonRecordParameters) {
  auto def =
      NewTool<json::Json>("raw", "Takes anything", [](const ToolContext&, const json::Json& j) {
        return ToolResponse{j.dump(), false, {}};
      });
  ASSERT_TRUE(def);
  EXPECT_EQ(def->Params, R"({"type":"object","properties":{}})");
  EXPECT_EQ(def->Execute({}, {"", "raw", json::Raw{R"({"b":1,"a":[true]})"}}).Content,
            R"({"a":[true],"b":1})");
  EXPECT_TRUE(def->Execute({}, {"", "raw", json::Raw{""}}).IsError);
}

TEST(RegistryTest, UnknownToolAndDuplicates) {
  Recorder rec;
  Registry reg;
  ASSERT_TRUE(reg.Register(cmdTool(&rec)));

  ToolResponse r = reg.Execute({}, {"c1", "nope", json::Raw{"{}"}});
  EXPECT_EQ(r, (ToolResponse{"unknown tool: nope", true, {}}));

  // A second tool of the same name is refused and the first stays in place, as the unchanged size
  // shows.
  Status dup = reg.Register(cmdTool(&rec));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), R"(tool "terminal" already registered)");
  EXPECT_EQ(reg.size(), 1u);

  auto odd = NewTool<AllOptional>(
      "we\"ird", "d", [](const ToolContext&, const AllOptional&) { return ToolResponse{}; });
  // Registered from an lvalue, so odd is still complete for the second attempt. Its name holds a
  // quote, which the message has to escape.
  ASSERT_TRUE(reg.Register(*odd));
  EXPECT_EQ(reg.Register(*odd).error().message(), R"(tool "we\"ird" already registered)");

  ASSERT_NE(reg.Get("terminal"), nullptr);
  EXPECT_EQ(reg.Get("terminal")->Description, "Run a command");
  // An unknown name gives a null pointer, which callers have to check before use.
  EXPECT_EQ(reg.Get("missing"), nullptr);
  std::vector<std::string> names;
  for (const auto& d : reg.All()) names.push_back(d.Name);
  // Registration order and name order agree for these two names, so this list does not tell which
  // of them All follows.
  EXPECT_EQ(names, (std::vector<std::string>{"terminal", "we\"ird"}));
}

// The definition is executed without a registry, so it is the wrapper made by NewTool that has to
// catch the exception and use its text as the content.
TEST(RegistryTest, HandlerExceptionBecomesErrorResponse) {
  auto def = NewTool<AllOptional>(
      "t", "d", [](const ToolContext&, const AllOptional&) -> Result<ToolResponse> {
        throw std::runtime_error("exploded");
      });
  ASSERT_TRUE(def);
  EXPECT_EQ(def->Execute({}, {"", "t", json::Raw{"{}"}}), (ToolResponse{"exploded", true, {}}));
}

// The stored schema text must be placed in the output as a JSON object, not as a quoted string.
// Without tools the result is an empty array, not null.
TEST(RegistryTest, OpenAIToolsWireForm) {
  Recorder rec;
  Registry reg;
  ASSERT_TRUE(reg.Register(cmdTool(&rec)));
  EXPECT_EQ(
      reg.OpenAIToolsJSON().text,
      R"([{"function":{"description":"Run a command","name":"terminal","parameters":)"
      R"({"properties":{"command":{"description":"The shell command to execute","type":"string"},)"
      R"j("timeout":{"description":"Timeout in seconds (default 60, max 300)","type":"integer"}},)j"
      R"("required":["command"],"type":"object"}},"type":"function"}])");
  EXPECT_EQ(NewRegistry().OpenAIToolsJSON().text, "[]");
}

TEST(RegistryTest, ResponseJsonOmitsEmptyMeta) {
  EXPECT_EQ(json::Marshal(ToolResponse{"hi", false, {}}, {.newline = false}),
            R"({"content":"hi","is_error":false})");
  EXPECT_EQ(json::Marshal(ToolResponse{"x", true, {{"sudo_blocked", "true"}, {"command", "c"}}},
                          {.newline = false}),
            R"({"content":"x","is_error":true,"meta":{"command":"c","sudo_blocked":"true"}})");
}

// Registration is finished before the first thread starts, so only Execute runs concurrently. The
// 1600 commands all differ, for example "c3_17", so an answer that reached the wrong caller would
// be counted.
TEST(RegistryTest, ConcurrentExecute) {
  Registry reg;
  ASSERT_TRUE(reg.Register(
      *NewTool<CmdParams>("terminal", "echo", [](const ToolContext&, const CmdParams& p) {
        return ToolResponse{"ran " + p.Command, false, {}};
      })));
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while threads are running. The other
    // captures are references, which stay valid because the threads are joined before the test
    // returns.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        std::string cmd = "c" + std::to_string(t) + "_" + std::to_string(i);
        // The command is pasted into the JSON without escaping, which works because it holds only
        // letters, digits and underscores.
        auto r = reg.Execute({}, {"", "terminal", json::Raw{R"({"command":")" + cmd + "\"}"}});
        if (r.Content != "ran " + cmd) wrong++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace orvex::agent
