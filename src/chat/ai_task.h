// One-shot system-administration tasks: the model works with the terminal tool alone and
// answers JSON, which is read back out of its answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "agent/registry.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timeutil.h"
#include "chat/turn.h"
#include "config/config.h"

namespace orvex::chat {

// Body of POST /api/ai/task.
struct AITaskRequest {
  std::string Task;  // "check_tools", "update_tool", "install_tool", or the task itself
  std::string Tool;  // the tool of update_tool and install_tool
};
constexpr auto OrvexFields(const AITaskRequest*) {
  using namespace orvex::rec;
  return std::make_tuple(field("task", &AITaskRequest::Task), field("tool", &AITaskRequest::Tool));
}

// How long the tools of one task may run in all: a command still running then is stopped.
inline constexpr std::chrono::seconds kAITaskDeadline{180};

// "task is required" (kInvalid).
Status CheckAITaskRequest(const AITaskRequest& req);

// The user message of a task.
std::string aiTaskPrompt(const AITaskRequest& req);
// The system prompt, with the build's OS and architecture and the local date of now.
std::string aiTaskSystemPrompt(timeutil::Clock::time_point now);

struct AITaskResult {
  std::string Raw;     // the model's final text
  json::Json Result;   // parseAIJSONResponse(Raw)
  int64_t Tokens = 0;  // reported over the task's model calls
};

// What a task runs with.
struct AITaskSetup {
  const agent::Registry* Tools = nullptr;  // the shell registry
  json::Raw ToolsJSON;
  UsageRecorder Usage;  // told the provider that answered and the tokens
  std::chrono::milliseconds ModelTimeout = orchestrator::kRequestTimeout;
  std::chrono::milliseconds Deadline = kAITaskDeadline;
};

// Runs the task with cfg's active provider. Errors: "AI not available: <cause>"
// (kUnavailable), "AI task failed: <cause>" (kInternal). An answer that is not JSON is no
// error: Result then holds the error object.
Result<AITaskResult> RunAITask(const config::OrvexConfig& cfg, const AITaskRequest& req,
                               const AITaskSetup& setup);

}  // namespace orvex::chat
