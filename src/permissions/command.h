// The shell command splitter: a command line as the terminal tool hands it to `sh -c`, read
// as the shell's grammar reads it (quotes, escapes, lists, pipelines, subshells, groups,
// command and process substitution, here-documents), down to the simple commands that would
// run. Wrappers that run another command (env, command, sudo, `bash -c '…'`, eval, find
// -exec…) are looked through, so a rule sees the command that runs, not its launcher.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::permissions {

// One command that would run.
struct SimpleCommand {
  // The words after quote removal, as written (wrappers and assignments included).
  std::vector<std::string> Written;
  // The command that runs once the wrappers are looked through; the command name without
  // its directory ("/bin/rm" -> "rm").
  std::vector<std::string> Words;
  // Redirection targets ("/dev/sda" of "> /dev/sda"); here-documents have none.
  std::vector<std::string> Redirects;
  // The command name comes out of an expansion ($X, $(…), `…`, ${…}): what runs is not
  // known until then.
  bool Dynamic = false;
  // Per word of Words: whether it holds an unquoted or double-quoted expansion.
  std::vector<bool> Expanded;

  std::string Text() const;         // Words joined by spaces
  std::string WrittenText() const;  // Written joined by spaces
};

struct ParsedCommand {
  std::vector<SimpleCommand> Commands;
  // Set when the text could not be read to its end (unterminated quote, a construct the
  // splitter does not follow): the reason, for the rule that names it.
  std::optional<std::string> Unparsed;
};

// Nesting past this depth (subshells, substitutions, `sh -c` in `sh -c`) is unparsed.
inline constexpr int kMaxNesting = 32;
// A command line of more simple commands than this is unparsed (never allowed by count).
inline constexpr size_t kMaxCommands = 100000;

ParsedCommand SplitCommand(std::string_view text);

}  // namespace orvex::permissions
