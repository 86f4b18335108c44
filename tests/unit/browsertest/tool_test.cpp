// The browser_test tool's wire form: name, description and parameters as the model sees them.
#include <gtest/gtest.h>

#include "agent/registry.h"
#include "base/json.h"
#include "browsertest/browsertest.h"

namespace orvex::browsertest {
namespace {

// The first registration proves the name was free in the new registry, so the refusal of the
// second one can come only from the duplicate. The message is compared whole, quotes around the
// name included.
TEST(BridgeTool, SchemaAndDescriptions) {
  BrowserTestStore store;
  agent::Registry reg = agent::NewRegistry();
  ASSERT_TRUE(RegisterBrowserTestTool(reg, store));
  auto again = RegisterBrowserTestTool(reg, store);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "tool \"browser_test\" already registered");

  const agent::ToolDefinition* def = reg.Get("browser_test");
  ASSERT_NE(def, nullptr);
  // The adjacent literals are joined into one string before the comparison, so the space that ends
  // a piece counts. Any change of wording in the tool has to be repeated here.
  EXPECT_EQ(def->Description,
            "Drive the user's connected browser tab for end-to-end testing. Available actions: "
            "list_clickables (returns indexed clickable elements), click (by selector or index), "
            "eval (run a JS expression and return result), console (read recent console output, "
            "ideal to spot errors after a click), current_url, wait (sleep ms before next "
            "check), type (set value on an input), summary (URL+title+last console entries). "
            "Always start with list_clickables; click; then console to verify no errors.");
  // Params holds the schema as JSON text. It is parsed before the checks, so key order and white
  // space in that text do not matter.
  auto schema = json::Parse(def->Params);
  ASSERT_TRUE(schema);
  EXPECT_EQ((*schema)["type"], "object");
  // The whole array is compared: a second required parameter would fail here, as would the loss of
  // "action".
  EXPECT_EQ((*schema)["required"], json::Json::array({"action"}));
  struct Prop {
    const char* key;
    const char* type;
    const char* description;
  } props[] = {
      {"action", "string",
       "One of: list_clickables, click, eval, console, current_url, wait, type, summary, "
       "screenshot"},
      {"session_id", "string", "Browser session id (optional, defaults to most recent)"},
      {"selector", "string",
       "CSS selector for click/type/screenshot actions (screenshot defaults to whole viewport "
       "when omitted)"},
      {"index", "integer",
       "Alternative to selector: index into the last list_clickables result (0-based)"},
      {"expr", "string", "JS expression to evaluate (eval action only)"},
      {"text", "string", "Text to type (type action only)"},
      {"wait_ms", "integer", "Milliseconds to wait (wait action only, max 5000)"},
      {"tail", "integer", "Console action: how many recent lines to return (default 50, max 200)"},
      {"filename", "string",
       "Screenshot action: optional file name (no path, no extension); defaults to a timestamp"},
  };
  const auto& properties = (*schema)["properties"];
  // The loop below finds a property that was changed, but not one that was added. The size does:
  // the table has nine rows, so a tenth property in the schema fails here until it gets its own
  // row.
  EXPECT_EQ(properties.size(), std::size(props));
  for (const auto& p : props) {
    EXPECT_EQ(properties[p.key]["type"], p.type) << p.key;
    EXPECT_EQ(properties[p.key]["description"], p.description) << p.key;
  }
}

}  // namespace
}  // namespace orvex::browsertest
