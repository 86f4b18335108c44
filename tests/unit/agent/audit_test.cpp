// The audit log of tool runs: what an entry keeps of the arguments, and the registry's hook
// that records every call under the registry's route.
#include "agent/audit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "agent/registry.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "support/temp_home.h"

namespace orvex::agent {
namespace {

namespace t = orvex::testing;

std::vector<std::string> lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(MaskArguments, KeysAndPasswordsNeverStay) {
  struct Case {
    const char* what;
    std::string args;
    std::string want;  // exactly; empty: only the secrets are checked
    std::vector<std::string> secrets;
  } cases[] = {
      {"a key member", R"({"name":"openai","api_key":"sk-live-0123456789","model":"m"})",
       R"({"name":"openai","api_key":"***","model":"m"})", {"sk-live"}},
      {"password and token members, any case",
       R"({"Password":"hunter2","sudoPassword":7,"X-Auth-Token":"t0k","host":"h"})",
       R"({"Password":"***","sudoPassword":"***","X-Auth-Token":"***","host":"h"})",
       {"hunter2", "t0k"}},
      {"nested and in lists", R"({"env":[{"GITHUB_TOKEN":"ghx"}],"opts":{"secret":"s3"}})",
       R"({"env":[{"GITHUB_TOKEN":"***"}],"opts":{"secret":"***"}})", {"ghx", "s3"}},
      {"a bearer credential in a command",
       R"({"command":"curl -H 'Authorization: Bearer abcdefgh12345678' https://x.example"})",
       "", {"abcdefgh12345678"}},
      {"a Basic credential",
       R"({"command":"curl -H \"authorization: Basic dXNlcjpodW50ZXIy\" x"})", "",
       {"dXNlcjpodW50ZXIy"}},
      {"options and assignments",
       R"({"command":"mysql --password s3cr3t -e 'x' && API_KEY=zq9 run && x token=abc"})",
       R"({"command":"mysql --password *** -e 'x' && API_KEY=*** run && x token=***"})",
       {"s3cr3t", "zq9", "abc"}},
      {"keys by their prefix", R"({"command":"echo sk-proj-AbCdEf123 ghp_aaaaBBBB1234"})",
       R"({"command":"echo *** ***"})", {"AbCdEf123", "aaaaBBBB1234"}},
      {"a password in an address", R"({"url":"https://ada:pw0rd@example.com/x"})",
       R"({"url":"https://ada:***@example.com/x"})", {"pw0rd"}},
      {"a long mixed token",
       R"({"command":"export X=0123456789abcdef0123456789abcdef"})",
       R"({"command":"export X=***"})", {"0123456789abcdef"}},
      {"ordinary arguments stay",
       R"({"command":"ls -la /home/ada/projects/orvex-console-2026","max_tokens":5})",
       R"({"command":"ls -la /home/ada/projects/orvex-console-2026","max_tokens":5})", {}},
      {"not JSON", "{command: password=xyz", "{command: password=***", {"xyz"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string got = MaskArguments(c.args);
    if (!c.want.empty()) {
      EXPECT_EQ(got, c.want);
    }
    for (const auto& s : c.secrets) EXPECT_EQ(got.find(s), std::string::npos) << got;
  }
}

TEST(MaskArguments, CutTo200BytesOnACharacter) {
  std::string args = R"({"command":")" + std::string(150, 'a');
  for (int i = 0; i < 100; ++i) args += "é";
  args += "\"}";
  std::string got = MaskArguments(args);
  EXPECT_LE(got.size(), kAuditArgsBytes);
  EXPECT_GE(got.size(), kAuditArgsBytes - 1);
  EXPECT_TRUE(strings::ValidUTF8(got));
  EXPECT_TRUE(got.starts_with(R"({"command":"aaa)"));
  // The cut comes after masking: a key beyond 200 bytes does not come back cut in half.
  std::string late = R"({"command":")" + std::string(190, 'a') + R"( ","api_key":"sk-1234567890"})";
  EXPECT_EQ(MaskArguments(late).find("sk-"), std::string::npos);
}

struct Params {
  std::string Command;
  std::string APIKey;
};
constexpr auto OrvexFields(const Params*) {
  using namespace orvex::rec;
  return std::make_tuple(field("command", &Params::Command),
                         field("api_key", &Params::APIKey, kOmitEmpty));
}

Registry tools() {
  Registry reg;
  EXPECT_TRUE(reg.Register(*NewTool<Params>("run", "d", [](const ToolContext&, const Params& p) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return ToolResponse{"ran " + p.Command, p.Command == "fail", {}};
  })));
  return reg;
}

// Every call through an audited registry is one entry, newest first: route, tool, call id,
// masked arguments, duration and outcome; the file gets the same lines. A copy records under
// its own route; a registry without a log records nothing.
TEST(RegistryAudit, EveryRunIsRecordedUnderItsRoute) {
  t::TempDir dir;
  std::string path = (dir.path() / "audit.log").string();
  auto log = std::make_shared<AuditLog>(AuditLogOptions{.path = path, .recent = 3});
  Registry plain = tools();
  Registry chat = tools();
  chat.SetAudit(log, std::string(kRouteMainChat));
  Registry direct = chat;
  direct.SetAudit(log, std::string(kRouteToolCall));

  plain.Execute({}, {"p1", "run", json::Raw{R"({"command":"x"})"}});
  chat.Execute({}, {"c1", "run", json::Raw{R"({"command":"ls","api_key":"sk-secret-123456"})"}});
  chat.Execute({}, {"c2", "run", json::Raw{R"({"command":"fail"})"}});
  direct.Execute({}, {"m1", "nope", json::Raw{"{}"}});
  log->Flush();

  auto recent = log->Recent();
  ASSERT_EQ(recent.size(), 3u);
  EXPECT_EQ(recent[0].Route, "/api/tool/call");
  EXPECT_EQ(recent[0].Tool, "nope");
  EXPECT_EQ(recent[0].Outcome, "error");
  EXPECT_EQ(recent[1].CallID, "c2");
  EXPECT_EQ(recent[1].Outcome, "error");
  EXPECT_GE(recent[1].DurationMs, 20);
  EXPECT_EQ(recent[2].Route, "main chat");
  EXPECT_EQ(recent[2].Tool, "run");
  EXPECT_EQ(recent[2].CallID, "c1");
  EXPECT_EQ(recent[2].Args, R"({"command":"ls","api_key":"***"})");
  EXPECT_EQ(recent[2].Outcome, "ok");
  timeutil::Clock::time_point at;
  EXPECT_TRUE(timeutil::ParseRFC3339(recent[2].Time, at)) << recent[2].Time;

  auto written = lines(path);
  ASSERT_EQ(written.size(), 3u);  // the plain registry's call is nowhere
  auto first = json::Parse(written[0]);
  ASSERT_TRUE(first) << written[0];
  EXPECT_EQ((*first)["route"], "main chat");
  EXPECT_EQ((*first)["call_id"], "c1");
  EXPECT_EQ((*first)["outcome"], "ok");
  EXPECT_EQ(t::ReadFile(path).find("sk-secret"), std::string::npos);
  EXPECT_EQ(written[0].rfind(R"({"time":)", 0), 0u) << written[0];
}

}  // namespace
}  // namespace orvex::agent
