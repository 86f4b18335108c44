// The command a first frame asks for: local shells, ssh arguments, refusals, and the
// arguments a started shell really gets.
#include "terminal/command.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_home.h"
#include "terminal/session.h"

namespace orvex::terminal {
namespace {

namespace t = orvex::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// All the output of a session until it ends (10 s at most).
std::string readAll(termSession& s) {
  std::string out;
  auto deadline = Clock::now() + 10s;
  char buf[4096];
  while (Clock::now() < deadline) {
    struct pollfd p {
      s.ReadyFd(), POLLIN, 0
    };
    if (::poll(&p, 1, 100) <= 0) continue;
    auto n = s.TryRead(buf, sizeof buf);
    if (n) {
      out.append(buf, *n);
    } else if (!Is(n.error(), std::errc::resource_unavailable_try_again)) {
      break;
    }
  }
  return out;
}

// A shell named by the first frame, or found as the default, is started with the arguments
// its kind needs and no others: a stub shell prints how many it got and each in brackets.
TEST(TerminalShellStart, GetsExactlyItsArguments) {
  struct Case {
    const char* stub;  // the stub's name on PATH
    const char* data;  // the first frame's data
    const char* want;
  } cases[] = {
      {"myshell", "myshell", "ARGS=0\r\n"},
      {"myshell", "  myshell ", "ARGS=0\r\n"},
      {"bash", "", "ARGS=0\r\n"},  // the detected default shell
      {"fish", "fish", "ARGS=1[--login]\r\n"},
      {"pwsh", "pwsh", "ARGS=2[-NoLogo][-NoProfile]\r\n"},
  };
  for (const auto& c : cases) {
    t::TempDir bin;
    t::WriteScript(bin.path() / c.stub,
                   "printf 'ARGS=%s' \"$#\"; for a in \"$@\"; do printf '[%s]' \"$a\"; done; "
                   "echo\n");
    t::ScopedPath path(bin.str());
    auto cmd = buildTerminalCommand({"shell", c.data, 0, 0});
    ASSERT_TRUE(cmd) << c.data << ": " << cmd.error().message();
    for (auto start : {startTermSession, startPipeSession}) {
      auto s = start(*cmd);
      ASSERT_TRUE(s) << s.error().message();
      std::string out = readAll(**s);
      // Pipes give the line end as written; the terminal turns it into CR LF.
      if (start == startPipeSession) out = out.substr(0, out.size() - 1) + "\r\n";
      EXPECT_EQ(out, c.want) << c.stub << " started with " << Quote(c.data);
      EXPECT_TRUE((*s)->Wait());
    }
  }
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

  // "***" stands for the saved password: the server's lookup fills it in, and without one
  // (or without a lookup) ssh asks in the terminal; "***" itself is never sent.
  const std::string masked = R"({"name":"lab","host":"h","user":"u","password":"***"})";
  sshSettings asked;
  auto saved = buildTerminalCommand({"ssh", masked, 0, 0}, [&](const sshSettings& s) {
    asked = s;
    return std::string("from the store");
  });
  ASSERT_TRUE(saved);
  EXPECT_EQ(asked.Name, "lab");
  EXPECT_EQ(asked.Host, "h");
  EXPECT_EQ(count(*saved->Env, "SSHPASS=from the store"), 1u);
  for (const SavedPassword& none : {SavedPassword(), SavedPassword([](const sshSettings&) {
                                      return std::string();
                                    })}) {
    auto plain = buildTerminalCommand({"ssh", masked, 0, 0}, none);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->Path, stub("ssh"));
    EXPECT_EQ(count(*plain->Env, "SSHPASS="), 0u);
  }
}

}  // namespace
}  // namespace orvex::terminal
