#include "api/server.h"

#include "agent/audit.h"
#include "agent/registry.h"
#include "agent/sudo.h"
#include "agent/tools.h"
#include "base/fs.h"
#include "base/process.h"
#include "chat/approvals.h"
#include "chat/archive_store.h"
#include "base/paths.h"
#include "base/timeutil.h"
#include "browsertest/browsertest.h"
#include "chat/assistant.h"
#include "chat/conversation_store.h"
#include "chat/shell.h"
#include "chat/shell_assistant.h"
#include "chat/images.h"
#include "mcp/sessions.h"
#include "scanner/scanner.h"
#include "usage/consumption.h"
#include "workflow/workflow.h"

#include <filesystem>

namespace orvex::api {
namespace {

// Where the tools run: the server's working folder (the terminal tool starts there), the
// home directory, and the directory of config.yaml.
permissions::Context toolContext() {
  permissions::Context ctx;
  std::error_code ec;
  ctx.WorkDir = std::filesystem::current_path(ec).string();
  if (auto home = paths::HomeDir()) ctx.Home = *home;
  if (auto dir = config::ConfigDir()) ctx.ConfigDir = *dir;
  return ctx;
}

}  // namespace


std::unique_ptr<Server> Server::NewServer(std::optional<config::OrvexConfig> cfg) {
  std::unique_ptr<Server> s(new Server());
  if (!cfg || !config::Exists()) {
    // The given record is kept whole; only the version text is the running one.
    config::OrvexConfig c = cfg ? std::move(*cfg) : config::Default();
    c.Version = config::Default().Version;
    (void)config::Save(c);
    cfg = std::move(c);
  }
  // The record given is taken to be the file's content as it stands now.
  s->editor_ = std::make_unique<config::Editor>(std::move(cfg));
  // The scan runs while the server starts listening; Scan() waits for it.
  s->scanPending_ = scanner::StartScan();
  // Asked once here, so that /api/info answers from memory.
  (void)agent::NeedsSudoPassword();
  s->convStore_ = chat::NewConversationStore();
  s->archive_ = chat::NewArchiveStore(*s->convStore_);
  // Clearing the conversation keeps the images an archived message still shows.
  s->convStore_->SetImageGuard(
      [archive = s->archive_.get()](const std::string& name) { return archive->UsesImage(name); });
  s->consumption_ = usage::newConsumptionStore();
  s->shellConvStore_ = chat::NewShellConvStore();
  s->imagesDir_ = chat::imagesDir();
  (void)fs::MkdirAll(s->imagesDir_, 0755);

  Server* self = s.get();
  chat::AgentLimiter limiter = [self](std::string_view tool) {
    return self->AcquireAgentSlot(tool);
  };
  chat::UsageRecorder usage = [self](const std::string& provider, int64_t tokens) {
    self->consumption_->Record(provider, tokens);
  };
  agent::AuditLogOptions audit;
  if (auto dir = config::ConfigDir()) audit.path = fs::Join(*dir, agent::kAuditLogName);
  s->auditLog_ = std::make_shared<agent::AuditLog>(std::move(audit));
  s->browserTests_ = std::make_unique<browsertest::BrowserTestStore>();
  s->policyCache_ = std::make_shared<permissions::PolicyCache>();
  s->approvals_ = std::make_unique<chat::ApprovalBroker>(*s->editor_);
  s->toolPlace_ = toolContext();
  agent::PolicySource policy{[self = s.get()] { return self->ToolPolicy(); }, s->toolPlace_};
  agent::Registry mainTools = agent::DefaultRegistry(*s->editor_);
  mainTools.SetPolicy(policy);
  if (auto st = browsertest::RegisterBrowserTestTool(mainTools, *s->browserTests_); !st) {
    log::Printf("{}", st.error().message());
  }
  mcp::SessionsOptions mcpOpts;
  mcpOpts.SaveImage = [dir = s->imagesDir_](std::string_view mime, std::string_view data) {
    return chat::saveImage(dir, fmt::format("data:{};base64,{}", mime, data), "", mime);
  };
  for (const auto& def : mainTools.All()) mcpOpts.Reserved.insert(def.Name);
  s->mcpServers_ = std::make_shared<mcp::ChatServers>(std::move(mcpOpts));
  s->mcpServers_->Configure(s->editor_->Snapshot().MCPServers);
  mainTools.AddSource(s->mcpServers_);
  mainTools.SetAudit(s->auditLog_, std::string(agent::kRouteMainChat));
  s->assistant_ = std::make_unique<chat::Assistant>(*s->convStore_, std::move(mainTools),
                                                    s->imagesDir_, limiter, usage);
  // A connected page turns the reflection report on.
  s->assistant_->SetPagesConnected([self] { return self->browserTests_->HasSessions(); });
  agent::Registry shellTools = agent::NewRegistry();
  if (auto terminal = agent::NewTerminalTool()) (void)shellTools.Register(std::move(*terminal));
  shellTools.AddSource(s->mcpServers_);
  shellTools.SetAudit(s->auditLog_, std::string(agent::kRouteShellChat));
  shellTools.SetPolicy(policy);
  s->shellAssistant_ = std::make_unique<chat::ShellAssistant>(
      *s->shellConvStore_, std::move(shellTools), limiter, usage);
  s->workflowTools_ = std::make_unique<agent::Registry>(s->AgentRegistry());
  s->workflowTools_->SetAudit(s->auditLog_, std::string(agent::kRouteWorkflow));
  s->directTools_ = std::make_unique<agent::Registry>(s->AgentRegistry());
  s->directTools_->SetAudit(s->auditLog_, std::string(agent::kRouteToolCall));
  // A client of /api/tool/call is the user at the keyboard, not the model: the request is
  // its own approval.
  s->directTools_->SetPolicy({});
  s->workflowEngine_ = workflow::NewEngine(*s->workflowTools_);
  s->SetEndpoints(OutsideEndpoints{});
  s->registerRoutes();
  return s;
}

Server::~Server() {
  // The scan thread uses process-wide state; let it end before the server does.
  if (scanPending_.valid()) scanPending_.wait();
}

void Server::SetEndpoints(OutsideEndpoints e) {
  endpoints_ = std::move(e);
  assistant_->SetEndpoints(
      {endpoints_.MiniMaxAPI, endpoints_.VisionTimeout, endpoints_.ModelTimeout});
  shellAssistant_->SetModelTimeout(endpoints_.ModelTimeout);
}

std::shared_ptr<const permissions::Policy> Server::ToolPolicy() const {
  return editor_->Read([this](const config::OrvexConfig& c) {
    return policyCache_->Get(c.Permissions ? *c.Permissions : permissions::Settings{});
  });
}

const agent::Registry& Server::AgentRegistry() const { return assistant_->Tools(); }
const agent::Registry& Server::ShellAgentRegistry() const { return shellAssistant_->Tools(); }

std::shared_ptr<const scanner::ScanResult> Server::Scan() {
  std::shared_future<std::shared_ptr<const scanner::ScanResult>> pending;
  {
    std::lock_guard lock(scanMu_);
    if (scanResult_) return scanResult_;
    // Copying the shared_future lets several callers wait for the same scan, each through its own
    // copy.
    pending = scanPending_;
  }
  // Waited for without the lock, so that a rescan can be stored meanwhile.
  auto scan = pending.valid() ? pending.get() : scanner::ScanSystem();
  std::lock_guard lock(scanMu_);
  // A result stored by SetScan during the wait is newer, so it wins over the start-up scan.
  if (!scanResult_) scanResult_ = std::move(scan);
  return scanResult_;
}

// Callers still holding the previous result keep it alive through their shared_ptr.
void Server::SetScan(std::shared_ptr<const scanner::ScanResult> scan) {
  std::lock_guard lock(scanMu_);
  scanResult_ = std::move(scan);
}

// Has to agree with ServeHTTP: an OPTIONS request counts as quick only on routes that are not raw,
// because only there is it answered before the handler.
bool Server::IsQuick(const http::Request& r) const {
  std::string pattern;
  if (mux_.Match(r.path(), &pattern) == nullptr) return true;
  auto it = routeFlags_.find(pattern);
  unsigned flags = it == routeFlags_.end() ? 0 : it->second;
  if (flags & kQuick) return true;
  return !(flags & kRaw) && r.method() == "OPTIONS";
}

void Server::ServeHTTP(const http::Request& r, http::ResponseWriter& w) {
  std::string pattern;
  bool raw = false;
  if (mux_.Match(r.path(), &pattern) != nullptr) {
    auto it = routeFlags_.find(pattern);
    raw = it != routeFlags_.end() && (it->second & kRaw);
  }
  if (!raw) {
    std::string origin = r.Header("Origin");
    if (!CheckOrigin(r)) {
      writeError(w, "origin not allowed", 403);
      return;
    }
    w.SetHeader("Content-Type", "application/json");
    if (!origin.empty()) {
      w.SetHeader("Access-Control-Allow-Origin", origin);
      w.SetHeader("Vary", "Origin");
    }
    w.SetHeader("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
    w.SetHeader("Access-Control-Allow-Headers", "Content-Type");
    if (r.method() == "OPTIONS") {
      w.WriteHeader(200);
      return;
    }
  }
  mux_.ServeHTTP(r, w);
}

void Server::SetListenPort(int port) { listenPort_ = port; }

bool Server::AllowsOrigin(std::string_view origin) const {
  if (origin.empty()) return false;
  if (http::IsServerOrigin(origin, listenPort_.load())) return true;
  // Read live, so that an origin added to config.yaml takes effect once the file is read
  // again; only pages of another origin pay for the lock.
  return editor_->Read([&](const config::OrvexConfig& cfg) {
    return cfg.Server && http::OriginListed(origin, cfg.Server->AllowedOrigins);
  });
}

bool Server::CheckOrigin(const http::Request& r) const {
  std::string origin = r.Header("Origin");
  if (origin.empty() || AllowsOrigin(origin)) return true;
  if (accessLog_) accessLog_->Record(r, 403, "origin not allowed");
  return false;
}

void Server::SetAccessLog(std::shared_ptr<http::AccessLog> log) { accessLog_ = std::move(log); }

Result<std::function<void()>> Server::AcquireAgentSlot(std::string_view toolName) {
  process::Limiter* agents = nullptr;
  if (toolName == "crush_run") agents = &activeCrushAgents_;
  if (toolName == "claude_run") agents = &activeClaudeAgents_;
  if (agents == nullptr) return std::function<void()>([] {});
  auto release = agents->TryAcquireUntilCalled();
  if (!release) return Errorf("Limite de {} agents {} atteinte", agents->Cap(), toolName);
  return release;
}

config::OrvexConfig Server::ConfigSnapshot() const { return editor_->Snapshot(); }

Status Server::UpdateConfig(const std::function<Status(config::OrvexConfig&)>& change) {
  return editor_->Update(change);
}

void Server::RefreshConfig() { editor_->Refresh(); }

}  // namespace orvex::api
