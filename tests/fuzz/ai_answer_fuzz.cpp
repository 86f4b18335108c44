// A model's answer to an AI task, read for the JSON in it: any text gives a value that
// encodes, and one that does not read gives the error object carrying the text unchanged.
#include <string>

#include "base/json.h"
#include "chat/chat_internal.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvex;
  std::string_view text = fuzz::Text(data, size);
  json::Json result = chat::parseAIJSONResponse(text);
  std::string encoded = json::Encode(result);
  fuzz::Require(json::Parse(encoded).has_value(), "the result encodes as JSON", encoded);
  if (result.is_object() && result.size() == 2 && result.contains("raw") &&
      result.value("error", "") == "failed to parse AI response as JSON") {
    fuzz::Require(result["raw"].get<std::string>() == text, "the error object keeps the text");
  }
  return 0;
}
