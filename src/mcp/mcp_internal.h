// What only the module and its tests use.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "base/jsonrpc.h"
#include "mcp/client.h"
#include "mcp/mcp.h"

namespace orvex::mcp {

// Reads and checks a registry file (size cap, YAML, updated_at).
Result<Registry> readRegistryFile(const std::string& path);

// Editors' files and the Crush configuration beyond this are not read.
inline constexpr size_t kMaxEditorFileBytes = 16u << 20;
// Reads a whole regular file of at most kMaxEditorFileBytes; anything else (a FIFO would
// block the read) is an error that carries ENOENT when the path does not exist.
Result<std::string> readRegularFile(const std::string& path);

// Forgets the loaded registry, so that the next LoadRegistry reads the file again.
void resetRegistry();

// One server entry written into an editor's file.
struct mcpEntry {
  std::string name;
  std::string cmd;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
};

// The entries every writer starts from: filesystem (on <home>/projects), fetch, memory.
std::vector<mcpEntry> getCoreEntries(const std::string& home);
// The two MiniMax entries per provider named exactly "minimax" with a key.
std::vector<mcpEntry> getMiniMaxEntries(const config::OrvexConfig* cfg);


// ---- the assistants' MCP client (client.cpp) ----

// "mcp__<server>__<tool>" with every byte outside [A-Za-z0-9_-] made '_'; past kMaxToolName
// bytes it is cut and ends with '_' and 8 hex digits of a hash of the whole name, so that
// two long names stay apart.
std::string fitToolName(std::string_view server, std::string_view tool);
// Why an input schema cannot go to the model (empty when it can): not an object, a "type"
// other than "object", larger than kMaxToolSchema encoded, nested deeper than
// kMaxSchemaDepth.
std::string schemaRefusal(const json::Json& schema);
// The first n bytes of text, cut on a character boundary, made valid UTF-8.
std::string boundText(std::string_view text, size_t n);
// A tools/call result for the model: text parts, stored images, resource links as text,
// isError; the text bounded by kMaxResultText.
CallResult convertResult(const json::Json& result, const ImageSaver& save);

// A listed tool that may go to the model.
struct listedTool {
  std::string name;
  std::string description;  // bounded
  std::string schema;       // compact JSON
};

// One server and its session. Thread-safe; several calls share the session, at most
// kMaxInFlight at once.
class serverClient {
 public:
  // onChange is called (without locks of ours held) when the tool list changed or is stale.
  serverClient(ServerSpec spec, std::function<void()> onChange);
  ~serverClient();
  serverClient(const serverClient&) = delete;
  serverClient& operator=(const serverClient&) = delete;

  ServerSpec spec() const;
  // A changed spec takes effect at the next start: the running session is stopped.
  void setSpec(ServerSpec spec);

  // Starts the session unless it runs: initialize, initialized, tools/list. A server that
  // failed kMaxFailures times in kFailureWindow is refused until restart().
  Status ensureStarted(std::stop_token stop = {});
  // tools/call with the call time limit; a stop or the time limit sends
  // notifications/cancelled. A server that ends during the call fails the call; the next
  // one starts it again.
  Result<json::Json> callTool(std::string_view tool, json::Json args, std::stop_token stop);
  // Kills the session (its process group) and waits for nothing else.
  void stop();
  // stop() and the failures forgotten.
  void restart();
  // Housekeeping: stops the session when idle past its time, notes a crash seen while
  // idle, refreshes a stale tool list, starts a server that asks to start at launch.
  void tick(std::chrono::steady_clock::time_point now);

  struct view {
    std::string status;
    std::string error;
    std::string stderrTail;
    std::vector<listedTool> tools;
    std::vector<LeftOutTool> leftOut;
    int64_t running = 0;
    int64_t starts = 0;
    bool listed = false;  // a tool list was ever had
    uint64_t generation = 0;
  };
  view snapshot() const;
  // The pid of the running server, -1 when none (for tests).
  pid_t pid() const;

 private:
  using Clock = std::chrono::steady_clock;
  Result<std::shared_ptr<jsonrpc::Session>> launch(const ServerSpec& spec, std::stop_token stop);
  Status listTools(jsonrpc::Session& s, Clock::time_point deadline, std::stop_token stop,
                   std::vector<listedTool>& tools, std::vector<LeftOutTool>& leftOut);
  void refresh();
  // Under mu_: the session ended with err; counts a failure. Gives the session detached,
  // to be dropped once mu_ is released (its reader thread takes mu_).
  std::shared_ptr<jsonrpc::Session> crashedLocked(const std::shared_ptr<jsonrpc::Session>& s, const Error& err);
  void noteFailureLocked(const Error& err);
  std::shared_ptr<jsonrpc::Session> detachLocked();
  Error describe(jsonrpc::Session& s, const Error& err, std::string_view what,
                 std::chrono::milliseconds limit) const;

  std::function<void()> onChange_;
  std::mutex startMu_;  // one start at a time

  mutable std::mutex mu_;  // guards what follows
  std::condition_variable_any slots_;
  ServerSpec spec_;
  bool specChanged_ = false;
  std::shared_ptr<jsonrpc::Session> session_;
  std::string status_ = "stopped";
  std::optional<Error> error_;
  std::string stderr_;
  std::deque<Clock::time_point> failures_;
  std::vector<listedTool> tools_;
  std::vector<LeftOutTool> leftOut_;
  bool listed_ = false;
  bool stale_ = false;
  bool launched_ = false;  // started at least once since construction or restart
  int64_t inFlight_ = 0;
  int64_t starts_ = 0;
  uint64_t generation_ = 0;
  Clock::time_point lastUse_{};
};

}  // namespace orvex::mcp
