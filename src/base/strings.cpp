/*
 * Trims, splits, searches and case-folds text held as bytes, with one UTF-8 decoder, DecodeRune,
 * at its centre. Loops over characters advance by the width it reports, which is at least 1 for
 * non-empty input, so they end. An invalid byte gives U+FFFD with width 1, while a U+FFFD really
 * present in the text has width 3; validation and repair tell the two apart by that width. Case
 * mapping touches ASCII letters alone.
 */
#include "base/strings.h"

#include <algorithm>

namespace orvex::strings {
namespace {

constexpr char32_t kRuneError = 0xFFFD;

// What a lead byte asks of its sequence: the length (0: the byte cannot start one) and
// the range of the second byte, which rules out overlong forms, surrogates and values
// above U+10FFFF. Later bytes are any continuation byte.
struct leadRule {
  size_t need;
  unsigned char lo, hi;
};

// Four leads narrow the second byte: E0 80 and F0 80 would begin overlong forms, ED A0 a
// surrogate, and F4 90 a value above U+10FFFF. C0 and C1 match no range because they could only
// encode ASCII in two bytes.
constexpr leadRule ruleOf(unsigned char c0) {
  if (c0 < 0x80) return {1, 0, 0};
  if (c0 >= 0xC2 && c0 <= 0xDF) return {2, 0x80, 0xBF};
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    return {3, static_cast<unsigned char>(c0 == 0xE0 ? 0xA0 : 0x80),
            static_cast<unsigned char>(c0 == 0xED ? 0x9F : 0xBF)};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    return {4, static_cast<unsigned char>(c0 == 0xF0 ? 0x90 : 0x80),
            static_cast<unsigned char>(c0 == 0xF4 ? 0x8F : 0xBF)};
  }
  return {0, 0, 0};
}

// How many bytes at the start of s (lead byte included, at most rule.need) follow rule.
size_t conforming(std::string_view s, leadRule rule) {
  size_t lim = std::min(s.size(), rule.need);
  // An empty s or a rule of at most one byte has no second byte to test.
  if (lim < 2) return lim;
  auto b1 = static_cast<unsigned char>(s[1]);
  // The lead still counts: E2 28 gives 1, while E2 82 gives 2 of the 3 bytes needed.
  if (b1 < rule.lo || b1 > rule.hi) return 1;
  size_t n = 2;
  while (n < lim && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) ++n;
  return n;
}

// Bytes from 0x80 up pass unchanged, so multi-byte characters survive the mapping.
unsigned char lowerByte(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

// The code point that ends at s's last byte, going back over at most 4 bytes.
char32_t lastRune(std::string_view s, size_t* width) {
  size_t lim = std::min<size_t>(s.size(), 4);
  for (size_t w = 1; w <= lim; ++w) {
    unsigned char c = static_cast<unsigned char>(s[s.size() - w]);
    // Continuation bytes are passed over until a byte that can begin a character, or the limit, is
    // reached.
    if ((c & 0xC0) != 0x80 || w == lim) {
      size_t n = 0;
      char32_t r = DecodeRune(s.substr(s.size() - w), &n);
      // The decoded character must fill the tail exactly. For "a" followed by a stray 80, w is 2
      // but "a" decodes with width 1, so the stray byte alone is reported as invalid.
      if (n == w) {
        *width = w;
        return r;
      }
      break;
    }
  }
  *width = 1;
  return kRuneError;
}

template <class Pred>
std::string_view trimLeftFunc(std::string_view s, Pred in) {
  while (!s.empty()) {
    size_t w = 0;
    char32_t r = DecodeRune(s, &w);
    if (!in(r)) break;
    s.remove_prefix(w);
  }
  return s;
}

template <class Pred>
std::string_view trimRightFunc(std::string_view s, Pred in) {
  while (!s.empty()) {
    size_t w = 0;
    char32_t r = lastRune(s, &w);
    if (!in(r)) break;
    s.remove_suffix(w);
  }
  return s;
}

// Holds the cutset as code points, so that "é" matches as a whole and not by one of its bytes. An
// invalid byte is stored as U+FFFD and therefore matches any invalid byte in the text.
struct InCutset {
  std::vector<char32_t> runes;
  explicit InCutset(std::string_view cutset) {
    while (!cutset.empty()) {
      size_t w = 0;
      runes.push_back(DecodeRune(cutset, &w));
      cutset.remove_prefix(w);
    }
  }
  bool operator()(char32_t r) const {
    return std::find(runes.begin(), runes.end(), r) != runes.end();
  }
};

}  // namespace

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // U+200B, the zero-width space, lies just past this range and does not count as white space.
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string TrimSpace(std::string_view s) {
  auto sp = [](char32_t r) { return IsSpace(r); };
  return std::string(trimRightFunc(trimLeftFunc(s, sp), sp));
}

std::string Trim(std::string_view s, std::string_view cutset) {
  InCutset in(cutset);
  return std::string(trimRightFunc(trimLeftFunc(s, in), in));
}

std::string TrimLeft(std::string_view s, std::string_view cutset) {
  return std::string(trimLeftFunc(s, InCutset(cutset)));
}

std::string TrimRight(std::string_view s, std::string_view cutset) {
  return std::string(trimRightFunc(s, InCutset(cutset)));
}

std::string TrimPrefix(std::string_view s, std::string_view prefix) {
  if (HasPrefix(s, prefix)) s.remove_prefix(prefix.size());
  return std::string(s);
}

std::string TrimSuffix(std::string_view s, std::string_view suffix) {
  if (HasSuffix(s, suffix)) s.remove_suffix(suffix.size());
  return std::string(s);
}

bool HasPrefix(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool HasSuffix(std::string_view s, std::string_view suffix) {
  // The size test must come first, since the subtraction would wrap for a suffix longer than s.
  // HasPrefix needs none because substr clamps its length.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool Contains(std::string_view s, std::string_view sub) {
  return s.find(sub) != std::string_view::npos;
}

std::vector<std::string> SplitN(std::string_view s, std::string_view sep, int n) {
  std::vector<std::string> out;
  if (n == 0) return out;
  // An empty s gives no parts in this branch, whereas the loop for a real separator gives one
  // empty part.
  if (sep.empty()) {
    while (!s.empty()) {
      if (n > 0 && static_cast<int>(out.size()) == n - 1) {
        out.emplace_back(s);
        return out;
      }
      size_t w = 0;
      DecodeRune(s, &w);
      out.emplace_back(s.substr(0, w));
      s.remove_prefix(w);
    }
    return out;
  }
  for (;;) {
    // Stops one part short of the limit so that the rest stays uncut: "a,b,c" with n = 2 gives "a"
    // and "b,c".
    if (n > 0 && static_cast<int>(out.size()) == n - 1) break;
    size_t p = s.find(sep);
    if (p == std::string_view::npos) break;
    out.emplace_back(s.substr(0, p));
    s.remove_prefix(p + sep.size());
  }
  // What follows the last separator is a part even when empty: "a," gives "a" and "".
  out.emplace_back(s);
  return out;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  return SplitN(s, sep, -1);
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  // npos means that no field is open; otherwise start is the offset of the open field's first
  // byte.
  size_t start = std::string_view::npos;
  size_t i = 0;
  while (i < s.size()) {
    size_t w = 0;
    char32_t r = DecodeRune(s.substr(i), &w);
    if (IsSpace(r)) {
      if (start != std::string_view::npos) {
        out.emplace_back(s.substr(start, i - start));
        start = std::string_view::npos;
      }
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += w;
  }
  // A field that runs to the end has no white space after it to close it in the loop.
  if (start != std::string_view::npos) out.emplace_back(s.substr(start));
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  // An empty pattern would be found at position 0 again and again without shortening s.
  if (from.empty()) return std::string(s);
  std::string out;
  for (;;) {
    size_t p = s.find(from);
    if (p == std::string_view::npos) break;
    out.append(s.substr(0, p));
    out.append(to);
    // Search resumes after the match and never in the inserted text: "aaa" with "aa" replaced by
    // "a" gives "aa".
    s.remove_prefix(p + from.size());
  }
  out.append(s);
  return out;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(lowerByte(static_cast<unsigned char>(c)));
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // ASCII folding keeps lengths, so texts of different sizes cannot be equal.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerByte(static_cast<unsigned char>(a[i])) != lowerByte(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

bool ContainsFold(std::string_view s, std::string_view sub) {
  if (sub.size() > s.size()) return false;
  // An empty sub matches at once, even in an empty s.
  for (size_t i = 0; i + sub.size() <= s.size(); ++i) {
    if (EqualFold(s.substr(i, sub.size()), sub)) return true;
  }
  return false;
}

char32_t DecodeRune(std::string_view s, size_t* width) {
  auto fail = [&](size_t w) {
    *width = w;
    return kRuneError;
  };
  if (s.empty()) return fail(0);
  auto c0 = static_cast<unsigned char>(s[0]);
  if (c0 < 0x80) {
    *width = 1;
    return c0;
  }
  // The two-byte form (Latin accents) first: most non-ASCII text here is French.
  if (c0 >= 0xC2 && c0 <= 0xDF && s.size() >= 2 &&
      (static_cast<unsigned char>(s[1]) & 0xC0) == 0x80) {
    *width = 2;
    return (static_cast<char32_t>(c0 & 0x1F) << 6) | (static_cast<unsigned char>(s[1]) & 0x3F);
  }
  leadRule rule = ruleOf(c0);
  // One byte is consumed even if more of them conformed, so a cut E2 82 counts as two invalid
  // bytes.
  if (rule.need == 0 || conforming(s, rule) < rule.need) return fail(1);
  // The shift leaves just the lead's value bits: 0x0F for three bytes, 0x07 for four. E2 82 AC
  // then builds 0x2, 0x82 and 0x20AC.
  char32_t r = c0 & (0x7F >> rule.need);
  for (size_t i = 1; i < rule.need; ++i) r = (r << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  *width = rule.need;
  return r;
}

size_t IncompleteRuneSuffix(std::string_view s) {
  // Three bytes back are enough, since a character cut short has at most three of its four bytes.
  for (size_t k = 1; k <= 3 && k <= s.size(); ++k) {
    auto c = static_cast<unsigned char>(s[s.size() - k]);
    if ((c & 0xC0) == 0x80) continue;
    leadRule rule = ruleOf(c);
    std::string_view tail = s.substr(s.size() - k);
    // A complete character has need equal to k and gives 0. E2 82 gives 2, but E0 80 gives 0: its
    // second byte breaks the rule, so no further byte could complete it.
    return rule.need > k && conforming(tail, rule) == k ? k : 0;
  }
  return 0;
}

void AppendRune(std::string& out, char32_t r) {
  // Replacing first means the branches below see scalar values only; U+FFFD itself takes the
  // three-byte branch.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    // U+00E9 becomes C3 A9: its upper bits, 3, go into the lead and its low six, 0x29, into the
    // second byte.
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool ValidUTF8(std::string_view s) {
  while (!s.empty()) {
    size_t w = 0;
    char32_t r = DecodeRune(s, &w);
    if (r == kRuneError && w == 1) return false;
    s.remove_prefix(w);
  }
  return true;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  // Exact for valid input; each invalid byte grows to three, so the string may still have to
  // reallocate.
  out.reserve(s.size());
  while (!s.empty()) {
    size_t w = 0;
    char32_t r = DecodeRune(s, &w);
    if (r == kRuneError && w == 1) {
      out.append(kReplacement);
    } else {
      out.append(s.substr(0, w));
    }
    s.remove_prefix(w);
  }
  return out;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  size_t i = 0;
  while (i < s.size()) {
    size_t w = 1;
    // ASCII keeps the preset width of 1 and skips the decoder.
    if (static_cast<unsigned char>(s[i]) >= 0x80) DecodeRune(s.substr(i), &w);
    i += w;
    ++n;
  }
  return n;
}

size_t EstimateTokens(std::string_view s) { return RuneCount(s) / 4; }

}  // namespace orvex::strings
