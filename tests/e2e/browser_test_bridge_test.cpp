// The browser test bridge in the real binary: a page of another origin connects with the
// snippet's token, and the browser_test tool drives it through POST /api/tool/call.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "base/json.h"
#include "support/orvex_process.h"
#include "support/ws_client.h"
#include "unit/browsertest/page_client.h"

namespace orvex::testing {
namespace {

namespace pt = orvex::browsertest::pagetest;

TEST(BridgeE2E, AScriptedPageAnswersTheTool) {
  OrvexServer srv;
  auto snippet = json::Parse(srv.Get("/api/test/snippet").body);
  ASSERT_TRUE(snippet);
  std::string wsURL = (*snippet)["ws_url"];
  EXPECT_EQ(wsURL.rfind("ws://127.0.0.1:" + std::to_string(srv.port()) + "/api/ws/", 0), 0u)
      << wsURL;

  // Without the token the socket is refused before the upgrade.
  WSClient refused;
  EXPECT_FALSE(refused.Connect(srv.port(), "/api/ws/browser-test?token=nope", "http://app.test"));
  EXPECT_EQ(refused.status(), 401);

  pt::ScriptedPage page;
  std::string id = page.Open(srv.port(), wsURL.substr(wsURL.find("/api/")), "http://app.test/",
                             "App");
  ASSERT_EQ(id.size(), 16u);
  page.Send(pt::Console("error", "boom"));
  page.Serve([](const json::Json& cmd) -> std::vector<std::string> {
    return {pt::Console("log", "eval " + cmd["params"].value("expr", "")),
            pt::Reply(cmd, R"({"ok":true,"value":42})")};
  });

  auto r = srv.Do("POST", "/api/tool/call",
                  R"({"tool":"browser_test","args":{"action":"eval","expr":"6*7"}})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = json::Parse(r.body);
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["result"]["is_error"], false) << r.body;
  auto result = json::Parse((*j)["result"]["content"].get<std::string>());
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["reply"]["value"], 42);
  ASSERT_EQ((*result)["console_delta"].size(), 1u);
  EXPECT_EQ((*result)["console_delta"][0]["message"], "eval 6*7");

  auto console = json::Parse(srv.Get("/api/test/console/" + id).body);
  ASSERT_TRUE(console);
  ASSERT_EQ((*console)["console"].size(), 2u);
  EXPECT_EQ((*console)["console"][0]["message"], "boom");

  // The page's thread owns its socket; the server's exit ends it.
  srv.Stop(SIGTERM);
  page.Join();
}

}  // namespace
}  // namespace orvex::testing
