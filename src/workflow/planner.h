// The planner: a goal written by the user becomes the steps of a new workflow, planned by
// the active AI provider as a JSON array of tool calls.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "orchestrator/orchestrator.h"
#include "workflow/workflow.h"

namespace orvex::workflow {

// The type of a workflow made by planning.
inline constexpr std::string_view kPlanExecute = "plan_execute";
inline constexpr std::string_view kNoPlanText = "no plan generated";

class Planner {
 public:
  // The total time limit of the provider request (the client's default otherwise).
  void SetRequestTimeout(std::chrono::milliseconds limit) {
    orchestrator_.SetRequestTimeout(limit);
  }

  // Asks the provider (with its fallback) for a plan and reads it: the answer, trimmed and
  // taken out of a code fence when it begins with one, must be a JSON array of objects.
  // Errors: the provider's, "no plan generated" for an empty answer or an empty plan,
  // "failed to parse plan JSON: ..." for anything else that is not such an array, and a
  // too-large error past kMaxSteps steps. A step's "depends_on" list of step ids is kept.
  // Tool names are not checked here: a step naming an
  // unknown tool fails when it runs.
  Result<std::vector<Step>> GeneratePlan(std::string_view goal);

 private:
  friend Result<Planner> NewPlanner(const config::OrvexConfig& cfg);
  explicit Planner(orchestrator::Orchestrator client) : orchestrator_(std::move(client)) {}

  orchestrator::Orchestrator orchestrator_;
};

// A planner of the configuration's active provider; the client's errors ("no active AI
// provider configured", "API key not set for <name>") as unavailable.
Result<Planner> NewPlanner(const config::OrvexConfig& cfg);

// The name of a planned workflow: "Plan: " and the goal cut to its first 30 code points.
std::string PlanName(std::string_view goal);

}  // namespace orvex::workflow
