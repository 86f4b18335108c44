/*
 * Checks the functions that write orvex's MCP servers into the configuration files of five
 * editors. Most tests put a file into a temporary home, run one writer or all of them through
 * kEditors, and read the file back to see that the user's keys, their order and the user's own
 * servers survive. Others cover the .bak copy, refusals that must leave the file untouched, and
 * links and FIFOs in the way. Writers are often run several times on one home, because what an
 * earlier run wrote decides what a later one may replace, remove or back up.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/json.h"
#include "base/timeutil.h"
#include "mcp/mcp.h"
#include "mcp/mcp_internal.h"
#include "support/temp_home.h"

namespace orvex::mcp {
namespace {

namespace t = orvex::testing;
namespace stdfs = std::filesystem;

using Writer = Status (*)(const config::OrvexConfig*, std::string_view);

// One row for each editor: its writer, the file relative to home, and the top-level key that holds
// the servers. The key differs between editors, so shared tests go through member instead of a
// fixed name.
struct Editor {
  const char* name;
  Writer write;
  const char* file;
  const char* member;
};
const Editor kEditors[] = {
    {"crush", &GenerateCrushMCPConfig, ".config/crush/crush.json", "mcps"},
    {"claude", &GenerateClaudeMCPConfig, ".claude.json", "mcpServers"},
    {"cursor", &GenerateCursorMCPConfig, ".cursor/mcp.json", "mcpServers"},
    {"vscode", &GenerateVSCodeMCPConfig, ".vscode/mcp.json", "servers"},
    {"windsurf", &GenerateWindsurfMCPConfig, ".windsurf/mcp.json", "mcpServers"},
};

// A file that does not parse gives a default value, so a test fails on its own checks instead of
// dereferencing an error.
json::OJson readDoc(const stdfs::path& p) {
  auto j = json::ParseOrdered(t::ReadFile(p));
  return j ? *j : json::OJson();
}

// Names come in document order, so comparing the vectors checks the order as well as the set.
std::vector<std::string> keys(const json::OJson& obj) {
  std::vector<std::string> out;
  for (auto it = obj.begin(); it != obj.end(); ++it) out.push_back(it.key());
  return out;
}

// Masks off the file type bits that stat also reports, leaving the permissions.
mode_t modeOf(const stdfs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

config::OrvexConfig withProviders(std::vector<config::AIProvider> providers) {
  config::OrvexConfig c;
  c.AI.Providers = std::move(providers);
  return c;
}

class EditorWriters : public ::testing::Test {
 protected:
  void SetUp() override {
    // t::TempHome() is shared between tests, unlike home_. ConfigureAll and ConfigureForEditor
    // write there, and the check that one editor leaves no receipt needs a clean start.
    for (const char* p : {".orvex", ".claude.json", ".cursor", ".vscode", ".windsurf", ".config"}) {
      stdfs::remove_all(t::TempHome() / p);
    }
  }
  t::TempDir home_;
  stdfs::path at(const char* rel) const { return home_.path() / rel; }
};

TEST_F(EditorWriters, WithoutConfigEachEditorGetsTheCoreServers) {
  for (const auto& e : kEditors) {
    SCOPED_TRACE(e.name);
    ASSERT_TRUE(e.write(nullptr, home_.str()));
    auto doc = readDoc(at(e.file));
    ASSERT_TRUE(doc.is_object());
    // A new file holds the servers' key and nothing else.
    EXPECT_EQ(keys(doc), std::vector<std::string>{e.member});
    const auto& servers = doc[e.member];
    std::vector<std::string> want = {"fetch", "filesystem", "memory"};
    if (std::string(e.name) == "claude") want.push_back("sequential-thinking");
    EXPECT_EQ(keys(servers), want);
    const auto& fsEntry = servers["filesystem"];
    EXPECT_EQ(fsEntry["command"], "npx");
    EXPECT_EQ(fsEntry["args"], json::OJson({"-y", "@modelcontextprotocol/server-filesystem",
                                            (home_.path() / "projects").string()}));
    EXPECT_FALSE(fsEntry.contains("env"));
    // An absent member reads as "", so this also checks that only Cursor's entries carry a type.
    EXPECT_EQ(fsEntry.value("type", ""), std::string(e.name) == "cursor" ? "stdio" : "");
    // Private to the user, since an entry can hold an API key in its env.
    EXPECT_EQ(modeOf(at(e.file)), 0600u);
    // For .claude.json the parent is the temporary home itself; for the others it is a directory
    // the writer had to make.
    EXPECT_EQ(modeOf(at(e.file).parent_path()), 0700u);
    // Two-space indentation, no final line feed.
    std::string text = t::ReadFile(at(e.file));
    // The 5 counts the brace, the line feed, two spaces and the opening quote. For "mcps" the
    // first 9 bytes are compared.
    EXPECT_EQ(text.substr(0, 5 + std::string(e.member).size()), "{\n  \"" + std::string(e.member));
    EXPECT_NE(text.back(), '\n');
  }
  EXPECT_FALSE(stdfs::exists(at("projects"))) << "the projects path is only named";
}

TEST_F(EditorWriters, MiniMaxEntriesOnlyForAKeyedProviderNamedExactlyMinimax) {
  struct Case {
    const char* what;
    config::OrvexConfig cfg;
    bool minimax;
  } cases[] = {
      {"keyed",
       withProviders({{.Name = "openai", .APIKey = "x"}, {.Name = "minimax", .APIKey = "mm-key"}}),
       true},
      {"other case", withProviders({{.Name = "MiniMax", .APIKey = "mm-key"}}), false},
      {"no key", withProviders({{.Name = "minimax"}}), false},
  };
  // All cases share one home, and the keyed one comes first. The two after it therefore also show
  // that entries written earlier are taken out again.
  for (const auto& c : cases) {
    for (const auto& e : kEditors) {
      SCOPED_TRACE(std::string(c.what) + " " + e.name);
      ASSERT_TRUE(e.write(&c.cfg, home_.str()));
      // Taken by value, because the document it comes from is a temporary.
      const auto servers = readDoc(at(e.file))[e.member];
      for (const char* name : {"minimax-web-search", "minimax-image"}) {
        ASSERT_EQ(servers.contains(name), c.minimax) << name;
        if (!c.minimax) continue;
        EXPECT_EQ(servers[name]["env"], json::OJson({{"MINIMAX_API_KEY", "mm-key"}}));
      }
      if (c.minimax) {
        EXPECT_EQ(servers["minimax-image"]["args"],
                  json::OJson({"-y", "@minimax/mcp-image-understanding"}));
      }
    }
  }
}

// What the user had in the file stays, in the user's order; only the member is replaced.
TEST_F(EditorWriters, KeepsTheRestOfTheFileAsItWas) {
  const std::string before = R"({
    "zeta": {"b": 2, "a": [1, 2.5, 1e3]},
    "mcpServers": {"mine": {"command": "my-server"}},
    "alpha": "<tag> & more",
    "projects": {"/p": {"history": ["x"]}}
  })";
  t::WriteFile(at(".claude.json"), before);
  ASSERT_TRUE(GenerateClaudeMCPConfig(nullptr, home_.str()));
  std::string text = t::ReadFile(at(".claude.json"));
  auto doc = readDoc(at(".claude.json"));
  EXPECT_EQ(keys(doc), (std::vector<std::string>{"zeta", "mcpServers", "alpha", "projects"}));
  // The inner keys are out of alphabetical order on purpose, so a writer that sorts them would be
  // caught.
  EXPECT_EQ(keys(doc["zeta"]), (std::vector<std::string>{"b", "a"}));
  auto orig = *json::ParseOrdered(before);
  // Compares parsed values, so a number such as 1e3 may be spelled differently in the new text.
  EXPECT_EQ(doc["zeta"], orig["zeta"]);
  EXPECT_EQ(doc["projects"], orig["projects"]);
  EXPECT_EQ(doc["alpha"], "<tag> & more");
  // Looks at the raw text, because the escaped and the plain spelling parse to the same value and
  // the check above cannot tell them apart.
  EXPECT_NE(text.find(R"("\u003ctag\u003e \u0026 more")"), std::string::npos) << text;
  // The user's own server stays, first; ours follow.
  EXPECT_EQ(doc["mcpServers"]["mine"], orig["mcpServers"]["mine"]);
  EXPECT_EQ(keys(doc["mcpServers"]), (std::vector<std::string>{"mine", "fetch", "filesystem",
                                                               "memory", "sequential-thinking"}));
  // The file as it was is kept next to it.
  EXPECT_EQ(t::ReadFile(at(".claude.json.bak")), before);
  // The copy may hold the same secrets as the file, so it is just as private.
  EXPECT_EQ(modeOf(at(".claude.json.bak")), 0600u);
}

// Only the entries orvex writes are replaced; the user's own servers stay as they are, in
// place, in every editor's file.
TEST_F(EditorWriters, UsersOwnServersStayInPlace) {
  for (const auto& e : kEditors) {
    SCOPED_TRACE(e.name);
    const std::string member = e.member;
    // The memory entry has the name of one orvex writes and sits between two that are the user's
    // own, so both replacement and position can be seen.
    const std::string before = R"({"first": 1, ")" + member + R"(": {
      "mine": {"command": "my-server", "args": ["--port", "7"], "disabled": true},
      "memory": {"command": "old-memory", "args": [], "note": "the user's"},
      "zzz": {"url": "http://127.0.0.1:9/sse"}
    }, "last": [true]})";
    t::WriteFile(at(e.file), before);
    ASSERT_TRUE(e.write(nullptr, home_.str()));
    auto doc = readDoc(at(e.file));
    auto orig = *json::ParseOrdered(before);
    EXPECT_EQ(keys(doc), (std::vector<std::string>{"first", member, "last"}));
    const auto& servers = doc[member];
    // A replaced entry keeps its place, and missing ones are added at the end: memory stays
    // second, while fetch and filesystem follow zzz.
    std::vector<std::string> want = {"mine", "memory", "zzz", "fetch", "filesystem"};
    if (std::string(e.name) == "claude") want.push_back("sequential-thinking");
    EXPECT_EQ(keys(servers), want);
    EXPECT_EQ(servers["mine"], orig[member]["mine"]);
    EXPECT_EQ(servers["zzz"], orig[member]["zzz"]);
    // An entry named like one of ours is ours: replaced whole, nothing of the user's merged.
    EXPECT_EQ(servers["memory"]["command"], "npx");
    EXPECT_FALSE(servers["memory"].contains("note"));
    EXPECT_EQ(t::ReadFile(at(e.file).string() + ".bak"), before);
  }
}

// The backup holds what the user had before orvex's first write, whatever orvex writes later
// and in whichever process: orvex recognises its own output and never backs it up.
TEST_F(EditorWriters, TheBackupIsNeverOrvexsOwnOutput) {
  const std::string original = R"({"mcpServers": {"mine": {"command": "my-server"}}})";
  t::WriteFile(at(".claude.json"), original);
  ASSERT_TRUE(GenerateClaudeMCPConfig(nullptr, home_.str()));
  const auto cfg = withProviders({{.Name = "minimax", .APIKey = "k"}});
  // With a key configured the output differs from the first run's, so a backup taken on every
  // change would now overwrite the user's original.
  ASSERT_TRUE(GenerateClaudeMCPConfig(&cfg, home_.str()));
  // The user (or the editor) changes the file between two runs: the backup stays the first.
  auto doc = readDoc(at(".claude.json"));
  doc["mcpServers"]["later"] = {{"command", "added-later"}};
  doc["numStartups"] = 3;
  t::WriteFile(at(".claude.json"), json::Encode(doc, json::kIndented));
  ASSERT_TRUE(GenerateClaudeMCPConfig(nullptr, home_.str()));
  // Still the first original, although the file held both orvex's entries and the user's later
  // changes when the third run read it.
  EXPECT_EQ(t::ReadFile(at(".claude.json.bak")), original);
  doc = readDoc(at(".claude.json"));
  EXPECT_TRUE(doc["mcpServers"].contains("mine"));
  EXPECT_TRUE(doc["mcpServers"].contains("later"));
  EXPECT_EQ(doc["numStartups"], 3);
}

// A file orvex created has nothing of the user's: no backup, even after the record of what
// orvex wrote is lost.
TEST_F(EditorWriters, NoBackupOfAFileOrvexCreated) {
  ASSERT_TRUE(GenerateWindsurfMCPConfig(nullptr, home_.str()));
  const auto cfg = withProviders({{.Name = "minimax", .APIKey = "k"}});
  // The runs add the MiniMax entries and then drop them, so the contents change each time and a
  // needless backup would have its chance to appear.
  ASSERT_TRUE(GenerateWindsurfMCPConfig(&cfg, home_.str()));
  ASSERT_TRUE(GenerateWindsurfMCPConfig(nullptr, home_.str()));
  EXPECT_FALSE(stdfs::exists(at(".windsurf/mcp.json.bak")));
}

// Entries orvex wrote and writes no more (the MiniMax key was removed) go, unless the user
// changed them since.
TEST_F(EditorWriters, EntriesOrvexNoLongerWritesGoUnlessTheUserChangedThem) {
  const auto keyed = withProviders({{.Name = "minimax", .APIKey = "k"}});
  ASSERT_TRUE(GenerateCursorMCPConfig(&keyed, home_.str()));
  auto doc = readDoc(at(".cursor/mcp.json"));
  // Only one of the two MiniMax entries is edited, so the next run has one to remove and one to
  // keep.
  doc["mcpServers"]["minimax-image"]["args"].push_back("--verbose");
  t::WriteFile(at(".cursor/mcp.json"), json::Encode(doc, json::kIndented));
  ASSERT_TRUE(GenerateCursorMCPConfig(nullptr, home_.str()));
  const auto servers = readDoc(at(".cursor/mcp.json"))["mcpServers"];
  EXPECT_FALSE(servers.contains("minimax-web-search"));
  ASSERT_TRUE(servers.contains("minimax-image"));
  EXPECT_EQ(servers["minimax-image"]["args"].back(), "--verbose");
}

// A member that holds something other than an object is the user's to sort out: refused,
// nothing written.
TEST_F(EditorWriters, RefusesAMemberThatIsNotAnObject) {
  // A null is refused too and not taken for a missing member.
  for (const char* value : {"[]", "\"servers\"", "1", "null", "true"}) {
    for (const auto& e : kEditors) {
      SCOPED_TRACE(std::string(e.name) + " " + value);
      const std::string text = std::string(R"({"a": 1, ")") + e.member + "\": " + value + "}";
      t::WriteFile(at(e.file), text);
      auto st = e.write(nullptr, home_.str());
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().message().find("\"" + std::string(e.member) + "\" holds a JSON"),
                std::string::npos)
          << st.error().message();
      EXPECT_EQ(t::ReadFile(at(e.file)), text);
      // symlink_status does not follow links, so even a dangling link at the backup's name would
      // be noticed.
      EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(at(e.file).string() + ".bak")));
    }
  }
}

// Whatever is already where the backup goes is left alone: a link is not written through, a
// FIFO is not opened (a write to it would wait for a reader).
TEST_F(EditorWriters, TheBackupIsNeverWrittenThroughALinkOrAFIFO) {
  t::TempDir elsewhere;
  auto target = t::WriteFile(elsewhere.path() / "precious", "theirs");
  t::WriteFile(at(".claude.json"), R"({"a": 1})");
  stdfs::create_symlink(target, at(".claude.json.bak"));
  // The write itself succeeds although no backup can be made at that name.
  ASSERT_TRUE(GenerateClaudeMCPConfig(nullptr, home_.str()));
  EXPECT_EQ(t::ReadFile(target), "theirs");
  EXPECT_TRUE(stdfs::is_symlink(at(".claude.json.bak")));

  t::WriteFile(at(".vscode/mcp.json"), R"({"a": 1})");
  // If the writer opened this FIFO for writing, the test would hang rather than fail, as nothing
  // reads from it.
  ASSERT_EQ(::mkfifo(at(".vscode/mcp.json.bak").c_str(), 0600), 0);
  ASSERT_TRUE(GenerateVSCodeMCPConfig(nullptr, home_.str()));
  EXPECT_TRUE(stdfs::is_fifo(at(".vscode/mcp.json.bak")));
  EXPECT_TRUE(readDoc(at(".vscode/mcp.json"))["servers"].contains("fetch"));
}

// A file that is not one JSON object is never replaced, whoever wrote it.
TEST_F(EditorWriters, RefusesAFileThatIsNotAJSONObject) {
  // In "{} {}" the first object is complete on its own, so a parser that stops there would accept
  // the file and the rest would be lost.
  for (const char* text : {"{\"a\": 1,", "[1, 2]", "\"text\"", "{} {}"}) {
    for (const auto& e : kEditors) {
      SCOPED_TRACE(std::string(e.name) + " " + text);
      t::WriteFile(at(e.file), text);
      auto st = e.write(nullptr, home_.str());
      ASSERT_FALSE(st);
      // rfind with position 0 only matches at the start, so this is a prefix check.
      EXPECT_EQ(st.error().message().rfind("parse existing config: ", 0), 0u)
          << st.error().message();
      EXPECT_EQ(t::ReadFile(at(e.file)), text);
      EXPECT_FALSE(stdfs::exists(at(e.file).string() + ".bak"));
    }
  }
}

TEST_F(EditorWriters, RefusesAFileThatIsNotARegularFile) {
  stdfs::create_directories(at(".vscode"));
  // A plain open for reading would wait here for a writer, so the file type has to be found out
  // without one.
  ASSERT_EQ(::mkfifo(at(".vscode/mcp.json").c_str(), 0600), 0);
  auto st = GenerateVSCodeMCPConfig(nullptr, home_.str());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "read existing config: " + at(".vscode/mcp.json").string() + " is not a regular file");
  EXPECT_TRUE(stdfs::is_fifo(at(".vscode/mcp.json")));
}

TEST_F(EditorWriters, BackupHoldsTheFileFromBeforeThisProcessWroteIt) {
  const std::string original = R"({"theme": "dark"})";
  t::WriteFile(at(".cursor/mcp.json"), original);
  ASSERT_TRUE(GenerateCursorMCPConfig(nullptr, home_.str()));
  const auto cfg = withProviders({{.Name = "minimax", .APIKey = "k"}});
  ASSERT_TRUE(GenerateCursorMCPConfig(&cfg, home_.str()));
  EXPECT_EQ(t::ReadFile(at(".cursor/mcp.json.bak")), original);
  EXPECT_TRUE(readDoc(at(".cursor/mcp.json"))["mcpServers"].contains("minimax-image"));
  // The user's own key has come through both writes.
  EXPECT_EQ(readDoc(at(".cursor/mcp.json"))["theme"], "dark");
}

TEST_F(EditorWriters, NoBackupForANewFile) {
  ASSERT_TRUE(GenerateVSCodeMCPConfig(nullptr, home_.str()));
  // The second run finds a file in place, but it is orvex's own output, so there is still nothing
  // to back up.
  ASSERT_TRUE(GenerateVSCodeMCPConfig(nullptr, home_.str()));
  EXPECT_FALSE(stdfs::exists(at(".vscode/mcp.json.bak")));
}

TEST_F(EditorWriters, WritesThroughALinkToTheFile) {
  t::TempDir dotfiles;
  auto real = t::WriteFile(dotfiles.path() / "claude.json", R"({"keep": true})");
  stdfs::create_symlink(real, at(".claude.json"));
  ASSERT_TRUE(GenerateClaudeMCPConfig(nullptr, home_.str()));
  // Renaming a new file over the path would replace the link and leave the real file without the
  // servers.
  EXPECT_TRUE(stdfs::is_symlink(at(".claude.json")));
  auto doc = readDoc(real);
  EXPECT_EQ(doc["keep"], true);
  EXPECT_TRUE(doc["mcpServers"].contains("fetch"));
}

TEST_F(EditorWriters, ConfigureAllWritesEveryFileAndTheReceipt) {
  // No home is passed here, so the files are looked for in the test home and not in home_.
  ASSERT_TRUE(ConfigureAll(nullptr));
  for (const auto& e : kEditors) {
    EXPECT_TRUE(readDoc(t::TempHome() / e.file).contains(e.member)) << e.name;
  }
  // The recorded version is the local date of the run, so the expected value is made from the
  // clock in the same format.
  EXPECT_EQ(GetInstalledVersion("all"), timeutil::FormatLocal(timeutil::Clock::now(), "%Y-%m-%d"));
}

TEST_F(EditorWriters, OneFailingWriterDoesNotStopTheOthers) {
  // .cursor as a file: its directory cannot be made.
  stdfs::remove_all(t::TempHome() / ".cursor");
  t::WriteFile(t::TempHome() / ".cursor", "");
  // A second failure of another kind: this file can be read but not parsed, while the directory
  // for Cursor cannot be made.
  t::WriteFile(t::TempHome() / ".claude.json", "not json");
  auto st = ConfigureAll(nullptr);
  ASSERT_FALSE(st);
  const std::string msg = st.error().message();
  EXPECT_EQ(msg.rfind("MCP config errors: claude: parse existing config: ", 0), 0u) << msg;
  // Failures are joined with "; " in the order the writers ran, so Cursor's comes after Claude's.
  EXPECT_NE(msg.find("; cursor: create config dir cursor: "), std::string::npos) << msg;
  for (const char* file : {".config/crush/crush.json", ".vscode/mcp.json", ".windsurf/mcp.json"}) {
    EXPECT_TRUE(readDoc(t::TempHome() / file).is_object()) << file;
  }
  EXPECT_EQ(t::ReadFile(t::TempHome() / ".claude.json"), "not json");
  // The receipt is written even though two of the editors failed.
  EXPECT_FALSE(GetInstalledVersion("all").empty());
}

TEST_F(EditorWriters, ConfigureForEditorByName) {
  struct Case {
    const char* name;
    const char* file;
  } cases[] = {
      {"crush", ".config/crush/crush.json"}, {"claude", ".claude.json"},
      {"claude-code", ".claude.json"},       {"cursor", ".cursor/mcp.json"},
      {"vscode", ".vscode/mcp.json"},        {"code", ".vscode/mcp.json"},
      {"windsurf", ".windsurf/mcp.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Some names share a file, as claude and claude-code do, so a leftover from the previous pass
    // would make the check succeed without a write.
    stdfs::remove(t::TempHome() / c.file);
    ASSERT_TRUE(ConfigureForEditor(nullptr, c.name));
    EXPECT_TRUE(stdfs::exists(t::TempHome() / c.file));
  }
  EXPECT_EQ(GetInstalledVersion("all"), "") << "no receipt for one editor";
  // "Code" shows that names are matched with their case, and the empty name that there is no
  // default editor.
  for (const char* bad : {"neovim", "Code", ""}) {
    auto st = ConfigureForEditor(nullptr, bad);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "unknown editor: " + std::string(bad) +
                  " (supported: crush, claude-code, cursor, vscode, windsurf)");
  }
}

}  // namespace
}  // namespace orvex::mcp
