#include "mcp/sessions.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "mcp/mcp_internal.h"

namespace orvex::mcp {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kTick = std::chrono::seconds(1);

// name, cut so that suffix still fits the providers' limit.
std::string withSuffix(const std::string& name, const std::string& suffix) {
  return name.substr(0, std::min(name.size(), kMaxToolName - suffix.size())) + suffix;
}

}  // namespace

ChatServers::ChatServers(SessionsOptions opts) : opts_(std::move(opts)) {
  housekeeper_ = std::thread([this] { housekeep(); });
}

ChatServers::~ChatServers() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  housekeeper_.join();
  std::vector<std::shared_ptr<serverClient>> servers;
  {
    std::lock_guard lock(mu_);
    servers.swap(servers_);
  }
  for (auto& s : servers) s->stop();
}

void ChatServers::housekeep() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    std::vector<std::shared_ptr<serverClient>> servers = servers_;
    lock.unlock();
    const auto now = Clock::now();
    for (auto& s : servers) s->tick(now);
    servers.clear();
    lock.lock();
    if (stopping_) break;
    wake_.wait_for(lock, kTick);
  }
}

void ChatServers::Configure(const std::vector<config::MCPServerEntry>& entries) {
  std::vector<std::shared_ptr<serverClient>> dropped;
  {
    std::lock_guard lock(mu_);
    std::vector<std::shared_ptr<serverClient>> next;
    for (const auto& e : entries) {
      if (!e.Enabled || e.Name.empty()) continue;
      ServerSpec spec = SpecOf(e);
      bool seen = false;
      for (const auto& n : next) seen = seen || n->spec().Name == e.Name;
      if (seen) continue;  // the first entry of a name counts
      std::shared_ptr<serverClient> found;
      for (auto& s : servers_) {
        if (s && s->spec().Name == e.Name) found = std::move(s);
      }
      if (found) {
        found->setSpec(std::move(spec));
      } else {
        found = std::make_shared<serverClient>(std::move(spec), [this] { wake_.notify_all(); });
      }
      next.push_back(std::move(found));
    }
    for (auto& s : servers_) {
      if (s) dropped.push_back(std::move(s));
    }
    servers_ = std::move(next);
    boundGeneration_ = ~uint64_t{0};
  }
  for (auto& s : dropped) s->stop();
  wake_.notify_all();
}

std::shared_ptr<serverClient> ChatServers::find(std::string_view name) const {
  std::lock_guard lock(mu_);
  for (const auto& s : servers_) {
    if (s->spec().Name == name) return s;
  }
  return nullptr;
}

void ChatServers::rebindLocked() const {
  uint64_t generation = servers_.size();
  std::vector<serverClient::view> views;
  views.reserve(servers_.size());
  for (const auto& s : servers_) {
    views.push_back(s->snapshot());
    generation = generation * 1000003 + views.back().generation;
  }
  if (generation == boundGeneration_) return;
  bound_.clear();
  for (size_t i = 0; i < servers_.size(); ++i) {
    const std::string server = servers_[i]->spec().Name;
    for (const auto& t : views[i].tools) {
      std::string name = fitToolName(server, t.name);
      if (opts_.Reserved.contains(name) || bound_.contains(name)) {
        std::string base = name;
        for (int n = 2; opts_.Reserved.contains(name) || bound_.contains(name); ++n) {
          name = withSuffix(base, fmt::format("_{}", n));
        }
      }
      bound_.emplace(name, binding{server, t.name});
    }
  }
  boundGeneration_ = generation;
}

std::vector<agent::ToolDefinition> ChatServers::Tools() const {
  std::vector<std::shared_ptr<serverClient>> servers;
  {
    std::lock_guard lock(mu_);
    servers = servers_;
  }
  // The servers that never listed their tools start now, side by side.
  std::vector<std::thread> starts;
  for (const auto& s : servers) {
    auto v = s->snapshot();
    if (!v.listed && v.status != "failed") {
      starts.emplace_back([s] { (void)s->ensureStarted(); });
    }
  }
  for (auto& t : starts) t.join();

  std::vector<agent::ToolDefinition> out;
  std::lock_guard lock(mu_);
  rebindLocked();
  for (const auto& s : servers_) {
    const std::string server = s->spec().Name;
    auto v = s->snapshot();
    for (const auto& [name, b] : bound_) {
      if (b.server != server) continue;
      for (const auto& t : v.tools) {
        if (t.name == b.tool) {
          out.push_back(definition(name, b, {name, t.name, t.description, {}}, t.schema));
        }
      }
    }
  }
  return out;
}

std::optional<agent::ToolDefinition> ChatServers::Find(std::string_view name) const {
  std::lock_guard lock(mu_);
  rebindLocked();
  auto it = bound_.find(name);
  if (it == bound_.end()) return std::nullopt;
  for (const auto& s : servers_) {
    if (s->spec().Name != it->second.server) continue;
    for (const auto& t : s->snapshot().tools) {
      if (t.name == it->second.tool) {
        return definition(it->first, it->second, {it->first, t.name, t.description, {}},
                          t.schema);
      }
    }
  }
  return std::nullopt;
}

agent::ToolDefinition ChatServers::definition(const std::string& name, const binding& b,
                                              const ChatTool& t,
                                              const std::string& schema) const {
  agent::ToolDefinition def;
  def.Name = name;
  def.Description = t.Description;
  def.Params = schema;
  def.Handler = [this, b](const agent::ToolContext& ctx,
                          std::string_view args) -> Result<agent::ToolResponse> {
    agent::ToolResponse resp;
    resp.Meta["mcp_server"] = b.server;
    resp.Meta["mcp_tool"] = b.tool;
    auto r = Call(b.server, b.tool, args, ctx.stop);
    if (!r) {
      resp.Content = r.error().message();
      resp.IsError = true;
      return resp;
    }
    resp.Content = std::move(r->Text);
    resp.IsError = r->IsError;
    if (!r->Images.empty()) resp.Meta["images"] = strings::Join(r->Images, "\n");
    return resp;
  };
  return def;
}

Result<CallResult> ChatServers::Call(std::string_view server, std::string_view tool,
                                     std::string_view args, std::stop_token stop) const {
  auto s = find(server);
  if (!s) return NotFound(fmt::format("MCP server {} is not enabled", Quote(server)));
  json::Json params = json::Json::object();
  if (!strings::TrimSpace(args).empty()) {
    auto parsed = json::Parse(args);
    if (!parsed) return Invalid("invalid arguments: " + parsed.error().message());
    if (!parsed->is_null()) params = std::move(*parsed);
    if (!params.is_object()) return Invalid("invalid arguments: not a JSON object");
  }
  ORVEX_TRY(json::Json result, s->callTool(tool, std::move(params), stop));
  if (!result.is_object()) return Error("tools/call: the result is not an object");
  return convertResult(result, opts_.SaveImage);
}

Status ChatServers::Restart(std::string_view name) {
  auto s = find(name);
  if (!s) return NotFound(fmt::format("MCP server {} is not enabled", Quote(name)));
  s->restart();
  return s->ensureStarted();
}

std::vector<ServerState> ChatServers::States() const {
  std::lock_guard lock(mu_);
  rebindLocked();
  std::vector<ServerState> out;
  for (const auto& s : servers_) {
    const std::string server = s->spec().Name;
    auto v = s->snapshot();
    ServerState st;
    st.Name = server;
    st.Enabled = true;
    st.Status = v.status;
    st.Error = v.error;
    st.Stderr = v.stderrTail;
    st.LeftOut = v.leftOut;
    st.RunningCalls = v.running;
    st.Starts = v.starts;
    for (const auto& t : v.tools) {
      for (const auto& [name, b] : bound_) {
        if (b.server != server || b.tool != t.name) continue;
        std::string note;
        if (name != fitToolName(server, t.name)) {
          note = "renamed: " + fitToolName(server, t.name) + " is taken";
        } else if (name != std::string(kToolPrefix) + server + "__" + t.name) {
          note = "name fitted to the providers' rules";
        }
        st.Tools.push_back({name, t.name, t.description, note});
      }
    }
    out.push_back(std::move(st));
  }
  return out;
}

int64_t ChatServers::RunningCalls() const {
  std::lock_guard lock(mu_);
  int64_t n = 0;
  for (const auto& s : servers_) n += s->snapshot().running;
  return n;
}

}  // namespace orvex::mcp
