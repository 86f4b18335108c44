/*
 * Runs small workflows through an Engine and compares the stored steps, the progress events and
 * the tool calls with what each case expects. Create stores the steps, Execute runs them from the
 * top, Continue runs what is left, and Get shows the state afterwards. Steps are taken once each
 * in list order; one whose dependency is not done is skipped, and a failing one stops the pass.
 * Between runs the tests approve, skip or edit steps, so what one run leaves behind is the input
 * of the next. A workflow takes one run at a time, which the test with the held tool checks from
 * several threads.
 */
#include "workflow/workflow.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/timeutil.h"
#include "support/temp_home.h"
#include "unit/workflow/fake_tools.h"

namespace orvex::workflow {
namespace {

namespace t = orvex::testing;
using testing::FakeTools;

Step toolStep(std::string id, std::string tool, std::string args = "",
              std::vector<std::string> deps = {}) {
  Step s;
  s.ID = std::move(id);
  // Built from s.ID because id has been moved from by now.
  s.Name = "n-" + s.ID;
  s.Type = std::string(kToolCall);
  s.Tool = std::move(tool);
  s.Args.text = std::move(args);
  s.DependsOn = std::move(deps);
  return s;
}

// An empty id or type is passed on as it is; the tests for generated ids and for unknown types
// depend on that.
Step typed(std::string id, std::string_view type, std::vector<std::string> deps = {}) {
  Step s;
  s.ID = std::move(id);
  s.Type = std::string(type);
  s.DependsOn = std::move(deps);
  return s;
}

class EngineTest : public ::testing::Test {
 protected:
  // Each call names the same file in dir_, so two engines made in one test would share it. A test
  // that needs separate stores builds its own Engine with another file name.
  std::unique_ptr<Engine> make() {
    return std::make_unique<Engine>((dir_.path() / "workflows.json").string(), tools_.registry());
  }

  // Runs wf and gives its events as "<step id>:<event>".
  std::vector<std::string> run(Engine& e, const std::string& id, RunMode mode = RunMode::kFromTop) {
    std::vector<std::string> events;
    // Capturing events by reference works because the call below returns only when the run is
    // over.
    Progress progress = [&](const Step& s, std::string_view ev) {
      events.push_back(s.ID + ":" + std::string(ev));
    };
    auto st = mode == RunMode::kFromTop ? e.Execute({}, id, progress) : e.Continue({}, id, progress);
    // A failing step does not make the call fail; it shows in the events and the stored status. An
    // error here means that the run did not take place, for instance because the id is unknown or
    // the workflow is already running.
    EXPECT_TRUE(st) << st.error().message();
    return events;
  }

  // The reference points into wf, so a temporary workflow may be passed only if the result is used
  // within the same expression.
  static const Step& step(const Workflow& wf, std::string_view id) {
    for (const auto& s : wf.Steps) {
      if (s.ID == id) return s;
    }
    // A static step gives the caller something valid to refer to after the failure is recorded, so
    // the test goes on and reports its other mismatches.
    static const Step none;
    ADD_FAILURE() << "no step " << id;
    return none;
  }

  t::TempDir dir_;
  FakeTools tools_;
};

// The outcome of one step after a run: status, error, result.
struct Outcome {
  std::string id, status, error, result;
};

TEST_F(EngineTest, ExecuteFollowsTheDependencyRules) {
  // The steps get a single pass. With b listed before the a it depends on, a is still pending when
  // b is reached, so b is skipped; a then runs, and the pass does not come back to b.
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::vector<Outcome> want;
    std::vector<std::string> events;
    // The status of the whole workflow. In this table only a failed step makes it kFailed; skipped
    // steps, a waiting approval or a parallel step left pending still end as kDone.
    std::string_view workflow;
  } cases[] = {
      {"no steps", {}, {}, {}, kDone},
      {"dependency done",
       {toolStep("a", "echo", R"({"x":1})"), toolStep("b", "echo", "", {"a"})},
       {{"a", "done", "", R"({"x":1})"}, {"b", "done", "", ""}},
       {"a:started", "a:done", "b:started", "b:done"},
       kDone},
      {"failure stops the pass",
       {toolStep("a", "fail"), toolStep("b", "echo", "", {"a"})},
       {{"a", "failed", "boom", ""}, {"b", "pending", "", ""}},
       {"a:started", "a:failed"},
       kFailed},
      {"dependency later in the list",
       {toolStep("b", "echo", "", {"a"}), toolStep("a", "echo")},
       {{"b", "skipped", std::string(kNotSatisfiedText), ""}, {"a", "done", "", ""}},
       {"b:skipped", "a:started", "a:done"},
       kDone},
      {"dependency on a missing id",
       {toolStep("c", "echo", "", {"nope"})},
       {{"c", "skipped", std::string(kNotSatisfiedText), ""}},
       {"c:skipped"},
       kDone},
      {"dependency skipped: no error text",
       {toolStep("x", "echo", "", {"nope"}), toolStep("c", "echo", "", {"x"})},
       {{"x", "skipped", std::string(kNotSatisfiedText), ""}, {"c", "skipped", "", ""}},
       {"x:skipped", "c:skipped"},
       kDone},
      {"approval waits, its dependants are skipped",
       {typed("p", kApproval), toolStep("q", "echo", "", {"p"})},
       {{"p", "awaiting_approval", "", ""}, {"q", "skipped", std::string(kNotSatisfiedText), ""}},
       {"p:started", "p:awaiting_approval", "q:skipped"},
       kDone},
      {"parallel is passed over",
       {typed("par", kParallel), toolStep("q", "echo", "", {"par"})},
       {{"par", "pending", "", ""}, {"q", "skipped", std::string(kNotSatisfiedText), ""}},
       {"q:skipped"},
       kDone},
      {"condition",
       {[] {
         // typed cannot set a condition, so a lambda called on the spot finishes the step inside
         // the initializer.
         Step s = typed("c", kCondition);
         s.Condition = "x > 1";
         return s;
       }()},
       {{"c", "done", "", "condition 'x > 1' evaluated"}},
       {"c:started", "c:done"},
       kDone},
      {"tool_call without a tool",
       {toolStep("t", "")},
       {{"t", "failed", "tool not specified for step t", ""}},
       {"t:started", "t:failed"},
       kFailed},
      {"empty type",
       {typed("e", "")},
       {{"e", "failed", "unknown step type: ", ""}},
       {"e:started", "e:failed"},
       kFailed},
      {"unknown tool",
       {toolStep("u", "nope")},
       {{"u", "failed", "unknown tool: nope", ""}},
       {"u:started", "u:failed"},
       kFailed},
  };
  auto e = make();
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one engine and one file, and each is looked up by the id that Create gave
    // it.
    Workflow wf = e->Create(c.name, "", "", c.steps);
    EXPECT_EQ(run(*e, wf.ID), c.events);
    auto got = e->Get(wf.ID);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Status, c.workflow);
    for (const auto& w : c.want) {
      const Step& s = step(*got, w.id);
      EXPECT_EQ(s.Status, w.status) << w.id;
      EXPECT_EQ(s.Error, w.error) << w.id;
      EXPECT_EQ(s.Result, w.result) << w.id;
      // A step that ran has both times; one that was skipped or never reached has none.
      bool ran = s.Status == kDone || s.Status == kFailed;
      // A step waiting for approval has begun but not ended, so it has the start time alone.
      EXPECT_EQ(!s.StartedAt.empty(), ran || s.Status == kAwaitingApproval) << w.id;
      EXPECT_EQ(!s.EndedAt.empty(), ran) << w.id;
    }
  }
}

TEST_F(EngineTest, EventsCarryTheStepAsStoredBeforeItsOwnChanges) {
  auto e = make();
  Workflow wf = e->Create("w", "", "", {toolStep("a", "echo", R"({"v":1})"), toolStep("b", "fail")});
  // This run leaves results behind. Without it the copies in the events would show only pending
  // steps, and nothing would tell an old state from a new one.
  run(*e, wf.ID);
  std::vector<Step> seen;
  std::vector<std::string> names;
  ASSERT_TRUE(e->Execute({}, wf.ID, [&](const Step& s, std::string_view ev) {
    seen.push_back(s);
    names.emplace_back(ev);
  }));
  ASSERT_EQ(names, (std::vector<std::string>{"started", "done", "started", "failed"}));
  // Both events of a step carry the copy taken before the step started in this run: the
  // state the first run left.
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(seen[0].Status, kDone);
  EXPECT_EQ(seen[0].Result, R"({"v":1})");
  EXPECT_EQ(seen[3].Status, kFailed);
  EXPECT_EQ(seen[3].Error, "boom");
  // seen[2] is the started event of b and still has the start time of the first run, while the
  // stored step was stamped again by the second.
  EXPECT_NE(seen[2].StartedAt, step(*e->Get(wf.ID), "b").StartedAt);
}

TEST_F(EngineTest, CreateFillsIdsAndStatusesByPosition) {
  auto e = make();
  Step given = toolStep("mine", "echo");
  // A status set by the caller survives Create; only the steps without one become pending.
  given.Status = std::string(kDone);
  Workflow wf = e->Create("n", "d", "t", {typed("", kApproval), given, typed("", kCondition)});
  // "wf-" and the creation time in nanoseconds.
  ASSERT_EQ(wf.ID.rfind("wf-", 0), 0u);
  // Three characters of prefix and 19 digits, the length that a count of nanoseconds since 1970
  // has had since 2001.
  EXPECT_EQ(wf.ID.size(), 22u) << wf.ID;
  EXPECT_EQ(wf.ID.find_first_not_of("0123456789", 3), std::string::npos) << wf.ID;
  timeutil::Clock::time_point created;
  ASSERT_TRUE(timeutil::ParseRFC3339(wf.CreatedAt, created));
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(created.time_since_epoch());
  // substr(3) drops the prefix. The id and the creation time need not match to the last digit; a
  // difference below 1000000 ns, one millisecond, is accepted.
  EXPECT_LT(std::abs(std::stoll(wf.ID.substr(3)) - nanos.count()), 1000000) << wf.ID;
  EXPECT_EQ(wf.Status, kPending);
  ASSERT_EQ(wf.Steps.size(), 3u);
  EXPECT_EQ(wf.Steps[0].ID, "step-0");
  EXPECT_EQ(wf.Steps[1].ID, "mine");
  // The number is the position in the list counted from 0, not a count of generated ids: this is
  // the second step without an id, yet it becomes step-2.
  EXPECT_EQ(wf.Steps[2].ID, "step-2");
  EXPECT_EQ(wf.Steps[0].Status, kPending);
  EXPECT_EQ(wf.Steps[1].Status, kDone);
  EXPECT_EQ(wf.CreatedAt, wf.UpdatedAt);
  timeutil::Clock::time_point at;
  EXPECT_TRUE(timeutil::ParseRFC3339(wf.CreatedAt, at)) << wf.CreatedAt;
  EXPECT_EQ(*e->Get(wf.ID), wf);

  // Ids made in a burst stay distinct.
  std::set<std::string> ids;
  // A loop this tight can outrun the clock's resolution, so a bare clock reading might repeat.
  for (int i = 0; i < 200; ++i) ids.insert(e->Create("x", "", "", {}).ID);
  EXPECT_EQ(ids.size(), 200u);
  // The 200 from the loop and the one created first.
  EXPECT_EQ(e->List().size(), 201u);
}

TEST_F(EngineTest, StepChangesAndTheirErrors) {
  auto e = make();
  Workflow wf = e->Create("w", "", "", {toolStep("a", "fail"), typed("p", kApproval)});
  // Step a fails and stops the pass before p is reached, which leaves one failed and one pending
  // step to approve.
  run(*e, wf.ID);
  Workflow failed = *e->Get(wf.ID);
  ASSERT_EQ(step(failed, "a").Status, kFailed);

  struct Case {
    std::string wf, step;
    std::string error;  // empty: success
    ErrorKind kind = ErrorKind::kNotFound;
  } cases[] = {
      {"wf-0", "a", "workflow not found: wf-0"},
      {wf.ID, "zz", "step not found: zz"},
      {wf.ID, "", "step not found: "},
      {wf.ID, "a", ""},  // a failed step
      {wf.ID, "p", ""},  // a pending step
  };
  for (const auto& c : cases) {
    // Approval does not ask for a step that is waiting: the failed a and the pending p are both
    // accepted and become done.
    auto st = e->ApproveStep(c.wf, c.step);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.step;
      continue;
    }
    ASSERT_FALSE(st) << c.step;
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_EQ(st.error().kind(), c.kind);
  }
  Workflow approved = *e->Get(wf.ID);
  // Only the status moves: the error and the times of the failed run stay.
  Step a = step(approved, "a");
  EXPECT_EQ(a.Status, kDone);
  EXPECT_EQ(a.Error, "boom");
  EXPECT_EQ(a.StartedAt, step(failed, "a").StartedAt);
  EXPECT_EQ(step(approved, "p").Status, kDone);
  EXPECT_NE(approved.UpdatedAt, failed.UpdatedAt);

  EXPECT_EQ(e->UpdateWorkflowStatus("wf-0", kDone).error().message(), "workflow not found: wf-0");
  EXPECT_EQ(e->Delete("wf-0").error().kind(), ErrorKind::kNotFound);
  EXPECT_TRUE(e->Delete(wf.ID));
  EXPECT_FALSE(e->Get(wf.ID));
  // A deleted workflow is refused with the same text as one that never existed.
  EXPECT_EQ(e->Execute({}, wf.ID).error().message(), "workflow not found: " + wf.ID);
}

// Continue keeps what is done and runs what is left, in list order.
TEST_F(EngineTest, ContinueRunsWhatIsLeft) {
  // Continue tries again what failed, what waits for approval and what was skipped for its
  // dependencies. In the first case the first run leaves a done, p waiting and q skipped;
  // approving p makes it done, so only q runs. A step that the user skipped is left alone, and its
  // dependants are skipped in turn.
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::function<void(Engine&, const std::string&)> between;  // after the first run
    std::vector<std::string> events;                           // of the continued run
    std::vector<std::string> calls;                            // tool calls it made
    // Running a step late does not wipe its earlier error here: q in the first case ends as done
    // with the result 2 and still has the text of its skip.
    std::vector<Outcome> want;
    std::string_view workflow;
  } cases[] = {
      {"after an approval",
       {toolStep("a", "echo", "1"), typed("p", kApproval), toolStep("q", "echo", "2", {"p"})},
       [](Engine& e, const std::string& id) { ASSERT_TRUE(e.ApproveStep(id, "p")); },
       {"q:started", "q:done"},
       {"echo 2"},
       {{"a", "done", "", "1"}, {"p", "done", "", ""}, {"q", "done", std::string(kNotSatisfiedText), "2"}},
       kDone},
      {"not yet approved",
       {typed("p", kApproval), toolStep("q", "echo", "2", {"p"})},
       nullptr,
       {"p:started", "p:awaiting_approval", "q:skipped"},
       {},
       {{"p", "awaiting_approval", "", ""}, {"q", "skipped", std::string(kNotSatisfiedText), ""}},
       kDone},
      {"after a failed step's arguments were edited",
       {toolStep("a", "echo", "1"), toolStep("b", "fixable", R"({"ok":false})"),
        toolStep("c", "echo", "3", {"b"})},
       [](Engine& e, const std::string& id) {
         // The function changes the stored step, so Continue calls the tool again with the new
         // arguments. The error of the first attempt, not yet, stays beside the result fixed.
         ASSERT_TRUE(e.UpdateStep(id, "b", [](Step& s) { s.Args.text = R"({"ok":true})"; }));
       },
       {"b:started", "b:done", "c:started", "c:done"},
       {"fixable {\"ok\":true}", "echo 3"},
       {{"a", "done", "", "1"}, {"b", "done", "not yet", "fixed"}, {"c", "done", "", "3"}},
       kDone},
      {"failing again stops again",
       {toolStep("a", "echo", "1"), toolStep("b", "fail"), toolStep("c", "echo", "3")},
       nullptr,
       {"b:started", "b:failed"},
       {"fail "},
       {{"a", "done", "", "1"}, {"b", "failed", "boom", ""}, {"c", "pending", "", ""}},
       kFailed},
      {"a step skipped by the user stays skipped",
       {toolStep("a", "fail"), toolStep("b", "echo", "2"), toolStep("c", "echo", "3", {"a"})},
       [](Engine& e, const std::string& id) { ASSERT_TRUE(e.SkipStep(id, "a")); },
       {"b:started", "b:done", "c:skipped"},
       {"echo 2"},
       {{"a", "skipped", std::string(kSkippedByUserText), ""}, {"b", "done", "", "2"},
        {"c", "skipped", "", ""}},
       kDone},
      {"nothing left to run",
       {toolStep("a", "echo", "1"), toolStep("b", "echo", "2", {"a"})},
       nullptr,
       {},
       {},
       {{"a", "done", "", "1"}, {"b", "done", "", "2"}},
       kDone},
      {"a done step later in the list counts",
       {toolStep("b", "echo", "2", {"a"}), toolStep("a", "echo", "1")},
       nullptr,
       {"b:started", "b:done"},
       {"echo 2"},
       {{"b", "done", std::string(kNotSatisfiedText), "2"}, {"a", "done", "", "1"}},
       kDone},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh tools and a file named after the case keep the calls and workflows of one case out of
    // the next.
    FakeTools tools;
    Engine e((dir_.path() / (c.name + ".json")).string(), tools.registry());
    Workflow wf = e.Create(c.name, "", "", c.steps);
    run(e, wf.ID);
    // A case with nullptr has nothing to do between the runs, and an empty std::function tests as
    // false.
    if (c.between) c.between(e, wf.ID);
    // The first run has recorded calls of its own; counting them here lets the comparison below
    // start at the continued run.
    std::size_t before = tools.calls().size();
    EXPECT_EQ(run(e, wf.ID, RunMode::kContinue), c.events);
    auto calls = tools.calls();
    // A call is recorded as the tool's name, a space and the arguments, so a tool called without
    // arguments keeps the space at the end, as in "fail ".
    EXPECT_EQ(std::vector<std::string>(calls.begin() + before, calls.end()), c.calls);
    Workflow got = *e.Get(wf.ID);
    EXPECT_EQ(got.Status, c.workflow);
    for (const auto& w : c.want) {
      const Step& s = step(got, w.id);
      EXPECT_EQ(s.Status, w.status) << w.id;
      EXPECT_EQ(s.Error, w.error) << w.id;
      EXPECT_EQ(s.Result, w.result) << w.id;
    }
  }
}

TEST_F(EngineTest, ExecuteRunsEveryStepAgainFromTheTop) {
  auto e = make();
  Workflow wf = e->Create("w", "", "", {toolStep("a", "echo", "1"), typed("p", kApproval)});
  run(*e, wf.ID);
  ASSERT_TRUE(e->ApproveStep(wf.ID, "p"));
  // An earlier approval does not carry over: p is started afresh and waits again, where Continue
  // would have kept it as done.
  EXPECT_EQ(run(*e, wf.ID),
            (std::vector<std::string>{"a:started", "a:done", "p:started", "p:awaiting_approval"}));
  // Step a ran once in each of the two runs.
  EXPECT_EQ(tools_.calls().size(), 2u);
  EXPECT_EQ(step(*e->Get(wf.ID), "p").Status, kAwaitingApproval);
}

// A run holds no lock while its tool works, and holds its workflow against a second run.
TEST_F(EngineTest, OneRunAtATimeAndNoLockDuringATool) {
  auto e = make();
  Workflow wf = e->Create("w", "", "", {toolStep("a", "hold"), toolStep("b", "echo", "2")});
  Workflow other = e->Create("o", "", "", {toolStep("x", "echo", "9")});
  // Execute returns only when the run is over, and the tool holds it up until Release, so it needs
  // a thread of its own.
  auto running = std::async(std::launch::async, [&] { return e->Execute({}, wf.ID); });
  // From here on step a is known to be inside its tool, so the checks below cannot come too early.
  ASSERT_TRUE(tools_.WaitHolding());

  // Everything else goes on while the tool works.
  auto meanwhile = std::async(std::launch::async, [&] {
    EXPECT_EQ(e->Get(wf.ID)->Status, kRunning);
    EXPECT_EQ(step(*e->Get(wf.ID), "a").Status, kRunning);
    EXPECT_EQ(e->List().size(), 2u);
    EXPECT_TRUE(e->ApproveStep(wf.ID, "b"));
    e->Create("c", "", "", {});
    EXPECT_TRUE(e->Execute({}, other.ID));  // another workflow runs beside
    // Both ways of starting are refused at once with a conflict; they neither wait for the first
    // run nor disturb it.
    for (auto second : {e->Execute({}, wf.ID), e->Continue({}, wf.ID)}) {
      ASSERT_FALSE(second);
      EXPECT_EQ(second.error().message(), "workflow is already running");
      EXPECT_EQ(second.error().kind(), ErrorKind::kConflict);
    }
    // Deleting is refused too, since the run still has steps of this workflow to go through.
    EXPECT_EQ(e->Delete(wf.ID).error().kind(), ErrorKind::kConflict);
  });
  // The operations run on their own thread so that a lock held during the tool shows as a missed 5
  // s limit at this check.
  ASSERT_EQ(meanwhile.wait_for(std::chrono::seconds(5)), std::future_status::ready)
      << "an engine operation waited for the running tool";
  meanwhile.get();
  // Only now can the held tool return and the first run finish.
  tools_.Release();
  EXPECT_TRUE(running.get());
  EXPECT_EQ(e->Get(other.ID)->Status, kDone);

  // Released when the run ends, and when a prepared run is dropped unused.
  EXPECT_TRUE(e->Execute({}, wf.ID));
  { auto dropped = e->Prepare(wf.ID, RunMode::kFromTop); ASSERT_TRUE(dropped); }
  // A claim left behind by the dropped run would show here as a workflow already running, and as a
  // conflict from Delete.
  EXPECT_TRUE(e->Continue({}, wf.ID));
  EXPECT_TRUE(e->Delete(wf.ID));
}

TEST(ValidID, RefusesWhatCannotNameAWorkflow) {
  // The length limit is inclusive: kMaxIDBytes characters pass and one more fails. A single dot is
  // allowed, but two in a row are refused wherever they stand, as are a slash and a newline. An
  // empty id has a message of its own.
  struct Case {
    std::string id;
    std::string error;  // empty: valid
  } cases[] = {
      {"wf-1767139200000000000", ""},
      {"a.b", ""},
      {std::string(kMaxIDBytes, 'x'), ""},
      {"", "workflow id required"},
      {"a/b", "invalid workflow id"},
      {"..", "invalid workflow id"},
      {"x..y", "invalid workflow id"},
      {"a\nb", "invalid workflow id"},
      {std::string(kMaxIDBytes + 1, 'x'), "invalid workflow id"},
  };
  for (const auto& c : cases) {
    auto st = ValidID(c.id);
    // An accepted id yields an empty text, so one comparison covers valid and refused ids alike.
    EXPECT_EQ(st ? "" : st.error().message(), c.error) << c.id;
    if (!st) {
      EXPECT_EQ(st.error().kind(), ErrorKind::kInvalid);
    }
  }
}

}  // namespace
}  // namespace orvex::workflow
