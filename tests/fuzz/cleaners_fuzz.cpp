// The cleaners of model output (the chat's answer text, thinking blocks, stored tool
// answers) and of the outside text the tools hand to the model (terminal output, web
// pages), over any text.
#include <string>

#include "agent/agent_internal.h"
#include "agent/text.h"
#include "base/strings.h"
#include "chat/engine.h"
#include "fuzz_support.h"
#include "orchestrator/orchestrator.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvex;
  std::string_view text = fuzz::Text(data, size);

  std::string cleaned = orchestrator::CleanAIResponse(text);
  fuzz::Require(cleaned == strings::TrimSpace(cleaned), "a cleaned answer is trimmed", cleaned);
  std::string thought = chat::cleanThinkingTags(text);
  fuzz::Require(thought.size() <= text.size(), "removing thinking blocks adds nothing", thought);
  (void)chat::extractDisplayContent("assistant", text);
  fuzz::Require(chat::extractDisplayContent("user", text) == text,
                "a user message is shown as written");

  std::string plain = agent::stripANSI(text);
  fuzz::Require(plain.size() <= text.size(), "removing escapes adds nothing", plain);
  (void)agent::stripHTML(text);
  return 0;
}
