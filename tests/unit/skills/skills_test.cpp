/*
 * Exercises skill records from text to disk: rendering and parsing, validation and name checks,
 * then the store, the deployed copies, dependency checks, export, import and dry runs. The tests
 * on the fixture share one temporary home on disk; SetUp wipes the folders they use, and tests
 * with several cases call it again or clear paths themselves so that no case sees the last one's
 * files. Files are planted either through put, which writes raw text past validation and
 * deployment, or through Create, which does both. Expected file contents are compared with
 * renderSkill, so the exact rendering is pinned once by the format tests and reused everywhere
 * else. Work that needs lost privileges or a killed process runs in a forked child, and the parent
 * then inspects the disk.
 */
#include "skills/skills.h"

#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace orvex::skills {
namespace {

namespace t = orvex::testing;
namespace stdfs = std::filesystem;

// A text holding NUL bytes, from a literal.
template <size_t N>
std::string withBytes(const char (&text)[N]) {
  // N counts the literal's closing NUL, so "a\0b" has N = 4 and gives 3 bytes. Building the string
  // from the pointer alone would stop at the first NUL inside the text.
  return std::string(text, N - 1);
}

// Each test starts with no store and no deployed copies.
class SkillsTest : public ::testing::Test {
 protected:
  // Also called in the middle of tests, between table cases, so it has to work from whatever state
  // a case left behind, including a plain file where .claude should be a folder.
  void SetUp() override {
    for (const char* d : {".orvex", ".config/crush", ".claude", ".local", "go"}) {
      std::error_code ec;
      // A folder left read-only would keep its entries from being removed, so owner rights come
      // back first. This reaches the named folder itself, not those below it. The error code
      // swallows the usual case of a folder that does not exist.
      stdfs::permissions(home() / d, stdfs::perms::owner_all, ec);
      // The overload that throws: a folder that cannot be cleared fails the test here rather than
      // confusing a later one.
      stdfs::remove_all(home() / d);
    }
  }
  // Leaves the shared home as empty as SetUp does, for tests that run afterwards without this
  // fixture.
  void TearDown() override { SetUp(); }
  static stdfs::path home() { return t::TempHome(); }
  static stdfs::path store() { return home() / ".orvex/skills"; }
  // The name is joined as a path with no check, here and in claude and put, so callers pass plain
  // folder names.
  static stdfs::path crush(const std::string& n) { return home() / ".config/crush/skills" / n / "SKILL.md"; }
  static stdfs::path claude(const std::string& n) { return home() / ".claude/skills" / n / "SKILL.md"; }
  // Writes the store file directly. The folder name and the name in the front matter may differ,
  // the text may be broken, and nothing is deployed, which is what tests of damaged or
  // hand-written stores need.
  static void put(const std::string& name, const std::string& text) {
    t::WriteFile(store() / name / "SKILL.md", text);
  }
  // A record that passes validation as long as the name and target do. With the default empty
  // target, Deploy succeeds and writes no copy.
  static Skill basic(std::string name, std::string target = "") {
    return Skill{.Name = std::move(name), .Description = "does things", .Content = "# Body",
                 .Target = std::move(target)};
  }
};

// ---- format ----

TEST(SkillFormat, MinimalSkillRendersExactly) {
  // Fields left empty get no line at all, the body is set off by one blank line, and a final
  // newline is added although Content has none.
  Skill s{.Name = "go-review", .Description = "Reviews Go code", .Content = "Do it well."};
  EXPECT_EQ(renderSkill(s),
            "---\nname: go-review\ndescription: Reviews Go code\n---\n\nDo it well.\n");
}

// The order of the output is the renderer's own, not that of the record: category comes before
// tags and languages, and dependencies close the front matter. CreatedAt and the dependency
// version "1.0" are set here yet missing from the expected text, and a dependency that is not
// required carries no required key.
TEST(SkillFormat, FullSkillRendersFieldsInOrder) {
  Skill s{.Name = "a",
          .Description = "d",
          .Content = "c",
          .Author = "me",
          .Version = "1.2.3",
          .CreatedAt = "2024-01-01T00:00:00Z",
          .Tags = {"go", "lint"},
          .Target = "both",
          .Dependencies = {{"mcp_server", "memory", "1.0", true}, {"tool", "gofmt", "", false}},
          .Languages = {"go"},
          .Category = "review"};
  EXPECT_EQ(renderSkill(s),
            "---\nname: a\ndescription: d\nauthor: me\nversion: 1.2.3\ntarget: both\n"
            "category: review\ntags: [go, lint]\nlanguages: [go]\ndependencies:\n"
            "  - {type: mcp_server, name: memory, required: true}\n"
            "  - {type: tool, name: gofmt}\n---\n\nc\n");
}

// Values YAML would misread unless quoted come back unchanged.
TEST(SkillFormat, AwkwardValuesReadBackUnchanged) {
  // Each group trips a plain scalar in its own way: "yes", "1.0" and "null" would change type, "
  // padded " would lose its spaces, "#hash" would become a comment, and "a, b" would split into
  // two entries inside a list.
  const std::vector<std::string> values = {
      "Review: carefully", "yes", "1.0", "#hash", "a, b", "[x]", "{y}", "say \"hi\"",
      "it's", "two\nlines", " padded ", "ends:", "a:b", "null", "", "- dash", "tab\there",
      "caf\xC3\xA9", "x # y", "*star", "&amp", "!bang", "%pct", "@at", "`tick`", "|pipe", ">gt"};
  for (const auto& v : values) {
    // The same value goes into block fields, into the bracketed lists and into the braces of a
    // dependency. Commas, brackets and braces have a meaning only in the last two, so quoting that
    // suffices for description could still break tags.
    Skill s{.Name = "n", .Description = v, .Content = "body", .Author = v,
            .Tags = {v, "plain"}, .Dependencies = {{"tool", v, "", true}}, .Languages = {v},
            .Category = v};
    Skill back = parseSkill(renderSkill(s));
    EXPECT_EQ(back.Description, v) << renderSkill(s);
    EXPECT_EQ(back.Category, v);
    EXPECT_EQ(back.Author, v);
    // A count other than 2 means the value was split or dropped. ASSERT also stops the test before
    // the indexing below could run past the end.
    ASSERT_EQ(back.Tags.size(), 2u) << renderSkill(s);
    EXPECT_EQ(back.Tags[0], v);
    ASSERT_EQ(back.Languages.size(), 1u);
    EXPECT_EQ(back.Languages[0], v);
    ASSERT_EQ(back.Dependencies.size(), 1u) << renderSkill(s);
    EXPECT_EQ(back.Dependencies[0].Type, "tool");
    EXPECT_EQ(back.Dependencies[0].Name, v);
    EXPECT_TRUE(back.Dependencies[0].Required);
    // The body comes back alone, so no part of an awkward value ended the front matter early.
    EXPECT_EQ(back.Content, "body");
  }
}

// The lenient parser does not fail: when the front matter cannot be used, the whole text, markers
// included, becomes Content and Name stays empty. With a good front matter, the body is trimmed at
// both ends.
TEST(SkillFormat, Parsing) {
  struct Case {
    std::string text;
    bool frontMatter;  // whether fields came from a front matter
    std::string name, content;
  } cases[] = {
      {"---\nname: x\ndescription: d\n---\n\n  body text \n\n", true, "x", "body text"},
      {"no front matter at all", false, "", "no front matter at all"},
      {"---\nname: x\nnever closed\n", false, "", "---\nname: x\nnever closed\n"},
      {"---\nname: [unclosed\n---\nbody", false, "", "---\nname: [unclosed\n---\nbody"},
      {"---\njust a scalar\n---\nbody", false, "", "---\njust a scalar\n---\nbody"},
      {"---\ntags: {a: 1}\n---\nbody", false, "", "---\ntags: {a: 1}\n---\nbody"},
      {"---\ncreated_at: not a time\n---\nb", false, "", "---\ncreated_at: not a time\n---\nb"},
      {"---\ncreated_at: 2024-05-01T10:00:00Z\n---\nb", true, "", "b"},
      {"---\n---\nonly body", true, "", "only body"},
      // The closing marker is found wherever it stands.
      {"---\nname: x---rest", true, "x", "rest"},
      {" ---\nname: x\n---\n", false, "", " ---\nname: x\n---\n"},
  };
  // Both parsers run over the same texts, so the table also pins where they part: the strict one
  // reports an error exactly where the lenient one falls back on a text that opens with the
  // marker.
  for (const auto& c : cases) {
    Skill s = parseSkill(c.text);
    EXPECT_EQ(s.Name, c.name) << c.text;
    EXPECT_EQ(s.Content, c.content) << c.text;
    // A text that does not begin with "---" has no front matter to get wrong, so the strict parser
    // accepts it too. The last case starts with a space and is therefore plain text: frontMatter
    // is false, yet a value is expected.
    EXPECT_EQ(parseSkillStrict(c.text).has_value(),
              c.frontMatter || !c.text.starts_with("---"))
        << c.text;
  }
}

TEST(SkillFormat, StrictParsingSaysWhatIsWrong) {
  auto open = parseSkillStrict("---\nname: x\n");
  ASSERT_FALSE(open);
  EXPECT_NE(open.error().message().find("not closed"), std::string::npos);
  auto bad = parseSkillStrict("---\nname: [x\n---\nb");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("front matter"), std::string::npos);
  // The message has to carry the YAML reader's complaint as well as the general one, so a user can
  // find the bad spot.
  EXPECT_NE(bad.error().message().find("yaml"), std::string::npos) << bad.error().message();
}

// Compared as text, so the order of keys counts along with their values. FilePath is set but does
// not appear. An empty tag list is null rather than [], unset times are written as year 1, and
// deployed, languages, category and dependencies are left out while empty or false.
TEST(SkillFormat, JsonForm) {
  Skill s{.Name = "a", .Description = "does things", .Content = "# Body"};
  s.FilePath = "/somewhere/SKILL.md";
  json::OJson j = ToJson(s);
  EXPECT_EQ(json::Encode(j, json::kCompact),
            R"({"name":"a","description":"does things","content":"# Body","author":"",)"
            R"("version":"","created_at":"0001-01-01T00:00:00Z","updated_at":)"
            R"("0001-01-01T00:00:00Z","tags":null,"target":""})");
  // The optional keys show up once they have a value. Inside a dependency the same holds for
  // version and required, which stay out here because they are empty and false.
  s.Deployed = true;
  s.Tags = {"x"};
  s.Dependencies = {{"tool", "git", "", false}};
  j = ToJson(s);
  EXPECT_EQ(j["deployed"], true);
  EXPECT_EQ(j["tags"], json::OJson::array({"x"}));
  EXPECT_EQ(json::Encode(j["dependencies"], json::kCompact), R"([{"type":"tool","name":"git"}])");
}

// ---- validation ----

TEST(SkillValidate, EveryRuleInOrder) {
  using VE = std::vector<ValidationError>;
  // Starts from a valid skill and applies one change, so the expected errors can come from that
  // change alone.
  auto with = [](auto change) {
    Skill s{.Name = "ok-1", .Description = "d", .Content = "c"};
    change(s);
    return s;
  };
  struct Case {
    const char* what;
    Skill skill;
    VE want;
  } cases[] = {
      {"valid", with([](Skill&) {}), {}},
      {"all targets and a version", with([](Skill& s) { s.Target = "both"; s.Version = "10.0.22"; }), {}},
      {"empty name, description, content",
       Skill{},
       {{"name", "name is required"},
        {"description", "description is required"},
        {"content", "content is required"}}},
      {"uppercase", with([](Skill& s) { s.Name = "Go"; }),
       {{"name", "name must be lowercase alphanumeric with dashes"}}},
      {"leading dash", with([](Skill& s) { s.Name = "-a"; }),
       {{"name", "name must be lowercase alphanumeric with dashes"}}},
      {"underscore", with([](Skill& s) { s.Name = "a_b"; }),
       {{"name", "name must be lowercase alphanumeric with dashes"}}},
      {"path", with([](Skill& s) { s.Name = "../a"; }),
       {{"name", "name must be lowercase alphanumeric with dashes"}}},
      {"target", with([](Skill& s) { s.Target = "Crush"; }),
       {{"target", "target must be crush, claude, or both"}}},
      {"version two parts", with([](Skill& s) { s.Version = "1.0"; }),
       {{"version", "version must be semver (e.g. 1.0.0)"}}},
      {"version prefix", with([](Skill& s) { s.Version = "v1.0.0"; }),
       {{"version", "version must be semver (e.g. 1.0.0)"}}},
      {"version four parts", with([](Skill& s) { s.Version = "1.0.0.1"; }),
       {{"version", "version must be semver (e.g. 1.0.0)"}}},
      {"version non-ASCII digit", with([](Skill& s) { s.Version = "1.0.\xD9\xA1"; }),
       {{"version", "version must be semver (e.g. 1.0.0)"}}},
      {"dependencies",
       with([](Skill& s) {
         // Errors are numbered by position in this list, counting the good entries too: entry 1
         // breaks both rules and gives two errors, entry 3 gives one. An empty type is accepted,
         // as entry 0 shows, and "Tool" fails because the comparison minds case.
         s.Dependencies = {{"", "ok", "", false},
                           {"npm", "", "", false},
                           {"lsp", "gopls", "", true},
                           {"Tool", "x", "", false}};
       }),
       {{"dependencies[1].type", "dependency type must be mcp_server, lsp, tool, or runtime"},
        {"dependencies[1].name", "dependency name is required"},
        {"dependencies[3].type", "dependency type must be mcp_server, lsp, tool, or runtime"}}},
      {"everything at once",
       Skill{.Name = "A", .Version = "x", .Target = "x", .Dependencies = {{"x", "", "", false}}},
       {{"name", "name must be lowercase alphanumeric with dashes"},
        {"description", "description is required"},
        {"content", "content is required"},
        {"target", "target must be crush, claude, or both"},
        {"version", "version must be semver (e.g. 1.0.0)"},
        {"dependencies[0].type", "dependency type must be mcp_server, lsp, tool, or runtime"},
        {"dependencies[0].name", "dependency name is required"}}},
  };
  // The lists are compared whole, so a missing error, an extra one or a changed order fails the
  // case.
  for (const auto& c : cases) EXPECT_EQ(Validate(c.skill), c.want) << c.what;
  // Index 2 is the case with the empty skill, whose three errors are joined by single spaces
  // inside one pair of brackets. A case inserted above it would shift the index.
  EXPECT_EQ(ErrorListText(cases[2].want),
            "[name: name is required description: description is required content: content "
            "is required]");
}

// ---- names ----

TEST(SkillNames, SafeNameRule) {
  // This rule is wider than Validate's: "My_Skill" and "v1.2" are acceptable folder names although
  // Validate refuses both. The 255 characters are the longest length accepted; the list below
  // starts failing at 256.
  for (std::string ok : std::vector<std::string>{"a", "go-review", "My_Skill", "v1.2", "a..b", "9", std::string(255, 'x')}) {
    EXPECT_TRUE(SafeName(ok)) << ok;
  }
  // The explicit length 3 keeps the NUL and the letter after it in the string; without it the
  // entry would be just "a", a good name.
  for (std::string bad : std::vector<std::string>{"", ".", "..", ".hidden", "../x", "a/b", "/abs", "a\\b", "sp ace",
                          "caf\xC3\xA9", "a:b", std::string("a\0b", 3), std::string(256, 'x')}) {
    EXPECT_FALSE(SafeName(bad)) << bad;
  }
}

// No operation reaches outside the store or the agents' folders through a name.
TEST_F(SkillsTest, UnsafeNamesTouchNothing) {
  // Files that the unsafe names below would reach if joined as paths.
  const std::vector<stdfs::path> sentinels = {
      home() / ".orvex/x/SKILL.md",       home() / ".orvex/SKILL.md",
      home() / ".config/crush/x/SKILL.md", home() / ".claude/x/SKILL.md",
      home() / ".config/crush/skills/a/b/SKILL.md", home() / ".claude/skills/a/b/SKILL.md",
      store() / "a/b/SKILL.md", store() / ".hidden/SKILL.md"};
  // Every sentinel holds a complete skill, so a name that did reach one would load it and show up
  // as a success, instead of failing for the content and hiding the escape.
  for (const auto& p : sentinels) t::WriteFile(p, "---\nname: x\ndescription: d\n---\nkeep\n");
  t::TempDir outside;
  // Joining an absolute path onto a std::filesystem path discards the left side, so store() /
  // outside.str() would be this very folder. That is why its path is among the names.
  t::WriteFile(outside.path() / "SKILL.md", "keep");
  const std::vector<std::string> names = {
      "../x", "..", ".", "a/b", outside.str(), ".hidden", "../../.orvex/x", "",
      std::string("a\0b", 3), "x/../../y"};
  for (const auto& n : names) {
    SCOPED_TRACE(n);
    auto g = Get(n);
    ASSERT_FALSE(g);
    // The refusal reads just like that of a missing skill and repeats the name as given.
    EXPECT_EQ(g.error().message(), "skill '" + n + "' not found");
    // Deleting what is not there counts as done, and an unsafe name is treated the same way.
    // Success here proves nothing about the disk; the sentinel checks after the loop do that.
    EXPECT_TRUE(Delete(n));
    EXPECT_FALSE(IsDeployed(n));
    auto u = Undeploy(n);
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().message(), "skill '" + n + "' not found");
    // Returns nothing to check, so its effect is judged by the sentinels in the agents' folders.
    undeployFromTargets(n);
    EXPECT_FALSE(Export(n, (home() / "out.md").string()));
    EXPECT_FALSE(DryRun(n, "").Passed);
    Skill s = basic(n, "both");
    EXPECT_FALSE(Deploy(s));
    EXPECT_FALSE(Create(s));
    // An imported file naming itself so is refused by validation.
    if (!n.empty() && n.find('\0') == std::string::npos) {
      // The empty name is kept out because Import names a nameless skill after its file, so
      // import.md would come in as "import".
      auto file = t::WriteFile(home() / "import.md", renderSkill(s));
      auto imp = Import(file.string());
      ASSERT_FALSE(imp);
      // rfind with position 0 can match only at the start, which makes it a prefix test. The same
      // form is used throughout these tests for messages whose tail depends on the system.
      EXPECT_EQ(imp.error().message().rfind("validation failed: [name: ", 0), 0u);
    }
  }
  for (const auto& p : sentinels) EXPECT_TRUE(stdfs::exists(p)) << p;
  EXPECT_TRUE(stdfs::exists(outside.path() / "SKILL.md"));
  EXPECT_FALSE(stdfs::exists(home() / "out.md"));
  // Nothing was deployed anywhere.
  for (const char* d : {".config/crush/skills", ".claude/skills"}) {
    // Gathers the regular files below each skills folder. The one expected is the sentinel, which
    // also guarantees that the folder exists for the iterator to open.
    std::vector<std::string> left;
    for (const auto& e : stdfs::recursive_directory_iterator(home() / d)) {
      if (e.is_regular_file()) left.push_back(stdfs::relative(e.path(), home() / d).string());
    }
    EXPECT_EQ(left, std::vector<std::string>{"a/b/SKILL.md"}) << d;
  }
}

// ---- store ----

TEST_F(SkillsTest, ListReadsTheStore) {
  // A home without a store folder is an empty list, not an error.
  auto empty = List();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // Planted out of order and with a front matter name that is another folder's, so the checks
  // below can tell sorting by folder name from sorting by the name inside, and from the order of
  // writing.
  put("beta", "---\nname: alpha\ndescription: d\ntags: [go]\n---\nBeta body\n");
  put("alpha", "plain text, no front matter\n");
  put("gamma", "---\nname: [broken\n---\nx");
  stdfs::create_directories(store() / "empty-dir");   // no SKILL.md
  t::WriteFile(store() / "loose-file.md", "not a folder");
  t::WriteFile(store() / ".git/SKILL.md", "---\nname: git\n---\nx");  // not a skill name
  auto list = List();
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].Name, "alpha");
  // The final newline survives because a text without front matter is kept as it is; beta's body,
  // which follows a front matter, has lost its own.
  EXPECT_EQ((*list)[0].Content, "plain text, no front matter\n");
  EXPECT_EQ((*list)[0].Description, "");
  EXPECT_EQ((*list)[1].Name, "beta");  // the folder's name wins
  EXPECT_EQ((*list)[1].Description, "d");
  EXPECT_EQ((*list)[1].Content, "Beta body");
  EXPECT_EQ((*list)[1].FilePath, (store() / "beta/SKILL.md").string());
  EXPECT_EQ((*list)[2].Name, "gamma");
  // A broken front matter does not drop the skill from the list. It is shown with the whole file
  // as its content.
  EXPECT_EQ((*list)[2].Content, "---\nname: [broken\n---\nx");
}

// List keeps parsed files between calls; a file changed since is read again, and the
// list's JSON is the records' own encoding.
TEST_F(SkillsTest, ListAndItsEncodingFollowChanges) {
  put("a", "---\nname: a\ndescription: first\ntags: [x]\n---\nbody");
  put("b", "---\nname: b\ndescription: other\n---\nbody");
  // The plain way to encode the list, record by record, as a yardstick for EncodeList. The size
  // test adds a comma before every record but the first, since out holds only the opening bracket
  // at that point.
  auto encodeOne = [](std::vector<Skill> list) {
    std::string out = "[";
    for (const auto& s : list) out += (out.size() > 1 ? "," : "") + json::Encode(ToJson(s), json::kCompact);
    return out + "]";
  };
  ::sleep(3);  // old enough to be kept
  auto first = List();
  ASSERT_TRUE(first);
  (*first)[1].Deployed = true;
  // The flag was set after listing, so text kept from when the file was parsed would lack the
  // deployed key and differ.
  EXPECT_EQ(EncodeList(*first), encodeOne(*first));
  // Same size, new text.
  put("a", "---\nname: a\ndescription: FIRST\ntags: [x]\n---\nbody");
  // One skill is added and one removed between the calls, so the list goes from a, b to a, c. Its
  // length stays 2, and the check on the second name is what tells a stale list from a new one.
  put("c", "---\nname: c\ndescription: new\n---\nbody");
  stdfs::remove_all(store() / "b");
  auto second = List();
  ASSERT_TRUE(second);
  ASSERT_EQ(second->size(), 2u);
  // "first" and "FIRST" have the same length, so a check by file size alone would return the old
  // description.
  EXPECT_EQ((*second)[0].Description, "FIRST");
  EXPECT_EQ((*second)[1].Name, "c");
  EXPECT_EQ(EncodeList(*second), encodeOne(*second));
  // A record changed after listing is encoded as it is now.
  (*second)[0].Content = "changed in memory";
  (*second)[0].Deployed = true;
  EXPECT_EQ(EncodeList(*second), encodeOne(*second));
  // Without records there is no separator and no null, just the two brackets.
  EXPECT_EQ(EncodeList({}), "[]");
}

// Oversized and binary files are left out of the list and give Get a clear error.
TEST_F(SkillsTest, OversizedAndBinaryFiles) {
  put("good", "---\nname: good\ndescription: d\n---\nx");
  // 10 << 20 is 10485760 bytes, ten times the limit named in the message.
  put("huge", "---\nname: huge\ndescription: d\n---\n" + std::string(10 << 20, 'a'));
  put("binary", withBytes("---\nname: b\n---\n\x00\x01\x02"));
  // The byte E9 is a letter in Latin-1, but followed by a newline it is not valid UTF-8, so the
  // file counts as binary although it has no NUL.
  put("latin1", "---\nname: l\ndescription: caf\xE9\n---\nx");
  auto list = List();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Name, "good");
  struct Case {
    const char* name;
    const char* says;
  } cases[] = {{"huge", "larger than 1 MiB"}, {"binary", "not a text file"},
               {"latin1", "not a text file"}};
  // The list passes over these files silently; Get is where the user learns why one is absent. The
  // message has to open with the skill's name and contain the reason.
  for (const auto& c : cases) {
    auto g = Get(c.name);
    ASSERT_FALSE(g) << c.name;
    EXPECT_NE(g.error().message().find(c.says), std::string::npos) << g.error().message();
    EXPECT_EQ(g.error().message().rfind(std::string("skill '") + c.name + "' cannot be read: ", 0), 0u);
  }
  // A file of exactly the limit is read.
  std::string head = "---\nname: edge\ndescription: d\n---\n";
  // The head takes 34 bytes and the filler the rest, so the file's total size, not its body, is
  // exactly kMaxSkillFile. One byte less or more in the head changes the filler, not the total.
  put("edge", head + std::string(kMaxSkillFile - head.size(), 'b'));
  EXPECT_TRUE(Get("edge"));
  Skill big = basic("big");
  // The content alone fills the limit, so the front matter added by rendering pushes the file over
  // it. The size has to be judged on the rendered text.
  big.Content = std::string(kMaxSkillFile, 'c');
  auto st = Create(big);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("larger than 1 MiB"), std::string::npos);
  // The refusal comes without a folder being left in the store, which would otherwise look like an
  // empty skill.
  EXPECT_FALSE(stdfs::exists(store() / "big"));
}

TEST_F(SkillsTest, GetCreateDelete) {
  auto missing = Get("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "skill 'nope' not found");

  // Only the name is missing, so the bracketed list holds a single error.
  auto bad = Create(Skill{.Description = "d", .Content = "c"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "validation failed: [name: name is required]");

  Skill s = basic("mine", "claude");
  s.Tags = {"x"};
  s.CreatedAt = "2024-01-01T00:00:00Z";  // never written
  ASSERT_TRUE(Create(s));
  // Create both stores and deploys: the store file and the one target's copy hold the same
  // rendering, and the target left out gets nothing.
  EXPECT_EQ(t::ReadFile(store() / "mine/SKILL.md"), renderSkill(s));
  EXPECT_EQ(t::ReadFile(store() / "mine/SKILL.md").find("created_at"), std::string::npos);
  EXPECT_EQ(t::ReadFile(claude("mine")), renderSkill(s));
  EXPECT_FALSE(stdfs::exists(crush("mine")));
  struct stat st {};
  ASSERT_EQ(::stat((store() / "mine/SKILL.md").c_str(), &st), 0);
  // The mask drops the file type bits of st_mode. The file has to be readable by others, which a
  // file created as a private temporary one and moved into place would not be unless its mode were
  // set.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  auto got = Get("mine");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Description, "does things");
  EXPECT_EQ(got->Tags, std::vector<std::string>{"x"});
  EXPECT_TRUE(IsDeployed("mine"));

  // Create replaces the file.
  s.Description = "second";
  ASSERT_TRUE(Create(s));
  EXPECT_EQ(Get("mine")->Description, "second");

  // Deleting takes the deployed copies along with the store folder, so an agent does not keep
  // using a skill the store no longer has.
  ASSERT_TRUE(Delete("mine"));
  EXPECT_FALSE(stdfs::exists(store() / "mine"));
  EXPECT_FALSE(stdfs::exists(home() / ".claude/skills/mine"));
  EXPECT_FALSE(IsDeployed("mine"));
  EXPECT_TRUE(Delete("mine"));  // already gone
}

// The error of a call that must fail.
template <class R>
Error failureOf(const R& r) {
  EXPECT_FALSE(r);
  return r ? Error("the call succeeded") : r.error();
}

// A skill the store lacks is not found for Get (and for the API's validate and deploy), but
// fails an export or an undeploy like any other failure; an import's failures are the file's.
TEST_F(SkillsTest, FailuresCarryTheirKind) {
  put("binary", withBytes("---\nname: b\n---\n\x00"));
  t::TempDir dir;
  std::string nodesc = t::WriteFile(dir.path() / "nodesc.md", "---\nname: nodesc\n---\nx");
  std::string broken = t::WriteFile(dir.path() / "broken.md", "---\nname: broken\n");
  // The calls run while the table is being filled, in the order written; the loop afterwards only
  // compares the kinds.
  struct Case {
    const char* call;
    Error err;
    ErrorKind kind;
  } cases[] = {
      {"Get missing", failureOf(Get("nope")), ErrorKind::kNotFound},
      {"Get unsafe name", failureOf(Get("../x")), ErrorKind::kNotFound},
      {"Get unreadable file", failureOf(Get("binary")), ErrorKind::kNotFound},
      {"Create invalid", failureOf(Create(Skill{.Name = "x"})), ErrorKind::kInvalid},
      {"Update unreadable", failureOf(Update(Skill{.Name = "binary"})), ErrorKind::kNotFound},
      {"Export missing", failureOf(Export("nope", (dir.path() / "out.md").string())),
       ErrorKind::kInternal},
      {"Undeploy missing", failureOf(Undeploy("nope")), ErrorKind::kInternal},
      {"Import missing file", failureOf(Import((dir.path() / "none.md").string())),
       ErrorKind::kInvalid},
      {"Import broken front matter", failureOf(Import(broken)), ErrorKind::kInvalid},
      {"Import invalid skill", failureOf(Import(nodesc)), ErrorKind::kInvalid},
  };
  // The unreadable Update pins an order: that record has no description or content and so is
  // invalid as well, yet the kind is not-found, because the stored skill is looked up before the
  // new one is validated.
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.kind(), c.kind) << c.call << ": " << c.err.message();
  }
}

TEST_F(SkillsTest, UpdateReplacesAStoredSkill) {
  // Unlike Create, Update needs a stored skill, and without one it writes neither a store copy nor
  // a deployed one.
  auto missing = Update(basic("later", "both"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "skill 'later' not found");
  EXPECT_FALSE(stdfs::exists(store() / "later"));
  EXPECT_FALSE(stdfs::exists(claude("later")));

  ASSERT_TRUE(Create(basic("upd", "both")));
  // The new target would drop the Crush copy. Because validation fails first, that copy has to be
  // still there afterwards.
  Skill bad = basic("upd", "claude");
  bad.Version = "one";
  auto invalid = Update(bad);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(),
            "validation failed: [version: version must be semver (e.g. 1.0.0)]");
  EXPECT_TRUE(stdfs::exists(crush("upd")));  // untouched

  // The target shrinks from both to claude. Update removes the copy the new target no longer
  // covers, besides writing the one it does.
  Skill next = basic("upd", "claude");
  next.Description = "changed";
  ASSERT_TRUE(Update(next));
  EXPECT_EQ(Get("upd")->Description, "changed");
  EXPECT_FALSE(stdfs::exists(crush("upd")));
  EXPECT_EQ(t::ReadFile(claude("upd")), renderSkill(next));
}

// Deleting follows no symbolic link out of the skill's folder.
TEST_F(SkillsTest, DeleteLeavesLinkedFilesAlone) {
  t::TempDir outside;
  t::WriteFile(outside.path() / "precious/data.txt", "keep");
  put("linked", "---\nname: linked\ndescription: d\n---\nx");
  // Links inside the skill's folder, one to a folder and one to a file. Removing the folder has to
  // unlink them, not descend through the first and empty what it points to.
  stdfs::create_directory_symlink(outside.path() / "precious", store() / "linked/sub");
  stdfs::create_symlink(outside.path() / "precious/data.txt", store() / "linked/file");
  // A whole skill folder that is a link to somewhere else.
  stdfs::create_directory_symlink(outside.path(), store() / "whole");
  // A deployed copy whose folder links elsewhere.
  stdfs::create_directories(home() / ".claude/skills");
  stdfs::create_directory_symlink(outside.path() / "precious", home() / ".claude/skills/linked");

  // One call takes the store folder with its two links and the linked folder among Claude Code's
  // skills. The next removes a store entry that is itself a link and has no SKILL.md behind it.
  ASSERT_TRUE(Delete("linked"));
  ASSERT_TRUE(Delete("whole"));
  // symlink_status looks at the link itself. A plain exists would follow it and report the target,
  // so a link left dangling would pass for removed.
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(store() / "linked")));
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(store() / "whole")));
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(home() / ".claude/skills/linked")));
  EXPECT_EQ(t::ReadFile(outside.path() / "precious/data.txt"), "keep");
}

// ---- deployment ----

TEST_F(SkillsTest, DeployToTargets) {
  // The last two targets name no agent. Deploy accepts them and writes nothing; refusing "all" is
  // left to Validate.
  struct Case {
    std::string target;
    bool crush, claude;
  } cases[] = {{"crush", true, false}, {"claude", false, true}, {"both", true, true},
               {"", false, false}, {"all", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // Copies from the case before would otherwise still be there and make a target look written
    // when it was not.
    SetUp();
    Skill s = basic("dep", c.target);
    ASSERT_TRUE(Deploy(s));
    EXPECT_EQ(stdfs::exists(crush("dep")), c.crush);
    EXPECT_EQ(stdfs::exists(claude("dep")), c.claude);
    if (c.crush) {
      EXPECT_EQ(t::ReadFile(crush("dep")), renderSkill(s));
    }
    if (c.claude) {
      EXPECT_EQ(t::ReadFile(claude("dep")), renderSkill(s));
    }
  }
}

// A target that cannot be written fails with the step's text; copies before it stay fresh
// and no later copy is attempted.
TEST_F(SkillsTest, DeployStopsAtTheFirstUnwritableTarget) {
  struct Case {
    const char* what;
    // Puts an obstacle in place after the older Crush copy has been planted, so it may have to
    // remove that copy first.
    std::function<bool()> block;  // false: cannot be arranged for this user
    std::vector<std::string> texts;
    bool crushWritten;
  } cases[] = {
      {"a file where .claude should be",
       [] { t::WriteFile(home() / ".claude", "x"); return true; },
       {"create claude skills dir: "}, true},
      {"a file where the skill's crush folder should be",
       [] {
         // The planted copy made this path a folder, and it must go before a file can take its
         // name.
         stdfs::remove_all(home() / ".config/crush/skills/dep");
         t::WriteFile(home() / ".config/crush/skills/dep", "x");
         return true;
       },
       {"create skill dir: "}, false},
      {"a folder where the crush SKILL.md should be",
       [] {
         stdfs::remove(crush("dep"));
         // With something inside, the folder can be neither replaced by a rename nor removed as an
         // empty one, so writing the file has to fail.
         stdfs::create_directories(crush("dep") / "inner");
         return true;
       },
       {"write crush skill: "}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    // The older copy is a proper skill file on purpose. Deploy refuses to replace a file that is
    // not one, and that refusal would hide the obstacle each case sets up.
    t::WriteFile(crush("dep"), renderSkill(Skill{.Name = "dep", .Description = "an older copy",
                                                 .Content = "old", .Target = "both"}));
    if (!c.block()) continue;
    Skill s = basic("dep", "both");
    auto st = Deploy(s);
    ASSERT_FALSE(st);
    bool known = false;
    // Matching the start of the message to a step shows how far Deploy got; the system's own words
    // after it are not compared.
    for (const auto& text : c.texts) known |= st.error().message().rfind(text, 0) == 0;
    EXPECT_TRUE(known) << st.error().message();
    if (c.crushWritten) {
      EXPECT_EQ(t::ReadFile(crush("dep")), renderSkill(s));
    }
    // Two of the obstacles leave no regular file at this path, so the check on old content applies
    // only where there is something to read.
    if (!c.crushWritten && stdfs::is_regular_file(crush("dep"))) {
      EXPECT_NE(t::ReadFile(crush("dep")), renderSkill(s));
    }
    // The Crush copy comes first, so a failure there means Claude's is not attempted. In the first
    // case the path runs through a plain file, which exists reports as absent.
    EXPECT_FALSE(stdfs::exists(claude("dep")));
  }
}

TEST_F(SkillsTest, UndeployKeepsTheStoreCopy) {
  ASSERT_TRUE(Create(basic("u", "both")));
  ASSERT_TRUE(IsDeployed("u"));
  ASSERT_TRUE(Undeploy("u"));
  EXPECT_FALSE(stdfs::exists(home() / ".config/crush/skills/u"));
  EXPECT_FALSE(stdfs::exists(home() / ".claude/skills/u"));
  EXPECT_TRUE(stdfs::exists(store() / "u/SKILL.md"));
  EXPECT_FALSE(IsDeployed("u"));
  // Copies without a store copy are not touched by Undeploy of an unknown skill.
  t::WriteFile(claude("other"), "x");
  // Undeploy checks the store before it touches any copy. IsDeployed, in contrast, looks at the
  // agents' folders alone, so it still answers yes for this one.
  EXPECT_EQ(Undeploy("other").error().message(), "skill 'other' not found");
  EXPECT_TRUE(stdfs::exists(claude("other")));
  EXPECT_TRUE(IsDeployed("other"));
}

// Runs fn in a child process whose home is `home`, as the user nobody when the tests run as
// root (root writes through any permission), and answers what fn returned.
std::string inChild(const stdfs::path& home, const std::function<std::string()>& fn) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // The order matters: once the user id is changed the process may no longer change its groups,
    // so groups go first and the user last. A failure ends the child with status 2 rather than
    // running fn as root.
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
      ::_exit(2);
    }
    ::setenv("HOME", home.c_str(), 1);
    // The child leaves through _exit, which skips the exit handlers and buffered output it
    // inherited from the test program.
    std::string out = fn();
    if (::write(fds[1], out.data(), out.size()) < 0) ::_exit(3);
    ::_exit(0);
  }
  ::close(fds[1]);
  // The parent has closed its own writing end by now. As long as it held that open, read would
  // wait for more data after the child had gone instead of returning 0.
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child that could not give up its rights or could not write its answer ends with 2 or 3, and
  // one that crashed did not exit at all; either way the answer below cannot be relied on.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  return out;
}

// Read-only agent folders: deployment stops at the first one with the step's text and
// leaves the copies before it fresh; undeployment removes what it can and reports nothing.
TEST_F(SkillsTest, ReadOnlyTargets) {
  // A home of its own rather than the fixture's, because the tree is handed to another user and
  // has its permissions taken away.
  t::TempDir dir;
  const stdfs::path h = dir.path();
  const Skill s = basic("dep", "both");
  // Both operations turn their result into text, since text is all the child can send back: "ok"
  // or the error message.
  auto deploy = [&] {
    auto st = Deploy(s);
    return st ? std::string("ok") : st.error().message();
  };
  auto undeploy = [] {
    auto st = Undeploy("dep");
    return st ? std::string("ok") : st.error().message();
  };
  struct Case {
    const char* readOnly;  // made 0555, under the home
    std::function<std::string()> op;
    std::vector<std::string> texts;  // the answer starts with one of these
    bool crushFresh;   // the Crush copy is the new rendering
    std::string claude;  // the Claude Code copy afterwards ("" for none)
  } cases[] = {
      {".claude", deploy, {"create claude skills dir: "}, true, ""},
      {".claude/skills", deploy, {"create skill dir: "}, true, ""},
      {".claude/skills/dep", deploy, {"write claude skill: "}, true, "old"},
      {".config/crush/skills", deploy, {"create skill dir: "}, false, ""},
      {".claude/skills/dep", undeploy, {"ok"}, false, "old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.readOnly);
    std::error_code ec;
    // The case before left a folder without write permission, and nothing could be removed from it
    // until the owner's rights are back. The error code keeps an entry that cannot be opened from
    // throwing.
    for (const auto& e : stdfs::recursive_directory_iterator(h, ec)) {
      stdfs::permissions(e.path(), stdfs::perms::owner_all, ec);
    }
    stdfs::remove_all(h / ".orvex", ec);
    stdfs::remove_all(h / ".config", ec);
    stdfs::remove_all(h / ".claude", ec);
    // Undeploy refuses a skill the store lacks, so the store copy has to exist before the child
    // runs.
    t::WriteFile(h / ".orvex/skills/dep/SKILL.md", renderSkill(s));
    stdfs::create_directories(h / c.readOnly);
    if (std::string(c.readOnly) == ".claude/skills/dep" || c.claude == "old") {
      t::WriteFile(h / ".claude/skills/dep/SKILL.md", "old");
    }
    // This picks out the undeploy case. It needs a Crush copy to remove, so that removing what it
    // can and leaving what it cannot are both seen.
    if (c.crushFresh == false && c.claude == "old") {
      t::WriteFile(h / ".config/crush/skills/dep/SKILL.md", "old");
    }
    // Everything becomes the child's own, the home folder included; otherwise ownership by root
    // would block writes all over the tree and not just in the folder under test. lchown changes a
    // link rather than its target.
    if (::geteuid() == 0) {
      for (const auto& e : stdfs::recursive_directory_iterator(h)) {
        ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0);
      }
      ASSERT_EQ(::chown(h.c_str(), 65534, 65534), 0);
    }
    // Done last, because the folder still had to be filled above. The bits add up to 0555: it can
    // be listed and entered, but no entry can be added, replaced or removed.
    stdfs::permissions(h / c.readOnly, stdfs::perms::owner_read | stdfs::perms::owner_exec |
                                           stdfs::perms::group_read | stdfs::perms::group_exec |
                                           stdfs::perms::others_read | stdfs::perms::others_exec);
    std::string got = inChild(h, c.op);
    bool known = false;
    for (const auto& text : c.texts) known |= got.rfind(text, 0) == 0;
    EXPECT_TRUE(known) << got;
    const auto crushCopy = h / ".config/crush/skills/dep/SKILL.md";
    const auto claudeCopy = h / ".claude/skills/dep/SKILL.md";
    if (c.crushFresh) {
      EXPECT_EQ(t::ReadFile(crushCopy), renderSkill(s));
    } else {
      EXPECT_FALSE(stdfs::exists(crushCopy));
    }
    // An absent copy is expected to read as "", the same as an empty file, so the next check on
    // existence tells the two apart.
    EXPECT_EQ(t::ReadFile(claudeCopy), c.claude);
    EXPECT_EQ(stdfs::exists(claudeCopy), !c.claude.empty());
  }
  std::error_code ec;
  // Gives the rights back once more, since the last case leaves a read-only folder that would
  // stand in the way of removing the temporary tree.
  for (const auto& e : stdfs::recursive_directory_iterator(h, ec)) {
    stdfs::permissions(e.path(), stdfs::perms::owner_all, ec);
  }
}

TEST_F(SkillsTest, DeployAllStopsAtTheFirstFailure) {
  // Planted with put because Create would deploy the skills itself and leave DeployAll nothing to
  // prove.
  put("a-first", renderSkill(basic("a-first", "crush")));
  put("b-second", renderSkill(basic("b-second", "claude")));
  put("c-third", renderSkill(basic("c-third", "crush")));
  ASSERT_TRUE(DeployAll());
  EXPECT_TRUE(stdfs::exists(crush("a-first")));
  EXPECT_TRUE(stdfs::exists(claude("b-second")));
  EXPECT_TRUE(stdfs::exists(crush("c-third")));

  SetUp();
  put("a-first", renderSkill(basic("a-first", "crush")));
  put("b-second", renderSkill(basic("b-second", "claude")));
  put("c-third", renderSkill(basic("c-third", "crush")));
  // A plain file blocks only the second skill's target. With a-first and c-third both going to
  // Crush, their copies show which skills were reached.
  t::WriteFile(home() / ".claude", "in the way");
  auto st = DeployAll();
  ASSERT_FALSE(st);
  // The skill's name is put in front of the step's text, so the user can tell which one of many
  // failed.
  EXPECT_EQ(st.error().message().rfind("deploy b-second: create claude skills dir: ", 0), 0u)
      << st.error().message();
  EXPECT_TRUE(stdfs::exists(crush("a-first")));
  // Skills are deployed in the order of their names and the first failure ends the run. Copies
  // made before it stay; there is no rollback.
  EXPECT_FALSE(stdfs::exists(crush("c-third")));
  stdfs::remove(home() / ".claude");
}

// ---- dependencies ----

TEST_F(SkillsTest, DependencyChecks) {
  t::TempDir bin;
  t::WriteScript(bin.path() / "mytool", "exit 0");
  // A program is looked up by its exact name, so this file does not answer for "node".
  t::WriteFile(bin.path() / "node.exe", "");
  stdfs::create_directories(bin.path() / "adir");
  // These two lie outside the PATH set below and can be found only because ~/.local/bin and
  // ~/go/bin are searched as well.
  t::WriteScript(home() / ".local/bin/localtool", "exit 0");
  t::WriteScript(home() / "go/bin/gotool", "exit 0");
  // The first entry does not exist, so the lookup has to pass over it and go on to the next.
  t::ScopedPath path("/nonexistent:" + bin.str());
  // Returns the missing ones as "type:name", in the order they are declared.
  auto missingOf = [](std::vector<SkillDependency> deps) {
    Skill s = basic("d");
    s.Dependencies = std::move(deps);
    std::vector<std::string> names;
    for (const auto& d : CheckDependencies(s)) names.push_back(d.Type + ":" + d.Name);
    return names;
  };
  using V = std::vector<std::string>;
  // What is left out of the answer matters as much as what is in it: the version "9.9" is not
  // checked, and entries of an empty or unknown type are not reported. A folder is no program, and
  // a name with a slash is not resolved. The server is missing because no Crush configuration
  // exists yet.
  EXPECT_EQ(missingOf({{"tool", "mytool", "", false},
                       {"lsp", "localtool", "", false},
                       {"runtime", "gotool", "9.9", true},
                       {"tool", "node", "", false},
                       {"tool", "adir", "", false},
                       {"tool", "../bin/mytool", "", false},
                       {"", "anything", "", false},
                       {"npm", "anything", "", false},
                       {"mcp_server", "memory", "", true}}),
            (V{"tool:node", "tool:adir", "tool:../bin/mytool", "mcp_server:memory"}));
  auto found = lookPath("mytool");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (bin.path() / "mytool").string());
  EXPECT_EQ(lookPath("node").error().message(), "node not found");

  struct McpCase {
    const char* config;  // nullptr: no file
    bool present;
  } mcp[] = {{nullptr, false},
             {"not json", false},
             {R"([])", false},
             {R"({"mcps": []})", false},
             {R"({"mcp": {"memory": {}}})", false},
             {R"({"mcps": {"other": {}}})", false},
             {R"({"mcps": {"memory": {"command": "x"}}})", true}};
  // A configuration that is absent, not JSON or of the wrong shape means the server is missing,
  // not that the check fails. Only an entry under the exact key "mcps" counts; {"mcp": {"memory":
  // {}}} does not.
  for (const auto& c : mcp) {
    // Removed each time so that the case without a file does not read the one before it.
    stdfs::remove(home() / ".config/crush/crush.json");
    if (c.config) t::WriteFile(home() / ".config/crush/crush.json", c.config);
    EXPECT_EQ(missingOf({{"mcp_server", "memory", "", false}}).empty(), c.present)
        << (c.config ? c.config : "(none)");
  }
}

// ---- export and import ----

TEST_F(SkillsTest, ExportImportRoundTrip) {
  Skill s{.Name = "round-trip",
          .Description = "Checks: everything",
          .Content = "# Title\n\nBody text.",
          .Author = "someone",
          .Version = "2.0.1",
          .Tags = {"go", "a, b"},
          .Target = "crush",
          .Dependencies = {{"tool", "git", "2.0", true}, {"lsp", "gopls", "", false}},
          .Languages = {"go"},
          .Category = "review"};
  ASSERT_TRUE(Create(s));
  // The exports folder does not exist yet. Export makes it, as it is the last folder of the path.
  std::string out = (home() / "exports/round-trip.md").string();
  ASSERT_TRUE(Export("round-trip", out));
  EXPECT_EQ(t::ReadFile(out), renderSkill(s));
  auto back = Import(out);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->Name, s.Name);
  EXPECT_EQ(back->Description, s.Description);
  EXPECT_EQ(back->Content, s.Content);
  EXPECT_EQ(back->Author, s.Author);
  EXPECT_EQ(back->Version, s.Version);
  EXPECT_EQ(back->Tags, s.Tags);
  EXPECT_EQ(back->Target, s.Target);
  EXPECT_EQ(back->Languages, s.Languages);
  EXPECT_EQ(back->Category, s.Category);
  ASSERT_EQ(back->Dependencies.size(), 2u);
  // The version "2.0" is set in the source record but has no place in the rendered form, so it
  // cannot come back.
  EXPECT_EQ(back->Dependencies[0], (SkillDependency{"tool", "git", "", true}));  // no version
  EXPECT_EQ(back->Dependencies[1], (SkillDependency{"lsp", "gopls", "", false}));
  // Import writes nothing.
  ASSERT_TRUE(Delete("round-trip"));
  // The store copy was deleted just before, so a folder found there now could only be Import's
  // doing.
  ASSERT_TRUE(Import(out));
  EXPECT_FALSE(stdfs::exists(store() / "round-trip"));

  auto missing = Export("nope", out);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "skill 'nope' not found");
}

// An export goes only where nothing of the user's would be lost: over nothing, or over an
// earlier skill file (kept as .bak), never over another file or through a link.
TEST_F(SkillsTest, ExportNeverReplacesTheUsersFiles) {
  ASSERT_TRUE(Create(basic("exp")));
  // Rendered from what the store gives back, since that is the record Export works from.
  const std::string fresh = renderSkill(*Get("exp"));
  // Passes as an earlier export of the same skill and differs from the fresh one, so it has to be
  // replaced and its text kept.
  const std::string earlier = renderSkill(Skill{.Name = "exp", .Description = "v1", .Content = "old"});
  t::TempDir dir;
  const stdfs::path out = dir.path() / "exp.md";
  const stdfs::path bak = dir.path() / "exp.md.bak";
  const stdfs::path elsewhere = dir.path() / "elsewhere";
  struct Case {
    const char* what;
    std::function<void()> arrange;
    // Also the expected success of the call: in this table Export either writes or fails with a
    // conflict.
    bool written;       // out holds the fresh export afterwards
    std::string inBak;  // "" for no backup file
  } cases[] = {
      {"nothing there", [] {}, true, ""},
      {"an earlier export", [&] { t::WriteFile(out, earlier); }, true, earlier},
      {"the same text", [&] { t::WriteFile(out, fresh); }, true, ""},
      {"a shell file", [&] { t::WriteFile(out, "export PATH=$HOME/bin:$PATH\n"); }, false, ""},
      {"a front matter that is no skill's",
       [&] { t::WriteFile(out, "---\ntitle: post\n---\ntext\n"); }, false, ""},
      {"a link to a file",
       [&] {
         t::WriteFile(elsewhere, earlier);
         stdfs::create_symlink(elsewhere, out);
       },
       false, ""},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(out.c_str(), 0600), 0); }, false, ""},
      {"a folder", [&] { stdfs::create_directory(out); }, false, ""},
      {"an earlier export and a user's file as its backup",
       [&] {
         t::WriteFile(out, earlier);
         t::WriteFile(bak, "my notes");
       },
       false, "my notes"},
      {"an earlier export and a link as its backup",
       [&] {
         t::WriteFile(out, earlier);
         t::WriteFile(elsewhere, "theirs");
         stdfs::create_symlink(elsewhere, bak);
       },
       false, "theirs"},
  };
  // Two rows decide what a backup costs. An identical file needs none, as nothing would be lost.
  // An occupied .bak that is the user's own, or a link, stops the export altogether, so the
  // earlier text stays in place rather than overwriting the notes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // remove_all deals with files, folders, FIFOs and links alike, and takes a link without its
    // target.
    for (const auto& p : {out, bak, elsewhere}) stdfs::remove_all(p);
    c.arrange();
    // Noted before the call and without following links, so a link replaced by a regular file
    // would be noticed afterwards.
    const auto kind = stdfs::symlink_status(out).type();
    // Only a regular file is read. Opening a FIFO that has no writer would block the test.
    const std::string before = stdfs::is_regular_file(stdfs::symlink_status(out)) ? t::ReadFile(out) : "";
    auto st = Export("exp", out.string());
    EXPECT_EQ(static_cast<bool>(st), c.written) << (st ? "" : st.error().message());
    if (c.written) {
      EXPECT_EQ(t::ReadFile(out), fresh);
    } else {
      EXPECT_EQ(st.error().kind(), ErrorKind::kConflict) << st.error().message();
      EXPECT_EQ(stdfs::symlink_status(out).type(), kind);
      if (kind == stdfs::file_type::regular) {
        EXPECT_EQ(t::ReadFile(out), before);
      }
    }
    // For rows without a backup the path does not exist, and the read is expected to give "".
    EXPECT_EQ(t::ReadFile(bak), c.inBak);
    // The earlier text or "theirs" behind the link must still not be the fresh export, which it
    // would be had the write gone through the link.
    if (stdfs::exists(elsewhere) && std::string(c.what).find("link") != std::string::npos) {
      EXPECT_NE(t::ReadFile(elsewhere), fresh) << "written through a link";
    }
  }
}

// Of the export path's folders only the last may be made: a path that is wrong higher up
// does not scatter folders about.
TEST_F(SkillsTest, ExportMakesAtMostTheLastFolder) {
  ASSERT_TRUE(Create(basic("exp")));
  t::TempDir dir;
  // Two folders are missing here, a and b. Export refuses and must not have made a on the way.
  auto deep = Export("exp", (dir.path() / "a/b/exp.md").string());
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().kind(), ErrorKind::kInvalid);
  EXPECT_FALSE(stdfs::exists(dir.path() / "a"));
  // Now a is the only folder missing, and it is the last one, so it is made.
  ASSERT_TRUE(Export("exp", (dir.path() / "a/exp.md").string()));
  EXPECT_TRUE(stdfs::is_regular_file(dir.path() / "a/exp.md"));
  // A linked folder is a place the user chose.
  t::TempDir real;
  // Links are judged differently by position: one as the folder is followed, whereas one as the
  // file itself is refused with a conflict.
  stdfs::create_symlink(real.path(), dir.path() / "linked");
  ASSERT_TRUE(Export("exp", (dir.path() / "linked/exp.md").string()));
  EXPECT_TRUE(stdfs::is_regular_file(real.path() / "exp.md"));
  // exp.md was exported above as a file, so it cannot serve as a folder. The path is at fault,
  // hence kInvalid and not a conflict.
  auto file = Export("exp", (dir.path() / "a/exp.md/x.md").string());
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().kind(), ErrorKind::kInvalid);
}

// The store copy and the deployed copies follow the same rules: an earlier copy is kept as
// SKILL.md.bak, and a link or a file of the user's in a copy's place stops the write.
TEST_F(SkillsTest, SkillWritesKeepWhatTheyReplace) {
  ASSERT_TRUE(Create(basic("s", "claude")));
  const std::string first = renderSkill(basic("s", "claude"));
  Skill next = basic("s", "claude");
  next.Content = "# New body";
  // The second Create finds a file in both places, the store and Claude's folder, and has to leave
  // a backup beside each.
  ASSERT_TRUE(Create(next));
  EXPECT_EQ(t::ReadFile(store() / "s/SKILL.md"), renderSkill(next));
  EXPECT_EQ(t::ReadFile(store() / "s/SKILL.md.bak"), first);
  EXPECT_EQ(t::ReadFile(claude("s")), renderSkill(next));
  EXPECT_EQ(t::ReadFile(claude("s").string() + ".bak"), first);
  // A store copy without a front matter is still a skill: replaced, and kept.
  put("plain", "just text");
  // The store is more lenient than the agents' folders: text without a front matter is replaced
  // here, while the same kind of text as a deployed copy makes Deploy refuse, as the last case
  // below shows.
  ASSERT_TRUE(Create(basic("plain")));
  EXPECT_EQ(t::ReadFile(store() / "plain/SKILL.md.bak"), "just text");

  t::TempDir outside;
  // A valid skill file, so a refusal can only be due to the link that leads to it and not to its
  // content.
  auto theirs = t::WriteFile(outside.path() / "SKILL.md", "---\nname: s\ndescription: mine\n---\nx\n");
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string error;  // the start of the refusal
    std::string why;    // and what it says
  } cases[] = {
      {"a link as the copy",
       [&] {
         stdfs::remove(claude("s"));
         stdfs::create_symlink(theirs, claude("s"));
       },
       "write claude skill: ", "is a symbolic link"},
      {"a link as the skill's folder",
       [&] {
         // The real folder goes and a link to the outside one takes its place. SKILL.md then
         // resolves to the user's file through a linked parent, which a check of the file alone
         // would miss.
         stdfs::remove_all(claude("s").parent_path());
         stdfs::create_directory_symlink(outside.path(), claude("s").parent_path());
       },
       "create skill dir: ", "is a symbolic link"},
      {"the user's own file as the copy",
       [&] {
         // At this point the skill's folder is the link from the case before. remove_all drops the
         // link and leaves the outside folder alone, and WriteFile then makes a real one.
         stdfs::remove_all(claude("s").parent_path());
         t::WriteFile(claude("s"), "my own instructions");
       },
       "write claude skill: ", "is not a skill file"},
  };
  // The cases build on each other without a reset, and each arrange step first clears what the
  // last one left.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    // Read through any link, so for the first two cases this is the user's own text.
    const std::string before = t::ReadFile(claude("s"));
    auto st = Deploy(next);
    ASSERT_FALSE(st);
    // The same refusal is a conflict when Export meets it; from Deploy it is an internal error
    // that starts with the failed step.
    EXPECT_EQ(st.error().kind(), ErrorKind::kInternal);
    EXPECT_EQ(st.error().message().rfind(c.error, 0), 0u) << st.error().message();
    EXPECT_NE(st.error().message().find(c.why), std::string::npos) << st.error().message();
    EXPECT_EQ(t::ReadFile(claude("s")), before);
    EXPECT_EQ(t::ReadFile(theirs), "---\nname: s\ndescription: mine\n---\nx\n");
  }
}

// A new skill's folder appears whole or not at all: a write cut short leaves only a staging
// folder, which List does not show and the start-up repair removes.
TEST_F(SkillsTest, ANewSkillFolderAppearsWhole) {
  // The write is meant to kill the process that makes it, so it happens in a child and the parent
  // looks at what was left behind.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Store folders exist already, so the first data written is the skill's file.
    stdfs::create_directories(store());
    // By default this signal ends the process. If it were ignored, the write would fail with an
    // error instead, and Create would have the chance to clean up after itself.
    signal(SIGXFSZ, SIG_DFL);
    struct rlimit small {
      8, 8
    };
    // No file may grow past 8 bytes. The rendered skill is longer, so writing it runs into the
    // limit partway through.
    setrlimit(RLIMIT_FSIZE, &small);
    (void)Create(basic("cut"));
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A normal exit would mean that Create returned, whether it succeeded or failed, and the
  // interruption under test did not happen.
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_FALSE(stdfs::exists(store() / "cut"));
  auto list = List();
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  std::vector<std::string> left;
  for (const auto& e : stdfs::directory_iterator(store())) left.push_back(e.path().filename());
  ASSERT_EQ(left.size(), 1u);
  // The leading dot keeps the staging folder from being a good skill name, which is why the list
  // above was empty while this folder was there.
  EXPECT_EQ(left[0].rfind(".cut.stage-", 0), 0u) << left[0];
  // An age of zero makes the folder just left behind old enough; a longer one would spare it as a
  // write that may still be going on.
  EXPECT_EQ(RepairFolders(std::chrono::seconds(0)), 1u);
  EXPECT_TRUE(stdfs::is_empty(store()));
  // A complete write leaves nothing beside the folder.
  ASSERT_TRUE(Create(basic("whole")));
  left.clear();
  for (const auto& e : stdfs::directory_iterator(store())) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"whole"});
}

TEST_F(SkillsTest, RepairRemovesStagedAndEmptyFoldersOnly) {
  // Creates the folder and hands its path back, so the table can make its entries as it names
  // them. Entries with a file inside use parent_path of the written file for the same purpose.
  auto dir = [](const stdfs::path& p) {
    stdfs::create_directories(p);
    return p;
  };
  t::TempDir outside;
  const stdfs::path crushDir = home() / ".config/crush/skills";
  const stdfs::path claudeDir = home() / ".claude/skills";
  struct Entry {
    stdfs::path path;
    bool old;  // last changed two minutes ago
    bool removed;
  } entries[] = {
      {dir(store() / ".a.stage-Ab12Cd"), true, true},
      {t::WriteFile(store() / ".d.stage-Full01/SKILL.md", "x").parent_path(), true, true},
      {dir(store() / "empty"), true, true},
      {dir(crushDir / "empty-copy"), true, true},
      {dir(claudeDir / ".b.stage-Zz9Yy8"), true, true},
      {dir(store() / "fresh-empty"), false, false},  // a write may be under way
      {t::WriteFile(store() / "full/SKILL.md", "x").parent_path(), true, false},
      {t::WriteFile(store() / "notes/notes.txt", "mine").parent_path(), true, false},
      {t::WriteFile(store() / ".c.stage-File01", "a file, not a folder"), true, false},
      {dir(store() / ".hidden"), true, false},  // not a skill's name
  };
  // A link to an empty folder, to show that an entry which merely leads to something empty is
  // kept.
  stdfs::create_directory_symlink(outside.path(), claudeDir / "linked");
  for (const auto& e : entries) {
    // The times are set after the whole table is built, since putting a file into a folder renews
    // the folder's own time. Two minutes is safely past the 60 seconds asked for below.
    if (e.old) stdfs::last_write_time(e.path, stdfs::file_time_type::clock::now() - std::chrono::minutes(2));
  }
  // Three in the store and one in each agent's folder. A staging folder goes even with a file in
  // it, while under an ordinary name only an empty one does.
  EXPECT_EQ(RepairFolders(std::chrono::seconds(60)), 5u);
  for (const auto& e : entries) {
    EXPECT_EQ(stdfs::exists(stdfs::symlink_status(e.path)), !e.removed) << e.path;
  }
  EXPECT_TRUE(stdfs::is_symlink(claudeDir / "linked"));
  EXPECT_TRUE(stdfs::exists(outside.path()));
}

// A deployed copy that is not what deploying the store copy would write now is out of date.
TEST_F(SkillsTest, DeploymentTellsACopyOutOfDate) {
  // Lists the store afresh on each call, so a change made between two calls is seen. A name that
  // is not listed gives the default Deployment.
  auto stateOf = [](const std::string& name) {
    auto list = List();
    for (const auto& s : *list) {
      if (s.Name == name) return DeploymentOf(s);
    }
    return Deployment{};
  };
  ASSERT_TRUE(Create(basic("d", "both")));
  ASSERT_TRUE(Create(basic("nowhere")));
  EXPECT_TRUE(stateOf("d").Deployed);
  EXPECT_FALSE(stateOf("d").OutOfDate);
  EXPECT_FALSE(stateOf("nowhere").Deployed);
  // The store copy changed after the deployment (a deployment cut short, or a hand edit).
  Skill changed = basic("d", "both");
  changed.Content = "# Changed";
  // Changes the store copy behind the deployment's back: the copies exist but hold the old body.
  put("d", renderSkill(changed));
  EXPECT_TRUE(stateOf("d").Deployed);
  EXPECT_TRUE(stateOf("d").OutOfDate);
  ASSERT_TRUE(Deploy(*Get("d")));
  EXPECT_FALSE(stateOf("d").OutOfDate);
  // One copy edited in place is enough.
  t::WriteFile(claude("d"), t::ReadFile(claude("d")) + "extra\n");
  // Crush's copy still matches, so one differing copy among two makes the skill out of date.
  EXPECT_TRUE(stateOf("d").OutOfDate);
  // A store copy written by hand is compared as deploying it would write it.
  stdfs::remove_all(home() / ".claude");
  // The extra spaces and blank lines vanish when the file is parsed and rendered, so the copies
  // differ from this text byte for byte. Comparing raw files would call the skill out of date
  // right after deploying it.
  put("d", "---\nname: d\ndescription:   does things\ntarget: both\n---\n\n\n# Body\n\n");
  ASSERT_TRUE(Deploy(*Get("d")));
  EXPECT_FALSE(stateOf("d").OutOfDate);
}

TEST_F(SkillsTest, ImportNamesAndRefusals) {
  t::TempDir dir;
  // Has no name, so the name has to come from the path: notes.md gives "notes", while SKILL.md,
  // which every skill shares, gives its folder's name, "review".
  const std::string body = "---\ndescription: d\n---\nbody\n";
  struct Case {
    std::string file;     // relative to dir
    std::string content;  // empty: do not write
    std::string name;     // expected name; empty when the import fails
    std::string error;    // start of the error text
  } cases[] = {
      {"review/SKILL.md", body, "review", ""},
      {"notes.md", body, "notes", ""},
      {"plain", body, "plain", ""},
      {"named.md", "---\nname: other\ndescription: d\n---\nb", "other", ""},
      {"Upper.md", body, "", "validation failed: [name: name must be lowercase"},
      {"nodesc.md", "---\nname: x\n---\nb", "", "validation failed: [description: description is required]"},
      {"missing.md", "", "", "read export file: open "},
      {"big.md", "---\nname: big\ndescription: d\n---\n" + std::string(kMaxSkillFile, 'x'), "",
       "read export file: "},
      {"bin.md", withBytes("---\nname: b\ndescription: d\n---\n\0\xff"), "", "read export file: "},
      {"open.md", "---\nname: x\ndescription: d\nbody", "", "read export file: "},
      {"bad.md", "---\nname: x\ndescription: [oops\n---\nbody", "", "read export file: "},
      {"types.md", "---\nname: x\ndescription: d\ntags: {a: b}\n---\nbody", "", "read export file: "},
  };
  // A name in the front matter wins over the path. One taken from the path is validated like any
  // other, so Upper.md is refused for its capital letter.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto path = dir.path() / c.file;
    // The row without content stands for a file that does not exist, so nothing is written for it.
    if (!c.content.empty()) t::WriteFile(path, c.content);
    auto s = Import(path.string());
    if (c.error.empty()) {
      ASSERT_TRUE(s) << s.error().message();
      EXPECT_EQ(s->Name, c.name);
    } else {
      ASSERT_FALSE(s);
      // The prefix tells two stages apart: "read export file" when the text cannot be read or
      // parsed, "validation failed" when it parsed into a skill that breaks a rule.
      EXPECT_EQ(s.error().message().rfind(c.error, 0), 0u) << s.error().message();
    }
  }
  // The refusals say what is wrong.
  EXPECT_NE(Import((dir.path() / "big.md").string()).error().message().find("larger than 1 MiB"),
            std::string::npos);
  EXPECT_NE(Import((dir.path() / "bin.md").string()).error().message().find("not a text file"),
            std::string::npos);
  EXPECT_NE(Import((dir.path() / "open.md").string()).error().message().find("not closed"),
            std::string::npos);
  EXPECT_NE(Import(dir.str()).error().message().find("not a regular file"), std::string::npos);
  // Nobody writes to this FIFO, so an ordinary open for reading would hang. The kind of file has
  // to be found out without waiting on it.
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  EXPECT_NE(Import((dir.path() / "fifo").string()).error().message().find("not a regular file"),
            std::string::npos);
}

// ---- dry run ----

TEST_F(SkillsTest, DryRun) {
  t::TempDir bin;
  t::WriteScript(bin.path() / "present", "exit 0");
  // The search path holds this one folder, so absent-a and absent-b cannot turn up among the
  // programs of the machine.
  t::ScopedPath path(bin.str());
  auto tagged = [](std::string name, std::vector<std::string> tags) {
    Skill s = basic(std::move(name));
    s.Tags = std::move(tags);
    return s;
  };
  put("go", renderSkill(tagged("go", {"go"})));
  put("py", renderSkill(tagged("py", {"python"})));
  put("untagged", renderSkill(tagged("untagged", {})));
  // The body is only spaces, which parsing trims away, leaving the content empty.
  put("empty", "---\nname: empty\ndescription: d\n---\n   \n");
  Skill deps = tagged("deps", {});
  // One dependency is there and two are not. The message names both, in this order, and drops
  // neither for being optional.
  deps.Dependencies = {{"tool", "present", "", false}, {"tool", "absent-a", "", false},
                       {"runtime", "absent-b", "", true}};
  put("deps", renderSkill(deps));
  Skill ok = tagged("deps-ok", {"go"});
  ok.Dependencies = {{"tool", "present", "", true}};
  put("deps-ok", renderSkill(ok));

  struct Case {
    std::string name, task;
    bool passed;
    std::string message;
  } cases[] = {
      {"go", "Write a Go linter", true, "skill validated successfully"},
      {"py", "Write a Go linter", true, "skill loaded but sample task does not match skill tags"},
      {"py", "", true, "skill validated successfully"},
      {"untagged", "anything", true, "skill validated successfully"},
      {"empty", "", false, "skill has no content"},
      {"deps", "", false, "missing dependencies: absent-a, absent-b"},
      {"deps-ok", "GO!", true, "skill validated successfully"},
      {"nope", "", false, "skill not found: skill 'nope' not found"},
  };
  // A task that fits none of the tags changes the message but still passes. The comparison happens
  // only with both a task and tags, so an empty task or an untagged skill gets the plain success
  // text. Case and punctuation do not matter: "GO!" matches the tag go.
  for (const auto& c : cases) {
    auto r = DryRun(c.name, c.task);
    // The name asked for is echoed back even when no such skill exists.
    EXPECT_EQ(r.Name, c.name);
    EXPECT_EQ(r.Passed, c.passed) << c.name << " / " << c.task;
    EXPECT_EQ(r.Message, c.message) << c.name << " / " << c.task;
  }
}

}  // namespace
}  // namespace orvex::skills
