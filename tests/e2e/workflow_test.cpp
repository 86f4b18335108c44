// Workflows through the real binary: a planned run with an approval, a client that leaves
// during a run, and a process killed during a step.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/fake_provider.h"
#include "support/http_client.h"
#include "support/orvex_process.h"
#include "support/temp_home.h"

namespace orvex::testing {
namespace {

using nlohmann::json;

// Drives stored workflows over HTTP and compares three views of them: the streamed events, the
// API's answers and workflows.json on disk. Each test writes the configuration first, pointing the
// provider at a local fake, and only then starts orvex. Workflows come from a scripted plan or
// from importSteps, and the event stream is reduced to short labels by events and names. stored
// and waitStored read the file directly, so they work while a run is under way and also with no
// server alive.
void writeConfig(const std::string& baseURL) {
  WriteFile(TempConfigHome() / "orvex" / "config.yaml",
            "version: 0.8.0\nprofile:\n    pseudo: tester\nai:\n    providers:\n"
            "        - name: openai\n          api_key: sk-test\n          base_url: " +
                baseURL + "\n          model: m\n          active: true\n");
}

std::string storePath() { return (TempConfigHome() / "orvex" / "workflows.json").string(); }

// The stored workflow with that id; null when the file does not hold it.
json stored(const std::string& id) {
  json all = json::parse(ReadFile(storePath()), nullptr, false);
  // Parsing is set not to throw: text that is not valid JSON gives a discarded value, which is not
  // an array, and so ends as null here.
  if (!all.is_array()) return nullptr;
  for (const auto& wf : all) {
    if (wf["id"] == id) return wf;
  }
  return nullptr;
}

std::vector<json> events(const std::string& body) {
  std::vector<json> out;
  std::size_t at = 0;
  while ((at = body.find("data: ", at)) != std::string::npos) {
    std::size_t end = body.find("\n\n", at);
    // Skips the six characters of "data: " and stops before the blank line that closes the event.
    out.push_back(json::parse(body.substr(at + 6, end - at - 6)));
    at = end;
  }
  return out;
}

std::vector<std::string> names(const std::vector<json>& ev) {
  std::vector<std::string> out;
  for (const auto& e : ev) {
    std::string name = e["event"];
    // The closing event has no step to name, so it carries the workflow's status:
    // "workflow_done:done", against "step-0:started" for a step.
    out.push_back(name == "workflow_done" ? name + ":" + e["status"].get<std::string>()
                                          : e["step"]["id"].get<std::string>() + ":" + name);
  }
  return out;
}

httpclient::Response post(OrvexServer& s, const std::string& path, const std::string& body = "") {
  return s.Do("POST", path, body, {{"Content-Type", "application/json"}});
}

std::string importSteps(OrvexServer& s, const json& steps) {
  auto r = post(s, "/api/workflow/import", json{{"name", "w"}, {"steps", steps}}.dump());
  // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns a
  // value.
  EXPECT_EQ(r.status, 200) << r.body;
  return json::parse(r.body)["id"];
}

// Waits until check(stored workflow) holds.
bool waitStored(const std::string& id, const std::function<bool(const json&)>& check) {
  // Polls every 10 ms for about ten seconds, then gives false so that the caller's assertion fails
  // instead of hanging.
  for (int i = 0; i < 1000; ++i) {
    json wf = stored(id);
    // The null test comes first because the checks index into the workflow.
    if (!wf.is_null() && check(wf)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(Workflow, PlannedRunStopsAtTheApprovalAndContinuesAfterIt) {
  FakeProvider fake;
  // The plan gives no ids, and steps are numbered from zero by position: "Valider" is third, so it
  // is step-2, the one "Trois" depends on.
  fake.Push(FakeReply::Text(R"(```json
[
  {"name": "Un", "tool": "terminal", "args": {"command": "echo un"}},
  {"name": "Deux", "tool": "terminal", "args": {"command": "echo deux"}},
  {"name": "Valider", "type": "approval"},
  {"name": "Trois", "tool": "terminal", "args": {"command": "echo trois"}, "depends_on": ["step-2"]}
]
```)"));
  writeConfig(fake.BaseURL());
  OrvexServer s;

  auto planned = post(s, "/api/workflow/plan", R"({"goal":"compter jusqu'à trois"})");
  ASSERT_EQ(planned.status, 200) << planned.body;
  std::string id = json::parse(planned.body)["id"];
  EXPECT_EQ(json::parse(planned.body)["name"], "Plan: compter jusqu'à trois");

  auto run = post(s, "/api/workflow/execute/" + id + "?stream=true");
  ASSERT_EQ(run.status, 200);
  EXPECT_EQ(run.headers.Get("Content-Type"), "text/event-stream");
  // The run does not wait at the approval. Step-3 is skipped because step-2 is not yet satisfied,
  // and the run still closes as done.
  EXPECT_EQ(names(events(run.body)),
            (std::vector<std::string>{"step-0:started", "step-0:done", "step-1:started",
                                      "step-1:done", "step-2:started",
                                      "step-2:awaiting_approval", "step-3:skipped",
                                      "workflow_done:done"}));
  json wf = events(run.body).back()["workflow"];
  EXPECT_EQ(wf["steps"][1]["result"], "deux\n");
  EXPECT_EQ(wf["steps"][3]["error"], "dependency not satisfied at execution time");
  // The closing event comes once the final state is in the file.
  EXPECT_EQ(stored(id), wf);

  auto approved = post(s, "/api/workflow/approve/" + id, R"({"step_id":"step-2"})");
  EXPECT_EQ(approved.body, "{\"status\":\"approved\"}\n");
  // Approving only records the decision; this second call runs what is left. Steps 0 and 1 are not
  // run again, yet their results stay in the workflow.
  auto next = post(s, "/api/workflow/continue/" + id + "?stream=true");
  auto ev = events(next.body);
  EXPECT_EQ(names(ev),
            (std::vector<std::string>{"step-3:started", "step-3:done", "workflow_done:done"}));
  EXPECT_EQ(ev.back()["workflow"]["steps"][3]["result"], "trois\n");
  EXPECT_EQ(ev.back()["workflow"]["steps"][0]["result"], "un\n");
  EXPECT_EQ(stored(id), ev.back()["workflow"]);
  // Only planning asked the model; executing and continuing did not.
  EXPECT_EQ(fake.RequestCount(), 1u);
}

// The first step loops until the gate file exists, so the test decides when it may end and can be
// sure the client left before that.
TEST(Workflow, ARunGoesOnWhenTheClientLeaves) {
  FakeProvider fake;
  writeConfig(fake.BaseURL());
  OrvexServer s;
  const std::string gate = (TempHome() / "gate").string();
  std::string id = importSteps(
      s, json::parse(R"([{"id":"wait","type":"tool_call","tool":"terminal","args":{"command":
        "while [ ! -e )" + gate + R"( ]; do sleep 0.02; done; echo passed"}},
        {"id":"then","type":"tool_call","tool":"terminal","args":{"command":"echo then"}}])"));

  {
    // A raw connection lets the test read just the head and first chunk, then drop the stream in
    // mid-run.
    RawConn c(s.port());
    ASSERT_TRUE(c.SendRequest("POST", "/api/workflow/execute/" + id + "?stream=true",
                              {"Content-Length: 0"}));
    RawResponse head;
    ASSERT_TRUE(c.ReadHead(head));
    std::string chunk;
    ASSERT_TRUE(c.ReadChunk(chunk));
    EXPECT_NE(chunk.find("\"event\":\"started\""), std::string::npos) << chunk;
  }  // the client goes away during the first step
  // Created only after the connection is closed, so both steps' results must come from a run with
  // no client.
  WriteFile(gate, "");
  ASSERT_TRUE(waitStored(id, [](const json& wf) { return wf["status"] == "done"; }));
  json wf = stored(id);
  EXPECT_EQ(wf["steps"][0]["result"], "passed\n");
  EXPECT_EQ(wf["steps"][1]["result"], "then\n");
  EXPECT_EQ(json::parse(s.Get("/api/workflow/" + id).body), wf);
}

// The first step behaves differently on each run: without the mark file it creates it and sleeps
// 30 seconds, which leaves time for the kill; with the mark it prints "again" and ends.
TEST(Workflow, AKilledProcessLeavesTheStepFailedAndTheRunCanContinue) {
  FakeProvider fake;
  writeConfig(fake.BaseURL());
  const std::string pidFile = (TempHome() / "step.pid").string();
  const std::string mark = (TempHome() / "mark").string();
  std::string id;
  {
    OrvexServer s;
    id = importSteps(s, json::array(
        {{{"id", "long"}, {"type", "tool_call"}, {"tool", "terminal"},
          {"args", {{"command", "echo $$ > " + pidFile + "; if [ -e " + mark +
                                    " ]; then echo again; else : > " + mark +
                                    "; sleep 30; fi"}}}},
         {{"id", "after"}, {"type", "tool_call"}, {"tool", "terminal"},
          {"args", {{"command", "echo after"}}}}}));
    RawConn c(s.port());
    ASSERT_TRUE(c.SendRequest("POST", "/api/workflow/execute/" + id + "?stream=true",
                              {"Content-Length: 0"}));
    RawResponse head;
    ASSERT_TRUE(c.ReadHead(head));
    std::string chunk;
    ASSERT_TRUE(c.ReadChunk(chunk));
    // The kill must wait until the file says "running", as that is the state the next start has to
    // repair.
    ASSERT_TRUE(waitStored(id, [](const json& wf) { return wf["steps"][0]["status"] == "running"; }));
    // SIGKILL is 9, so the expected exit code is 137.
    EXPECT_EQ(s.Stop(SIGKILL), 128 + SIGKILL);
    // The step's shell leads its own process group, which outlives the server.
    for (int i = 0; i < 200 && ReadFile(pidFile).empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_t shell = std::atoi(ReadFile(pidFile).c_str());
    // atoi gives 0 for an empty file, and kill with 0 would signal the test's own process group.
    if (shell > 0) kill(-shell, SIGKILL);
  }
  json before = stored(id);  // a whole file, as it was at the kill
  ASSERT_FALSE(before.is_null());
  EXPECT_EQ(before["status"], "running");

  OrvexServer s;
  json wf = json::parse(s.Get("/api/workflow/" + id).body);
  EXPECT_EQ(wf["status"], "failed");
  EXPECT_EQ(wf["steps"][0]["status"], "failed");
  EXPECT_EQ(wf["steps"][0]["error"], "interrupted: orvex stopped during this step");
  EXPECT_EQ(wf["steps"][1]["status"], "pending");
  // The repaired state is also in the file, not just in the API's answer.
  EXPECT_EQ(stored(id), wf);

  // Without stream=true the reply is the finished workflow as a single JSON body. The failed step
  // is run again, finds the mark and prints "again", after which the pending step runs.
  auto next = post(s, "/api/workflow/continue/" + id);
  ASSERT_EQ(next.status, 200) << next.body;
  wf = json::parse(next.body);
  EXPECT_EQ(wf["status"], "done");
  EXPECT_EQ(wf["steps"][0]["result"], "again\n");
  EXPECT_EQ(wf["steps"][1]["result"], "after\n");
}

}  // namespace
}  // namespace orvex::testing
