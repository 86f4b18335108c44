#include "api/tool_handlers.h"

#include "api/server.h"
#include "chat/conversation_store.h"

namespace orvex::api {

void Server::handleToolCall(const http::Request& r, http::ResponseWriter& w) {
  if (r.method() != "POST") return writeError(w, "POST only", 405);
  auto req = json::Decode<ToolCallRequest>(r.body());
  if (!req) return writeError(w, req.error().message(), 400);
  if (req->Tool.empty()) return writeError(w, "tool is required", 400);
  // Runs to the tool's own time limit even when the browser goes away.
  agent::ToolInvocation inv{chat::newMessageID(), req->Tool, req->Args};
  ToolResult out;
  out.Success = true;
  out.Tool = req->Tool;
  out.Result = agentRegistry_.Execute(agent::ToolContext{}, inv);
  writeJSON(w, json::ToJson(out));
}

void Server::handleToolList(const http::Request& r, http::ResponseWriter& w) {
  if (r.method() != "GET") return writeError(w, "GET only", 405);
  json::Json tools = json::Json::array();
  for (const auto& def : agentRegistry_.All()) {
    auto params = json::Parse(def.Params);
    tools.push_back(json::Json{{"name", def.Name},
                               {"description", def.Description},
                               {"parameters", params ? *params : json::Json::object()}});
  }
  writeJSON(w, json::Json{{"count", tools.size()}, {"tools", tools}});
}

}  // namespace orvex::api
