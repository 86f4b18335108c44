/*
 * Deletes terminal escape sequences from a copy of the text with one shared regular expression,
 * and separately shortens text to a byte limit.
 */
#include "agent/text.h"

#include <re2/re2.h>

namespace orvex::agent {
namespace {

const RE2& ansiPattern() {
  static const RE2 re = [] {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);  // byte-wise: output may be any bytes
    return RE2(
        R"(\x1b\[[0-9;]*[a-zA-Z]|\x1b\][^\x07]*\x07|\x1b\][^\x1b]*\x1b\\|\x1b[()][AB012]|\[\])", o);
  }();
  return re;
}

}  // namespace

std::string stripANSI(std::string_view text) {
  std::string out(text);
  RE2::GlobalReplace(&out, ansiPattern(), "");
  return out;
}

std::string cutText(std::string_view text, size_t limit, std::string_view marker) {
  if (text.size() <= limit) return std::string(text);
  // The marker comes on top of the limit: limit 5 with a 3-byte marker gives 8 bytes.
  std::string out(text.substr(0, limit));
  out += marker;
  return out;
}

}  // namespace orvex::agent
