// Probing a catalogue server: start it, speak MCP with it over stdio (newline-delimited
// JSON-RPC 2.0), list its tools, stop it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace orvex::mcp {

struct ProbeTool {
  std::string Name;
  std::string Description;
};
constexpr auto OrvexFields(const ProbeTool*) {
  using namespace orvex::rec;
  return std::make_tuple(field("name", &ProbeTool::Name),
                         field("description", &ProbeTool::Description));
}

struct ProbeResult {
  std::string Name;
  bool Ok = false;
  std::string ProtocolVersion;
  std::string ServerName;
  std::string ServerVersion;
  std::vector<ProbeTool> Tools;
  int64_t SchemaTokens = 0;  // estimated tokens of the tools' input schemas
  int64_t ElapsedMs = 0;
  std::string Error;
};
constexpr auto OrvexFields(const ProbeResult*) {
  using namespace orvex::rec;
  return std::make_tuple(
      field("name", &ProbeResult::Name), field("ok", &ProbeResult::Ok),
      field("protocol_version", &ProbeResult::ProtocolVersion),
      field("server_name", &ProbeResult::ServerName),
      field("server_version", &ProbeResult::ServerVersion), field("tools", &ProbeResult::Tools),
      field("schema_tokens", &ProbeResult::SchemaTokens),
      field("elapsed_ms", &ProbeResult::ElapsedMs), field("error", &ProbeResult::Error));
}

// The protocol revision offered in initialize.
inline constexpr std::string_view kProtocolVersion = "2025-06-18";

struct ProbeOptions {
  std::chrono::milliseconds timeout = std::chrono::seconds(20);  // the whole exchange
  size_t maxLine = size_t{4} << 20;                              // one message from the server
  size_t maxTotal = size_t{16} << 20;                            // everything it writes to stdout
  size_t maxPages = 100;                                         // tools/list pages followed
  std::stop_token stop{};  // ends the probe early (the client went away)
};

// The command and arguments of a server: the registry's entry, else the built-in one.
// Errors: "unknown MCP server: <name>".
struct ServerCommand {
  std::string Command;
  std::vector<std::string> Args;
  std::map<std::string, std::string> Env;
};
Result<ServerCommand> FindServerCommand(std::string_view name);

// Runs the server's command in a process group of its own and talks to it until the tools
// are listed, it fails, or the time is up; the group, and whatever else the server started
// (also in sessions of their own), is killed before returning. Failures are in the result
// (Ok false, Error), never thrown.
ProbeResult Probe(std::string_view name, const ProbeOptions& opts = {});
// The same with a command given directly.
ProbeResult ProbeCommand(std::string_view name, const ServerCommand& cmd,
                         const ProbeOptions& opts = {});

}  // namespace orvex::mcp
