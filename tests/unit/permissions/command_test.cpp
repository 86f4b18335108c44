#include "permissions/command.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvex::permissions {
namespace {

// The commands that run, in the splitter's order, launchers (sh -c, eval) left out.
std::vector<std::string> texts(const ParsedCommand& p) {
  std::vector<std::string> out;
  for (const auto& c : p.Commands) {
    if (!c.Words.empty()) out.push_back(c.Text());
  }
  return out;
}

struct SplitCase {
  const char* name;
  std::string text;
  std::vector<std::string> want;
};

TEST(SplitCommand, FindsEverySimpleCommand) {
  const SplitCase cases[] = {
      {"plain", "ls -la", {"ls -la"}},
      {"lists and pipes", "a; b && c || d | e |& f", {"a", "b", "c", "d", "e", "f"}},
      {"background and newline", "a &\nb", {"a", "b"}},
      {"semicolon in single quotes", "echo 'a; rm -rf /'", {"echo a; rm -rf /"}},
      {"semicolon in double quotes", "echo \"x\\\"; rm y\"", {"echo x\"; rm y"}},
      {"escaped semicolon", "echo a\\; rm y", {"echo a; rm y"}},
      {"command substitution", "echo $(rm -rf x)", {"rm -rf x", "echo $(rm -rf x)"}},
      {"substitution in double quotes", "echo \"$(rm x)\"", {"rm x", "echo $(rm x)"}},
      {"backticks", "echo `rm x`", {"rm x", "echo `rm x`"}},
      {"nested substitution", "echo $(a $(b))", {"b", "a $(b)", "echo $(a $(b))"}},
      {"subshell", "(cd a && make) > log", {"cd a", "make"}},
      {"group", "{ a; b; }", {"a", "b"}},
      {"process substitution", "diff <(ls a) >(tee b)", {"ls a", "tee b", "diff <(ls a) >(tee b)"}},
      {"here-document body runs substitutions", "cat <<EOF\nx $(rm y)\nEOF\nls",
       {"rm y", "cat", "ls"}},
      {"quoted here-document delimiter", "cat <<'EOF'\n$(rm y)\nEOF\nls", {"cat", "ls"}},
      {"here-document with tabs stripped", "cat <<-EOF\n\t$(rm y)\n\tEOF\nls",
       {"rm y", "cat", "ls"}},
      {"here-string", "cat <<< $(rm y)", {"rm y", "cat"}},
      {"env prefix", "env -i X=1 rm -rf y", {"rm -rf y"}},
      {"assignments", "X=1 Y=$(id) make", {"id", "make"}},
      {"command prefix", "command rm x", {"rm x"}},
      {"backslash before the name", "\\rm x", {"rm x"}},
      {"quoted name", "'r'\"m\" x", {"rm x"}},
      {"path of the program", "/bin/rm -r x", {"rm -r x"}},
      {"sudo with options", "sudo -u root -E rm x", {"rm x"}},
      {"nested wrappers", "nohup nice -n 5 timeout -s KILL 5 env A=1 rm x", {"rm x"}},
      {"bash -c is parsed too", "bash -c 'rm -rf x; ls'", {"rm -rf x", "ls"}},
      {"sh -lc", "sh -lc \"git push -f\"", {"git push -f"}},
      {"bash -c in bash -c", "bash -c \"sh -c 'rm a'\"", {"rm a"}},
      {"eval", "eval 'rm -rf x'", {"rm -rf x"}},
      {"env -S", "env -S 'rm -rf x'", {"rm -rf x"}},
      {"xargs", "ls | xargs -n 1 rm -rf", {"ls", "rm -rf"}},
      {"find -exec", "find . -name '*.o' -exec rm {} \\;",
       {"rm {}", "find . -name *.o -exec rm {} ;"}},
      {"ANSI-C quoting", "$'\\x72\\155' -rf x", {"rm -rf x"}},
      {"line continuation", "r\\\nm x", {"rm x"}},
      {"comment", "ls # ; rm x", {"ls"}},
      {"if", "if test -d a; then rm -r a; else mkdir a; fi", {"test -d a", "rm -r a", "mkdir a"}},
      {"while", "while read f; do rm \"$f\"; done < list", {"read f", "rm $f"}},
      {"for", "for f in $(ls); do rm $f; done", {"ls", "rm $f"}},
      {"function", "f() { rm x; }; f", {"rm x", "f"}},
      {"negation and time", "! time rm x", {"rm x"}},
      {"redirections", "ls > out 2>&1 &>> all < in", {"ls"}},
      {"[[ ]] with a substitution", "[[ -n $(rm x) && a < b ]] && ls", {"rm x", "ls"}},
      {"arithmetic expansion", "echo $((1 + 2))", {"echo $((1 + 2))"}},
  };
  for (const auto& c : cases) {
    ParsedCommand p = SplitCommand(c.text);
    EXPECT_FALSE(p.Unparsed) << c.name << ": " << p.Unparsed.value_or("");
    EXPECT_EQ(texts(p), c.want) << c.name;
  }
}

TEST(SplitCommand, KeepsWrittenFormAndRedirectTargets) {
  ParsedCommand p = SplitCommand("sudo env X=1 /bin/rm -r ~/x > /dev/sda 2>&1");
  ASSERT_EQ(p.Commands.size(), 1u);
  const SimpleCommand& c = p.Commands[0];
  EXPECT_EQ(c.WrittenText(), "sudo env X=1 /bin/rm -r ~/x");
  EXPECT_EQ(c.Text(), "rm -r ~/x");
  EXPECT_EQ(c.Redirects, (std::vector<std::string>{"/dev/sda", "1"}));
}

TEST(SplitCommand, NameFromAnExpansionIsDynamic) {
  for (std::string text : {"rm$IFS-rf$IFS/", "$CMD x", "$(echo rm) -rf x", "`echo rm` x",
                           "${X:-rm} y", "sudo $X", "bash -c \"$S\"", "eval \"$S\""}) {
    ParsedCommand p = SplitCommand(text);
    bool dynamic = false;
    for (const auto& c : p.Commands) dynamic = dynamic || c.Dynamic;
    EXPECT_TRUE(dynamic) << text;
  }
  EXPECT_FALSE(SplitCommand("rm -rf $HOME/x").Commands.at(0).Dynamic);
}

TEST(SplitCommand, WhatCannotBeReadIsUnparsed) {
  for (std::string text :
       {"echo 'open", "echo \"open", "echo $(ls", "echo `ls", "(ls", "ls )", "case $x in a) rm;; esac",
        "echo $((1 + $(rm x)))", "echo ${x:-$(rm y)}", "ls >", "(( i++ ))", "for ((i=0;i<2;i++)); do rm; done",
        "bash -c", "echo $'open", "ls && ;"}) {
    EXPECT_TRUE(SplitCommand(text).Unparsed) << text;
  }
}

TEST(SplitCommand, DeepNestingIsUnparsedNotACrash) {
  std::string text;
  for (int i = 0; i < 200; ++i) text += "$(";
  text += "rm x";
  for (int i = 0; i < 200; ++i) text += ")";
  ParsedCommand p = SplitCommand(text);
  ASSERT_TRUE(p.Unparsed);
  EXPECT_EQ(*p.Unparsed, "nested too deep");

  std::string subshells;
  for (int i = 0; i < 40; ++i) subshells += "( ";
  subshells += "rm x";
  for (int i = 0; i < 40; ++i) subshells += " )";
  EXPECT_TRUE(SplitCommand(subshells).Unparsed);
}

TEST(SplitCommand, SixtySubCommandsAreAllKept) {
  std::string text;
  for (int i = 0; i < 59; ++i) text += "echo " + std::to_string(i) + " && ";
  text += "rm -rf /";
  ParsedCommand p = SplitCommand(text);
  EXPECT_FALSE(p.Unparsed);
  ASSERT_EQ(p.Commands.size(), 60u);
  EXPECT_EQ(p.Commands.back().Text(), "rm -rf /");
}

}  // namespace
}  // namespace orvex::permissions
