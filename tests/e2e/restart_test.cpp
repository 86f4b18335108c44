// The real binary across restarts: what the user wrote into an editor's file survives
// orvex's writes and its backups, and what a run cut short left behind is cleared at start.
#include <csignal>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "support/orvex_process.h"
#include "support/temp_home.h"

namespace orvex::testing {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

const std::vector<std::pair<std::string, std::string>> kJSON = {
    {"Content-Type", "application/json"}};

json::Json readJSON(const stdfs::path& p) {
  auto j = json::Parse(ReadFile(p));
  return j ? *j : json::Json();
}

stdfs::path aged(const stdfs::path& p) {
  stdfs::last_write_time(p, stdfs::file_time_type::clock::now() - 2min);
  return p;
}

// True once check holds, within a few seconds (the start-up sweep runs in the background).
template <class F>
bool soon(F check) {
  for (int i = 0; i < 100; ++i) {
    if (check()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return check();
}

TEST(Restart, ConfiguringAnEditorKeepsTheUsersServersAndTheirBackup) {
  const stdfs::path home = TempHome();
  const stdfs::path file = home / ".claude.json";
  const std::string original =
      R"({"numStartups": 7, "mcpServers": {"mine": {"command": "my-server", "args": ["-v"]}}})";
  WriteFile(file, original);
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    OrvexServer s;
    auto w = s.Do("POST", "/api/mcp/configure", R"({"editor":"claude"})", kJSON);
    ASSERT_EQ(w.status, 200) << w.body;
    auto doc = readJSON(file);
    EXPECT_EQ(doc["mcpServers"]["mine"], (*json::Parse(original))["mcpServers"]["mine"]);
    EXPECT_TRUE(doc["mcpServers"].contains("memory"));
    EXPECT_EQ(doc["numStartups"], 7);
    // After the restart too, the backup is the user's file, not orvex's first output.
    EXPECT_EQ(ReadFile(home / ".claude.json.bak"), original);
    EXPECT_EQ(s.Stop(SIGTERM), 0);
  }
}

TEST(Restart, WhatARunCutShortLeftIsClearedAtStart) {
  const stdfs::path home = TempHome();
  {
    // A first run writes where it writes: the editors' folders, the skill folders, exports.
    OrvexServer s;
    ASSERT_EQ(s.Do("POST", "/api/mcp/configure", "{}", kJSON).status, 200);
    TempDir dir;
    auto skill = WriteFile(dir.path() / "cut" / "SKILL.md", "---\ndescription: d\ntarget: both\n---\nbody\n");
    ASSERT_EQ(s.Do("POST", "/api/skills/import", json::Json{{"import_path", skill.string()}}.dump(), kJSON).status,
              200);
    ASSERT_EQ(s.Do("POST", "/api/skills/export", R"({"name":"cut"})", kJSON).status, 200);
    EXPECT_EQ(s.Stop(SIGKILL), 128 + SIGKILL);
  }
  // What writes killed part-way leave: temporary files beside their targets (one holds a key
  // in clear), a skill folder still being staged, an empty one from an older version.
  std::vector<stdfs::path> gone = {
      aged(WriteFile(home / ".cursor/.mcp.json.tmp-Ab12Cd", R"({"env":{"MINIMAX_API_KEY":"sk"}})")),
      aged(WriteFile(home / ".windsurf/.mcp.json.tmp-Zz9Yy8", "{")),
      aged(WriteFile(home / ".config/crush/.crush.json.tmp-Q1w2E3", "{")),
      aged(WriteFile(home / ".orvex/exports/.cut.md.tmp-K3y4Ab", "---")),
      aged(WriteFile(home / ".orvex/receipts/mcp/.all.json.tmp-R3c3pt", "{")),
      aged(WriteFile(home / ".claude/skills/.cut.stage-D3pl0y/SKILL.md", "---").parent_path()),
      aged(WriteFile(home / ".orvex/skills/.late.stage-St4g3d/SKILL.md", "---").parent_path()),
  };
  stdfs::create_directories(home / ".orvex/skills/empty");
  gone.push_back(aged(home / ".orvex/skills/empty"));
  std::vector<stdfs::path> kept = {
      WriteFile(home / ".cursor/.mcp.json.tmp-Fresh1", "a write under way"),
      aged(WriteFile(home / ".cursor/.notes.txt.tmp-N0t0rv", "another program's")),
      aged(WriteFile(home / ".bashrc.tmp-AbCdEf", "not a place orvex writes to")),
      home / ".orvex/skills/cut/SKILL.md",
  };
  OrvexServer s;
  EXPECT_EQ(s.Get("/api/info").status, 200);
  for (const auto& p : gone) {
    EXPECT_TRUE(soon([&] { return !stdfs::exists(stdfs::symlink_status(p)); })) << p;
  }
  for (const auto& p : kept) EXPECT_TRUE(stdfs::exists(p)) << p;
}

}  // namespace
}  // namespace orvex::testing
