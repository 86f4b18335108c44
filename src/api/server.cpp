#include "api/server.h"

#include "agent/sudo.h"
#include "agent/tools.h"
#include "api/handlers.h"
#include "base/fs.h"
#include "version/version.h"

namespace orvex::api {

bool isAllowedOrigin(std::string_view origin) { return http::IsLocalOrigin(origin); }

void writeJSON(http::ResponseWriter& w, const json::Json& value, int status) {
  w.SetHeader("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(json::Encode(value));
}

void writeJSON(http::ResponseWriter& w, const json::OJson& value, int status) {
  w.SetHeader("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(json::Encode(value));
}

void writeError(http::ResponseWriter& w, std::string_view message, int status) {
  writeJSON(w, json::Json{{"error", std::string(message)}}, status);
}

void SetupSSEHeaders(http::ResponseWriter& w) {
  w.SetHeader("Content-Type", "text/event-stream");
  w.SetHeader("Cache-Control", "no-cache");
  w.SetHeader("Connection", "keep-alive");
  w.WriteHeader(200);
}

void SSEWriter::Write(const json::Json& event) {
  std::string frame = "data: " + json::Encode(event, json::kCompact) + "\n\n";
  if (!w_->Write(frame)) return;
  if (flusher_) w_->Flush();
}

std::unique_ptr<Server> Server::NewServer(std::optional<config::OrvexConfig> cfg) {
  std::unique_ptr<Server> s(new Server());
  if (!cfg || !config::Exists()) {
    config::OrvexConfig c = config::Default();
    if (cfg) {
      // Everything but the version text comes from the given record.
      c.Profile = cfg->Profile;
      c.AI = cfg->AI;
      c.Tools = cfg->Tools;
      c.BMAD = cfg->BMAD;
      c.Terminal = cfg->Terminal;
    }
    (void)config::Save(c);
    s->config_ = std::move(c);
  } else {
    s->config_ = std::move(cfg);
  }
  s->scanResult_ = scanner::ScanSystem();
  s->convStore_ = chat::NewConversationStore();
  s->consumption_ = usage::newConsumptionStore();
  s->shellConvStore_ = chat::NewShellConvStore();
  s->agentRegistry_ = agent::DefaultRegistry();
  s->agentToolsJSON_ = s->agentRegistry_.OpenAIToolsJSON();
  s->shellAgentRegistry_ = agent::NewRegistry();
  if (auto terminal = agent::NewTerminalTool()) {
    (void)s->shellAgentRegistry_.Register(std::move(*terminal));
  }
  s->shellAgentToolsJSON_ = s->shellAgentRegistry_.OpenAIToolsJSON();
  s->imagesDir_ = chat::imagesDir();
  (void)fs::MkdirAll(s->imagesDir_, 0755);
  s->registerRoutes();
  return s;
}

void Server::registerRoutes() {
  using Method = void (Server::*)(const http::Request&, http::ResponseWriter&);
  using Free = void (*)(Server&, const http::Request&, http::ResponseWriter&);
  auto withServer = [this](Free f) {
    return [this, f](const http::Request& r, http::ResponseWriter& w) { f(*this, r, w); };
  };
  auto bind = [this](Method m) {
    return [this, m](const http::Request& r, http::ResponseWriter& w) { (this->*m)(r, w); };
  };
  const http::Handler todo = &Server::notImplemented;
  // Handlers of features not built yet answer 501 until they land.
  const std::pair<const char*, http::Handler> routes[] = {
      {"/api/info", bind(&Server::handleInfo)},
      {"/api/system", bind(&Server::handleSystem)},
      {"/api/tools", todo},
      {"/api/config", bind(&Server::handleConfig)},
      {"/api/providers", bind(&Server::handleProviders)},
      {"/api/skills", todo},
      {"/api/lsp", todo},
      {"/api/mcp", todo},
      {"/api/updates", todo},
      {"/api/install", todo},
      {"/api/scan", todo},
      {"/api/editors", todo},
      {"/api/preferences", todo},
      {"/api/terminal", withServer(&handleTerminal)},
      {"/api/ws/terminal", withServer(&handleTerminalWS)},
      {"/api/terminal/sessions", withServer(&handleTerminalSessions)},
      {"/api/terminal/sessions/", withServer(&handleTerminalSessionsDelete)},
      {"/api/terminal/themes", todo},
      {"/api/terminal/settings", todo},
      {"/api/mcp/configure", todo},
      {"/api/config/profile", todo},
      {"/api/config/provider", todo},
      {"/api/config/reset", todo},
      {"/api/starship/apply-theme", todo},
      {"/api/providers/validate", todo},
      {"/api/update/run", todo},
      {"/api/images/", bind(&Server::handleServeImage)},
      {"/api/chat", bind(&Server::handleChat)},
      {"/api/chat/history", bind(&Server::handleChatHistory)},
      {"/api/chat/clear", bind(&Server::handleChatClear)},
      {"/api/chat/summarize", bind(&Server::handleChatSummarize)},
      {"/api/tool/call", bind(&Server::handleToolCall)},
      {"/api/tools/list", bind(&Server::handleToolList)},
      {"/api/shell/chat", bind(&Server::handleShellChat)},
      {"/api/shell/chat/history", bind(&Server::handleShellChatHistory)},
      {"/api/shell/chat/clear", bind(&Server::handleShellChatClear)},
      {"/api/shell/analyze", bind(&Server::handleShellAnalyze)},
      {"/api/shell/analysis", bind(&Server::handleShellAnalysisGet)},
      {"/api/workflow", todo},
      {"/api/workflow/list", todo},
      {"/api/workflow/", todo},
      {"/api/workflow/plan", todo},
      {"/api/workflow/execute/", todo},
      {"/api/workflow/approve/", todo},
      {"/api/conversations", todo},
      {"/api/conversations/search", todo},
      {"/api/conversations/export", todo},
      {"/api/conversations/", todo},
      {"/api/lsp/install", todo},
      {"/api/skills/deploy", todo},
      {"/api/skills/undeploy", todo},
      {"/api/ssh/connections", todo},
      {"/api/ssh/test", todo},
      {"/api/mcp/status", todo},
      {"/api/mcp/registry", todo},
      {"/api/lsp/health", todo},
      {"/api/lsp/auto-install", todo},
      {"/api/lsp/editor-config", todo},
      {"/api/skills/validate", todo},
      {"/api/skills/test", todo},
      {"/api/skills/export", todo},
      {"/api/skills/import", todo},
      {"/api/dashboard/status", todo},
      {"/api/ai/task", todo},
      {"/api/providers/quota", bind(&Server::handleProvidersQuota)},
      {"/api/providers/consumption", bind(&Server::handleProvidersConsumption)},
      {"/api/recent-commands", todo},
      {"/api/running-processes", todo},
      {"/api/system/metrics", todo},
      {"/api/test/snippet", todo},
      {"/api/test/sessions", todo},
      {"/api/test/console/", todo},
      {"/api/ws/browser-test", todo},
  };
  for (const auto& [path, handler] : routes) mux_.Handle(path, handler);
}

void Server::ServeHTTP(const http::Request& r, http::ResponseWriter& w) {
  const std::string& path = r.path();
  bool passThrough = path.rfind("/api/ws/", 0) == 0 || path.rfind("/api/images/", 0) == 0;
  if (!passThrough) {
    std::string origin = r.Header("Origin");
    bool allowed = isAllowedOrigin(origin);
    if (!origin.empty() && !allowed) {
      writeError(w, "origin not allowed", 403);
      return;
    }
    w.SetHeader("Content-Type", "application/json");
    if (allowed) {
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

Result<std::function<void()>> Server::AcquireAgentSlot(std::string_view toolName) {
  constexpr int32_t kMaxAgents = 2;
  std::atomic<int32_t>* counter = nullptr;
  if (toolName == "crush_run") counter = &activeCrushAgents_;
  if (toolName == "claude_run") counter = &activeClaudeAgents_;
  if (counter == nullptr) return std::function<void()>([] {});
  if (counter->fetch_add(1) + 1 > kMaxAgents) {
    counter->fetch_sub(1);
    return Errorf("Limite de {} agents {} atteinte", kMaxAgents, toolName);
  }
  return std::function<void()>([counter] { counter->fetch_sub(1); });
}

config::OrvexConfig Server::ConfigSnapshot() const {
  std::shared_lock lock(configMu_);
  return config_ ? *config_ : config::OrvexConfig{};
}

Status Server::UpdateConfig(const std::function<Status(config::OrvexConfig&)>& change) {
  std::unique_lock lock(configMu_);
  if (!config_) return Error("no config");
  config::OrvexConfig next = *config_;
  ORVEX_CHECK(change(next));
  ORVEX_CHECK(config::Save(next));
  config_ = std::move(next);
  return Ok();
}

void Server::notImplemented(const http::Request&, http::ResponseWriter& w) {
  writeError(w, "not implemented", 501);
}

void Server::handleInfo(const http::Request&, http::ResponseWriter& w) {
  writeJSON(w, json::Json{{"name", version::kName},
                          {"version", version::kVersion},
                          {"author", version::kAuthor},
                          {"sudo", !agent::NeedsSudoPassword()}});
}

void Server::handleSystem(const http::Request&, http::ResponseWriter& w) {
  std::shared_ptr<const scanner::ScanResult> scan;
  {
    std::lock_guard lock(scanMu_);
    if (!scanResult_) scanResult_ = scanner::ScanSystem();
    scan = scanResult_;
  }
  json::OJson body = json::OJson::object();
  body["system"] = json::ToJson(scan->System);
  writeJSON(w, body);
}

void Server::handleConfig(const http::Request&, http::ResponseWriter& w) {
  std::shared_lock lock(configMu_);
  if (!config_) return writeError(w, "no config", 404);
  config::TerminalConfig term = config_->Terminal;
  for (auto& c : term.SSH) {
    if (!c.Password.empty()) c.Password = "***";
  }
  // A map answer: keys in ascending order (bmad, profile, terminal).
  json::OJson body = json::OJson::object();
  body["bmad"] = json::ToJson(config_->BMAD);
  body["profile"] = json::ToJson(config_->Profile);
  body["terminal"] = json::ToJson(term);
  writeJSON(w, body);
}

void Server::handleProviders(const http::Request&, http::ResponseWriter& w) {
  std::shared_lock lock(configMu_);
  if (!config_) return writeError(w, "no config", 404);
  json::Json list = json::Json::array();
  for (const auto& p : config_->AI.Providers) {
    list.push_back(json::Json{{"name", p.Name},
                              {"model", p.Model},
                              {"base_url", p.BaseURL},
                              {"active", p.Active},
                              {"api_key", p.APIKey.empty() ? "" : "***"}});
  }
  writeJSON(w, json::Json{{"providers", list}});
}

}  // namespace orvex::api
