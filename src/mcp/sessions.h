// The MCP servers chosen for orvex's assistants while the server runs: their sessions, the
// tools they give the model (a tool source of the assistants' registries) and the panel's
// view of them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/registry.h"
#include "base/error.h"
#include "config/config.h"
#include "mcp/client.h"

namespace orvex::mcp {

class serverClient;

struct SessionsOptions {
  ImageSaver SaveImage;
  // Names the model already knows (the built-in tools): an MCP tool never takes one.
  std::set<std::string> Reserved;
};

// Thread-safe. Destroying it stops every server (their process groups killed and reaped).
class ChatServers final : public agent::ToolSource {
 public:
  explicit ChatServers(SessionsOptions opts);
  ~ChatServers() override;
  ChatServers(const ChatServers&) = delete;
  ChatServers& operator=(const ChatServers&) = delete;

  // Takes the enabled entries of mcp_servers: new ones are added (started now when they
  // ask to be), changed ones restarted at their next use, disabled and removed ones stopped.
  void Configure(const std::vector<config::MCPServerEntry>& entries);

  // agent::ToolSource. Tools starts the enabled servers that have never listed their tools
  // (all at once, each within its start time limit); a server stopped when idle offers the
  // tools it listed last and is started again by the next call.
  std::vector<agent::ToolDefinition> Tools() const override;
  std::optional<agent::ToolDefinition> Find(std::string_view name) const override;

  // Runs tools/call on the server, starting it when needed.
  Result<CallResult> Call(std::string_view server, std::string_view tool, std::string_view args,
                          std::stop_token stop) const;

  // Stops the server and forgets its failures; it starts again now.
  Status Restart(std::string_view name);
  // The enabled servers in mcp_servers order.
  std::vector<ServerState> States() const;
  // Calls in flight on every server.
  int64_t RunningCalls() const;

 private:
  struct binding {
    std::string server;
    std::string tool;
  };
  void housekeep();
  // Under mu_: the model names of every server's tools, rebuilt when a list changed.
  void rebindLocked() const;
  std::shared_ptr<serverClient> find(std::string_view name) const;
  agent::ToolDefinition definition(const std::string& name, const binding& b,
                                   const ChatTool& t, const std::string& schema) const;

  SessionsOptions opts_;

  mutable std::mutex mu_;  // guards what follows
  std::vector<std::shared_ptr<serverClient>> servers_;  // mcp_servers order
  mutable uint64_t boundGeneration_ = ~uint64_t{0};
  mutable std::map<std::string, binding, std::less<>> bound_;
  bool stopping_ = false;
  std::condition_variable wake_;

  std::thread housekeeper_;
};

}  // namespace orvex::mcp
