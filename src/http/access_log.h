// The log of refused requests: a bounded file of JSON lines beside the configuration and the
// last refusals in memory, for the console.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/rotating_log.h"
#include "http/http.h"

namespace orvex::http {

// One refused request. Never a body, a query string, a token or a key: only what says who
// was turned away from where, and why.
struct Refusal {
  std::string Time;  // RFC 3339, local time
  std::string Peer;  // "uid 1001", "token" (a token was shown) or "unknown"
  std::string Method;
  std::string Path;  // the decoded path, without the query
  int64_t Status = 0;
  std::string Reason;  // "no token", "origin not allowed"...
  bool operator==(const Refusal&) const = default;
};
constexpr auto OrvexFields(const Refusal*) {
  using namespace orvex::rec;
  using R = Refusal;
  return std::make_tuple(field("time", &R::Time), field("peer", &R::Peer),
                         field("method", &R::Method), field("path", &R::Path),
                         field("status", &R::Status), field("reason", &R::Reason));
}

struct AccessLogOptions {
  // The file; "" keeps the refusals in memory only.
  std::string path;
  // The file is rotated when a line would take it past this size: <path>.1 becomes
  // <path>.2 and so on, <path> becomes <path>.1; keep rotated files are kept.
  std::size_t rotate_bytes = 1u << 20;
  int keep = 2;
  // Refusals kept in memory for Recent().
  std::size_t recent = 100;
  // Lines waiting for the disk at most; past it refusals are counted, not queued, and the
  // count is written once the disk keeps up again.
  std::size_t backlog = 4096;
  // Who sent a request ("uid 1001"...); null: "unknown".
  std::function<std::string(const Request&)> who;
};

// Record() is safe from any thread and never waits for the disk: it takes a lock, keeps the
// entry and hands its line to the file's writer thread.
class AccessLog {
 public:
  explicit AccessLog(AccessLogOptions options);
  AccessLog(const AccessLog&) = delete;
  AccessLog& operator=(const AccessLog&) = delete;

  void Record(const Request& r, int status, std::string_view reason);
  // The last refusals, newest first.
  std::vector<Refusal> Recent() const;
  // Waits until every line recorded so far has been written (or given up on).
  void Flush() const { file_.Flush(); }

 private:
  const AccessLogOptions options_;
  logfile::RotatingLog file_;

  // Under mu_.
  mutable std::mutex mu_;
  std::deque<Refusal> recent_;
};

}  // namespace orvex::http
