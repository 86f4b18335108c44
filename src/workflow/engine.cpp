#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include <unistd.h>

#include "base/fs.h"
#include "base/store.h"
#include "base/timeutil.h"
#include "config/config.h"
#include "workflow/journal.h"
#include "workflow/workflow_internal.h"

namespace orvex::workflow {
namespace {

constexpr store::Modes kModes{.file = 0600, .dir = 0755};

std::string stamp(timeutil::Clock::time_point t) { return timeutil::FormatRFC3339Nano(t); }
std::string now() { return stamp(timeutil::Clock::now()); }

Error workflowNotFound(std::string_view id) {
  return Errorf(ErrorKind::kNotFound, "workflow not found: {}", id);
}

bool isKnownType(std::string_view t) {
  return t == kToolCall || t == kCondition || t == kApproval || t == kParallel;
}

}  // namespace

orvex::Status ValidID(std::string_view id) {
  if (id.empty()) return Invalid("workflow id required");
  bool control = std::any_of(id.begin(), id.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
  if (id.size() > kMaxIDBytes || control || id.find('/') != std::string_view::npos ||
      id.find("..") != std::string_view::npos) {
    return Invalid("invalid workflow id");
  }
  return Ok();
}

// ---- Run ----

Run::Run(Engine* engine, std::string id, RunMode mode)
    : engine_(engine), id_(std::move(id)), mode_(mode) {}

Run::Run(Run&& other) noexcept
    : engine_(std::exchange(other.engine_, nullptr)), id_(std::move(other.id_)),
      mode_(other.mode_) {}

Run::~Run() {
  if (engine_ != nullptr) engine_->release(id_);
}

orvex::Status Run::Execute(const agent::ToolContext& ctx, const Progress& progress) {
  if (engine_ == nullptr) return Error("run already executed");
  // Should the pass throw, the destructor still lets the workflow go.
  orvex::Status st = engine_->runPass(ctx, id_, mode_, progress);
  std::exchange(engine_, nullptr)->release(id_);
  return st;
}

// ---- Engine: storage ----

Engine::Engine(std::string path, const agent::Registry& registry)
    : path_(std::move(path)), registry_(&registry) {
  load();
  writer_ = std::thread([this] { writerLoop(); });
}

Engine::~Engine() {
  {
    std::lock_guard lock(saveMu_);
    stopping_ = true;
  }
  saveCv_.notify_all();
  writer_.join();
}

std::unique_ptr<Engine> NewEngine(const agent::Registry& registry) {
  return std::make_unique<Engine>(
      store::PathIn(config::ConfigDir(), "workflows.json", store::kFallbackDir), registry);
}

void Engine::load() {
  if (path_.empty()) return;
  std::vector<Workflow> loaded;
  (void)store::Load(path_, [&](std::string_view text) -> orvex::Status {
    ORVEX_TRY(loaded, decodeFile(text));
    return Ok();
  });
  for (auto& wf : loaded) {
    std::string id = wf.ID;
    workflows_.insert_or_assign(std::move(id), entry{std::move(wf), nullptr, nullptr});
  }

  // The changes made since the file was last written, in order.
  const std::string journalPath = path_ + ".journal";
  std::string text;
  if (auto read = fs::ReadFile(journalPath)) {
    text = std::move(*read);
  } else if (!Is(read.error(), std::errc::no_such_file_or_directory)) {
    // A journal that cannot be read is kept aside, as a damaged one is.
    if (fs::Exists(journalPath)) (void)fs::MoveAside(journalPath);
  }
  journalContents replay = decodeJournal(text);
  for (auto& rec : replay.records) {
    if (!rec.deleted.empty()) {
      workflows_.erase(rec.deleted);
    } else {
      std::string id = rec.wf.ID;
      workflows_.insert_or_assign(std::move(id), entry{std::move(rec.wf), nullptr, nullptr});
    }
  }

  bool repaired = false;
  const std::string at = now();
  for (auto& [id, e] : workflows_) {
    repaired = markInterrupted(e.wf, at) || repaired;
    e.file = std::make_shared<const std::string>(encodeFileEntry(e.wf));
    e.compact = std::make_shared<const std::string>(encodeCompact(e.wf));
  }

  // The tail of an append cut short by the end of the process: whole lines follow it now.
  if (replay.torn && ::truncate(journalPath.c_str(), static_cast<off_t>(replay.kept)) != 0) {
    log::Printf("workflows: cannot cut the unfinished last line of {}", journalPath);
  }
  std::size_t existing = replay.kept;
  const bool rewrite = repaired || !text.empty();
  if (rewrite) {
    // Written before anything else can change: the file then holds the journal's changes
    // and the repair, and the journal can go.
    std::vector<std::shared_ptr<const std::string>> parts;
    for (const auto& [id, e] : workflows_) parts.push_back(e.file);
    lastSave_ = store::Save(path_, assembleFile(parts), kModes);
  }
  if (rewrite && lastSave_ && replay.bad > 0) {
    // Lines that do not read are not thrown away with the rest.
    log::Printf("workflows: {} line(s) of {} could not be read; it is kept aside", replay.bad,
                journalPath);
    if (fs::MoveAside(journalPath)) existing = 0;
  }
  journal_ = std::make_unique<journal>(journalPath, existing);
  if (rewrite && lastSave_ && existing > 0) (void)journal_->cut(0);
}

Engine::change Engine::changedLocked(entry& e) {
  e.file = std::make_shared<const std::string>(encodeFileEntry(e.wf));
  e.compact = std::make_shared<const std::string>(encodeCompact(e.wf));
  change c{++gen_, nullptr};
  if (journal_) c.line = journal_->append(journalPut(*e.compact));
  return c;
}

Engine::change Engine::removedLocked(std::string_view id) {
  change c{++gen_, nullptr};
  if (journal_) c.line = journal_->append(journalDelete(id));
  return c;
}

orvex::Status Engine::settle(const change& c) {
  if (!journal_) return Ok();
  {
    std::lock_guard lock(saveMu_);
    bool wasClean = changedGen_ <= savedGen_;
    changedGen_ = std::max(changedGen_, c.gen);
    changedAt_ = std::chrono::steady_clock::now();
    // A writer with nothing to do sleeps until this; one already counting the pause
    // starts again from this change when it wakes up.
    if (wasClean) saveCv_.notify_one();
  }
  orvex::Status st = journal_->wait(c.line);
  if (!st) {
    // The change waits for the whole file instead.
    requestSave(c.gen);
    return waitSaved(c.gen);
  }
  if (journal_->bytes() >= compactBytes.load()) requestSave(c.gen);
  return Ok();
}

void Engine::requestSave(uint64_t gen) {
  {
    std::lock_guard lock(saveMu_);
    wantGen_ = std::max(wantGen_, gen);
  }
  saveCv_.notify_one();
}

orvex::Status Engine::waitSaved(uint64_t gen) {
  std::unique_lock lock(saveMu_);
  savedCv_.wait(lock, [&] { return savedGen_ >= gen; });
  // A later write holds this change too, so its outcome is the one that counts.
  return lastSave_;
}

orvex::Status Engine::Flush() {
  uint64_t gen;
  {
    std::shared_lock lock(mu_);
    gen = gen_;
  }
  requestSave(gen);
  return waitSaved(gen);
}

void Engine::writerLoop() {
  std::unique_lock lock(saveMu_);
  for (;;) {
    if (wantGen_ <= savedGen_) {
      bool dirty = changedGen_ > savedGen_;
      if (stopping_ && !dirty) return;
      if (!stopping_) {
        if (!dirty) {
          saveCv_.wait(lock);
          continue;
        }
        // Changes that come one after another go to the journal; the file is written once
        // they pause.
        auto due = changedAt_ + std::chrono::milliseconds(compactIdleMillis.load());
        if (std::chrono::steady_clock::now() < due) {
          saveCv_.wait_until(lock, due);
          continue;
        }
      }
    }
    lock.unlock();
    // The snapshot shares each workflow's encoded bytes: taking it copies pointers only,
    // and the file is assembled and written without the engine's lock. The journal's line
    // count taken with it says which lines the file holds.
    std::vector<std::shared_ptr<const std::string>> parts;
    uint64_t gen;
    uint64_t cut = 0;
    {
      std::shared_lock read(mu_);
      gen = gen_;
      if (journal_) cut = journal_->appended();
      parts.reserve(workflows_.size());
      for (const auto& [id, e] : workflows_) parts.push_back(e.file);
    }
    orvex::Status st = path_.empty() ? Ok() : store::Save(path_, assembleFile(parts), kModes);
    if (st && journal_) {
      if (auto c = journal_->cut(cut); !c) {
        log::Printf("workflows: cannot cut {}: {}", journal_->path(), c.error().message());
      }
    }
    lock.lock();
    savedGen_ = std::max(savedGen_, gen);
    lastSave_ = std::move(st);
    savedCv_.notify_all();
  }
}

// ---- Engine: records ----

std::string Engine::newID(int64_t nanos) {
  int64_t last = lastIDNanos_.load();
  int64_t next;
  do {
    next = std::max(nanos, last + 1);
  } while (!lastIDNanos_.compare_exchange_weak(last, next));
  return fmt::format("wf-{}", next);
}

Engine::entry* Engine::findLocked(std::string_view id) {
  auto it = workflows_.find(id);
  return it == workflows_.end() ? nullptr : &it->second;
}

Workflow Engine::Create(std::string_view name, std::string_view description,
                        std::string_view type, std::vector<Step> steps) {
  auto t = timeutil::Clock::now();
  Workflow wf;
  wf.ID = newID(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
  wf.Name = name;
  wf.Description = description;
  wf.Type = type;
  wf.Steps = std::move(steps);
  wf.Status = kPending;
  wf.CreatedAt = stamp(t);
  wf.UpdatedAt = wf.CreatedAt;
  for (std::size_t i = 0; i < wf.Steps.size(); ++i) {
    Step& s = wf.Steps[i];
    if (s.ID.empty()) s.ID = fmt::format("step-{}", i);
    if (s.Status.empty()) s.Status = kPending;
  }
  entry e;
  e.file = std::make_shared<const std::string>(encodeFileEntry(wf));
  e.compact = std::make_shared<const std::string>(encodeCompact(wf));
  e.wf = wf;
  change c;
  {
    // The line is queued under the lock, so the journal's order is the changes' order; the
    // bytes are the ones just encoded.
    std::unique_lock lock(mu_);
    c.gen = ++gen_;
    if (journal_) c.line = journal_->append(journalPut(*e.compact));
    workflows_.insert_or_assign(wf.ID, std::move(e));
  }
  // A failed write is not a failure of the creation: the workflow stays in memory and goes
  // out with the next write that succeeds.
  (void)settle(c);
  return wf;
}

Result<std::vector<Step>> Engine::checkSteps(const std::vector<ExportedStep>& in,
                                             bool earlierOnly) const {
  if (in.size() > kMaxSteps) {
    return Errorf(ErrorKind::kTooLarge, "workflow has {} steps (limit {})", in.size(), kMaxSteps);
  }
  std::vector<Step> steps;
  steps.reserve(in.size());
  std::set<std::string, std::less<>> ids;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const ExportedStep& x = in[i];
    Step s;
    s.ID = x.ID.empty() ? fmt::format("step-{}", i) : x.ID;
    if (s.ID.size() > kMaxIDBytes) return Invalid(fmt::format("step {}: id too long", i));
    if (!ids.insert(s.ID).second) {
      return Invalid(fmt::format("step id {} is used twice", Quote(s.ID)));
    }
    if (!isKnownType(x.Type)) {
      return Invalid(fmt::format("step {}: unknown step type: {}", s.ID, x.Type));
    }
    if (x.Type == kToolCall) {
      if (x.Tool.empty()) return Invalid(fmt::format("tool not specified for step {}", s.ID));
      if (registry_->Get(x.Tool) == nullptr) {
        return Invalid(fmt::format("step {}: unknown tool: {}", s.ID, x.Tool));
      }
    }
    if (!x.Args.empty()) {
      auto args = json::ParseOrdered(x.Args.text);
      if (!args || !args->is_object()) {
        return Invalid(fmt::format("step {}: args must be a JSON object", s.ID));
      }
    }
    s.Name = x.Name;
    s.Type = x.Type;
    s.Tool = x.Tool;
    s.Args = x.Args;
    s.Condition = x.Condition;
    s.DependsOn = x.DependsOn;
    s.ApproveRole = x.ApproveRole;
    steps.push_back(std::move(s));
  }
  std::set<std::string_view> before;
  for (const Step& s : steps) {
    for (const auto& d : s.DependsOn) {
      if (!ids.contains(d)) {
        return Invalid(fmt::format("step {}: depends on unknown step {}", s.ID, d));
      }
      // A run takes the steps in list order: a step that waits for a later one (or for
      // itself) is always skipped.
      if (earlierOnly && !before.contains(d)) {
        return Invalid(fmt::format("step {}: depends on step {}, which does not come before it",
                                   s.ID, d));
      }
    }
    before.insert(s.ID);
  }
  return steps;
}

Result<Workflow> Engine::Import(const ExportedWorkflow& in) {
  if (in.Name.empty()) return Invalid("name is required");
  ORVEX_TRY(std::vector<Step> steps, checkSteps(in.Steps, false));
  return Create(in.Name, in.Description, in.Type, std::move(steps));
}

Result<Workflow> Engine::EditSteps(std::string_view id, const std::vector<ExportedStep>& in) {
  ORVEX_TRY(std::vector<Step> steps, checkSteps(in, true));
  change c;
  Workflow out;
  {
    std::unique_lock lock(mu_);
    entry* e = findLocked(id);
    if (e == nullptr) return workflowNotFound(id);
    if (running_.contains(id)) return Conflict("cannot edit a running workflow");
    std::map<std::string_view, const Step*> old;
    for (const Step& s : e->wf.Steps) old.emplace(s.ID, &s);  // the first of an id
    for (Step& s : steps) {
      auto it = old.find(s.ID);
      const Step* was = it == old.end() ? nullptr : it->second;
      // A step that does the same as before keeps what its runs left; one that does
      // something else has not run yet.
      if (was != nullptr && was->Type == s.Type && was->Tool == s.Tool &&
          was->Args.text == s.Args.text && was->Condition == s.Condition &&
          was->DependsOn == s.DependsOn) {
        s.Status = was->Status;
        s.Result = was->Result;
        s.Error = was->Error;
        s.StartedAt = was->StartedAt;
        s.EndedAt = was->EndedAt;
      } else {
        s.Status = kPending;
      }
    }
    e->wf.Steps = std::move(steps);
    e->wf.UpdatedAt = now();
    c = changedLocked(*e);
    out = e->wf;
  }
  (void)settle(c);
  return out;
}

std::optional<Workflow> Engine::Get(std::string_view id) const {
  std::shared_lock lock(mu_);
  auto it = workflows_.find(id);
  if (it == workflows_.end()) return std::nullopt;
  return it->second.wf;
}

std::vector<Workflow> Engine::List() const {
  std::shared_lock lock(mu_);
  std::vector<Workflow> out;
  out.reserve(workflows_.size());
  for (const auto& [id, e] : workflows_) out.push_back(e.wf);
  return out;
}

std::shared_ptr<const std::string> Engine::GetJSON(std::string_view id) const {
  std::shared_lock lock(mu_);
  auto it = workflows_.find(id);
  return it == workflows_.end() ? nullptr : it->second.compact;
}

std::vector<std::shared_ptr<const std::string>> Engine::ListJSON() const {
  std::shared_lock lock(mu_);
  std::vector<std::shared_ptr<const std::string>> out;
  out.reserve(workflows_.size());
  for (const auto& [id, e] : workflows_) out.push_back(e.compact);
  return out;
}

std::optional<ExportedWorkflow> Engine::Export(std::string_view id) const {
  std::shared_lock lock(mu_);
  auto it = workflows_.find(id);
  if (it == workflows_.end()) return std::nullopt;
  const Workflow& wf = it->second.wf;
  ExportedWorkflow out{wf.Name, wf.Description, wf.Type, {}};
  out.Steps.reserve(wf.Steps.size());
  for (const Step& s : wf.Steps) {
    out.Steps.push_back(
        {s.ID, s.Name, s.Type, s.Tool, s.Args, s.Condition, s.DependsOn, s.ApproveRole});
  }
  return out;
}

Result<Engine::change> Engine::alterStep(std::string_view workflowID, std::string_view stepID,
                                         const std::function<void(Step&)>& alter) {
  std::unique_lock lock(mu_);
  entry* e = findLocked(workflowID);
  if (e == nullptr) return workflowNotFound(workflowID);
  auto it = std::find_if(e->wf.Steps.begin(), e->wf.Steps.end(),
                         [&](const Step& s) { return s.ID == stepID; });
  if (it == e->wf.Steps.end()) return Errorf(ErrorKind::kNotFound, "step not found: {}", stepID);
  alter(*it);
  e->wf.UpdatedAt = now();
  return changedLocked(*e);
}

orvex::Status Engine::UpdateStep(std::string_view workflowID, std::string_view stepID,
                                 const std::function<void(Step&)>& alter) {
  ORVEX_TRY(change c, alterStep(workflowID, stepID, alter));
  // A failed write is not this change's failure: the change stays in memory and goes out
  // with the next write that succeeds.
  (void)settle(c);
  return Ok();
}

orvex::Status Engine::UpdateWorkflowStatus(std::string_view id, std::string_view status) {
  change c;
  {
    std::unique_lock lock(mu_);
    entry* e = findLocked(id);
    if (e == nullptr) return workflowNotFound(id);
    e->wf.Status = status;
    e->wf.UpdatedAt = now();
    c = changedLocked(*e);
  }
  ORVEX_CHECK(settle(c));
  // Stored already; the file is brought up to date too, so that a run starts and ends with
  // workflows.json showing it.
  requestSave(c.gen);
  (void)waitSaved(c.gen);
  return Ok();
}

orvex::Status Engine::ApproveStep(std::string_view workflowID, std::string_view stepID) {
  return UpdateStep(workflowID, stepID, [](Step& s) { s.Status = kDone; });
}

orvex::Status Engine::SkipStep(std::string_view workflowID, std::string_view stepID) {
  return UpdateStep(workflowID, stepID, [](Step& s) {
    s.Status = kSkipped;
    s.Error = kSkippedByUserText;
  });
}

orvex::Status Engine::Delete(std::string_view id) {
  change c;
  {
    std::unique_lock lock(mu_);
    auto it = workflows_.find(id);
    if (it == workflows_.end()) return workflowNotFound(id);
    if (running_.contains(id)) return Conflict("cannot delete a running workflow");
    c = removedLocked(id);
    workflows_.erase(it);
  }
  (void)settle(c);
  return Ok();
}

// ---- Engine: runs ----

Result<Run> Engine::Prepare(std::string_view id, RunMode mode) {
  std::unique_lock lock(mu_);
  if (findLocked(id) == nullptr) return workflowNotFound(id);
  if (!running_.emplace(id).second) return Conflict(std::string(kAlreadyRunningText));
  return Run(this, std::string(id), mode);
}

void Engine::release(const std::string& id) {
  std::unique_lock lock(mu_);
  running_.erase(id);
}

orvex::Status Engine::Execute(const agent::ToolContext& ctx, std::string_view id,
                              const Progress& progress) {
  ORVEX_TRY(Run run, Prepare(id, RunMode::kFromTop));
  return run.Execute(ctx, progress);
}

orvex::Status Engine::Continue(const agent::ToolContext& ctx, std::string_view id,
                               const Progress& progress) {
  ORVEX_TRY(Run run, Prepare(id, RunMode::kContinue));
  return run.Execute(ctx, progress);
}

namespace {

bool keptByContinue(const Step& s) {
  return s.Status == kDone || (s.Status == kSkipped && s.Error == kSkippedByUserText);
}

}  // namespace

orvex::Status Engine::runPass(const agent::ToolContext& ctx, const std::string& id, RunMode mode,
                              const Progress& progress) {
  ORVEX_CHECK(UpdateWorkflowStatus(id, kRunning));

  // The run's own view of each step's outcome. From the top every step starts pending;
  // a continued run starts from what is stored.
  std::map<std::string, std::string> table;
  std::size_t count = 0;
  {
    std::shared_lock lock(mu_);
    const entry* e = findLocked(id);
    if (e == nullptr) return workflowNotFound(id);
    count = e->wf.Steps.size();
    for (const Step& s : e->wf.Steps) {
      std::string start(kPending);
      if (mode == RunMode::kContinue && keptByContinue(s)) start = s.Status;
      table.emplace(s.ID, std::move(start));
    }
  }
  auto send = [&](const Step& s, std::string_view event) {
    if (progress) progress(s, event);
  };

  for (std::size_t i = 0; i < count; ++i) {
    Step copy;
    std::vector<std::string> deps;
    {
      std::shared_lock lock(mu_);
      const entry* e = findLocked(id);
      if (e == nullptr || i >= e->wf.Steps.size()) break;
      copy = e->wf.Steps[i];
      // The dependencies of the first step with this id, as the changes address it.
      for (const Step& s : e->wf.Steps) {
        if (s.ID == copy.ID) {
          deps = s.DependsOn;
          break;
        }
      }
    }
    // Approved during the run counts as well as approved before it.
    if (mode == RunMode::kContinue && keptByContinue(copy)) {
      table[copy.ID] = copy.Status;
      continue;
    }
    if (copy.Type == kParallel) continue;

    const std::string* blocker = nullptr;
    for (const auto& d : deps) {
      auto it = table.find(d);
      static const std::string kNone;
      const std::string& state = it == table.end() ? kNone : it->second;
      if (state != kDone) {
        blocker = &state;
        break;
      }
    }
    if (blocker != nullptr) {
      bool unfinished = *blocker != kFailed && *blocker != kSkipped;
      (void)UpdateStep(id, copy.ID, [&](Step& s) {
        s.Status = kSkipped;
        if (unfinished) s.Error = kNotSatisfiedText;
      });
      table[copy.ID] = kSkipped;
      send(copy, kSkipped);
      continue;
    }

    if (runStep(ctx, id, copy, table, progress)) {
      (void)UpdateWorkflowStatus(id, kFailed);
      return Ok();
    }
  }
  bool held = false;
  {
    std::shared_lock lock(mu_);
    if (const entry* e = findLocked(id)) {
      for (const Step& s : e->wf.Steps) {
        held = held || (s.Type == kToolCall && s.Status == kAwaitingApproval);
      }
    }
  }
  (void)UpdateWorkflowStatus(id, held ? kAwaitingApproval : kDone);
  return Ok();
}

std::optional<std::string> Engine::runStep(const agent::ToolContext& ctx, const std::string& id,
                                           const Step& step,
                                           std::map<std::string, std::string>& table,
                                           const Progress& progress) {
  auto send = [&](std::string_view event) {
    if (progress) progress(step, event);
  };
  std::string started = now();
  auto running = alterStep(id, step.ID, [&](Step& s) {
    // A step held for approval, run again: what held it is no longer its error.
    if (s.Status == kAwaitingApproval) s.Error.clear();
    s.Status = kRunning;
    s.StartedAt = started;
  });
  // The event goes out while the change is synced; the step's work starts once it is
  // stored, so a process that ends during the work leaves the step "running" behind.
  send(kStarted);
  if (running) (void)settle(*running);

  std::optional<std::string> failure;
  std::string result;
  if (step.Type == kApproval) {
    (void)UpdateStep(id, step.ID, [](Step& s) { s.Status = kAwaitingApproval; });
    // Its run-table entry stays pending: what depends on it waits for a person.
    send(kAwaitingApproval);
    return std::nullopt;
  } else if (step.Type == kCondition) {
    result = fmt::format("condition '{}' evaluated", step.Condition);
  } else if (step.Type == kToolCall) {
    if (step.Tool.empty()) {
      failure = fmt::format("tool not specified for step {}", step.ID);
    } else {
      // No lock is held here: a tool may run for minutes.
      agent::ToolResponse r = registry_->Execute(ctx, {step.ID, step.Tool, step.Args});
      auto approval = r.Meta.find(std::string(agent::kApprovalMeta));
      if (r.IsError && approval != r.Meta.end() &&
          approval->second == agent::kApprovalRequired) {
        // The policy holds the call and no one can be asked during a run: the step waits
        // like an approval step, with what needs approving as its error; Continue runs it
        // again.
        (void)UpdateStep(id, step.ID, [&](Step& s) {
          s.Status = kAwaitingApproval;
          s.Error = r.Content;
        });
        send(kAwaitingApproval);
        return std::nullopt;
      }
      if (r.IsError) {
        failure = std::move(r.Content);
      } else {
        result = std::move(r.Content);
      }
    }
  } else {
    failure = fmt::format("unknown step type: {}", step.Type);
  }

  std::string ended = now();
  if (failure) {
    (void)UpdateStep(id, step.ID, [&](Step& s) {
      s.Status = kFailed;
      s.Error = *failure;
      s.EndedAt = ended;
    });
    table[step.ID] = kFailed;
    send(kFailed);
  } else {
    (void)UpdateStep(id, step.ID, [&](Step& s) {
      s.Status = kDone;
      s.Result = result;
      s.EndedAt = ended;
    });
    table[step.ID] = kDone;
    send(kDone);
  }
  return failure;
}

}  // namespace orvex::workflow
