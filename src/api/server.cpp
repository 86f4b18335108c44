#include "api/server.h"

#include <sys/stat.h>

#include <thread>

#include "agent/registry.h"
#include "agent/sudo.h"
#include "agent/tools.h"
#include "base/fs.h"
#include "base/process.h"
#include "chat/archive_store.h"
#include "chat/assistant.h"
#include "chat/conversation_store.h"
#include "chat/shell.h"
#include "chat/shell_assistant.h"
#include "scanner/scanner.h"
#include "settings/settings.h"
#include "usage/consumption.h"

namespace orvex::api {

namespace {

std::mutex installerMu;
StarshipInstaller& starshipInstaller() {
  static StarshipInstaller install;
  return install;
}

}  // namespace

void SetStarshipInstaller(StarshipInstaller install) {
  std::lock_guard lock(installerMu);
  starshipInstaller() = std::move(install);
}

bool isAllowedOrigin(std::string_view origin) { return http::IsLocalOrigin(origin); }

std::unique_ptr<Server> Server::NewServer(std::optional<config::OrvexConfig> cfg) {
  std::unique_ptr<Server> s(new Server());
  if (!cfg || !config::Exists()) {
    // The given record is kept whole; only the version text is the running one.
    config::OrvexConfig c = cfg ? std::move(*cfg) : config::Default();
    c.Version = config::Default().Version;
    (void)config::Save(c);
    s->config_ = std::move(c);
  } else {
    s->config_ = std::move(cfg);
  }
  // The record given is taken to be the file's content as it stands now.
  if (auto path = config::ConfigPath()) s->configStamp_ = stampOf(*path);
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
  s->assistant_ = std::make_unique<chat::Assistant>(*s->convStore_, agent::DefaultRegistry(),
                                                    s->imagesDir_, limiter, usage);
  agent::Registry shellTools = agent::NewRegistry();
  if (auto terminal = agent::NewTerminalTool()) (void)shellTools.Register(std::move(*terminal));
  s->shellAssistant_ = std::make_unique<chat::ShellAssistant>(
      *s->shellConvStore_, std::move(shellTools), limiter, usage);
  s->SetEndpoints(OutsideEndpoints{});
  {
    StarshipInstaller install;
    {
      std::lock_guard lock(installerMu);
      install = starshipInstaller();
    }
    std::string theme = s->config_->Terminal.PromptTheme;
    if (install && !process::LookPath("starship")) {
      // Installing is a download: the server does not wait for it to listen.
      std::thread([theme, install] { (void)settings::InitStarship(theme, install); }).detach();
    } else {
      (void)settings::InitStarship(theme, install);
    }
  }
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

const agent::Registry& Server::AgentRegistry() const { return assistant_->Tools(); }
const agent::Registry& Server::ShellAgentRegistry() const { return shellAssistant_->Tools(); }

std::shared_ptr<const scanner::ScanResult> Server::Scan() {
  std::shared_future<std::shared_ptr<const scanner::ScanResult>> pending;
  {
    std::lock_guard lock(scanMu_);
    if (scanResult_) return scanResult_;
    pending = scanPending_;
  }
  // Waited for without the lock, so that a rescan can be stored meanwhile.
  auto scan = pending.valid() ? pending.get() : scanner::ScanSystem();
  std::lock_guard lock(scanMu_);
  if (!scanResult_) scanResult_ = std::move(scan);
  return scanResult_;
}

void Server::SetScan(std::shared_ptr<const scanner::ScanResult> scan) {
  std::lock_guard lock(scanMu_);
  scanResult_ = std::move(scan);
}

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

Server::fileStamp Server::stampOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
          static_cast<int64_t>(st.st_size), static_cast<uint64_t>(st.st_ino)};
}

void Server::reloadIfChangedLocked() {
  auto path = config::ConfigPath();
  if (!path) return;
  fileStamp now = stampOf(*path);
  // A file that is gone is written again by the next save; one that does not load is
  // written over by it, and not read again on every request until then.
  if (now.size < 0 || now == configStamp_) return;
  configStamp_ = now;
  auto loaded = config::Load();
  if (!loaded) return;
  std::unique_lock lock(configMu_);
  if (config_) config_ = std::move(*loaded);
}

void Server::RefreshConfig() {
  std::unique_lock writing(configWriteMu_, std::try_to_lock);
  if (!writing.owns_lock()) return;
  reloadIfChangedLocked();
}

Status Server::UpdateConfig(const std::function<Status(config::OrvexConfig&)>& change) {
  std::lock_guard writing(configWriteMu_);
  config::FileLock fileLock;  // no other writer between the reload and the save
  reloadIfChangedLocked();
  config::OrvexConfig next;
  {
    std::shared_lock lock(configMu_);
    if (!config_) return Error("no config");
    next = *config_;
  }
  ORVEX_CHECK(change(next));
  ORVEX_CHECK(config::Save(next));
  if (auto path = config::ConfigPath()) configStamp_ = stampOf(*path);
  std::unique_lock lock(configMu_);
  config_ = std::move(next);
  return Ok();
}

}  // namespace orvex::api
