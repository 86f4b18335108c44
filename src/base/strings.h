// Text helpers shared by every module: trimming, splitting, case folding and UTF-8.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::strings {

// The replacement character U+FFFD as UTF-8.
inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// IsSpace reports white space: ASCII \t \n \v \f \r and space, U+0085, U+00A0 and the
// Unicode space separators (U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool IsSpace(char32_t r);

// TrimSpace removes leading and trailing white space (see IsSpace).
std::string TrimSpace(std::string_view s);
// Trim removes leading and trailing code points contained in cutset.
std::string Trim(std::string_view s, std::string_view cutset);
std::string TrimLeft(std::string_view s, std::string_view cutset);
std::string TrimRight(std::string_view s, std::string_view cutset);
// TrimPrefix/TrimSuffix remove one occurrence of the affix when present.
std::string TrimPrefix(std::string_view s, std::string_view prefix);
std::string TrimSuffix(std::string_view s, std::string_view suffix);

bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);
bool Contains(std::string_view s, std::string_view sub);

// Split cuts s around every sep. An empty s gives one empty element; an empty sep
// splits after each UTF-8 sequence.
std::vector<std::string> Split(std::string_view s, std::string_view sep);
// SplitN cuts into at most n parts (n < 0: all; n == 0: none), the last holding the rest.
std::vector<std::string> SplitN(std::string_view s, std::string_view sep, int n);
// Fields splits around runs of white space; no empty elements.
std::vector<std::string> Fields(std::string_view s);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);

// ASCII case mapping; other bytes are kept as they are.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
// EqualFold compares without regard to ASCII case.
bool EqualFold(std::string_view a, std::string_view b);
// ContainsFold reports whether sub occurs in s without regard to ASCII case.
bool ContainsFold(std::string_view s, std::string_view sub);

// DecodeRune decodes the UTF-8 sequence at the start of s. An invalid or truncated
// sequence (overlong forms, surrogates, values above U+10FFFF included) gives U+FFFD
// with width 1; an empty s gives U+FFFD with width 0.
char32_t DecodeRune(std::string_view s, size_t* width);
// IncompleteRuneSuffix: the length of a character cut short at the end of s (a lead byte
// and fewer continuation bytes than it needs, which a valid character could still follow);
// 0 when s ends otherwise.
size_t IncompleteRuneSuffix(std::string_view s);
// AppendRune appends the UTF-8 form of r (U+FFFD for values that are not scalar values).
void AppendRune(std::string& out, char32_t r);

bool ValidUTF8(std::string_view s);
// ToValidUTF8 replaces each byte that is not part of a valid sequence by U+FFFD.
std::string ToValidUTF8(std::string_view s);
// RuneCount counts code points; each invalid byte counts as one, as ToValidUTF8 writes one
// U+FFFD for it.
size_t RuneCount(std::string_view s);

// EstimateTokens: the model tokens a text is reckoned to take, code points / 4 rounded down.
size_t EstimateTokens(std::string_view s);

}  // namespace orvex::strings
