/*
 * Checks the console files embedded in the program and the generator that embeds them. The first
 * tests read the compiled-in table through ConsoleFiles and FindConsoleFile and verify its order,
 * gzip variants and etags. The EmbedTool tests run the built generator as a separate process on
 * small temporary directories and examine its exit code and the source it writes.
 */
#include "assets/console_assets.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "support/temp_home.h"

namespace orvex::assets {
namespace {

namespace stdfs = std::filesystem;
using orvex::testing::ReadFile;
using orvex::testing::TempDir;
using orvex::testing::WriteFile;

std::string gunzip(std::string_view z) {
  z_stream zs{};
  // Window size 15 is zlib's maximum, and adding 16 makes it expect a gzip header and trailer
  // instead of the zlib format.
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(z.data()));
  zs.avail_in = static_cast<uInt>(z.size());
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  // All input is supplied up front, and each round drains up to 16384 bytes of output. Truncated
  // or corrupt data ends the loop with a code other than Z_STREAM_END, which the check below
  // reports.
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  }
  inflateEnd(&zs);
  EXPECT_EQ(rc, Z_STREAM_END);
  return out;
}

TEST(ConsoleFiles, HasIndexHtmlAndSortedRelativePaths) {
  const auto& files = ConsoleFiles();
  const ConsoleFile* index = FindConsoleFile("index.html");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->data.substr(0, 15), "<!doctype html>");
  EXPECT_NE(index->data.find("<title>Orvex</title>"), std::string_view::npos);

  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_FALSE(files[i].path.empty());
    EXPECT_NE(files[i].path.front(), '/') << files[i].path;
    EXPECT_EQ(files[i].path.find('\\'), std::string_view::npos) << files[i].path;
    if (i > 0) {
      // Strictly less, so duplicate paths fail as well as unsorted ones.
      EXPECT_LT(files[i - 1].path, files[i].path);
    }
    // Compares addresses: the lookup must return the table's own element, not a copy or a
    // namesake.
    EXPECT_EQ(FindConsoleFile(files[i].path), &files[i]);
  }
  // The lookup takes relative paths as stored and does not strip a leading slash.
  EXPECT_EQ(FindConsoleFile("/index.html"), nullptr);
  EXPECT_EQ(FindConsoleFile("missing.js"), nullptr);
}

TEST(ConsoleFiles, GzipVariantsDecompressToTheSameBytes) {
  int zipped = 0;
  for (const auto& f : ConsoleFiles()) {
    // An empty gzip field means the file has no compressed variant; one that exists must be
    // smaller than the original.
    if (f.gzip.empty()) continue;
    ++zipped;
    EXPECT_LT(f.gzip.size(), f.data.size()) << f.path;
    EXPECT_EQ(gunzip(f.gzip), f.data) << f.path;
  }
  // index.html is always large enough to compress.
  EXPECT_FALSE(FindConsoleFile("index.html")->gzip.empty());
  EXPECT_GT(zipped, 0);
}

TEST(ConsoleFiles, EtagsAreQuotedAndDifferForDifferentContent) {
  const auto& files = ConsoleFiles();
  ASSERT_GE(files.size(), 2u);
  for (const auto& f : files) {
    // Two quotes plus at least 16 characters between them.
    ASSERT_GE(f.etag.size(), 18u) << f.path;
    EXPECT_EQ(f.etag.front(), '"');
    EXPECT_EQ(f.etag.back(), '"');
    EXPECT_EQ(f.etag.find('"', 1), f.etag.size() - 1) << f.etag;
  }
  for (size_t i = 0; i < files.size(); ++i) {
    for (size_t j = i + 1; j < files.size(); ++j) {
      // Equal bytes must give equal etags even under different paths, so the tag depends on
      // content and not on the name.
      if (files[i].data != files[j].data) {
        EXPECT_NE(files[i].etag, files[j].etag) << files[i].path << " " << files[j].path;
      } else {
        EXPECT_EQ(files[i].etag, files[j].etag) << files[i].path << " " << files[j].path;
      }
    }
  }
}

// The generator itself: runs tools/orvex_embed from the build directory.
class EmbedTool : public ::testing::Test {
 protected:
  void SetUp() override {
    tool_ = stdfs::path(ORVEX_BUILD_DIR) / "tools" / "orvex_embed";
    // A fatal failure in SetUp keeps the test body from running, so a missing tool is reported
    // once and clearly.
    ASSERT_TRUE(stdfs::exists(tool_)) << tool_;
  }

  int run(const stdfs::path& dist, const stdfs::path& out) {
    std::string cmd =
        "'" + tool_.string() + "' '" + dist.string() + "' '" + out.string() + "' >/dev/null 2>&1";
    // Yields the tool's exit code, or -1 if the command did not exit normally.
    int rc = std::system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  }

  stdfs::path tool_;
  TempDir dir_;
};

TEST_F(EmbedTool, RewritesTheOutputOnlyWhenTheContentChanges) {
  stdfs::path dist = dir_.path() / "dist";
  // The gen directory is not created here, so the tool has to create it.
  stdfs::path out = dir_.path() / "gen" / "console_files.cpp";
  WriteFile(dist / "index.html", "<!doctype html><p>one</p>");
  WriteFile(dist / "assets" / "app-1.js", "console.log(\"?\\\\\");\n\x01\xff");

  ASSERT_EQ(run(dist, out), 0);
  std::string first = ReadFile(out);
  ASSERT_NE(first.find("\"assets/app-1.js\""), std::string::npos);
  // Quotes, backslashes, '?' and non-printable bytes are escaped.
  EXPECT_NE(first.find(R"("console.log(\"\?\\\\\");\n")"), std::string::npos) << first;
  // Bytes 0x01 and 0xff become three-digit octal escapes, in a new literal that starts after the
  // newline.
  EXPECT_NE(first.find(R"("\001\377")"), std::string::npos) << first;

  auto old = stdfs::file_time_type::clock::now() - std::chrono::hours(1);
  // Backdating by an hour makes a rewrite visible even where file times are coarse.
  stdfs::last_write_time(out, old);
  ASSERT_EQ(run(dist, out), 0);
  EXPECT_EQ(stdfs::last_write_time(out), old) << "unchanged input rewrote the output";

  // The new text has the same length as the old, so comparing sizes would not notice the change.
  WriteFile(dist / "index.html", "<!doctype html><p>two</p>");
  ASSERT_EQ(run(dist, out), 0);
  std::string second = ReadFile(out);
  EXPECT_NE(second, first);
  EXPECT_NE(second.find("two"), std::string::npos);
}

TEST_F(EmbedTool, FailsWithoutADistOrIndexHtml) {
  stdfs::path out = dir_.path() / "out.cpp";
  EXPECT_NE(run(dir_.path() / "missing", out), 0);
  WriteFile(dir_.path() / "dist" / "app.js", "x");
  EXPECT_NE(run(dir_.path() / "dist", out), 0);
  // Neither failed run may leave an output file behind.
  EXPECT_FALSE(stdfs::exists(out));
}

}  // namespace
}  // namespace orvex::assets
