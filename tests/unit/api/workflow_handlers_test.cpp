#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "api/server.h"
#include "support/fake_provider.h"
#include "support/temp_home.h"
#include "unit/api/server_fixture.h"
#include "workflow/workflow.h"

namespace orvex::api {
namespace {

namespace t = orvex::testing;
namespace at = orvex::api::testing;

class WorkflowHandlers : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("PATH", emptyPath_.str().c_str(), 1);
    s_ = at::ServerWithFakeProvider(fake_);
  }
  http::ResponseRecorder call(const std::string& method, const std::string& target,
                              const std::string& body = {}) {
    return at::Serve(*s_, method, target, body);
  }
  json::Json body(const http::ResponseRecorder& w) { return at::BodyJSON(w); }

  // Imports steps (a JSON array text) and gives the new workflow's id.
  std::string importSteps(const std::string& steps) {
    auto w = call("POST", "/api/workflow/import", R"({"name":"w","steps":)" + steps + "}");
    EXPECT_EQ(w.status(), 200) << w.body();
    return body(w).value("id", "");
  }

  // The objects of the "data: " events of a stream, and a check of its framing.
  static std::vector<json::Json> events(const std::string& stream) {
    std::vector<json::Json> out;
    std::size_t at = 0;
    while (at < stream.size()) {
      EXPECT_EQ(stream.compare(at, 6, "data: "), 0) << stream.substr(at, 40);
      std::size_t end = stream.find("\n\n", at);
      if (end == std::string::npos) {
        ADD_FAILURE() << "unterminated event";
        break;
      }
      out.push_back(*json::Parse(stream.substr(at + 6, end - at - 6)));
      at = end + 2;
    }
    return out;
  }
  // "<step id>:<event>" of each event; the closing one as "workflow_done:<status>".
  static std::vector<std::string> names(const std::vector<json::Json>& ev) {
    std::vector<std::string> out;
    for (const auto& e : ev) {
      std::string name = e["event"];
      out.push_back(name == "workflow_done" ? name + ":" + e["status"].get<std::string>()
                                            : e["step"]["id"].get<std::string>() + ":" + name);
    }
    return out;
  }

  t::TempDir emptyPath_;
  t::FakeProvider fake_;
  std::unique_ptr<Server> s_;
};

TEST_F(WorkflowHandlers, RefusalsAndTheirTexts) {
  const std::string longID(workflow::kMaxIDBytes + 1, 'x');
  struct Case {
    std::string method, target, body;
    int status;
    std::string error;  // the whole error text; empty: any text
  } cases[] = {
      {"GET", "/api/workflow", "", 405, "POST only"},
      {"GET", "/api/workflow/plan", "", 405, "POST only"},
      {"POST", "/api/workflow/list", "", 405, "GET only"},
      {"PUT", "/api/workflow/abc", "", 405, "GET only"},
      {"GET", "/api/workflow/execute/abc", "", 405, "POST only"},
      {"GET", "/api/workflow/import", "", 405, "POST only"},
      {"POST", "/api/workflow/export/abc", "", 405, "GET only"},
      {"GET", "/api/workflow/", "", 400, "workflow id required"},
      {"GET", "/api/workflow/nope", "", 404, "workflow not found"},
      {"GET", "/api/workflow/a/b", "", 400, "invalid workflow id"},
      {"GET", "/api/workflow/a..b", "", 400, "invalid workflow id"},
      {"GET", "/api/workflow/" + longID, "", 400, "invalid workflow id"},
      {"POST", "/api/workflow", "{}", 400, "name is required"},
      {"POST", "/api/workflow", "not json", 400, ""},
      {"POST", "/api/workflow", R"({"name":5})", 400, ""},
      {"POST", "/api/workflow/plan", R"({"goal":""})", 400, "goal is required"},
      {"POST", "/api/workflow/plan", "[", 400, ""},
      {"POST", "/api/workflow/execute/", "", 400, "workflow id required"},
      {"POST", "/api/workflow/execute/nope", "", 404, "workflow not found"},
      {"POST", "/api/workflow/execute/nope?stream=true", "", 404, "workflow not found"},
      {"POST", "/api/workflow/continue/nope", "", 404, "workflow not found"},
      {"POST", "/api/workflow/continue/../x", "", 0, ""},  // cleaned by the router
      {"POST", "/api/workflow/approve/", R"({"step_id":"a"})", 400, "workflow id required"},
      {"POST", "/api/workflow/approve/nope", "{", 400, ""},
      {"POST", "/api/workflow/approve/nope", R"({"step_id":"a"})", 500, "workflow not found: nope"},
      {"POST", "/api/workflow/skip/nope", R"({"step_id":"a"})", 404, "workflow not found: nope"},
      {"POST", "/api/workflow/skip/nope", "{}", 400, "step_id is required"},
      {"DELETE", "/api/workflow/nope", "", 404, "workflow not found: nope"},
      {"GET", "/api/workflow/export/nope", "", 404, "workflow not found"},
  };
  for (const auto& c : cases) {
    auto w = call(c.method, c.target, c.body);
    SCOPED_TRACE(c.method + " " + c.target.substr(0, 60));
    if (c.status == 0) {
      EXPECT_NE(w.status(), 200);
      continue;
    }
    EXPECT_EQ(w.status(), c.status) << w.body();
    std::string err = body(w).value("error", "");
    if (c.error.empty()) {
      EXPECT_FALSE(err.empty());
    } else {
      EXPECT_EQ(err, c.error);
    }
  }
  EXPECT_EQ(call("GET", "/api/workflow/list").body(), "{\"count\":0,\"workflows\":[]}\n");
}

TEST_F(WorkflowHandlers, CreateListGetDelete) {
  auto created = call("POST", "/api/workflow", R"({"name":"Build","description":"d","type":"t"})");
  ASSERT_EQ(created.status(), 200);
  auto wf = body(created);
  std::string id = wf["id"];
  // Fields in declaration order, none left out.
  EXPECT_EQ(created.body().rfind("{\"id\":\"" + id + "\",\"name\":\"Build\",\"description\":\"d\","
                                 "\"type\":\"t\",\"steps\":[],\"status\":\"pending\",\"created_at\":",
                                 0),
            0u)
      << created.body();
  EXPECT_EQ(call("GET", "/api/workflow/" + id).body(), created.body());

  call("POST", "/api/workflow", R"({"name":"Other"})");
  auto listed = call("GET", "/api/workflow/list");
  EXPECT_EQ(listed.headers().Get("Content-Length"), std::to_string(listed.body().size()));
  auto list = body(listed);
  EXPECT_EQ(list["count"], 2);
  ASSERT_EQ(list["workflows"].size(), 2u);
  EXPECT_EQ(list["workflows"][0], wf);

  // A list of several megabytes goes out in pieces, with its length declared.
  json::Json steps = json::Json::array();
  for (std::size_t i = 0; i < workflow::kMaxSteps; ++i) {
    steps.push_back({{"type", "approval"}, {"name", std::string(2000, 'n')}});
  }
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(call("POST", "/api/workflow/import", json::Json{{"name", "big"}, {"steps", steps}}.dump())
                  .status(),
              200);
  }
  auto big = call("GET", "/api/workflow/list");
  EXPECT_GT(big.body().size(), 3000000u);
  EXPECT_EQ(big.headers().Get("Content-Length"), std::to_string(big.body().size()));
  EXPECT_EQ(body(big)["count"], 5);
  EXPECT_EQ(body(big)["workflows"][4]["steps"].size(), workflow::kMaxSteps);

  auto del = call("DELETE", "/api/workflow/" + id);
  EXPECT_EQ(del.body(), "{\"status\":\"deleted\"}\n");
  EXPECT_EQ(call("GET", "/api/workflow/" + id).status(), 404);
  EXPECT_EQ(body(call("GET", "/api/workflow/list"))["count"], 4);
}

TEST_F(WorkflowHandlers, PlanStoresThePlannedSteps) {
  fake_.Push(t::FakeReply::Text(
      "```json\n[{\"name\":\"Voir\",\"tool\":\"terminal\",\"args\":{\"command\":\"ls\"}},"
      "{\"name\":\"OK ?\",\"type\":\"approval\"}]\n```"));
  const std::string goal = "Installer et configurer ripgrep sur la machine";  // 46
  auto w = call("POST", "/api/workflow/plan", json::Json{{"goal", goal}}.dump());
  ASSERT_EQ(w.status(), 200) << w.body();
  auto wf = body(w);
  EXPECT_EQ(wf["name"], "Plan: " + goal.substr(0, 30));
  EXPECT_EQ(wf["description"], goal);
  EXPECT_EQ(wf["type"], "plan_execute");
  EXPECT_EQ(wf["status"], "pending");
  ASSERT_EQ(wf["steps"].size(), 2u);
  EXPECT_EQ(wf["steps"][0]["args"], json::Json({{"command", "ls"}}));
  EXPECT_EQ(wf["steps"][1]["type"], "approval");
  EXPECT_EQ(call("GET", "/api/workflow/" + wf["id"].get<std::string>()).body(), w.body());

  fake_.Push(t::FakeReply::Text("Désolé, je ne peux pas."));
  auto bad = call("POST", "/api/workflow/plan", R"({"goal":"x"})");
  EXPECT_EQ(bad.status(), 500);
  EXPECT_EQ(body(bad)["error"].get<std::string>().rfind("failed to parse plan JSON: ", 0), 0u);

  std::string many = "[";
  for (std::size_t i = 0; i <= workflow::kMaxSteps; ++i) many += i ? ",{}" : "{}";
  fake_.Push(t::FakeReply::Text(many + "]"));
  auto big = call("POST", "/api/workflow/plan", R"({"goal":"x"})");
  EXPECT_EQ(big.status(), 413);
  EXPECT_EQ(body(big)["error"], "plan has 501 steps (limit 500)");
  EXPECT_EQ(body(call("GET", "/api/workflow/list"))["count"], 1);

  // With no provider active.
  ASSERT_TRUE(s_->UpdateConfig([](config::OrvexConfig& c) {
    for (auto& p : c.AI.Providers) p.Active = false;
    return Ok();
  }));
  auto none = call("POST", "/api/workflow/plan", R"({"goal":"x"})");
  EXPECT_EQ(none.status(), 503);
  EXPECT_EQ(none.body(), "{\"error\":\"no active AI provider configured\"}\n");
}

TEST_F(WorkflowHandlers, StreamedRunSendsEachStepThenTheClosingEvent) {
  t::WriteFile(t::TempHome() / "a.txt", "alpha\n");
  const std::string ok = (t::TempHome() / "a.txt").string();
  const std::string missing = (t::TempHome() / "missing.txt").string();
  std::string id = importSteps(R"([{"id":"one","name":"Lire","type":"tool_call","tool":"read_file","args":{"path":")" +
                               ok + R"("}},{"id":"two","type":"tool_call","tool":"read_file","args":{"path":")" +
                               missing + R"("}},{"id":"three","type":"tool_call","tool":"read_file","args":{}}])");
  auto w = call("POST", "/api/workflow/execute/" + id + "?stream=true");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.headers().Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(w.headers().Get("Cache-Control"), "no-cache");
  EXPECT_EQ(w.headers().Get("Connection"), "keep-alive");
  auto ev = events(w.body());
  EXPECT_EQ(names(ev), (std::vector<std::string>{"one:started", "one:done", "two:started",
                                                 "two:failed", "workflow_done:failed"}));
  EXPECT_GE(w.flushes(), 5);
  // Keys ascending at the top, the step's fields in declaration order: the copy from before
  // the step ran.
  EXPECT_EQ(w.body().rfind("data: {\"event\":\"started\",\"step\":{\"id\":\"one\",\"name\":\"Lire\","
                           "\"type\":\"tool_call\",\"tool\":\"read_file\",\"args\":{\"path\":",
                           0),
            0u)
      << w.body().substr(0, 200);
  EXPECT_EQ(ev[1]["step"]["status"], "pending");
  EXPECT_FALSE(ev[1]["step"].contains("result"));
  const json::Json& done = ev.back();
  EXPECT_NE(w.body().find("data: {\"event\":\"workflow_done\",\"status\":\"failed\",\"workflow\":{\"id\":\"" + id),
            std::string::npos);
  EXPECT_EQ(done["workflow"], body(call("GET", "/api/workflow/" + id)));
  EXPECT_NE(done["workflow"]["steps"][0]["result"].get<std::string>().find("alpha"),
            std::string::npos);
  EXPECT_EQ(done["workflow"]["steps"][2]["status"], "pending");

  // No steps: only the closing event. "stream" other than "true" runs without a stream.
  auto empty = body(call("POST", "/api/workflow", R"({"name":"e"})"))["id"].get<std::string>();
  auto one = events(call("POST", "/api/workflow/execute/" + empty + "?stream=true").body());
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0]["event"], "workflow_done");
  EXPECT_EQ(one[0]["status"], "done");
  auto plain = call("POST", "/api/workflow/execute/" + id + "?stream=1");
  EXPECT_EQ(plain.headers().Get("Content-Type"), "application/json");
  EXPECT_EQ(body(plain)["status"], "failed");
  EXPECT_EQ(plain.body(), call("GET", "/api/workflow/" + id).body());
}

TEST_F(WorkflowHandlers, ApproveThenContinue) {
  t::WriteFile(t::TempHome() / "b.txt", "bravo\n");
  std::string id = importSteps(R"([{"id":"p","type":"approval"},{"id":"q","type":"tool_call","tool":"read_file","args":{"path":")" +
                               (t::TempHome() / "b.txt").string() + R"("},"depends_on":["p"]}])");
  auto first = events(call("POST", "/api/workflow/execute/" + id + "?stream=true").body());
  EXPECT_EQ(names(first), (std::vector<std::string>{"p:started", "p:awaiting_approval", "q:skipped",
                                                    "workflow_done:done"}));
  auto approved = call("POST", "/api/workflow/approve/" + id, R"({"step_id":"p"})");
  EXPECT_EQ(approved.body(), "{\"status\":\"approved\"}\n");
  auto next = events(call("POST", "/api/workflow/continue/" + id + "?stream=true").body());
  EXPECT_EQ(names(next), (std::vector<std::string>{"q:started", "q:done", "workflow_done:done"}));
  auto wf = body(call("GET", "/api/workflow/" + id));
  EXPECT_NE(wf["steps"][1]["result"].get<std::string>().find("bravo"), std::string::npos);

  // Skipping through the API: a continued run leaves the step.
  auto skipped = call("POST", "/api/workflow/skip/" + id, R"({"step_id":"q"})");
  EXPECT_EQ(skipped.body(), "{\"status\":\"skipped\"}\n");
  auto again = call("POST", "/api/workflow/continue/" + id);
  EXPECT_EQ(body(again)["steps"][1]["status"], "skipped");
  EXPECT_EQ(body(again)["steps"][1]["error"], "skipped by user");
}

TEST_F(WorkflowHandlers, ASecondRunOfARunningWorkflowIsRefused) {
  const std::string gate = (t::TempHome() / "gate").string();
  std::string id = importSteps(
      R"([{"id":"wait","type":"tool_call","tool":"terminal","args":{"command":"while [ ! -e )" + gate +
      R"( ]; do /bin/sleep 0.02; done; echo through"}}])");
  auto running = std::async(std::launch::async, [&] {
    return call("POST", "/api/workflow/execute/" + id + "?stream=true");
  });
  // Until the step is under way.
  for (int i = 0; i < 500 && body(call("GET", "/api/workflow/" + id))["steps"][0]["status"] != "running"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (const char* route : {"/api/workflow/execute/", "/api/workflow/continue/"}) {
    auto second = call("POST", route + id + "?stream=true");
    EXPECT_EQ(second.status(), 409);
    EXPECT_EQ(second.body(), "{\"error\":\"workflow is already running\"}\n");
  }
  EXPECT_EQ(call("DELETE", "/api/workflow/" + id).status(), 409);
  t::WriteFile(gate, "");
  ASSERT_EQ(running.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto ev = events(running.get().body());
  EXPECT_EQ(names(ev), (std::vector<std::string>{"wait:started", "wait:done", "workflow_done:done"}));
  EXPECT_EQ(ev.back()["workflow"]["steps"][0]["result"], "through\n");
  EXPECT_EQ(call("POST", "/api/workflow/execute/" + id).status(), 200);
}

TEST_F(WorkflowHandlers, ExportAndImport) {
  std::string id = importSteps(
      R"([{"id":"a","name":"A","type":"tool_call","tool":"read_file","args":{"path":"/nope","z":1,"b":2}},)"
      R"({"id":"c","type":"condition","condition":"x","depends_on":["a"],"approve_role":"ops"}])");
  ASSERT_EQ(call("POST", "/api/workflow/execute/" + id).status(), 200);
  auto exported = call("GET", "/api/workflow/export/" + id);
  ASSERT_EQ(exported.status(), 200);
  // No statuses, results, errors or times; arguments as written.
  EXPECT_EQ(exported.body(),
            "{\"name\":\"w\",\"description\":\"\",\"type\":\"\",\"steps\":["
            "{\"id\":\"a\",\"name\":\"A\",\"type\":\"tool_call\",\"tool\":\"read_file\","
            "\"args\":{\"path\":\"/nope\",\"z\":1,\"b\":2}},"
            "{\"id\":\"c\",\"name\":\"\",\"type\":\"condition\",\"condition\":\"x\","
            "\"depends_on\":[\"a\"],\"approve_role\":\"ops\"}]}\n");
  auto back = call("POST", "/api/workflow/import", exported.body());
  ASSERT_EQ(back.status(), 200);
  std::string copy = body(back)["id"];
  EXPECT_NE(copy, id);
  EXPECT_EQ(body(back)["steps"][0]["status"], "pending");
  EXPECT_EQ(call("GET", "/api/workflow/export/" + copy).body(), exported.body());

  std::string many = "[";
  for (std::size_t i = 0; i <= workflow::kMaxSteps; ++i) many += i ? ",{}" : "{}";
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {R"({"steps":[]})", 400, "name is required"},
      {R"({"name":"x","steps":[{"id":"a","type":"tool_call","tool":"nope"}]})", 400,
       "step a: unknown tool: nope"},
      {R"({"name":"x","steps":[{"id":"a","type":"tool_call"}]})", 400, "tool not specified for step a"},
      {R"({"name":"x","steps":[{"id":"a","type":"tool_call","tool":"terminal","args":[1]}]})", 400,
       "step a: args must be a JSON object"},
      {R"({"name":"x","steps":[{"id":"a","type":"tool_call","tool":"terminal","args":"ls"}]})", 400,
       "step a: args must be a JSON object"},
      {R"({"name":"x","steps":[{"id":"a","type":"loop"}]})", 400, "step a: unknown step type: loop"},
      {R"({"name":"x","steps":[{"id":"a","type":"approval"},{"id":"a","type":"approval"}]})", 400,
       "step id \"a\" is used twice"},
      {R"({"name":"x","steps":[{"type":"approval","depends_on":["zz"]}]})", 400,
       "step step-0: depends on unknown step zz"},
      {R"({"name":"x","steps":5})", 400, ""},
      {"[", 400, ""},
      {R"({"name":"x","steps":)" + many + "]}", 413, "workflow has 501 steps (limit 500)"},
      {std::string(workflow::kMaxImportBytes + 1, ' '), 413, ""},
  };
  for (const auto& c : cases) {
    auto w = call("POST", "/api/workflow/import", c.body);
    EXPECT_EQ(w.status(), c.status) << c.body.substr(0, 80);
    std::string err = body(w).value("error", "");
    if (c.error.empty()) {
      EXPECT_FALSE(err.empty());
    } else {
      EXPECT_EQ(err, c.error);
    }
  }
  EXPECT_EQ(body(call("GET", "/api/workflow/list"))["count"], 2);
}

}  // namespace
}  // namespace orvex::api
