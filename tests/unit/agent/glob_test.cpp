#include "agent/glob.h"

#include <gtest/gtest.h>

namespace orvex::agent {
namespace {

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

}  // namespace
}  // namespace orvex::agent
