// YAML adapter: block style, four-space indentation, keys in declaration order,
// empty lists as []; parsing into zero-valued records (missing keys stay zero,
// unknown keys ignored, a wrong type is an error). yaml-cpp exceptions never escape.
#pragma once

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace orvex::yaml {

// Emit writes a value given in its ordered JSON form as YAML text.
std::string Emit(const json::OJson& v);

// Marshal writes a value (record, list, map, scalar) as YAML.
template <class T>
std::string Marshal(const T& v) {
  return Emit(json::ToJson(v, rec::Form::Yaml));
}

// Whether a text must be quoted to read back as the same text, and its double-quoted form.
bool NeedsQuotes(const std::string& s);
std::string QuoteScalar(const std::string& s);

// Documents larger than this, counting each alias as a copy of the node it names, are
// refused (aliases of aliases grow a small text exponentially).
inline constexpr std::uint64_t kMaxNodes = 100000;

// Parse reads a YAML document; an empty document gives a null node. An alias inside the
// node it names (a cycle) and more than kMaxNodes nodes are errors, as is nesting deeper
// than the parser's 500 levels.
Result<YAML::Node> Parse(std::string_view text);

// ToJson converts a parsed node (scalars resolved as YAML core types).
json::OJson NodeToJson(const YAML::Node& node);

namespace detail {

std::string KindTag(const YAML::Node& n);  // !!str, !!int, !!map, ...
int Line(const YAML::Node& n);
Error Mismatch(const YAML::Node& n, std::string_view want);
bool ParseBool(const std::string& s, bool& out);
bool ParseInt(const std::string& s, long long& out);
bool ParseFloat(const std::string& s, double& out);
bool IsQuoted(const YAML::Node& n);
bool IsNullScalar(const YAML::Node& n);
// A scalar's text as the writer would write it back: bytes that are not UTF-8 read as
// U+FFFD, so that a record read from a file is the record its next save writes.
std::string Text(const std::string& scalar);

}  // namespace detail

template <class T>
Status FromYaml(const YAML::Node& n, T& out);

template <rec::Described T>
Status RecordFromYaml(const YAML::Node& n, T& out) {
  if (!n.IsMap()) return detail::Mismatch(n, "record");
  Status st;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              if (!st || (f.flags & rec::kJsonOnly)) return;
              const YAML::Node c = n[std::string(f.yaml)];
              if (!c.IsDefined()) return;
              st = FromYaml(c, out.*(f.ptr));
            }(),
            ...);
      },
      OrvexFields(static_cast<const T*>(nullptr)));
  return st;
}

template <class T>
Status FromYaml(const YAML::Node& n, T& out) {
  try {
    if (!n.IsDefined() || n.IsNull() || detail::IsNullScalar(n)) {
      // A null value leaves the zero value (a text field reads "" for an explicit null).
      return Ok();
    }
    if constexpr (rec::Described<T>) {
      return RecordFromYaml(n, out);
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!n.IsScalar()) return detail::Mismatch(n, "string");
      out = detail::Text(n.Scalar());
    } else if constexpr (std::is_same_v<T, bool>) {
      if (!n.IsScalar() || detail::IsQuoted(n) || !detail::ParseBool(n.Scalar(), out))
        return detail::Mismatch(n, "bool");
    } else if constexpr (std::is_integral_v<T>) {
      long long v = 0;
      if (!n.IsScalar() || detail::IsQuoted(n) || !detail::ParseInt(n.Scalar(), v))
        return detail::Mismatch(n, "int64");
      out = static_cast<T>(v);
    } else if constexpr (std::is_floating_point_v<T>) {
      double v = 0;
      if (!n.IsScalar() || detail::IsQuoted(n) || !detail::ParseFloat(n.Scalar(), v))
        return detail::Mismatch(n, "float64");
      out = static_cast<T>(v);
    } else if constexpr (std::is_same_v<T, json::OJson>) {
      out = NodeToJson(n);
    } else if constexpr (std::is_same_v<T, json::Json>) {
      out = json::detail::Convert<json::Json>(NodeToJson(n));
    } else if constexpr (json::detail::IsOptional<T>::value) {
      typename T::value_type v{};
      ORVEX_CHECK(FromYaml(n, v));
      out = std::move(v);
    } else if constexpr (json::detail::IsVector<T>::value) {
      if (!n.IsSequence()) return detail::Mismatch(n, "list");
      T res;
      for (const auto& e : n) {
        typename T::value_type v{};
        ORVEX_CHECK(FromYaml(e, v));
        res.push_back(std::move(v));
      }
      out = std::move(res);
    } else if constexpr (json::detail::IsStringMap<T>::value) {
      if (!n.IsMap()) return detail::Mismatch(n, "map");
      T res;
      for (const auto& kv : n) {
        typename T::mapped_type v{};
        ORVEX_CHECK(FromYaml(kv.second, v));
        res.emplace(detail::Text(kv.first.Scalar()), std::move(v));
      }
      out = std::move(res);
    } else {
      static_assert(sizeof(T) == 0, "no YAML form for this type");
    }
    return Ok();
  } catch (const YAML::Exception& e) {
    return Error(std::string("yaml: ") + e.what());
  }
}

// Unmarshal parses text into a zero-valued T.
template <class T>
Result<T> Unmarshal(std::string_view text) {
  ORVEX_TRY(YAML::Node n, Parse(text));
  T out{};
  ORVEX_CHECK(FromYaml(n, out));
  return out;
}

}  // namespace orvex::yaml
