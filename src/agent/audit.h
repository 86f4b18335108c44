// The audit log of tool runs: one JSON line per call that a registry ran, whoever asked for
// it (the main chat, the shell chat, a workflow, a client of /api/tool/call), in a bounded
// file of the configuration directory, and the last runs in memory for the console.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/rotating_log.h"

namespace orvex::agent {

inline constexpr std::string_view kAuditLogName = "audit.log";

// The routes that run tools, as the entries name them.
inline constexpr std::string_view kRouteMainChat = "main chat";
inline constexpr std::string_view kRouteShellChat = "shell chat";
inline constexpr std::string_view kRouteToolCall = "/api/tool/call";
inline constexpr std::string_view kRouteWorkflow = "workflow";

// Bytes of the arguments kept in an entry, after masking.
inline constexpr std::size_t kAuditArgsBytes = 200;

// One tool run. Never a key or a password: the arguments are masked (MaskArguments).
struct AuditEntry {
  std::string Time;   // RFC 3339, local time, when the call started
  std::string Route;  // kRouteMainChat, ...
  std::string Tool;
  std::string CallID;  // the model's tool-call id, the workflow step's id, the message id
  std::string Args;    // masked, cut to kAuditArgsBytes
  int64_t DurationMs = 0;
  std::string Outcome;  // "ok" or "error"; "denied" when the policy did not let it run
  // The approval policy's part, when one is set: "allow", "ask" or "deny" as decided, the
  // rule that decided, and who did ("policy", "user", or why no one did: "timeout",
  // "disconnected", "stopped", "no one to ask").
  std::string Decision;
  std::string Rule;
  std::string DecidedBy;
  bool operator==(const AuditEntry&) const = default;
};
constexpr auto OrvexFields(const AuditEntry*) {
  using namespace orvex::rec;
  using A = AuditEntry;
  return std::make_tuple(field("time", &A::Time), field("route", &A::Route),
                         field("tool", &A::Tool), field("call_id", &A::CallID),
                         field("args", &A::Args), field("duration_ms", &A::DurationMs),
                         field("outcome", &A::Outcome),
                         field("decision", &A::Decision, kOmitEmpty),
                         field("rule", &A::Rule, kOmitEmpty),
                         field("decided_by", &A::DecidedBy, kOmitEmpty));
}

// The arguments as an entry keeps them: the value of every member whose name says it holds a
// secret (api_key, password, token, secret, authorization...) becomes "***", and so does
// every text that looks like a key wherever it stands (a "Bearer ..." credential, sk-..., a
// long run of letters and digits, the value after "password=" or "--api-key "). Text that
// is not JSON is masked the same way as a whole. Then cut to at most kAuditArgsBytes, never
// inside a character.
std::string MaskArguments(std::string_view args);

struct AuditLogOptions {
  // The file; "" keeps the runs in memory only.
  std::string path;
  std::size_t rotate_bytes = 1u << 20;
  int keep = 2;
  // Runs kept in memory for Recent().
  std::size_t recent = 100;
  std::size_t backlog = 4096;
};

// Record() is safe from any thread and never waits for the disk.
class AuditLog {
 public:
  explicit AuditLog(AuditLogOptions options);
  AuditLog(const AuditLog&) = delete;
  AuditLog& operator=(const AuditLog&) = delete;

  // Keeps the entry as given (its Args already masked) and queues its line.
  void Record(AuditEntry entry);
  // The last runs, newest first.
  std::vector<AuditEntry> Recent() const;
  // Waits until every line recorded so far has been written (or given up on).
  void Flush() const { file_.Flush(); }

 private:
  const AuditLogOptions options_;
  logfile::RotatingLog file_;

  // Under mu_.
  mutable std::mutex mu_;
  std::deque<AuditEntry> recent_;
};

}  // namespace orvex::agent
