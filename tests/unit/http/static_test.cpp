// Embedded console files and files from disk.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <filesystem>

#include "http/static.h"
#include "support/temp_home.h"
#include "support/http_client.h"

namespace orvex::http {
namespace {

std::string gunzip(std::string_view in) {
  z_stream zs{};
  // 15 is the largest window, and adding 16 makes zlib expect a gzip header and trailer instead of
  // its own format.
  inflateInit2(&zs, 15 + 16);
  // The whole result must fit in one call, so the buffer is generous: 100 bytes of input get 3024.
  // Data that unpacks to more does not reach the end of the stream and gives the failure text,
  // which no test expects.
  std::string out(in.size() * 20 + 1024, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&zs, Z_FINISH);
  // Cuts the buffer down to the bytes really produced.
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return rc == Z_STREAM_END ? out : "<inflate failed>";
}

class EmbeddedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    index_gz_ = *GzipCompress(kIndex);
    js_gz_ = *GzipCompress(kJS);
    // An entry is a path, the content, its gzip form or "" if there is none, and the tag that
    // becomes the ETag. Paths work with or without a leading slash. Contents with a NUL byte need
    // an explicit length, or they would end at that byte.
    fs_ = EmbeddedFS({
        {"index.html", kIndex, index_gz_, "idx1"},
        {"/assets/app-3f2a.js", kJS, js_gz_, "js1"},
        {"assets/app-3f2a.mjs", "export{}", "", "m1"},
        {"assets/style-9c.css", "body{}", "", "c1"},
        {"assets/font.woff2", "wOF2....", "", "f1"},
        {"assets/mod.wasm", std::string_view("\0asm", 4), "", "w1"},
        {"assets/app.js.map", "{}", "", "map1"},
        {"logo.svg", "<svg/>", "", "s1"},
        {"icon.png", "\x89PNG\r\n\x1a\n", "", "p1"},
        {"favicon.ico", std::string_view("\0\0\1\0", 4), "", "i1"},
        {"manifest.json", "{}", "", "j1"},
        {"robots.txt", "User-agent: *", "", "t1"},
        {"blob", "plain words", "", "b1"},
    });
  }

  // Runs one request through the file system into a fresh recorder, so no headers or status carry
  // over between calls.
  ResponseRecorder get(const std::string& target, const std::vector<Headers::Entry>& headers = {},
                       const std::string& method = "GET") {
    Request req(method, target);
    for (const auto& [k, v] : headers) req.headers().Add(k, v);
    ResponseRecorder rec;
    fs_.ServeSinglePage(req, rec);
    return rec;
  }

  static constexpr std::string_view kIndex = "<!doctype html><html><body>console</body></html>";
  static constexpr std::string_view kJS = "console.log('orvex console');";
  std::string index_gz_, js_gz_;
  EmbeddedFS fs_;
};

TEST_F(EmbeddedTest, ContentTypes) {
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"/", "text/html; charset=utf-8"},
      {"/assets/app-3f2a.js", "text/javascript; charset=utf-8"},
      {"/assets/app-3f2a.mjs", "text/javascript; charset=utf-8"},
      {"/assets/style-9c.css", "text/css; charset=utf-8"},
      {"/assets/font.woff2", "font/woff2"},
      {"/assets/mod.wasm", "application/wasm"},
      {"/assets/app.js.map", "application/json"},
      {"/logo.svg", "image/svg+xml"},
      {"/icon.png", "image/png"},
      {"/favicon.ico", "image/x-icon"},
      {"/manifest.json", "application/json"},
      {"/robots.txt", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    ResponseRecorder rec = get(c.path);
    EXPECT_EQ(rec.status(), 200) << c.path;
    EXPECT_EQ(rec.headers().Get("Content-Type"), c.type) << c.path;
  }
}

// Paths that match no file get the console page, so that its own routes survive a reload. A path
// with a dot gets a 404 instead, as a script request answered with HTML would fail in a confusing
// way.
TEST_F(EmbeddedTest, SinglePageFallback) {
  struct Case {
    const char* target;
    int status;
    std::string_view body;  // empty: not checked
  } cases[] = {
      {"/", 200, kIndex},
      {"/settings/advanced", 200, kIndex},
      {"/studio?tab=chat", 200, kIndex},
      {"/assets", 200, kIndex},
      {"/assets/app-3f2a.js", 200, kJS},
      {"/missing.js", 404, "404 page not found\n"},
      {"/favicon2.ico", 404, "404 page not found\n"},
      {"/v1.2/page", 404, "404 page not found\n"},  // a dot anywhere means a file
      {"/index.html", 301, ""},
  };
  for (const auto& c : cases) {
    ResponseRecorder rec = get(c.target);
    EXPECT_EQ(rec.status(), c.status) << c.target;
    if (!c.body.empty()) {
      EXPECT_EQ(rec.body(), c.body) << c.target;
    }
  }
  // The redirect is relative, so it also holds when the console is served below a path prefix.
  EXPECT_EQ(get("/index.html").headers().Get("Location"), "./");
}

// Coding names are compared without regard to case, and q=0 means that the client refuses the
// coding.
TEST_F(EmbeddedTest, GzipVariant) {
  struct Case {
    const char* accept;
    bool gzip;
  } cases[] = {
      {"gzip, deflate, br", true},
      {"br;q=1.0, gzip;q=0.8", true},
      {"GZIP", true},
      {"gzip;q=0", false},
      {"deflate", false},
      {"", false},
  };
  for (const auto& c : cases) {
    ResponseRecorder rec = get("/assets/app-3f2a.js", {{"Accept-Encoding", c.accept}});
    // Vary is expected on the plain answer too. Otherwise a shared cache could hand the stored
    // form to a client that asked for the other one.
    EXPECT_EQ(rec.headers().Get("Vary"), "Accept-Encoding") << c.accept;
    if (c.gzip) {
      EXPECT_EQ(rec.headers().Get("Content-Encoding"), "gzip") << c.accept;
      EXPECT_EQ(gunzip(rec.body()), kJS) << c.accept;
    } else {
      EXPECT_FALSE(rec.headers().Has("Content-Encoding")) << c.accept;
      EXPECT_EQ(rec.body(), kJS) << c.accept;
    }
    // The length is that of the form sent, so the compressed answer must not state the original
    // size.
    EXPECT_EQ(rec.headers().Get("Content-Length"), std::to_string(rec.body().size()));
  }
  // A file without a compressed form does not vary.
  EXPECT_FALSE(get("/logo.svg", {{"Accept-Encoding", "gzip"}}).headers().Has("Vary"));
}

TEST_F(EmbeddedTest, ETagAndNotModified) {
  ResponseRecorder plain = get("/assets/app-3f2a.js");
  ResponseRecorder zipped = get("/assets/app-3f2a.js", {{"Accept-Encoding", "gzip"}});
  std::string tag = plain.headers().Get("ETag");
  std::string ztag = zipped.headers().Get("ETag");
  EXPECT_EQ(tag, "\"js1\"");
  EXPECT_NE(tag, ztag);  // each representation has its own tag

  ResponseRecorder again = get("/assets/app-3f2a.js", {{"If-None-Match", tag}});
  // The tag still matches, so the client keeps its copy: the answer repeats the tag and has
  // neither a body nor a length.
  EXPECT_EQ(again.status(), 304);
  EXPECT_EQ(again.body(), "");
  EXPECT_EQ(again.headers().Get("ETag"), tag);
  EXPECT_FALSE(again.headers().Has("Content-Length"));

  // If-None-Match takes a list and compares weakly, so the W/ prefix makes no difference. A star
  // matches whatever is there.
  EXPECT_EQ(get("/assets/app-3f2a.js", {{"If-None-Match", "W/\"js1\", \"other\""}}).status(), 304);
  EXPECT_EQ(get("/assets/app-3f2a.js", {{"If-None-Match", "*"}}).status(), 304);
  EXPECT_EQ(get("/assets/app-3f2a.js", {{"If-None-Match", "\"old\""}}).status(), 200);
  // The identity tag does not validate the compressed representation.
  EXPECT_EQ(
      get("/assets/app-3f2a.js", {{"If-None-Match", tag}, {"Accept-Encoding", "gzip"}}).status(),
      200);
}

TEST_F(EmbeddedTest, CacheHeaders) {
  // Names under assets are expected to change with their content, so a copy may be kept for
  // 31536000 s, or 365 days. The page that refers to them has a fixed name and must be checked
  // again before use.
  EXPECT_EQ(get("/assets/app-3f2a.js").headers().Get("Cache-Control"),
            "public, max-age=31536000, immutable");
  EXPECT_EQ(get("/").headers().Get("Cache-Control"), "no-cache");
  EXPECT_EQ(get("/settings").headers().Get("Cache-Control"), "no-cache");
  EXPECT_FALSE(get("/logo.svg").headers().Has("Cache-Control"));
}

TEST_F(EmbeddedTest, HeadHasNoBody) {
  ResponseRecorder rec = get("/", {}, "HEAD");
  EXPECT_EQ(rec.status(), 200);
  EXPECT_EQ(rec.body(), "");
  // The length is the one a GET would have, although no body follows.
  EXPECT_EQ(rec.headers().Get("Content-Length"), std::to_string(kIndex.size()));
}

// Leading blanks and letter case do not hide an HTML start, and empty data counts as text. The
// last case needs its length of 7, as the NUL byte inside it is what makes it binary.
TEST(DetectContentType, Signatures) {
  struct Case {
    std::string_view data;
    const char* type;
  } cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"  <!DOCTYPE html><p>x", "text/html; charset=utf-8"},
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"\x89PNG\r\n\x1a\nrest", "image/png"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"GIF89a...", "image/gif"},
      {"%PDF-1.7", "application/pdf"},
      {"hello, world\n", "text/plain; charset=utf-8"},
      {std::string_view("bin\0ary", 7), "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(DetectContentType(c.data), c.type) << c.data;
}

class DiskFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    content_.resize(1000);
    // The letters repeat every 26 bytes, so a range cut at a slightly wrong offset shows: byte 900
    // is 'q' and byte 990 is 'c'.
    for (std::size_t i = 0; i < content_.size(); ++i) content_[i] = static_cast<char>('a' + i % 26);
    // The content is plain letters under a .png name, so an image type in the answer can come only
    // from the name.
    path_ = orvex::testing::WriteFile(dir_.path() / "shot.png", content_).string();
  }

  // An empty path stands for the file from SetUp. The request target stays the same whatever file
  // is served, as ServeFile is given the path directly.
  ResponseRecorder get(const std::vector<Headers::Entry>& headers = {},
                       const std::string& method = "GET", const std::string& path = "") {
    Request req(method, "/api/images/shot.png");
    for (const auto& [k, v] : headers) req.headers().Add(k, v);
    ResponseRecorder rec;
    ServeFile(req, rec, path.empty() ? path_ : path);
    return rec;
  }

  orvex::testing::TempDir dir_;
  std::string content_;
  std::string path_;
};

TEST_F(DiskFileTest, WholeFile) {
  ResponseRecorder rec = get();
  EXPECT_EQ(rec.status(), 200);
  EXPECT_EQ(rec.body(), content_);
  EXPECT_EQ(rec.headers().Get("Content-Type"), "image/png");
  EXPECT_EQ(rec.headers().Get("Content-Length"), "1000");
  EXPECT_EQ(rec.headers().Get("Accept-Ranges"), "bytes");
  // The tag depends on the file on disk, so its presence is checked and not its value.
  EXPECT_FALSE(rec.headers().Get("ETag").empty());
  std::chrono::system_clock::time_point t;
  EXPECT_TRUE(ParseHTTPDate(rec.headers().Get("Last-Modified"), t));

  ResponseRecorder head = get({}, "HEAD");
  EXPECT_EQ(head.status(), 200);
  EXPECT_EQ(head.body(), "");
  EXPECT_EQ(head.headers().Get("Content-Length"), "1000");
}

// Ends past the file are cut to its last byte, 999, and "-10" means the last ten bytes, from 1000
// - 10 = 990. A range starting at 1000 or later has nothing to give and gets 416. One that is
// malformed, reversed or in another unit is ignored, and the whole file is sent.
TEST_F(DiskFileTest, Ranges) {
  struct Case {
    const char* range;
    int status;
    const char* content_range;  // "" when absent
    std::size_t offset, length;
  } cases[] = {
      {"bytes=0-99", 206, "bytes 0-99/1000", 0, 100},
      {"bytes=900-", 206, "bytes 900-999/1000", 900, 100},
      {"bytes=-10", 206, "bytes 990-999/1000", 990, 10},
      {"bytes=990-5000", 206, "bytes 990-999/1000", 990, 10},
      {"bytes=-5000", 206, "bytes 0-999/1000", 0, 1000},
      {"bytes=1000-", 416, "bytes */1000", 0, 0},
      {"bytes=5000-6000,2000-", 416, "bytes */1000", 0, 0},
      {"bytes=0-1,5-6", 200, "", 0, 1000},  // several ranges: the whole file
      {"bytes=abc", 200, "", 0, 1000},
      {"bytes=9-3", 200, "", 0, 1000},
      {"items=0-1", 200, "", 0, 1000},
  };
  for (const auto& c : cases) {
    ResponseRecorder rec = get({{"Range", c.range}});
    EXPECT_EQ(rec.status(), c.status) << c.range;
    EXPECT_EQ(rec.headers().Get("Content-Range"), c.content_range) << c.range;
    // For 416 the offset and length in the table are placeholders, so the body is not compared.
    if (c.status != 416) {
      EXPECT_EQ(rec.body(), content_.substr(c.offset, c.length)) << c.range;
      EXPECT_EQ(rec.headers().Get("Content-Length"), std::to_string(c.length)) << c.range;
    }
  }
}

TEST_F(DiskFileTest, Conditionals) {
  ResponseRecorder first = get();
  std::string etag = first.headers().Get("ETag");
  std::string modified = first.headers().Get("Last-Modified");

  EXPECT_EQ(get({{"If-None-Match", etag}}).status(), 304);
  // Sending back the very time the server gave counts as not modified, so equal times must match.
  EXPECT_EQ(get({{"If-Modified-Since", modified}}).status(), 304);
  EXPECT_EQ(get({{"If-Modified-Since", "Mon, 01 Jan 2001 00:00:00 GMT"}}).status(), 200);
  // If-None-Match decides when both are present.
  EXPECT_EQ(get({{"If-None-Match", "\"other\""}, {"If-Modified-Since", modified}}).status(), 200);
  // A range for an older version is ignored.
  ResponseRecorder stale = get({{"Range", "bytes=0-9"}, {"If-Range", "\"old\""}});
  EXPECT_EQ(stale.status(), 200);
  EXPECT_EQ(stale.body(), content_);
  // The tag is current, so the range is honoured.
  EXPECT_EQ(get({{"Range", "bytes=0-9"}, {"If-Range", etag}}).status(), 206);
  // If-Match asks for a version that is not there, so the request fails and does not fall back to
  // the whole file.
  EXPECT_EQ(get({{"If-Match", "\"other\""}}).status(), 412);
}

TEST_F(DiskFileTest, MissingAndUnreadable) {
  EXPECT_EQ(get({}, "GET", (dir_.path() / "nope.png").string()).status(), 404);
  // A directory is answered like a missing file.
  EXPECT_EQ(get({}, "GET", dir_.str()).status(), 404);

  std::string unknown = orvex::testing::WriteFile(dir_.path() / "notes", "just text").string();
  // The name has no extension, so the type is taken from the content.
  EXPECT_EQ(get({}, "GET", unknown).headers().Get("Content-Type"), "text/plain; charset=utf-8");

  // Root can read a file whatever its mode, so the 403 cannot be produced when the tests run as
  // root.
  if (geteuid() != 0) {
    std::string locked = orvex::testing::WriteFile(dir_.path() / "locked.png", "x").string();
    ::chmod(locked.c_str(), 0);
    EXPECT_EQ(get({}, "GET", locked).status(), 403);
  }
}

// A file larger than the response buffer goes out in pieces with its declared length.
TEST(ServeFileOverSocket, LargeFileStreamsWithLength) {
  orvex::testing::TempDir dir;
  std::string big(3 << 20, '\0');
  // The pattern repeats every 251 bytes, a prime. Buffer sizes are usually powers of two, so a
  // piece that is lost, repeated or out of place shifts the pattern and is noticed.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7919 % 251);
  std::string path = orvex::testing::WriteFile(dir.path() / "big.bin", big).string();
  testing::TestServer srv([&](const Request& r, ResponseWriter& w) { ServeFile(r, w, path); });
  testing::RawConn c(srv.port());
  ASSERT_TRUE(c.SendRequest("GET", "/big.bin"));
  testing::RawResponse r = c.ReadResponse();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.headers.Get("Content-Length"), std::to_string(big.size()));
  EXPECT_FALSE(r.headers.Has("Transfer-Encoding"));
  // A plain comparison, so that a failure does not print two strings of 3 MiB.
  EXPECT_TRUE(r.body == big);
  // The connection is still usable afterwards.
  ASSERT_TRUE(c.SendRequest("GET", "/big.bin", {"Range: bytes=-4"}));
  r = c.ReadResponse();
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, big.substr(big.size() - 4));
}

}  // namespace
}  // namespace orvex::http
