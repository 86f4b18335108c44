#include "base/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace orvex::base64 {
namespace {

TEST(Base64Test, EncodeAndDecodeRoundTrip) {
  struct Case {
    std::string plain, encoded;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\x00\xff\xfe\x3e\x3f", 5), "AP/+Pj8="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Encode(c.plain), c.encoded);
    auto d = Decode(c.encoded);
    ASSERT_TRUE(d) << c.encoded << ": " << d.error().message();
    EXPECT_EQ(*d, c.plain);
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  auto d = Decode(Encode(all));
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, all);
}

TEST(Base64Test, DecodeIsLenientAboutNewlinesAndPadBits) {
  EXPECT_EQ(Decode("Zm9v\r\nYmFy\n").value_or("?"), "foobar");
  EXPECT_EQ(Decode("Zg=\n=").value_or("?"), "f");
  EXPECT_EQ(Decode("Zh==").value_or("?"), "f");  // non-zero unused bits are accepted
}

TEST(Base64Test, DecodeRejectsBadInput) {
  struct Case {
    std::string in;
    int offset;
  };
  const Case cases[] = {
      {"Zm9v!", 4},      // character outside the alphabet
      {"Zm-v", 2},       // URL alphabet is not the standard one
      {"Zg", 0},         // missing padding
      {"Zm9vYg", 4},     // missing padding in the second quantum
      {"Zg=", 3},        // half the padding
      {"Z===", 1},       // padding too early
      {"=", 0},          //
      {"Zg==Zg==", 4},   // data after the padding
      {"Zg=x", 2},       // broken padding
      {"sk-abc123", 2},  // a clear key
      {"Zm9v ", 4},      // spaces are not skipped
  };
  for (const auto& c : cases) {
    auto d = Decode(c.in);
    ASSERT_FALSE(d) << c.in;
    EXPECT_EQ(d.error().message(), "illegal base64 data at input byte " + std::to_string(c.offset))
        << c.in;
  }
}

}  // namespace
}  // namespace orvex::base64
