#include "base/error.h"

#include <gtest/gtest.h>

namespace orvex {
namespace {

Result<int> parsePositive(int v) {
  if (v <= 0) return Errorf("not positive: {}", v);
  return v;
}

Result<int> doubled(int v) {
  // For -1 the macro returns parsePositive's error from this function, so the multiplication is
  // not reached.
  ORVEX_TRY(int x, parsePositive(v));
  return x * 2;
}

TEST(Error, WrapKeepsCauseAndCode) {
  Error root = ErrnoError("open /x", ENOENT);
  Error wrapped = Wrap(Wrap(root, "reading config"), "loading");
  EXPECT_EQ(wrapped.message(), "loading: reading config: open /x: no such file or directory");
  ASSERT_NE(wrapped.cause(), nullptr);
  ASSERT_NE(wrapped.cause()->cause(), nullptr);
  EXPECT_EQ(wrapped.cause()->cause()->message(), "open /x: no such file or directory");
  EXPECT_TRUE(Is(wrapped, std::errc::no_such_file_or_directory));
  EXPECT_FALSE(Is(wrapped, std::errc::permission_denied));
  EXPECT_FALSE(Is(Error("plain"), std::errc::no_such_file_or_directory));
}

TEST(Error, KindSurvivesWrapping) {
  EXPECT_EQ(Error("plain").kind(), ErrorKind::kInternal);
  Error root = NotFound("provider not found");
  Error wrapped = Wrap(Wrap(root, "saving"), "request");
  EXPECT_EQ(wrapped.kind(), ErrorKind::kNotFound);
  EXPECT_EQ(wrapped.message(), "request: saving: provider not found");
  Error busy = std::move(wrapped).As(ErrorKind::kBusy);
  EXPECT_EQ(busy.kind(), ErrorKind::kBusy);
  EXPECT_EQ(busy.message(), "request: saving: provider not found");
  EXPECT_EQ(Errorf(ErrorKind::kTooLarge, "over {}", 3).kind(), ErrorKind::kTooLarge);
}

TEST(Error, ResultAndTryMacro) {
  auto ok = doubled(4);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 8);
  auto bad = doubled(-1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "not positive: -1");
  Result<std::string> s = "text";
  EXPECT_EQ(*s, "text");
}

TEST(Error, QuoteEscapes) {
  EXPECT_EQ(Quote("a\"b\\c\nd\x01"), "\"a\\\"b\\\\c\\nd\\x01\"");
  EXPECT_EQ(Quote("é"), "\"é\"");
}

}  // namespace
}  // namespace orvex
