// The API server: shared state of the running application, the /api/ routes and the
// cross-cutting rules (origin check, JSON and cross-origin headers, errors, events).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/registry.h"
#include "chat/engine.h"
#include "usage/consumption.h"
#include "chat/conversation_store.h"
#include "chat/shell.h"
#include "base/error.h"
#include "chat/conversation_store.h"
#include "chat/engine.h"
#include "chat/shell.h"
#include "usage/consumption.h"
#include "base/json.h"
#include "config/config.h"
#include "http/http.h"
#include "orchestrator/orchestrator.h"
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

// Fixed addresses of outside services and their time limits, gathered in one place so
// that tests can point them at local fakes.
struct OutsideEndpoints {
  // MiniMax API host: image descriptions (/v1/coding_plan/vlm) and the plan quota
  // (/v1/token_plan/remains).
  std::string MiniMaxAPI = "https://api.minimax.io";
  // Z.ai API host: the plan quota (/api/monitor/usage/quota/limit).
  std::string ZaiAPI = "https://api.z.ai";
  // Where the Claude Code executable is looked for by the quota view.
  std::string ClaudeBinary = "/usr/bin/claude";
  std::chrono::milliseconds VisionTimeout = std::chrono::seconds(55);
  std::chrono::milliseconds QuotaTimeout = std::chrono::seconds(8);
  std::chrono::milliseconds ModelTimeout = orchestrator::kRequestTimeout;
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

  // Outside services used by the handlers; set before serving.
  void SetEndpoints(OutsideEndpoints e) { endpoints_ = std::move(e); }
  const OutsideEndpoints& Endpoints() const { return endpoints_; }

  chat::ConversationStore& Conversations() { return *convStore_; }
  chat::ShellConvStore& ShellConversations() { return *shellConvStore_; }
  usage::consumptionStore& Consumption() { return *consumption_; }
  const agent::Registry& AgentRegistry() const { return agentRegistry_; }
  const json::Raw& AgentToolsJSON() const { return agentToolsJSON_; }
  const agent::Registry& ShellAgentRegistry() const { return shellAgentRegistry_; }
  const json::Raw& ShellAgentToolsJSON() const { return shellAgentToolsJSON_; }
  const std::string& ImagesDir() const { return imagesDir_; }

  // Folds the first half of the conversation into its summary (from ten messages on).
  void autoSummarize();
  // A short analysis of text by a provider other than the active one; nullopt when none.
  std::optional<std::string> runReflectionReport(std::string_view text);

 private:
  Server() = default;
  void registerRoutes();

  // chat_handlers.cpp
  void handleChat(const http::Request& r, http::ResponseWriter& w);
  void handleChatHistory(const http::Request& r, http::ResponseWriter& w);
  void handleChatClear(const http::Request& r, http::ResponseWriter& w);
  void handleChatSummarize(const http::Request& r, http::ResponseWriter& w);
  void handleStreamChat(http::ResponseWriter& w, orchestrator::Orchestrator& orch,
                        const std::string& text);
  void handleNonStreamChat(http::ResponseWriter& w, orchestrator::Orchestrator& orch,
                           const std::string& text);
  // An engine over registry whose coding-agent calls go through AcquireAgentSlot.
  chat::ChatEngine newEngine(orchestrator::Orchestrator& orch, const agent::Registry& registry,
                       const json::Raw& toolsJSON);
  // Runs a turn whose events are streamed to sse; a failure adds an {"error"} event and
  // gives nullopt. The turn runs to its end even when the browser has gone.
  static std::optional<chat::ToolTurn> streamTurn(SSEWriter& sse, chat::ChatEngine& engine,
                                            std::vector<orchestrator::Message> messages);
  // Tells the new client its time limit.
  Result<orchestrator::Orchestrator> newClient(const config::OrvexConfig& cfg) const;
  // shell_chat.cpp
  void handleShellChat(const http::Request& r, http::ResponseWriter& w);
  void handleShellChatStream(http::ResponseWriter& w, orchestrator::Orchestrator& orch,
                             std::vector<orchestrator::Message> messages);
  void handleShellChatNonStream(http::ResponseWriter& w, orchestrator::Orchestrator& orch,
                                std::vector<orchestrator::Message> messages);
  void handleShellChatHistory(const http::Request& r, http::ResponseWriter& w);
  void handleShellChatClear(const http::Request& r, http::ResponseWriter& w);
  // system_analysis.cpp
  void handleShellAnalyze(const http::Request& r, http::ResponseWriter& w);
  void handleShellAnalysisGet(const http::Request& r, http::ResponseWriter& w);
  // images.cpp
  void handleServeImage(const http::Request& r, http::ResponseWriter& w);
  // tool_handlers.cpp
  void handleToolCall(const http::Request& r, http::ResponseWriter& w);
  void handleToolList(const http::Request& r, http::ResponseWriter& w);
  // usage_handlers.cpp
  void handleProvidersConsumption(const http::Request& r, http::ResponseWriter& w);
  void handleProvidersQuota(const http::Request& r, http::ResponseWriter& w);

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
  std::unique_ptr<chat::ConversationStore> convStore_;
  std::unique_ptr<usage::consumptionStore> consumption_;
  std::unique_ptr<chat::ShellConvStore> shellConvStore_;
  agent::Registry agentRegistry_;
  json::Raw agentToolsJSON_;
  agent::Registry shellAgentRegistry_;
  json::Raw shellAgentToolsJSON_;
  std::string imagesDir_;
  OutsideEndpoints endpoints_;
  std::atomic<int32_t> activeCrushAgents_{0};
  std::atomic<int32_t> activeClaudeAgents_{0};
};

}  // namespace orvex::api
