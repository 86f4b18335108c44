// install-shortcuts through the PowerShell integration, with a stand-in `powershell` that
// records what it is given; and the Windows-only sources compiled for Windows.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/process.h"
#include "base/strings.h"
#include "unit/commands/cli_fixture.h"

#ifndef ORVEX_SOURCE_DIR
// The empty fallback lets the file compile when the build does not define the source directory.
// WindowsSources asserts that it is not empty before building any path from it.
#define ORVEX_SOURCE_DIR ""
#endif

namespace orvex::commands {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::WriteFile;

// Values with every character a script would trip over if they were spliced into its text.
const std::string kDesktop = "/home/ann/Desk top';$(calc)\"`";
const std::string kPrograms = "/home/ann/Start Menu/Programs";

// Each run of the stand-in writes its arguments (one per line after a count), the ORVEX_*
// variables it was given and, in a file of its own, the script, then answers as told.
class PowerShell {
 public:
  PowerShell() {
    // Tools are called by absolute path, so the script does not rely on the search path it
    // inherits. A missing count file reads as 0, so the first call writes to run1. The script
    // argument is saved with no newline added, and the variables are sorted, so both can be
    // compared exactly. The Desktop answer ends in a carriage return, newline, space and tab that
    // the caller has to trim. FAIL_SHORTCUT affects only calls with ORVEX_LNK, and FAIL_PATH only
    // those with ORVEX_INSTALL_DIR.
    stubs_.Add(
        "powershell",
        "n=$(/usr/bin/cat '" + counter() + "' 2>/dev/null || echo 0); n=$((n+1)); echo $n > '" +
            counter() +
            "'\n"
            "d='" +
            dir_.str() +
            "'/run$n; /usr/bin/mkdir -p \"$d\"\n"
            "echo $# > \"$d/argc\"; printf '%s\\n' \"$1\" \"$2\" \"$3\" > \"$d/args\"\n"
            "printf '%s' \"$4\" > \"$d/script\"\n"
            "/usr/bin/env | /usr/bin/grep '^ORVEX_' | /usr/bin/grep -v '^ORVEX_RUN_ID' | "
            "/usr/bin/sort > \"$d/env\"\n"
            "case \"$ORVEX_FOLDER\" in\n"
            "  Desktop) printf '%s\\r\\n \\t' \"$DESKTOP_ANSWER\"; exit 0;;\n"
            "  Programs) printf '%s\\n' '" +
            kPrograms +
            "'; exit 0;;\n"
            "esac\n"
            "if [ -n \"$ORVEX_LNK\" ] && [ -n \"$FAIL_SHORTCUT\" ]; then echo boom; exit 1; fi\n"
            "if [ -n \"$ORVEX_INSTALL_DIR\" ] && [ -n \"$FAIL_PATH\" ]; then echo 'access denied'; "
            "exit 1; fi\n"
            "exit 0\n");
    setenv("DESKTOP_ANSWER", kDesktop.c_str(), 1);
  }
  // The environment belongs to the whole test process. Clearing the FAIL_ switches here as well
  // lets a test set them without cleaning up, even when an assertion ends it early.
  ~PowerShell() {
    unsetenv("DESKTOP_ANSWER");
    unsetenv("FAIL_SHORTCUT");
    unsetenv("FAIL_PATH");
  }

  fs::path run(int n) const { return dir_.path() / ("run" + std::to_string(n)); }
  int runs() const {
    std::string n = strings::TrimSpace(ReadFile(counter()));
    return n.empty() ? 0 : std::stoi(n);
  }

 private:
  // The script increments this file and runs() reads it, so both sides must take the path from
  // here.
  std::string counter() const { return (dir_.path() / "count").string(); }
  StubPath stubs_;
  testing::TempDir dir_;
};

class CliShortcuts : public ::testing::Test {
 protected:
  void SetUp() override {
    cli_.ctx.shell = []() -> Result<std::unique_ptr<platform::ShellIntegration>> {
      return platform::NewPowerShellIntegration();
    };
    // The space in the directory name would split any value that was passed unquoted. The file
    // name differs from orvex.exe, so by default the command has a copy to make.
    exeDir_ = bin_.path() / "my apps";
    exe_ = exeDir_ / "orvex-setup-1.2.exe";
    WriteFile(exe_, "MZ the program");
    setExecutable(exe_.string());
  }
  // The lambda holds its own copy of the path, because it outlives this call. Tests may call this
  // again before Run to pretend that another file is running.
  void setExecutable(std::string path) {
    cli_.ctx.executable = [path]() -> Result<std::string> { return path; };
  }

  PowerShell ps_;
  testing::TempDir bin_;
  fs::path exeDir_, exe_;
  Cli cli_;
};

TEST_F(CliShortcuts, CopiesLinksAddsThePathAndPassesValuesOnlyThroughTheEnvironment) {
  auto r = cli_.Run({"install-shortcuts"});
  ASSERT_EQ(r.status, kExitOK) << r.err;
  std::string dir = exeDir_.string();
  std::string canonical = (exeDir_ / "orvex.exe").string();
  std::string desktopLink = kDesktop + "/Orvex.lnk";
  std::string menuLink = kPrograms + "/Orvex.lnk";
  EXPECT_EQ(r.out,
            "Installing Orvex shortcuts...\n"
            "  Source     : " +
                exe_.string() +
                "\n"
                "  Canonical  : " +
                canonical +
                "\n"
                "  Desktop    : " +
                desktopLink +
                "\n"
                "  Start Menu : " +
                menuLink +
                "\n"
                "  PATH       : added " +
                dir +
                "\n"
                "\nDone — double-click the Orvex icon on your Desktop to launch.\n"
                "\nTo use 'orvex' from this PowerShell session right now, run:\n"
                "  $env:Path += ';" +
                dir +
                "'\n"
                "(New terminals will pick up the user PATH automatically.)\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(ReadFile(canonical), "MZ the program");

  // Both folders are looked up before any link is written, then the two links, then PATH.
  ASSERT_EQ(ps_.runs(), 5);
  const std::string scripts[] = {
      platform::PowerShellScripts::Folder(), platform::PowerShellScripts::Folder(),
      platform::PowerShellScripts::Shortcut(), platform::PowerShellScripts::Shortcut(),
      platform::PowerShellScripts::UserPath()};
  const std::string env[] = {
      "ORVEX_FOLDER=Desktop\n",
      "ORVEX_FOLDER=Programs\n",
      "ORVEX_DESC=Orvex — AI-powered dev environment\nORVEX_LNK=" + desktopLink +
          "\nORVEX_TARGET=" + canonical + "\nORVEX_WORKDIR=" + dir + "\n",
      "ORVEX_DESC=Orvex — AI-powered dev environment\nORVEX_LNK=" + menuLink +
          "\nORVEX_TARGET=" + canonical + "\nORVEX_WORKDIR=" + dir + "\n",
      "ORVEX_INSTALL_DIR=" + dir + "\n",
  };
  for (int i = 0; i < 5; ++i) {
    fs::path run = ps_.run(i + 1);
    EXPECT_EQ(ReadFile(run / "argc"), "4\n");
    EXPECT_EQ(ReadFile(run / "args"), "-NoLogo\n-NoProfile\n-Command\n");
    // The script is the constant text: no value was spliced into it.
    EXPECT_EQ(ReadFile(run / "script"), scripts[i]) << i;
    EXPECT_EQ(ReadFile(run / "env"), env[i]) << i;
  }
  // The loop compares the scripts with the same functions that supply them, so it would accept any
  // text. These two checks pin parts of the text itself.
  EXPECT_NE(scripts[2].find("$env:ORVEX_TARGET + ',0'"), std::string::npos);
  EXPECT_NE(scripts[4].find("-contains $dir"), std::string::npos);
}

// The test needs a file system that distinguishes letter case: there ORVEX.EXE and orvex.exe are
// two files, so the absence of the second proves that nothing was copied. Run 3 is the first link,
// after the two folder lookups.
TEST_F(CliShortcuts, RunFromOrvexExeMakesNoCopy) {
  fs::path self = exeDir_ / "ORVEX.EXE";  // any letter case
  WriteFile(self, "MZ");
  setExecutable(self.string());
  auto r = cli_.Run({"install-shortcuts"});
  ASSERT_EQ(r.status, kExitOK) << r.err;
  EXPECT_EQ(r.out.find("Canonical"), std::string::npos);
  EXPECT_FALSE(fs::exists(exeDir_ / "orvex.exe"));
  // The target is the canonical name, which on Windows is this very file.
  EXPECT_NE(
      ReadFile(ps_.run(3) / "env").find("ORVEX_TARGET=" + (exeDir_ / "orvex.exe").string() + "\n"),
      std::string::npos);
}

TEST_F(CliShortcuts, WarningsForTheCopyAndThePathDoNotStopIt) {
  setExecutable((exeDir_ / "gone-away").string());
  setenv("FAIL_PATH", "1", 1);
  auto r = cli_.Run({"install-shortcuts"});
  EXPECT_EQ(r.status, kExitOK) << r.err;
  EXPECT_EQ(r.err, "  Copy       : warning — could not create orvex.exe: open " +
                       (exeDir_ / "gone-away").string() +
                       ": no such file or directory\n"
                       "  PATH       : warning — could not add " +
                       exeDir_.string() +
                       " to user PATH: powershell: exit status 1: access denied\n");
  EXPECT_EQ(r.out.find("  PATH       : added"), std::string::npos);
  // The links point at the running file when there is no copy.
  EXPECT_NE(ReadFile(ps_.run(3) / "env").find("ORVEX_TARGET=" + (exeDir_ / "gone-away").string()),
            std::string::npos);
}

// The failures are provoked from the latest step to the earliest, and the earlier switches stay
// set. Each new error must therefore win by happening sooner: the executable is located before the
// folders, and the folders before any link.
TEST_F(CliShortcuts, FatalStepsEndTheCommandWithTheirContext) {
  setenv("FAIL_SHORTCUT", "1", 1);
  auto r = cli_.Run({"install-shortcuts"});
  EXPECT_EQ(r.status, kExitFailed);
  EXPECT_EQ(r.err, "Error: create desktop shortcut: powershell: exit status 1: boom\n");
  // Three runs are the two folder lookups and the desktop link. The count is checked here because
  // the later commands in this test may add to it.
  EXPECT_EQ(ps_.runs(), 3) << "nothing after the failed link";

  setenv("DESKTOP_ANSWER", " ", 1);
  r = cli_.Run({"install-shortcuts"});
  EXPECT_EQ(r.err, "Error: locate Desktop folder: empty path for Desktop\n");

  // With no executable path the command fails before printing its heading, so standard output
  // stays empty.
  cli_.ctx.executable = []() -> Result<std::string> { return Error("readlink failed"); };
  r = cli_.Run({"install-shortcuts"});
  EXPECT_EQ(r.err, "Error: locate executable: readlink failed\n");
  EXPECT_EQ(r.out, "");
}

TEST(CliShortcutsHost, WithoutPowerShellOrOffWindows) {
  Cli cli;
  auto r = cli.Run({"install-shortcuts"});  // the host's integration: this is not Windows
  EXPECT_EQ(r.status, kExitFailed);
  EXPECT_EQ(r.err, "Error: shortcuts are only supported on Windows\n");
  EXPECT_EQ(r.out, "");

  // It must stay in scope until the end of the test, since both checks below depend on powershell
  // not being found.
  StubPath empty;  // no powershell on the search path
  cli.ctx.shell = []() -> Result<std::unique_ptr<platform::ShellIntegration>> {
    return platform::NewPowerShellIntegration();
  };
  testing::TempDir dir;
  std::string exe = (dir.path() / "orvex.exe").string();
  WriteFile(exe, "MZ");
  cli.ctx.executable = [exe]() -> Result<std::string> { return exe; };
  r = cli.Run({"install-shortcuts"});
  EXPECT_EQ(r.status, kExitFailed);
  EXPECT_EQ(
      r.err,
      "Error: locate Desktop folder: exec: \"powershell\": executable file not found in $PATH\n");
  // The message concerns the name and not the absent powershell, so an unknown folder is refused
  // before anything is launched.
  EXPECT_EQ(platform::NewPowerShellIntegration()->UserShellFolder("Windows").error().message(),
            "unknown shell folder \"Windows\"");
}

// The target starts 17 bytes longer than the source, so overwriting without truncating would leave
// the tail behind and fail the comparison.
TEST(CliCopyFile, ReplacesTheWholeTarget) {
  testing::TempDir dir;
  fs::path src = dir.path() / "a", dst = dir.path() / "b";
  std::string big(200000, 'x');
  WriteFile(src, big);
  WriteFile(dst, big + "tail that must go");
  ASSERT_TRUE(copyFile(src.string(), dst.string()));
  EXPECT_EQ(ReadFile(dst), big);
  EXPECT_FALSE(copyFile((dir.path() / "missing").string(), dst.string()));
}

// The Windows-only sources and the PowerShell integration, compiled for Windows (syntax and
// types only: nothing links or runs). Skipped where Debian's MinGW compiler is absent.
TEST(WindowsSources, CompileForWindows) {
  auto compiler = process::LookPath("x86_64-w64-mingw32-g++-posix");
  if (!compiler) GTEST_SKIP() << "x86_64-w64-mingw32-g++-posix is not installed";
  // Checked only after the skip, so a build without the source directory fails only where the
  // compiler is installed.
  ASSERT_NE(std::string(ORVEX_SOURCE_DIR), "");
  testing::TempDir inc;
  // fmt is header-only here; the host's other headers must not be seen.
  fs::create_directory_symlink("/usr/include/fmt", inc.path() / "fmt");
  for (const char* file : {"src/platform/shell_integration_windows.cpp",
                           "src/platform/shell_integration_powershell.cpp"}) {
    // The link directory is passed with -isystem, so warnings inside fmt do not become errors
    // under -Werror, while those in the project's own sources do.
    process::Options o;
    o.argv = {*compiler,
              "-std=c++20",
              "-fsyntax-only",
              "-Wall",
              "-Wextra",
              "-Werror",
              "-I" + std::string(ORVEX_SOURCE_DIR) + "/src",
              "-isystem",
              inc.str(),
              std::string(ORVEX_SOURCE_DIR) + "/" + file};
    auto out = process::Run(o);
    // A compiler that could not be run stops the test here. One that ran and rejected the file is
    // reported below with its output, and the loop goes on to the next file.
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_FALSE(process::ExitError(*out)) << file << ":\n" << out->out;
  }
}

}  // namespace
}  // namespace orvex::commands
