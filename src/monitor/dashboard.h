// The dashboard's figures: the user's recent shell commands, the developer processes that
// run now, the machine's load and orvex's own cost. Every probe that fails gives its empty
// value; nothing here reports an error.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "monitor/host.h"

namespace orvex::monitor {

struct cmdEntry {
  std::string Cmd;
  std::string Shell;  // "bash" or "zsh"
  bool operator==(const cmdEntry&) const = default;
};
constexpr auto OrvexFields(const cmdEntry*) {
  using namespace orvex::rec;
  return std::make_tuple(field("cmd", &cmdEntry::Cmd), field("shell", &cmdEntry::Shell));
}

// One line of `ps aux`; CPU and Mem are the percentages as ps printed them.
struct proc {
  int64_t PID = 0;
  std::string Name;
  std::string Command;
  std::string CPU;
  std::string Mem;
  bool operator==(const proc&) const = default;
};
constexpr auto OrvexFields(const proc*) {
  using namespace orvex::rec;
  return std::make_tuple(field("pid", &proc::PID), field("name", &proc::Name),
                         field("command", &proc::Command), field("cpu", &proc::CPU),
                         field("mem", &proc::Mem));
}

// Megabytes are 1,048,576 bytes and kilobytes 1,024; nothing is rounded.
struct sysMetrics {
  double CPUPercent = 0;
  double MemPercent = 0;
  double MemUsedMB = 0;
  double MemTotalMB = 0;
  double NetRxKBs = 0;
  double NetTxKBs = 0;
};
constexpr auto OrvexFields(const sysMetrics*) {
  using namespace orvex::rec;
  using M = sysMetrics;
  return std::make_tuple(field("cpu_percent", &M::CPUPercent), field("mem_percent", &M::MemPercent),
                         field("mem_used_mb", &M::MemUsedMB), field("mem_total_mb", &M::MemTotalMB),
                         field("net_rx_kbs", &M::NetRxKBs), field("net_tx_kbs", &M::NetTxKBs));
}

// What orvex itself costs now. CPUPercent is of one core, so it passes 100 when several
// threads are busy. The counts of terminals and connections come from their owners.
struct selfCost {
  double RSSMB = 0;
  double CPUPercent = 0;
  int64_t Threads = 0;
  int64_t Terminals = 0;
  int64_t Connections = 0;
};
constexpr auto OrvexFields(const selfCost*) {
  using namespace orvex::rec;
  using S = selfCost;
  return std::make_tuple(field("rss_mb", &S::RSSMB), field("cpu_percent", &S::CPUPercent),
                         field("threads", &S::Threads), field("terminals", &S::Terminals),
                         field("connections", &S::Connections));
}

// At most this many recent commands, from the last kHistoryLines lines of each history
// file, of which only the last kHistoryTailBytes are read.
inline constexpr size_t kRecentCommandsMax = 20;
inline constexpr size_t kHistoryLines = 50;
inline constexpr size_t kHistoryTailBytes = 64 * 1024;

// The newest commands of home's .bash_history, then of its .zsh_history (extended form
// included), newest first within each; a file that is missing, unreadable, not a regular
// file or binary is skipped.
std::vector<cmdEntry> RecentCommands(const std::string& home);

// The names looked for in a process's name and lower-cased command, in this order.
inline constexpr std::string_view kProcessKeywords[] = {
    "code",   "nvim", "vim", "emacs", "hx",    "subl", "zed", "cursor", "node",
    "python", "java", "go",  "rustc", "cargo", "ruby", "php", "orvex"};

struct ProcessQuery {
  // A ps that hangs is killed then; the dashboard asks every five seconds.
  std::chrono::milliseconds timeout = std::chrono::seconds(3);
  // Output kept at most (the rest is read and dropped).
  size_t max_output = 16u << 20;
};

// The lines of `ps aux` (found on PATH) whose process matches a keyword, in ps's order;
// nullopt when ps cannot be started, fails or overruns its time.
std::optional<std::vector<proc>> RunningProcesses(const ProcessQuery& query = {});

// The samples that turn counters into rates, shared by every request: the first reading of
// each rate is 0, and each later one is the average since the reading before it, whoever
// asked for that one.
class Sampler {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Sampler(HostRoot root = {}) : root_(std::move(root)) {}

  // The machine's CPU load and network rates since the previous call, and its memory now.
  sysMetrics Metrics() { return Metrics(Clock::now()); }
  sysMetrics Metrics(Clock::time_point now);
  // orvex's memory and threads now and its CPU since the previous call; the counts are
  // left at 0 for the caller.
  selfCost Self() { return Self(Clock::now()); }
  selfCost Self(Clock::time_point now);

 private:
  const HostRoot root_;

  // Guarded by metricsMu_.
  std::mutex metricsMu_;
  std::optional<CPUTimes> cpu_;
  std::optional<NetBytes> net_;
  Clock::time_point netAt_;

  // Guarded by selfMu_.
  std::mutex selfMu_;
  std::optional<double> selfCPU_;
  Clock::time_point selfAt_;
};

// The process's one sampler, over the real host.
Sampler& SharedSampler();

}  // namespace orvex::monitor
