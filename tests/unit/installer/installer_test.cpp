/*
 * Checks which commands the installer would run by putting stub programs on PATH and comparing
 * what they record with the expected command lines. Installer takes a host description, so recipes
 * for Linux, macOS and Windows are exercised on one machine. The fixture gives each test its own
 * stub directory, log and exit-status files, and tests read the log back after InstallTool.
 * InstallAll, CheckNames and LockKey are tested without the fixture: a callback stands in for the
 * install, so ordering, overlap and duplicates can be observed directly.
 */
#include "installer/installer.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/target.h"
#include "support/temp_home.h"

namespace orvex::installer {
namespace {

namespace fs = std::filesystem;
using orvex::testing::ReadFile;
using orvex::testing::ScopedPath;
using orvex::testing::TempConfigHome;
using orvex::testing::TempDir;
using orvex::testing::TempHome;
using orvex::testing::WriteFile;
using orvex::testing::WriteScript;

}  // namespace

// gtest finds PrintTo by argument-dependent lookup, so it has to stand in the namespace of
// InstallResult; that is why the anonymous namespace is closed before it and reopened after. With
// it, a failed comparison shows the three fields as text.
void PrintTo(const InstallResult& r, std::ostream* os) {
  *os << "{" << r.Tool << ", " << (r.Success ? "true" : "false") << ", \"" << r.Message << "\"}";
}

namespace {

// std::getline drops the newline and yields nothing after a final one, so "a\nb\n" gives two
// entries and empty text gives none. The tests that expect no calls compare against that empty
// vector.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Short source addresses, so that the expected command lines stay readable.
Sources testSources() {
  // Designated initializers must follow the order in which the fields are declared in Sources, so
  // a reordering there has to be repeated here.
  return Sources{.CrushReleases = "https://crush.test/dl",
                 .StarshipScript = "https://starship.test/install.sh",
                 .GoDownloads = "https://go.test/dl",
                 .NodeSourceSetup = "https://nodesource.test/setup_22.x",
                 .UvShellScript = "https://uv.test/install.sh",
                 .UvPowerShellScript = "https://uv.test/install.ps1",
                 .GhKeyring = "https://gh.test/keyring.gpg",
                 .GhRepository = "https://gh.test/packages"};
}

// The defaults suit tests that do not care about shell or architecture. The architecture shows up
// in the crush recipe, where amd64 becomes x86_64 in the archive name.
platform::SystemInfo host(std::string os, std::string pm, std::string shell = "bash",
                          std::string arch = "amd64") {
  platform::SystemInfo s;
  s.OS = std::move(os);
  s.PackageManager = std::move(pm);
  s.Shell = std::move(shell);
  s.Arch = std::move(arch);
  return s;
}

// PATH holds only a directory of stub programs. Each stub appends one line to the log:
// its name, then every argument in brackets, then npm_config_yes when it is set; it prints
// "out of <name>" and exits with the status in the file exit-<name> (0 when missing).
class InstallerTest : public ::testing::Test {
 protected:
  // Programs such as git, gh, python3 and node get no stub here, so a presence check on PATH finds
  // them missing and the recipe runs. The start-up files are removed because a PATH line left in
  // the home directory by an earlier test would change what a later one sees.
  void SetUp() override {
    for (const char* name : {"bash", "powershell", "npm", "npx", "apt", "apt-get", "brew", "winget",
                             "dnf", "pacman"}) {
      stub(name);
    }
    for (const char* rc : {".bashrc", ".zshrc", ".config/fish/config.fish"}) {
      fs::remove(TempHome() / rc);
    }
  }

  // The braces group all the printf calls so that one redirection appends the whole line. The
  // extra text runs after the call is logged and before the output and exit status, so it can add
  // side effects without hiding the call. cat is named by its full path because PATH leads only to
  // the stubs; printf, echo and the test bracket are shell builtins.
  void stub(const std::string& name, const std::string& extra = "") {
    WriteScript(
        bin_.path() / name,
        "{ printf '%s' '" + name +
            "'; for a in \"$@\"; do printf ' [%s]' \"$a\"; done\n"
            "  [ -n \"$npm_config_yes\" ] && printf ' npm_config_yes=%s' \"$npm_config_yes\"\n"
            "  echo; } >> '" +
            logPath() + "'\n" + extra + "\necho \"out of " + name +
            "\"\n"
            "[ -f '" +
            bin_.str() + "/exit-" + name + "' ] && exit $(/bin/cat '" + bin_.str() + "/exit-" +
            name + "')\nexit 0\n");
  }
  // The stub looks for this file on each run, so the status can be set in the middle of a test and
  // applies to the calls that follow, without writing the stub again.
  void failWith(const std::string& name, int status) {
    WriteFile(bin_.path() / ("exit-" + name), std::to_string(status));
  }
  std::string logPath() const { return (bin_.path() / "log").string(); }
  // One entry per stub call, in the order the calls were made, which lets a test check sequence as
  // well as content.
  std::vector<std::string> log() const { return lines(ReadFile(bin_.path() / "log")); }

  // Must stay declared before path_: members are initialized in declaration order, and path_ is
  // built from this directory's name.
  TempDir bin_;
  ScopedPath path_{bin_.str()};
};

// One row of the recipe table: a tool on a given host, the command expected in the log and the
// result expected from InstallTool.
struct RecipeCase {
  std::string tool;
  std::string os, pm;
  std::string command;  // the one logged call; empty when nothing may run
  InstallResult want;
};

// The stubbed bash and powershell log the script they are given and do not run it, so a piped
// recipe shows up as a single call with the script as its last argument. Rows with an empty
// command check that an unsupported host is refused before any stub is started.
TEST_F(InstallerTest, RecipesPerHost) {
  const std::string home = TempHome().string();
  // The archive name follows the platform the test is built for, not the host passed to Installer:
  // the go row describes a Windows host and still expects the build target's name.
  const std::string goArchive = "go1.24.3." + std::string(platform::kTargetOS) + "-" +
                                std::string(platform::kTargetArch) + ".tar.gz";
  const std::vector<RecipeCase> cases = {
      {"crush",
       "linux",
       "apt",
       "bash [-o] [pipefail] [-c] [curl -fsSL https://crush.test/dl/crush_Linux_x86_64.tar.gz | tar xz -C "
       "/usr/local/bin]",
       {"crush", true, "installed"}},
      {"crush",
       "darwin",
       "brew",
       "bash [-o] [pipefail] [-c] [brew install charmbracelet/tap/crush]",
       {"crush", true, "installed"}},
      {"crush",
       "windows",
       "winget",
       "powershell [-Command] [winget install charmbracelet.crush]",
       {"crush", true, "installed"}},
      {"crush", "freebsd", "unknown", "", {"crush", false, "unsupported OS"}},
      {"claude",
       "freebsd",
       "unknown",
       "npm [install] [-g] [@anthropic-ai/claude-code]",
       {"claude", true, "installed"}},
      {"starship",
       "linux",
       "apt",
       "bash [-o] [pipefail] [-c] [curl -sS https://starship.test/install.sh | sh -s -- -y]",
       {"starship", true, "installed"}},
      {"starship",
       "darwin",
       "brew",
       "bash [-o] [pipefail] [-c] [curl -sS https://starship.test/install.sh | sh -s -- -y]",
       {"starship", true, "installed"}},
      {"starship",
       "windows",
       "winget",
       "powershell [-Command] [winget install Starship.Starship]",
       {"starship", true, "installed"}},
      {"starship", "freebsd", "unknown", "", {"starship", false, "unsupported OS"}},
      {"go",
       "windows",
       "winget",
       "bash [-o] [pipefail] [-c] [curl -sL https://go.test/dl/" + goArchive + " | tar -xzf - -C " + home +
           "/.local]",
       {"go", true, "installed in ~/.local/go"}},
      {"node",
       "linux",
       "apt",
       "bash [-o] [pipefail] [-c] [curl -fsSL https://nodesource.test/setup_22.x | bash - && apt-get install -y "
       "nodejs]",
       {"node", true, "installed"}},
      {"node", "darwin", "brew", "brew [install] [node]", {"node", true, "installed"}},
      {"node",
       "windows",
       "winget",
       "winget [install] [OpenJS.NodeJS.LTS]",
       {"node", true, "installed"}},
      {"node", "freebsd", "unknown", "", {"node", false, "unsupported OS"}},
      {"python",
       "linux",
       "apt",
       "apt [install] [-y] [python3] [python3-pip]",
       {"python", true, "installed"}},
      {"python", "darwin", "brew", "brew [install] [python3]", {"python", true, "installed"}},
      {"python",
       "windows",
       "winget",
       "winget [install] [Python.Python.3.12]",
       {"python", true, "installed"}},
      {"python", "linux", "dnf", "", {"python", false, "install via 'dnf' not supported"}},
      {"git",
       "linux",
       "apt",
       "apt [install] [-y] [git]",
       {"git", true, "installed and configured"}},
      {"git", "darwin", "brew", "brew [install] [git]", {"git", true, "installed and configured"}},
      {"git",
       "windows",
       "winget",
       "winget [install] [Git.Git]",
       {"git", true, "installed and configured"}},
      {"git", "linux", "zypper", "", {"git", false, "install via 'zypper' not supported"}},
      {"pnpm", "linux", "apt", "npm [install] [-g] [pnpm]", {"pnpm", true, "installed"}},
      {"uv",
       "darwin",
       "brew",
       "bash [-o] [pipefail] [-c] [curl -LsSf https://uv.test/install.sh | sh]",
       {"uv", true, "installed (added ~/.local/bin to PATH)"}},
      {"uv",
       "windows",
       "winget",
       "powershell [-Command] [irm https://uv.test/install.ps1 | iex]",
       {"uv", true, "installed"}},
      {"uv", "freebsd", "unknown", "", {"uv", false, "unsupported OS"}},
      {"docker",
       "linux",
       "apt",
       "bash [-o] [pipefail] [-c] [apt-get update && apt-get install -y docker.io && systemctl start docker && "
       "systemctl enable docker]",
       {"docker", true, "installed"}},
      {"docker",
       "linux",
       "dnf",
       "bash [-o] [pipefail] [-c] [dnf install -y docker && systemctl start docker && systemctl enable docker]",
       {"docker", true, "installed"}},
      {"docker",
       "darwin",
       "brew",
       "bash [-o] [pipefail] [-c] [brew install docker]",
       {"docker", true, "installed"}},
      {"docker",
       "linux",
       "pacman",
       "bash [-o] [pipefail] [-c] [pacman -S --noconfirm docker && systemctl start docker && systemctl enable "
       "docker]",
       {"docker", true, "installed"}},
      {"docker",
       "linux",
       "zypper",
       "",
       {"docker", false, "install via 'zypper' not supported, install manually"}},
      {"docker",
       "windows",
       "winget",
       "",
       {"docker", false, "install via 'winget' not supported, install manually"}},
      {"gh",
       "linux",
       "apt",
       "bash [-o] [pipefail] [-c] [curl -fsSL https://gh.test/keyring.gpg | dd "
       "of=/usr/share/keyrings/githubcli-archive-keyring.gpg && echo \"deb [arch=$(dpkg "
       "--print-architecture) signed-by=/usr/share/keyrings/githubcli-archive-keyring.gpg] "
       "https://gh.test/packages stable main\" | tee /etc/apt/sources.list.d/github-cli.list > "
       "/dev/null && apt update && apt install gh -y]",
       {"gh", true, "installed"}},
      {"gh", "linux", "dnf", "dnf [install] [-y] [gh]", {"gh", true, "installed"}},
      {"gh", "darwin", "brew", "brew [install] [gh]", {"gh", true, "installed"}},
      {"gh",
       "linux",
       "pacman",
       "pacman [-S] [--noconfirm] [github-cli]",
       {"gh", true, "installed"}},
      {"gh",
       "windows",
       "winget",
       "",
       {"gh", false, "install via 'winget' not supported, install manually"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " on " + c.os + "/" + c.pm);
    // Stubs append, so without this the log would still hold the calls of earlier rows and the
    // comparison below would fail from the second command on.
    fs::remove(logPath());
    Installer inst(nullptr, host(c.os, c.pm), testSources());
    EXPECT_EQ(inst.InstallTool(c.tool), c.want);
    // Zero or one entries: comparing the whole log also catches an extra call that a search for
    // the expected line would miss.
    std::vector<std::string> want;
    if (!c.command.empty()) want.push_back(c.command);
    EXPECT_EQ(log(), want);
  }
}

// Leaving out the Sources argument selects the built-in addresses. The stubbed bash only records
// the script, so the real address is not contacted.
TEST_F(InstallerTest, DefaultSourcesReachTheCommand) {
  Installer inst(nullptr, host("linux", "apt"));
  EXPECT_TRUE(inst.InstallTool("starship").Success);
  EXPECT_EQ(log(), (std::vector<std::string>{
                       "bash [-o] [pipefail] [-c] [curl -sS https://starship.rs/install.sh | sh -s -- -y]"}));
}

TEST_F(InstallerTest, FailedDownloadPipedIntoAShellFailsTheInstall) {
  // The real shells, and a curl that cannot reach its server: the shell it pipes into reads
  // nothing and exits 0, which must not count as installed.
  WriteScript(bin_.path() / "bash", "exec /bin/bash \"$@\"");
  // The wrappers name the real shells by full path; a bare name would be looked up on PATH, find
  // the wrapper again and loop.
  WriteScript(bin_.path() / "sh", "exec /bin/sh \"$@\"");
  WriteScript(bin_.path() / "curl", "echo 'curl: (6) Could not resolve host' >&2; exit 6");
  // Here the recipe "curl ... | sh -s -- -y" really runs. curl exits 6 and sh exits 0 on empty
  // input; a plain pipeline would report the last status, 0, while pipefail makes it 6, and so the
  // install fails.
  Installer inst(nullptr, host("linux", "apt"), testSources());
  InstallResult r = inst.InstallTool("starship");
  EXPECT_FALSE(r.Success) << r.Message;
}

// The python tool counts as present when a program called python3 is on PATH. These two scripts
// write nothing to the log, so its single entry can only come from node, which has no program on
// PATH and therefore runs its recipe.
TEST_F(InstallerTest, PresentToolRunsNothing) {
  WriteScript(bin_.path() / "python3", "exit 0");
  WriteScript(bin_.path() / "gh", "exit 0");
  Installer inst(nullptr, host("linux", "apt"));
  EXPECT_EQ(inst.InstallTool("python"), (InstallResult{"python", true, "already installed"}));
  EXPECT_EQ(inst.InstallTool("gh"), (InstallResult{"gh", true, "already installed"}));
  EXPECT_EQ(inst.InstallTool("node"), (InstallResult{"node", true, "installed"}));
  EXPECT_EQ(log().size(), 1u) << "only node ran";
}

// Names are matched exactly, including case and surrounding whitespace: "Git", "git " and "bmad\n"
// are unknown although git and bmad are tools, and python3 is a program but not a tool name. The
// result carries the name back unchanged.
TEST_F(InstallerTest, UnknownNamesRunNothing) {
  Installer inst(nullptr, host("linux", "apt"));
  for (std::string name :
       {"python3", "npm", "npx", "pip3", "Git", "", "git ", "../git", "git; touch pwned",
        "$(touch pwned)", "`touch pwned`", "node && touch pwned", "../../bin/sh", "bmad\n"}) {
    EXPECT_EQ(inst.InstallTool(name), (InstallResult{name, false, "unknown tool"}));
  }
  EXPECT_EQ(log(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists("pwned"));
}

// The message is built from "install failed: ", the exit status and the program's output, whose
// trailing newline is kept. With apt exiting 100 that gives "exit status 100: out of apt\n". The
// docker and uv recipes go through bash, so they meet status 2.
TEST_F(InstallerTest, FailedCommands) {
  failWith("apt", 100);
  failWith("bash", 2);
  Installer inst(nullptr, host("linux", "apt"));
  EXPECT_EQ(inst.InstallTool("git"),
            (InstallResult{"git", false, "install failed: exit status 100: out of apt\n"}));
  // Node.js on Linux reports the output alone.
  EXPECT_EQ(inst.InstallTool("node"),
            (InstallResult{"node", false, "install failed: out of bash\n"}));
  EXPECT_EQ(inst.InstallTool("docker"),
            (InstallResult{"docker", false, "install failed: exit status 2: out of bash\n"}));
  // No start-up line after a failure.
  EXPECT_EQ(inst.InstallTool("uv").Success, false);
  // SetUp removed this file, so finding it here would mean the failed uv install had still written
  // its PATH line.
  EXPECT_FALSE(fs::exists(TempHome() / ".bashrc"));

  // With npm gone the command cannot start at all: the lookup error takes the place of the exit
  // status, and since there is no output the message ends in a colon and a space.
  fs::remove(bin_.path() / "npm");
  InstallResult r = inst.InstallTool("pnpm");
  EXPECT_FALSE(r.Success);
  EXPECT_EQ(r.Message, "install failed: exec: \"npm\": executable file not found in $PATH: ");
}

// Each appended entry is a newline, the line and another newline. Starting from no file, uv then
// go therefore give "\n" + uvLine + "\n\n" + goLine + "\n", with a blank line between the two.
// Shells other than zsh and fish in this table fall back to .bashrc.
TEST_F(InstallerTest, PathLineGoesToTheShellsStartupFileOnce) {
  const fs::path home = TempHome();
  const std::string uvLine = "export PATH=" + (home / ".local/bin").string() + ":$PATH";
  const std::string goLine = "export PATH=" + (home / ".local/go").string() + "/bin:$PATH";
  struct Case {
    std::string shell;
    fs::path rc;
  };
  for (const auto& c : std::vector<Case>{{"bash", ".bashrc"},
                                         {"zsh", ".zshrc"},
                                         {"fish", ".config/fish/config.fish"},
                                         {"sh", ".bashrc"},
                                         {"pwsh", ".bashrc"}}) {
    SCOPED_TRACE(c.shell);
    // Three of the shells share .bashrc, so without the removal a later case would find the lines
    // already present.
    fs::remove(home / c.rc);
    // fish keeps its file in a nested directory, and appendLine does nothing when the directory is
    // missing, so it has to exist first.
    fs::create_directories((home / c.rc).parent_path());
    Installer inst(nullptr, host("linux", "apt", c.shell));
    ASSERT_TRUE(inst.InstallTool("uv").Success);
    // The stubbed bash puts no uv on PATH, so the first install does not make the tool look
    // present. The file must still end up with a single uv line.
    ASSERT_TRUE(inst.InstallTool("uv").Success);
    ASSERT_TRUE(inst.InstallTool("go").Success);
    EXPECT_EQ(ReadFile(home / c.rc), "\n" + uvLine + "\n\n" + goLine + "\n");
  }
  // Windows appends nothing for uv.
  fs::remove(home / ".bashrc");
  // The host keeps the default shell, bash, so it is the operating system and not the shell that
  // keeps the start-up file untouched.
  Installer win(nullptr, host("windows", "winget"));
  ASSERT_TRUE(win.InstallTool("uv").Success);
  EXPECT_FALSE(fs::exists(home / ".bashrc"));
}

// The existing text has no final newline; the newline written before the added line keeps the
// alias and the eval from running together. The second call finds the line already there and
// leaves the file as it is.
TEST_F(InstallerTest, AppendLineKeepsTheText) {
  TempDir dir;
  fs::path rc = dir.path() / "rc";
  WriteFile(rc, "alias ll='ls -l'");
  appendLine(rc.string(), "eval \"$(starship init bash)\"");
  appendLine(rc.string(), "eval \"$(starship init bash)\"");
  EXPECT_EQ(ReadFile(rc), "alias ll='ls -l'\neval \"$(starship init bash)\"\n");
  // Masking with perms::all compares just the owner, group and other bits.
  EXPECT_EQ(fs::status(rc).permissions() & fs::perms::all, fs::perms(0644) & fs::perms::all);
  // A directory that does not exist: nothing happens.
  appendLine((dir.path() / "missing" / "rc").string(), "x");
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

TEST_F(InstallerTest, GitSetsTheProfilesIdentity) {
  // apt "installs" git: the stub puts a recording git on PATH.
  stub("apt", "/bin/cp '" + bin_.str() + "/npm' '" + bin_.str() +
                  "/git'; /bin/sed -i 's/npm/git/' '" + bin_.str() + "/git'");
  struct Case {
    // False passes a null config to Installer, which must still install git and simply set no
    // identity.
    bool withConfig;
    std::string name, email;
    std::vector<std::string> gitCalls;
  };
  // Name and email are handled separately: an empty one is skipped instead of being written to
  // git's settings as an empty value.
  const std::vector<Case> cases = {
      {true,
       "Ada Lovelace",
       "ada@example.com",
       {"git [config] [--global] [user.name] [Ada Lovelace]",
        "git [config] [--global] [user.email] [ada@example.com]"}},
      {true, "", "ada@example.com", {"git [config] [--global] [user.email] [ada@example.com]"}},
      {true, "", "", {}},
      {false, "", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + "/" + c.email);
    // The apt stub leaves a git behind, so it is removed for each case to begin with git missing
    // and apt having to provide it.
    fs::remove(bin_.path() / "git");
    fs::remove(logPath());
    config::OrvexConfig cfg;
    cfg.Profile.Name = c.name;
    cfg.Profile.Email = c.email;
    Installer inst(c.withConfig ? &cfg : nullptr, host("linux", "apt"));
    EXPECT_EQ(inst.InstallTool("git"), (InstallResult{"git", true, "installed and configured"}));
    // The install comes first because the config calls need the git that apt has just put on PATH.
    std::vector<std::string> want = {"apt [install] [-y] [git]"};
    want.insert(want.end(), c.gitCalls.begin(), c.gitCalls.end());
    EXPECT_EQ(log(), want);
  }
}

TEST_F(InstallerTest, Bmad) {
  // Runs every time (no presence check), with npm_config_yes, into <config dir>/bmad.
  const fs::path dir = TempConfigHome() / "orvex" / "bmad";
  config::OrvexConfig cfg;
  Installer inst(&cfg, host("linux", "apt"));
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(inst.InstallTool("bmad"),
              (InstallResult{"bmad", true, "installed globally in ~/.orvex/bmad"}));
  }
  // The stub prints the npm_config_yes suffix only when the variable is set. The npm rows in
  // RecipesPerHost carry no such suffix, so the setting has to stay limited to this command.
  const std::string call = "npx [bmad-method@latest] [install] [--directory] [" + dir.string() +
                           "] [--yes] npm_config_yes=true";
  EXPECT_EQ(log(), (std::vector<std::string>{call, call}));
  EXPECT_TRUE(fs::is_directory(dir));
  // The installer writes these flags into the config object it was given, so the caller's copy
  // changes.
  EXPECT_TRUE(cfg.BMAD.Installed);
  EXPECT_TRUE(cfg.BMAD.Global);

  failWith("npx", 1);
  // A fresh config, because the first one already has Installed set and could not show that a
  // failed install leaves the flag alone.
  config::OrvexConfig untouched;
  Installer failing(&untouched, host("linux", "apt"));
  EXPECT_EQ(failing.InstallTool("bmad").Message, "install failed: exit status 1: out of npx\n");
  EXPECT_FALSE(untouched.BMAD.Installed);

  // A missing npx is detected up front and answered with a hint, unlike pnpm, where a missing npm
  // surfaces as the lookup error.
  fs::remove(bin_.path() / "npx");
  EXPECT_EQ(failing.InstallTool("bmad"),
            (InstallResult{"bmad", false, "npx not found, install node first"}));
}

// InstallAll with a fake install that records when each one starts and ends.
class Timeline {
 public:
  // The lock is taken inside add and not held during the sleep; holding it throughout would
  // serialize the installs and hide whether InstallAll does. Callers pass the object through
  // std::ref, since its mutex makes it impossible to copy and the events must land in the caller's
  // instance.
  InstallResult operator()(const std::string& name) {
    add("start " + name);
    // Long enough that installs run side by side overlap.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    add("end " + name);
    return {name, true, "ok"};
  }
  // Index of the first matching event; comparing two indexes tells which happened earlier. A
  // missing event records a test failure and returns 0, so the test continues but cannot pass.
  size_t at(const std::string& event) const {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < events_.size(); ++i) {
      if (events_[i] == event) return i;
    }
    ADD_FAILURE() << "no event " << event;
    return 0;
  }
  size_t last(const std::string& event) const {
    std::lock_guard lock(mu_);
    for (size_t i = events_.size(); i-- > 0;) {
      if (events_[i] == event) return i;
    }
    ADD_FAILURE() << "no event " << event;
    return 0;
  }
  size_t count(const std::string& event) const {
    std::lock_guard lock(mu_);
    return static_cast<size_t>(std::count(events_.begin(), events_.end(), event));
  }

 private:
  void add(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }
  // Mutable so that the const queries can lock it too; events are added from several threads at
  // once.
  mutable std::mutex mu_;
  std::vector<std::string> events_;
};

// node stands fifth in the request, yet it must finish before the apt installs and before those
// that use npm. The first wait is within one package manager, the second crosses from apt to npm.
// Apart from node, each group keeps the order of the request. Results match the request position
// by position, whatever order the installs ran in.
TEST(InstallAllTest, SameManagerInOrderAndPrerequisitesFirst) {
  Timeline t;
  std::vector<std::string> names = {"pnpm", "git",  "claude", "docker", "node",
                                    "bmad", "nope", "go",     "go"};
  auto results = InstallAll(names, host("linux", "apt"), std::ref(t));
  ASSERT_EQ(results.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(results[i].Tool, names[i]);
  // apt: node (wanted by the npm installs) first, then git and docker, one at a time.
  EXPECT_LT(t.at("end node"), t.at("start git"));
  // The recorded end of one install preceding the start of the next proves that they did not
  // overlap, which comparing two starts would not.
  EXPECT_LT(t.at("end git"), t.at("start docker"));
  // npm's global prefix: node first, then pnpm, claude and bmad one after another.
  EXPECT_LT(t.at("end node"), t.at("start pnpm"));
  EXPECT_LT(t.at("end pnpm"), t.at("start claude"));
  EXPECT_LT(t.at("end claude"), t.at("start bmad"));
  // The same tool asked twice is installed once and answered at both places.
  EXPECT_EQ(t.count("start go"), 1u);
  // Positions 7 and 8 both ask for go.
  EXPECT_EQ(results[8], results[7]);
}

// Repeats here are scattered, not adjacent, and include an unknown name, which is handed to the
// install callback like any other and also just once. Eight requests give eight results from four
// installs.
TEST(InstallAllTest, NamesAskedAgainAreInstalledOnce) {
  Timeline t;
  std::vector<std::string> names = {"git", "nope", "git", "node", "pnpm", "nope", "pnpm", "git"};
  auto results = InstallAll(names, host("linux", "apt"), std::ref(t));
  ASSERT_EQ(results.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(results[i].Tool, names[i]);
  for (const char* name : {"git", "nope", "node", "pnpm"}) {
    EXPECT_EQ(t.count(std::string("start ") + name), 1u) << name;
  }
  EXPECT_LT(t.at("end node"), t.at("start pnpm"));
}

TEST(CheckNamesTest, CountLengthAndControlCharacters) {
  struct Case {
    const char* what;
    std::vector<std::string> names;
    std::string refusal;  // empty: accepted
  };
  // 65 copies of the same name: the limit applies to the names as sent, before duplicates are
  // merged, so even a list that would lead to one install is refused.
  std::vector<std::string> many(kMaxNames + 1, "git");
  std::vector<std::string> distinct;
  for (int i = 0; i < 100000; ++i) distinct.push_back("t" + std::to_string(i));
  // Refusals name the position of the offending entry, counted from zero, and do not repeat its
  // text. Names holding shell syntax pass this check because it looks at count, length and control
  // characters; InstallTool is what turns them down as unknown.
  const Case cases[] = {
      {"as many as allowed", std::vector<std::string>(kMaxNames, "git"), ""},
      {"one too many", many, "too many tools: at most 64 in one request"},
      {"100,000 distinct", distinct, "too many tools: at most 64 in one request"},
      {"a long name", {"git", std::string(kMaxNameBytes + 1, 'x')},
       "tools[1]: longer than 256 bytes"},
      {"CR LF", {"git\r\nX: y"}, "tools[0] holds a control character"},
      {"a shell's own text is only unknown", {"git; touch pwned", "$(id)"}, ""},
  };
  for (const auto& c : cases) {
    auto st = CheckNames(c.names);
    if (c.refusal.empty()) {
      EXPECT_TRUE(st) << c.what << ": " << st.error().message();
      continue;
    }
    // Has to be an ASSERT: the lines below read the error, which exists only when the names were
    // refused.
    ASSERT_FALSE(st) << c.what;
    EXPECT_EQ(st.error().kind(), ErrorKind::kInvalid) << c.what;
    EXPECT_EQ(st.error().message(), c.refusal) << c.what;
  }
}

TEST(InstallAllTest, UnrelatedInstallsRunSideBySide) {
  // go waits for uv to start: run one after another, this would never happen.
  std::mutex mu;
  std::condition_variable cv;
  bool uvStarted = false, goSawUv = false;
  auto install = [&](const std::string& name) {
    std::unique_lock lock(mu);
    if (name == "uv") {
      uvStarted = true;
      cv.notify_all();
    } else {
      // wait_for releases the mutex while waiting, which lets the uv call get in and set the flag.
      // If uv came first the condition already holds and there is no wait. The ten-second limit
      // turns a sequential run into a failed expectation instead of a hang.
      goSawUv = cv.wait_for(lock, std::chrono::seconds(10), [&] { return uvStarted; });
    }
    return InstallResult{name, true, "ok"};
  };
  auto results = InstallAll({"go", "uv"}, host("linux", "apt"), install);
  EXPECT_TRUE(goSawUv);
  EXPECT_EQ(results[0].Tool, "go");
  EXPECT_EQ(results[1].Tool, "uv");
}

// Installs with the same key must not overlap; an empty key ties the install to no package
// manager. The key follows what the recipe runs, not the host's manager: crush on Linux unpacks an
// archive and gets none although the host has apt, while bmad gets npm. An unsupported manager, as
// for python with zypper, also gives an empty key.
TEST(InstallAllTest, LockKeys) {
  struct Case {
    std::string tool, os, pm, key;
  };
  for (const auto& c : std::vector<Case>{
           {"node", "linux", "dnf", "apt"},  // the NodeSource recipe ends in apt-get
           {"node", "darwin", "brew", "brew"},
           {"node", "windows", "winget", "winget"},
           {"crush", "darwin", "brew", "brew"},
           {"crush", "linux", "apt", ""},
           {"starship", "windows", "winget", "winget"},
           {"gh", "linux", "pacman", "pacman"},
           {"python", "linux", "zypper", ""},
           {"bmad", "linux", "apt", "npm"},
           {"go", "linux", "apt", ""},
       }) {
    EXPECT_EQ(LockKey(c.tool, host(c.os, c.pm)), c.key) << c.tool << " on " << c.os;
  }
}

}  // namespace
}  // namespace orvex::installer
