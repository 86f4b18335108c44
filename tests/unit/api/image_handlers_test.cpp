#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "api/server.h"
#include "config/config.h"
#include "support/temp_home.h"
#include "unit/api/server_fixture.h"

namespace orvex::api {
namespace {

namespace t = orvex::testing;
namespace sfs = std::filesystem;

TEST(ImageHandlers, OnlyPlainNamesOfRegularFilesAreServed) {
  auto s = Server::NewServer(config::Default());
  sfs::path dir = s->ImagesDir();
  const std::string png = "\x89PNG\r\n\x1a\nbody";
  t::WriteFile(dir / "real.png", png);
  auto secret = t::WriteFile(t::TempHome() / "secret.txt", "not an image\n");
  sfs::create_symlink(secret, dir / "link.png");
  sfs::create_symlink(dir / "real.png", dir / "alias.png");
  ASSERT_EQ(::mkfifo((dir / "pipe.png").c_str(), 0600), 0);
  t::WriteFile(dir / "sub" / "real.png", png);

  auto ok = testing::Serve(*s, "GET", "/api/images/real.png");
  EXPECT_EQ(ok.status(), 200);
  EXPECT_EQ(ok.body(), png);
  EXPECT_EQ(ok.headers().Get("Content-Type"), "image/png");
  EXPECT_FALSE(ok.headers().Get("Last-Modified").empty());

  // Ranges still come from the file itself.
  http::Request ranged("GET", "/api/images/real.png");
  ranged.headers().Set("Range", "bytes=1-3");
  http::ResponseRecorder part;
  s->ServeHTTP(ranged, part);
  EXPECT_EQ(part.status(), 206);
  EXPECT_EQ(part.body(), "PNG");

  for (const char* target : {
           "/api/images/real.png%00",  // a NUL would cut the name short
           "/api/images/real.png%00.txt",
           "/api/images/sub%2Freal.png",  // separators, sent as they are or escaped
           "/api/images/sub/real.png",
           "/api/images/sub%5Creal.png",
           "/api/images/link.png",  // links are not followed, wherever they lead
           "/api/images/alias.png",
           "/api/images/pipe.png",  // nor is anything but a regular file opened
           "/api/images/sub",
           "/api/images/missing.png",
       }) {
    auto w = testing::Serve(*s, "GET", target);
    EXPECT_EQ(w.status(), 404) << target;
    EXPECT_EQ(w.body(), "{\"error\":\"image not found\"}\n") << target;
  }
}

}  // namespace
}  // namespace orvex::api
