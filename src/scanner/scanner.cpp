/*
 * Probes the machine for command-line tools, language runtimes, editors, and shell and git setup,
 * and keeps the last full result for a limited time. Static tables are turned into jobs that fill
 * preallocated slots, and a small thread pool runs them. Full scans go through one mutex-guarded
 * cache: a caller gets the fresh result, joins the scan under way, or registers a new one and must
 * complete it. ScanSystem completes it on the calling thread, StartScan on a detached one. The
 * editor scan and the separate tool and runtime scans bypass the cache.
 */
#include "scanner/scanner.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <future>
#include <string_view>
#include <thread>

#include "base/fs.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/strings.h"
#include "scanner/scanner_internal.h"

namespace orvex::scanner {
namespace {

struct ToolRow {
  const char* name;
  const char* category;
  // Arguments only; scanTool puts the resolved path in front. A RuntimeRow's argv, by contrast, is
  // the whole command line.
  std::vector<std::string> args;
};

const std::vector<ToolRow>& toolTable() {
  static const std::vector<ToolRow> rows = {
      {"crush", "ai", {"version", "--short"}}, {"claude", "ai", {"--version"}},
      {"git", "vcs", {"--version"}},           {"node", "runtime", {"--version"}},
      {"npm", "runtime", {"--version"}},       {"pnpm", "runtime", {"--version"}},
      {"python3", "runtime", {"--version"}},   {"pip3", "runtime", {"--version"}},
      {"uv", "runtime", {"--version"}},        {"go", "runtime", {"version"}},
      {"docker", "devops", {"--version"}},     {"gh", "devops", {"--version"}},
      {"starship", "prompt", {"--version"}},   {"npx", "runtime", {"--version"}},
  };
  return rows;
}

struct RuntimeRow {
  const char* name;
  std::vector<std::string> argv;
};

const std::vector<RuntimeRow>& runtimeTable() {
  static const std::vector<RuntimeRow> rows = {
      {"Go", {"go", "version"}},
      {"Node.js", {"node", "--version"}},
      {"Python", {"python3", "--version"}},
      {"Rust", {"rustc", "--version"}},
      {"Java", {"java", "--version"}},
      {"Ruby", {"ruby", "--version"}},
      {"PHP", {"php", "--version"}},
      {"Dotnet", {"dotnet", "--version"}},
  };
  return rows;
}

struct EditorRow {
  const char* name;     // looked up on the search path
  const char* command;  // run with --version
};

constexpr EditorRow kEditors[] = {
    {"vim", "vim"},   {"nvim", "nvim"}, {"code", "code"}, {"emacs", "emacs"},
    {"nano", "nano"}, {"helix", "hx"},  {"subl", "subl"}, {"zed", "zed"},
};

// Runs jobs on at most `limit` threads (the caller's included). Each job writes its own
// slot, so results come out in table order whatever order the commands finish in.
void runConcurrently(const std::vector<std::function<void()>>& jobs, size_t limit) {
  // Declared before the threads, so it outlives them: the vector of jthreads is destroyed first
  // and joins each one.
  std::atomic<size_t> next{0};
  auto worker = [&] {
    // Each fetch-and-increment hands an index to exactly one worker. The counter may run past
    // jobs.size() by one step per worker, which merely ends their loops.
    for (size_t i = next++; i < jobs.size(); i = next++) jobs[i]();
  };
  size_t workers = std::min(limit, jobs.size());
  std::vector<std::jthread> threads;
  // Starts at 1 because the caller is a worker too: 3 jobs with a limit of 8 give 3 workers, so 2
  // threads are started. With a limit of 0 the caller still runs every job alone.
  for (size_t i = 1; i < workers; ++i) threads.emplace_back(worker);
  worker();
}

// Trimmed standard output of a command that started and exited with status 0.
std::optional<std::string> versionOutput(std::vector<std::string> argv) {
  process::Options opts;
  opts.argv = std::move(argv);
  opts.capture = process::Capture::StdoutOnly;
  opts.timeout = kCommandTimeout;
  auto out = process::Run(opts);
  if (!out || process::ExitError(*out)) return std::nullopt;
  // A command that succeeds but prints nothing yields an empty string, not nullopt, so scanRuntime
  // still counts it as installed.
  return strings::TrimSpace(out->out);
}

// Judges by exit status alone; the output is not captured.
bool succeeds(std::vector<std::string> argv) {
  process::Options opts;
  opts.argv = std::move(argv);
  opts.capture = process::Capture::None;
  opts.timeout = kCommandTimeout;
  auto out = process::Run(opts);
  return out && !process::ExitError(*out);
}

// Being found on the search path is enough to count as installed. If the version command then
// fails, Version stays empty while Installed and Path keep their values.
ToolStatus scanTool(const ToolRow& row) {
  ToolStatus st;
  st.Name = row.name;
  st.Category = row.category;
  auto path = process::LookPath(row.name);
  if (!path) return st;
  st.Installed = true;
  st.Path = *path;
  std::vector<std::string> argv{*path};
  argv.insert(argv.end(), row.args.begin(), row.args.end());
  st.Version = versionOutput(std::move(argv)).value_or("");
  return st;
}

// Unlike scanTool, there is no path lookup: a runtime whose version command fails is reported as
// not installed, even if its program exists.
RuntimeStatus scanRuntime(const RuntimeRow& row) {
  RuntimeStatus st;
  st.Name = row.name;
  if (auto v = versionOutput(row.argv)) {
    st.Installed = true;
    st.Version = *v;
  }
  return st;
}

// Adds one job per tool and runtime row, writing into the result's lists.
void addToolJobs(std::vector<ToolStatus>& out, std::vector<std::function<void()>>& jobs) {
  const auto& rows = toolTable();
  // Sized before any job is queued, because the jobs hold a reference to the vector and write by
  // index. It must not be resized or destroyed until they have all run.
  out.assign(rows.size(), ToolStatus{});
  for (size_t i = 0; i < rows.size(); ++i) {
    jobs.push_back([&out, &rows, i] { out[i] = scanTool(rows[i]); });
  }
}

void addRuntimeJobs(std::vector<RuntimeStatus>& out, std::vector<std::function<void()>>& jobs) {
  const auto& rows = runtimeTable();
  out.assign(rows.size(), RuntimeStatus{});
  for (size_t i = 0; i < rows.size(); ++i) {
    jobs.push_back([&out, &rows, i] { out[i] = scanRuntime(rows[i]); });
  }
}

// The last scan and the one under way. A scan still running when the process ends may
// touch the cache after static destructors have run, so it is never destroyed.
struct Cache {
  std::mutex mu;
  std::shared_ptr<const ScanResult> result;
  Clock::time_point at;
  std::shared_future<std::shared_ptr<const ScanResult>> inflight;  // valid while scanning
};

Cache& cache() {
  static Cache* c = new Cache;
  return *c;
}

// Guards clockOverride, and is held while the override runs, so the override must not call
// setClockForTest. Cache code calls now() with Cache::mu held, so the lock order is Cache::mu
// first, then clockMu.
std::mutex clockMu;
std::function<Clock::time_point()> clockOverride;

Clock::time_point now() {
  std::lock_guard lock(clockMu);
  return clockOverride ? clockOverride() : Clock::now();
}

}  // namespace

std::vector<ToolStatus> scanTools() {
  std::vector<ToolStatus> out;
  std::vector<std::function<void()>> jobs;
  addToolJobs(out, jobs);
  runConcurrently(jobs, kMaxConcurrent);
  return out;
}

std::vector<RuntimeStatus> scanRuntimes() {
  std::vector<RuntimeStatus> out;
  std::vector<std::function<void()>> jobs;
  addRuntimeJobs(out, jobs);
  runConcurrently(jobs, kMaxConcurrent);
  return out;
}

// True as soon as one startup file contains either word anywhere in its text. Files that cannot be
// read are skipped, and without a home directory the answer is false.
bool checkShellSetup() {
  auto home = paths::HomeDir();
  if (!home) return false;
  for (const char* rc : {".bashrc", ".zshrc", ".config/fish/config.fish"}) {
    auto text = fs::ReadFile(fs::Join(*home, rc));
    if (!text) continue;
    if (strings::Contains(*text, "starship") || strings::Contains(*text, "orvex")) return true;
  }
  return false;
}

// Git exits with a nonzero status for an unset key, so both name and email must be present in the
// global configuration. The second command is skipped when the first fails.
bool checkGitConfig() {
  return succeeds({"git", "config", "--global", "user.name"}) &&
         succeeds({"git", "config", "--global", "user.email"});
}

ScanResult doScan() {
  // Every step and every version command is a job; the slow ones (the version commands)
  // run side by side, at most kMaxConcurrent at a time.
  ScanResult r;
  std::vector<std::function<void()>> jobs;
  jobs.push_back([&r] { r.GitConfigured = checkGitConfig(); });
  jobs.push_back([&r] { r.System = platform::Detect(); });
  jobs.push_back([&r] { r.ShellSetup = checkShellSetup(); });
  addToolJobs(r.Tools, jobs);
  addRuntimeJobs(r.Runtimes, jobs);
  // Returns only after all jobs have finished, so the references to r they captured stay valid.
  // Jobs write to separate members or separate list slots and therefore need no lock.
  runConcurrently(jobs, kMaxConcurrent);
  return r;
}

namespace {

using Pending = std::shared_future<std::shared_ptr<const ScanResult>>;
using Promise = std::promise<std::shared_ptr<const ScanResult>>;

// Runs the scan that `promise` stands for and publishes it in the cache.
void completeScan(Promise& promise) {
  Cache& c = cache();
  try {
    auto fresh = std::make_shared<const ScanResult>(doScan());
    {
      // The result is stored and the pending future cleared under one lock, so no caller can find
      // neither and begin a second scan. The age counts from the end of the scan, not its start.
      std::lock_guard lock(c.mu);
      c.result = fresh;
      c.at = now();
      c.inflight = {};
    }
    promise.set_value(std::move(fresh));
  } catch (...) {
    {
      std::lock_guard lock(c.mu);
      // Clearing the failed scan lets the next caller try again. An older result stays in place,
      // while those already waiting receive the exception.
      c.inflight = {};
    }
    promise.set_exception(std::current_exception());
  }
}

// The fresh cached scan, else the scan under way; otherwise registers a new one, whose
// promise is handed back for the caller to complete.
Pending joinOrBegin(std::shared_ptr<Promise>& mine) {
  Cache& c = cache();
  std::lock_guard lock(c.mu);
  Clock::time_point t = now();
  // The first comparison rejects a result stamped later than the current time, as after a clock
  // moved backwards; its negative age would otherwise pass as fresh.
  if (c.result && t >= c.at && t - c.at < kCacheTTL) {
    Promise ready;
    ready.set_value(c.result);
    return ready.get_future().share();
  }
  if (c.inflight.valid()) return c.inflight;
  // Setting `mine` obliges the caller to run completeScan: until then everyone who joins waits on
  // this future.
  mine = std::make_shared<Promise>();
  c.inflight = mine->get_future().share();
  return c.inflight;
}

}  // namespace

// Blocks until a result is available and rethrows the exception of a failed scan, including one
// that another caller started.
std::shared_ptr<const ScanResult> ScanSystem() {
  std::shared_ptr<Promise> mine;
  Pending pending = joinOrBegin(mine);
  if (mine) completeScan(*mine);
  return pending.get();
}

std::shared_future<std::shared_ptr<const ScanResult>> StartScan() {
  std::shared_ptr<Promise> mine;
  Pending pending = joinOrBegin(mine);
  // The lambda shares ownership of the promise, which keeps it alive after this function returns.
  // Dropping the returned future neither waits for the scan nor stops it.
  if (mine) std::thread([mine] { completeScan(*mine); }).detach();
  return pending;
}

std::vector<std::string> ToolNames() {
  std::vector<std::string> out;
  for (const auto& row : toolTable()) out.emplace_back(row.name);
  return out;
}

std::vector<ToolStatus> ScanEditors() {
  // An empty slot marks an editor that was not found. If only nvim and nano exist, slots 1 and 4
  // are filled and the result has two entries, in table order.
  std::vector<std::optional<ToolStatus>> found(std::size(kEditors));
  std::vector<std::function<void()>> jobs;
  for (size_t i = 0; i < std::size(kEditors); ++i) {
    jobs.push_back([&found, i] {
      const EditorRow& row = kEditors[i];
      auto path = process::LookPath(row.name);
      if (!path) return;
      ToolStatus st;
      st.Name = row.name;
      st.Path = *path;
      st.Installed = true;
      st.Version = versionOutput({row.command, "--version"}).value_or("");
      found[i] = std::move(st);
    });
  }
  runConcurrently(jobs, kMaxConcurrent);
  std::vector<ToolStatus> out;
  for (auto& f : found) {
    if (f) out.push_back(std::move(*f));
  }
  return out;
}

// An empty function restores the real clock.
void setClockForTest(std::function<Clock::time_point()> fn) {
  std::lock_guard lock(clockMu);
  clockOverride = std::move(fn);
}

}  // namespace orvex::scanner
