// What only the module and its tests use: the file and journal codecs, the start-up repair
// of interrupted runs, and the reading of a plan out of the model's answer.
#pragma once

#include <atomic>
#include <cstddef>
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

// The journal beside workflows.json holds one line per change: {"put":<the workflow's
// compact form>} or {"delete":<id>}. Each line is a whole state, so replaying the lines in
// order over the file gives the latest state, however many of them the file already holds.
std::string journalPut(std::string_view compact);
std::string journalDelete(std::string_view id);

struct journalRecord {
  std::string deleted;  // the id of a removal; empty for a put
  Workflow wf;
};
struct journalContents {
  std::vector<journalRecord> records;  // the lines that read, in order
  std::size_t kept = 0;     // bytes up to the end of the last complete line
  bool torn = false;        // the text ends in a line without its line feed (an append cut short)
  std::size_t bad = 0;      // complete lines that do not read
};
journalContents decodeJournal(std::string_view text);

// When the engine folds the journal into workflows.json: once the journal holds this many
// bytes, or once no change has come for this long. Tests lower them.
inline std::atomic<std::size_t> compactBytes{8u << 20};
inline std::atomic<int> compactIdleMillis{1000};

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
