// JSON adapter. Records describe their fields once (key, member, flags) through an
// ADL function `OrvexFields(const T*)`; the same table drives JSON and YAML.
//
//   struct AIProvider { std::string Name; std::string APIKey; };
//   constexpr auto OrvexFields(const AIProvider*) {
//     using namespace orvex::rec;
//     return std::make_tuple(field("name", &AIProvider::Name),
//                            field("api_key", &AIProvider::APIKey, kOmitEmpty));
//   }
#pragma once

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"

namespace orvex::rec {

enum : unsigned {
  kOmitEmpty = 1,  // left out when empty (text "", false, 0, empty list/map, no value)
  kJsonOnly = 2,   // not part of the YAML form
  kYamlOnly = 4,   // not part of the JSON form
};

template <class C, class M>
struct Field {
  std::string_view json;
  std::string_view yaml;
  M C::*ptr;
  unsigned flags;
  std::string_view desc;  // description for generated schemas (tool parameters)
};

template <class C, class M>
constexpr Field<C, M> field(std::string_view key, M C::*p, unsigned flags = 0,
                            std::string_view desc = {}) {
  return {key, key, p, flags, desc};
}
// A field whose JSON key differs from its YAML key.
template <class C, class M>
constexpr Field<C, M> field2(std::string_view jsonKey, std::string_view yamlKey, M C::*p,
                             unsigned flags = 0) {
  return {jsonKey, yamlKey, p, flags, {}};
}

template <class T>
concept Described = requires(const T* p) { OrvexFields(p); };

enum class Form { Json, Yaml };

}  // namespace orvex::rec

namespace orvex::json {

using Json = nlohmann::json;          // map-built objects: keys ascending
using OJson = nlohmann::ordered_json; // records: keys in declaration order

// A JSON value carried as validated text and embedded as JSON when written.
struct Raw {
  std::string text;  // empty means absent (written as null)
  bool empty() const { return text.empty(); }
  bool operator==(const Raw&) const = default;
};

struct EncodeOptions {
  int indent = -1;           // -1: compact; n: n spaces per level
  bool escape_html = false;  // write <, >, & as \u003c, \u003e, \u0026
  bool newline = true;       // end with a line feed
};

// The forms the system writes.
// An API answer: one compact value and a line feed (the default).
inline constexpr EncodeOptions kAnswer{};
// One compact value without the final line feed: request bodies, SSE events, tool schemas,
// files kept on one line.
inline constexpr EncodeOptions kCompact{.indent = -1, .escape_html = false, .newline = false};
// Store files written indented by two spaces, without the final line feed.
inline constexpr EncodeOptions kIndented{.indent = 2, .escape_html = false, .newline = false};

// Encode writes one value; invalid UTF-8 in strings becomes U+FFFD.
std::string Encode(const OJson& v, const EncodeOptions& opts = {});
// An indented encoding moved `prefix` further in, for a value nested inside a document that
// is written piece by piece: every line after the first gains the prefix (line feeds inside
// strings are escaped, so each one in the text starts a line of the layout).
std::string Nest(std::string_view indented, std::string_view prefix);
std::string Encode(const Json& v, const EncodeOptions& opts = {});

// Arrays and objects nested deeper than this are refused wherever JSON is read. The
// library's parser and destructor do not recurse, but its dump, copy and comparison recurse
// once per level: a value 70,000 levels deep (a 140 KB body) overflows a thread's stack.
inline constexpr std::size_t kMaxDepth = 512;

// CheckDepth fails when text nests arrays and objects deeper than limit. It counts brackets
// outside strings in one pass, without recursion and without validating anything else, so
// that it can run before anything is built.
Status CheckDepth(std::string_view text, std::size_t limit = kMaxDepth);

// Parse reads one JSON value (whole text) with a clear error on bad input, including
// nesting deeper than kMaxDepth.
Result<Json> Parse(std::string_view text);
Result<OJson> ParseOrdered(std::string_view text);

// AppendString appends text as a JSON string exactly as Encode writes it (without HTML
// escaping); text that is not valid UTF-8 is left to Encode (false, out unchanged).
bool AppendString(std::string& out, std::string_view text);
// AppendStringReplacing: the same, with each byte that is not valid UTF-8 written as
// U+FFFD, as Encode's replacing mode writes it.
void AppendStringReplacing(std::string& out, std::string_view text);
// IsEncodedString: raw is a JSON string that Encode would write back unchanged (valid
// UTF-8, only the escapes Encode itself uses).
bool IsEncodedString(std::string_view raw);

// The error of a value nested deeper than limit.
Error DepthError(std::size_t limit);

// Validate checks that text is one JSON value.
Status Validate(std::string_view text);

// A number as the system writes it: whole values without a fraction.
OJson Number(double v);

// Lower-level element conversions used by the record templates.
namespace detail {

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};

// The nesting depth of a value (0 for a scalar, 1 for [] or [1]), measured without
// recursion.
template <class J>
std::size_t Depth(const J& v) {
  std::size_t max = 0;
  std::vector<std::pair<const J*, std::size_t>> work{{&v, 0}};
  while (!work.empty()) {
    auto [node, depth] = work.back();
    work.pop_back();
    if (!node->is_structured()) continue;
    max = std::max(max, depth + 1);
    for (const auto& child : *node) {
      if (child.is_structured()) work.emplace_back(&child, depth + 1);
    }
  }
  return max;
}

// Convert copies a value between the two object orders (an ordered object's keys come out
// sorted; a sorted object keeps its order) without recursion, so that no depth can
// overflow the stack.
template <class To, class From>
To Convert(const From& v) {
  To out;
  std::vector<std::pair<const From*, To*>> work{{&v, &out}};
  while (!work.empty()) {
    auto [src, dst] = work.back();
    work.pop_back();
    switch (src->type()) {
      case From::value_t::array: {
        *dst = To::array();
        auto& arr = dst->template get_ref<typename To::array_t&>();
        arr.resize(src->size());
        for (std::size_t i = 0; i < arr.size(); ++i) work.emplace_back(&(*src)[i], &arr[i]);
        break;
      }
      case From::value_t::object: {
        *dst = To::object();
        auto& obj = dst->template get_ref<typename To::object_t&>();
        // An ordered object is a vector: room for every key keeps the slots in place.
        if constexpr (requires { obj.reserve(std::size_t{}); }) obj.reserve(src->size());
        for (auto it = src->begin(); it != src->end(); ++it) {
          work.emplace_back(&it.value(), &obj[it.key()]);
        }
        break;
      }
      case From::value_t::string:
        *dst = src->template get_ref<const std::string&>();
        break;
      case From::value_t::boolean:
        *dst = src->template get<bool>();
        break;
      case From::value_t::number_integer:
        *dst = src->template get<std::int64_t>();
        break;
      case From::value_t::number_unsigned:
        *dst = src->template get<std::uint64_t>();
        break;
      case From::value_t::number_float:
        *dst = src->template get<double>();
        break;
      case From::value_t::binary:
        *dst = To::binary(src->get_binary());
        break;
      default:
        *dst = nullptr;
    }
  }
  return out;
}

std::string TypeName(const Json& j);
// "int32", "uint16", ...: the name of an integer field type in error texts.
std::string IntTypeName(bool isSigned, std::size_t bits);
// Finds a member by exact key, else by key without regard to case.
const Json* FindMember(const Json& obj, std::string_view key);

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Raw> ||
                       IsVector<T>::value || IsStringMap<T>::value) {
    return v.empty();
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (std::is_same_v<T, OJson> || std::is_same_v<T, Json>) {
    return v.is_null();
  } else {
    return false;
  }
}

}  // namespace detail

template <class T>
OJson ToJson(const T& v, rec::Form form = rec::Form::Json);

template <class T>
Status FromJson(const Json& j, T& out, std::string_view where = {});

template <rec::Described T>
OJson RecordToJson(const T& v, rec::Form form) {
  OJson obj = OJson::object();
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              if (form == rec::Form::Json && (f.flags & rec::kYamlOnly)) return;
              if (form == rec::Form::Yaml && (f.flags & rec::kJsonOnly)) return;
              const auto& m = v.*(f.ptr);
              if ((f.flags & rec::kOmitEmpty) && detail::IsEmpty(m)) return;
              std::string_view key = form == rec::Form::Json ? f.json : f.yaml;
              obj[std::string(key)] = ToJson(m, form);
            }(),
            ...);
      },
      OrvexFields(static_cast<const T*>(nullptr)));
  return obj;
}

template <class T>
OJson ToJson(const T& v, rec::Form form) {
  if constexpr (rec::Described<T>) {
    return RecordToJson(v, form);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> ||
                       std::is_integral_v<T>) {
    return OJson(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    return Number(static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, Raw>) {
    if (v.text.empty()) return OJson(nullptr);
    auto p = ParseOrdered(v.text);
    return p ? *p : OJson(nullptr);
  } else if constexpr (std::is_same_v<T, OJson>) {
    return v;
  } else if constexpr (std::is_same_v<T, Json>) {
    return detail::Convert<OJson>(v);
  } else if constexpr (detail::IsOptional<T>::value) {
    if (!v) return OJson(nullptr);
    return ToJson(*v, form);
  } else if constexpr (detail::IsVector<T>::value) {
    OJson arr = OJson::array();
    for (const auto& e : v) arr.push_back(ToJson(e, form));
    return arr;
  } else if constexpr (detail::IsStringMap<T>::value) {
    OJson obj = OJson::object();  // std::map iterates in ascending key order
    for (const auto& [k, e] : v) obj[k] = ToJson(e, form);
    return obj;
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this type");
  }
}

template <rec::Described T>
Status RecordFromJson(const Json& j, T& out, std::string_view where) {
  if (j.is_null()) return Ok();
  if (!j.is_object()) {
    return Errorf("json: cannot unmarshal {} into {} of type object", detail::TypeName(j),
                  where.empty() ? std::string_view("value") : where);
  }
  Status st;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              if (!st || (f.flags & rec::kYamlOnly)) return;
              const Json* m = detail::FindMember(j, f.json);
              if (m == nullptr) return;
              st = FromJson(*m, out.*(f.ptr), f.json);
            }(),
            ...);
      },
      OrvexFields(static_cast<const T*>(nullptr)));
  return st;
}

template <class T>
Status FromJson(const Json& j, T& out, std::string_view where) {
  auto mismatch = [&](std::string_view want) {
    return Errorf("json: cannot unmarshal {} into field {} of type {}", detail::TypeName(j),
                  where.empty() ? std::string_view("value") : where, want);
  };
  if constexpr (rec::Described<T>) {
    return RecordFromJson(j, out, where);
  } else if constexpr (std::is_same_v<T, Raw>) {
    // Writing the text recurses once per level: a value built deeper than any parsed one
    // is refused as a parsed one would be.
    if (detail::Depth(j) > kMaxDepth) return DepthError(kMaxDepth);
    out.text = j.is_null() ? std::string() : j.dump();
    return Ok();
  } else if constexpr (std::is_same_v<T, OJson>) {
    out = detail::Convert<OJson>(j);
    return Ok();
  } else if constexpr (std::is_same_v<T, Json>) {
    out = j;
    return Ok();
  } else {
    if (j.is_null()) return Ok();  // null leaves the value as it was
    if constexpr (std::is_same_v<T, std::string>) {
      if (!j.is_string()) return mismatch("string");
      out = j.get_ref<const std::string&>();
    } else if constexpr (std::is_same_v<T, bool>) {
      if (!j.is_boolean()) return mismatch("bool");
      out = j.get<bool>();
    } else if constexpr (std::is_integral_v<T>) {
      // A number the field cannot hold is an error, never a wrapped value.
      using L = std::numeric_limits<T>;
      auto outOfRange = [&] {
        return Errorf("json: cannot unmarshal number {} into field {} of type {}", j.dump(),
                      where.empty() ? std::string_view("value") : where,
                      detail::IntTypeName(L::is_signed, sizeof(T) * 8));
      };
      if (j.is_number_unsigned()) {
        auto n = j.get<uint64_t>();
        if (n > static_cast<uint64_t>(L::max())) return outOfRange();
        out = static_cast<T>(n);
      } else if (j.is_number_integer()) {
        auto n = j.get<int64_t>();
        if constexpr (L::is_signed) {
          if (n < static_cast<int64_t>(L::min()) || n > static_cast<int64_t>(L::max()))
            return outOfRange();
        } else {
          if (n < 0 || static_cast<uint64_t>(n) > static_cast<uint64_t>(L::max()))
            return outOfRange();
        }
        out = static_cast<T>(n);
      } else if (j.is_number_float()) {
        double d = j.get<double>();
        if (std::floor(d) != d) return mismatch("integer");
        const double limit = std::ldexp(1.0, L::digits);  // max + 1, exact as a double
        if (d >= limit || d < (L::is_signed ? -limit : 0.0)) return outOfRange();
        out = static_cast<T>(d);
      } else {
        return mismatch("integer");
      }
    } else if constexpr (std::is_floating_point_v<T>) {
      if (!j.is_number()) return mismatch("number");
      out = j.get<T>();
    } else if constexpr (detail::IsOptional<T>::value) {
      typename T::value_type v{};
      ORVEX_CHECK(FromJson(j, v, where));
      out = std::move(v);
    } else if constexpr (detail::IsVector<T>::value) {
      if (!j.is_array()) return mismatch("array");
      T res;
      res.reserve(j.size());
      for (const auto& e : j) {
        typename T::value_type v{};
        ORVEX_CHECK(FromJson(e, v, where));
        res.push_back(std::move(v));
      }
      out = std::move(res);
    } else if constexpr (detail::IsStringMap<T>::value) {
      if (!j.is_object()) return mismatch("object");
      T res;
      for (auto it = j.begin(); it != j.end(); ++it) {
        typename T::mapped_type v{};
        ORVEX_CHECK(FromJson(it.value(), v, where));
        res.emplace(it.key(), std::move(v));
      }
      out = std::move(res);
    } else {
      static_assert(sizeof(T) == 0, "no JSON form for this type");
    }
    return Ok();
  }
}

// Decode parses text and reads it into a record (unknown keys ignored, keys matched
// without regard to case when no exact key exists).
template <class T>
Result<T> Decode(std::string_view text) {
  ORVEX_TRY(Json j, Parse(text));
  T out{};
  ORVEX_CHECK(FromJson(j, out));
  return out;
}

// Marshal writes a value in its JSON form.
template <class T>
std::string Marshal(const T& v, const EncodeOptions& opts = {}) {
  return Encode(ToJson(v, rec::Form::Json), opts);
}

}  // namespace orvex::json
