// Bodies of the requests whose records belong to the API itself (the others are the
// features' own: chat::ChatRequest, chat::ShellChatRequest, config::SSHConnection).
#pragma once

#include <string>

#include "base/json.h"

namespace orvex::api {

// Body of POST /api/tool/call.
struct toolCallRequest {
  std::string Tool;
  json::Raw Args;  // passed on unchanged; absent or null when there are none
};
constexpr auto OrvexFields(const toolCallRequest*) {
  using namespace orvex::rec;
  return std::make_tuple(field("tool", &toolCallRequest::Tool),
                         field("args", &toolCallRequest::Args));
}

// Body of POST /api/terminal.
struct terminalRequest {
  std::string Command;
  std::string Cwd;
};
constexpr auto OrvexFields(const terminalRequest*) {
  using namespace orvex::rec;
  using T = terminalRequest;
  return std::make_tuple(field("command", &T::Command), field("cwd", &T::Cwd));
}

}  // namespace orvex::api
