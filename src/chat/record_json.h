// Records written straight into a text, with the bytes json::Marshal gives them, without
// building the JSON value first: the conversation file and the history answer are large,
// and the value would take several times their size.
#pragma once

#include <charconv>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "base/json.h"
#include "base/strings.h"

namespace orvex::chat::recjson {

// indent < 0: compact; otherwise two spaces a level, every line after the first starting
// with `indent` spaces more (a value nested inside a document written piece by piece).
struct Layout {
  int indent = -1;
  // Every text of the value is known to be valid UTF-8 (checked when it was stored), so
  // bytes above 0x7F are copied without being looked at again.
  bool valid = false;
};

// A JSON string exactly as json::Encode writes it (text that is not valid UTF-8 becomes
// U+FFFD, one for each broken sequence), faster: the file is rewritten whole on every
// message, so plain text goes eight bytes at a time.
void AppendText(std::string& out, std::string_view s, bool valid = false);

// Whether every text of v is valid UTF-8 (what Layout::valid may then promise).
template <class T>
bool AllValid(const T& v) {
  if constexpr (rec::Described<T>) {
    bool ok = true;
    std::apply([&](const auto&... f) { ((ok = ok && AllValid(v.*(f.ptr))), ...); },
               OrvexFields(static_cast<const T*>(nullptr)));
    return ok;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return strings::ValidUTF8(v);
  } else if constexpr (json::detail::IsOptional<T>::value) {
    return !v || AllValid(*v);
  } else if constexpr (json::detail::IsVector<T>::value) {
    for (const auto& e : v) {
      if (!AllValid(e)) return false;
    }
    return true;
  } else {
    return std::is_arithmetic_v<T>;
  }
}

inline void newline(std::string& out, Layout l, int depth) {
  if (l.indent < 0) return;
  out.push_back('\n');
  out.append(static_cast<std::size_t>(l.indent + 2 * depth), ' ');
}

template <class T>
void Append(std::string& out, const T& v, Layout l, int depth = 0);

template <class T>
void appendRecord(std::string& out, const T& v, Layout l, int depth) {
  bool first = true;
  out.push_back('{');
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              if (f.flags & rec::kYamlOnly) return;
              const auto& m = v.*(f.ptr);
              if ((f.flags & rec::kOmitEmpty) && json::detail::IsEmpty(m)) return;
              if (!first) out.push_back(',');
              first = false;
              newline(out, l, depth + 1);
              AppendText(out, f.json);
              out += l.indent < 0 ? ":" : ": ";
              Append(out, m, l, depth + 1);
            }(),
            ...);
      },
      OrvexFields(static_cast<const T*>(nullptr)));
  // The encoder writes an empty object on one line.
  if (!first) newline(out, l, depth);
  out.push_back('}');
}

template <class T>
void Append(std::string& out, const T& v, Layout l, int depth) {
  if constexpr (rec::Described<T>) {
    appendRecord(out, v, l, depth);
  } else if constexpr (std::is_same_v<T, std::string>) {
    AppendText(out, v, l.valid);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
  } else if constexpr (json::detail::IsOptional<T>::value) {
    if (!v) {
      out += "null";
    } else {
      Append(out, *v, l, depth);
    }
  } else if constexpr (json::detail::IsVector<T>::value) {
    if (v.empty()) {
      out += "[]";
      return;
    }
    out.push_back('[');
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out.push_back(',');
      newline(out, l, depth + 1);
      Append(out, v[i], l, depth + 1);
    }
    newline(out, l, depth);
    out.push_back(']');
  } else {
    // Anything rarer goes through the encoder itself.
    if (l.indent < 0) {
      out += json::Encode(json::ToJson(v), json::kCompact);
    } else {
      out += json::Nest(json::Encode(json::ToJson(v), json::kIndented),
                        std::string(static_cast<std::size_t>(l.indent + 2 * depth), ' '));
    }
  }
}

}  // namespace orvex::chat::recjson
