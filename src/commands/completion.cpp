// `completion bash|zsh|fish`: a script that completes commands, flags and names by asking
// the program itself (`orvex __complete <words>`), so it never goes stale.
#include "base/strings.h"
#include "commands/commands_internal.h"

namespace orvex::commands {
namespace {

// The slice passes the words from index 1 through the cursor's word, leaving out the program name
// and whatever follows the cursor. IFS is a lone newline so that a candidate containing spaces
// stays whole. File names are the fallback, except after a dash.
constexpr std::string_view kBash = R"(# bash completion for @P@
_@F@_complete() {
    local cur="${COMP_WORDS[COMP_CWORD]}"
    local IFS=$'\n'
    COMPREPLY=($(command @P@ __complete "${COMP_WORDS[@]:1:COMP_CWORD}" 2>/dev/null))
    if [[ ${#COMPREPLY[@]} -eq 0 && "$cur" != -* ]]; then
        compopt -o default 2>/dev/null
    fi
}
complete -F _@F@_complete @P@
)";

// The (@) inside quotes keeps an empty current word as an argument. Empty output would still give
// one empty candidate, so the :# filter drops it and _files gets its turn.
constexpr std::string_view kZsh = R"(#compdef @P@
# zsh completion for @P@
_@F@_complete() {
    local -a candidates
    candidates=("${(@f)$(command @P@ __complete "${(@)words[2,CURRENT]}" 2>/dev/null)}")
    candidates=(${candidates:#})
    if (( ${#candidates} )); then
        compadd -a candidates
    else
        _files
    fi
}
compdef _@F@_complete @P@
)";

// The quotes around $current pass an empty word when the cursor follows a space. The -f flag turns
// off fish's own file completion.
constexpr std::string_view kFish = R"(# fish completion for @P@
function __@F@_complete
    set -l words (commandline -opc)
    set -l current (commandline -ct)
    command @P@ __complete $words[2..-1] "$current" 2>/dev/null
end
complete -c @P@ -f -a '(__@F@_complete)'
)";

// Taking front() relies on the record's exactArgs(1).
Status completion(Invocation& inv) {
  inv.out() << completionScript(inv.args.front(), inv.ctx.program);
  return Ok();
}

}  // namespace

std::string completionScript(std::string_view shell, std::string_view program) {
  std::string_view text = shell == "bash"   ? kBash
                          : shell == "zsh"  ? kZsh
                          : shell == "fish" ? kFish
                                            : "";
  // A function name may not hold every character a program name may.
  std::string fn;
  // For example, "my-tool" gives "my_tool", so the bash function is _my_tool_complete while the
  // command it calls stays my-tool.
  for (char c : program) fn += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return strings::ReplaceAll(strings::ReplaceAll(text, "@P@", program), "@F@", fn);
}

const CommandSpec& completionCommand() {
  static const CommandSpec spec{
      .use = "completion [bash|zsh|fish]",
      .short_ = "Generate the autocompletion script for the specified shell",
      .args = exactArgs(1),
      .action = completion,
      .choices = {"bash", "zsh", "fish"},
  };
  return spec;
}

}  // namespace orvex::commands
