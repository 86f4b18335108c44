#include "chat/record_json.h"

#include <cstdint>
#include <cstring>
#include <utility>

#include "base/strings.h"

namespace orvex::chat::recjson {
namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;

// Whether any of the eight bytes of v needs more than a copy: a control character, the
// quote, the backslash, or a byte of a multi-byte sequence.
bool special(std::uint64_t v, bool valid) {
  std::uint64_t control = (v - kOnes * 0x20) & ~v & kHighs;
  std::uint64_t q = v ^ (kOnes * '"');
  std::uint64_t b = v ^ (kOnes * '\\');
  std::uint64_t quote = (q - kOnes) & ~q & kHighs;
  std::uint64_t slash = (b - kOnes) & ~b & kHighs;
  return ((valid ? 0 : v & kHighs) | control | quote | slash) != 0;
}

bool plain(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

// The UTF-8 sequence at p (lead byte >= 0x80): {its width, true} when it is whole and
// valid (no overlong forms, no surrogates, nothing above U+10FFFF); otherwise {the bytes
// that begin it validly, at least 1, false}. The encoder writes one U+FFFD for those bytes
// together, then reads on from the byte that broke the sequence.
std::pair<std::size_t, bool> sequence(const unsigned char* p, const unsigned char* end) {
  unsigned char c = p[0];
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    need = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {1, false};
  }
  for (std::size_t k = 1; k < need; ++k) {
    if (p + k >= end) return {k, false};
    unsigned char b = p[k];
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return {k, false};
  }
  return {need, true};
}

}  // namespace

void AppendText(std::string& out, std::string_view s, bool valid) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  out.push_back('"');
  while (p < end) {
    const unsigned char* run = p;
    while (end - run >= 8) {
      std::uint64_t v;
      std::memcpy(&v, run, 8);
      if (special(v, valid)) break;
      run += 8;
    }
    while (run < end && (plain(*run) || (valid && *run >= 0x80))) ++run;
    out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(run - p));
    p = run;
    if (p >= end) break;
    unsigned char c = *p;
    if (c >= 0x80) {
      auto [n, valid] = sequence(p, end);
      if (valid) {
        out.append(reinterpret_cast<const char*>(p), n);
      } else {
        out.append(strings::kReplacement);
      }
      p += n;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default: {
        constexpr char kHex[] = "0123456789abcdef";
        char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, sizeof esc);
      }
    }
    ++p;
  }
  out.push_back('"');
}

}  // namespace orvex::chat::recjson
