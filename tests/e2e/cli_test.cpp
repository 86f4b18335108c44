// The real binary at a real terminal: the wizard typed into a pseudo-terminal (arrow keys, a
// resize, Ctrl+C, SIGTERM, a 10 kB answer), a first start that runs the wizard and then the
// server, closed input, coloured and plain output, and the completion script in bash.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/httpclient.h"
#include "base/process.h"
#include "base/pty.h"
#include "base/spawn.h"
#include "base/strings.h"
#include "config/config.h"
#include "support/orvex_process.h"
#include "support/temp_home.h"

#ifndef ORVEX_BINARY
#define ORVEX_BINARY "orvex"
#endif

namespace orvex::testing {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

constexpr std::string_view kDown = "\x1b[B";

std::string visible(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
      i += 2;
      while (i < s.size() && !(s[i] >= 0x40 && s[i] <= 0x7e)) ++i;
      continue;
    }
    if (s[i] == '\a' || s[i] == '\r') continue;
    out += s[i];
  }
  return out;
}

std::string configFile() { return (TempConfigHome() / "orvex" / "config.yaml").string(); }

// A program on the slave side of a pty; the test types at the master and reads the screen.
class OnTerminal {
 public:
  OnTerminal(std::vector<std::string> argv, std::vector<std::string> env = {}) {
    auto p = process::Pty::Open({80, 24});
    if (!p) throw std::runtime_error(p.error().message());
    pty_ = std::move(*p);
    env.push_back("PATH=" + StubDir());  // a bare host: no editor, language or ollama
    env.push_back("TERM=xterm-256color");
    process::SpawnSpec spec{.path = argv[0], .argv = argv, .env = process::EnvironWith(env)};
    spec.controllingTty = pty_.SlavePath();
    auto pid = process::Spawn(spec);
    if (!pid) throw std::runtime_error(pid.error().message());
    pid_ = *pid;
    pty_.ReleaseSlave();
    reader_ = std::thread([this] { drain(); });
  }

  ~OnTerminal() {
    if (pid_ > 0) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    stop_ = true;
    reader_.join();
  }

  void Type(std::string_view keys) {
    while (!keys.empty()) {
      ssize_t n = ::write(pty_.fd(), keys.data(), keys.size());
      if (n > 0) keys.remove_prefix(static_cast<size_t>(n));
      if (!keys.empty()) std::this_thread::sleep_for(2ms);
    }
    std::this_thread::sleep_for(10ms);
  }

  // Waits until what was shown after the previous match holds `text`.
  bool WaitFor(std::string_view text, std::chrono::milliseconds limit = 30s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard lock(mu_);
        std::string seen = visible(out_);
        size_t at = seen.find(text, mark_);
        if (at != std::string::npos) {
          mark_ = at + text.size();
          return true;
        }
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // The exit status (128 + signal for a signal); -1 when it did not end in time.
  int Wait(std::chrono::milliseconds limit = 30s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        std::this_thread::sleep_for(100ms);  // the last output
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

  std::string Output() {
    std::lock_guard lock(mu_);
    return out_;
  }
  pid_t pid() const { return pid_; }
  void Resize(process::PtySize size) { ASSERT_TRUE(pty_.Resize(size)); }

 private:
  void drain() {
    char buf[8192];
    while (!stop_) {
      pollfd p{pty_.fd(), POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      ssize_t n = ::read(pty_.fd(), buf, sizeof buf);
      if (n <= 0) {
        std::this_thread::sleep_for(10ms);
        continue;
      }
      std::lock_guard lock(mu_);
      out_.append(buf, static_cast<size_t>(n));
    }
  }

  process::Pty pty_;
  pid_t pid_ = -1;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::string out_;
  size_t mark_ = 0;  // in the visible text
};

// `orvex setup` run by a shell that prints the terminal's settings before and after.
std::vector<std::string> setupBetweenStty() {
  return {"/bin/sh", "-c",
          "/usr/bin/stty -g; " ORVEX_BINARY " setup; echo \"EXIT=$?\"; /usr/bin/stty -g"};
}

// The two `stty -g` lines of the output.
std::pair<std::string, std::string> sttyLines(const std::string& output) {
  std::vector<std::string> found;
  for (const auto& line : strings::Split(visible(output), "\n")) {
    std::string l = strings::TrimSpace(line);
    if (l.size() > 20 && l.find_first_not_of("0123456789abcdef:") == std::string::npos) {
      found.push_back(l);
    }
  }
  if (found.size() < 2) return {};
  return {found.front(), found.back()};
}

// The pid of the shell's child (the orvex it runs).
pid_t childOf(pid_t parent) {
  for (int i = 0; i < 500; ++i) {
    std::string kids = ReadFile("/proc/" + std::to_string(parent) + "/task/" +
                                std::to_string(parent) + "/children");
    if (!strings::TrimSpace(kids).empty()) return std::stoi(kids);
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

TEST(CliWizard, TypedAtATerminalWithArrowsAndAResize) {
  OnTerminal t(setupBetweenStty());
  ASSERT_TRUE(t.WaitFor("Welcome to orvex! Let's set up your environment."));
  ASSERT_TRUE(t.WaitFor("What's your name?"));
  t.Type("Zoé");
  t.Type("\r");
  t.Type("zoe");
  t.Type("\r");
  t.Type("zoe@example.org");
  t.Type("\r");
  ASSERT_TRUE(t.WaitFor("Which languages do you work with?"));
  t.Type(" ");  // Go
  t.Type(kDown);
  t.Type(kDown);
  t.Type(" ");  // Python
  t.Type("\r");
  ASSERT_TRUE(t.WaitFor("Preferred editor?"));
  t.Resize({20, 5});  // the kernel tells the terminal's foreground group
  t.Type(kDown);
  // A frame of the small window: its footer cut at 19 columns, then the next frame.
  ASSERT_TRUE(t.WaitFor("up/down move · enteStep 3 of 4")) << visible(t.Output());
  t.Type(kDown);  // VS Code, Neovim, Vim: the editors Linux favours come first
  t.Resize({80, 24});
  ASSERT_TRUE(t.WaitFor("> Vim"));
  t.Type("\r");
  ASSERT_TRUE(t.WaitFor("Which AI provider for orchestration?"));
  t.Type("\r");  // Anthropic comes first on Linux without ollama
  ASSERT_TRUE(t.WaitFor("Enter your anthropic API key:"));
  t.Type("sk-ant-e2e");
  t.Type("\r");
  ASSERT_TRUE(t.WaitFor("Setup complete!")) << visible(t.Output());
  ASSERT_TRUE(t.WaitFor("EXIT=0"));
  EXPECT_EQ(t.Wait(), 0);
  auto [before, after] = sttyLines(t.Output());
  ASSERT_FALSE(before.empty()) << visible(t.Output());
  EXPECT_EQ(before, after) << "the terminal is left as it was found";
  EXPECT_EQ(visible(t.Output()).find("sk-ant-e2e"), std::string::npos) << "the key is masked";

  auto cfg = config::Load();
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->Profile.Name, "Zoé");
  EXPECT_EQ(cfg->Profile.Pseudo, "zoe");
  EXPECT_EQ(cfg->Profile.Email, "zoe@example.org");
  EXPECT_EQ(cfg->Profile.Languages, (std::vector<std::string>{"go", "python"}));
  EXPECT_EQ(cfg->Profile.Preferences.Editor, "Vim");
  EXPECT_EQ(cfg->Profile.Preferences.DefaultAI, "anthropic");
  for (const auto& p : cfg->AI.Providers) {
    EXPECT_EQ(p.Active, p.Name == "anthropic") << p.Name;
    EXPECT_EQ(p.APIKey, p.Name == "anthropic" ? "sk-ant-e2e" : "") << p.Name;
  }
}

TEST(CliWizard, CtrlCAndSigtermLeaveNoConfigurationAndTheTerminalAsItWas) {
  for (int sig : {0, SIGTERM}) {  // 0: Ctrl+C typed
    OnTerminal t(setupBetweenStty());
    ASSERT_TRUE(t.WaitFor("What's your name?"));
    t.Type("half an answer");
    t.Type("\r");
    ASSERT_TRUE(t.WaitFor("Your pseudo?"));
    if (sig == 0) {
      t.Type("\x03");
    } else {
      pid_t orvex = childOf(t.pid());
      ASSERT_GT(orvex, 0);
      kill(orvex, sig);
    }
    ASSERT_TRUE(t.WaitFor("EXIT=1")) << visible(t.Output());
    EXPECT_EQ(t.Wait(), 0);
    std::string out = visible(t.Output());
    EXPECT_NE(out.find(sig == 0 ? "Error: profile form: user aborted"
                                : "Error: profile form: terminated"),
              std::string::npos)
        << out;
    auto [before, after] = sttyLines(t.Output());
    ASSERT_FALSE(before.empty()) << out;
    EXPECT_EQ(before, after);
    EXPECT_FALSE(stdfs::exists(configFile()));
  }
}

TEST(CliWizard, TenKilobytesOfTypingAndControlCharactersAreCutAndLeftOut) {
  OnTerminal t({ORVEX_BINARY, "setup"});
  ASSERT_TRUE(t.WaitFor("What's your name?"));
  std::string flood;
  for (int i = 0; i < 10 * 1024; ++i)
    flood += (i % 97 == 0) ? '\x07' : (i % 89 == 0 ? '\x1c' : 'a');
  t.Type(flood);
  ASSERT_TRUE(t.WaitFor("at most 1024 bytes"));
  for (int i = 0; i < 6;
       ++i) {  // the name, two empty inputs, no language, the first editor and provider
    t.Type("\r");
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(t.WaitFor("Enter your anthropic API key:"));
  t.Type("\x1b");  // Esc at the key question: no key, but the setup goes on
  EXPECT_TRUE(t.WaitFor("Setup complete!")) << visible(t.Output());
  EXPECT_EQ(t.Wait(), 0);
  auto cfg = config::Load();
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->Profile.Name, std::string(1024, 'a'));
  EXPECT_EQ(cfg->Profile.Preferences.Editor, "VS Code");
  for (const auto& p : cfg->AI.Providers) EXPECT_EQ(p.APIKey, "") << p.Name;
}

TEST(CliWizard, InputClosedHalfWayIsAnErrorWithoutAConfiguration) {
  process::Options o;
  o.argv = {ORVEX_BINARY, "setup"};
  o.env = {{"PATH", StubDir()}};
  o.stdin_data = "Ann\nann\n";  // then the input ends
  o.capture = process::Capture::Separate;
  auto r = process::Run(o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 1);
  EXPECT_EQ(r->err, "Error: profile form: unexpected end of input\n");
  EXPECT_NE(r->out.find("What's your name? (e.g. Alex) Ann\n"), std::string::npos) << r->out;
  EXPECT_FALSE(stdfs::exists(configFile()));
}

TEST(CliFirstStart, AtATerminalRunsTheWizardThenTheServer) {
  OnTerminal t({ORVEX_BINARY, "--no-open", "--port=0"});
  ASSERT_TRUE(t.WaitFor("First time setup detected!"));
  ASSERT_TRUE(t.WaitFor("What's your name?"));
  t.Type("Ann");
  for (int i = 0; i < 6; ++i) {
    t.Type("\r");
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(t.WaitFor("Enter your anthropic API key:"));
  t.Type("k-first");
  t.Type("\r");
  ASSERT_TRUE(t.WaitFor("Setup complete! Starting orvex..."));
  ASSERT_TRUE(t.WaitFor("Listening on http://127.0.0.1:")) << visible(t.Output());
  std::string out = visible(t.Output());
  size_t at = out.find("Listening on http://127.0.0.1:");
  int port = std::atoi(out.c_str() + at + std::strlen("Listening on http://127.0.0.1:"));
  ASSERT_GT(port, 0);
  httpclient::Request req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/api/info";
  req.timeout = 10s;
  auto info = httpclient::Do(req);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->status, 200);
  auto cfg = config::Load();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Profile.Name, "Ann");
  kill(t.pid(), SIGTERM);
  EXPECT_EQ(t.Wait(), 0);
  EXPECT_TRUE(t.WaitFor("Shutting down..."));
}

TEST(CliOutput, ColoursAndBoxDrawingOnlyOnATerminalWithoutNoColor) {
  OnTerminal colour({ORVEX_BINARY, "scan"});
  EXPECT_EQ(colour.Wait(), 0);
  std::string out = colour.Output();
  std::string rule;
  for (int i = 0; i < 49; ++i) rule += "─";
  EXPECT_NE(out.find(rule), std::string::npos) << out;
  EXPECT_NE(out.find("\x1b[31m✗\x1b[0m missing"), std::string::npos) << out;

  OnTerminal plain({ORVEX_BINARY, "scan"}, {"NO_COLOR=1"});
  EXPECT_EQ(plain.Wait(), 0);
  EXPECT_EQ(plain.Output().find('\x1b'), std::string::npos);
  EXPECT_NE(plain.Output().find(std::string(49, '-')), std::string::npos);

  auto piped = RunOrvex({"scan"});
  EXPECT_EQ(piped.exit_code, 0);
  EXPECT_EQ(piped.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(piped.out.find("─"), std::string::npos);
}

TEST(CliOutput, JsonOutputsAreReadByJq) {
  if (!process::LookPath("jq")) GTEST_SKIP() << "jq is not installed";
  struct Case {
    std::string args, filter, want;
  } cases[] = {
      {"scan --json", ".tools[2].name", "git"},
      {"mcp scan --json", "type", "array"},
      {"lsp scan --json", ".[0].name", "gopls"},
      {"skills list --json", "length", "0"},
  };
  // Only the stubs and jq on the search path.
  TempDir jqDir;
  stdfs::create_symlink(*process::LookPath("jq"), jqDir.path() / "jq");
  for (const auto& c : cases) {
    process::Options o;
    o.argv = {"/bin/sh", "-c",
              std::string(ORVEX_BINARY) + " " + c.args + " | jq -r '" + c.filter + "'"};
    o.env = {{"PATH", StubDir() + ":" + jqDir.str()}};
    auto r = process::Run(o);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit_code, 0) << c.args << ": " << r->out;
    EXPECT_EQ(strings::TrimSpace(r->out), c.want) << c.args;
  }
}

TEST(CliCompletion, BashLoadsTheScriptAndCompletesASkillName) {
  WriteFile(TempHome() / ".orvex" / "skills" / "my-skill" / "SKILL.md",
            "---\nname: my-skill\ndescription: Mine\n---\nBody\n");
  WriteFile(TempHome() / ".orvex" / "skills" / "other" / "SKILL.md",
            "---\nname: other\ndescription: Other\n---\nBody\n");
  std::string bin = stdfs::path(ORVEX_BINARY).parent_path().string();
  process::Options o;
  o.argv = {"/bin/bash", "-c",
            "source <(orvex completion bash) || exit 1\n"
            "complete -p orvex\n"
            "COMP_WORDS=(orvex skills show my); COMP_CWORD=3; _orvex_complete\n"
            "printf '[%s]\\n' \"${COMPREPLY[@]}\"\n"
            "COMP_WORDS=(orvex sk); COMP_CWORD=1; _orvex_complete\n"
            "printf '[%s]\\n' \"${COMPREPLY[@]}\"\n"
            "COMP_WORDS=(orvex update --ch); COMP_CWORD=2; _orvex_complete\n"
            "printf '[%s]\\n' \"${COMPREPLY[@]}\"\n"};
  o.env = {{"PATH", bin + ":/usr/bin:/bin"}};
  auto r = process::Run(o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 0) << r->out;
  EXPECT_EQ(r->out, "complete -F _orvex_complete orvex\n[my-skill]\n[skills]\n[--check]\n");
}

// zsh and fish, where they are installed: zsh's completion builtins are stood in for by
// functions that print what they are given.
TEST(CliCompletion, ZshAndFishCompleteASkillName) {
  WriteFile(TempHome() / ".orvex" / "skills" / "my-skill" / "SKILL.md",
            "---\nname: my-skill\ndescription: Mine\n---\nBody\n");
  std::string bin = stdfs::path(ORVEX_BINARY).parent_path().string();
  struct Case {
    std::string shell, script, want;
  } cases[] = {
      {"zsh",
       "compdef() { :; }; compadd() { shift; for w in ${(P)1}; do print -r -- \"[$w]\"; done; }\n"
       "source <(orvex completion zsh)\n"
       "words=(orvex skills show my); CURRENT=4; _orvex_complete\n"
       "words=(orvex update --ch); CURRENT=3; _orvex_complete\n",
       "[my-skill]\n[--check]\n"},
      {"fish",
       "orvex completion fish | source\n"
       "complete -C 'orvex skills show my'\n"
       "complete -C 'orvex update --ch'\n",
       "my-skill\n--check\n"},
  };
  int ran = 0;
  for (const auto& c : cases) {
    auto shell = process::LookPath(c.shell);
    if (!shell) continue;
    ++ran;
    process::Options o;
    o.argv = {*shell, "-c", c.script};
    o.env = {{"PATH", bin + ":/usr/bin:/bin"}};
    auto r = process::Run(o);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit_code, 0) << c.shell << ": " << r->out;
    EXPECT_EQ(r->out, c.want) << c.shell;
  }
  if (ran == 0) GTEST_SKIP() << "neither zsh nor fish is installed";
}

// libcurl and libcrypto (with the dozens of libraries libcurl needs) are loaded on their first
// use, not at start: a curl or OpenSSL function called without its stand-in in
// src/*_on_demand.cpp brings them back.
TEST(CliStart, LoadsNeitherLibcurlNorLibcryptoAtStart) {
  process::Options o;
  o.argv = {"ldd", ORVEX_BINARY};
  auto r = process::Run(o);
  if (!r) GTEST_SKIP() << "no ldd: " << r.error().message();
  ASSERT_EQ(r->exit_code, 0) << r->out;
  EXPECT_EQ(r->out.find("libcurl"), std::string::npos) << r->out;
  EXPECT_EQ(r->out.find("libcrypto"), std::string::npos) << r->out;
}

}  // namespace
}  // namespace orvex::testing
