// Requests, the router and the local host and origin rules, without sockets.
#include <gtest/gtest.h>

#include <stdexcept>

#include "http/http.h"

namespace orvex::http {
namespace {

// Path and query follow different decoding rules. Percent escapes are decoded in both, but + stays
// a plus sign in the path and becomes a space in a query value: %41+B gives "A B".
TEST(Request, DecodesPathAndQuery) {
  Request r("GET", "/a%20b/c+d?x=1&y=%41+B&x=2&flag&bad=%zz&semi;colon=1");
  EXPECT_EQ(r.path(), "/a b/c+d");
  // The raw query keeps the text after ? exactly as sent, including the pairs that the lookups
  // below leave out.
  EXPECT_EQ(r.raw_query(), "x=1&y=%41+B&x=2&flag&bad=%zz&semi;colon=1");
  // Query gives the first value of a repeated key, while QueryValues keeps them all in the order
  // sent.
  EXPECT_EQ(r.Query("x"), "1");
  EXPECT_EQ(r.QueryValues("x"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(r.Query("y"), "A B");
  // A key without = is present with an empty value. Its empty string says little by itself, so
  // presence has to be asked through HasQuery.
  EXPECT_TRUE(r.HasQuery("flag"));
  EXPECT_EQ(r.Query("flag"), "");
  EXPECT_FALSE(r.HasQuery("bad"));   // undecodable pair dropped
  EXPECT_FALSE(r.HasQuery("semi"));  // ";" is not a separator
  EXPECT_FALSE(r.HasQuery("missing"));
}

// Names are matched without regard to case, and the stored name is rewritten to canonical form:
// content-type is kept as Content-Type.
TEST(Headers, CaseInsensitiveAndCanonical) {
  Headers h;
  h.Add("content-type", "text/plain");
  // Add appends, so two spellings of one name end up in a single list, a then b.
  h.Add("X-MULTI", "a");
  h.Add("x-multi", "b");
  EXPECT_EQ(h.Get("Content-Type"), "text/plain");
  EXPECT_EQ(h.entries()[0].first, "Content-Type");
  EXPECT_EQ(h.Values("X-Multi"), (std::vector<std::string>{"a", "b"}));
  // Unlike Add, Set replaces what was there: the list of a and b shrinks to c.
  h.Set("x-multi", "c");
  EXPECT_EQ(h.Values("X-Multi"), (std::vector<std::string>{"c"}));
  h.Del("CONTENT-TYPE");
  EXPECT_FALSE(h.Has("content-type"));

  h.Set("Connection", "keep-alive, Upgrade");
  h.Set("Accept-Encoding", "br;q=1.0, GZIP;q=0.5");
  // HasToken splits the value at commas, ignores case in both the name and the token, and leaves
  // out parameters: "GZIP;q=0.5" counts as gzip.
  EXPECT_TRUE(h.HasToken("connection", "upgrade"));
  EXPECT_TRUE(h.HasToken("Accept-Encoding", "gzip"));
  EXPECT_FALSE(h.HasToken("Accept-Encoding", "deflate"));
}

TEST(LocalRules, HostHeader) {
  struct Case {
    const char* host;
    bool ok;
  } cases[] = {
      {"127.0.0.1", true},
      {"127.0.0.1:8080", true},
      {"localhost", true},
      {"localhost:1", true},
      {"LOCALHOST:1", true},
      {"LocalHost", true},
      {"[::1]", true},
      {"[::1]:9000", true},
      {"", false},
      {"example.com", false},
      {"127.0.0.1.nip.io", false},
      {"localhost.evil", false},
      {"127.0.0.2:80", false},
      {"[::2]:80", false},
      {"localhost:x", false},
      {"evil.com:80@localhost", false},
  };
  // EXPECT lets the loop go on after a failure, so the host is streamed to tell which row failed.
  for (const auto& c : cases) EXPECT_EQ(IsLocalHost(c.host), c.ok) << c.host;
}

// An origin needs an http or https scheme, in any case, in front of a local host. The empty string
// and the literal "null" are refused.
TEST(LocalRules, Origin) {
  struct Case {
    const char* origin;
    bool ok;
  } cases[] = {
      {"http://localhost:5173", true},
      {"https://[::1]:8443", true},
      {"http://127.0.0.1", true},
      {"HTTP://localhost", true},
      {"", false},
      {"null", false},
      {"ftp://localhost", false},
      {"http://127.0.0.1.example.com", false},
      {"http://localhost.example.com", false},
      {"http://user@evil.com", false},
      {"http://evil.com/?x=http://localhost", false},
      // Only scheme://host[:port]: user info, paths and the rest are refused even when the
      // host is local.
      {"http://evil.example@127.0.0.1", false},
      {"http://evil.example@localhost:8080", false},
      {"http://:@localhost", false},
      {"http://localhost/", false},
      {"http://localhost:8080/path", false},
      {"http://localhost?x", false},
      {"http://localhost#x", false},
      {"http://localhost\\@evil.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLocalOrigin(c.origin), c.ok) << c.origin;
}

// Two separate rules share one table. IsServerOrigin wants http, a local host and exactly the
// given port, so 80800 does not pass for 8080. OriginListed goes by the configured list alone,
// which is why no row is true for both.
TEST(LocalRules, ServerOriginAndListedOrigins) {
  struct Case {
    const char* origin;
    bool own, listed;
  } cases[] = {
      {"http://127.0.0.1:8080", true, false},
      {"http://localhost:8080", true, false},
      {"http://[::1]:8080", true, false},
      {"HTTP://LOCALHOST:8080", true, false},
      {"http://127.0.0.1:8888", false, false},
      {"http://localhost:80800", false, false},
      {"https://127.0.0.1:8080", false, false},
      {"http://127.0.0.1", false, false},
      {"http://127.0.0.1:8080/", false, false},
      {"http://evil.example@127.0.0.1:8080", false, false},
      {"http://localhost:5173", false, true},
      {"https://dev.example", false, true},
      {"https://dev.example:443", false, false},
      {"", false, false},
  };
  const std::vector<std::string> listed = {"http://localhost:5173/", " HTTPS://Dev.Example ", ""};
  for (const auto& c : cases) {
    EXPECT_EQ(IsServerOrigin(c.origin, 8080), c.own) << c.origin;
    EXPECT_EQ(OriginListed(c.origin, listed), c.listed) << c.origin;
  }
  // Port 0 never counts as the server's own, even when the origin spells out the same number.
  EXPECT_FALSE(IsServerOrigin("http://127.0.0.1:0", 0));
}

// Each registered handler answers with its own pattern, so the body of a response shows which
// registration was chosen.
class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"/api/info", "/api/workflow", "/api/workflow/", "/api/workflow/list",
                          "/api/conversations/", "/api/conversations/search", "/api/images/"}) {
      std::string pattern = p;
      // The pattern is captured by value because the local string is gone by the time the handler
      // runs. A failed ASSERT here makes the test fail before its body runs.
      ASSERT_TRUE(router_.Handle(
          pattern, [pattern](const Request&, ResponseWriter& w) { w.Write(pattern); }));
    }
  }

  // A new recorder for each call keeps the status, headers and body of one case out of the next.
  ResponseRecorder serve(const std::string& target) {
    ResponseRecorder rec;
    router_.ServeHTTP(Request("GET", target), rec);
    return rec;
  }

  Router router_;
};

// A pattern ending in a slash covers everything below it, any other covers just itself. So
// /api/workflow/list/x falls back to /api/workflow/, although /api/workflow/list shares a longer
// prefix with it.
TEST_F(RouterTest, LongestMatchWins) {
  struct Case {
    const char* target;
    const char* pattern;  // "" = not found
  } cases[] = {
      {"/api/info", "/api/info"},
      {"/api/info?x=1", "/api/info"},
      {"/api/info/more", ""},  // an exact pattern does not cover what lies below it
      {"/api/workflow", "/api/workflow"},
      {"/api/workflow/", "/api/workflow/"},
      {"/api/workflow/abc", "/api/workflow/"},
      {"/api/workflow/list", "/api/workflow/list"},
      {"/api/workflow/list/x", "/api/workflow/"},
      {"/api/conversations/search", "/api/conversations/search"},
      {"/api/conversations/123", "/api/conversations/"},
      {"/api/unknown", ""},
      {"/", ""},
  };
  for (const auto& c : cases) {
    ResponseRecorder rec = serve(c.target);
    if (*c.pattern == '\0') {
      EXPECT_EQ(rec.status(), 404) << c.target;
      EXPECT_EQ(rec.body(), "404 page not found\n") << c.target;
      EXPECT_EQ(rec.headers().Get("Content-Type"), "text/plain; charset=utf-8");
    } else {
      EXPECT_EQ(rec.status(), 200) << c.target;
      EXPECT_EQ(rec.body(), c.pattern) << c.target;
    }
  }
}

// A redirect is given when the cleaned path differs from the one sent, or when only the form with
// a slash is registered. The query is carried along. /api/workflow is registered in both forms and
// is therefore served directly in the test above.
TEST_F(RouterTest, RedirectsToCanonicalPaths) {
  struct Case {
    const char* target;
    const char* location;
  } cases[] = {
      {"/api/images", "/api/images/"},  // subtree root without its slash
      {"/api/conversations?q=1", "/api/conversations/?q=1"},
      {"/api//info", "/api/info"},
      {"/api/x/../info", "/api/info"},
      {"/api/./workflow/", "/api/workflow/"},
  };
  for (const auto& c : cases) {
    ResponseRecorder rec = serve(c.target);
    EXPECT_EQ(rec.status(), 301) << c.target;
    EXPECT_EQ(rec.headers().Get("Location"), c.location) << c.target;
  }
}

// Handle reports a refusal by returning false: for a duplicate, a pattern without a leading slash,
// an empty pattern and a null handler.
TEST_F(RouterTest, RegistrationRules) {
  EXPECT_FALSE(router_.Handle("/api/info", [](const Request&, ResponseWriter&) {}));
  EXPECT_FALSE(router_.Handle("api/x", [](const Request&, ResponseWriter&) {}));
  EXPECT_FALSE(router_.Handle("", [](const Request&, ResponseWriter&) {}));
  EXPECT_FALSE(router_.Handle("/api/y", nullptr));
  // Refused registrations leave no trace: the seven patterns from SetUp are still there, in the
  // order they were added.
  EXPECT_EQ(router_.Patterns().front(), "/api/info");
  EXPECT_EQ(router_.Patterns().back(), "/api/images/");
  EXPECT_EQ(router_.Patterns().size(), 7u);

  // A router of its own is needed here, since a "/" pattern in the fixture would catch the paths
  // that other tests expect to be missing.
  Router root;
  ASSERT_TRUE(root.Handle("/", [](const Request&, ResponseWriter& w) { w.Write("root"); }));
  ASSERT_TRUE(root.Handle("/api/", [](const Request&, ResponseWriter& w) { w.Write("api"); }));
  std::string pattern;
  // Match looks up the handler without running it and reports the winning pattern through its
  // second argument. "/" covers any path but loses to the longer "/api/".
  ASSERT_NE(root.Match("/anything/at/all", &pattern), nullptr);
  EXPECT_EQ(pattern, "/");
  ASSERT_NE(root.Match("/api/x", &pattern), nullptr);
  EXPECT_EQ(pattern, "/api/");
}

// CallHandler returns true when the client can be given a complete answer, even if that is the
// error, and false when the answer had already begun to go out.
TEST(CallHandler, ExceptionBecomes500) {
  Handler partial = [](const Request&, ResponseWriter& w) {
    // The header and the body text are set before the throw so that the checks can show that
    // neither survives into the error answer.
    w.SetHeader("X-Partial", "1");
    w.Write("half an answer");
    throw std::runtime_error("boom \"quoted\"");
  };
  // The plain default.
  ResponseRecorder rec;
  EXPECT_TRUE(CallHandler(partial, Request("GET", "/"), rec));
  EXPECT_EQ(rec.status(), 500);
  EXPECT_EQ(rec.headers().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(rec.headers().Has("X-Partial"));
  EXPECT_EQ(rec.body(), "internal error: boom \"quoted\"\n");

  // An installed writer gets the message and the status, on a cleared answer.
  std::string seen;
  ErrorWriter mine = [&](ResponseWriter& w, std::string_view message, int status) {
    seen = std::string(message) + " " + std::to_string(status);
    w.WriteHeader(status);
    w.Write("mine");
  };
  ResponseRecorder custom;
  EXPECT_TRUE(CallHandler(partial, Request("GET", "/"), custom, mine));
  EXPECT_EQ(seen, "internal error: boom \"quoted\" 500");
  EXPECT_EQ(custom.status(), 500);
  EXPECT_FALSE(custom.headers().Has("X-Partial"));
  EXPECT_EQ(custom.body(), "mine");

  // Once the answer has started streaming it can no longer be replaced.
  ResponseRecorder streamed;
  // The previous case filled this string. Clearing it lets the last check prove that the error
  // writer was not called.
  seen.clear();
  bool ok = CallHandler(
      [](const Request&, ResponseWriter& w) {
        w.Write("data: 1\n\n");
        w.Flush();
        // An int does not derive from std::exception, so this also covers the catching of
        // arbitrary thrown types.
        throw 42;
      },
      Request("GET", "/"), streamed, mine);
  EXPECT_FALSE(ok);
  EXPECT_EQ(streamed.status(), 200);
  EXPECT_EQ(seen, "");
}

// Parsing and formatting must be exact inverses for the fixed-length form. The older form with a
// full weekday and a two-digit year is refused, as is an unknown month name.
TEST(HTTPDate, RoundTrip) {
  std::chrono::system_clock::time_point t;
  ASSERT_TRUE(ParseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT", t));
  EXPECT_EQ(FormatHTTPDate(t), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_FALSE(ParseHTTPDate("Sunday, 06-Nov-94 08:49:37 GMT", t));
  EXPECT_FALSE(ParseHTTPDate("Sun, 06 Foo 1994 08:49:37 GMT", t));
}

}  // namespace
}  // namespace orvex::http
