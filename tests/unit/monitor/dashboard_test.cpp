/*
 * Checks the two lists the dashboard draws from the machine: recent shell commands and running
 * processes. The history tests write history files into a temporary home and compare what
 * RecentCommands makes of them. The process tests put a fake ps on PATH and let RunningProcesses
 * run it. Both parts go from ordinary input to broken and oversized input, and the process tests
 * keep an empty list apart from no list at all.
 */
#include "monitor/dashboard.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>

#include "support/processes.h"
#include "support/temp_home.h"

namespace orvex::monitor {

// gtest finds PrintTo through the namespace of the printed type, so these two stay outside the
// unnamed namespace below. Inside it they would not be found, and failures would not show the
// fields.
void PrintTo(const cmdEntry& e, std::ostream* os) { *os << "{" << e.Cmd << ", " << e.Shell << "}"; }
void PrintTo(const proc& p, std::ostream* os) {
  *os << "{" << p.PID << ", " << p.Name << ", " << p.Command << ", " << p.CPU << ", " << p.Mem
      << "}";
}

namespace {

namespace t = orvex::testing;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;

// Recent commands

std::string numbered(const std::string& prefix, int from, int to) {
  // Both ends count: from 1 to 3 gives three lines, each with its line feed.
  std::string out;
  for (int i = from; i <= to; ++i) out += fmt::format("{}{}\n", prefix, i);
  return out;
}

// The commands are listed in the order the result must have, newest first, which is the reverse of
// their order in the file.
std::vector<cmdEntry> entries(const std::string& shell, std::initializer_list<const char*> cmds) {
  std::vector<cmdEntry> out;
  for (const char* c : cmds) out.push_back({c, shell});
  return out;
}

std::vector<cmdEntry> concat(std::vector<cmdEntry> a, const std::vector<cmdEntry>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(RecentCommands, HistoryRules) {
  struct Case {
    const char* name;
    // No value means the file is not written at all; an empty string means it exists and is empty.
    std::optional<std::string> bash, zsh;
    std::vector<cmdEntry> want;
  };
  // The list holds at most 20 commands and bash comes first, so 30 bash commands leave no room for
  // zsh: make t30 down to make t11.
  std::vector<cmdEntry> newest20;
  for (int i = 30; i > 10; --i) newest20.push_back({fmt::format("make t{}", i), "bash"});
  // In the first word case, "é y" is dropped and "éa" kept: the word needs two characters, not two
  // bytes, as é alone already takes two. For the window of fifty, 49 lines after "oldest" make 1 +
  // 49 + 1 = 51 with the empty last line, one too many; 48 make exactly 50.
  const Case cases[] = {
      {"indent, comment, extended form, one letter",
       "echo old\n   ls -la\n# a comment\n: 1700000000:0;git status\na\n", std::nullopt,
       entries("bash", {"git status", "ls -la", "echo old"})},
      {"zsh extended history", std::nullopt,
       ": 1700000000:0;npm test\n: 1700000001:12;  cargo build --release \n"
       ": 1700000002:0\n:1700000003:0;no-space-after-colon\n",
       entries("zsh", {"cargo build --release", "npm test"})},
      {"first word", R"(@scope/run x
./build.sh
/usr/bin/env a
~/bin/tool
1password
-flag
x y
é y
éa
→ab
ab
$HOME/x
"quoted"
)",
       std::nullopt, entries("bash", {"ab", "éa", "/usr/bin/env a", "./build.sh", "@scope/run x"})},
      {"bash first, then zsh, newest first in each", "b1\nb2\n", ": 1:0;z1\n: 2:0;z2\nz3\n",
       concat(entries("bash", {"b2", "b1"}), entries("zsh", {"z3", "z2", "z1"}))},
      {"30 bash and 10 zsh", numbered("make t", 1, 30), numbered("zsh-cmd", 1, 10), newest20},
      // The final line feed leaves an empty last line, which is one of the fifty.
      {"49 lines after it: out of the window", "oldest\n" + numbered("#", 1, 49), std::nullopt, {}},
      {"48 lines after it: inside", "oldest\n" + numbered("#", 1, 48), std::nullopt,
       entries("bash", {"oldest"})},
      {"windows line ends", "git log\r\nnpm ci\r\n", std::nullopt,
       entries("bash", {"npm ci", "git log"})},
      {"empty files", "", "", {}},
      {"none", std::nullopt, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    t::TempDir home;
    if (c.bash) t::WriteFile(home.path() / ".bash_history", *c.bash);
    if (c.zsh) t::WriteFile(home.path() / ".zsh_history", *c.zsh);
    EXPECT_EQ(RecentCommands(home.str()), c.want);
  }
}

TEST(RecentCommands, HugeFileGivesItsNewestCommandsFromTheTail) {
  t::TempDir home;
  // 10 MB of history; the window's first line is cut and must not show.
  std::string text(10 << 20, '#');
  text += "\n";
  // The text after the z run is 10 + 9 = 19 bytes long, so a window of kHistoryTailBytes starts 19
  // bytes into the run. What is left of that line still looks like a command, so it would be
  // listed if the cut line were not dropped.
  text += std::string(kHistoryTailBytes, 'z') + " cut-line\n";
  text += "git push\n";
  t::WriteFile(home.path() / ".bash_history", text);
  EXPECT_EQ(RecentCommands(home.str()), entries("bash", {"git push"}));

  // A single line longer than the window: nothing.
  t::WriteFile(home.path() / ".bash_history", std::string(kHistoryTailBytes * 2, 'z'));
  EXPECT_TRUE(RecentCommands(home.str()).empty());
}

TEST(RecentCommands, FilesThatAreNoHistoryAreSkipped) {
  t::TempDir home;
  const stdfs::path zsh = home.path() / ".zsh_history";
  t::WriteFile(zsh, "git diff\n");
  // The zsh file stays good throughout, so each check also shows that a bad bash file does not
  // take the other history with it.
  const auto wantZsh = entries("zsh", {"git diff"});
  const stdfs::path bash = home.path() / ".bash_history";

  // Binary: a NUL byte among commands.
  t::WriteFile(bash, "ls -la\n\0\x01\x02 binary\nmake\n"s);
  // The commands around the NUL are missing too: the whole file is rejected, not one line. The s
  // suffix on the literal matters, as a plain C string would end at the NUL.
  EXPECT_EQ(RecentCommands(home.str()), wantZsh);

  stdfs::remove(bash);
  stdfs::create_directory(bash);
  EXPECT_EQ(RecentCommands(home.str()), wantZsh);

  stdfs::remove(bash);
  // The link's target does not exist. Removing it later takes away the link itself, which frees
  // the name for the FIFO.
  stdfs::create_symlink(home.path() / "nowhere", bash);
  EXPECT_EQ(RecentCommands(home.str()), wantZsh);

  // A FIFO without a writer: opening it must not wait.
  stdfs::remove(bash);
  ASSERT_EQ(::mkfifo(bash.c_str(), 0600), 0);
  // Opening a FIFO for reading normally blocks until a writer comes, so the call runs on a second
  // thread and the wait for it has a limit.
  auto result = std::async(std::launch::async, [&] { return RecentCommands(home.str()); });
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready) << "blocked on a FIFO";
  EXPECT_EQ(result.get(), wantZsh);
}

// Running processes

const char* kHeader = "USER PID %CPU %MEM VSZ RSS TTY STAT START TIME COMMAND";

// Ten fields stand before the command, which makes it the eleventh. The pid is text so that a test
// can pass one that is no number.
std::string psLine(const std::string& pid, const std::string& command) {
  return fmt::format("ana {} 1.5 0.3 1000 2000 ? S 10:00 0:01 {}", pid, command);
}

class RunningProcessesTest : public ::testing::Test {
 protected:
  // A ps on PATH (and nothing else) that runs body.
  void stubPs(const std::string& body) { t::WriteScript(bin_.path() / "ps", body); }
  // A ps that prints text.
  void stubPsPrinting(const std::string& text) {
    // The text goes through a file, so it needs no shell quoting. The stub names cat by its full
    // path because PATH holds only this directory.
    t::WriteFile(bin_.path() / "ps.out", text);
    stubPs("exec /bin/cat '" + (bin_.path() / "ps.out").string() + "'\n");
  }
  // Must be declared before path_, whose initializer uses it. Members are destroyed in reverse, so
  // path_ goes before the directory does.
  t::TempDir bin_;
  t::ScopedPath path_{bin_.str()};
};

TEST_F(RunningProcessesTest, KeepsMatchingLinesInOrder) {
  std::string out = std::string(kHeader) + "\n";
  for (const char* cmd : {
           "/usr/bin/nvim  src/main.cpp",          // name
           "/usr/lib/systemd/systemd --user",      // no keyword
           "/opt/tool --project=Cargo.toml",       // lower-cased command
           "/usr/bin/python3 -m http.server",      // name
           "sshd: ana@pts/0",                      // no keyword
           "/snap/code/12/usr/share/code/code .",  // name
       }) {
    out += psLine("10", cmd) + "\n";
  }
  out += "root 11 0.0 0.0 0 0 ? S 10:00 0:00\n";              // ten fields: skipped
  out += psLine("x12", "/usr/bin/node app.js") + "\n";        // pid unreadable
  out += psLine("13", "/usr/bin/orvex/") + "\n";              // trailing slash: the name is "orvex"
  out += psLine("14", "/usr/bin/vim\u00a0notes.txt") + "\n";  // a no-break space parts fields
  stubPsPrinting(out);
  auto got = RunningProcesses();
  ASSERT_TRUE(got);
  // Fields are joined again with single spaces, so the double space after nvim is gone. An
  // unreadable pid becomes 0 and the line stays. Equal pids are not merged, and CPU and memory
  // remain text.
  std::vector<proc> want = {
      {10, "nvim", "/usr/bin/nvim src/main.cpp", "1.5", "0.3"},
      {10, "tool", "/opt/tool --project=Cargo.toml", "1.5", "0.3"},
      {10, "python3", "/usr/bin/python3 -m http.server", "1.5", "0.3"},
      {10, "code", "/snap/code/12/usr/share/code/code .", "1.5", "0.3"},
      {0, "node", "/usr/bin/node app.js", "1.5", "0.3"},
      {13, "orvex", "/usr/bin/orvex/", "1.5", "0.3"},
      {14, "vim", "/usr/bin/vim notes.txt", "1.5", "0.3"},
  };
  EXPECT_EQ(*got, want);
}

TEST_F(RunningProcessesTest, FaultsGiveNoList) {
  struct Case {
    const char* name;
    std::string body;  // the stub's script; empty: no ps on PATH
  };
  const Case cases[] = {
      {"no ps", ""},
      {"exit status",
       "echo '" + std::string(kHeader) + "'\necho '" + psLine("1", "node x") + "'\nexit 1\n"},
      {"hangs", "exec /bin/sleep 30\n"},
      {"prints without end", "while :; do echo 'ana 1 2 3 4 5 6 7 8 9 node'; done\n"},
      {"killed", "kill -9 $$\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the stub of the case before, so that "no ps" really finds none. Removing a file that
    // does not exist is no error.
    std::filesystem::remove(bin_.path() / "ps");
    if (!c.body.empty()) stubPs(c.body);
    t::EnvTag tag;
    auto start = std::chrono::steady_clock::now();
    // False means no value, not an empty list. The failing and the endless stub both print lines
    // that would match, yet nothing of them is returned.
    EXPECT_FALSE(RunningProcesses({.timeout = 500ms, .max_output = 1 << 20}));
    // The hanging stub sleeps for 30 seconds, so ending within 10 shows that it was stopped and
    // not waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_TRUE(tag.NoneLeft());
  }
}

TEST_F(RunningProcessesTest, GarbageAndLargeOutputs) {
  // Garbage: no line has more than ten fields.
  stubPsPrinting("\x01\x02\x03\n\n  \nnode\n" + std::string(100000, 'x') + "\n");
  auto garbage = RunningProcesses();
  ASSERT_TRUE(garbage);
  EXPECT_TRUE(garbage->empty());

  // 5,000 processes, every other one matching.
  std::string many = std::string(kHeader) + "\n";
  // Odd numbers match, so 1 to 4999 give 2500 entries.
  for (int i = 1; i <= 5000; ++i) {
    many += psLine(std::to_string(i), i % 2 ? "/usr/bin/node s.js" : "/bin/bash") + "\n";
  }
  stubPsPrinting(many);
  auto all = RunningProcesses();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2500u);
  EXPECT_EQ(all->front().PID, 1);
  EXPECT_EQ(all->back().PID, 4999);

  // Output past the limit: the cut last line is left out, the whole ones stay.
  const size_t limit = many.size() / 2;
  // If the limit fell right after a line feed, no line would be cut and the check below would
  // prove nothing.
  ASSERT_NE(many[limit - 1], '\n');
  // Keeps everything up to the last line feed within the limit. With "ab\ncd\n" and a limit of 4,
  // rfind gives 2 and whole is the three bytes "ab\n".
  const std::string whole = many.substr(0, many.rfind('\n', limit - 1) + 1);
  size_t wholeMatching = 0;
  // Each matching line holds "node" exactly once, and the header and the bash lines never do, so
  // the hits equal the expected entries.
  for (size_t at = whole.find("node"); at != std::string::npos; at = whole.find("node", at + 1)) {
    ++wholeMatching;
  }
  auto cut = RunningProcesses({.max_output = limit});
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->size(), wholeMatching);
  // A cut line that slipped through would show here as a shortened command.
  for (const auto& p : *cut) ASSERT_EQ(p.Command, "/usr/bin/node s.js") << p.PID;
}

}  // namespace
}  // namespace orvex::monitor
