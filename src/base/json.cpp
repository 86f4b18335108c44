#include "base/json.h"

#include <cctype>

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

template <class J>
Result<J> parseAny(std::string_view text) {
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

Status Validate(std::string_view text) {
  if (!Json::accept(text.begin(), text.end())) {
    auto r = Parse(text);
    if (!r) return r.error();
    return Error("invalid JSON");
  }
  return Ok();
}

OJson Number(double v) {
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

bool KeyEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

const Json* FindMember(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it != obj.end()) return &*it;
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    if (KeyEqualFold(i.key(), key)) return &i.value();
  }
  return nullptr;
}

}  // namespace detail
}  // namespace orvex::json
