// Direct tool calls from the console: list the chat tools and run one of them.
#pragma once

#include <optional>
#include <string>

#include "agent/registry.h"
#include "base/json.h"

namespace orvex::api {

// Body of POST /api/tool/call.
struct ToolCallRequest {
  std::string Tool;
  json::Raw Args;  // passed on unchanged
};
constexpr auto OrvexFields(const ToolCallRequest*) {
  using namespace orvex::rec;
  return std::make_tuple(field("tool", &ToolCallRequest::Tool),
                         field("args", &ToolCallRequest::Args));
}

// Answer of POST /api/tool/call.
struct ToolResult {
  bool Success = false;
  std::string Tool;
  std::optional<agent::ToolResponse> Result;
  std::string Error;
};
constexpr auto OrvexFields(const ToolResult*) {
  using namespace orvex::rec;
  return std::make_tuple(field("success", &ToolResult::Success), field("tool", &ToolResult::Tool),
                         field("result", &ToolResult::Result, kOmitEmpty),
                         field("error", &ToolResult::Error, kOmitEmpty));
}

}  // namespace orvex::api
