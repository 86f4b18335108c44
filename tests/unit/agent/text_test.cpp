/*
 * Runs stripANSI over byte strings: colour, title, hyperlink and charset sequences vanish, as does
 * an empty "[]", while an unfinished "\x1b[" and a lone 0xff byte pass through unchanged.
 */
#include "agent/text.h"

#include <gtest/gtest.h>

#include <string>

namespace orvex::agent {
namespace {

TEST(TextTest, StripANSI) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"\x1b[0m\x1b[38;5;196mred\x1b[K", "red"},
      {"\x1b]0;title\x07"
       "after",
       "after"},
      {"\x1b]8;;http://x\x1b\\link", "link"},
      {"\x1b(Bplain\x1b)0", "plain"},
      {"a[]b [x] [ ]", "ab [x] [ ]"},
      {"\x1b[", "\x1b["},
      {"caf\xc3\xa9 \x1b[1m\xff", "caf\xc3\xa9 \xff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(stripANSI(c.in), c.want);
  }
}

}  // namespace
}  // namespace orvex::agent
