/*
 * Drives host detection against a made-up machine and compares the resulting SystemInfo with what
 * the fake describes. The fixture builds a DetectEnv whose file paths, variables and program
 * lookups point at data owned by the test, and detectWith reads the host through it. External
 * commands such as cmd and sw_vers really are started, so they are replaced by shell scripts on a
 * PATH that holds nothing else. The tests outside the fixture cover the text and JSON forms, the
 * real host, and the search for a shell on PATH.
 */
#include "platform/platform.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "platform/platform_internal.h"
#include "support/temp_home.h"

namespace orvex::platform {
namespace {

namespace fs = std::filesystem;
using orvex::testing::ReadFile;
using orvex::testing::TempDir;
using orvex::testing::WriteFile;
using orvex::testing::WriteScript;

// A host described by files in a temp directory, an environment map and a set of
// programs on the search path.
class PlatformTest : public ::testing::Test {
 protected:
  // The getenv lambda captures this and reads vars_ when it is called, so a DetectEnv must not
  // outlive the fixture. An absent variable comes back as an empty string, the same as one set to
  // nothing. look_path answers from its own copy of programs, so a script made with stub() is
  // invisible to it.
  DetectEnv env(std::string os, std::set<std::string> programs = {}) {
    DetectEnv e;
    e.os = std::move(os);
    e.arch = "amd64";
    e.proc_version_path = (dir_.path() / "proc_version").string();
    e.os_release_path = (dir_.path() / "os-release").string();
    e.getenv = [this](const std::string& k) {
      auto it = vars_.find(k);
      return it == vars_.end() ? std::string() : it->second;
    };
    e.look_path = [programs](const std::string& n) { return programs.count(n) > 0; };
    return e;
  }
  void osRelease(const std::string& text) { WriteFile(dir_.path() / "os-release", text); }
  void procVersion(const std::string& text) { WriteFile(dir_.path() / "proc_version", text); }

  // Puts a shell script named name in a directory that becomes the whole PATH.
  void stub(const std::string& name, const std::string& body) {
    fs::path p = WriteFile(bin_.path() / name, "#!/bin/sh\n" + body + "\n");
    fs::permissions(p, fs::perms::owner_all);
    // PATH has no system directories after this, so stub bodies can use only shell builtins or
    // absolute paths.
    setenv("PATH", bin_.str().c_str(), 1);
  }
  std::string log() const { return ReadFile(bin_.path() / "log"); }
  std::string logPath() const { return (bin_.path() / "log").string(); }

  TempDir dir_;
  TempDir bin_;
  std::map<std::string, std::string> vars_;
};

TEST_F(PlatformTest, LinuxName) {
  struct Case {
    std::string osRelease;  // empty: no file
    std::string procVersion;
    std::string want;
  };
  // A non-empty PRETTY_NAME wins. Otherwise NAME and VERSION_ID are joined, and without NAME the
  // version is dropped: "VERSION_ID=3.19" alone gives "Linux". Single and double quotes are both
  // stripped, and a line splits at its first '=', so NAME="A=B" keeps its value whole.
  const Case cases[] = {
      {"NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nPRETTY_NAME=\"Debian GNU/Linux 12 "
       "(bookworm)\"\n",
       "", "Debian GNU/Linux 12 (bookworm)"},
      {"NAME=\"Fedora Linux\"\nVERSION_ID=39\n", "", "Fedora Linux 39"},
      {"PRETTY_NAME=\"\"\nNAME='Arch Linux'\n", "", "Arch Linux"},
      {"VERSION_ID=3.19\n", "", "Linux"},
      {"ID=debian\n", "", "Linux"},
      {"", "", "Linux"},
      {"NAME=\"A=B\"\nVERSION_ID=1\n", "", "A=B 1"},
      {"PRETTY_NAME=\"Ubuntu 22.04.3 LTS\"\n",
       "Linux version 5.15.133.1-microsoft-standard-WSL2 (root@1c602f52c2e4)",
       "Ubuntu 22.04.3 LTS (WSL)"},
      {"", "Linux version 4.4.0-19041-Microsoft", "Linux (WSL)"},
  };
  for (const auto& c : cases) {
    // The directory is shared by all rows, so text left by the previous row would otherwise reach
    // a row that wants no file.
    fs::remove(dir_.path() / "os-release");
    fs::remove(dir_.path() / "proc_version");
    if (!c.osRelease.empty()) osRelease(c.osRelease);
    if (!c.procVersion.empty()) procVersion(c.procVersion);
    EXPECT_EQ(detectWith(env("linux")).OSName, c.want) << c.osRelease;
  }
}

TEST_F(PlatformTest, WSLFromProcVersion) {
  struct Case {
    std::string text;
    bool wsl;
  };
  // Either word, "microsoft" or "wsl", is enough in any letter case.
  const Case cases[] = {
      {"Linux version 5.15.90.1-microsoft-standard-WSL2", true},
      {"Linux version 4.4.0-19041-MICROSOFT", true},
      {"Linux version 6.6.0-custom-wsl", true},
      {"Linux version 6.1.0-18-amd64 (debian-kernel@lists.debian.org) (gcc-12 (Debian 12.2.0-14))",
       false},
  };
  for (const auto& c : cases) {
    procVersion(c.text);
    EXPECT_EQ(detectWith(env("linux")).IsWSL, c.wsl) << c.text;
  }
  fs::remove(dir_.path() / "proc_version");
  EXPECT_FALSE(detectWith(env("linux")).IsWSL);
}

TEST_F(PlatformTest, WSLShowsInString) {
  osRelease("PRETTY_NAME=\"Ubuntu 22.04.3 LTS\"\n");
  procVersion("Linux version 5.15.133.1-microsoft-standard-WSL2");
  SystemInfo info = detectWith(env("linux", {"bash", "apt"}));
  // WSL shows twice, as a suffix of the name and as its own field. No terminal program is in the
  // set, hence "unknown".
  EXPECT_EQ(info.String(),
            "OS: linux, Name: Ubuntu 22.04.3 LTS (WSL), Arch: amd64, WSL: yes, Shell: bash, "
            "Terminal: unknown, PackageManager: apt");
}

TEST_F(PlatformTest, WindowsBuildFromEnvironmentRunsNoCommand) {
  // The script reports a version that would be named plain "Windows 11", so the longer name below
  // can come only from the variables.
  stub("cmd", "echo \"$@\" >> " + logPath() + "\necho 'Microsoft Windows [Version 10.0.22631]'");
  vars_ = {{"OS", "Windows_NT"}, {"ORVEX_WIN_BUILD", "11 Pro 23H2"}};
  EXPECT_EQ(detectWith(env("windows")).OSName, "Windows 11 Pro 23H2");
  // The stub would have created the log on its first run, so empty text means cmd was not started.
  EXPECT_EQ(log(), "");

  // Either variable alone is not enough.
  vars_ = {{"ORVEX_WIN_BUILD", "11 Pro 23H2"}};
  EXPECT_EQ(detectWith(env("windows")).OSName, "Windows 11");
  vars_ = {{"OS", "Windows_NT"}};
  EXPECT_EQ(detectWith(env("windows")).OSName, "Windows 11");
  EXPECT_EQ(log(), "/c ver\n/c ver\n");
}

TEST_F(PlatformTest, WindowsNameFromVer) {
  struct Case {
    std::string script;
    std::string want;
  };
  // A version outside 10.0 is returned as the whole trimmed line. A non-zero exit discards the
  // output, even when it holds a build that would be recognised.
  const Case cases[] = {
      {"printf '\\r\\nMicrosoft Windows [Version 10.0.22631.3296]\\r\\n'", "Windows 11"},
      {"echo 'Microsoft Windows [Version 10.0.23451.1000]'", "Windows 11"},
      {"echo 'Microsoft Windows [Version 10.0.26100.1742]'", "Windows 10"},
      {"echo 'Microsoft Windows [Version 10.0.19045.4170]'", "Windows 10"},
      {"echo '  Microsoft Windows XP [Version 5.1.2600]  '",
       "Microsoft Windows XP [Version 5.1.2600]"},
      {"echo 'Microsoft Windows [Version 10.0.22631]' >&2; echo 'Version 6.1'",
       "Version 6.1"},  // standard error is not read
      {"echo 'Microsoft Windows [Version 10.0.22631]'; exit 1", "Windows"},
  };
  for (const auto& c : cases) {
    stub("cmd", c.script);
    EXPECT_EQ(detectWith(env("windows")).OSName, c.want) << c.script;
  }
  // With the script gone cmd cannot be started at all, which gives the same bare name as a failing
  // one.
  fs::remove(bin_.path() / "cmd");
  EXPECT_EQ(detectWith(env("windows")).OSName, "Windows");
}

TEST_F(PlatformTest, DarwinAndOtherSystems) {
  // The stub succeeds only for -productVersion. The leading space in its output checks that the
  // version is trimmed.
  stub("sw_vers", "[ \"$1\" = -productVersion ] && echo ' 14.4.1'");
  SystemInfo mac = detectWith(env("darwin", {"brew", "nix", "apt", "zsh"}));
  EXPECT_EQ(mac.OSName, "macOS 14.4.1");
  EXPECT_EQ(mac.PackageManager, "brew");
  EXPECT_EQ(mac.Shell, "zsh");
  // Success without output must not leave a trailing space after "macOS".
  stub("sw_vers", "exit 0");
  EXPECT_EQ(detectWith(env("darwin")).OSName, "macOS");

  // A system without rules of its own is named by its os string, and apt is not considered there
  // although it is on the search path.
  SystemInfo bsd = detectWith(env("freebsd", {"apt", "pkg"}));
  EXPECT_EQ(bsd.OSName, "freebsd");
  EXPECT_EQ(bsd.PackageManager, "unknown");
}

TEST_F(PlatformTest, FirstProgramFound) {
  struct Case {
    std::string os;
    std::set<std::string> programs;
    std::string shell, terminal, pm;
  };
  // The programs are held in a sorted set, so the order written in a row has no effect and the
  // winner shows the order of preference in detection. With bash and fish present bash wins; with
  // zsh and bash, zsh does. A missing shell falls back to "sh", the other two to "unknown".
  const Case cases[] = {
      {"linux", {}, "sh", "unknown", "unknown"},
      {"linux", {"fish", "bash", "xterm", "kitty", "snap", "pacman"}, "bash", "kitty", "pacman"},
      {"linux", {"zsh", "bash", "gnome-terminal", "flatpak"}, "zsh", "gnome-terminal", "flatpak"},
      {"windows",
       {"powershell", "pwsh", "windows-terminal", "scoop", "winget", "apt"},
       "pwsh",
       "windows-terminal",
       "winget"},
      {"windows", {"apt", "brew"}, "sh", "unknown", "unknown"},
      {"darwin", {"nix", "ghostty"}, "sh", "ghostty", "nix"},
  };
  vars_ = {{"OS", "Windows_NT"}, {"ORVEX_WIN_BUILD", "10"}};
  for (const auto& c : cases) {
    stub("sw_vers", "exit 1");
    SystemInfo info = detectWith(env(c.os, c.programs));
    EXPECT_EQ(info.Shell, c.shell) << c.os;
    EXPECT_EQ(info.Terminal, c.terminal) << c.os;
    EXPECT_EQ(info.PackageManager, c.pm) << c.os;
  }
}

TEST(SystemInfoTest, StringAndJson) {
  // The empty name and the false WSL flag are left out of String(), while the JSON below still
  // writes is_wsl.
  SystemInfo info{"linux", "", "arm64", false, "sh", "unknown", "apt"};
  EXPECT_EQ(info.String(),
            "OS: linux, Arch: arm64, Shell: sh, Terminal: unknown, PackageManager: apt");
  info.OSName = "Debian GNU/Linux 12 (bookworm)";
  EXPECT_EQ(json::Marshal(info),
            "{\"os\":\"linux\",\"os_name\":\"Debian GNU/Linux 12 (bookworm)\",\"arch\":\"arm64\","
            "\"is_wsl\":false,\"shell\":\"sh\",\"terminal\":\"unknown\",\"package_manager\":"
            "\"apt\"}\n");
  // Marshal ends its text with a newline, so Decode has to accept one after the closing brace.
  auto back = json::Decode<SystemInfo>(json::Marshal(info));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, info);
}

TEST(SystemInfoTest, DetectDescribesThisHost) {
  SystemInfo info = Detect();
  EXPECT_EQ(info.OS, kTargetOS);
  EXPECT_EQ(info.Arch, kTargetArch);
  EXPECT_FALSE(info.OSName.empty());
  EXPECT_FALSE(info.Shell.empty());
}

TEST(ShellTest, DetectShellOrder) {
  TempDir both, bashOnly, none;
  for (const char* name : {"zsh", "bash"}) WriteScript(both.path() / name, "");
  WriteScript(bashOnly.path() / "bash", "");
  // Same name as a shell that ranks higher, but without the execute bit, so the search must pass
  // over it to bash.
  WriteFile(bashOnly.path() / "zsh", "not executable");

  ::orvex::testing::ScopedPath restore(both.str());
  EXPECT_EQ(detectShell(), (both.path() / "zsh").string());
  setenv("PATH", bashOnly.str().c_str(), 1);
  EXPECT_EQ(detectShell(), (bashOnly.path() / "bash").string());
  // Nothing can be found here, so the answer is a fixed path that does not depend on PATH.
  setenv("PATH", none.str().c_str(), 1);
  EXPECT_EQ(detectShell(), "/bin/sh");
}

}  // namespace
}  // namespace orvex::platform
