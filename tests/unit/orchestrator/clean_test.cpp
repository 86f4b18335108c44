// Output cleaning and the text content form.
#include <gtest/gtest.h>

#include "orchestrator/orchestrator.h"

namespace orvex::orchestrator {
namespace {

// One input with its exact output; name labels the row when the check fails.
struct CleanCase {
  const char* name;
  std::string in;
  std::string want;
};

// The rows separate text that goes with its contents, such as a closed think block, from tags that
// go while their inner text stays, such as a bare invoke. Removal does not close up the gap:
// "Avant <block> après" keeps both spaces.
TEST(CleanAIResponse, Table) {
  const CleanCase cases[] = {
      {"think block", "<think>plan</think>Hello", "Hello"},
      {"think block over lines with attributes", "<Think mode=\"x\">a\nb\n</Think>\nHello",
       "Hello"},
      {"two think blocks keep the text between", "<think>a</think>x<think>b</think>y", "xy"},
      {"unclosed think stays", "<think>plan", "<think>plan"},
      {"namespaced tool call block",
       "Avant <minimax:tool_call>\n<invoke name=\"run\">ls</invoke>\n</minimax:tool_call> après",
       "Avant  après"},
      {"other namespaced tags lose only the tags", "<ns:call foo=\"1\">inner</ns:call>", "inner"},
      {"bare invoke keeps its inner text", "<invoke name=\"x\">ls</invoke>", "ls"},
      {"parameter and tool_result tags",
       "<parameter name=\"cmd\">pwd</parameter> <tool_result>ok</tool_result>", "pwd ok"},
      {"bracketed tool line", "Je lance:\n[terminal] {\"command\": \"ls\"}\nFini",
       "Je lance:\n\nFini"},
      {"bracketed word other than a tool stays", "[note] {\"a\": 1}", "[note] {\"a\": 1}"},
      {"bracketed tool inside a line stays", "voir [bash] {\"x\":1}", "voir [bash] {\"x\":1}"},
      {"double angle block", "Début\n<<\nligne 1\nligne 2\n>>\nFin", "Début\nFin"},
      {"triple angle block with spaces", "a\n  <<<  \nb\n >>> \nc", "a\nc"},
      {"unterminated block drops the rest", "a\n<<\nb\nc", "a"},
      {"kept lines are not trimmed", "  x\n\ty  ", "x\n\ty"},
      {"angles inside a line stay", "a << b >> c", "a << b >> c"},
      {"surrounding space trimmed", "\n\n  Bonjour  \n\n", "Bonjour"},
      {"plain comparison text untouched", "if a < b and c > d", "if a < b and c > d"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CleanAIResponse(c.in), c.want) << c.name;
  }
}

// The content is held as JSON text, so the quotes are part of it and an empty string becomes two
// quote characters.
TEST(TextContent, IsAJsonString) {
  EXPECT_EQ(TextContent("Bonjour").text, R"("Bonjour")");
  EXPECT_EQ(TextContent("").text, R"("")");
  EXPECT_EQ(TextContent("a \"b\"\n\tc\\").text, R"("a \"b\"\n\tc\\")");
  EXPECT_EQ(TextContent("été").text, "\"été\"");
  // The byte FF cannot occur in UTF-8, so it is replaced by U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(TextContent("x\xff").text, "\"x\xEF\xBF\xBD\"");
  // Among control characters JSON demands escapes only below 0x20, so 0x7F passes through
  // unchanged.
  EXPECT_EQ(TextContent("\x01\x7f").text, "\"\\u0001\x7f\"");
}

}  // namespace
}  // namespace orvex::orchestrator
