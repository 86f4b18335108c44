/*
 * Turns JSON values into text and back, checking nesting depth before anything is built and
 * reporting bad input as an Error instead of an exception. Besides the library's dump and parse
 * there is a direct path for single strings: appendString writes them byte by byte in the
 * encoder's form, and IsEncodedString recognises that form, so the two must change together. The
 * rest serves the record templates: numbers, type names for error texts, member lookup and
 * re-indenting.
 */
#include "base/json.h"

#include <array>

#include "base/strings.h"

namespace orvex::json {
namespace {

std::string escapeHtml(std::string s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

template <class J>
std::string encodeAny(const J& v, const EncodeOptions& opts) {
  // Structural characters never include <, > or &, so escaping the output text
  // only touches string contents.
  std::string s = v.dump(opts.indent, ' ', false, nlohmann::detail::error_handler_t::replace);
  if (opts.escape_html) s = escapeHtml(std::move(s));
  if (opts.newline) s.push_back('\n');
  return s;
}

// Drops the library's "[json.exception.parse_error.101] " prefix.
std::string cleanMessage(const std::string& what) {
  if (!what.empty() && what[0] == '[') {
    auto p = what.find("] ");
    if (p != std::string::npos) return what.substr(p + 2);
  }
  return what;
}

// The library reports bad text by throwing; the exception is caught here, so callers see only the
// Result.
template <class J>
Result<J> parseAny(std::string_view text) {
  ORVEX_CHECK(CheckDepth(text));
  try {
    return J::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return Error("invalid JSON: " + cleanMessage(e.what()));
  }
}

}  // namespace

std::string Encode(const OJson& v, const EncodeOptions& opts) { return encodeAny(v, opts); }
std::string Encode(const Json& v, const EncodeOptions& opts) { return encodeAny(v, opts); }

Result<Json> Parse(std::string_view text) { return parseAny<Json>(text); }
Result<OJson> ParseOrdered(std::string_view text) { return parseAny<OJson>(text); }

namespace {

// The width of the valid UTF-8 sequence at the start of s, or 0 when it is not one.
std::size_t utf8Width(std::string_view s) {
  std::size_t w = 0;
  char32_t r = strings::DecodeRune(s, &w);
  // A decoding failure is U+FFFD with width 1. A genuine U+FFFD in the text takes three bytes, so
  // its width of 3 marks it as valid.
  return r == U'\uFFFD' && w == 1 ? 0 : w;
}

bool isHexLower(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

namespace {

// Bytes copied into a JSON string as they are: printable ASCII but the quote and the
// backslash. The rest are escaped, or checked as UTF-8.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  // The range runs through 0x7F, so DEL is copied as it is. What reaches the switch in
  // appendString is then only the quote, the backslash and bytes below 0x20.
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

// Appends text as a JSON string the way Encode writes it. A byte that is not valid UTF-8
// becomes U+FFFD when replace is set; otherwise out is left as it was and false returned.
bool appendString(std::string& out, std::string_view text, bool replace) {
  // Remembers where the string starts, so that a refusal can also take back the opening quote and
  // whatever was already copied.
  const std::size_t mark = out.size();
  const std::size_t n = text.size();
  out.push_back('"');
  std::size_t i = 0;
  while (i < n) {
    std::size_t run = i;
    while (run < n && kPlain[static_cast<unsigned char>(text[run])]) ++run;
    out.append(text.data() + i, run - i);
    i = run;
    if (i >= n) break;
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      std::size_t w = utf8Width(text.substr(i));
      if (w == 0) {
        if (!replace) {
          out.resize(mark);
          return false;
        }
        out.append(strings::kReplacement);
        // Steps over one byte only, so two bad bytes in a row give two replacement characters.
        ++i;
      } else {
        out.append(text.data() + i, w);
        i += w;
      }
      continue;
    }
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\r':
        out.append("\\r");
        break;
      default: {
        constexpr char kHex[] = "0123456789abcdef";
        char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, sizeof esc);
      }
    }
    ++i;
  }
  out.push_back('"');
  return true;
}

}  // namespace

bool AppendString(std::string& out, std::string_view text) {
  return appendString(out, text, false);
}

// The result can be ignored: in replacing mode appendString has no failing path.
void AppendStringReplacing(std::string& out, std::string_view text) {
  appendString(out, text, true);
}

bool IsEncodedString(std::string_view raw) {
  if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') return false;
  // The index of the closing quote, which no escape or UTF-8 sequence may reach into. In the three
  // characters "\" the backslash stands last before it, so the text is refused.
  std::size_t end = raw.size() - 1;
  std::size_t i = 1;
  while (i < end) {
    unsigned char c = static_cast<unsigned char>(raw[i]);
    if (c >= 0x80) {
      std::size_t n = utf8Width(raw.substr(i, end - i));
      if (n == 0) return false;
      i += n;
    } else if (c < 0x20 || c == '"') {
      return false;
    } else if (c == '\\') {
      if (i + 1 >= end) return false;
      char e = raw[i + 1];
      if (e == '"' || e == '\\' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
        i += 2;
        continue;
      }
      // \u00XX is the encoder's form of the other control characters.
      if (e != 'u' || i + 6 > end || raw[i + 2] != '0' || raw[i + 3] != '0' ||
          !isHexLower(raw[i + 4]) || !isHexLower(raw[i + 5]) || raw[i + 4] > '1') {
        return false;
      }
      char low = raw[i + 5];
      if (raw[i + 4] == '0' &&
          (low == '8' || low == '9' || low == 'a' || low == 'c' || low == 'd')) {
        return false;
      }
      i += 6;
    } else {
      ++i;
    }
  }
  return i == end;
}


Error DepthError(std::size_t limit) {
  return Errorf("invalid JSON: nesting deeper than {} levels", limit);
}

// The limit itself is allowed: [[1]] reaches depth 2, which passes with limit 2 and fails with
// limit 1.
Status CheckDepth(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    switch (*p++) {
      case '"':
        // A string ends at the first quote that is not escaped; its brackets are text.
        while (p < end) {
          char c = *p++;
          if (c == '"') break;
          if (c == '\\' && p < end) ++p;
        }
        break;
      case '[':
      case '{':
        if (++depth > limit) return DepthError(limit);
        break;
      case ']':
      case '}':
        // Text with more closers than openers is not JSON: the parser says so.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return Ok();
}

Status Validate(std::string_view text) {
  ORVEX_CHECK(CheckDepth(text));
  // accept checks the syntax without building a value, so valid text costs no tree. Only refused
  // text is parsed again, to get the message.
  if (!Json::accept(text.begin(), text.end())) {
    auto r = Parse(text);
    if (!r) return r.error();
    return Error("invalid JSON");
  }
  return Ok();
}

OJson Number(double v) {
  // Below 2^53 every whole double is exact, so the cast loses nothing: 3.0 becomes 3, while 2.5
  // stays a double. Infinity equals its own floor, hence the isfinite test before the cast, which
  // would be undefined for it.
  if (std::isfinite(v) && std::floor(v) == v && std::fabs(v) < 9.007199254740992e15) {
    return OJson(static_cast<int64_t>(v));
  }
  return OJson(v);
}

namespace detail {

std::string TypeName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    default: return "value";
  }
}

std::string IntTypeName(bool isSigned, std::size_t bits) {
  return (isSigned ? "int" : "uint") + std::to_string(bits);
}

// The caller makes sure obj is an object. Keys are visited in ascending order, so with "NAME" and
// "Name" present, a search for "name" finds "NAME". The pointer leads into obj and lasts no longer
// than that member.
const Json* FindMember(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it != obj.end()) return &*it;
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    if (strings::EqualFold(i.key(), key)) return &i.value();
  }
  return nullptr;
}

}  // namespace detail
std::string Nest(std::string_view indented, std::string_view prefix) {
  std::string out;
  // Room for the prefixes is only an estimate; the string grows if it is too small.
  out.reserve(indented.size() + indented.size() / 8);
  std::size_t from = 0;
  // Each round copies through the line feed and then adds the prefix, so the last line gets it
  // too, even when it is empty. The text after the last line feed is appended below.
  for (std::size_t at; (at = indented.find('\n', from)) != std::string_view::npos; from = at + 1) {
    out.append(indented, from, at + 1 - from);
    out += prefix;
  }
  out.append(indented, from);
  return out;
}

}  // namespace orvex::json
