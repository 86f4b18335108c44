// Plain-text search of conversations: folding away case and diacritics, and extracts.
#include <string.h>

#include <array>
#include <locale>

#include "base/strings.h"
#include "chat/chat_internal.h"

namespace orvex::chat {
namespace {

// What the Latin letters U+00C0..U+017F fold to; null for the two signs among them.
struct latinSpan {
  char32_t from, to;
  const char* base;
};
constexpr latinSpan kLatinSpans[] = {
    {0xC0, 0xC5, "a"},   {0xC6, 0xC6, "ae"},   {0xC7, 0xC7, "c"},   {0xC8, 0xCB, "e"},
    {0xCC, 0xCF, "i"},   {0xD0, 0xD0, "d"},    {0xD1, 0xD1, "n"},   {0xD2, 0xD6, "o"},
    {0xD8, 0xD8, "o"},   {0xD9, 0xDC, "u"},    {0xDD, 0xDD, "y"},   {0xDE, 0xDE, "th"},
    {0xDF, 0xDF, "ss"},  {0xE0, 0xE5, "a"},    {0xE6, 0xE6, "ae"},  {0xE7, 0xE7, "c"},
    {0xE8, 0xEB, "e"},   {0xEC, 0xEF, "i"},    {0xF0, 0xF0, "d"},   {0xF1, 0xF1, "n"},
    {0xF2, 0xF6, "o"},   {0xF8, 0xF8, "o"},    {0xF9, 0xFC, "u"},   {0xFD, 0xFD, "y"},
    {0xFE, 0xFE, "th"},  {0xFF, 0xFF, "y"},    {0x100, 0x105, "a"}, {0x106, 0x10D, "c"},
    {0x10E, 0x111, "d"}, {0x112, 0x11B, "e"},  {0x11C, 0x123, "g"}, {0x124, 0x127, "h"},
    {0x128, 0x131, "i"}, {0x132, 0x133, "ij"}, {0x134, 0x135, "j"}, {0x136, 0x138, "k"},
    {0x139, 0x142, "l"}, {0x143, 0x14B, "n"},  {0x14C, 0x151, "o"}, {0x152, 0x153, "oe"},
    {0x154, 0x159, "r"}, {0x15A, 0x161, "s"},  {0x162, 0x167, "t"}, {0x168, 0x173, "u"},
    {0x174, 0x175, "w"}, {0x176, 0x178, "y"},  {0x179, 0x17E, "z"}, {0x17F, 0x17F, "s"},
};
constexpr char32_t kLatinFirst = 0xC0, kLatinEnd = 0x180;

constexpr auto kLatin = [] {
  std::array<const char*, kLatinEnd - kLatinFirst> t{};
  for (const auto& s : kLatinSpans) {
    for (char32_t r = s.from; r <= s.to; ++r) t[r - kLatinFirst] = s.base;
  }
  return t;
}();

bool isCombiningMark(char32_t r) {
  return (r >= 0x300 && r <= 0x36F) || (r >= 0x1AB0 && r <= 0x1AFF) ||
         (r >= 0x1DC0 && r <= 0x1DFF) || (r >= 0x20D0 && r <= 0x20FF) ||
         (r >= 0xFE20 && r <= 0xFE2F);
}

// Lower case beyond Latin (Greek, Cyrillic...) from the C.UTF-8 locale; unchanged when the
// host has none.
char32_t lowerRune(char32_t r) {
  static const std::ctype<wchar_t>* facet = []() -> const std::ctype<wchar_t>* {
    try {
      static const std::locale loc("C.UTF-8");
      return &std::use_facet<std::ctype<wchar_t>>(loc);
    } catch (const std::exception&) {
      return nullptr;
    }
  }();
  if (facet == nullptr) return r;
  return static_cast<char32_t>(facet->tolower(static_cast<wchar_t>(r)));
}

bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string foldForSearch(std::string_view text, std::vector<uint32_t>* origins) {
  std::string out;
  out.reserve(text.size());
  if (origins != nullptr) {
    origins->clear();
    origins->reserve(text.size());
  }
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t width = 1;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
    } else {
      char32_t r = strings::DecodeRune(text.substr(i), &width);
      if (r >= kLatinFirst && r < kLatinEnd && kLatin[r - kLatinFirst] != nullptr) {
        out += kLatin[r - kLatinFirst];
      } else if (!isCombiningMark(r)) {
        strings::AppendRune(out, lowerRune(r));
      }
    }
    if (origins != nullptr) origins->resize(out.size(), static_cast<uint32_t>(i));
    i += width;
  }
  return out;
}

std::optional<std::pair<std::size_t, std::size_t>> findFolded(std::string_view text,
                                                              std::string_view foldedQuery) {
  if (foldedQuery.empty()) return std::pair<std::size_t, std::size_t>{0, 0};
  std::vector<uint32_t> origins;
  std::string folded = foldForSearch(text, &origins);
  // memmem is linear in the worst case, whatever the query holds.
  const void* at = ::memmem(folded.data(), folded.size(), foldedQuery.data(), foldedQuery.size());
  if (at == nullptr) return std::nullopt;
  std::size_t pos = static_cast<const char*>(at) - folded.data();
  std::size_t begin = origins[pos];
  std::size_t last = origins[pos + foldedQuery.size() - 1];
  std::size_t width = 0;
  (void)strings::DecodeRune(text.substr(last), &width);
  return std::pair<std::size_t, std::size_t>{begin, last + std::max<std::size_t>(width, 1)};
}

std::string snippetAround(std::string_view text, std::size_t begin, std::size_t end) {
  begin = std::min(begin, text.size());
  end = std::min(std::max(end, begin), text.size());
  std::size_t from = begin;
  for (std::size_t n = 0; n < kSnippetContext && from > 0; ++n) {
    do --from;
    while (from > 0 && isContinuation(text[from]));
  }
  std::size_t to = end;
  for (std::size_t n = 0; n < kSnippetContext && to < text.size(); ++n) {
    do ++to;
    while (to < text.size() && isContinuation(text[to]));
  }
  std::string out;
  if (from > 0) out += "…";
  bool space = false;
  for (std::size_t i = from; i < to; ++i) {
    char c = text[i];
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
      space = true;
      continue;
    }
    if (space && !out.empty() && out != "…") out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  if (to < text.size()) out += "…";
  return strings::ToValidUTF8(out);
}

}  // namespace orvex::chat
