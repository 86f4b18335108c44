// The terminal's plain endpoints through the whole handler chain: saved ssh connections
// (/api/terminal/sessions) and the one-shot run (/api/terminal).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "api/server.h"
#include "base/process.h"
#include "config/config.h"
#include "server_fixture.h"
#include "support/processes.h"
#include "support/temp_home.h"

namespace orvex::api {
namespace {

namespace t = orvex::testing;
using testing::Serve;
using namespace std::chrono_literals;

// One request and the answer it must get, byte for byte.
struct Exchange {
  std::string method;
  std::string target;
  std::string body;
  int status;
  std::string want;
};

class TerminalEndpoints : public ::testing::Test {
 protected:
  void SetUp() override {
    // PATH points at the empty directory only while the server is built. Both locals end with
    // SetUp, so the commands run by the tests see the usual PATH again. The directory is declared
    // first, which means PATH is restored before the directory goes.
    t::TempDir empty;
    t::ScopedPath path(empty.str());  // a fast start-up scan
    server_ = Server::NewServer(config::Default());
  }
  http::ResponseRecorder call(const std::string& method, const std::string& target,
                              const std::string& body = {}) {
    return Serve(*server_, method, target, body);
  }
  void expectAnswers(const std::vector<Exchange>& exchanges) {
    // The exchanges run in order against one server, so an earlier one may change what a later one
    // sees. EXPECT lets the rest run after a mismatch.
    for (const auto& e : exchanges) {
      auto w = call(e.method, e.target, e.body);
      EXPECT_EQ(w.status(), e.status) << e.method << " " << e.target << " " << e.body;
      EXPECT_EQ(w.body(), e.want) << e.method << " " << e.target << " " << e.body;
    }
  }
  std::string configFile() { return t::ReadFile(*config::ConfigPath()); }
  std::unique_ptr<Server> server_;
};

const std::string kSessions = "/api/terminal/sessions";

TEST_F(TerminalEndpoints, SavedConnections) {
  auto post = [&](const std::string& body) { return call("POST", kSessions, body); };
  auto ok = post(R"({"name":"prod","host":"h1","user":"u","password":"s3cret"})");
  EXPECT_EQ(ok.status(), 200);
  EXPECT_EQ(ok.body(), "{\"status\":\"ok\"}\n");
  EXPECT_EQ(configFile().find("s3cret"), std::string::npos);
  ASSERT_EQ(post(R"({"name":"lab","host":"h2","port":2200,"key_path":"/k"})").status(), 200);

  auto list = call("GET", kSessions);
  EXPECT_EQ(list.status(), 200);
  auto body = json::Parse(list.body());
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["ssh"].dump(),
            R"([{"host":"h1","name":"prod","password":"***","port":22,"user":"u"},)"
            R"({"host":"h2","key_path":"/k","name":"lab","port":2200,"user":""}])");
  EXPECT_EQ(list.body().find("s3cret"), std::string::npos);
  // Keys in the stored order.
  EXPECT_NE(
      list.body().find(R"({"name":"prod","host":"h1","port":22,"user":"u","password":"***"})"),
      std::string::npos);
  EXPECT_EQ((*body)["system"][0]["name"], "Default Shell");
  EXPECT_EQ((*body)["system"][0]["type"], "local");

  // "***" sent back keeps the stored password; other fields change.
  ASSERT_EQ(post(R"({"name":"prod","host":"h9","user":"u2","password":"***"})").status(), 200);
  auto cfg = server_->ConfigSnapshot();
  ASSERT_EQ(cfg.Terminal.SSH.size(), 2u);
  EXPECT_EQ(cfg.Terminal.SSH[0].Host, "h9");
  EXPECT_EQ(cfg.Terminal.SSH[0].User, "u2");
  EXPECT_EQ(cfg.Terminal.SSH[0].Password, "s3cret");
  auto reloaded = config::Load();
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->Terminal.SSH[0].Password, "s3cret");

  expectAnswers({
      {"POST", kSessions, R"({"name":"","host":"h"})", 400,
       "{\"error\":\"name and host required\"}\n"},
      {"POST", kSessions, R"({"name":"x"})", 400, "{\"error\":\"name and host required\"}\n"},
      // Host and user go to ssh as arguments: nothing that it would read as an option.
      {"POST", kSessions, R"({"name":"x","host":"-oProxyCommand=touch /tmp/p"})", 400,
       "{\"error\":\"invalid host: \\\"-oProxyCommand=touch /tmp/p\\\"\"}\n"},
      {"POST", kSessions, R"({"name":"x","host":"h","port":70000})", 400,
       "{\"error\":\"invalid port: 70000\"}\n"},
      {"PUT", kSessions, "{}", 405, "{\"error\":\"POST only\"}\n"},
      {"DELETE", kSessions, "", 405, "{\"error\":\"POST only\"}\n"},
  });
  auto undecodable = post("{\"name\":");
  EXPECT_EQ(undecodable.status(), 400);
  EXPECT_NE(undecodable.body().find("\"error\""), std::string::npos);
}

TEST_F(TerminalEndpoints, DeleteConnection) {
  ASSERT_EQ(call("POST", kSessions, R"({"name":"a","host":"h","password":"pw"})").status(), 200);
  ASSERT_EQ(call("POST", kSessions, R"({"name":"b","host":"h"})").status(), 200);
  std::string before = configFile();
  expectAnswers({
      {"DELETE", kSessions + "/nope", "", 404, "{\"error\":\"not found\"}\n"},
      {"DELETE", kSessions + "/", "", 400, "{\"error\":\"name required\"}\n"},
      {"GET", kSessions + "/a", "", 405, "{\"error\":\"DELETE only\"}\n"},
  });
  // Nothing was saved (a save would seal the password anew).
  EXPECT_EQ(configFile(), before);

  expectAnswers({{"DELETE", kSessions + "/a", "", 200, "{\"status\":\"ok\"}\n"}});
  auto reloaded = config::Load();
  ASSERT_TRUE(reloaded);
  ASSERT_EQ(reloaded->Terminal.SSH.size(), 1u);
  EXPECT_EQ(reloaded->Terminal.SSH[0].Name, "b");
}

TEST_F(TerminalEndpoints, OneShotRun) {
  t::TempDir cwd;
  const std::string run = "/api/terminal";
  // A command that fails is still answered with 200: its exit status goes into the error field,
  // which is absent on success. Standard output and standard error share one output string. A
  // working directory that cannot be entered is reported the same way, with empty output.
  expectAnswers({
      {"POST", run, R"({"command":"echo out; echo err >&2; exit 3"})", 200,
       "{\"output\":\"out\\nerr\\n\",\"error\":\"exit status 3\"}\n"},
      {"POST", run, R"({"command":"pwd","cwd":")" + cwd.str() + "\"}", 200,
       "{\"output\":\"" + cwd.str() + "\\n\"}\n"},
      {"POST", run, R"({"command":"true","cwd":"/nonexistent/dir"})", 200,
       "{\"output\":\"\",\"error\":\"chdir /nonexistent/dir: no such file or directory\"}\n"},
      {"POST", run, "{}", 400, "{\"error\":\"no command\"}\n"},
      {"GET", run, "", 405, "{\"error\":\"POST only\"}\n"},
  });
  EXPECT_EQ(call("POST", run, "{").status(), 400);
}

TEST_F(TerminalEndpoints, OneShotRunLeavesNothingBehind) {
  t::EnvTag tag;
  auto start = std::chrono::steady_clock::now();
  // setsid puts the sleep in a session of its own, out of reach of a signal sent to the shell's
  // process group. It also inherits the shell's output, so a run that waited for end of file would
  // last the full 30 seconds.
  expectAnswers({{"POST", "/api/terminal", R"({"command":"echo hi; setsid sleep 30 &"})", 200,
                  "{\"output\":\"hi\\n\"}\n"}});
  // The bound lies below the 30 seconds of the sleep, so passing it proves the answer did not wait
  // for the sleep to end.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_TRUE(tag.NoneLeft());
}

TEST_F(TerminalEndpoints, OneShotRunsPastTheCapAreRefused) {
  // The test takes the slots itself, in the same process as the handler, which fills the limiter
  // without starting real commands. They stay taken for as long as the vector holds them.
  std::vector<process::Limiter::Slot> held;
  while (auto slot = process::ShellCommandSlots().TryAcquire()) held.push_back(std::move(slot));
  // Also shows that no slot was in use when the loop began.
  ASSERT_EQ(held.size(), process::kMaxShellCommands);
  expectAnswers({{"POST", "/api/terminal", R"({"command":"echo hi"})", 429,
                  "{\"error\":\"too many commands running (limit 32)\"}\n"}});
  // Destroying one slot gives it back, which is just enough for the next command.
  held.pop_back();
  expectAnswers(
      {{"POST", "/api/terminal", R"({"command":"echo hi"})", 200, "{\"output\":\"hi\\n\"}\n"}});
}

}  // namespace
}  // namespace orvex::api
