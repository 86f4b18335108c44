// The terminal's pure parts: the frame codec, the UTF-8 carry between reads, and the
// command a first frame asks for (local shells, ssh arguments, refusals).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_home.h"
#include "terminal/command.h"
#include "terminal/protocol.h"

namespace orvex::terminal {
namespace {

namespace t = orvex::testing;

const std::string kEuro = "\xE2\x82\xAC";
const std::string kReplacement = "\xEF\xBF\xBD";

// Frames

TEST(TerminalFrames, Decode) {
  struct Case {
    const char* text;
    bool ok;
    wsMessage want;
  } cases[] = {
      {R"({"type":"input","data":"ls\n"})", true, {"input", "ls\n", 0, 0}},
      {R"({"type":"resize","rows":40,"cols":120})", true, {"resize", "", 40, 120}},
      {R"({"Type":"resize","ROWS":1,"cols":65535,"extra":[1]})", true, {"resize", "", 1, 65535}},
      {"null", true, {"", "", 0, 0}},
      {R"({"type":"resize","rows":65536,"cols":1})", false, {}},
      {R"({"type":"resize","rows":-1,"cols":1})", false, {}},
      {R"({"type":"resize","rows":4.5,"cols":1})", false, {}},
      {R"({"type":"input","data":42})", false, {}},
      {R"([1,2])", false, {}},
      {"not json", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    auto m = decodeWSMessage(c.text);
    ASSERT_EQ(static_cast<bool>(m), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(m->Type, c.want.Type) << c.text;
    EXPECT_EQ(m->Data, c.want.Data) << c.text;
    EXPECT_EQ(m->Rows, c.want.Rows) << c.text;
    EXPECT_EQ(m->Cols, c.want.Cols) << c.text;
  }
  EXPECT_EQ(encodeWSMessage({"output", "", 0, 0}), "{\"type\":\"output\",\"data\":\"\"}\n");
  EXPECT_EQ(encodeWSMessage({"output",
                             "a\xFF"
                             "b",
                             0, 0}),
            "{\"type\":\"output\",\"data\":\"a" + kReplacement + "b\"}\n");
}

TEST(TerminalFrames, OutputFramesMatchTheGeneralEncoder) {
  const std::string cases[] = {
      "",
      "plain text\r\n",
      std::string("controls \x00\x01\x07\x1b[0m\x7f", 16),
      "quote \" backslash \\ slash / <tag> & amp",
      "accents éà, emoji 😀, literal \xEF\xBF\xBD",
      "truncated \xE2\x82",
      "lone continuation \x80 and \xFF",
      "surrogate \xED\xA0\x80 overlong \xC0\xAF \xE0\x80\x80",
      "above U+10FFFF \xF4\x90\x80\x80",
  };
  for (const auto& bytes : cases) {
    EXPECT_EQ(encodeOutputFrame(bytes), encodeWSMessage({"output", bytes, 0, 0})) << bytes;
  }
}

TEST(TerminalFrames, SplitCharactersAreHeldBackWhole) {
  struct Case {
    std::vector<std::string> reads;
    std::vector<std::string> frames;
  } cases[] = {
      {{"a\xE2\x82",
        "\xAC"
        "b"},
       {"a", kEuro + "b"}},
      {{"\xE2", "\x82", "\xAC"}, {"", "", kEuro}},
      {{"x\xF0\x9F\x98", "\x80"}, {"x", "\xF0\x9F\x98\x80"}},
      // Bytes that can never be UTF-8 are replaced at once, byte by byte.
      {{"a\xFF"
        "b",
        "\xC0\xAF"},
       {"a" + kReplacement + "b", kReplacement + kReplacement}},
      // A lead byte whose next byte rules it out is not held.
      {{"\xE0\x80"}, {kReplacement + kReplacement}},
      // A held start that the next read does not continue becomes a replacement.
      {{"\xE2\x82", "z"}, {"", kReplacement + kReplacement + "z"}},
      // Four continuation bytes: nothing to hold.
      {{"\x80\x80\x80\x80"}, {kReplacement + kReplacement + kReplacement + kReplacement}},
  };
  for (const auto& c : cases) {
    utf8Carry carry;
    std::vector<std::string> got;
    for (const auto& r : c.reads) {
      got.push_back(carry.feed(r));
      EXPECT_LE(carry.pending(), 3u);
    }
    EXPECT_EQ(got, c.frames);
    EXPECT_EQ(carry.flush(), "");
  }
  utf8Carry end;
  EXPECT_EQ(end.feed("ok\xE2\x82"), "ok");
  EXPECT_EQ(end.pending(), 2u);
  EXPECT_EQ(end.flush(), kReplacement + kReplacement);
}

// Commands

class TerminalCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"fish", "pwsh", "powershell", "wsl", "ssh", "fish.exe"})
      t::WriteScript(bin_.path() / name, "exit 0\n");
    path_.emplace(bin_.str());
  }
  std::string stub(const char* name) { return (bin_.path() / name).string(); }
  static size_t count(const std::vector<std::string>& env, const std::string& prefix) {
    size_t n = 0;
    for (const auto& e : env) n += e.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
  t::TempDir bin_;
  std::optional<t::ScopedPath> path_;
};

TEST_F(TerminalCommand, LocalShells) {
  setenv("TERM", "dumb", 1);
  using V = std::vector<std::string>;
  struct Case {
    std::string data;
    V args;
  } cases[] = {
      {"fish", {stub("fish"), "--login"}},
      {"  pwsh ", {stub("pwsh"), "-NoLogo", "-NoProfile"}},
      {"powershell", {stub("powershell"), "-NoLogo", "-NoProfile"}},
      {"wsl", {stub("wsl"), "--shell-type", "login"}},
      {"wsl -d Ubuntu --user dev", {"wsl", "-d", "Ubuntu", "-u", "dev"}},
      {"fish.exe", {stub("fish.exe")}},
      {"/bin/sh", {"/bin/sh"}},
  };
  for (const auto& c : cases) {
    auto cmd = buildTerminalCommand({"shell", c.data, 0, 0});
    ASSERT_TRUE(cmd) << c.data << ": " << cmd.error().message();
    EXPECT_EQ(cmd->Args, c.args) << c.data;
    EXPECT_EQ(cmd->Path, c.args[0] == "wsl" ? stub("wsl") : c.args[0]) << c.data;
    ASSERT_TRUE(cmd->Env);
    // TERM is replaced, not added beside the server's.
    EXPECT_EQ(count(*cmd->Env, "TERM="), 1u);
    EXPECT_EQ(cmd->Env->back(), "TERM=xterm-256color");
  }
}

TEST_F(TerminalCommand, Refusals) {
  struct Case {
    std::string type;
    std::string data;
    std::string error;
  } cases[] = {
      {"shell", "nosuch-shell", "shell not found: nosuch-shell (resolved from: \"nosuch-shell\")"},
      {"shell", " nosuch ", "shell not found: nosuch (resolved from: \" nosuch \")"},
      {"shell", "fish --init-command=x",
       "shell not found: fish --init-command=x (resolved from: "
       "\"fish --init-command=x\")"},
      {"shell", "wsl -d Ub;untu",
       "shell not found: wsl -d Ub;untu (resolved from: \"wsl -d "
       "Ub;untu\")"},
      {"ssh", "{bad", "invalid ssh config"},
      {"ssh", R"({"host":"h","port":"22"})", "invalid ssh config"},
      {"ssh", R"({"host":"-oProxyCommand=touch /tmp/pwned","user":"u"})",
       "invalid ssh config: host may not begin with \"-\""},
      {"ssh", R"({"host":"h","user":"-oProxyCommand=x"})",
       "invalid ssh config: user may not begin with \"-\""},
      {"ssh", R"({"user":"u"})", "invalid ssh config: host required"},
      {"ssh", R"({"host":"h","port":70000})", "invalid ssh config: port out of range"},
  };
  for (const auto& c : cases) {
    auto cmd = buildTerminalCommand({c.type, c.data, 0, 0});
    ASSERT_FALSE(cmd) << c.data;
    EXPECT_EQ(cmd.error().message(), c.error);
  }
  std::filesystem::remove(bin_.path() / "wsl");
  auto noWSL = buildTerminalCommand({"shell", "wsl -d Ubuntu", 0, 0});
  ASSERT_FALSE(noWSL);
  EXPECT_EQ(noWSL.error().message(), "wsl not found on this host");
}

TEST_F(TerminalCommand, SSHArguments) {
  using V = std::vector<std::string>;
  const V head = {"-o", "StrictHostKeyChecking=accept-new", "-o", "LogLevel=ERROR"};
  auto with = [&](V tail) {
    V v = head;
    v.insert(v.end(), tail.begin(), tail.end());
    return v;
  };
  struct Case {
    std::string data;
    V args;
  } cases[] = {
      {R"({"host":"example.com","port":2222,"user":"dev","key_path":"/k/id"})",
       with({"-i", "/k/id", "-p", "2222", "--", "dev@example.com"})},
      {R"({"host":"example.com","port":22,"user":"dev"})", with({"--", "dev@example.com"})},
      {R"({"host":"example.com","user":"dev"})", with({"--", "dev@example.com"})},
      {R"({"host":"example.com"})", with({"--", "example.com"})},
  };
  for (const auto& c : cases) {
    auto cmd = buildTerminalCommand({"ssh", c.data, 0, 0});
    ASSERT_TRUE(cmd) << c.data << ": " << cmd.error().message();
    V want = {"ssh"};
    want.insert(want.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(cmd->Args, want);
    EXPECT_EQ(cmd->Path, stub("ssh"));
  }

  // A password goes through sshpass, in the environment only.
  const std::string pw = R"({"host":"h","user":"u","password":"s3cret pass"})";
  auto noSshpass = buildTerminalCommand({"ssh", pw, 0, 0});
  ASSERT_TRUE(noSshpass);
  EXPECT_EQ(noSshpass->Path, stub("ssh"));
  EXPECT_EQ(count(*noSshpass->Env, "SSHPASS="), 0u);

  t::WriteScript(bin_.path() / "sshpass", "exit 0\n");
  auto cmd = buildTerminalCommand({"ssh", pw, 0, 0});
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->Path, stub("sshpass"));
  EXPECT_EQ(cmd->Args, (V{"sshpass", "-e", "ssh", "-o", "StrictHostKeyChecking=accept-new", "-o",
                          "LogLevel=ERROR", "--", "u@h"}));
  EXPECT_EQ(count(*cmd->Env, "SSHPASS=s3cret pass"), 1u);
  EXPECT_EQ(count(*cmd->Env, "TERM=xterm-256color"), 1u);
}

}  // namespace
}  // namespace orvex::terminal
