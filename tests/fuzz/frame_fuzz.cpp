// The terminal's frames: any text frame decodes or is refused (the data of an "ssh" first
// frame too), a decoded frame written back reads the same, and output bytes become frames
// of valid UTF-8 whether sent at once or through the carry in pieces.
#include <string>

#include "base/json.h"
#include "base/strings.h"
#include "fuzz_support.h"
#include "terminal/command.h"
#include "terminal/protocol.h"

namespace {

using namespace orvex;

bool sameFrame(const terminal::wsMessage& a, const terminal::wsMessage& b) {
  return a.Type == b.Type && a.Data == b.Data && a.Rows == b.Rows && a.Cols == b.Cols;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::Text(data, size);

  if (auto m = terminal::decodeWSMessage(text)) {
    (void)json::Decode<terminal::sshSettings>(m->Data);
    std::string written = terminal::encodeWSMessage(*m);
    auto back = terminal::decodeWSMessage(written);
    fuzz::Require(back && sameFrame(*back, *m), "a frame written back reads the same", written);
  }

  std::string frame = terminal::encodeOutputFrame(text);
  auto out = terminal::decodeWSMessage(frame);
  fuzz::Require(out && out->Type == "output" && out->Data == strings::ToValidUTF8(text),
                "an output frame carries the bytes as valid UTF-8", frame);

  // The same bytes in pieces whose sizes the bytes themselves choose.
  terminal::utf8Carry carry;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t n = 1 + static_cast<unsigned char>(text[i]) % 7;
    std::string piece = carry.feed(text.substr(i, n));
    fuzz::Require(strings::ValidUTF8(piece), "the carry gives valid UTF-8", piece);
    fuzz::Require(carry.pending() <= 3, "the carry holds at most one character");
    i += n;
  }
  fuzz::Require(strings::ValidUTF8(carry.flush()), "the carry's rest is valid UTF-8");
  return 0;
}
