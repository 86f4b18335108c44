// Workflows: named, ordered lists of steps kept in workflows.json, and the engine that runs
// them through the tool registry, one step after another, pausing at approval steps.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/registry.h"
#include "base/error.h"
#include "base/json.h"

namespace orvex::workflow {

// Statuses of workflows and steps (plain text in the records).
inline constexpr std::string_view kPending = "pending";
inline constexpr std::string_view kRunning = "running";
inline constexpr std::string_view kAwaitingApproval = "awaiting_approval";
inline constexpr std::string_view kDone = "done";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kSkipped = "skipped";

// Step types (plain text in the records).
inline constexpr std::string_view kToolCall = "tool_call";
inline constexpr std::string_view kCondition = "condition";
inline constexpr std::string_view kApproval = "approval";
inline constexpr std::string_view kParallel = "parallel";

// The event names a run reports, besides kDone, kFailed, kSkipped and kAwaitingApproval.
inline constexpr std::string_view kStarted = "started";

// The error of a step that was running when the process ended.
inline constexpr std::string_view kInterruptedText = "interrupted: orvex stopped during this step";
// The error of a step skipped by SkipStep; Continue leaves such a step alone.
inline constexpr std::string_view kSkippedByUserText = "skipped by user";
// The error of a step skipped because a dependency had not finished in this run.
inline constexpr std::string_view kNotSatisfiedText = "dependency not satisfied at execution time";
inline constexpr std::string_view kAlreadyRunningText = "workflow is already running";

// Bounds of what is taken from outside (a plan, an import, a path).
inline constexpr std::size_t kMaxSteps = 500;
inline constexpr std::size_t kMaxIDBytes = 128;

struct Step {
  std::string ID;
  std::string Name;
  std::string Type;
  std::string Tool;       // the registered name of the agent tool
  json::Raw Args;         // the tool's arguments object, passed on as written
  std::string Status;
  std::string Result;     // the tool's output or the condition text
  std::string Error;
  std::string Condition;
  std::vector<std::string> DependsOn;
  std::string ApproveRole;  // kept and returned; nothing acts on it
  std::string StartedAt;    // RFC 3339 with fractional seconds; empty when absent
  std::string EndedAt;
  bool operator==(const Step&) const = default;
};
constexpr auto OrvexFields(const Step*) {
  using namespace orvex::rec;
  return std::make_tuple(
      field("id", &Step::ID), field("name", &Step::Name), field("type", &Step::Type),
      field("tool", &Step::Tool, kOmitEmpty), field("args", &Step::Args, kOmitEmpty),
      field("status", &Step::Status), field("result", &Step::Result, kOmitEmpty),
      field("error", &Step::Error, kOmitEmpty), field("condition", &Step::Condition, kOmitEmpty),
      field("depends_on", &Step::DependsOn, kOmitEmpty),
      field("approve_role", &Step::ApproveRole, kOmitEmpty),
      field("started_at", &Step::StartedAt, kOmitEmpty),
      field("ended_at", &Step::EndedAt, kOmitEmpty));
}

struct Workflow {
  std::string ID;  // "wf-<Unix time in nanoseconds>"
  std::string Name;
  std::string Description;
  std::string Type;  // free text; planned workflows are "plan_execute"
  std::vector<Step> Steps;
  std::string Status;
  std::string CreatedAt;
  std::string UpdatedAt;  // set on every change of the workflow or one of its steps
  bool operator==(const Workflow&) const = default;
};
constexpr auto OrvexFields(const Workflow*) {
  using namespace orvex::rec;
  return std::make_tuple(field("id", &Workflow::ID), field("name", &Workflow::Name),
                         field("description", &Workflow::Description),
                         field("type", &Workflow::Type), field("steps", &Workflow::Steps),
                         field("status", &Workflow::Status),
                         field("created_at", &Workflow::CreatedAt),
                         field("updated_at", &Workflow::UpdatedAt));
}

// A step as it is exported: what it does, without the state of any run.
struct ExportedStep {
  std::string ID;
  std::string Name;
  std::string Type;
  std::string Tool;
  json::Raw Args;
  std::string Condition;
  std::vector<std::string> DependsOn;
  std::string ApproveRole;
};
constexpr auto OrvexFields(const ExportedStep*) {
  using namespace orvex::rec;
  using S = ExportedStep;
  return std::make_tuple(field("id", &S::ID), field("name", &S::Name), field("type", &S::Type),
                         field("tool", &S::Tool, kOmitEmpty), field("args", &S::Args, kOmitEmpty),
                         field("condition", &S::Condition, kOmitEmpty),
                         field("depends_on", &S::DependsOn, kOmitEmpty),
                         field("approve_role", &S::ApproveRole, kOmitEmpty));
}

// The exchange form of a workflow (GET /api/workflow/export/<id>, POST /api/workflow/import).
struct ExportedWorkflow {
  std::string Name;
  std::string Description;
  std::string Type;
  std::vector<ExportedStep> Steps;
};
constexpr auto OrvexFields(const ExportedWorkflow*) {
  using namespace orvex::rec;
  using W = ExportedWorkflow;
  return std::make_tuple(field("name", &W::Name), field("description", &W::Description),
                         field("type", &W::Type), field("steps", &W::Steps));
}

// Bodies of the workflow routes.
struct CreateRequest {
  std::string Name;
  std::string Description;
  std::string Type;
};
constexpr auto OrvexFields(const CreateRequest*) {
  using namespace orvex::rec;
  return std::make_tuple(field("name", &CreateRequest::Name),
                         field("description", &CreateRequest::Description),
                         field("type", &CreateRequest::Type));
}
struct PlanRequest {
  std::string Goal;
};
constexpr auto OrvexFields(const PlanRequest*) {
  using namespace orvex::rec;
  return std::make_tuple(field("goal", &PlanRequest::Goal));
}
// Approving and skipping a step.
struct StepRequest {
  std::string StepID;
};
constexpr auto OrvexFields(const StepRequest*) {
  using namespace orvex::rec;
  return std::make_tuple(field("step_id", &StepRequest::StepID));
}

// Largest body of an import.
inline constexpr std::size_t kMaxImportBytes = 8u << 20;

// Reads the exchange form from a request body (step arguments keep their key order).
// Unknown keys are ignored; a value of the wrong type is an invalid-kind error.
Result<ExportedWorkflow> ParseExport(std::string_view text);

// ValidID: an id that can name a stored workflow in a path: not empty, at most kMaxIDBytes,
// no "/", no "..", no control characters. Otherwise an invalid-kind error.
orvex::Status ValidID(std::string_view id);

// Called for each event of a run with the step as it was stored before this step's own
// changes in the run, and the event name.
using Progress = std::function<void(const Step& step, std::string_view event)>;

// How a run treats the steps' stored statuses.
enum class RunMode {
  kFromTop,   // every step starts pending: the whole list runs again
  kContinue,  // "done" steps (and steps skipped by the user) stay; the others run
};

class Engine;

// A run that holds its workflow: no other run of it starts until this one has ended or
// been dropped.
class Run {
 public:
  Run(Run&& other) noexcept;
  Run& operator=(Run&&) = delete;
  ~Run();

  // Runs the pass (once). A failing step is no error; an error means the run could not
  // start (the workflow is gone, or its status could not be stored).
  orvex::Status Execute(const agent::ToolContext& ctx, const Progress& progress = nullptr);

 private:
  friend class Engine;
  Run(Engine* engine, std::string id, RunMode mode);
  Engine* engine_;
  std::string id_;
  RunMode mode_;
};

// The workflows of the user. Every change is applied in memory under the lock and the
// file is then rewritten by the engine's writer thread, which folds changes that come
// while it writes into its next write: a change never waits for the disk, and the file
// always holds one whole state (see Flush for the callers that must know it is stored).
class Engine {
 public:
  // Loads path (see load()). An empty path keeps everything in memory.
  Engine(std::string path, const agent::Registry& registry);
  ~Engine();  // writes what is not written yet
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  const std::string& Path() const { return path_; }

  // A new workflow with status "pending"; steps without an id get "step-<position>",
  // steps without a status "pending". Never fails.
  Workflow Create(std::string_view name, std::string_view description, std::string_view type,
                  std::vector<Step> steps);
  // A new workflow from its exchange form, after checking it: at most kMaxSteps steps
  // (too large), ids valid and unique, args objects, tools known to the registry
  // (invalid).
  Result<Workflow> Import(const ExportedWorkflow& in);
  std::optional<Workflow> Get(std::string_view id) const;
  // All workflows, ordered by id.
  std::vector<Workflow> List() const;
  // The compact JSON of one workflow, or of every workflow in List order, kept from one
  // change to the next.
  std::shared_ptr<const std::string> GetJSON(std::string_view id) const;  // null: not stored
  std::vector<std::shared_ptr<const std::string>> ListJSON() const;
  std::optional<ExportedWorkflow> Export(std::string_view id) const;

  // change alters the stored step in place. Both fail with "workflow not found: <id>" or
  // "step not found: <id>" (not found).
  orvex::Status UpdateStep(std::string_view workflowID, std::string_view stepID,
                           const std::function<void(Step&)>& change);
  // Returns once the change is in the file (or the write failed).
  orvex::Status UpdateWorkflowStatus(std::string_view id, std::string_view status);
  // The step becomes "done"; nothing else changes and no run starts.
  orvex::Status ApproveStep(std::string_view workflowID, std::string_view stepID);
  // The step becomes "skipped" with the error "skipped by user": a continued run leaves it
  // and skips the steps that depend on it.
  orvex::Status SkipStep(std::string_view workflowID, std::string_view stepID);
  // Refused while the workflow runs.
  orvex::Status Delete(std::string_view id);

  // Claims the workflow for one run; not found, or a conflict while another run holds it.
  Result<Run> Prepare(std::string_view id, RunMode mode);
  // Prepare(id, kFromTop) and Run::Execute.
  orvex::Status Execute(const agent::ToolContext& ctx, std::string_view id,
                        const Progress& progress = nullptr);
  // Prepare(id, kContinue) and Run::Execute.
  orvex::Status Continue(const agent::ToolContext& ctx, std::string_view id,
                         const Progress& progress = nullptr);

  // Waits until every change made so far is in the file; the status of that write.
  orvex::Status Flush();

 private:
  friend class Run;

  struct entry {
    Workflow wf;
    std::shared_ptr<const std::string> file;     // the file form, one level inside the array
    std::shared_ptr<const std::string> compact;  // the API form
  };

  void load();
  // Encodes e again and counts a change; caller holds the write lock. The generation to
  // hand to requestSave once the lock is released.
  uint64_t changedLocked(entry& e);
  // Caller holds the lock (either way).
  entry* findLocked(std::string_view id);
  // Asks the writer for a write that covers generation gen.
  void requestSave(uint64_t gen);
  orvex::Status waitSaved(uint64_t gen);
  void writerLoop();
  // "wf-<Unix nanoseconds>", later than every id given before.
  std::string newID(int64_t nanos);

  orvex::Status runPass(const agent::ToolContext& ctx, const std::string& id, RunMode mode,
                        const Progress& progress);
  // Runs one step; the error of its work, if any.
  std::optional<std::string> runStep(const agent::ToolContext& ctx, const std::string& id,
                                     const Step& step, std::map<std::string, std::string>& table,
                                     const Progress& progress);
  void release(const std::string& id);

  const std::string path_;
  const agent::Registry* registry_;

  // Guarded by mu_: the workflows and everything inside them.
  mutable std::shared_mutex mu_;
  std::map<std::string, entry, std::less<>> workflows_;
  std::set<std::string, std::less<>> running_;  // ids claimed by a Run
  uint64_t gen_ = 0;                            // counts changes

  // Taken before Create holds the lock: ids are made while the record is built.
  std::atomic<int64_t> lastIDNanos_{0};

  // Guarded by saveMu_: the writer's state.
  std::mutex saveMu_;
  std::condition_variable saveCv_;   // the writer waits for work
  std::condition_variable savedCv_;  // callers wait for a write
  uint64_t wantGen_ = 0;             // newest generation asked for
  uint64_t savedGen_ = 0;            // newest generation written (or failed)
  orvex::Status lastSave_;
  bool stopping_ = false;
  std::thread writer_;  // started last, joined first
};

// The engine of the configuration directory's workflows.json (/tmp/orvex when the
// directory is unknown).
std::unique_ptr<Engine> NewEngine(const agent::Registry& registry);

}  // namespace orvex::workflow
