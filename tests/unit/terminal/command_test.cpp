#include "terminal/command.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>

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
TEST(TerminalCommand, StartsTheShellWithExactlyItsArguments) {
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

}  // namespace
}  // namespace orvex::terminal
