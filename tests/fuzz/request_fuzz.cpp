// Request bodies decoded into the records the API reads: the first byte picks the record,
// the rest is the body. A body that decodes must encode into a text that decodes to the same
// record.
#include <string>

#include "api/requests.h"
#include "base/json.h"
#include "chat/assistant.h"
#include "chat/shell.h"
#include "config/config.h"
#include "fuzz_support.h"

namespace {

using namespace orvex;

template <class T>
void decode(std::string_view body) {
  auto v = json::Decode<T>(body);
  if (!v) return;
  std::string written = json::Marshal(*v);
  auto back = json::Decode<T>(written);
  fuzz::Require(back.has_value(), "a written record decodes", written);
  fuzz::Require(json::Marshal(*back) == written, "a written record decodes to itself", written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view body = fuzz::Text(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0: decode<chat::ChatRequest>(body); break;           // POST /api/chat
    case 1: decode<chat::ShellChatRequest>(body); break;      // POST /api/shell/chat
    case 2: decode<config::SSHConnection>(body); break;       // POST /api/terminal/sessions
    case 3: decode<api::toolCallRequest>(body); break;        // POST /api/tool/call
    default: decode<api::terminalRequest>(body); break;       // POST /api/terminal
  }
  return 0;
}
