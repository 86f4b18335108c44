// What only the module and its tests use: the file codec, the start-up repair of
// interrupted runs, and the reading of a plan out of the model's answer.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "workflow/workflow.h"

namespace orvex::workflow {

// A workflow as it appears in workflows.json: indented by two spaces, one level inside
// the array (every line after the first starts with two more spaces).
std::string encodeFileEntry(const Workflow& wf);
// A workflow in the compact form of API answers (no line feed).
std::string encodeCompact(const Workflow& wf);
// The whole file from its entries: the same bytes as the list encoded at once with
// two-space indentation ("[]" for none), without a final line feed.
std::string assembleFile(const std::vector<std::shared_ptr<const std::string>>& entries);

// Reads workflows.json: a JSON array of workflows (null counts as none). Unknown keys are
// ignored and keys match without regard to case; a value of the wrong type, or a
// timestamp that is not RFC 3339, fails the whole file. Step arguments keep their key order.
Result<std::vector<Workflow>> decodeFile(std::string_view text);

// A workflow or step found "running" at start belongs to a process that is gone: its
// running steps become "failed" with kInterruptedText and the workflow "failed". True when
// it changed.
bool markInterrupted(Workflow& wf, const std::string& now);

// The steps of the model's answer (see Planner::GeneratePlan).
Result<std::vector<Step>> parsePlanResponse(std::string_view text);
// The user message sent for a goal.
std::string planUserMessage(std::string_view goal);
std::string_view plannerSystemPrompt();

}  // namespace orvex::workflow
