// The workflow module's readers of outside text: the model's plan, an imported workflow and
// workflows.json. Any input reads or is refused; what reads keeps its shape and writes back
// to the same records.
#include <string>
#include <vector>

#include "base/json.h"
#include "fuzz_support.h"
#include "workflow/workflow.h"
#include "workflow/workflow_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvex;
  namespace wf = orvex::workflow;
  const std::string_view text = fuzz::Text(data, size);

  // The three readers each get the same text independently, so a refusal by one does not stop the
  // others from being tried.
  if (auto plan = wf::parsePlanResponse(text)) {
    fuzz::Require(plan->size() <= wf::kMaxSteps, "a plan stays within the bound");
    for (std::size_t i = 0; i < plan->size(); ++i) {
      const wf::Step& s = (*plan)[i];
      // The number is the position in the plan counted from 0, so a plan of two steps has step-0
      // and step-1.
      fuzz::Require(s.ID == "step-" + std::to_string(i) && s.Status == "pending",
                    "plan steps are numbered and pending", s.ID);
      // A step may have no arguments, but those present must parse to an object; an array fails
      // here.
      if (!s.Args.empty()) {
        auto args = json::Parse(s.Args.text);
        fuzz::Require(args && args->is_object(), "plan arguments are an object", s.Args.text);
      }
    }
  }

  if (auto in = wf::ParseExport(text)) {
    fuzz::Require(in->Steps.size() <= wf::kMaxSteps, "an import stays within the bound");
    auto again = wf::ParseExport(json::Marshal(*in, json::kCompact));
    fuzz::Require(again.has_value(), "an import writes back readably",
                  again ? "" : again.error().message());
    // Compares the two records through their encodings, so the layout and spacing of the input
    // play no part.
    fuzz::Require(json::Marshal(*again) == json::Marshal(*in), "an import reads back as written");
  }

  if (auto file = wf::decodeFile(text)) {
    std::vector<std::shared_ptr<const std::string>> entries;
    for (const auto& w : *file) {
      // Each record is encoded alone, so the file below is put together from separate texts.
      entries.push_back(std::make_shared<const std::string>(wf::encodeFileEntry(w)));
    }
    std::string written = wf::assembleFile(entries);
    auto back = wf::decodeFile(written);
    fuzz::Require(back.has_value(), "the file writes back readably", written);
    fuzz::Require(*back == *file, "the file reads back as written", written);
    // Joining the separate entries must give the same bytes as encoding the whole list with
    // indentation, the empty list included.
    fuzz::Require(written == json::Marshal(*file, json::kIndented),
                  "the assembled file is the list encoded at once", written);
  }
  return 0;
}
