// A tool step that the approval policy holds: no one can be asked during a run, so the step
// waits at awaiting_approval with what needs approving, and Continue runs it once allowed.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "support/temp_home.h"
#include "unit/workflow/fake_tools.h"
#include "workflow/workflow.h"

namespace orvex::workflow {
namespace {

namespace t = orvex::testing;

TEST(WorkflowApproval, HeldStepWaitsAndContinueRunsItOnceAllowed) {
  t::TempDir dir;
  testing::FakeTools tools;
  agent::Registry reg = tools.registry();
  // The policy the registry reads at each call; swapped below as a saved rule would be.
  auto current = std::make_shared<std::shared_ptr<const permissions::Policy>>();
  auto compile = [](permissions::Settings s) {
    return std::make_shared<const permissions::Policy>(std::move(*permissions::Policy::Compile(s)));
  };
  std::atomic_store(current.get(), compile({{{"echo", "ask"}}, {}, 0}));
  reg.SetPolicy({[current] { return std::atomic_load(current.get()); }, {"/w", "/h", "/h/.config/orvex"}});
  Engine e((dir.path() / "workflows.json").string(), reg);

  Step a;
  a.ID = "a";
  a.Type = std::string(kToolCall);
  a.Tool = "echo";
  a.Args.text = R"({"v":1})";
  Step b = a;
  b.ID = "b";
  b.DependsOn = {"a"};
  std::string id = e.Create("w", "", "", {a, b}).ID;

  ASSERT_TRUE(e.Execute({}, id));
  auto held = *e.Get(id);
  EXPECT_EQ(held.Status, kAwaitingApproval);
  EXPECT_EQ(held.Steps[0].Status, kAwaitingApproval);
  EXPECT_TRUE(held.Steps[0].Error.starts_with("needs approval: echo (rule default: echo ask)"))
      << held.Steps[0].Error;
  EXPECT_EQ(held.Steps[1].Status, kSkipped);
  EXPECT_TRUE(tools.calls().empty());

  std::atomic_store(current.get(), compile({{{"echo", "allow"}}, {}, 0}));
  ASSERT_TRUE(e.Continue({}, id));
  auto done = *e.Get(id);
  EXPECT_EQ(done.Status, kDone);
  EXPECT_EQ(done.Steps[0].Status, kDone);
  EXPECT_EQ(done.Steps[0].Error, "");
  EXPECT_EQ(done.Steps[1].Status, kDone);
  EXPECT_EQ(tools.calls().size(), 2u);
}

}  // namespace
}  // namespace orvex::workflow
