/*
 * Converts between bytes and padded Base64 text, three bytes to four characters at a time.
 * Encoding indexes the alphabet with 6-bit slices; decoding uses the reverse table, which is built
 * from the same alphabet at compile time, so the two cannot drift apart. Decoding stops at the
 * first error and returns no partial output.
 */
#include "base/base64.h"

#include <array>
#include <cstdint>

namespace orvex::base64 {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kPad = '=';
constexpr uint8_t kInvalid = 0xFF;

constexpr std::array<uint8_t, 256> makeDecodeMap() {
  std::array<uint8_t, 256> m{};
  // 0xFF cannot clash with a real entry, since those run from 0 to 63.
  for (auto& v : m) v = kInvalid;
  for (size_t i = 0; i < kAlphabet.size(); ++i) m[static_cast<uint8_t>(kAlphabet[i])] = i;
  return m;
}

constexpr auto kDecodeMap = makeDecodeMap();

Error corrupt(size_t offset) { return Errorf("illegal base64 data at input byte {}", offset); }

bool isNewline(char c) { return c == '\n' || c == '\r'; }

}  // namespace

std::string Encode(std::string_view data) {
  std::string out;
  // Each started group of three bytes takes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  // The step through uint8_t keeps bytes from 0x80 up from being sign-extended into the
  // neighbouring bits.
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    // "Man" is 0x4D616E, which splits into 19, 22, 5 and 46: "TWFu".
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out.push_back(kAlphabet[v >> 18 & 0x3F]);
    out.push_back(kAlphabet[v >> 12 & 0x3F]);
    out.push_back(kAlphabet[v >> 6 & 0x3F]);
    out.push_back(kAlphabet[v & 0x3F]);
  }
  size_t rest = data.size() - i;
  if (rest > 0) {
    // The absent bytes count as zero bits. A lone "M" gives 19 and 16, then two pads: "TQ==".
    uint32_t v = byte(i) << 16;
    if (rest == 2) v |= byte(i + 1) << 8;
    out.push_back(kAlphabet[v >> 18 & 0x3F]);
    out.push_back(kAlphabet[v >> 12 & 0x3F]);
    out.push_back(rest == 2 ? kAlphabet[v >> 6 & 0x3F] : kPad);
    out.push_back(kPad);
  }
  return out;
}

Result<std::string> Decode(std::string_view src) {
  std::string out;
  out.reserve(src.size() / 4 * 3);
  size_t si = 0;
  // One quantum of up to four characters per round; the offsets in errors are the ones
  // of the first offending character.
  while (si < src.size()) {
    std::array<uint8_t, 4> dbuf{};
    size_t dlen = 4;
    bool trailing = false;
    size_t trailingAt = 0;
    for (size_t j = 0; j < 4; ++j) {
      if (si == src.size()) {
        // Input that ends between quanta is complete; this also covers empty text and line breaks
        // at the end.
        if (j == 0) return out;
        // Without padding the quantum is incomplete.
        return corrupt(si - j);
      }
      char in = src[si++];
      uint8_t v = kDecodeMap[static_cast<uint8_t>(in)];
      if (v != kInvalid) {
        dbuf[j] = v;
        continue;
      }
      if (isNewline(in)) {
        // A line break must not use up a slot. At j == 0 this wraps around, and the loop's ++j
        // brings it back to 0.
        --j;
        continue;
      }
      if (in != kPad) return corrupt(si - 1);
      // Padding: only after two or three characters of a quantum.
      if (j < 2) return corrupt(si - 1);
      if (j == 2) {
        while (si < src.size() && isNewline(src[si])) ++si;
        if (si == src.size()) return corrupt(src.size());
        if (src[si] != kPad) return corrupt(si - 1);
        ++si;
      }
      while (si < src.size() && isNewline(src[si])) ++si;
      if (si < src.size()) {
        trailing = true;
        trailingAt = si;
      }
      dlen = j;
      break;
    }
    uint32_t val = uint32_t(dbuf[0]) << 18 | uint32_t(dbuf[1]) << 12 | uint32_t(dbuf[2]) << 6 |
                   uint32_t(dbuf[3]);
    out.push_back(static_cast<char>(val >> 16));
    // dlen counts the characters before the padding and yields dlen - 1 bytes: "TQ==" gives one,
    // "TWE=" two.
    if (dlen >= 3) out.push_back(static_cast<char>(val >> 8));
    if (dlen == 4) out.push_back(static_cast<char>(val));
    if (trailing) return corrupt(trailingAt);
  }
  return out;
}

}  // namespace orvex::base64
