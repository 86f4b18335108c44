/*
 * Checks that shell install lines sharing a package manager are serialised. One test maps lines to
 * lock keys through LineLockKey; the other hands keys to RunInstallLine and infers from exit codes
 * whether two lines overlapped. The two do not depend on each other, since the second passes its
 * keys by hand.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "installer/installer.h"
#include "support/temp_home.h"

namespace orvex::installer {
namespace {

namespace t = orvex::testing;

TEST(LineLockKeyTest, FirstPackageManagerOfTheLine) {
  // Matching is by command word: a leading sudo or directory is ignored and npx shares npm's key,
  // but npm inside a URL or a longer word such as pnpm gives none.
  const std::pair<std::string, std::string> cases[] = {
      {"npm install -g pyright", "npm"},
      {"  npx -y some-tool", "npm"},
      {"sudo apt-get install -y clangd", "apt"},
      {"apt install -y clangd", "apt"},
      {"curl -fsSL https://x.test/setup | bash - && apt-get install -y nodejs", "apt"},
      {"cd /tmp&&npm i -g x", "npm"},
      {"(brew install lua-language-server)", "brew"},
      {"/usr/local/bin/npm install -g x", "npm"},
      {"dnf install -y x; npm install -g y", "dnf"},
      {"pacman -S --noconfirm x", "pacman"},
      {"winget install x", "winget"},
      {"go install golang.org/x/tools/gopls@latest", ""},
      {"rustup component add rust-analyzer", ""},
      {"pnpm add -g x", ""},
      {"echo npm-like", ""},
      {"curl https://npm.test/install | sh", ""},
      {"", ""},
  };
  for (const auto& [line, key] : cases) EXPECT_EQ(LineLockKey(line), key) << line;
}

// Two commands that each wait for the other's mark: they can both succeed only when they
// run at the same time.
TEST(RunInstallTest, SameLockKeyRunsOneAtATime) {
  t::TempDir dir;
  auto meet = [&](const std::string& me, const std::string& other, int tenths) {
    return "touch '" + dir.str() + "/" + me + "'; i=0; while [ $i -lt " +
           std::to_string(tenths) + " ]; do [ -f '" + dir.str() + "/" + other +
           "' ] && exit 0; sleep 0.1; i=$((i+1)); done; exit 1";
  };
  struct Case {
    const char* what;
    std::string keyA, keyB;
    // Polls of 0.1 s: 100 leave about 10 s for a slow start, 10 keep the case that must fail near
    // 1 s.
    int tenths;
    int succeeded;
  };
  const Case cases[] = {
      {"different keys run side by side", "npm", "apt", 100, 2},
      {"no key runs side by side", "", "", 100, 2},
      {"the same key waits", "npm", "npm", 10, 1},
  };
  for (const auto& c : cases) {
    // A mark left by the previous case would let a line succeed without meeting its partner.
    std::filesystem::remove_all(dir.path() / "a");
    std::filesystem::remove_all(dir.path() / "b");
    bool okA = false, okB = false;
    {
      std::jthread a(
          [&] { okA = bool(RunInstallLine(meet("a", "b", c.tenths), {.LockKey = c.keyA})); });
      std::jthread b(
          [&] { okB = bool(RunInstallLine(meet("b", "a", c.tenths), {.LockKey = c.keyB})); });
    }
    // Under one shared key the first line runs out of polls and exits 1; the second then finds its
    // mark at once, hence 1.
    EXPECT_EQ(int(okA) + int(okB), c.succeeded) << c.what;
  }
}

}  // namespace
}  // namespace orvex::installer
