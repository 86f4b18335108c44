// The API server: shared state of the running application, the /api/ routes and the
// cross-cutting rules (origin check, JSON and cross-origin headers, errors, events).
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "config/config.h"
#include "http/http.h"
#include "scanner/scanner.h"

namespace orvex::api {

// True for http/https origins whose host is exactly 127.0.0.1, localhost or [::1].
bool isAllowedOrigin(std::string_view origin);

// Writes status and {"error":"<message>"} followed by a line feed.
void writeError(http::ResponseWriter& w, std::string_view message, int status);
// Writes one JSON value followed by a line feed.
void writeJSON(http::ResponseWriter& w, const json::Json& value, int status = 200);
void writeJSON(http::ResponseWriter& w, const json::OJson& value, int status = 200);

// Event-stream headers and status 200; called once before the first event.
void SetupSSEHeaders(http::ResponseWriter& w);

// Writes "data: <json>\n\n" events; a client that went away simply gets nothing more.
class SSEWriter {
 public:
  explicit SSEWriter(http::ResponseWriter& w) : w_(&w), flusher_(w.CanFlush()) {}
  void Write(const json::Json& event);

 private:
  http::ResponseWriter* w_;
  bool flusher_;
};

class Server {
 public:
  // Builds everything in order; never fails. An absent cfg starts from the defaults.
  static std::unique_ptr<Server> NewServer(std::optional<config::OrvexConfig> cfg);

  void ServeHTTP(const http::Request& r, http::ResponseWriter& w);

  // Gate for external coding agents: at most 2 running crush_run and 2 claude_run calls.
  // The release function is called exactly once when the tool call ends.
  Result<std::function<void()>> AcquireAgentSlot(std::string_view toolName);

  // A copy of the live configuration, read under the lock.
  config::OrvexConfig ConfigSnapshot() const;
  // Changes the live configuration and saves it, under the write lock.
  Status UpdateConfig(const std::function<Status(config::OrvexConfig&)>& change);

  const http::Router& mux() const { return mux_; }

 private:
  Server() = default;
  void registerRoutes();

  void handleInfo(const http::Request& r, http::ResponseWriter& w);
  void handleSystem(const http::Request& r, http::ResponseWriter& w);
  void handleConfig(const http::Request& r, http::ResponseWriter& w);
  void handleProviders(const http::Request& r, http::ResponseWriter& w);
  static void notImplemented(const http::Request& r, http::ResponseWriter& w);

  mutable std::shared_mutex configMu_;
  std::optional<config::OrvexConfig> config_;
  mutable std::mutex scanMu_;
  std::shared_ptr<const scanner::ScanResult> scanResult_;
  http::Router mux_;
  std::atomic<int32_t> activeCrushAgents_{0};
  std::atomic<int32_t> activeClaudeAgents_{0};
};

}  // namespace orvex::api
