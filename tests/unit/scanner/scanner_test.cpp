/*
 * Runs the scanner against stub scripts in a directory that is the whole PATH, then checks the
 * rows it builds for tools, runtimes and editors and its verdicts on shell and git setup. The
 * stubs write to one log, which shows which commands were started and which were not. The caching
 * tests replace the scanner's clock and compare result pointers, so they can tell a shared result
 * from a new one. ScanSystem returns a finished result, while StartScan returns a future for a
 * scan that may still be running.
 */
#include "scanner/scanner.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/yaml.h"
#include "scanner/scanner_internal.h"
#include "support/temp_home.h"

namespace orvex::scanner {
namespace {

namespace fs = std::filesystem;
using orvex::testing::ReadFile;
using orvex::testing::TempDir;
using orvex::testing::TempHome;
using orvex::testing::WriteFile;

// The order is part of what is checked, and tests also index rows by position: 2 is git, 3 node, 9
// go, 10 docker and 12 starship. A row inserted in the middle shifts those numbers.
const std::vector<std::string> kToolNames = {"crush",  "claude",  "git",      "node", "npm",
                                             "pnpm",   "python3", "pip3",     "uv",   "go",
                                             "docker", "gh",      "starship", "npx"};
// These are display names, not program names: Node.js is looked up as node and Rust as rustc.
const std::vector<std::string> kRuntimeNames = {"Go",   "Node.js", "Python", "Rust",
                                                "Java", "Ruby",    "PHP",    "Dotnet"};

// Empty text gives no lines, and a final newline adds no empty entry, so the result has one
// element for each logged command.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// PATH holds only a temp directory of stub scripts; every stub appends "<name> <args>" to
// a shared log before doing its part.
class ScannerTest : public ::testing::Test {
 protected:
  // Set before the first stub exists, so programs installed on the host stay hidden even from a
  // test that creates none.
  void SetUp() override { setenv("PATH", bin_.str().c_str(), 1); }

  // The log is opened in append mode by each echo, so stubs running at the same time add lines
  // instead of overwriting them. The returned path is what a row's Path field is compared with.
  fs::path stub(const std::string& name, const std::string& body) {
    fs::path p = WriteFile(bin_.path() / name, "#!/bin/sh\necho \"" + name + " $*\" >> " +
                                                   logPath() + "\n" + body + "\n");
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }
  std::string logPath() const { return (bin_.path() / "log").string(); }
  std::vector<std::string> log() const { return lines(ReadFile(bin_.path() / "log")); }

  TempDir bin_;
};

TEST_F(ScannerTest, ToolRows) {
  fs::path crush = stub("crush", "echo '  v0.7.1  '");
  stub("go", "echo 'go version go1.22.1 linux/amd64'");
  // Prints a version and then fails, so the text must be thrown away while the tool still counts
  // as installed.
  fs::path node = stub("node", "echo 'v20.1.0'; exit 3");
  stub("git", "echo 'warning: noise' >&2; echo 'git version 2.39.2'");
  // The shell kills itself, which covers a command ended by a signal rather than by an exit code.
  stub("docker", "kill -9 $$");

  std::vector<ToolStatus> tools = scanTools();
  ASSERT_EQ(tools.size(), kToolNames.size());
  for (size_t i = 0; i < tools.size(); ++i) EXPECT_EQ(tools[i].Name, kToolNames[i]);

  // The version has lost the spaces that the stub printed around it. The two fields after the path
  // stay empty and false, as a scan does not fill them.
  EXPECT_EQ(tools[0], (ToolStatus{"crush", true, "v0.7.1", crush.string(), "", false, "ai"}));
  EXPECT_EQ(tools[1], (ToolStatus{"claude", false, "", "", "", false, "ai"}));
  EXPECT_EQ(tools[2].Version, "git version 2.39.2");
  EXPECT_EQ(tools[2].Category, "vcs");
  // A failing version command: installed, with its path, without a version.
  EXPECT_EQ(tools[3], (ToolStatus{"node", true, "", node.string(), "", false, "runtime"}));
  EXPECT_EQ(tools[9].Version, "go version go1.22.1 linux/amd64");
  EXPECT_TRUE(tools[10].Installed);
  EXPECT_EQ(tools[10].Version, "");
  EXPECT_EQ(tools[10].Category, "devops");
  EXPECT_EQ(tools[12].Category, "prompt");

  // Sorted so that the check does not depend on the order in which the commands ran. The list also
  // shows that a tool missing from PATH starts nothing, and that crush and go take arguments other
  // than --version.
  auto calls = log();
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{"crush version --short", "docker --version",
                                             "git --version", "go version", "node --version"}));
}

TEST_F(ScannerTest, RuntimeRows) {
  stub("go", "echo 'go version go1.22.1 linux/amd64'");
  stub("java", "printf 'openjdk 21.0.2 2024-01-16\\nOpenJDK Runtime Environment\\n\\n'");
  // For runtimes the exit status decides: ruby prints a version but fails, so it is not installed,
  // whereas a failing tool keeps its row as installed. php succeeds but writes only to standard
  // error, so it is installed with an empty version.
  stub("ruby", "echo 'ruby 3.1'; exit 1");
  stub("php", "echo 'PHP 8.2' >&2");

  std::vector<RuntimeStatus> rt = scanRuntimes();
  std::vector<RuntimeStatus> want = {
      {"Go", true, "go version go1.22.1 linux/amd64"},
      {"Node.js", false, ""},
      {"Python", false, ""},
      {"Rust", false, ""},
      {"Java", true, "openjdk 21.0.2 2024-01-16\nOpenJDK Runtime Environment"},
      {"Ruby", false, ""},
      {"PHP", true, ""},
      {"Dotnet", false, ""},
  };
  EXPECT_EQ(rt, want);
  auto calls = log();
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{"go version", "java --version", "php --version",
                                             "ruby --version"}));
}

TEST_F(ScannerTest, Editors) {
  fs::path vim = stub("vim", "echo 'VIM - Vi IMproved 9.0'");
  fs::path code = stub("code", "exit 1");
  // The name and path of this row come from helix but its version comes from hx, so the text
  // printed here must not show up.
  fs::path helix = stub("helix", "echo 'not the version source'");
  stub("hx", "echo 'helix 24.03 (2cadec0b)'");
  stub("zed", "echo 'Zed 0.130'");
  fs::remove(bin_.path() / "zed");  // not found: not listed

  std::vector<ToolStatus> eds = ScanEditors();
  // Unlike scanTools, ScanEditors leaves absent programs out, so positions depend on what is
  // found. Category stays empty for editors.
  std::vector<ToolStatus> want = {
      {"vim", true, "VIM - Vi IMproved 9.0", vim.string(), "", false, ""},
      {"code", true, "", code.string(), "", false, ""},
      {"helix", true, "helix 24.03 (2cadec0b)", helix.string(), "", false, ""},
  };
  EXPECT_EQ(eds, want);
  auto calls = log();
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{"code --version", "hx --version", "vim --version"}));

  // hx alone does not make helix present.
  fs::remove(helix);
  // PATH is searched again on each call, so the removal shows at once.
  eds = ScanEditors();
  ASSERT_EQ(eds.size(), 2u);
  EXPECT_EQ(eds[1].Name, "code");
}

TEST_F(ScannerTest, ShellSetup) {
  struct Case {
    std::string file, content;
    bool want;
  };
  // Either a starship init line or the "managed by orvex" note is enough, in any one of the three
  // files that are read.
  const Case cases[] = {
      {"", "", false},
      {".bashrc", "export PATH=$HOME/bin:$PATH\neval \"$(starship init bash)\"\n", true},
      {".zshrc", "# managed by orvex\n", true},
      {".config/fish/config.fish", "starship init fish | source\n", true},
      {".bashrc", "eval \"$(Starship init bash)\"\n", false},   // case-sensitive
      {".profile", "eval \"$(starship init bash)\"\n", false},  // not a file that is read
      {".zshrc", "alias ll='ls -l'\n", false},
  };
  for (const auto& c : cases) {
    // The home directory is shared by the rows, so a file left from an earlier row could turn a
    // false case true.
    for (const char* f : {".bashrc", ".zshrc", ".profile", ".config/fish/config.fish"}) {
      fs::remove(TempHome() / f);
    }
    if (!c.file.empty()) WriteFile(TempHome() / c.file, c.content);
    EXPECT_EQ(checkShellSetup(), c.want) << c.file << ": " << c.content;
  }

  // An unreadable file is skipped.
  fs::create_directories(TempHome() / ".bashrc");
  // The directory made under the name .bashrc cannot be read as a file, whatever the user's
  // rights. The check must go on to .zshrc instead of giving up there.
  WriteFile(TempHome() / ".zshrc", "eval \"$(starship init zsh)\"\n");
  EXPECT_TRUE(checkShellSetup());
}

TEST_F(ScannerTest, GitIdentityWithRealGit) {
  // An absolute path is needed because PATH no longer leads to the system's programs.
  const char* realGit = "/usr/bin/git";
  if (access(realGit, X_OK) != 0) GTEST_SKIP() << "git is not installed";
  // The link makes the real git visible to the scanner while everything else stays hidden.
  fs::create_symlink(realGit, bin_.path() / "git");
  auto gitConfig = [&](const std::string& key, const std::string& value) {
    // HOME is given on the command line so that --global writes to the temp home.
    std::string cmd = "HOME='" + TempHome().string() + "' " + realGit + " config --global " + key +
                      " '" + value + "'";
    // A failed assertion here returns from the lambda only; the test itself goes on.
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  };
  EXPECT_FALSE(checkGitConfig());
  gitConfig("user.name", "Ada");
  EXPECT_FALSE(checkGitConfig()) << "a name without an e-mail";
  gitConfig("user.email", "ada@example.com");
  EXPECT_TRUE(checkGitConfig());
}

// For "git config --global user.name" the third argument is the key, so the stub's exit status
// says whether a file of that name exists. It prints nothing, which shows that checkGitConfig goes
// by the status and not by the value.
TEST_F(ScannerTest, GitIdentityStopsAtFirstFailure) {
  // The stub answers the keys that have a file of that name in the bin directory.
  stub("git", "[ -f '" + bin_.str() + "/'\"$3\" ]");
  EXPECT_FALSE(checkGitConfig());
  EXPECT_EQ(log(), (std::vector<std::string>{"git config --global user.name"}));

  WriteFile(bin_.path() / "user.name", "");
  EXPECT_FALSE(checkGitConfig());
  WriteFile(bin_.path() / "user.email", "");
  EXPECT_TRUE(checkGitConfig());
  // The log is never cleared, so it holds all three checks: one line for the first, which stopped
  // at the name, then two for each of the others.
  EXPECT_EQ(log(), (std::vector<std::string>{
                       "git config --global user.name", "git config --global user.name",
                       "git config --global user.email", "git config --global user.name",
                       "git config --global user.email"}));
}

TEST_F(ScannerTest, ScanSystemIsCachedFor300Seconds) {
  stub("git", "echo 'git version 2.39.2'");
  Clock::time_point t = Clock::now();
  // The lambda holds t by reference, so adding to t moves the scanner's clock without waiting.
  setClockForTest([&t] { return t; });

  auto first = ScanSystem();
  ASSERT_NE(first, nullptr);
  // A baseline, not a fixed number: later checks only ask whether the log has grown.
  size_t calls = log().size();
  EXPECT_GT(calls, 0u);
  EXPECT_EQ(first->Tools[2].Version, "git version 2.39.2");
  EXPECT_FALSE(first->Tools[0].Installed);

  stub("crush", "echo 'v1.0.0'");  // installed after the scan
  t += std::chrono::seconds(299);
  auto second = ScanSystem();
  // Compares pointers, so it holds only if the very same result object is returned.
  EXPECT_EQ(second, first);
  EXPECT_EQ(log().size(), calls) << "no process started for a cached result";
  EXPECT_FALSE(second->Tools[0].Installed);

  // 299 + 2 = 301 seconds after the first scan, just past the limit.
  t += std::chrono::seconds(2);
  auto third = ScanSystem();
  // first is still held, so its address cannot be reused and a different pointer proves a new
  // object.
  EXPECT_NE(third, first);
  EXPECT_GT(log().size(), calls);
  EXPECT_TRUE(third->Tools[0].Installed);
  EXPECT_EQ(third->Tools[0].Version, "v1.0.0");
  EXPECT_EQ(ScanSystem(), third);
}

TEST_F(ScannerTest, FullScanRunsCommandsSideBySideInTableOrder) {
  // Every version command sleeps; earlier rows sleep longer, so they finish last. Each
  // stub also records how many stubs were running when it started.
  fs::path running = bin_.path() / "running";
  fs::create_directories(running);
  // Each stub creates a file named after its process id, then expands the directory into its
  // positional parameters, so $# is the number of stubs running, itself included. It uses builtins
  // only, since PATH has no system directories.
  const std::string probe = ": > '" + running.string() + "'/$$\nset -- '" + running.string() +
                            "'/*; echo $# >> '" + bin_.str() + "/counts'\n";
  std::vector<std::string> all = kToolNames;
  // go, node and python3 are already in the tool list; these are the programs that only the
  // runtimes need.
  for (const char* extra : {"rustc", "java", "ruby", "php", "dotnet"}) all.push_back(extra);
  for (size_t i = 0; i < all.size(); ++i) {
    // With 19 names the delays run from 0.95 seconds for the first down to 0.05 for the last.
    double sleep = 0.05 * static_cast<double>(all.size() - i);
    stub(all[i], probe + "/bin/sleep " + std::to_string(sleep) + "\n/bin/rm -f '" +
                     running.string() + "'/$$\necho '" + all[i] + " 1.0'");
  }
  // Replaces the sleeping git. A full scan also asks git for the identity, and this stub's success
  // for any arguments is what makes GitConfigured true.
  stub("git", probe + "/bin/rm -f '" + running.string() + "'/$$\necho 'git 1.0'");

  ScanResult r = doScan();
  ASSERT_EQ(r.Tools.size(), kToolNames.size());
  for (size_t i = 0; i < kToolNames.size(); ++i) {
    EXPECT_EQ(r.Tools[i].Name, kToolNames[i]);
    // The name inside the version shows that each output landed in its own row although the
    // commands finished in a different order.
    EXPECT_EQ(r.Tools[i].Version, kToolNames[i] + " 1.0");
  }
  ASSERT_EQ(r.Runtimes.size(), kRuntimeNames.size());
  for (size_t i = 0; i < kRuntimeNames.size(); ++i) {
    EXPECT_EQ(r.Runtimes[i].Name, kRuntimeNames[i]);
    EXPECT_TRUE(r.Runtimes[i].Installed) << kRuntimeNames[i];
  }
  EXPECT_EQ(r.Runtimes[0].Version, "go 1.0");
  EXPECT_EQ(r.Runtimes[4].Version, "java 1.0");
  EXPECT_TRUE(r.GitConfigured);
  EXPECT_EQ(r.System.OS, platform::kTargetOS);

  // A stub counts itself, so commands run strictly in turn would give 1. The marker is removed
  // before the stub exits, so the peak cannot exceed the number of commands running.
  int most = 0;
  for (const auto& l : lines(ReadFile(bin_.path() / "counts"))) most = std::max(most, std::stoi(l));
  EXPECT_GE(most, 2) << "commands ran one after another";
  EXPECT_LE(most, static_cast<int>(kMaxConcurrent));
}

TEST(ScanResultTest, JsonAndYamlKeys) {
  ScanResult r;
  r.System = {"linux", "Debian GNU/Linux 12", "amd64", false, "bash", "unknown", "apt"};
  r.Tools = {{"git", true, "git version 2.39.2", "/usr/bin/git", "", false, "vcs"}};
  r.Runtimes = {{"Go", false, ""}};
  r.ShellSetup = true;
  // An exact comparison, so key order matters too, and empty or false fields must be written
  // rather than omitted.
  EXPECT_EQ(json::Marshal(r),
            "{\"system\":{\"os\":\"linux\",\"os_name\":\"Debian GNU/Linux 12\",\"arch\":\"amd64\","
            "\"is_wsl\":false,\"shell\":\"bash\",\"terminal\":\"unknown\",\"package_manager\":"
            "\"apt\"},\"tools\":[{\"name\":\"git\",\"installed\":true,\"version\":\"git version "
            "2.39.2\",\"path\":\"/usr/bin/git\",\"latest\":\"\",\"needs_update\":false,"
            "\"category\":\"vcs\"}],\"runtimes\":[{\"name\":\"Go\",\"installed\":false,"
            "\"version\":\"\"}],\"shell_setup\":true,\"git_configured\":false}\n");
  // Only the presence of the keys is checked here, not the layout.
  std::string y = yaml::Marshal(r);
  for (const char* key : {"system:", "os_name:", "tools:", "needs_update:", "runtimes:",
                          "shell_setup:", "git_configured:"}) {
    EXPECT_NE(y.find(key), std::string::npos) << key << " in\n" << y;
  }
}

TEST_F(ScannerTest, CallersDuringAScanShareIt) {
  // git's version command waits for the file "gate", so the scan stays under way until the
  // test opens it.
  const fs::path gate = bin_.path() / "gate";
  stub("git", "while [ ! -f '" + gate.string() + "' ]; do /bin/sleep 0.01; done\necho 'git 1'");
  Clock::time_point t = Clock::now() + std::chrono::hours(24);  // past any earlier scan
  setClockForTest([&t] { return t; });

  auto first = StartScan();
  std::vector<std::shared_future<std::shared_ptr<const ScanResult>>> joined;
  for (int i = 0; i < 4; ++i) joined.push_back(StartScan());
  // Sized in advance so that each thread writes to its own element and the references stay valid.
  std::vector<std::shared_ptr<const ScanResult>> waited(4);
  {
    std::vector<std::jthread> callers;
    for (auto& slot : waited) callers.emplace_back([&slot] { slot = ScanSystem(); });
    for (auto& f : joined) {
      // A zero wait only polls; timeout means the scan is still held at the gate.
      EXPECT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    }
    // Has to happen inside this block: the jthread destructors join callers that are blocked until
    // the scan ends. A caller that starts late gets the cached result, which is the same pointer.
    WriteFile(gate, "");
  }
  auto result = first.get();
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->Tools[2].Version, "git 1");
  for (auto& f : joined) EXPECT_EQ(f.get(), result);
  for (auto& r : waited) EXPECT_EQ(r, result);
  auto calls = log();
  // The identity lookups log other arguments, so this line appears once for each scan.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "git --version"), 1) << "one scan";

  // A fresh result comes back ready.
  auto cached = StartScan();
  EXPECT_EQ(cached.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(cached.get(), result);
  // The installed lambda refers to t, which goes out of scope here.
  setClockForTest(nullptr);
}

}  // namespace
}  // namespace orvex::scanner
