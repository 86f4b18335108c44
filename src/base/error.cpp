/*
 * Builds error values, searches their cause chains and renders text for messages. Wrap and
 * ErrnoError put the context in front of the text while the code travels beside it, so Is can
 * still match a failure after several contexts were added.
 */
#include "base/error.h"

#include <cctype>
#include <cstring>

namespace orvex {

Error Wrap(const Error& cause, std::string_view context) {
  Error e(cause.kind(), fmt::format("{}: {}", context, cause.message()), cause.code());
  // The cause is copied to the heap, so the chain does not depend on the caller's error staying
  // alive.
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  // The system's messages use the lower-case form ("no such file or directory").
  if (!s.empty() && std::isupper(static_cast<unsigned char>(s[0])) &&
      !(s.size() > 1 && std::isupper(static_cast<unsigned char>(s[1])))) {
    // Two leading capitals mark an acronym and stay; "Invalid argument" becomes "invalid
    // argument".
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  }
  return s;
}

Error ErrnoError(std::string_view context, int err) {
  std::error_code code(err, std::generic_category());
  if (context.empty()) return Error(ErrnoText(err), code);
  return Error(fmt::format("{}: {}", context, ErrnoText(err)), code);
}

bool Is(const Error& err, std::error_code code) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    // Comparing default conditions too lets a system-category ENOENT match the generic one.
    if (e->code() && (e->code() == code || e->code() == code.default_error_condition() ||
                      e->code().default_error_condition() == code.default_error_condition()))
      return true;
  }
  return false;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\v': out += "\\v"; break;
      default:
        // Bytes from 0x80 up pass unchanged, which keeps UTF-8 readable; byte 1 becomes \x01.
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace orvex
