#include "workflow/planner.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/strings.h"
#include "workflow/prompts.h"
#include "workflow/workflow_internal.h"

namespace orvex::workflow {
namespace {

constexpr std::string_view kGoalMark = "{{goal}}";
constexpr std::size_t kNameRunes = 30;

}  // namespace

std::string_view plannerSystemPrompt() { return prompts::kPlannerSystem; }

std::string planUserMessage(std::string_view goal) {
  std::string_view tpl = prompts::kPlannerUser;
  std::size_t at = tpl.find(kGoalMark);
  // The goal goes in as written, quotes and all.
  std::string out(tpl.substr(0, at));
  out += goal;
  out += tpl.substr(at + kGoalMark.size());
  return out;
}

std::string PlanName(std::string_view goal) {
  std::size_t end = 0;
  for (std::size_t n = 0; n < kNameRunes && end < goal.size(); ++n) {
    std::size_t w = 0;
    strings::DecodeRune(goal.substr(end), &w);
    end += w;
  }
  return "Plan: " + std::string(goal.substr(0, end));
}

Result<std::vector<Step>> parsePlanResponse(std::string_view text) {
  const std::string answer = strings::TrimSpace(text);
  std::string content = answer;
  if (strings::HasPrefix(content, "```")) {
    // Only an answer that begins with the fence is unwrapped; prose before it is left.
    std::vector<std::string> lines = strings::Split(content, "\n");
    std::vector<std::string> kept;
    for (std::size_t i = 1; i < lines.size(); ++i) {
      if (strings::HasPrefix(lines[i], "```")) break;
      kept.push_back(std::move(lines[i]));
    }
    content = strings::Join(kept, "\n");
  }
  auto parseError = [&](std::string_view why) {
    return Errorf("failed to parse plan JSON: {}\nContent: {}", why, answer);
  };
  auto doc = json::Parse(content);
  if (!doc) return parseError(doc.error().message());
  if (doc->is_null()) return std::vector<Step>{};
  if (!doc->is_array()) {
    return parseError(fmt::format("cannot unmarshal {} into a list of steps",
                                  json::detail::TypeName(*doc)));
  }
  if (doc->size() > kMaxSteps) {
    return Errorf(ErrorKind::kTooLarge, "plan has {} steps (limit {})", doc->size(), kMaxSteps);
  }
  std::vector<Step> steps;
  steps.reserve(doc->size());
  for (std::size_t i = 0; i < doc->size(); ++i) {
    const json::Json& el = (*doc)[i];
    if (!el.is_object() && !el.is_null()) {
      return parseError(fmt::format("cannot unmarshal {} into a step object",
                                    json::detail::TypeName(el)));
    }
    Step s;
    s.ID = fmt::format("step-{}", i);
    s.Status = kPending;
    s.Name = fmt::format("Step {}", i + 1);
    if (el.is_null()) {
      steps.push_back(std::move(s));
      continue;
    }
    if (auto it = el.find("name"); it != el.end() && it->is_string()) s.Name = it->get<std::string>();
    if (auto it = el.find("tool"); it != el.end() && it->is_string()) {
      s.Tool = it->get<std::string>();
      s.Type = kToolCall;
    }
    // Keys come out sorted: the plan is read into a map.
    if (auto it = el.find("args"); it != el.end() && it->is_object()) {
      s.Args.text = json::Encode(*it, json::kCompact);
    }
    if (auto it = el.find("type"); it != el.end() && it->is_string()) {
      const auto& type = it->get_ref<const std::string&>();
      if (type == kApproval) {
        s.Type = kApproval;
      } else if (type == kCondition) {
        s.Type = kCondition;
        if (auto c = el.find("condition"); c != el.end() && c->is_string()) {
          s.Condition = c->get<std::string>();
        }
      } else {
        s.Type = kToolCall;
      }
    }
    // A plan may say what waits for what: a list of earlier step ids ("step-<i>").
    if (auto it = el.find("depends_on"); it != el.end() && it->is_array() &&
        std::all_of(it->begin(), it->end(), [](const json::Json& d) { return d.is_string(); })) {
      for (const auto& d : *it) s.DependsOn.push_back(d.get<std::string>());
    }
    steps.push_back(std::move(s));
  }
  return steps;
}

Result<Planner> NewPlanner(const config::OrvexConfig& cfg) {
  auto client = orchestrator::New(cfg);
  if (!client) return client.error().As(ErrorKind::kUnavailable);
  client->SetSystemPrompt(std::string(plannerSystemPrompt()));
  return Planner(std::move(*client));
}

Result<std::vector<Step>> Planner::GeneratePlan(std::string_view goal) {
  orchestrator::Message user;
  user.Role = "user";
  user.Content = orchestrator::TextContent(planUserMessage(goal));
  ORVEX_TRY(orchestrator::ChatResponse resp, orchestrator_.SendWithTools({user}));
  if (resp.Choices.empty() || resp.Choices.front().Message.Content.empty()) {
    return Error(std::string(kNoPlanText));
  }
  ORVEX_TRY(std::vector<Step> steps, parsePlanResponse(resp.Choices.front().Message.Content));
  // An empty plan would make a workflow that does nothing.
  if (steps.empty()) return Error(std::string(kNoPlanText));
  return steps;
}

}  // namespace orvex::workflow
