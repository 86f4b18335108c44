/*
 * Checks the text conversions behind starting programs on Windows: command lines, environment
 * blocks and what wsl prints or is asked to run. Builders are paired with their splitters, so a
 * value goes out as UTF-16 and must come back unchanged. The wsl program is played by a script on
 * a temporary PATH, so its listing can be tested without an installation.
 */
#include "terminal/windows.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_home.h"

namespace orvex::terminal {
namespace {

namespace t = orvex::testing;

// ---- command line and environment block ----

TEST(BuildCommandLine, QuotesByTheHostRules) {
  struct Case {
    std::string path;
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {"/opt/my shell/bin/fish", {"fish", "--login"}, "\"/opt/my shell/bin/fish\" --login"},
      {"/bin/bash", {"bash", "--login"}, "/bin/bash --login"},
      {"/bin/sh", {"sh", ""}, "/bin/sh \"\""},
      {"/bin/sh", {"sh", "say \"hi\""}, "/bin/sh \"say \\\"hi\\\"\""},
      {"/bin/sh", {"sh", "a\\\"b"}, "/bin/sh a\\\\\\\"b"},
      {"/bin/sh", {"sh", "dir with\\"}, "/bin/sh \"dir with\\\\\""},
      {"/bin/sh", {"sh", "c:\\tmp\\"}, "/bin/sh c:\\tmp\\"},
      // The first argument is replaced by the path.
      {"/usr/bin/ssh", {"whatever", "-p", "22"}, "/usr/bin/ssh -p 22"},
  };
  for (const auto& c : cases) {
    auto line = buildCommandLine({c.path, c.args, std::nullopt, ""});
    ASSERT_TRUE(line) << c.want;
    EXPECT_EQ(*line, c.want);
    // The console's own parser gives the tokens back.
    std::vector<std::string> want = {c.path};
    // Skips the first argument, because the path stands in its place on the line.
    want.insert(want.end(), c.args.begin() + 1, c.args.end());
    std::vector<std::string> got;
    for (const auto& tok : splitCommandLine(toUTF16(*line))) got.push_back(fromUTF16(tok));
    EXPECT_EQ(got, want) << *line;
  }
  auto empty = buildCommandLine({"", {"x"}, std::nullopt, ""});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "empty cmd.Path");
}

TEST(BuildCommandLine, ParsesForeignQuoting) {
  // Input that the builder would not produce: tabs as separators, and a doubled quote inside
  // quotes meaning one quote. Three backslashes before a quote give one backslash and a literal
  // quote, while the pair in the middle of a word stays a pair. Empty quotes make an empty token,
  // but an empty line makes none.
  struct Case {
    std::u16string line;
    std::vector<std::u16string> want;
  } cases[] = {
      {u"  a\tb  ", {u"a", u"b"}},
      {u"\"a \"\"quoted\"\" word\"", {u"a \"quoted\" word"}},
      {u"a\\\\b \\\\\\\"x", {u"a\\\\b", u"\\\"x"}},
      {u"\"\" x", {u"", u"x"}},
      {u"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitCommandLine(c.line), c.want);
}

TEST(MakeEnvBlock, EntriesEachTerminatedThenOneMoreNul) {
  auto block = makeEnvBlock({"A=1", "TERM=xterm-256color"});
  ASSERT_TRUE(block);
  // The length is spelled out because the zeros would cut the literal short: 3 + 1 for the first
  // entry, 19 + 1 for the second and 1 for the end make 25.
  EXPECT_EQ(*block, std::u16string(u"A=1\0TERM=xterm-256color\0\0", 25));
  auto back = splitEnvBlock(*block);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (std::vector<std::u16string>{u"A=1", u"TERM=xterm-256color"}));

  auto wide = makeEnvBlock({"NAME=café ☕"});
  ASSERT_TRUE(wide);
  EXPECT_EQ(*wide, std::u16string(u"NAME=caf\u00e9 \u2615\0\0", 13));
  // Counted in UTF-16 units, not UTF-8 bytes: the text takes 11, and the two closing zeros make
  // 13.
  EXPECT_EQ(fromUTF16(wide->substr(0, 11)), "NAME=café ☕");

  EXPECT_EQ(*makeEnvBlock({}), std::u16string(1, u'\0'));
  // A zero inside an entry would end it early and turn its tail into another entry, so it is
  // refused.
  EXPECT_FALSE(makeEnvBlock({std::string("A=x\0y", 5)}));
  EXPECT_FALSE(splitEnvBlock(u"A=1"));
  // Entries after the closing zero are refused rather than silently dropped.
  EXPECT_FALSE(splitEnvBlock(std::u16string(u"A=1\0\0B=2\0", 10)));
}

// ---- WSL ----

std::string utf16le(std::string_view ascii, bool bom) {
  std::string out = bom ? "\xFF\xFE" : "";
  for (char c : ascii) {
    // An ASCII character in little-endian UTF-16 is its own byte followed by zero.
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

TEST(WSL, ParsesTheListing) {
  EXPECT_EQ(parseWSLList(utf16le("Ubuntu\r\nDebian\r\n", true)),
            (std::vector<std::string>{"Ubuntu", "Debian"}));
  // A non-ASCII letter is dropped; the rest must still be a safe name.
  std::string accented =
      "\xFF\xFE"
      "\xDC\x00" +
      utf16le("buntu\r\n", false);
  EXPECT_EQ(parseWSLList(accented), (std::vector<std::string>{"buntu"}));
  // Plain single-byte text is accepted too. Default comes out once although two lines carry it,
  // blank lines vanish, and names with a semicolon or a space are left out.
  EXPECT_EQ(parseWSLList("* Default\r\nDefault\n\n  \nbad;name\nother name\nArch-1.2_x\n"),
            (std::vector<std::string>{"Default", "Arch-1.2_x"}));
}

TEST(WSL, ListsThroughTheProgram) {
  t::TempDir bin;
  // The script fails unless it gets exactly these two arguments, so a changed call would show up
  // as an empty list.
  t::WriteScript(bin.path() / "wsl",
                 "[ \"$1 $2\" = \"--list --quiet\" ] || exit 2\n"
                 "printf '\\377\\376U\\000b\\000u\\000n\\000t\\000u\\000\\r\\000\\n\\000"
                 "D\\000e\\000b\\000\\r\\000\\n\\000'\n");
  t::ScopedPath path(bin.str());
  EXPECT_EQ(listWSLDistros(), (std::vector<std::string>{"Ubuntu", "Deb"}));

  t::WriteScript(bin.path() / "wsl", "echo Ubuntu; exit 1\n");
  // A failing exit status discards the listing, even though a valid name was printed.
  EXPECT_TRUE(listWSLDistros().empty());
  std::filesystem::remove(bin.path() / "wsl");
  EXPECT_TRUE(listWSLDistros().empty());
}

TEST(WSL, ParsesShellTexts) {
  using V = std::vector<std::string>;
  // Long options come back in their short form and extra spaces are ignored. A distribution is
  // required; an unknown option, an option without its value, a name with shell characters or a
  // differently spelled program rejects the whole text.
  struct Case {
    const char* text;
    std::optional<V> want;
  } cases[] = {
      {"wsl -d Ubuntu", V{"-d", "Ubuntu"}},
      {"wsl -d Ubuntu -u dev", V{"-d", "Ubuntu", "-u", "dev"}},
      {"  wsl  --distribution Ubuntu-22.04 --user root ", V{"-d", "Ubuntu-22.04", "-u", "root"}},
      {"wsl", std::nullopt},
      {"wsl --shell-type login", std::nullopt},
      {"wsl -d Ubuntu -x", std::nullopt},
      {"wsl -d Ubuntu -u", std::nullopt},
      {"wsl -d Ub;untu", std::nullopt},
      {"wsl -d $(reboot)", std::nullopt},
      {"WSL -d Ubuntu", std::nullopt},
      {"bash -d Ubuntu", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseWSLShell(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace orvex::terminal
