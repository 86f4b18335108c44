// workflows.json: the byte form, the round trip, a damaged file, and the repair of runs
// that a stopped process left "running".
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/temp_home.h"
#include "unit/workflow/fake_tools.h"
#include "workflow/workflow.h"
#include "workflow/workflow_internal.h"

namespace orvex::workflow {
namespace {

namespace t = orvex::testing;
namespace stdfs = std::filesystem;
using testing::FakeTools;

Workflow sample() {
  Workflow wf;
  wf.ID = "wf-1";
  wf.Name = "Nom";
  wf.Type = "plan_execute";
  Step a;
  a.ID = "step-0";
  a.Name = "Lister";
  a.Type = "tool_call";
  a.Tool = "terminal";
  a.Args.text = R"({"command":"ls -la","z":[1,2]})";
  a.Status = "done";
  a.Result = "out\n";
  a.StartedAt = "2026-01-02T03:04:05.5+01:00";
  a.EndedAt = "2026-01-02T03:04:06.123456789+01:00";
  Step p;
  p.ID = "p";
  p.Type = "approval";
  p.Status = "pending";
  p.DependsOn = {"step-0"};
  p.ApproveRole = "admin";
  wf.Steps = {a, p};
  wf.Status = "pending";
  wf.CreatedAt = "2026-01-02T03:04:05Z";
  wf.UpdatedAt = "2026-01-02T03:04:06.123456789+01:00";
  return wf;
}

constexpr std::string_view kSampleFile = R"([
  {
    "id": "wf-1",
    "name": "Nom",
    "description": "",
    "type": "plan_execute",
    "steps": [
      {
        "id": "step-0",
        "name": "Lister",
        "type": "tool_call",
        "tool": "terminal",
        "args": {
          "command": "ls -la",
          "z": [
            1,
            2
          ]
        },
        "status": "done",
        "result": "out\n",
        "started_at": "2026-01-02T03:04:05.5+01:00",
        "ended_at": "2026-01-02T03:04:06.123456789+01:00"
      },
      {
        "id": "p",
        "name": "",
        "type": "approval",
        "status": "pending",
        "depends_on": [
          "step-0"
        ],
        "approve_role": "admin"
      }
    ],
    "status": "pending",
    "created_at": "2026-01-02T03:04:05Z",
    "updated_at": "2026-01-02T03:04:06.123456789+01:00"
  },
  {
    "id": "wf-2",
    "name": "",
    "description": "",
    "type": "",
    "steps": [],
    "status": "",
    "created_at": "0001-01-01T00:00:00Z",
    "updated_at": "0001-01-01T00:00:00Z"
  }
])";

std::shared_ptr<const std::string> entryOf(const Workflow& wf) {
  return std::make_shared<const std::string>(encodeFileEntry(wf));
}

TEST(WorkflowFile, ByteFormAndOmittedKeys) {
  Workflow bare;
  bare.ID = "wf-2";
  bare.CreatedAt = bare.UpdatedAt = "0001-01-01T00:00:00Z";
  EXPECT_EQ(assembleFile({entryOf(sample()), entryOf(bare)}), kSampleFile);
  EXPECT_EQ(assembleFile({}), "[]");
  // The assembled file is the list encoded at once.
  EXPECT_EQ(assembleFile({entryOf(sample()), entryOf(bare)}),
            json::Marshal(std::vector<Workflow>{sample(), bare}, json::kIndented));
  EXPECT_EQ(encodeCompact(sample()), json::Marshal(sample(), json::kCompact));

  auto back = decodeFile(kSampleFile);
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[0], sample());
  EXPECT_EQ((*back)[1], bare);
}

class WorkflowStore : public ::testing::Test {
 protected:
  std::string path(const std::string& name = "workflows.json") {
    return (dir_.path() / "sub" / name).string();
  }
  t::TempDir dir_;
  FakeTools tools_;
};

TEST_F(WorkflowStore, EveryChangeReachesTheFileWhole) {
  const std::string p = path();
  std::vector<Workflow> before;
  {
    Engine e(p, tools_.registry());
    EXPECT_FALSE(stdfs::exists(p));  // nothing is written before the first change
    Step s;
    s.Type = "tool_call";
    s.Tool = "echo";
    s.Args.text = R"({"b":1,"a":{"d":[true,null],"c":"é"}})";
    auto a = e.Create("a", "first", "t", {s, s});
    auto b = e.Create("b", "", "", {});
    auto c = e.Create("c", "", "", {s});
    ASSERT_TRUE(e.Execute({}, a.ID));
    ASSERT_TRUE(e.SkipStep(a.ID, "step-1"));
    ASSERT_TRUE(e.Delete(b.ID));
    for (int i = 0; i < 50; ++i) {
      ASSERT_TRUE(e.UpdateStep(c.ID, "step-0", [&](Step& st) { st.Result = std::to_string(i); }));
    }
    ASSERT_TRUE(e.Flush());
    before = e.List();
    EXPECT_EQ(t::ReadFile(p), json::Marshal(before, json::kIndented));
    for (const auto& wf : before) EXPECT_EQ(*e.GetJSON(wf.ID), json::Marshal(wf, json::kCompact));
    EXPECT_EQ(before[0].Steps[0].Args.text, R"({"b":1,"a":{"d":[true,null],"c":"é"}})");
  }
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_.path() / "sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // Read back as it was written, argument key order included.
  Engine again(p, tools_.registry());
  EXPECT_EQ(again.List(), before);
  ASSERT_TRUE(again.Flush());
  EXPECT_EQ(t::ReadFile(p), json::Marshal(before, json::kIndented));
}

TEST_F(WorkflowStore, ADamagedFileIsKeptAside) {
  const std::string damaged[] = {
      "{not json",
      R"([{"id": "wf-1", "steps": 5}])",
      R"([{"id": "wf-1", "created_at": "yesterday"}])",
      R"([{"id": "wf-1", "steps": [{"ended_at": "2026-13-01T00:00:00Z"}]}])",
      R"({"id": "wf-1"})",
      R"([{"id": "wf-1", "steps": [{"depends_on": "a"}]}])",
  };
  for (const auto& text : damaged) {
    SCOPED_TRACE(text);
    t::TempDir dir;
    const std::string p = (dir.path() / "workflows.json").string();
    t::WriteFile(p, text);
    Engine e(p, tools_.registry());
    EXPECT_TRUE(e.List().empty());
    e.Create("new", "", "", {});
    ASSERT_TRUE(e.Flush());
    std::vector<std::string> aside;
    for (const auto& f : stdfs::directory_iterator(dir.path())) {
      std::string name = f.path().filename().string();
      if (name.rfind("workflows.json.corrupt-", 0) == 0) aside.push_back(f.path().string());
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(t::ReadFile(aside[0]), text);
    auto now = decodeFile(t::ReadFile(p));
    ASSERT_TRUE(now);
    ASSERT_EQ(now->size(), 1u);
    EXPECT_EQ((*now)[0].Name, "new");
  }
  // null is an empty list, not damage.
  t::TempDir dir;
  t::WriteFile(dir.path() / "workflows.json", "null");
  Engine e((dir.path() / "workflows.json").string(), tools_.registry());
  EXPECT_TRUE(e.List().empty());
  EXPECT_EQ(std::distance(stdfs::directory_iterator(dir.path()), stdfs::directory_iterator()), 1);
}

TEST_F(WorkflowStore, RunsCutShortAreFailedAtStart) {
  Workflow cut = sample();
  cut.ID = "wf-cut";
  cut.Status = "running";
  cut.Steps[1].Status = "running";
  cut.Steps[1].StartedAt = "2026-01-02T03:04:07+01:00";
  Workflow between = sample();  // stopped between two steps
  between.ID = "wf-between";
  between.Status = "running";
  Workflow finished = sample();
  finished.ID = "wf-finished";
  finished.Status = "done";
  const std::string p = path();
  t::WriteFile(p, json::Marshal(std::vector<Workflow>{cut, between, finished}, json::kIndented));

  FakeTools tools;
  Engine e(p, tools.registry());
  auto stored = decodeFile(t::ReadFile(p));  // rewritten before any other change
  ASSERT_TRUE(stored);
  for (const auto& wfs : {e.List(), *stored}) {
    ASSERT_EQ(wfs.size(), 3u);
    const Workflow& a = wfs[1];  // ordered by id: between, cut, finished
    ASSERT_EQ(a.ID, "wf-cut");
    EXPECT_EQ(a.Status, "failed");
    EXPECT_NE(a.UpdatedAt, cut.UpdatedAt);
    EXPECT_EQ(a.Steps[0], cut.Steps[0]);
    EXPECT_EQ(a.Steps[1].Status, "failed");
    EXPECT_EQ(a.Steps[1].Error, "interrupted: orvex stopped during this step");
    EXPECT_EQ(a.Steps[1].StartedAt, cut.Steps[1].StartedAt);
    EXPECT_EQ(wfs[0].Status, "failed");
    EXPECT_EQ(wfs[0].Steps, between.Steps);
    EXPECT_EQ(wfs[2], finished);
  }
  // The repaired file starts again where it stopped: the interrupted step runs.
  ASSERT_TRUE(e.UpdateStep("wf-cut", "p", [](Step& s) {
    s.Type = "tool_call";
    s.Tool = "echo";
    s.Args.text = "{}";
  }));
  ASSERT_TRUE(e.Continue({}, "wf-cut"));
  EXPECT_EQ(e.Get("wf-cut")->Status, "done");
  EXPECT_EQ(tools.calls(), std::vector<std::string>{"echo {}"});
}

TEST_F(WorkflowStore, AStatusThatCannotBeStoredStopsTheRun) {
  t::WriteFile(dir_.path() / "file", "x");  // a file where the directory should be
  Engine e((dir_.path() / "file" / "workflows.json").string(), tools_.registry());
  Step s;
  s.Type = "tool_call";
  s.Tool = "echo";
  auto wf = e.Create("w", "", "", {s});  // kept in memory all the same
  EXPECT_TRUE(e.Get(wf.ID));
  EXPECT_TRUE(e.ApproveStep(wf.ID, "step-0"));
  EXPECT_FALSE(e.UpdateWorkflowStatus(wf.ID, "done"));
  EXPECT_FALSE(e.Execute({}, wf.ID));
  EXPECT_TRUE(tools_.calls().empty());
  EXPECT_FALSE(e.Flush());
}

}  // namespace
}  // namespace orvex::workflow
