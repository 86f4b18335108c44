#include "workflow/planner.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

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

namespace {

// The text inside a code fence that opens the answer (the fence line, json or not, is
// dropped; the block ends at the next fence line, or at the end); the text itself otherwise.
std::string unfence(const std::string& text) {
  if (!strings::HasPrefix(text, "```")) return text;
  std::vector<std::string> lines = strings::Split(text, "\n");
  std::vector<std::string> kept;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (strings::HasPrefix(lines[i], "```")) break;
    kept.push_back(std::move(lines[i]));
  }
  return strings::Join(kept, "\n");
}

bool isPlanArray(const json::Json& doc) {
  return doc.is_array() && std::all_of(doc.begin(), doc.end(), [](const json::Json& el) {
           return el.is_object() || el.is_null();
         });
}

// The end of the JSON array that opens at text[at] ('['): the index after its closing
// bracket, found by counting brackets outside strings; npos when it does not close.
std::size_t arrayEnd(std::string_view text, std::size_t at) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = at; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      if (--depth == 0) return c == ']' ? i + 1 : std::string_view::npos;
    }
  }
  return std::string_view::npos;
}

// A plan wrapped in what reasoning models write around it: <think> blocks, prose before or
// after, a fence further down. The first JSON array of objects found in the answer without
// its reasoning.
std::optional<json::Json> findPlanArray(std::string_view answer) {
  const std::string text = orchestrator::CleanAIResponse(answer);
  if (auto doc = json::Parse(unfence(text)); doc && (doc->is_null() || isPlanArray(*doc))) {
    return std::move(*doc);
  }
  // Every "[" is a candidate start; a long answer of brackets is not searched to its end.
  constexpr int kMaxCandidates = 64;
  int tried = 0;
  for (std::size_t at = text.find('['); at != std::string::npos && tried < kMaxCandidates;
       at = text.find('[', at + 1), ++tried) {
    std::size_t end = arrayEnd(text, at);
    if (end == std::string_view::npos) continue;
    auto doc = json::Parse(std::string_view(text).substr(at, end - at));
    if (doc && isPlanArray(*doc)) return std::move(*doc);
  }
  return std::nullopt;
}

}  // namespace

Result<std::vector<Step>> parsePlanResponse(std::string_view text) {
  const std::string answer = strings::TrimSpace(text);
  auto parseError = [&](std::string_view why) {
    return Errorf("failed to parse plan JSON: {}\nContent: {}", why, answer);
  };
  // The answer as the model was asked to write it; else the array found inside it. When
  // neither holds a plan, the error is the one of the answer as written.
  auto doc = json::Parse(unfence(answer));
  if (!doc || !(doc->is_null() || isPlanArray(*doc))) {
    if (auto found = findPlanArray(answer)) doc = std::move(*found);
  }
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
