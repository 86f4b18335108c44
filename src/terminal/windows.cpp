/*
 * Converts between a shell command and the text forms a Windows process takes, and picks out WSL
 * names. buildCommandLine quotes a path and its arguments and makeEnvBlock packs environment
 * entries into UTF-16; splitCommandLine and splitEnvBlock take such texts apart again. The WSL
 * half reads program output or a shell text, and both of its parsers admit a name only through
 * isSafeName. Nothing here keeps state between calls.
 */
#include "terminal/windows.h"

#include <set>

#include "base/process.h"
#include "base/strings.h"

namespace orvex::terminal {

// Quoting

namespace {

// One argument by the host's rules: quotes escaped with backslashes (doubling the
// backslashes before them); tokens with a space or tab wrapped in quotes, with trailing
// backslashes doubled.
std::string escapeArg(std::string_view s) {
  // An empty argument needs the quotes, or it would vanish between two separators.
  if (s.empty()) return "\"\"";
  bool hasSpace = s.find_first_of(" \t") != std::string_view::npos;
  bool special = hasSpace || s.find('"') != std::string_view::npos;
  if (!special) return std::string(s);
  std::string out;
  if (hasSpace) out.push_back('"');
  size_t slashes = 0;
  for (char c : s) {
    if (c == '\\') {
      ++slashes;
    } else if (c == '"') {
      // The run before a quote is already in out, so this doubles it, and one more backslash makes
      // the quote literal: one backslash and a quote become three backslashes and a quote.
      out.append(slashes, '\\');
      out.push_back('\\');
      slashes = 0;
    } else {
      slashes = 0;
    }
    out.push_back(c);
  }
  if (hasSpace) {
    out.append(slashes, '\\');
    out.push_back('"');
  }
  return out;
}

}  // namespace

Result<std::string> buildCommandLine(const termCommand& cmd) {
  if (cmd.Path.empty()) return Error("empty cmd.Path");
  std::string line = escapeArg(cmd.Path);
  for (size_t i = 1; i < cmd.Args.size(); ++i) {
    line.push_back(' ');
    line += escapeArg(cmd.Args[i]);
  }
  return line;
}

namespace {

Result<std::u16string> utf16NoNul(std::string_view s) {
  // A NUL inside an entry would end it early and make its tail look like a separate entry, so it
  // is refused.
  if (s.find('\0') != std::string_view::npos) {
    return Error("invalid argument", std::make_error_code(std::errc::invalid_argument));
  }
  return toUTF16(s);
}

}  // namespace

Result<std::u16string> makeEnvBlock(const std::vector<std::string>& env) {
  std::u16string block;
  for (const auto& e : env) {
    ORVEX_TRY(std::u16string u, utf16NoNul(e));
    block += u;
    block.push_back(u'\0');
  }
  block.push_back(u'\0');
  return block;
}

// Argument rules

std::vector<std::u16string> splitCommandLine(std::u16string_view s) {
  std::vector<std::u16string> out;
  size_t i = 0;
  const size_t n = s.size();
  for (;;) {
    while (i < n && (s[i] == u' ' || s[i] == u'\t')) ++i;
    if (i >= n) break;
    std::u16string tok;
    bool quoted = false;
    while (i < n) {
      char16_t c = s[i];
      if (!quoted && (c == u' ' || c == u'\t')) break;
      if (c == u'\\') {
        size_t slashes = 0;
        while (i < n && s[i] == u'\\') {
          ++slashes;
          ++i;
        }
        if (i < n && s[i] == u'"') {
          // Three backslashes and a quote give one backslash and a literal quote: 3 / 2 is 1, and
          // the odd one escapes the quote.
          tok.append(slashes / 2, u'\\');
          if (slashes % 2 == 1) {
            tok.push_back(u'"');
            ++i;
          }
          // An even count leaves the quote to the branch below.
        } else {
          tok.append(slashes, u'\\');
        }
        continue;
      }
      if (c == u'"') {
        // "a""b" yields a"b, and the quoted part stays open after the pair.
        if (quoted && i + 1 < n && s[i + 1] == u'"') {
          tok.push_back(u'"');
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      tok.push_back(c);
      ++i;
    }
    // Pushed even when empty, so a bare pair of quotes comes back as an empty argument.
    out.push_back(std::move(tok));
  }
  return out;
}

Result<std::vector<std::u16string>> splitEnvBlock(std::u16string_view block) {
  std::vector<std::u16string> out;
  size_t pos = 0;
  for (;;) {
    size_t end = block.find(u'\0', pos);
    if (end == std::u16string_view::npos) return Error("malformed environment block");
    if (end == pos) {
      if (end + 1 != block.size()) return Error("malformed environment block");
      return out;
    }
    out.emplace_back(block.substr(pos, end - pos));
    pos = end + 1;
  }
}

std::u16string toUTF16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  while (!s.empty()) {
    size_t w = 0;
    char32_t r = strings::DecodeRune(s, &w);
    s.remove_prefix(w);
    if (r >= 0x10000) {
      // Splits a code point above the 16-bit range into a surrogate pair: U+1F600 leaves 0xF600,
      // giving 0xD83D and 0xDE00.
      r -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (r >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (r & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(r));
    }
  }
  return out;
}

std::string fromUTF16(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    // A high surrogate needs a low one right after it; alone or at the end it is replaced below.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c < 0xE000) {
      c = 0xFFFD;
    }
    strings::AppendRune(out, c);
  }
  return out;
}

// WSL

bool isSafeName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::vector<std::string> parseWSLList(std::string_view output) {
  std::string clean;
  clean.reserve(output.size());
  for (char ch : output) {
    auto c = static_cast<unsigned char>(ch);
    // Dropping NUL bytes turns UTF-16 text of ASCII names into plain ASCII; the bytes of a leading
    // byte order mark go too.
    if (c == '\t' || c == '\n' || c == '\r' || (c >= 0x20 && c <= 0x7E)) clean.push_back(ch);
  }
  std::vector<std::string> names;
  std::set<std::string> seen;
  for (const auto& line : strings::Split(clean, "\n")) {
    std::string name = strings::TrimSpace(line);
    if (name.empty() || seen.count(name) != 0) continue;
    name = strings::TrimSpace(strings::TrimPrefix(name, "*"));
    // Checked again because removing the star can reveal a name already taken, as with Ubuntu
    // followed by * Ubuntu.
    if (name.empty() || !isSafeName(name) || seen.count(name) != 0) continue;
    seen.insert(name);
    names.push_back(std::move(name));
  }
  return names;
}

std::vector<std::string> listWSLDistros() {
  process::Options o;
  o.argv = {"wsl", "--list", "--quiet"};
  o.capture = process::Capture::StdoutOnly;
  auto r = process::Run(o);
  if (!r || process::ExitError(*r)) return {};
  return parseWSLList(r->out);
}

std::optional<std::vector<std::string>> parseWSLShell(std::string_view shell) {
  std::vector<std::string> words = strings::Fields(shell);
  if (words.size() < 3 || words[0] != "wsl") return std::nullopt;
  std::vector<std::string> out;
  // Options come in pairs after wsl: in wsl -d Ubuntu -u the last option has no value, so the
  // whole text is rejected rather than partly accepted.
  for (size_t i = 1; i < words.size(); i += 2) {
    if (i + 1 >= words.size()) return std::nullopt;
    const std::string& opt = words[i];
    const std::string& val = words[i + 1];
    std::string norm;
    if (opt == "-d" || opt == "--distribution") {
      norm = "-d";
    } else if (opt == "-u" || opt == "--user") {
      norm = "-u";
    } else {
      return std::nullopt;
    }
    if (!isSafeName(val)) return std::nullopt;
    out.push_back(norm);
    out.push_back(val);
  }
  return out;
}

}  // namespace orvex::terminal
