/*
 * Exercises the table of known language servers and the registry file that can extend it. Most
 * tests write a registry under the temporary home, load it through LoadLSPRegistry or ScanServers,
 * and compare what comes back; others compare the built-in table with the default registry and
 * check the JSON form. The registry tests centre on when a loaded file may be reused: its time,
 * size and inode decide, and a recently written file must be read again. The fixture clears the
 * registry file and receipts before each test, because they live in a home that the tests share.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "base/receipt.h"
#include "base/yaml.h"
#include "lsp/lsp.h"
#include "lsp/lsp_internal.h"
#include "support/temp_home.h"

namespace orvex::lsp {
namespace {

namespace t = orvex::testing;
using ::testing::HasSubstr;

// The one path that the fixture and the tests write to; it has to be the path LoadLSPRegistry
// reads, or the tests would see the default registry instead.
std::string registryFile() { return (t::TempHome() / ".orvex/lsp-registry.yaml").string(); }

class Catalogue : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::remove(registryFile());
    // Receipts supply the Version column of a scan, so one left by another test would show up as
    // an installed version.
    std::filesystem::remove_all(t::TempHome() / ".orvex/receipts");
  }
  void TearDown() override { std::filesystem::remove(registryFile()); }
  t::TempDir bin_;
};

TEST_F(Catalogue, BuiltinAndDefaultAgreeOnNamesCommandsAndInstalls) {
  const auto& builtin = BuiltinServers();
  LSPRegistry def = DefaultLSPRegistry();
  // ASSERT rather than EXPECT, because the loop below indexes both lists up to builtin.size() and
  // would run past the end of a shorter one.
  ASSERT_EQ(builtin.size(), 16u);
  ASSERT_EQ(def.Servers.size(), 16u);
  EXPECT_EQ(def.SchemaVersion, "v1");
  EXPECT_FALSE(def.UpdatedAt.empty());
  for (size_t i = 0; i < builtin.size(); ++i) {
    const auto& b = builtin[i];
    // Rows are paired by index, so both tables must keep the same order and a new server goes at
    // the same position in each.
    const auto& d = def.Servers[i];
    EXPECT_EQ(b.Name, d.Name);
    EXPECT_EQ(b.Language, d.Language);
    EXPECT_EQ(b.Command, d.Command);
    EXPECT_EQ(b.InstallCmd, d.InstallCmd);
    // Only the default registry carries the descriptive fields; a built-in row with either of them
    // filled fails here.
    EXPECT_TRUE(b.Description.empty() && b.Category.empty()) << b.Name;
    EXPECT_EQ(d.Category, "lsp");
    EXPECT_FALSE(d.Description.empty()) << d.Name;
  }
  // Rows where the table is easy to get wrong.
  EXPECT_EQ(builtin[11].Command, "docker-langserver");
  EXPECT_EQ(builtin[13].Command, "svelteserver");
  EXPECT_EQ(builtin[9].InstallCmd, "");  // clangd
  EXPECT_EQ(builtin[0].InstallCmd, "go install golang.org/x/tools/gopls@latest");
  EXPECT_EQ(def.Servers[2].NeovimSetup, "lspconfig.tsserver.setup{}");
  EXPECT_EQ(def.Servers[12].HelixLanguage, "");  // tailwind
  EXPECT_EQ(def.Servers[15].NeovimSetup, "");    // golangci-lint
  std::vector<std::string> withHome;
  for (const auto& e : def.Servers) {
    if (!e.HomePage.empty()) withHome.push_back(e.Name);
  }
  EXPECT_EQ(withHome, (std::vector<std::string>{"gopls", "pyright", "typescript-language-server",
                                                "rust-analyzer"}));
}

TEST_F(Catalogue, DefaultRegistryYamlReadsBack) {
  LSPRegistry def = DefaultLSPRegistry();
  std::string text = yaml::Marshal(def);
  EXPECT_THAT(text, HasSubstr("schema_version: v1\n"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("homepage: \"\"")));  // omitted when empty
  auto back = parseRegistry(text);
  ASSERT_TRUE(back) << back.error().message();
  // Compares the whole registry, so a field that is written but not parsed back shows up here as a
  // difference.
  EXPECT_EQ(*back, def);
}

TEST_F(Catalogue, LoadRegistryFile) {
  struct Case {
    const char* name;
    // An absent file and an empty one are different inputs: nullopt yields the 16 default servers,
    // while "" yields a valid registry with none.
    std::optional<std::string> file;  // none: no file
    bool ok;
    size_t servers;
  };
  const Case cases[] = {
      {"missing file gives the default", std::nullopt, true, 16},
      {"one entry", "schema_version: v1\nservers:\n    - name: x\n      command: x\n", true, 1},
      {"empty file is an empty registry", "", true, 0},
      {"syntax error", "servers: [\n  - name: x\n", false, 0},
      {"wrong type", "servers: 3\n", false, 0},
      {"entry field of the wrong type", "servers:\n    - name: [a, b]\n", false, 0},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(registryFile());
    if (c.file) t::WriteFile(registryFile(), *c.file);
    auto reg = LoadLSPRegistry();
    EXPECT_EQ(static_cast<bool>(reg), c.ok) << c.name;
    // The size is checked only on success, so the 0 in the failing rows is just a filler.
    if (reg) {
      EXPECT_EQ(reg->Servers.size(), c.servers) << c.name;
    }
  }
}

// "<number of servers>:<first name>", or "error".
std::string describeRegistry() {
  auto reg = LoadLSPRegistry();
  if (!reg) return "error";
  return std::to_string(reg->Servers.size()) + ":" +
         (reg->Servers.empty() ? std::string() : reg->Servers[0].Name);
}

// Names of equal length give files of equal size, which lets a test change the content without
// changing the size: "aaa" and "bbb" match, "cccc" is one byte longer.
std::string oneEntry(const std::string& name) { return "servers:\n    - name: " + name + "\n"; }

// Written beside and renamed over: a new inode, as editors and atomic writers do.
void replaceFile(const std::filesystem::path& file, const std::string& text) {
  // The temporary name sits in the same directory, so the rename stays on one filesystem and swaps
  // the file in one step; a reader sees the old text or the new, not half of one.
  const auto tmp = file.string() + ".new";
  t::WriteFile(tmp, text);
  std::filesystem::rename(tmp, file);
}

TEST_F(Catalogue, RegistryIsReadAgainWhenItsStampChanges) {
  using namespace std::chrono_literals;
  namespace fs = std::filesystem;
  const fs::path file = registryFile();
  // Old enough that its stamp is trusted.
  const auto then = fs::file_time_type::clock::now() - 1h;
  t::WriteFile(file, oneEntry("aaa"));
  fs::last_write_time(file, then);
  ASSERT_EQ(describeRegistry(), "1:aaa");
  struct Step {
    const char* what;
    std::function<void()> change;
    std::string want;
  };
  // The steps build on each other and their order matters: each starts from the file and the stamp
  // that the step before it left. The first expects stale content on purpose, which proves that an
  // unchanged stamp avoids a read.
  const Step steps[] = {
      {"same time, size and inode: the file is not read again",
       [&] {
         t::WriteFile(file, oneEntry("bbb"));
         fs::last_write_time(file, then);
       },
       "1:aaa"},
      {"a new modification time", [&] { fs::last_write_time(file, then + 1s); }, "1:bbb"},
      {"a new size",
       [&] {
         // Keeps the time set by the previous step, so the extra byte in the name is the only part
         // of the stamp that differs.
         t::WriteFile(file, oneEntry("cccc"));
         fs::last_write_time(file, then + 1s);
       },
       "1:cccc"},
      {"a new inode",
       [&] {
         // "dddd" is as long as "cccc" and gets the same time, which leaves the inode as the only
         // sign of a change.
         replaceFile(file, oneEntry("dddd"));
         fs::last_write_time(file, then + 1s);
       },
       "1:dddd"},
      {"malformed: its error, not the default",
       [&] {
         t::WriteFile(file, "servers: [\n");
         fs::last_write_time(file, then);
       },
       "error"},
      {"malformed, unchanged: still the error", [] {}, "error"},
      {"removed: the default", [&] { fs::remove(file); }, "16:gopls"},
      {"written again",
       [&] {
         t::WriteFile(file, oneEntry("eeeee"));
         fs::last_write_time(file, then);
       },
       "1:eeeee"},
  };
  for (const auto& step : steps) {
    step.change();
    EXPECT_EQ(describeRegistry(), step.want) << step.what;
  }
}

// File times advance in clock ticks: a rewrite within the tick of the last read, with the
// same size, leaves time, size and inode as they were. The time is put back to make that
// tick certain.
TEST_F(Catalogue, RegistryRewrittenAtOnceWithTheSameSizeIsSeen) {
  t::WriteFile(registryFile(), oneEntry("aaa"));
  // Kept from the first write and not aged by an hour as in the test above, so the stamp is still
  // fresh when the registry is first read.
  const auto written = std::filesystem::last_write_time(registryFile());
  ASSERT_EQ(describeRegistry(), "1:aaa");
  t::WriteFile(registryFile(), oneEntry("bbb"));
  std::filesystem::last_write_time(registryFile(), written);
  EXPECT_EQ(describeRegistry(), "1:bbb");
}

TEST_F(Catalogue, RegistryLoadsFromManyThreadsWhileItIsReplaced) {
  replaceFile(registryFile(), oneEntry("aaa"));
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  {
    // Declared in an inner block so that the jthreads are joined at its end, before wrong is
    // checked.
    std::vector<std::jthread> readers;
    for (int i = 0; i < 8; ++i) {
      readers.emplace_back([&] {
        while (!stop) {
          std::string got = describeRegistry();
          // Counted in an atomic and asserted once after the join. Since the file is replaced by
          // rename, both an error and the default registry would count as wrong here.
          if (got != "1:aaa" && got != "1:bbbb") ++wrong;
        }
      });
    }
    // Aged files are kept and fresh ones read again: both paths run while readers read.
    namespace fs = std::filesystem;
    const auto then = fs::file_time_type::clock::now() - std::chrono::hours(1);
    for (int i = 0; i < 200; ++i) {
      replaceFile(registryFile(), oneEntry(i % 2 ? "aaa" : "bbbb"));
      // Rounds 0 and 1 of every four are aged, 2 and 3 stay fresh. Adding i seconds gives each
      // aged file a time of its own, so it cannot be taken for an earlier one.
      if (i % 4 < 2) fs::last_write_time(registryFile(), then + std::chrono::seconds(i));
    }
    // Must come before the block ends: the readers watch only this flag, and joining them would
    // otherwise wait forever.
    stop = true;
  }
  EXPECT_EQ(wrong, 0);
  // The last round is i = 199, which is odd and so wrote "aaa".
  EXPECT_EQ(describeRegistry(), "1:aaa");
}

TEST_F(Catalogue, OversizedRegistryIsRefusedWithoutReadingItAll) {
  // Grows by whole entries of 31 bytes until it passes the limit, so the text remains valid YAML
  // and its size is the only reason to refuse it.
  std::string big = "servers:\n";
  while (big.size() <= kMaxRegistryBytes) big += "    - name: n\n      command: c\n";
  t::WriteFile(registryFile(), big);
  auto reg = LoadLSPRegistry();
  ASSERT_FALSE(reg);
  EXPECT_THAT(reg.error().message(), HasSubstr("larger than 4 MiB"));
}

TEST_F(Catalogue, ScanShowsInstalledVersionsAndRegistryExtras) {
  t::WriteScript(bin_.path() / "gopls", "exit 0\n");
  t::WriteScript(bin_.path() / "extra-ls", "exit 0\n");
  t::WriteScript(bin_.path() / "-x", "exit 0\n");
  ASSERT_TRUE(receipt::Save("lsp", "gopls", "v0.16.0"));
  // PATH holds the stub directory alone, so a server installed on the machine cannot make rows[1]
  // look installed.
  t::ScopedPath path(bin_.str());

  auto rows = ScanServers();
  ASSERT_EQ(rows.size(), 16u);  // default registry: built-ins only
  EXPECT_TRUE(rows[0].Installed);
  EXPECT_EQ(rows[0].Version, "v0.16.0");
  EXPECT_FALSE(rows[1].Installed);
  EXPECT_EQ(rows[1].Version, "");

  t::WriteFile(registryFile(),
               "servers:\n"
               "    - name: gopls\n      command: extra-ls\n"  // a built-in name: not repeated
               "    - name: extra\n      language: x\n      command: extra-ls\n"
               "      description: Extra\n      category: lsp\n"
               "    - name: dash\n      command: -x\n");
  rows = ScanServers();
  // 16 built-ins plus extra and dash; the gopls entry adds no row because that name is already
  // taken.
  ASSERT_EQ(rows.size(), 18u);
  EXPECT_EQ(rows[16].Name, "extra");
  EXPECT_TRUE(rows[16].Installed);
  EXPECT_EQ(rows[16].Description, "Extra");
  EXPECT_EQ(rows[16].Category, "lsp");
  // An option-like command is never looked up, even when such a file exists.
  EXPECT_EQ(rows[17].Name, "dash");
  EXPECT_FALSE(rows[17].Installed);

  t::WriteFile(registryFile(), "servers: [\n");
  // A scan still lists the built-ins when the registry cannot be parsed, although LoadLSPRegistry
  // reports an error for the same text.
  EXPECT_EQ(ScanServers().size(), 16u);
}

TEST_F(Catalogue, ServerJsonOmitsEmptyFields) {
  // install_cmd and installed are written even when empty or false; the four fields set further
  // down are left out until they have a value.
  LSPServer s{.Name = "a", .Language = "b", .Command = "c", .InstallCmd = ""};
  EXPECT_EQ(json::Encode(json::ToJson(s), json::kCompact),
            R"({"name":"a","language":"b","command":"c","install_cmd":"","installed":false})");
  s.Version = "1";
  s.Healthy = true;
  s.Description = "d";
  s.Category = "lsp";
  EXPECT_EQ(json::Encode(json::ToJson(s), json::kCompact),
            R"({"name":"a","language":"b","command":"c","install_cmd":"","installed":false,)"
            R"("version":"1","healthy":true,"description":"d","category":"lsp"})");
}

}  // namespace
}  // namespace orvex::lsp
