// A provider's streamed answer: any bytes, cut anywhere, read the same as when they come in
// one piece, and what went to the sink is the answer's text.
#include <string>
#include <vector>

#include "base/json.h"
#include "fuzz_support.h"
#include "orchestrator/orchestrator.h"
#include "orchestrator/orchestrator_internal.h"

namespace {

// On failure resp keeps its default and sent holds whatever text reached the sink before the
// error.
struct Outcome {
  std::string sent;
  bool ok = false;
  std::string error;
  orvex::orchestrator::ChatResponse resp;
};

// Feeds the reader slices of step bytes: a body of 10 with step 4 goes in as 4, 4 and 2. The step
// must be above zero or the loop would not advance. A refused slice ends the read without Finish.
Outcome read(std::string_view body, std::size_t step) {
  namespace orch = orvex::orchestrator;
  Outcome out;
  orch::streamReader reader([&out](std::string_view t) { out.sent.append(t); });
  for (std::size_t i = 0; i < body.size(); i += step) {
    if (auto st = reader.Feed(body.substr(i, step)); !st) {
      out.error = st.error().message();
      return out;
    }
  }
  auto r = reader.Finish();
  if (!r) {
    out.error = r.error().message();
    return out;
  }
  out.ok = true;
  out.resp = std::move(*r);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvex;
  if (size < 1) return 0;
  // The first byte picks a step from 1 to 16: 35 % 16 is 3, so slices of 4 bytes.
  std::size_t step = 1 + data[0] % 16;
  std::string_view body = fuzz::Text(data + 1, size - 1);
  Outcome whole = read(body, body.size() + 1);
  Outcome sliced = read(body, step);
  // Failures must agree too, both in the message and in the text already sent on.
  fuzz::Require(whole.ok == sliced.ok && whole.error == sliced.error && whole.sent == sliced.sent,
                "the slicing changes nothing", std::string(body));
  if (!whole.ok) return 0;
  fuzz::Require(whole.resp == sliced.resp, "the slicing changes nothing", std::string(body));
  fuzz::Require(!whole.resp.Choices.empty(), "an answer has a choice", std::string(body));
  // Choices[0] can be read because the check above aborts on an empty list.
  if (!whole.sent.empty()) {
    fuzz::Require(whole.resp.Choices[0].Message.Content == whole.sent,
                  "the text sent on is the answer's text", std::string(body));
  }
  return 0;
}
