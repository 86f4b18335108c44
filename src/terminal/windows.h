// The Windows side of the terminal as pure text rules: the command line and environment
// block a pseudo-console process is created from, UTF-16, and the names WSL lists. A Windows
// session backend builds on these; the WSL rules also serve shell texts on every host.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "terminal/session.h"

namespace orvex::terminal {

// The command line of cmd: its path and its arguments after the first, each quoted by the
// host's argument rules, joined by spaces. Error "empty cmd.Path".
Result<std::string> buildCommandLine(const termCommand& cmd);
// The UTF-16 environment block: each entry NUL-terminated, then one more NUL.
Result<std::u16string> makeEnvBlock(const std::vector<std::string>& env);

// The host's argument rules, the inverse of quoting a command line: tokens are separated by
// spaces and tabs; 2n backslashes before a double quote give n backslashes and open or close
// a quoted part, 2n+1 give n backslashes and a literal quote; other backslashes are literal;
// inside a quoted part two double quotes give one.
std::vector<std::u16string> splitCommandLine(std::u16string_view commandLine);
// The entries of an environment block. Fails on a block that does not end with an empty
// entry.
Result<std::vector<std::u16string>> splitEnvBlock(std::u16string_view block);

// UTF-8 <-> UTF-16. Invalid input becomes U+FFFD.
std::u16string toUTF16(std::string_view s);
std::string fromUTF16(std::u16string_view s);

// Names from "wsl --list --quiet"; empty when WSL is absent or fails.
std::vector<std::string> listWSLDistros();
// The distribution names in the output of "wsl --list --quiet" (UTF-16 text).
std::vector<std::string> parseWSLList(std::string_view output);
// "wsl -d Ubuntu -u dev" -> {"-d", "Ubuntu", "-u", "dev"}; nullopt when the text is not of
// that form.
std::optional<std::vector<std::string>> parseWSLShell(std::string_view shell);
// True for names made only of letters, digits, '.', '_' and '-'.
bool isSafeName(std::string_view name);

}  // namespace orvex::terminal
