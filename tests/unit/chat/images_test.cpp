#include "chat/images.h"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "base/base64.h"
#include "support/temp_home.h"

namespace orvex::chat {
namespace {

namespace t = orvex::testing;

std::string uri(std::size_t size) {
  std::string bytes = "\x89PNG\r\n\x1a\n";
  // The size includes the 8 signature bytes: uri(16) holds them and 8 times 'p'.
  bytes.resize(size, 'p');
  return "data:image/png;base64," + base64::Encode(bytes);
}

TEST(Images, SaveKeepsTheSizeLimitAndNamesFiles) {
  t::TempDir dir;
  auto exact = saveImage(dir.str(), uri(kMaxImageBytes), "a.png", "image/png");
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(std::filesystem::file_size(dir.path() / *exact), kMaxImageBytes);
  auto over = saveImage(dir.str(), uri(kMaxImageBytes + 1), "a.png", "image/png");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "image too large (max 10MB)");
  EXPECT_EQ(over.error().kind(), ErrorKind::kTooLarge);

  struct Case {
    const char* mime;
    const char* ext;
  } cases[] = {
      {"image/jpeg", ".jpg"}, {"image/webp", ".webp"}, {"image/gif", ".png"}, {"", ".png"}};
  for (const auto& c : cases) {
    auto name = saveImage(dir.str(), uri(16), "x", c.mime);
    ASSERT_TRUE(name);
    EXPECT_TRUE(name->ends_with(c.ext)) << *name;
  }
  // Names of consecutive saves differ by one in their counter part.
  auto a = saveImage(dir.str(), uri(16), "x", "image/png");
  auto b = saveImage(dir.str(), uri(16), "x", "image/png");
  ASSERT_TRUE(a && b);
  auto counter = [](const std::string& n) {
    return std::stoll(n.substr(n.find('-') + 1, n.find('.') - n.find('-') - 1));
  };
  EXPECT_EQ(counter(*b), counter(*a) + 1);

  EXPECT_EQ(saveImage(dir.str(), "no comma", "x", "").error().message(), "invalid data URI");
  EXPECT_EQ(saveImage(dir.str(), "no comma", "x", "").error().kind(), ErrorKind::kInvalid);
  EXPECT_EQ(
      saveImage(dir.str(), "data:,%%%", "x", "").error().message().rfind("base64 decode: ", 0), 0u);
  auto noDir = saveImage((dir.path() / "missing").string(), uri(16), "x", "image/png");
  ASSERT_FALSE(noDir);
  EXPECT_EQ(noDir.error().message().rfind("write image: ", 0), 0u);
}

TEST(Images, PathsStayInTheDirectoryAndCleanupIgnoresErrors) {
  EXPECT_EQ(imagePath("/d/images", "sub/config.yaml"), "/d/images/config.yaml");
  EXPECT_EQ(imagePath("/d/images", "../../x.png"), "/d/images/x.png");
  t::TempDir dir;
  t::WriteFile(dir.path() / "a.png", "x");
  cleanupImages(dir.str(), {"a.png", "gone.png"});
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "a.png"));
}

// The kind of OpenImage's failure for name, worked out in a child process that runs as the
// user nobody when the tests run as root (root reads through any permission).
ErrorKind openKindAsOther(const std::string& dir, const std::string& name) {
  int fds[2];
  if (::pipe(fds) != 0) return ErrorKind::kInternal;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
      ::_exit(2);
    }
    auto f = OpenImage(dir, name);
    char kind = f ? 'o' : static_cast<char>('0' + static_cast<int>(f.error().kind()));
    if (::write(fds[1], &kind, 1) != 1) ::_exit(3);
    ::_exit(0);
  }
  ::close(fds[1]);
  char kind = 'x';
  if (::read(fds[0], &kind, 1) != 1) kind = 'x';
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_NE(kind, 'o') << name << " opened";
  return static_cast<ErrorKind>(kind - '0');
}

// What the image route answers follows from these kinds: 404 for what is no image, the
// file answer's 403 for an image this process may not read.
TEST(Images, OpenFailuresCarryTheirKind) {
  t::TempDir dir;
  t::WriteFile(dir.path() / "real.png", "x");
  std::filesystem::create_symlink(dir.path() / "real.png", dir.path() / "link.png");
  std::filesystem::create_directory(dir.path() / "sub.png");
  struct Case {
    std::string name;
    ErrorKind kind;
  } cases[] = {
      {"missing.png", ErrorKind::kNotFound},
      {"link.png", ErrorKind::kNotFound},
      {"sub.png", ErrorKind::kNotFound},
      {"../real.png", ErrorKind::kNotFound},
      {std::string("real.png\0", 9), ErrorKind::kNotFound},
  };
  for (const auto& c : cases) {
    auto f = OpenImage(dir.str(), c.name);
    ASSERT_FALSE(f) << c.name;
    EXPECT_EQ(f.error().kind(), c.kind) << c.name << ": " << f.error().message();
  }
  ASSERT_TRUE(OpenImage(dir.str(), "real.png"));

  std::filesystem::permissions(dir.path() / "real.png", std::filesystem::perms::none);
  std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
  EXPECT_EQ(openKindAsOther(dir.str(), "real.png"), ErrorKind::kForbidden);
}

TEST(Images, DescriptionsOnlyForMiniMaxWithKey) {
  config::OrvexConfig c;
  c.AI.Providers = {{.Name = "openai", .APIKey = "k", .Active = true}};
  std::vector<ImageAttachment> imgs = {{uri(16), "a.png", "image/png"}};
  // Nothing listens on the address: no call may be attempted for these.
  EXPECT_TRUE(describeImages(c, imgs, "http://127.0.0.1:1", std::chrono::seconds(1)).empty());
  c.AI.Providers = {{.Name = "minimax", .APIKey = "", .Active = true}};
  EXPECT_TRUE(describeImages(c, imgs, "http://127.0.0.1:1", std::chrono::seconds(1)).empty());
  c.AI.Providers = {{.Name = "minimax", .APIKey = "k", .Active = true}};
  // With a key the call is attempted and fails; the image still gets its entry, which carries the
  // reason.
  auto d = describeImages(c, imgs, "http://127.0.0.1:1", std::chrono::seconds(1));
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].rfind("(description unavailable: vlm request: ", 0), 0u) << d[0];
}

}  // namespace
}  // namespace orvex::chat
