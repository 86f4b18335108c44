// orvex as an MCP client for its own assistants: one long-lived session per server chosen in
// config.yaml's mcp_servers, shared by every conversation, and the tools it lists.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "config/config.h"

namespace orvex::mcp {

// Requests in flight on one server; more wait for a place.
inline constexpr size_t kMaxInFlight = 4;
// Tools of one server that reach the model; the rest are listed as left out.
inline constexpr size_t kMaxServerTools = 128;
// What a tool's description and input schema may take.
inline constexpr size_t kMaxToolDescription = 1024;
inline constexpr size_t kMaxToolSchema = 32 << 10;
inline constexpr int kMaxSchemaDepth = 32;
// The text of a call's result, as other tools bound theirs.
inline constexpr size_t kMaxResultText = 10000;
// One message of a server's; past it the session is closed.
inline constexpr size_t kMaxServerMessage = size_t{8} << 20;
// Crashes (or failed starts) within kFailureWindow that mark a server failed until Restart.
inline constexpr int kMaxFailures = 3;
inline constexpr std::chrono::minutes kFailureWindow{5};
inline constexpr std::chrono::minutes kDefaultIdle{10};
inline constexpr std::chrono::seconds kDefaultCallTimeout{60};
inline constexpr std::chrono::seconds kDefaultInitTimeout{20};
// tools/list pages followed.
inline constexpr size_t kMaxToolPages = 1000;
// Model-side names: "mcp__<server>__<tool>".
inline constexpr std::string_view kToolPrefix = "mcp__";
inline constexpr size_t kMaxToolName = 64;

// One tool as the model sees it.
struct ChatTool {
  std::string Name;    // mcp__<server>__<tool>, fitted to the providers' rules
  std::string Tool;    // the server's own name
  std::string Description;
  std::string Note;    // why the name differs from the plain form, when it does
};
constexpr auto OrvexFields(const ChatTool*) {
  using namespace orvex::rec;
  return std::make_tuple(field("name", &ChatTool::Name), field("tool", &ChatTool::Tool),
                         field("description", &ChatTool::Description),
                         field("note", &ChatTool::Note, kOmitEmpty));
}

struct LeftOutTool {
  std::string Tool;
  std::string Reason;
};
constexpr auto OrvexFields(const LeftOutTool*) {
  using namespace orvex::rec;
  return std::make_tuple(field("tool", &LeftOutTool::Tool), field("reason", &LeftOutTool::Reason));
}

// What the Config → MCP panel shows of one server.
struct ServerState {
  std::string Name;
  bool Enabled = false;
  std::string Status;  // "stopped", "starting", "running", "failed"
  std::string Error;   // the last failure, while it stands
  std::string Stderr;  // the end of what the server wrote to stderr
  std::vector<ChatTool> Tools;
  std::vector<LeftOutTool> LeftOut;
  int64_t RunningCalls = 0;
  int64_t Starts = 0;
};
constexpr auto OrvexFields(const ServerState*) {
  using namespace orvex::rec;
  using S = ServerState;
  return std::make_tuple(field("name", &S::Name), field("enabled", &S::Enabled),
                         field("status", &S::Status), field("error", &S::Error, kOmitEmpty),
                         field("stderr", &S::Stderr, kOmitEmpty), field("tools", &S::Tools),
                         field("left_out", &S::LeftOut), field("running_calls", &S::RunningCalls),
                         field("starts", &S::Starts));
}

// Keeps an image of a result (its MIME type and Base64 data) and gives the stored name.
using ImageSaver =
    std::function<Result<std::string>(std::string_view mimeType, std::string_view base64)>;

// The result of one tools/call as the model and the tool block get it.
struct CallResult {
  std::string Text;
  bool IsError = false;
  std::vector<std::string> Images;  // stored names
};

// What a server is started with.
struct ServerSpec {
  std::string Name;
  std::string Command;
  std::vector<std::string> Args;
  std::map<std::string, std::string> Env;  // plain and secret values together
  std::chrono::milliseconds Idle = kDefaultIdle;
  std::chrono::milliseconds CallTimeout = kDefaultCallTimeout;
  std::chrono::milliseconds InitTimeout = kDefaultInitTimeout;
  bool StartAtLaunch = false;
  bool operator==(const ServerSpec&) const = default;
};
ServerSpec SpecOf(const config::MCPServerEntry& e);

}  // namespace orvex::mcp
