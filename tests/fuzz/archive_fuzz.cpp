// conversations.json as the archive reads it: any text reads or is refused, and entries
// that read are written by the archive's own encoder exactly as the JSON encoder writes
// them, in the file's form and in the list's.
#include <string>

#include "base/json.h"
#include "chat/chat_internal.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvex;
  auto items = chat::decodeArchive(fuzz::Text(data, size));
  if (!items) return 0;
  for (const auto& c : *items) {
    std::string compact;
    chat::appendSavedConversation(compact, c, -1);
    std::string want = json::Marshal(c, json::kCompact);
    fuzz::Require(compact == want, "the list form is the encoder's", compact);
    std::string nested;
    chat::appendSavedConversation(nested, c, 4);
    std::string wantNested;
    for (char ch : json::Marshal(c, json::kIndented)) {
      wantNested.push_back(ch);
      if (ch == '\n') wantNested += "    ";
    }
    fuzz::Require(nested == wantNested, "the file form is the encoder's", nested);
    auto back = chat::decodeArchive("{\"items\":[" + compact + "]}");
    fuzz::Require(back.has_value() && back->size() == 1, "an entry written reads back", compact);
  }
  return 0;
}
