// The audit log through the server: a tool run by each of its four routes lands in audit.log
// of the configuration directory and in GET /api/system/audit, newest first, masked.
#include <gtest/gtest.h>

#include <fstream>

#include "agent/audit.h"
#include "api/server.h"
#include "server_fixture.h"
#include "support/fake_provider.h"
#include "support/temp_home.h"

namespace orvex::api {
namespace {

namespace t = orvex::testing;
using testing::BodyJSON;
using testing::Serve;

class AuditHandlers : public ::testing::Test {
 protected:
  // Points PATH at an empty folder, so no program installed on the machine can change the outcome.
  // It has to happen before the test body creates the server.
  void SetUp() override { setenv("PATH", emptyPath_.str().c_str(), 1); }
  t::TempDir emptyPath_;
  t::FakeProvider fake_;
};

TEST_F(AuditHandlers, EveryRouteIsRecorded) {
  auto s = testing::ServerWithFakeProvider(fake_);
  // The file is never created, so the workflow's read_file step fails and is logged as "error".
  std::string missing = (t::TempHome() / "missing.txt").string();

  fake_.Push(t::FakeReply::ToolCalls({{"c1", "read_file", R"({"path":"nope.txt"})"}}));
  fake_.Push(t::FakeReply::Text("fini"));
  ASSERT_EQ(Serve(*s, "POST", "/api/chat", R"({"message":"lis"})").status(), 200);

  fake_.Push(t::FakeReply::ToolCalls({{"c2", "terminal", R"({"command":"echo salut"})"}}));
  fake_.Push(t::FakeReply::Text("salut"));
  ASSERT_EQ(Serve(*s, "POST", "/api/shell/chat", R"({"message":"teste"})").status(), 200);

  // The route answers 200 although the fetch fails: the failure shows in the entry's outcome. The
  // api_key is there only to be masked.
  auto call = Serve(*s, "POST", "/api/tool/call",
                    R"({"tool":"web_fetch","args":{"url":"ftp://x","api_key":"sk-zz-0123456789"}})");
  ASSERT_EQ(call.status(), 200) << call.body();

  auto imported = Serve(*s, "POST", "/api/workflow/import",
                        R"({"name":"w","steps":[{"id":"s1","type":"tool_call","tool":"read_file",)"
                        R"("args":{"path":")" + missing + R"("}}]})");
  ASSERT_EQ(imported.status(), 200) << imported.body();
  std::string id = BodyJSON(imported).value("id", "");
  (void)Serve(*s, "POST", "/api/workflow/execute/" + id);

  auto w = Serve(*s, "GET", "/api/system/audit");
  ASSERT_EQ(w.status(), 200);
  auto runs = BodyJSON(w)["runs"];
  // One entry for each of the four calls. Asserted, as the loop below indexes the list.
  ASSERT_EQ(runs.size(), 4u) << w.body();
  // Newest first, so the rows run opposite to the calls above: the workflow came last and the main
  // chat first.
  struct Want {
    const char* route;
    const char* tool;
    const char* callID;  // empty: not checked
    const char* outcome;
  } want[] = {
      {"workflow", "read_file", "s1", "error"},
      {"/api/tool/call", "web_fetch", "", "error"},
      {"shell chat", "terminal", "c2", "ok"},
      {"main chat", "read_file", "c1", "error"},
  };
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(want[i].route);
    EXPECT_EQ(runs[i]["route"], want[i].route);
    EXPECT_EQ(runs[i]["tool"], want[i].tool);
    if (*want[i].callID) {
      EXPECT_EQ(runs[i]["call_id"], want[i].callID);
    }
    EXPECT_EQ(runs[i]["outcome"], want[i].outcome);
  }
  // The arguments are logged as JSON text with sorted keys, so api_key comes before url although
  // it was sent after it. Only the secret's value is replaced.
  EXPECT_EQ(runs[1]["args"], R"({"api_key":"***","url":"ftp://x"})");
  // Field order of an entry.
  EXPECT_NE(w.body().find(R"({"time":")"), std::string::npos);

  // Entries may not have reached the file yet, so flush before reading it.
  s->AuditLog()->Flush();
  std::string file = t::ReadFile(t::TempConfigHome() / "orvex" / agent::kAuditLogName);
  // One line per entry, so four newlines match the four runs listed by the route.
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 4);
  // Masking has to hold on disk too, not just in the response.
  EXPECT_EQ(file.find("sk-zz"), std::string::npos);
}

}  // namespace
}  // namespace orvex::api
