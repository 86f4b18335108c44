/*
 * Checks matchGlob on a table of pattern and name pairs, then glob and globEach on a small tree of
 * real files. A match gives a bool, while a malformed pattern gives an error, so the two outcomes
 * are tested apart. The walk test compares whole result lists, which pins the order of the paths
 * as well as their presence, and then ends a walk from inside its own callback.
 */
#include "agent/glob.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stop_token>
#include <string>
#include <vector>

#include "support/temp_home.h"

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
    // A malformed pattern is an error even when the name runs out first: "a[" against "a" has
    // nothing left to match when the bracket is reached, and must still fail.
    if (c.bad) {
      EXPECT_FALSE(r) << c.pattern << " " << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.pattern << " " << c.name;
    EXPECT_EQ(*r, c.match) << c.pattern << " " << c.name;
  }
}

TEST(GlobTest, WalkStopsWhenAskedAndOnItsLimit) {
  orvex::testing::TempDir d;
  for (const char* f : {"a/1", "a/2", "b/1", "b/2", "c/1"})
    orvex::testing::WriteFile(d.path() / f, "");
  std::string pattern = d.str() + "/*/*";
  std::vector<std::string> all;
  for (const char* f : {"a/1", "a/2", "b/1", "b/2", "c/1"}) all.push_back(d.str() + "/" + f);
  auto every = glob(pattern);
  ASSERT_TRUE(every);
  EXPECT_EQ(*every, all);
  // With a limit of 3 the walk keeps the first three paths in order: a/1, a/2 and b/1.
  auto three = glob(pattern, 3);
  ASSERT_TRUE(three);
  EXPECT_EQ(*three, std::vector<std::string>(all.begin(), all.begin() + 3));

  // A stop asked while the walk is under way ends it at once.
  std::stop_source src;
  std::vector<std::string> seen;
  // The callback returns true, so the stop request alone ends the walk. One path has been handed
  // over by then, and the call still reports an error.
  Status st = globEach(
      pattern,
      [&](std::string p) {
        seen.push_back(std::move(p));
        src.request_stop();
        return true;
      },
      src.get_token());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), kCancelled);
  EXPECT_EQ(seen, std::vector<std::string>{all[0]});
}

}  // namespace
}  // namespace orvex::agent
