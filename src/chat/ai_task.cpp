#include "chat/ai_task.h"

#include <cmath>
#include <condition_variable>
#include <initializer_list>
#include <mutex>
#include <stop_token>
#include <thread>

#include "base/strings.h"
#include "chat/chat_internal.h"
#include "chat/engine.h"
#include "chat/prompts.h"
#include "platform/target.h"

namespace orvex::chat {
namespace {

// text with each "%s" in turn replaced by the next value.
std::string fillIn(std::string_view text, std::initializer_list<std::string_view> values) {
  std::string out;
  auto value = values.begin();
  for (std::size_t at; value != values.end() && (at = text.find("%s")) != std::string::npos;
       ++value) {
    out.append(text.substr(0, at));
    out.append(*value);
    text.remove_prefix(at + 2);
  }
  out.append(text);
  return out;
}

// Numbers as the double they read as, whole ones without a fraction: a model's 1.0 and 1
// are the same answer.
void numbersAsDoubles(json::Json& v) {
  if (v.is_structured()) {
    for (auto& child : v) numbersAsDoubles(child);
  } else if (v.is_number()) {
    double d = v.get<double>();
    if (std::isfinite(d) && std::floor(d) == d && std::fabs(d) < 9.007199254740992e15) {
      v = static_cast<int64_t>(d);
    } else {
      v = d;
    }
  }
}

// Asks a stop of source once after has passed, unless it is destroyed before.
class deadlineTimer {
 public:
  deadlineTimer(std::stop_source source, std::chrono::milliseconds after)
      : thread_([source, after](std::stop_token ended) mutable {
          std::mutex mu;
          std::condition_variable_any cv;
          std::unique_lock lock(mu);
          cv.wait_for(lock, ended, after, [] { return false; });
          if (!ended.stop_requested()) source.request_stop();
        }) {}

 private:
  std::jthread thread_;  // its destructor ends the wait and joins
};

}  // namespace

Status CheckAITaskRequest(const AITaskRequest& req) {
  if (req.Task.empty()) return Invalid("task is required");
  return Ok();
}

std::string aiTaskPrompt(const AITaskRequest& req) {
  if (req.Task == "check_tools") return std::string(prompts::kCheckTools);
  if (req.Task == "update_tool") return strings::ReplaceAll(prompts::kUpdateTool, "%s", req.Tool);
  if (req.Task == "install_tool") {
    return strings::ReplaceAll(prompts::kInstallTool, "%s", req.Tool);
  }
  return req.Task;
}

std::string aiTaskSystemPrompt(timeutil::Clock::time_point now) {
  return fillIn(prompts::kAiTaskSystem, {platform::kTargetOS, platform::kTargetArch,
                                         timeutil::FormatLocal(now, "%Y-%m-%d")});
}

json::Json parseAIJSONResponse(std::string_view text) {
  constexpr std::string_view kFence = "```";
  std::string_view body = text;
  // What follows the opener that ends at `from`, up to the next fence.
  auto block = [&](std::size_t from) {
    std::string_view rest = text.substr(from);
    return rest.substr(0, rest.find(kFence));
  };
  if (auto at = text.find("```json"); at != std::string_view::npos) {
    body = block(at + 7);
  } else if (auto fence = text.find(kFence); fence != std::string_view::npos) {
    body = block(fence + kFence.size());
  }
  std::string candidate = strings::TrimSpace(body);
  auto open = candidate.find('{');
  auto close = candidate.rfind('}');
  if (open != std::string::npos && close != std::string::npos && open < close) {
    candidate = candidate.substr(open, close - open + 1);
  }
  if (auto parsed = json::Parse(candidate)) {
    numbersAsDoubles(*parsed);
    return std::move(*parsed);
  }
  return json::Json{{"error", "failed to parse AI response as JSON"}, {"raw", std::string(text)}};
}

Result<AITaskResult> RunAITask(const config::OrvexConfig& cfg, const AITaskRequest& req,
                               const AITaskSetup& setup) {
  ORVEX_CHECK(CheckAITaskRequest(req));
  auto client = NewModelClient(cfg, setup.ModelTimeout);
  if (!client) return Wrap(client.error(), "AI not available").As(ErrorKind::kUnavailable);
  client->SetSystemPrompt(aiTaskSystemPrompt(timeutil::Clock::now()));
  client->SetTools(setup.ToolsJSON);

  ChatEngine engine(*client, *setup.Tools, setup.ToolsJSON);
  std::stop_source stop;
  deadlineTimer timer(stop, setup.Deadline);
  std::vector<orchestrator::Message> messages;
  messages.push_back({.Role = "user", .Content = orchestrator::TextContent(aiTaskPrompt(req))});
  auto raw = engine.RunNonStream(agent::ToolContext{stop.get_token()}, std::move(messages));
  if (!raw) return Wrap(raw.error(), "AI task failed").As(ErrorKind::kInternal);
  if (setup.Usage) setup.Usage(engine.ProviderName(), engine.TotalTokens());
  AITaskResult out;
  out.Raw = std::move(*raw);
  out.Result = parseAIJSONResponse(out.Raw);
  out.Tokens = engine.TotalTokens();
  return out;
}

}  // namespace orvex::chat
