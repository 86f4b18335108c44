// Direct tool calls from the console: list the chat tools and run one of them.
#include <optional>
#include <string>

#include "agent/registry.h"
#include "api/handlers.h"
#include "api/requests.h"
#include "api/server.h"
#include "chat/conversation_store.h"

namespace orvex::api {

namespace {

// Answer of POST /api/tool/call.
struct toolResult {
  bool Success = false;
  std::string Tool;
  std::optional<agent::ToolResponse> Result;
  std::string Error;
};
constexpr auto OrvexFields(const toolResult*) {
  using namespace orvex::rec;
  return std::make_tuple(field("success", &toolResult::Success), field("tool", &toolResult::Tool),
                         field("result", &toolResult::Result, kOmitEmpty),
                         field("error", &toolResult::Error, kOmitEmpty));
}

}  // namespace

void handleToolCall(Server& s, const http::Request& r, http::ResponseWriter& w) {
  auto req = decodeBody<toolCallRequest>(r, w);
  if (!req) return;
  if (req->Tool.empty()) return writeError(w, Invalid("tool is required"));
  // No arguments is an empty object: the tool itself says what it misses.
  if (req->Args.empty()) req->Args.text = "{}";
  // The tool is asked to stop once the client has gone away.
  agent::ToolInvocation inv{chat::newMessageID(), req->Tool, req->Args};
  toolResult out;
  out.Success = true;
  out.Tool = req->Tool;
  runWatchingClient(w, [&](std::stop_token stop) {
    out.Result = s.DirectTools().Execute(agent::ToolContext{std::move(stop)}, inv);
  });
  writeJSON(w, out);
}

void handleToolList(Server& s, const http::Request&, http::ResponseWriter& w) {
  json::Json tools = json::Json::array();
  for (const auto& def : s.AgentRegistry().All()) {
    auto params = json::Parse(def.Params);
    tools.push_back(json::Json{{"name", def.Name},
                               {"description", def.Description},
                               {"parameters", params ? *params : json::Json::object()}});
  }
  writeJSON(w, json::Json{{"count", tools.size()}, {"tools", tools}});
}

}  // namespace orvex::api
