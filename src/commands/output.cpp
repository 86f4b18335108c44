// The text helpers of the commands' output.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <fmt/format.h>
#include "base/strings.h"
#include "commands/commands_internal.h"

namespace orvex::commands {

Style styleFor(int fd) {
  const char* term = std::getenv("TERM");
  // The null test must stand before the string_view, which may not be built from a null pointer.
  // An unset TERM thus counts as no terminal.
  bool terminal = isatty(fd) == 1 && term != nullptr && std::string_view(term) != "dumb";
  // Being set is enough, whatever the value; it turns the drawn lines off together with the
  // colours.
  bool plain = std::getenv("NO_COLOR") != nullptr;
  return {terminal && !plain, terminal && !plain};
}

std::string checkArgs(const ArgRule& rule, size_t count) {
  int n = static_cast<int>(count);
  switch (rule.kind) {
    case ArgRule::kAny:
      return {};
    case ArgRule::kNone:
    case ArgRule::kExact:
      // kNone is compared with rule.min just as kExact is, so its min has to be 0.
      if (n == rule.min) return {};
      return fmt::format("accepts {} arg(s), received {}", rule.min, n);
    case ArgRule::kRange:
      if (n >= rule.min && n <= rule.max) return {};
      return fmt::format("accepts between {} and {} arg(s), received {}", rule.min, rule.max, n);
  }
  return {};
}

// Text longer than the width is returned whole, never cut: "✓ installed" has 11 runes and passes a
// width of 10 unchanged.
std::string pad(std::string_view s, size_t width) {
  std::string out(s);
  size_t n = strings::RuneCount(s);
  if (n < width) out.append(width - n, ' ');
  return out;
}

std::string rule(const Style& st, size_t n) {
  if (!st.box) return std::string(n, '-');
  std::string out;
  // The line glyph is several bytes long, so the fill constructor used for '-' cannot repeat it.
  for (size_t i = 0; i < n; ++i) out += "─";
  return out;
}

std::string marked(const Style& st, std::string_view text) {
  if (!st.color) return std::string(text);
  struct Mark {
    std::string_view glyph;
    std::string_view sgr;
  };
  static constexpr Mark kMarks[] = {{"✓", "\x1b[32m"}, {"✗", "\x1b[31m"}, {"⟳", "\x1b[33m"}};
  for (const Mark& m : kMarks) {
    if (strings::HasPrefix(text, m.glyph)) {
      return std::string(m.sgr) + std::string(m.glyph) + "\x1b[0m" +
             std::string(text.substr(m.glyph.size()));
    }
  }
  return std::string(text);
}

std::string printable(std::string_view text) {
  std::string out;
  // The bytes are read as unsigned: as negative chars, the bytes of UTF-8 letters would fall below
  // 0x20 and be escaped. A newline comes out as \x0a.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace orvex::commands
