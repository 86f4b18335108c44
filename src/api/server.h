// The API server: shared state of the running application (services, the configuration
// editor) and the cross-cutting rules of the /api/ routes (origin check, JSON and
// cross-origin headers, method rules). The routes are in routes.cpp.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "api/respond.h"
#include "base/error.h"
#include "base/process.h"
#include "config/config.h"
#include "chat/approvals.h"
#include "config/editor.h"
#include "http/access_log.h"
#include "http/http.h"
#include "orchestrator/orchestrator.h"
#include "permissions/permissions.h"

namespace orvex::agent {
class AuditLog;
class Registry;
}
namespace orvex::browsertest {
class BrowserTestStore;
}
namespace orvex::chat {
class ArchiveStore;
class Assistant;
class ConversationStore;
class ShellAssistant;
class ShellConvStore;
}  // namespace orvex::chat
namespace orvex::mcp {
class ChatServers;
}
namespace orvex::scanner {
struct ScanResult;
}
namespace orvex::usage {
class consumptionStore;
}
namespace orvex::workflow {
class Engine;
}

namespace orvex::api {

// Flags of a route (routes.cpp).
enum RouteFlags : unsigned {
  // The handler writes its own headers: no JSON content type, cross-origin headers, origin
  // check or preflight answer (WebSocket upgrades, image files).
  kRaw = 1,
  // The handler answers from memory at once (no disk beyond a glance, no processes, no
  // outside calls, no streaming): the transport runs it on its I/O thread instead of
  // handing it to a handler thread.
  kQuick = 2,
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
  // GitHub REST API base address (latest releases) and the limit of one lookup.
  std::string GitHubAPI = "https://api.github.com";
  std::chrono::milliseconds GitHubTimeout = std::chrono::seconds(10);
  // The key check of a provider (/api/providers/validate): the bases used when a provider
  // has none, and its time limit.
  std::string MiMoBaseURL = config::kMiMoBaseURL;
  std::string OpenAIBaseURL = config::kOpenAIBaseURL;
  std::string AnthropicBaseURL = orchestrator::kAnthropicBaseURL;
  std::chrono::milliseconds ValidateTimeout = std::chrono::seconds(15);
  // The login of /api/ssh/test.
  std::chrono::milliseconds SSHTestTimeout = std::chrono::seconds(20);
};

class Server {
 public:
  // Builds everything in order; never fails. An absent cfg starts from the defaults; a
  // record given while no config.yaml exists is saved whole with the current version.
  // Start-up work beyond the server (the shell prompt) is the composition root's.
  static std::unique_ptr<Server> NewServer(std::optional<config::OrvexConfig> cfg);
  ~Server();

  void ServeHTTP(const http::Request& r, http::ResponseWriter& w);
  // True when ServeHTTP answers r at once from memory: a route marked kQuick, a preflight,
  // or a path that no route takes.
  bool IsQuick(const http::Request& r) const;

  // Gate for external coding agents: at most 2 running crush_run and 2 claude_run calls.
  // The release function is called exactly once when the tool call ends.
  Result<std::function<void()>> AcquireAgentSlot(std::string_view toolName);

  // The live configuration and its one writer, shared with the assistant's settings tools.
  config::Editor& ConfigEditor() { return *editor_; }
  // Shorthands for the editor's Snapshot, Update and Refresh.
  config::OrvexConfig ConfigSnapshot() const;
  Status UpdateConfig(const std::function<Status(config::OrvexConfig&)>& change);
  void RefreshConfig();

  const http::Router& mux() const { return mux_; }

  // Origins. A page may drive the API only when it is the console this server serves
  // (http://127.0.0.1, localhost or [::1] on the port it listens on) or one that
  // server.allowed_origins of config.yaml lists; every other page, those on the machine's
  // other ports included, is refused. The port is set once the listener is bound, before
  // serving; until then only listed origins pass.
  void SetListenPort(int port);
  bool AllowsOrigin(std::string_view origin) const;
  // A request without Origin (not from a browser page), or from an allowed one. A refused
  // one is recorded in the access log.
  bool CheckOrigin(const http::Request& r) const;
  // Where refused requests are recorded (set before serving; null: nowhere).
  void SetAccessLog(std::shared_ptr<http::AccessLog> log);
  const http::AccessLog* AccessLog() const { return accessLog_.get(); }

  // Outside services; set before serving.
  void SetEndpoints(OutsideEndpoints e);
  const OutsideEndpoints& Endpoints() const { return endpoints_; }

  // The services.
  chat::Assistant& Assistant() { return *assistant_; }
  chat::ShellAssistant& ShellAssistant() { return *shellAssistant_; }
  chat::ConversationStore& Conversations() { return *convStore_; }
  chat::ArchiveStore& Archive() { return *archive_; }
  chat::ShellConvStore& ShellConversations() { return *shellConvStore_; }
  usage::consumptionStore& Consumption() { return *consumption_; }
  workflow::Engine& Workflows() { return *workflowEngine_; }
  browsertest::BrowserTestStore& BrowserTests() { return *browserTests_; }
  // The MCP servers chosen for the assistants (config.yaml's mcp_servers).
  mcp::ChatServers& MCPServers() { return *mcpServers_; }
  const agent::Registry& AgentRegistry() const;
  const agent::Registry& ShellAgentRegistry() const;
  // The assistant's tools as /api/tool/call runs them: recorded under that route.
  const agent::Registry& DirectTools() const { return *directTools_; }
  // Every tool run of the registries above and of the workflows (audit.log in the
  // configuration directory; in memory only when there is none).
  const agent::AuditLog* AuditLog() const { return auditLog_.get(); }
  // The approvals that streamed turns wait for.
  chat::ApprovalBroker& Approvals() { return *approvals_; }
  // The compiled permissions section as it stands, and where the tools run.
  std::shared_ptr<const permissions::Policy> ToolPolicy() const;
  const permissions::Context& ToolPlace() const { return toolPlace_; }
  const std::string& ImagesDir() const { return imagesDir_; }
  // The stored host scan. The scan started with the server runs in the background; callers
  // that come before it ends wait for that same scan.
  std::shared_ptr<const scanner::ScanResult> Scan();
  // Replaces the stored scan.
  void SetScan(std::shared_ptr<const scanner::ScanResult> scan);

 private:
  Server() = default;
  void registerRoutes();  // routes.cpp

  // Guarded by scanMu_.
  mutable std::mutex scanMu_;
  std::shared_ptr<const scanner::ScanResult> scanResult_;
  // The scan started at construction, until it is stored.
  std::shared_future<std::shared_ptr<const scanner::ScanResult>> scanPending_;

  // Set while building; read-only while serving (the editor guards the record itself). The
  // editor is declared before the assistants, whose tools use it.
  std::unique_ptr<config::Editor> editor_;
  http::Router mux_;
  std::map<std::string, unsigned, std::less<>> routeFlags_;  // by pattern
  std::unique_ptr<chat::ConversationStore> convStore_;
  std::unique_ptr<chat::ArchiveStore> archive_;  // refers to convStore_
  std::unique_ptr<chat::ShellConvStore> shellConvStore_;
  std::unique_ptr<usage::consumptionStore> consumption_;
  // A tool source of the assistants' registries: declared before them.
  std::shared_ptr<mcp::ChatServers> mcpServers_;
  // The browser_test tool of the assistant's registry uses it: declared before it.
  std::unique_ptr<browsertest::BrowserTestStore> browserTests_;
  std::unique_ptr<chat::Assistant> assistant_;
  std::unique_ptr<chat::ShellAssistant> shellAssistant_;
  // The registries copied from the assistant's to record under their own routes; the
  // workflow engine holds its own by reference, so it is declared before the engine.
  std::shared_ptr<agent::AuditLog> auditLog_;
  // The compiled permissions section that every registry but directTools_ goes through.
  std::shared_ptr<permissions::PolicyCache> policyCache_;
  std::unique_ptr<chat::ApprovalBroker> approvals_;  // refers to editor_
  permissions::Context toolPlace_;
  std::unique_ptr<agent::Registry> workflowTools_;
  std::unique_ptr<agent::Registry> directTools_;
  // Runs tool_call steps through the assistant's registry, so it is declared after it.
  std::unique_ptr<workflow::Engine> workflowEngine_;
  std::string imagesDir_;
  OutsideEndpoints endpoints_;
  std::atomic<int> listenPort_{0};
  std::shared_ptr<http::AccessLog> accessLog_;

  // Shared by every tool call.
  static constexpr size_t kMaxAgents = 2;  // of each kind
  process::Limiter activeCrushAgents_{kMaxAgents};
  process::Limiter activeClaudeAgents_{kMaxAgents};
};

}  // namespace orvex::api
