#include "scanner/scanner.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <shared_mutex>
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
  std::atomic<size_t> next{0};
  auto worker = [&] {
    for (size_t i = next++; i < jobs.size(); i = next++) jobs[i]();
  };
  size_t workers = std::min(limit, jobs.size());
  std::vector<std::jthread> threads;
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
  return strings::TrimSpace(out->out);
}

bool succeeds(std::vector<std::string> argv) {
  process::Options opts;
  opts.argv = std::move(argv);
  opts.capture = process::Capture::None;
  opts.timeout = kCommandTimeout;
  auto out = process::Run(opts);
  return out && !process::ExitError(*out);
}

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

struct Cache {
  std::shared_mutex mu;
  std::shared_ptr<const ScanResult> result;
  Clock::time_point at;
};

Cache& cache() {
  static Cache c;
  return c;
}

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
  runConcurrently(jobs, kMaxConcurrent);
  return r;
}

std::shared_ptr<const ScanResult> ScanSystem() {
  Cache& c = cache();
  {
    std::shared_lock lock(c.mu);
    if (c.result && now() - c.at < kCacheTTL) return c.result;
  }
  auto fresh = std::make_shared<const ScanResult>(doScan());
  std::unique_lock lock(c.mu);
  c.result = fresh;
  c.at = now();
  return fresh;
}

std::vector<ToolStatus> ScanEditors() {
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

void setClockForTest(std::function<Clock::time_point()> fn) {
  std::lock_guard lock(clockMu);
  clockOverride = std::move(fn);
}

}  // namespace orvex::scanner
