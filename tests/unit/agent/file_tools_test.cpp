/*
 * Runs the file tools end to end: a factory makes a tool, the arguments go in as JSON text, and
 * the ToolResponse is compared with the expected text and error flag. Real files, links, pipes and
 * sockets are laid out in temporary directories first, and some walks go over the live /proc, /sys
 * and root trees. Two things are shared beyond a single test body, the temporary home and the
 * working directory, so a test that changes either has to leave it fit for the others.
 * ListFilesEdges is the strictest here, since it expects one visible entry in the home.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "agent/tools.h"
#include "support/temp_home.h"

namespace orvex::agent {
namespace {

namespace sfs = std::filesystem;
using orvex::testing::TempDir;
using orvex::testing::TempHome;
using orvex::testing::WriteFile;

// Makes a new tool for every call, so no state in a tool object can carry over from one case to
// the next. The arguments are dumped to text and wrapped as raw JSON, which puts the tool's own
// argument parsing under test too.
ToolResponse call(Result<ToolDefinition> (*make)(), const json::Json& args) {
  auto def = make();
  EXPECT_TRUE(def);
  return def->Execute({}, {"", def->Name, json::Raw{args.dump()}});
}

// A tool call and the whole text it must answer.
struct Answer {
  json::Json args;
  std::string want;
};

// Each call answers exactly `want`, as an error or not, with no Meta.
void expectAnswers(Result<ToolDefinition> (*make)(), bool isError,
                   const std::vector<Answer>& cases) {
  // The comparison covers the whole response, so stray content or a wrong error flag fails the
  // case. The dumped arguments identify which row failed.
  for (const auto& c : cases) {
    EXPECT_EQ(call(make, c.args), (ToolResponse{c.want, isError, {}})) << c.args.dump();
  }
}

// Changes the working directory for the life of the object.
class Chdir {
 public:
  // The old directory is saved in the initialiser, before the body moves away from it. If the move
  // throws, the object was not constructed and the working directory is unchanged.
  explicit Chdir(const sfs::path& dir) : old_(sfs::current_path()) { sfs::current_path(dir); }
  // Locals are destroyed in reverse order, so a Chdir declared after its TempDir steps out of the
  // directory before that TempDir is destroyed.
  ~Chdir() { sfs::current_path(old_); }

 private:
  sfs::path old_;
};

// Builds the text read_file should give for consecutive lines: the number right-aligned in at
// least six columns, a tab, the line and a newline. For example, numbered(4, {"l4", "l5"}) gives "
// 4\tl4\n     5\tl5\n".
std::string numbered(int from, std::vector<std::string> lines) {
  std::string out;
  for (const auto& l : lines) out += fmt::format("{:6d}\t{}\n", from++, l);
  return out;
}

// A tilde counts as the home only when it stands alone or is followed by a slash; "~x/y", "~\x"
// and a tilde in mid-path come back unchanged. Expanded paths are also tidied, so "~/" loses its
// slash and "~/a/../b" becomes the home plus "/b".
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
  // 2500 lines exceed the cap of 2000, so a capped read differs in length from a full one.
  for (int i = 1; i <= 2500; ++i) many += std::to_string(i) + "\n";
  auto manyPath = WriteFile(d.path() / "many.txt", many).string();

  expectAnswers(NewReadFileTool, false,
                {
                    // A final newline gives an empty last line; "\r" stays.
                    {{{"path", three}}, numbered(1, {"a", "b", "c", ""})},
                    {{{"path", crlf}}, numbered(1, {"x\r", "y"})},
                    {{{"path", empty}}, numbered(1, {""})},
                    // Offsets past the end, at the last line, negative.
                    {{{"path", tenPath}, {"offset", 5000}}, ""},
                    {{{"path", tenPath}, {"offset", 10}}, numbered(11, {""})},
                    {{{"path", tenPath}, {"offset", -3}, {"limit", 2}}, numbered(1, {"l1", "l2"})},
                    {{{"path", tenPath}, {"offset", 3}, {"limit", 2}}, numbered(4, {"l4", "l5"})},
                    {{{"path", tenPath}, {"limit", 1}}, numbered(1, {"l1"})},
                });

  // Count: 1..2000 as asked, anything else 2000.
  struct Limit {
    int limit;
    int lines;
  } limits[] = {{5000, 2000}, {0, 2000}, {-1, 2000}, {2000, 2000}, {1999, 1999}};
  for (const auto& l : limits) {
    ToolResponse r = call(NewReadFileTool, {{"path", manyPath}, {"limit", l.limit}});
    // Each output line ends in a newline, so counting newlines counts lines.
    EXPECT_EQ(std::count(r.Content.begin(), r.Content.end(), '\n'), l.lines) << l.limit;
    EXPECT_TRUE(r.Content.starts_with("     1\t1\n")) << l.limit;
  }
}

TEST(ReadFileTest, WideLineNumbersAndHomePaths) {
  // Numbers beyond six digits are written whole.
  WriteFile(TempHome() / "wide.txt", std::string(1000002, '\n'));
  // Skipping 999998 lines makes 999999 the first number shown, which fills the six columns
  // exactly; the next two need seven. The file holds only newlines, so nothing follows each tab.
  ToolResponse r =
      call(NewReadFileTool, {{"path", "~/wide.txt"}, {"offset", 999998}, {"limit", 3}});
  EXPECT_EQ(r.Content, "999999\t\n1000000\t\n1000001\t\n");
  // ListFilesEdges expects in_home.txt to be the one visible entry in the home, so this file must
  // not stay behind.
  sfs::remove(TempHome() / "wide.txt");
}

TEST(ReadFileTest, OnlyRegularFilesAreRead) {
  TempDir d;
  auto text = WriteFile(d.path() / "text.txt", "one\n").string();
  std::string fifo = (d.path() / "pipe").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string sock = (d.path() / "sock").string();
  // Binding a Unix socket to a path creates the socket file; no listen or connection is needed for
  // the type check.
  int sfd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sfd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path is a fixed array. The strict comparison leaves room for the terminating zero, which
  // the copy below includes through its size + 1.
  ASSERT_LT(sock.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
  ASSERT_EQ(::bind(sfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  sfs::create_symlink(text, d.path() / "to_text");
  sfs::create_symlink(fifo, d.path() / "to_pipe");

  // Links to regular files are followed.
  EXPECT_EQ(call(NewReadFileTool, {{"path", (d.path() / "to_text").string()}}),
            (ToolResponse{numbered(1, {"one", ""}), false, {}}));
  // A pipe without a writer would block the call for ever.
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {fifo, fifo + ": not a regular file (named pipe)"},
      {(d.path() / "to_pipe").string(),
       (d.path() / "to_pipe").string() + ": not a regular file (named pipe)"},
      {sock, sock + ": not a regular file (socket)"},
      {"/dev/null", "/dev/null: not a regular file (character device)"},
      {d.str(), "read " + d.str() + ": is a directory"},
  };
  // A link to a pipe is judged by its target, but the message names the link, the path the caller
  // gave. A directory has its own wording, without "not a regular file".
  for (const auto& c : cases) {
    EXPECT_EQ(call(NewReadFileTool, {{"path", c.path}}),
              (ToolResponse{"read error: " + c.want, true, {}}));
  }
  ::close(sfd);
}

TEST(ReadFileTest, Errors) {
  TempDir d;
  // The explicit length of 11 keeps the bytes after the embedded zero. Built from the literal
  // alone, the string would stop at "ELF" and hold no binary byte.
  auto bin = WriteFile(d.path() / "bin.dat", std::string("ELF\0\1\2text\n", 11)).string();
  struct Case {
    json::Json args;
    // Compared as a prefix because the wrong-type case fixes only "invalid arguments: " and leaves
    // the detail after it open.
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
    // The mode need not be restored: deleting a file takes rights on its directory, not on the
    // file itself.
    sfs::permissions(locked, sfs::perms::none);
    ToolResponse r = call(NewReadFileTool, {{"path", locked.string()}});
    EXPECT_EQ(r.Content, "read error: open " + locked.string() + ": permission denied");
  }
}

// root/ a.txt  b/{c.txt d/{e.txt f/{g/{h/{i.txt}}}}}  link -> b  .git/x  .env
class TreeTest : public ::testing::Test {
 protected:
  // Runs before each test of the fixture, on a new directory. The nesting under b goes deeper than
  // the listing limit, and the two dot names check that hidden entries are left out.
  void SetUp() override {
    WriteFile(root() / "a.txt", "");
    WriteFile(root() / "b" / "c.txt", "");
    WriteFile(root() / "b" / "d" / "e.txt", "");
    WriteFile(root() / "b" / "d" / "f" / "g" / "h" / "i.txt", "");
    WriteFile(root() / ".git" / "x", "");
    WriteFile(root() / ".env", "");
    // The link points back into the same tree, so following it would list the contents of b twice.
    sfs::create_directory_symlink(root() / "b", root() / "link");
  }
  sfs::path root() const { return dir_.path(); }
  TempDir dir_;
};

// Depth counts the levels opened below the top one, with 1 used when it is absent, zero or
// negative. Large values are capped: depth 9 shows g/ at the fourth level but not h/ inside it.
// Dot names are skipped while walking, yet .git given as the path itself is listed. A path to a
// file answers with that path.
TEST_F(TreeTest, ListFiles) {
  std::string two = "a.txt\nb/\n  c.txt\n  d/\nlink\n";
  std::string four = "a.txt\nb/\n  c.txt\n  d/\n    e.txt\n    f/\n      g/\nlink\n";
  expectAnswers(NewListFilesTool, false,
                {
                    {{{"path", root().string()}}, two},
                    {{{"path", root().string()}, {"depth", 0}}, two},
                    {{{"path", root().string()}, {"depth", -2}}, two},
                    {{{"path", root().string()}, {"depth", 2}},
                     "a.txt\nb/\n  c.txt\n  d/\n    e.txt\n    f/\nlink\n"},
                    {{{"path", root().string()}, {"depth", 9}}, four},
                    {{{"path", (root() / "a.txt").string()}}, (root() / "a.txt").string() + "\n"},
                    {{{"path", (root() / ".git").string()}}, "x\n"},
                });
}

TEST_F(TreeTest, ListFilesEdges) {
  TempDir dots;
  WriteFile(dots.path() / ".git" / "HEAD", "");
  WriteFile(dots.path() / ".env", "");
  // Both entries are dot names, so the answer is empty text and still a success.
  EXPECT_EQ(call(NewListFilesTool, {{"path", dots.str()}}), (ToolResponse{"", false, {}}));

  // No path: the user's home.
  WriteFile(TempHome() / "in_home.txt", "");
  EXPECT_EQ(call(NewListFilesTool, json::Json::object()).Content, "in_home.txt\n");
  EXPECT_EQ(call(NewListFilesTool, {{"path", "~"}}).Content, "in_home.txt\n");

  std::string missing = (root() / "nope").string();
  EXPECT_EQ(
      call(NewListFilesTool, {{"path", missing}}),
      (ToolResponse{"list error: stat " + missing + ": no such file or directory", true, {}}));

  // Permission bits do not stop root, so this part would see the full subtree when run as root.
  if (::geteuid() != 0) {
    // An unreadable subdirectory keeps its own line only.
    sfs::permissions(root() / "b" / "d", sfs::perms::none);
    EXPECT_EQ(call(NewListFilesTool, {{"path", root().string()}, {"depth", 3}}).Content,
              "a.txt\nb/\n  c.txt\n  d/\nlink\n");
    // Gives the owner access to d again; without it this user could not list or delete what is
    // inside when the tree is cleaned up.
    sfs::permissions(root() / "b" / "d", sfs::perms::owner_all);
  }
}

TEST(SearchFilesTest, Patterns) {
  TempDir d;
  // "a*b" is a real file name containing a star. Beside "aXb" it shows that the escaped pattern
  // takes the star literally while "a?b" takes both.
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
  // sub/.h.go is absent because "?" stands for one character and ".h" is two.
  EXPECT_EQ(call(NewSearchFilesTool, {{"pattern", "sub/?.go"}}).Content, "sub/a.go\nsub/b.go\n");
}

// A malformed pattern is an error even when no name could match its start, as with "zzz[-]"; it
// must not pass for an empty result. The last backslash in "x\" has nothing to escape.
TEST(SearchFilesTest, Errors) {
  expectAnswers(NewSearchFilesTool, true,
                {
                    {json::Json::object(), "pattern is required"},
                    {{{"pattern", "["}}, "glob error: syntax error in pattern"},
                    {{{"pattern", "a[b"}}, "glob error: syntax error in pattern"},
                    {{{"pattern", "[]"}}, "glob error: syntax error in pattern"},
                    {{{"pattern", "x\\"}}, "glob error: syntax error in pattern"},
                    {{{"pattern", "zzz[-]"}}, "glob error: syntax error in pattern"},
                });
}

TEST(SearchFilesTest, FirstHundredInNameOrder) {
  TempDir d;
  // Files are created in falling order, f149 first, so results in creation order would fail. Zero
  // padding makes name order equal number order.
  for (int i = 0; i < 150; ++i) WriteFile(d.path() / fmt::format("f{:03d}.log", 149 - i), "");
  ToolResponse r = call(NewSearchFilesTool, {{"pattern", "*.log"}, {"path", d.str()}});
  std::string want;
  // Expects f000 to f099. Cutting to a hundred before sorting could keep the wrong names.
  for (int i = 0; i < 100; ++i) want += d.str() + fmt::format("/f{:03d}.log\n", i);
  EXPECT_EQ(r.Content, want);
}

// ---- walks over links, the whole file system and cancelled requests ----

// root/ a/{x.txt b/{y.txt} up -> root}  loop -> root  big -> a directory of 300 files
class LinkedTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(root() / "a" / "x.txt", "needle\n");
    WriteFile(root() / "a" / "b" / "y.txt", "needle\n");
    // This link and loop both lead back to the root, so a walk that followed them would have no
    // natural end.
    sfs::create_directory_symlink(root(), root() / "a" / "up");
    sfs::create_directory_symlink(root(), root() / "loop");
    // Every file behind big contains the search word, so entering that link would show up at once
    // in the grep results.
    for (int i = 0; i < 300; ++i)
      WriteFile(big_.path() / fmt::format("f{:03d}.txt", i), "needle\n");
    WriteFile(big_.path() / "sub" / "z.txt", "needle\n");
    sfs::create_directory_symlink(big_.path(), root() / "big");
  }
  sfs::path root() const { return dir_.path(); }
  std::string at(const std::string& rel) const { return (root() / rel).string(); }
  TempDir dir_;
  // A separate directory, so its files can be reached from the root only through the link big.
  TempDir big_;
};

TEST_F(LinkedTreeTest, LinksToDirectoriesAreListedNeverEntered) {
  std::string r = root().string();
  // Links to directories are printed without the slash that real directories get, and nothing is
  // listed below them.
  EXPECT_EQ(call(NewListFilesTool, {{"path", r}, {"depth", 3}}),
            (ToolResponse{"a/\n  b/\n    y.txt\n  up\n  x.txt\nbig\nloop\n", false, {}}));

  std::string deep;
  for (int i = 0; i < 40; ++i) deep += "*/";
  struct Case {
    std::string path, pattern, want;
  } cases[] = {
      {r, "*/*", at("a/b") + "\n" + at("a/up") + "\n" + at("a/x.txt") + "\n"},
      {r, "*/*/*", at("a/b/y.txt") + "\n"},
      {r, "*/b/*.txt", at("a/b/y.txt") + "\n"},
      {r, "*/up/a", "No files found matching pattern."},
      // Forty levels through two loops: nothing that deep exists without the links.
      {r, deep + "*", "No files found matching pattern."},
      // The directories named before the first wildcard are taken as given.
      {at("loop"), "a/*.txt", at("loop/a/x.txt") + "\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(NewSearchFilesTool, {{"pattern", c.pattern}, {"path", c.path}}),
              (ToolResponse{c.want, false, {}}))
        << c.pattern;
  }

  std::string found = at("a/b/y.txt") + ":1: needle\n" + at("a/x.txt") + ":1: needle\n";
  EXPECT_EQ(call(NewGrepContentTool, {{"pattern", "needle"}, {"path", r}}),
            (ToolResponse{found, false, {}}));
  EXPECT_EQ(call(NewGrepContentTool, {{"pattern", "needle"}, {"path", r}, {"include", "*/*.txt"}}),
            (ToolResponse{at("a/x.txt") + ":1: needle\n", false, {}}));
}

// A call made with a stop token, run on its own thread.
ToolResponse callWith(Result<ToolDefinition> (*make)(), const json::Json& args,
                      std::stop_token stop) {
  // Same steps as call(), but the context carries the caller's token, so the test can stop the
  // tool from outside.
  auto def = make();
  EXPECT_TRUE(def);
  return def->Execute(ToolContext{std::move(stop)}, {"", def->Name, json::Raw{args.dump()}});
}

TEST(WalkCancelTest, AStopEndsWalksOverTheWholeFileSystem) {
  TempDir d;
  auto file = WriteFile(d.path() / "f.txt", "x\n").string();
  std::string deep;
  // Twelve wildcard levels ending in a name not expected to exist: the walk has to go deep and
  // cannot finish early by filling its hundred results.
  for (int i = 0; i < 12; ++i) deep += "*/";
  deep += "no-such-name-qz";
  struct Case {
    Result<ToolDefinition> (*make)();
    json::Json args;
  } cases[] = {
      {NewReadFileTool, {{"path", file}}},
      {NewListFilesTool, {{"path", "/"}, {"depth", 3}}},
      {NewSearchFilesTool, {{"pattern", deep}, {"path", "/"}}},
      {NewGrepContentTool, {{"pattern", "no-such-text-qz"}, {"path", "/"}}},
  };
  // Asked before the call starts.
  std::stop_source before;
  // A stop request is permanent, so one source serves all four tools. Even the read of a two-byte
  // file must answer "cancelled" rather than its content.
  before.request_stop();
  for (const auto& c : cases) {
    EXPECT_EQ(callWith(c.make, c.args, before.get_token()), (ToolResponse{"cancelled", true, {}}))
        << c.args.dump();
  }
  // Asked while the walk is under way: these two would take far longer to finish.
  for (const auto& c : {cases[2], cases[3]}) {
    // A new source for each round, as a stop cannot be withdrawn and a reused one would cancel the
    // second call before it began.
    std::stop_source src;
    ToolResponse r;
    std::thread t([&] { r = callWith(c.make, c.args, src.get_token()); });
    // Gives the thread time to get into the walk, so the stop arrives midway rather than before
    // the start.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    src.request_stop();
    // r is written by the thread and read here without a lock; the join makes that write visible
    // first.
    t.join();
    EXPECT_EQ(r, (ToolResponse{"cancelled", true, {}})) << c.args.dump();
  }
}

TEST(WalkCancelTest, ProcAndSysWalksEndWithBoundedResults) {
  auto lines = [](const std::string& s) { return std::count(s.begin(), s.end(), '\n'); };
  // Thousands of entries four levels down /proc: the first hundred only.
  ToolResponse procs = call(NewSearchFilesTool, {{"pattern", "*/*/*/*"}, {"path", "/proc"}});
  EXPECT_FALSE(procs.IsError) << procs.Content;
  // The "No files found" message has no newline and would count as zero, so exactly 100 means real
  // results filled the cap.
  EXPECT_EQ(lines(procs.Content), 100);
  ToolResponse sys = call(NewSearchFilesTool, {{"pattern", "*/*/*/*/*"}, {"path", "/sys"}});
  EXPECT_FALSE(sys.IsError) << sys.Content;
  // How much /sys holds depends on the machine, so only the upper bound is checked.
  EXPECT_LE(lines(sys.Content), 100);
  for (const char* top : {"/proc", "/sys"}) {
    ToolResponse list = call(NewListFilesTool, {{"path", top}, {"depth", 3}});
    EXPECT_FALSE(list.IsError) << top << ": " << list.Content.substr(0, 200);
    // The listing may reach 4 MiB plus 64 bytes, 4194368 in all. The trees change while they are
    // read, so size is tested instead of text.
    EXPECT_LE(list.Content.size(), (4u << 20) + 64) << top;
  }
  // /proc/self holds links to every open file and to the root: none is entered.
  ToolResponse self = call(NewGrepContentTool, {{"pattern", "^Name:"}, {"path", "/proc/self"}});
  EXPECT_FALSE(self.IsError) << self.Content.substr(0, 200);
  // A match here proves the walk took place, which gives the two absence checks below their
  // meaning. Files in /proc commonly report a size of zero, so the content has to be found by
  // reading, not judged by size.
  EXPECT_NE(self.Content.find("/proc/self/status:1: Name:"), std::string::npos)
      << self.Content.substr(0, 400);
  EXPECT_EQ(self.Content.find("/proc/self/root/"), std::string::npos);
  EXPECT_EQ(self.Content.find("/proc/self/cwd/"), std::string::npos);
}

// ---- grep_content (the search itself: grep_test.cpp) ----

TEST(GrepContentTest, Answers) {
  TempDir d;
  WriteFile(d.path() / "b.txt", "func text\n");
  WriteFile(d.path() / "sub" / "a.go", "func main\n");
  WriteFile(TempHome() / "grep_home" / "h.txt", "func at home\n");
  // Results under "~/grep_home" are expected with the home written out, not with the tilde.
  std::string home = (TempHome() / "grep_home").string();
  expectAnswers(
      NewGrepContentTool, false,
      {
          {{{"pattern", "func"}, {"path", d.str()}},
           d.str() + "/b.txt:1: func text\n" + d.str() + "/sub/a.go:1: func main\n"},
          {{{"pattern", "func"}, {"path", d.str()}, {"include", "sub/*.go"}},
           d.str() + "/sub/a.go:1: func main\n"},
          {{{"pattern", "func"}, {"path", "~/grep_home"}}, home + "/h.txt:1: func at home\n"},
          {{{"pattern", "nothing"}, {"path", d.str()}}, "No matches found."},
          {{{"pattern", "func"}, {"path", d.str()}, {"include", "*.rs"}}, "No matches found."},
      });
  // Default directory is the working directory; paths are relative to it.
  Chdir cd(d.path());
  // With no path given, the results carry no "./" or absolute prefix.
  EXPECT_EQ(call(NewGrepContentTool, {{"pattern", "func"}}).Content,
            "b.txt:1: func text\nsub/a.go:1: func main\n");
  // The path is cleaned as text before it is printed.
  EXPECT_EQ(call(NewGrepContentTool, {{"pattern", "func"}, {"path", "./none/../sub"}}).Content,
            "sub/a.go:1: func main\n");
  // Removed for the same reason as wide.txt: the home listing test would show this directory.
  sfs::remove_all(TempHome() / "grep_home");
}

// An empty pattern is treated like a missing one. The search root must be an existing directory,
// and a bad include pattern is reported as an error rather than as no matches.
TEST(GrepContentTest, Errors) {
  TempDir d;
  // The file contains the pattern "x", so searching it directly would succeed; the expected error
  // shows that a file is refused as the search root.
  auto file = WriteFile(d.path() / "f.txt", "x\n").string();
  std::string missing = (d.path() / "missing").string();
  expectAnswers(
      NewGrepContentTool, true,
      {
          {json::Json::object(), "pattern is required"},
          {{{"pattern", ""}, {"path", d.str()}}, "pattern is required"},
          {{{"pattern", "x"}, {"path", missing}},
           "grep error: open " + missing + ": no such file or directory"},
          {{{"pattern", "x"}, {"path", file}}, "grep error: open " + file + ": not a directory"},
          {{{"pattern", "x"}, {"path", d.str()}, {"include", "[*.go"}},
           "grep error: syntax error in pattern"},
      });
}

}  // namespace
}  // namespace orvex::agent
