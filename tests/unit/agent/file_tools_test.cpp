#include <fcntl.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "agent/glob.h"
#include "agent/tools.h"
#include "support/temp_home.h"

namespace orvex::agent {
namespace {

namespace sfs = std::filesystem;
using orvex::testing::TempDir;
using orvex::testing::TempHome;
using orvex::testing::WriteFile;

ToolResponse call(Result<ToolDefinition> (*make)(), const json::Json& args) {
  auto def = make();
  EXPECT_TRUE(def);
  return def->Execute({}, {"", def->Name, json::Raw{args.dump()}});
}

// Changes the working directory for the life of the object.
class Chdir {
 public:
  explicit Chdir(const sfs::path& dir) : old_(sfs::current_path()) { sfs::current_path(dir); }
  ~Chdir() { sfs::current_path(old_); }

 private:
  sfs::path old_;
};

std::string numbered(int from, std::vector<std::string> lines) {
  std::string out;
  for (const auto& l : lines) out += fmt::format("{:6d}\t{}\n", from++, l);
  return out;
}

TEST(ExpandHomeTest, Table) {
  std::string home = TempHome().string();
  struct Case {
    const char* in;
    std::string want;
  } cases[] = {
      {"", ""},
      {"~", home},
      {"~/", home},
      {"~/a/b.txt", home + "/a/b.txt"},
      {"~/a/../b", home + "/b"},
      {"~x/y", "~x/y"},
      {"~\\x", "~\\x"},
      {"/abs/~/p", "/abs/~/p"},
      {"rel/path", "rel/path"},
  };
  for (const auto& c : cases) EXPECT_EQ(expandHome(c.in), c.want) << c.in;
}

TEST(ReadFileTest, OutputForms) {
  TempDir d;
  auto three = WriteFile(d.path() / "three.txt", "a\nb\nc\n").string();
  auto crlf = WriteFile(d.path() / "crlf.txt", "x\r\ny").string();
  auto empty = WriteFile(d.path() / "empty.txt", "").string();
  std::string ten;
  for (int i = 1; i <= 10; ++i) ten += "l" + std::to_string(i) + "\n";
  auto tenPath = WriteFile(d.path() / "ten.txt", ten).string();
  std::string many;
  for (int i = 1; i <= 2500; ++i) many += std::to_string(i) + "\n";
  auto manyPath = WriteFile(d.path() / "many.txt", many).string();

  struct Case {
    const char* name;
    json::Json args;
    std::string want;
  } cases[] = {
      {"final newline gives an empty last line",
       {{"path", three}},
       numbered(1, {"a", "b", "c", ""})},
      {"carriage return stays", {{"path", crlf}}, numbered(1, {"x\r", "y"})},
      {"empty file is one empty line", {{"path", empty}}, numbered(1, {""})},
      {"offset past the end", {{"path", tenPath}, {"offset", 5000}}, ""},
      {"offset at the last line", {{"path", tenPath}, {"offset", 10}}, numbered(11, {""})},
      {"negative offset",
       {{"path", tenPath}, {"offset", -3}, {"limit", 2}},
       numbered(1, {"l1", "l2"})},
      {"offset and limit",
       {{"path", tenPath}, {"offset", 3}, {"limit", 2}},
       numbered(4, {"l4", "l5"})},
      {"limit one", {{"path", tenPath}, {"limit", 1}}, numbered(1, {"l1"})},
  };
  for (const auto& c : cases) {
    ToolResponse r = call(NewReadFileTool, c.args);
    EXPECT_FALSE(r.IsError) << c.name << ": " << r.Content;
    EXPECT_EQ(r.Content, c.want) << c.name;
    EXPECT_TRUE(r.Meta.empty());
  }

  // Count: 1..2000 as asked, anything else 2000.
  struct Limit {
    int limit;
    int lines;
  } limits[] = {{5000, 2000}, {0, 2000}, {-1, 2000}, {2000, 2000}, {1999, 1999}};
  for (const auto& l : limits) {
    ToolResponse r = call(NewReadFileTool, {{"path", manyPath}, {"limit", l.limit}});
    EXPECT_EQ(std::count(r.Content.begin(), r.Content.end(), '\n'), l.lines) << l.limit;
    EXPECT_TRUE(r.Content.starts_with("     1\t1\n")) << l.limit;
  }
}

TEST(ReadFileTest, WideLineNumbersAndHomePaths) {
  // Numbers beyond six digits are written whole.
  WriteFile(TempHome() / "wide.txt", std::string(1000002, '\n'));
  ToolResponse r =
      call(NewReadFileTool, {{"path", "~/wide.txt"}, {"offset", 999998}, {"limit", 3}});
  EXPECT_EQ(r.Content, "999999\t\n1000000\t\n1000001\t\n");
  sfs::remove(TempHome() / "wide.txt");
}

TEST(ReadFileTest, StopsReadingOnceTheLinesAreRead) {
  // A pipe whose writer stays open: reading to the end would never finish.
  TempDir d;
  std::string fifo = (d.path() / "pipe").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::atomic<bool> done{false}, closed{false};
  std::thread writer([&] {
    int fd = ::open(fifo.c_str(), O_WRONLY);
    if (fd < 0) return;
    (void)!::write(fd, "one\ntwo\nthree\n", 14);
    for (int i = 0; i < 100 && !done; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    closed = true;
    ::close(fd);
  });
  ToolResponse r = call(NewReadFileTool, {{"path", fifo}, {"limit", 2}});
  bool beforeEof = !closed;
  done = true;
  writer.join();
  EXPECT_EQ(r.Content, numbered(1, {"one", "two"}));
  EXPECT_TRUE(beforeEof);
}

TEST(ReadFileTest, Errors) {
  TempDir d;
  auto bin = WriteFile(d.path() / "bin.dat", std::string("ELF\0\1\2text\n", 11)).string();
  struct Case {
    json::Json args;
    std::string prefix;
  } cases[] = {
      {json::Json::object(), "path is required"},
      {{{"path", ""}}, "path is required"},
      {{{"path", (d.path() / "missing").string()}},
       "read error: open " + (d.path() / "missing").string() + ": no such file or directory"},
      {{{"path", d.str()}}, "read error: read " + d.str() + ": is a directory"},
      {{{"path", bin}}, "read error: " + bin + ": binary file"},
      {{{"path", 5}}, "invalid arguments: "},
  };
  for (const auto& c : cases) {
    ToolResponse r = call(NewReadFileTool, c.args);
    EXPECT_TRUE(r.IsError) << c.args.dump();
    EXPECT_TRUE(r.Content.starts_with(c.prefix)) << c.args.dump() << " -> " << r.Content;
  }
  if (::geteuid() != 0) {  // root reads anything
    auto locked = WriteFile(d.path() / "locked.txt", "secret\n");
    sfs::permissions(locked, sfs::perms::none);
    ToolResponse r = call(NewReadFileTool, {{"path", locked.string()}});
    EXPECT_EQ(r.Content, "read error: open " + locked.string() + ": permission denied");
  }
}

// root/ a.txt  b/{c.txt d/{e.txt f/{g/{h/{i.txt}}}}}  link -> b  .git/x  .env
class TreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(root() / "a.txt", "");
    WriteFile(root() / "b" / "c.txt", "");
    WriteFile(root() / "b" / "d" / "e.txt", "");
    WriteFile(root() / "b" / "d" / "f" / "g" / "h" / "i.txt", "");
    WriteFile(root() / ".git" / "x", "");
    WriteFile(root() / ".env", "");
    sfs::create_directory_symlink(root() / "b", root() / "link");
  }
  sfs::path root() const { return dir_.path(); }
  TempDir dir_;
};

TEST_F(TreeTest, ListFiles) {
  std::string two = "a.txt\nb/\n  c.txt\n  d/\nlink\n";
  std::string four = "a.txt\nb/\n  c.txt\n  d/\n    e.txt\n    f/\n      g/\nlink\n";
  struct Case {
    json::Json args;
    std::string want;
  } cases[] = {
      {{{"path", root().string()}}, two},
      {{{"path", root().string()}, {"depth", 0}}, two},
      {{{"path", root().string()}, {"depth", -2}}, two},
      {{{"path", root().string()}, {"depth", 2}},
       "a.txt\nb/\n  c.txt\n  d/\n    e.txt\n    f/\nlink\n"},
      {{{"path", root().string()}, {"depth", 9}}, four},
      {{{"path", (root() / "a.txt").string()}}, (root() / "a.txt").string() + "\n"},
      {{{"path", (root() / ".git").string()}}, "x\n"},
  };
  for (const auto& c : cases) {
    ToolResponse r = call(NewListFilesTool, c.args);
    EXPECT_FALSE(r.IsError) << c.args.dump() << r.Content;
    EXPECT_EQ(r.Content, c.want) << c.args.dump();
  }
}

TEST_F(TreeTest, ListFilesEdges) {
  TempDir dots;
  WriteFile(dots.path() / ".git" / "HEAD", "");
  WriteFile(dots.path() / ".env", "");
  EXPECT_EQ(call(NewListFilesTool, {{"path", dots.str()}}), (ToolResponse{"", false, {}}));

  // No path: the user's home.
  WriteFile(TempHome() / "in_home.txt", "");
  EXPECT_EQ(call(NewListFilesTool, json::Json::object()).Content, "in_home.txt\n");
  EXPECT_EQ(call(NewListFilesTool, {{"path", "~"}}).Content, "in_home.txt\n");

  std::string missing = (root() / "nope").string();
  EXPECT_EQ(
      call(NewListFilesTool, {{"path", missing}}),
      (ToolResponse{"list error: stat " + missing + ": no such file or directory", true, {}}));

  if (::geteuid() != 0) {
    // An unreadable subdirectory keeps its own line only.
    sfs::permissions(root() / "b" / "d", sfs::perms::none);
    EXPECT_EQ(call(NewListFilesTool, {{"path", root().string()}, {"depth", 3}}).Content,
              "a.txt\nb/\n  c.txt\n  d/\nlink\n");
    sfs::permissions(root() / "b" / "d", sfs::perms::owner_all);
  }
}

TEST(SearchFilesTest, Patterns) {
  TempDir d;
  for (const char* f : {"x.go", "y.go", "z.txt", ".hidden.go", "a*b", "aXb", "sub/a.go", "sub/b.go",
                        "sub/.h.go", "sub/deep/c.go"}) {
    WriteFile(d.path() / f, "");
  }
  std::string p = d.str() + "/";
  struct Case {
    const char* pattern;
    std::string want;
  } cases[] = {
      {"*.go", p + ".hidden.go\n" + p + "x.go\n" + p + "y.go\n"},
      {"**/*.go", p + "sub/.h.go\n" + p + "sub/a.go\n" + p + "sub/b.go\n"},
      {"?.go", p + "x.go\n" + p + "y.go\n"},
      {"[xz].*", p + "x.go\n" + p + "z.txt\n"},
      {"[^x].go", p + "y.go\n"},
      {"[a-x].go", p + "x.go\n"},
      {"a\\*b", p + "a*b\n"},
      {"a?b", p + "a*b\n" + p + "aXb\n"},
      {"z.txt", p + "z.txt\n"},
      {"sub/../z.txt", p + "z.txt\n"},
      {"*/deep", p + "sub/deep\n"},
      {"nothing*", "No files found matching pattern."},
      {"missing.txt", "No files found matching pattern."},
  };
  for (const auto& c : cases) {
    ToolResponse r = call(NewSearchFilesTool, {{"pattern", c.pattern}, {"path", d.str()}});
    EXPECT_FALSE(r.IsError) << c.pattern << ": " << r.Content;
    EXPECT_EQ(r.Content, c.want) << c.pattern;
  }

  // Default directory is the working directory; results are relative to it.
  Chdir cd(d.path());
  EXPECT_EQ(call(NewSearchFilesTool, {{"pattern", "sub/?.go"}}).Content, "sub/a.go\nsub/b.go\n");
}

TEST(SearchFilesTest, Errors) {
  struct Case {
    json::Json args;
    std::string want;
  } cases[] = {
      {json::Json::object(), "pattern is required"},
      {{{"pattern", "["}}, "glob error: syntax error in pattern"},
      {{{"pattern", "a[b"}}, "glob error: syntax error in pattern"},
      {{{"pattern", "[]"}}, "glob error: syntax error in pattern"},
      {{{"pattern", "x\\"}}, "glob error: syntax error in pattern"},
      {{{"pattern", "zzz[-]"}}, "glob error: syntax error in pattern"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(NewSearchFilesTool, c.args), (ToolResponse{c.want, true, {}})) << c.args.dump();
  }
}

TEST(SearchFilesTest, FirstHundredInNameOrder) {
  TempDir d;
  for (int i = 0; i < 150; ++i) WriteFile(d.path() / fmt::format("f{:03d}.log", 149 - i), "");
  ToolResponse r = call(NewSearchFilesTool, {{"pattern", "*.log"}, {"path", d.str()}});
  std::string want;
  for (int i = 0; i < 100; ++i) want += d.str() + fmt::format("/f{:03d}.log\n", i);
  EXPECT_EQ(r.Content, want);
}

TEST(GlobTest, MatchTable) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
    bool bad;
  } cases[] = {
      {"abc", "abc", true, false},
      {"*", "abc", true, false},
      {"*c", "abc", true, false},
      {"a*", "a", true, false},
      {"a*/b", "abc/b", true, false},
      {"a*/b", "a/c/b", false, false},
      {"a*b*c*d*e*/f", "axbxcxdxe/f", true, false},
      {"a*b?c*x", "abxbbxdbxebxczzx", true, false},
      {"a*b?c*x", "abxbbxdbxebxczzy", false, false},
      {"ab[c]", "abc", true, false},
      {"ab[b-d]", "abc", true, false},
      {"ab[e-g]", "abc", false, false},
      {"ab[^c]", "abc", false, false},
      {"ab[^b-d]", "abc", false, false},
      {"ab[^e-g]", "abc", true, false},
      {"a\\*b", "a*b", true, false},
      {"a\\*b", "ab", false, false},
      {"a?b", "a☺b", true, false},
      {"a[^a]b", "a☺b", true, false},
      {"a???b", "a☺b", false, false},
      {"a[^a][^a][^a]b", "a☺b", false, false},
      {"[a-ζ]*", "α", true, false},
      {"*[a-ζ]", "A", false, false},
      {"a?b", "a/b", false, false},
      {"a*b", "a/b", false, false},
      {"[\\]a]", "]", true, false},
      {"[\\-]", "-", true, false},
      {"[x\\-]", "z", false, false},
      {"[\\-x]", "-", true, false},
      {"[]a]", "]", false, true},
      {"[-]", "-", false, true},
      {"[x-]", "x", false, true},
      {"[a-b-c]", "a", false, true},
      {"[", "a", false, true},
      {"[^", "a", false, true},
      {"a[", "a", false, true},
      {"*x", "xxx", true, false},
      {"[^bc", "a", false, true},
      {"a[", "ab", false, true},
      {"a*[", "abc", false, true},
      {"\\", "a", false, true},
  };
  for (const auto& c : cases) {
    auto r = matchGlob(c.pattern, c.name);
    if (c.bad) {
      EXPECT_FALSE(r) << c.pattern << " " << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.pattern << " " << c.name;
    EXPECT_EQ(*r, c.match) << c.pattern << " " << c.name;
  }
}

// ---- grep_content ----

std::string grep(const json::Json& args) {
  ToolResponse r = call(NewGrepContentTool, args);
  EXPECT_FALSE(r.IsError) << r.Content;
  return r.Content;
}

// What grep_content must print for one file: every line (lines end at "\n", a "\r" before
// it dropped, a last line without "\n" counted) matched on its own, at most 50, then the
// truncation line when one more matches. Patterns that do not compile are literal text.
std::string expectedLines(const std::string& path, const std::string& pattern,
                          const std::string& content) {
  RE2::Options o;
  o.set_log_errors(false);
  RE2 re(pattern, o);
  std::string out;
  int found = 0;
  size_t start = 0;
  for (int n = 1; start < content.size(); ++n) {
    size_t nl = content.find('\n', start);
    size_t end = nl == std::string::npos ? content.size() : nl;
    std::string line = content.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    bool m = re.ok() ? RE2::PartialMatch(line, re) : line.find(pattern) != std::string::npos;
    if (m) {
      if (found == 50) return out + "... [truncated, more matches exist]\n";
      ++found;
      out += path + ":" + std::to_string(n) + ": " + line + "\n";
    }
    start = end + 1;
  }
  return out;
}

TEST(GrepContentTest, MatchesEachLineOnItsOwn) {
  const std::string content =
      "foo bar\n"
      "  color\r\n"
      "colour\n"
      "ÉTa\n"
      "bar foo\r\n"
      "\n"
      "a(b and ab\n"
      "x\n"
      "xxy Q\n"
      "std::unique_ptr<int> p;\n"
      "std::vector<int> v; // _ptr<\n"
      "ÉTÉ été\n"
      "tab\there\n"
      "last foo";
  const char* patterns[] = {
      "foo",
      "^foo",
      "foo$",
      "bar$",
      "^$",
      "x*",
      "a(b",
      "colou?r",
      "ab+c",
      "(foo)?bar",
      "x{2}y",
      "x{2,}",
      "foo|Q",
      "(?i)été",
      "ÉTÉ?",
      "\\Afoo",
      "foo\\z",
      "(?-m)bar$",
      "[^z]*Q",
      "o\\s+b",
      "r\\nb",
      "\\bfoo\\b",
      "std::\\w+_ptr<",
      "\\w+_ptr<",
      "e\\.",
      "\\t",
      "[[:alpha:]]+\\(",
      "(?s)foo.*",
      "^[^a]*$",
      "y Q$",
      "fo{",
      "a{1,2}b",
      "\\x41",
      ".",
      "oo\\b",
      "o$",
      "^b",
      "\\w$",
      "r$",
      "a\\(b",
      "x*y*",
      "\\Ab",
      "r\\z",
      "(?-m)r$",
      "(?-m)^b",
  };
  TempDir d;
  auto file = WriteFile(d.path() / "f.txt", content).string();
  for (const char* p : patterns) {
    std::string want = expectedLines(file, p, content);
    EXPECT_EQ(grep({{"pattern", p}, {"path", d.str()}}), want.empty() ? "No matches found." : want)
        << "pattern " << p;
  }
}

TEST(GrepContentTest, PerFileLimitAndLongLines) {
  TempDir d;
  std::string fifty, fiftyOne;
  for (int i = 0; i < 50; ++i) fifty += "hit\nmiss\n";
  fiftyOne = fifty + "hit\n";
  auto p50 = WriteFile(d.path() / "a50.txt", fifty).string();
  auto p51 = WriteFile(d.path() / "b51.txt", fiftyOne).string();
  std::string out = grep({{"pattern", "hit"}, {"path", d.str()}});
  std::string want50, want51;
  for (int i = 0; i < 50; ++i) want50 += fmt::format("{}:{}: hit\n", p50, 2 * i + 1);
  for (int i = 0; i < 50; ++i) want51 += fmt::format("{}:{}: hit\n", p51, 2 * i + 1);
  EXPECT_EQ(out, want50 + want51 + "... [truncated, more matches exist]\n");

  // A line beyond 1 MiB ends that file's search; earlier lines count, other files go on.
  TempDir l;
  const size_t kMax = 1 << 20;
  auto longFile =
      WriteFile(l.path() / "a.txt", "hit 1\n" + std::string(kMax + 1, 'h') + "\nhit 3\n");
  auto atLimit = WriteFile(l.path() / "b.txt", "hit 1\n" + std::string(kMax, 'h') + "\nhit 3\n");
  auto lastLong = WriteFile(l.path() / "c.txt", "hit 1\n" + std::string(kMax + 1, 'h'));
  auto after = WriteFile(l.path() / "d.txt", "hit\n");
  std::string got = grep({{"pattern", "hit"}, {"path", l.str()}});
  std::string want = longFile.string() + ":1: hit 1\n" + atLimit.string() + ":1: hit 1\n" +
                     atLimit.string() + ":3: hit 3\n" + lastLong.string() + ":1: hit 1\n" +
                     after.string() + ":1: hit\n";
  EXPECT_EQ(got, want);
  // The truncation line needs a further match before any long line.
  TempDir t;
  auto trunc = WriteFile(t.path() / "t.txt",
                         fiftyOne.substr(0, fifty.size()) + std::string(kMax + 1, 'h') + "\nhit\n");
  std::string w;
  for (int i = 0; i < 50; ++i) w += fmt::format("{}:{}: hit\n", trunc.string(), 2 * i + 1);
  EXPECT_EQ(grep({{"pattern", "hit"}, {"path", t.str()}}), w);
}

TEST(GrepContentTest, LargeFileLineNumbers) {
  // Larger than one read: matches on both sides of every boundary keep their numbers.
  std::string content;
  content.reserve(20 << 20);
  for (int i = 0; content.size() < (20u << 20); ++i) {
    content += (i % 9973 == 0 || i % 100000 == 99999) ? "needle " + std::to_string(i) + "\r\n"
                                                      : "hay hay hay hay hay hay hay hay\n";
  }
  content += "needle at the end";
  TempDir d;
  auto file = WriteFile(d.path() / "big.txt", content).string();
  for (const char* p : {"needle", "needle \\d+$", "^needle"}) {
    EXPECT_EQ(grep({{"pattern", p}, {"path", d.str()}}), expectedLines(file, p, content)) << p;
  }
}

TEST(GrepContentTest, WalkOrderDepthAndHiddenNames) {
  TempDir d;
  // Many files, so that the search is spread over threads; output stays in name order.
  std::vector<std::string> order;
  for (int i = 0; i < 120; ++i) {
    std::string rel = fmt::format("d{}/f{:03d}.txt", i % 3, i);
    WriteFile(d.path() / rel, "x\nmatch " + std::to_string(i) + "\n");
  }
  WriteFile(d.path() / ".git" / "config", "match hidden\n");
  WriteFile(d.path() / "d0" / ".secret", "match hidden\n");
  sfs::path deep = d.path();
  for (int level = 1; level <= 11; ++level) {
    deep /= "l" + std::to_string(level);
    WriteFile(deep / "f.txt", "match level " + std::to_string(level) + "\n");
  }
  sfs::create_symlink(d.path() / "d1", d.path() / "zlink");

  Chdir cd(d.path());
  std::string want;
  for (int dir = 0; dir < 3; ++dir) {
    for (int i = dir; i < 120; i += 3)
      want += fmt::format("d{}/f{:03d}.txt:2: match {}\n", dir, i, i);
  }
  std::string rel;
  for (int level = 1; level <= 10; ++level) {
    rel += "l" + std::to_string(level) + "/";
    want += rel + "f.txt:1: match level " + std::to_string(level) + "\n";
  }
  EXPECT_EQ(grep({{"pattern", "match"}}), want);
  EXPECT_EQ(grep({{"pattern", "match"}, {"path", "./d2/../d1"}}).substr(0, 22),
            "d1/f001.txt:2: match 1");
}

TEST(GrepContentTest, Include) {
  TempDir d;
  auto a = WriteFile(d.path() / "a.go", "func main\n").string();
  auto hidden = WriteFile(d.path() / ".b.go", "func hidden\n").string();
  WriteFile(d.path() / "c.js", "func js\n");
  auto braces = WriteFile(d.path() / "x.{js,ts}", "func braces\n").string();
  WriteFile(d.path() / "sub" / "d.go", "func sub\n");
  WriteFile(d.path() / "dir.go" / "e.txt", "func in dir\n");
  struct Case {
    const char* include;
    std::string want;
  } cases[] = {
      {"*.go", hidden + ":1: func hidden\n" + a + ":1: func main\n"},
      {"*.{js,ts}", braces + ":1: func braces\n"},
      {"*.rs", "No matches found."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(grep({{"pattern", "func"}, {"path", d.str()}, {"include", c.include}}), c.want)
        << c.include;
  }
  EXPECT_EQ(call(NewGrepContentTool, {{"pattern", "x"}, {"path", d.str()}, {"include", "[*.go"}}),
            (ToolResponse{"grep error: syntax error in pattern", true, {}}));
}

TEST(GrepContentTest, Errors) {
  TempDir d;
  auto file = WriteFile(d.path() / "f.txt", "x\n").string();
  std::string missing = (d.path() / "missing").string();
  struct Case {
    json::Json args;
    std::string want;
  } cases[] = {
      {json::Json::object(), "pattern is required"},
      {{{"pattern", "x"}, {"path", missing}},
       "grep error: open " + missing + ": no such file or directory"},
      {{{"pattern", "x"}, {"path", file}}, "grep error: open " + file + ": not a directory"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(NewGrepContentTool, c.args), (ToolResponse{c.want, true, {}})) << c.args.dump();
  }
  // Files that cannot be read as text are searched anyway or passed over silently.
  WriteFile(d.path() / "bin", std::string("\0x\0", 3));
  ::mkfifo((d.path() / "pipe").c_str(), 0600);
  EXPECT_EQ(grep({{"pattern", "x"}, {"path", d.str()}}),
            d.str() + "/bin:1: " + std::string("\0x\0", 3) + "\n" + file + ":1: x\n");
}

}  // namespace
}  // namespace orvex::agent
