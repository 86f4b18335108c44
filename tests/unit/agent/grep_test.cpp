#include "agent/grep.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "support/temp_home.h"

namespace orvex::agent {
namespace {

namespace sfs = std::filesystem;
using orvex::testing::TempDir;
using orvex::testing::WriteFile;

// Turns a failed search into a test failure and an empty string, so a caller can go on comparing.
// The error message is read only when the expectation fails, because a successful result holds no
// error.
std::string grep(const std::string& pattern, const std::string& root,
                 const std::string& include = "") {
  auto r = grepFiles(pattern, root, {.include = include});
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : "";
}

// What grepFiles must print for one file: every line (lines end at "\n", a "\r" before
// it dropped, a last line without "\n" counted) matched on its own, at most 50, then the
// truncation line when one more matches. Patterns that do not compile are literal text.
std::string expectedLines(const std::string& path, const std::string& pattern,
                          const std::string& content) {
  RE2::Options o;
  // Some patterns, such as "a(b", are meant not to compile; without this RE2 would log an error
  // for each.
  o.set_log_errors(false);
  RE2 re(pattern, o);
  std::string out;
  int found = 0;
  size_t start = 0;
  // The loop ends once start reaches the size, so a final "\n" adds no empty line: "a\nb\n" has
  // lines at 0 and 2, and start is then 4. Without a final "\n", end is the size and start steps
  // one past it.
  for (int n = 1; start < content.size(); ++n) {
    size_t nl = content.find('\n', start);
    size_t end = nl == std::string::npos ? content.size() : nl;
    std::string line = content.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    bool m = re.ok() ? RE2::PartialMatch(line, re) : line.find(pattern) != std::string::npos;
    if (m) {
      // Reached only by match 51, which is not printed; a file with exactly 50 matches gets no
      // mark.
      if (found == 50) return out + "... [truncated, more matches exist]\n";
      ++found;
      out += path + ":" + std::to_string(n) + ": " + line + "\n";
    }
    start = end + 1;
  }
  return out;
}

TEST(GrepTest, MatchesEachLineOnItsOwn) {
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
    EXPECT_EQ(grep(p, d.str()), want) << "pattern " << p;
  }
}

TEST(GrepTest, PerFileLimitAndLongLines) {
  TempDir d;
  std::string fifty, fiftyOne;
  for (int i = 0; i < 50; ++i) fifty += "hit\nmiss\n";
  fiftyOne = fifty + "hit\n";
  auto p50 = WriteFile(d.path() / "a50.txt", fifty).string();
  auto p51 = WriteFile(d.path() / "b51.txt", fiftyOne).string();
  std::string out = grep("hit", d.str());
  std::string want50, want51;
  for (int i = 0; i < 50; ++i) want50 += fmt::format("{}:{}: hit\n", p50, 2 * i + 1);
  for (int i = 0; i < 50; ++i) want51 += fmt::format("{}:{}: hit\n", p51, 2 * i + 1);
  // The mark belongs to the second file only; the limit is counted per file and starts again with
  // the next.
  EXPECT_EQ(out, want50 + want51 + "... [truncated, more matches exist]\n");

  // A line beyond 1 MiB ends that file's search; earlier lines count, other files go on.
  TempDir l;
  const size_t kMax = 1 << 20;
  auto longFile =
      WriteFile(l.path() / "a.txt", "hit 1\n" + std::string(kMax + 1, 'h') + "\nhit 3\n");
  auto atLimit = WriteFile(l.path() / "b.txt", "hit 1\n" + std::string(kMax, 'h') + "\nhit 3\n");
  auto lastLong = WriteFile(l.path() / "c.txt", "hit 1\n" + std::string(kMax + 1, 'h'));
  auto after = WriteFile(l.path() / "d.txt", "hit\n");
  std::string got = grep("hit", l.str());
  std::string want = longFile.string() + ":1: hit 1\n" + atLimit.string() + ":1: hit 1\n" +
                     atLimit.string() + ":3: hit 3\n" + lastLong.string() + ":1: hit 1\n" +
                     after.string() + ":1: hit\n";
  EXPECT_EQ(got, want);
  // The truncation line needs a further match before any long line.
  TempDir t;
  // Fifty hits, then an overlong line, then another hit. The search ends at the long line, so hit
  // 51 is not seen and no mark may appear.
  auto trunc = WriteFile(t.path() / "t.txt",
                         fiftyOne.substr(0, fifty.size()) + std::string(kMax + 1, 'h') + "\nhit\n");
  std::string w;
  for (int i = 0; i < 50; ++i) w += fmt::format("{}:{}: hit\n", trunc.string(), 2 * i + 1);
  EXPECT_EQ(grep("hit", t.str()), w);
}

TEST(GrepTest, LargeFileLineNumbers) {
  // Larger than one read: matches on both sides of every boundary keep their numbers.
  std::string content;
  content.reserve(20 << 20);
  // A filler line is 32 bytes, which makes about 655,000 lines with some 70 needles among them.
  // That is past the limit of 50, so the expected text ends with the truncation line.
  for (int i = 0; content.size() < (20u << 20); ++i) {
    content += (i % 9973 == 0 || i % 100000 == 99999) ? "needle " + std::to_string(i) + "\r\n"
                                                      : "hay hay hay hay hay hay hay hay\n";
  }
  content += "needle at the end";
  TempDir d;
  auto file = WriteFile(d.path() / "big.txt", content).string();
  for (const char* p : {"needle", "needle \\d+$", "^needle"}) {
    EXPECT_EQ(grep(p, d.str()), expectedLines(file, p, content)) << p;
  }
}

TEST(GrepTest, WalkOrderDepthAndHiddenNames) {
  TempDir d;
  // Many files, so that the search is spread over threads; output stays in name order.
  std::vector<std::string> order;
  // The remainder spreads the files over d0, d1 and d2, and the zero-padded number makes name
  // order equal numeric order: d0 holds f000, f003, f006 and so on.
  for (int i = 0; i < 120; ++i) {
    std::string rel = fmt::format("d{}/f{:03d}.txt", i % 3, i);
    WriteFile(d.path() / rel, "x\nmatch " + std::to_string(i) + "\n");
  }
  WriteFile(d.path() / ".git" / "config", "match hidden\n");
  WriteFile(d.path() / "d0" / ".secret", "match hidden\n");
  sfs::path deep = d.path();
  // Eleven nested levels are written but ten are expected, which pins the depth limit. Within a
  // level f.txt sorts before the next directory, so the matches come out from the top down.
  for (int level = 1; level <= 11; ++level) {
    deep /= "l" + std::to_string(level);
    WriteFile(deep / "f.txt", "match level " + std::to_string(level) + "\n");
  }
  // The link leads to a directory full of matches, yet nothing under zlink is expected: links to
  // directories are not followed.
  sfs::create_symlink(d.path() / "d1", d.path() / "zlink");

  std::string want;
  for (int dir = 0; dir < 3; ++dir) {
    for (int i = dir; i < 120; i += 3)
      want += fmt::format("{}/d{}/f{:03d}.txt:2: match {}\n", d.str(), dir, i, i);
  }
  std::string rel = d.str() + "/";
  for (int level = 1; level <= 10; ++level) {
    rel += "l" + std::to_string(level) + "/";
    want += rel + "f.txt:1: match level " + std::to_string(level) + "\n";
  }
  EXPECT_EQ(grep("match", d.str()), want);
  // The root is cleaned before it is printed.
  EXPECT_TRUE(
      grep("match", d.str() + "/./d2/../d1").starts_with(d.str() + "/d1/f001.txt:2: match 1\n"));
}

// What a one-by-one walk prints below dir: entries in name order, dot names skipped,
// directories (not links to them) entered down to level 10, everything else searched when
// it is, or leads to, a regular file.
std::string expectedWalk(const std::string& dir, const std::string& pattern, int level = 0) {
  std::vector<std::string> names;
  for (const auto& e : sfs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& name : names) {
    if (name.starts_with('.')) continue;
    std::string path = dir + "/" + name;
    if (sfs::is_directory(sfs::symlink_status(path))) {
      if (level < 10) out += expectedWalk(path, pattern, level + 1);
    } else if (sfs::is_regular_file(path)) {
      std::ifstream f(path, std::ios::binary);
      out += expectedLines(path, pattern, {std::istreambuf_iterator<char>(f), {}});
    }
  }
  return out;
}

TEST(GrepTest, SpreadingTheWorkKeepsTheOutput) {
  // Files and directories interleaved in name order at every level, so that tasks finish
  // far out of walk order; some files match, some past the per-file limit.
  TempDir d;
  unsigned seed = 7;
  auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7fff; };
  std::function<void(const sfs::path&, int)> make = [&](const sfs::path& dir, int depth) {
    int n = depth == 0 ? 40 : 2 + static_cast<int>(next() % 12);
    for (int i = 0; i < n; ++i) {
      std::string name = fmt::format("e{:02d}", i);
      if (depth < 4 && next() % 3 == 0) {
        make(dir / name, depth + 1);
        continue;
      }
      std::string text;
      int lines = static_cast<int>(next() % 80);
      for (int k = 0; k < lines; ++k) text += next() % 4 == 0 ? "a match\n" : "nothing\n";
      WriteFile(dir / (name + ".txt"), text);
    }
  };
  make(d.path(), 0);
  sfs::create_symlink(d.path() / "e00.txt", d.path() / "e05-link.txt");
  sfs::create_symlink(d.path() / "e01", d.path() / "e06-dirlink");
  std::string want = expectedWalk(d.str(), "match");
  ASSERT_GT(std::count(want.begin(), want.end(), '\n'), 1000);

  struct Case {
    const char* what;
    GrepOptions options;
  } cases[] = {
      {"one per CPU", {}},
      {"one thread", {.threads = 1}},
      {"many threads", {.threads = 16}},
      {"one directory read ahead", {.threads = 8, .maxLiveDirs = 1}},
      {"no directory kept open", {.threads = 8, .maxOpenDirs = 0}},
      {"few of both", {.threads = 4, .maxLiveDirs = 3, .maxOpenDirs = 2}},
  };
  for (const auto& c : cases) {
    auto r = grepFiles("match", d.str(), c.options);
    ASSERT_TRUE(r) << c.what << ": " << r.error().message();
    EXPECT_EQ(*r, want) << c.what;
  }
}

TEST(GrepTest, OutputEndsAtItsLimit) {
  TempDir d;
  // More files than the walk keeps waiting at once, in a few directories.
  for (int i = 0; i < 3000; ++i) {
    WriteFile(d.path() / fmt::format("d{}/f{:04d}.txt", i / 1000, i),
              "match " + std::to_string(i) + "\n");
  }
  std::string full = grep("match", d.str());
  // One match per file is needed here, or the cuts below would not be measured against a complete
  // output.
  ASSERT_EQ(std::count(full.begin(), full.end(), '\n'), 3000);
  // A limit of 0 leaves nothing but the mark. The others fall inside the output, often in the
  // middle of a line, and the line that does not fit must be dropped whole.
  for (size_t limit : {size_t{0}, size_t{100}, size_t{5000}, full.size() / 2}) {
    auto r = grepFiles("match", d.str(), {.maxOutput = limit});
    ASSERT_TRUE(r) << limit;
    // What comes before the mark is the start of the whole output, in whole lines.
    ASSERT_TRUE(r->ends_with(kGrepOutputCut)) << limit;
    std::string kept = r->substr(0, r->size() - kGrepOutputCut.size());
    // The limit covers the matches only; the mark is added on top of it.
    EXPECT_LE(kept.size(), limit);
    EXPECT_TRUE(full.starts_with(kept)) << limit;
    EXPECT_TRUE(kept.empty() || kept.back() == '\n');
  }
  EXPECT_EQ(grep("match", d.str()), full);
  // A limit equal to the output's size is enough, so the mark appears only when something was left
  // out.
  auto whole = grepFiles("match", d.str(), {.maxOutput = full.size()});
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, full);
}

// The include pattern is matched against the names of files directly in the root: sub/d.go is not
// expected, nor is a file inside the directory dir.go. The hidden .b.go is expected, unlike
// .secret in the walk test, which has no include. Braces are plain characters, so "*.{js,ts}"
// finds the file with that literal name and not c.js.
TEST(GrepTest, Include) {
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
      {"*.rs", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(grep("func", d.str(), c.include), c.want) << c.include;
  // The bracket is not closed, so the whole search fails instead of finding nothing.
  auto bad = grepFiles("x", d.str(), {.include = "[*.go"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "syntax error in pattern");
}

TEST(GrepTest, RootAndUnreadableFiles) {
  TempDir d;
  auto file = WriteFile(d.path() / "f.txt", "x\n").string();
  std::string missing = (d.path() / "missing").string();
  struct Case {
    std::string root;
    std::string want;
  } cases[] = {
      {missing, "open " + missing + ": no such file or directory"},
      {file, "open " + file + ": not a directory"},
  };
  for (const auto& c : cases) {
    auto r = grepFiles("x", c.root);
    ASSERT_FALSE(r) << c.root;
    EXPECT_EQ(r.error().message(), c.want);
  }
  // Files that cannot be read as text are searched anyway or passed over silently.
  WriteFile(d.path() / "bin", std::string("\0x\0", 3));
  ::mkfifo((d.path() / "pipe").c_str(), 0600);
  EXPECT_EQ(grep("x", d.str()),
            d.str() + "/bin:1: " + std::string("\0x\0", 3) + "\n" + file + ":1: x\n");
}
}  // namespace
}  // namespace orvex::agent
