/*
 * Runs the web_fetch tool against HTTP servers started inside the test process. callTool and fetch
 * go through the registered tool with JSON arguments; fetchURL is called directly where a test
 * needs a short time limit, fixed name resolution or its own address check. The address rules are
 * first tested as a table on checkFetchAddress, then again through real fetches and redirects,
 * with guarded wrapping the check. The server port set by SetServerPort outlives a single call, so
 * the test that sets it puts it back to 0 at its end.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent_internal.h"
#include "agent/tools.h"
#include "http/http.h"

using namespace std::chrono_literals;

namespace orvex::agent {
namespace {

// Takes the arguments as raw text rather than as a URL, so a test can also send what fetch cannot
// build, such as null or a number in place of the url string.
ToolResponse callTool(const std::string& args) {
  auto def = NewWebFetchTool();
  EXPECT_TRUE(def.has_value());
  return def->Execute({}, ToolInvocation{"call-1", "web_fetch", json::Raw{args}});
}

ToolResponse fetch(const std::string& url) { return callTool(json::Json{{"url", url}}.dump()); }

// A local site. /hang never answers and /stream* never end, until the site is torn down.
class Site {
 public:
  // Port 0 lets the system pick a free port, so several sites can run side by side. The port is
  // read back before the thread starts, which makes URL() and port() usable as soon as the
  // constructor returns.
  Site() {
    auto port = server_.Listen("127.0.0.1", 0);
    if (!port) throw std::runtime_error(port.error().message());
    port_ = *port;
    base_ = "http://127.0.0.1:" + std::to_string(*port);
    thread_ = std::thread([this] {
      (void)server_.Serve(
          [this](const http::Request& req, http::ResponseWriter& w) { serve(req, w); });
    });
  }
  // The order matters: closing_ is set and the waiters are woken first, because a handler parked
  // in /hang or /stall, or looping in a stream, would otherwise never return. Only then is the
  // server stopped and its thread joined.
  ~Site() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closing_ = true;
    }
    cv_.notify_all();
    server_.Stop();
    thread_.join();
  }

  std::string URL(const std::string& path) const { return base_ + path; }
  int port() const { return port_; }

 private:
  bool closing() {
    std::lock_guard<std::mutex> lock(mu_);
    return closing_;
  }

  // Sends 1000-byte chunks until the site closes or a Write or Flush fails, which is how the loop
  // notices that the client has hung up after reading enough.
  void stream(http::ResponseWriter& w, int status) {
    w.SetHeader("Content-Type", "text/plain");
    w.WriteHeader(status);
    const std::string chunk(1000, 's');
    while (!closing() && w.Write(chunk) && w.Flush()) {
    }
  }

  // Runs on the server's side while the test waits in its fetch, so the state it shares with the
  // destructor, closing_, is read only under mu_.
  void serve(const http::Request& req, http::ResponseWriter& w) {
    const std::string& path = req.path();
    auto reply = [&](int status, const std::string& type, const std::string& body) {
      w.SetHeader("Content-Type", type);
      w.WriteHeader(status);
      w.Write(body);
    };
    if (path == "/page") {
      reply(200, "text/html; charset=utf-8",
            "<html><head><title>T</title><script>var a = 1;</script></head>\n<body>"
            "<a href=\"/x\">Docs &amp; API</a>&nbsp;&lt;b&gt; &#39;q&#39; &quot;z&quot;</body>"
            "</html>");
    } else if (path == "/big.html") {
      // Each "<p>word</p>" is 11 bytes, so the loop ends at 1819 of them, 20009 bytes. Stripped,
      // each leaves "word " of 5 characters, about 9094 in all, which is still above the 8000 that
      // the Pages test expects to be kept.
      std::string body;
      while (body.size() < 20000) body += "<p>word</p>";
      reply(200, "text/html", body);
    } else if (path == "/text") {
      reply(200, "text/plain", std::string(12000, 't'));
    } else if (path == "/ua") {
      reply(200, "text/plain", req.Header("User-Agent"));
    } else if (path == "/moved") {
      // The target is relative, so the client has to resolve it against this site. Landing on /ua
      // also shows that the User-Agent is sent again after a redirect.
      w.SetHeader("Location", "/ua");
      w.WriteHeader(302);
    } else if (path == "/redirect") {
      // The target comes from the query, so a test can send the client to whatever address or name
      // it wants to see refused.
      w.SetHeader("Location", req.Query("to"));
      w.WriteHeader(302);
    } else if (path == "/long404") {
      reply(404, "text/html", std::string(3000, 'n'));
    } else if (path == "/boom") {
      reply(500, "text/plain", "<b>boom</b>");
    } else if (path == "/hang") {
      // Nothing is written before the wait, so the client gets no status line and its time limit
      // has to end the request.
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [this] { return closing_; });
    } else if (path == "/stall") {
      w.SetHeader("Content-Type", "text/plain");
      // The first bytes are flushed before the wait, so the client already has a response and runs
      // into its limit while reading the body. That gives a different error from /hang.
      w.Write("first bytes");
      w.Flush();
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [this] { return closing_; });
    } else if (path == "/stream") {
      stream(w, 200);
    } else if (path == "/stream503") {
      stream(w, 503);
    } else {
      reply(404, "text/plain", "not here");
    }
  }

  http::Server server_;
  std::thread thread_;
  std::string base_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_, and the condition that cv_ waits for. It goes from false to true once, in the
  // destructor.
  bool closing_ = false;
};

TEST(StripHTMLTest, Cases) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Entities are decoded in a single pass: "&amp;lt;" gives "&lt;" and not "<". The named "&copy;"
  // turns into a space, while the numeric "&#39;" stays as written. Runs of white space shrink to
  // one space, the ends are trimmed, and a "<" that opens no tag is kept.
  const Case cases[] = {
      {"<a href=\"x\">Docs &amp; API</a>", "Docs & API"},
      {"&lt;tag&gt; &quot;q&quot; &#39;n&#39;", "<tag> \"q\" &#39;n&#39;"},
      {"a&nbsp;b&copy;c&amp;lt;", "a b c&lt;"},
      {"<style>p{}</style><p>x</p>\n\n\t<br/>y", "p{} x y"},
      {"1 < 2 and & alone", "1 < 2 and & alone"},
      {"  \n ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(stripHTML(c.in), c.want);
  }
}

TEST(WebFetchTest, Pages) {
  Site site;
  struct Case {
    std::string path;
    std::string want;
  };
  // 1600 times "word " is exactly 8000 characters, so the expected text ends in a space just
  // before the truncation note.
  std::string words;
  while (words.size() < 8000) words += "word ";
  // Only the tags are removed from HTML, so the script's text "var a = 1;" remains in the result.
  // HTML is cut at 8000 characters and plain text at 10000, hence the two different lengths.
  const Case cases[] = {
      {"/page", "T var a = 1; Docs & API <b> &#39;q&#39; \"z\""},
      {"/big.html", words.substr(0, 8000) + "\n... [truncated]"},
      {"/text", std::string(10000, 't') + "\n... [truncated]"},
      {"/ua", "OrvexStudio/1.0"},
      {"/moved", "OrvexStudio/1.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ToolResponse r = fetch(site.URL(c.path));
    EXPECT_EQ(r.Content, c.want);
    EXPECT_FALSE(r.IsError);
  }
}

TEST(WebFetchTest, ErrorStatus) {
  Site site;
  // The 3000-byte error body is cut to 2000 characters and closed with "...", a shorter cut and a
  // different mark than a successful page gets.
  ToolResponse long404 = fetch(site.URL("/long404"));
  EXPECT_EQ(long404.Content, "HTTP 404: " + std::string(2000, 'n') + "...");
  EXPECT_TRUE(long404.IsError);

  ToolResponse boom = fetch(site.URL("/boom"));
  EXPECT_EQ(boom.Content, "HTTP 500: <b>boom</b>");
  EXPECT_TRUE(boom.IsError);
}

TEST(WebFetchTest, EndlessBodiesStopAtTheReadCap) {
  Site site;
  // The clock covers both fetches together. The site never ends these bodies by itself, so getting
  // an answer at all shows that the client stopped reading.
  auto start = std::chrono::steady_clock::now();
  ToolResponse ok = fetch(site.URL("/stream"));
  EXPECT_EQ(ok.Content, std::string(10000, 's') + "\n... [truncated]");
  EXPECT_FALSE(ok.IsError);

  ToolResponse failed = fetch(site.URL("/stream503"));
  EXPECT_EQ(failed.Content, "HTTP 503: " + std::string(2000, 's') + "...");
  EXPECT_TRUE(failed.IsError);
  // Both end when the cap is reached, well before the request's time limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST(WebFetchTest, ServersThatStopAnswering) {
  Site site;
  auto start = std::chrono::steady_clock::now();
  // The limit is passed through fetchURL because the tool's arguments have no place for it. Half a
  // second keeps the test short, and the 10 seconds checked at the end leave room for a slow
  // machine.
  ToolResponse hang = fetchURL(site.URL("/hang"), {.limit = 500ms});
  EXPECT_TRUE(hang.Content.starts_with("fetch error: Get \"" + site.URL("/hang") + "\": "))
      << hang.Content;
  EXPECT_TRUE(hang.IsError);

  ToolResponse stall = fetchURL(site.URL("/stall"), {.limit = 500ms});
  EXPECT_TRUE(stall.Content.starts_with("read error: ")) << stall.Content;
  EXPECT_TRUE(stall.IsError);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(WebFetchTest, RefusedAddresses) {
  struct Case {
    std::string args;
    std::string want;  // the whole answer, or its beginning when it ends with ": "
  };
  const Case cases[] = {
      {R"({"url":""})", "url is required"},
      {"null", "url is required"},
      {R"({"url":"ftp://127.0.0.1/file"})", "only http/https URLs are supported"},
      {R"({"url":"file:///etc/passwd"})", "only http/https URLs are supported"},
      {R"({"url":"HTTP://127.0.0.1/"})", "only http/https URLs are supported"},
      {R"({"url":"127.0.0.1/x"})", "only http/https URLs are supported"},
      {R"({"url":"http://"})", "create request: "},
      {R"({"url":"http://127.0.0.1/a b"})", "create request: "},
      {R"({"url":42})", "invalid arguments: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    ToolResponse r = callTool(c.args);
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(r.Content.starts_with(c.want)) << r.Content;
    } else {
      EXPECT_EQ(r.Content, c.want);
    }
    EXPECT_TRUE(r.IsError);
  }
}

}  // namespace
}  // namespace orvex::agent

namespace orvex::agent {
namespace {

// An address as name resolution gives it.
struct address {
  // Large enough for either family and zeroed, so the fields that parseAddress does not set, such
  // as the IPv6 scope, are 0. len holds the size of the structure really used.
  sockaddr_storage storage{};
  socklen_t len = 0;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

address parseAddress(const std::string& ip, int port) {
  address a;
  if (ip.find(':') == std::string::npos) {
    auto* in = reinterpret_cast<sockaddr_in*>(&a.storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(port));
    EXPECT_EQ(::inet_pton(AF_INET, ip.c_str(), &in->sin_addr), 1) << ip;
    a.len = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    EXPECT_EQ(::inet_pton(AF_INET6, ip.c_str(), &in6->sin6_addr), 1) << ip;
    a.len = sizeof(sockaddr_in6);
  }
  return a;
}

bool isLoopback(const sockaddr* a) {
  if (a->sa_family == AF_INET) {
    return (ntohl(reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr) >> 24) == 127;
  }
  if (a->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a);
    return IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr) != 0;
  }
  return false;
}

TEST(WebFetchAddressTest, Rules) {
  constexpr int kOwn = 4567;
  struct Case {
    const char* ip;
    int port;
    const char* refusal;  // "" when allowed
  };
  const Case cases[] = {
      // Public, private, shared and loopback addresses are allowed.
      {"93.184.216.34", 80, ""},
      {"10.0.0.5", 8080, ""},
      {"172.16.0.1", 443, ""},
      {"192.168.1.10", 3000, ""},
      {"100.64.0.1", 80, ""},
      {"127.0.0.1", 3000, ""},
      {"::1", 3000, ""},
      {"fd00::1", 80, ""},
      {"fec0::1", 80, ""},
      {"2001:db8::1", 443, ""},
      {"64:ff9b::808:808", 80, ""},
      // The server's own port, on any loopback address.
      {"127.0.0.1", kOwn, "this server's own port"},
      {"127.1.2.3", kOwn, "this server's own port"},
      {"::1", kOwn, "this server's own port"},
      {"::ffff:127.0.0.1", kOwn, "this server's own port"},
      {"10.0.0.5", kOwn, ""},
      // Link-local, multicast, unspecified, broadcast.
      {"169.254.169.254", 80, "link-local address"},
      {"169.254.0.1", 8080, "link-local address"},
      {"0.0.0.0", 80, "unspecified address"},
      {"0.1.2.3", 80, "unspecified address"},
      {"224.0.0.1", 80, "multicast address"},
      {"239.255.255.250", 1900, "multicast address"},
      {"255.255.255.255", 80, "broadcast address"},
      {"::", 80, "unspecified address"},
      {"fe80::1", 80, "link-local address"},
      {"febf:ffff::1", 80, "link-local address"},
      {"ff02::1", 80, "multicast address"},
      {"ff05::2", 80, "multicast address"},
      // The same behind IPv6 forms that reach an IPv4 address.
      {"::ffff:169.254.169.254", 80, "link-local address"},
      {"::ffff:0.0.0.0", 80, "unspecified address"},
      {"::ffff:224.0.0.1", 80, "multicast address"},
      {"::169.254.169.254", 80, "link-local address"},
      {"64:ff9b::a9fe:a9fe", 80, "link-local address"},
      // The cloud metadata service's IPv6 address.
      {"fd00:ec2::254", 80, "cloud metadata address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ip) + " port " + std::to_string(c.port));
    address a = parseAddress(c.ip, c.port);
    Status st = checkFetchAddress(a.get(), a.len, kOwn);
    if (std::string(c.refusal).empty()) {
      EXPECT_TRUE(st) << st.error().message();
      // An allowed address has no error, so the message comparison below must not be reached.
      continue;
    }
    ASSERT_FALSE(st);
    std::string where = std::string(c.ip).find(':') == std::string::npos
                            ? std::string(c.ip) + ":" + std::to_string(c.port)
                            : "[" + std::string(c.ip) + "]:" + std::to_string(c.port);
    EXPECT_EQ(st.error().message(),
              "connecting to " + where + " is not allowed (" + c.refusal + ")");
  }
  // Without a known server port, loopback is allowed on every port.
  address own = parseAddress("127.0.0.1", kOwn);
  EXPECT_TRUE(checkFetchAddress(own.get(), own.len, 0));
}

// web_fetch with its own check behind a guard of the test's: an address that the check lets
// through but that is not loopback is refused all the same (and fails the test), so that no
// packet leaves this machine even while the check is wrong.
fetchOptions guarded(std::vector<std::string>& asked, std::vector<std::string> resolve = {}) {
  // The check holds a reference to asked, so the caller's vector has to live until the fetch is
  // over. It receives one entry for each address put to the check.
  fetchOptions o;
  o.limit = 10s;
  o.resolve = std::move(resolve);
  o.check = [&asked](const sockaddr* a, socklen_t len) -> Status {
    char text[INET6_ADDRSTRLEN] = "";
    // inet_ntop wants the bare address bytes, which lie at a different offset in each family's
    // structure.
    const void* raw = a->sa_family == AF_INET
                          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(a)->sin_addr)
                          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr);
    ::inet_ntop(a->sa_family, raw, text, sizeof text);
    asked.push_back(text);
    // The server port is read when the check runs and not when the options are built, so a
    // SetServerPort made in between still counts.
    Status st = checkFetchAddress(a, len, ServerPort());
    if (st && !isLoopback(a)) {
      ADD_FAILURE() << "the check let " << text << " through";
      return Error("refused by the test's guard");
    }
    return st;
  };
  return o;
}

TEST(WebFetchTest, RefusedTargetsAfterResolutionAndOnRedirects) {
  Site site;
  struct Case {
    std::string url;
    std::vector<std::string> resolve;
    std::string refused;  // the address, as the check saw it
    std::string why;
  };
  // A resolve entry reads name:port:address and answers for that name and port, so no real lookup
  // is needed. Port 80 is what an http URL without a port uses.
  const Case cases[] = {
      {"http://169.254.169.254/latest/meta-data/", {}, "169.254.169.254:80", "link-local address"},
      {"http://[::ffff:169.254.169.254]/", {}, "[::ffff:169.254.169.254]:80", "link-local address"},
      {"http://224.0.0.1:8080/", {}, "224.0.0.1:8080", "multicast address"},
      // A name that resolves to the metadata address.
      {"http://metadata.test/computeMetadata/v1/",
       {"metadata.test:80:169.254.169.254"},
       "169.254.169.254:80",
       "link-local address"},
      // A redirect from an allowed page, to an address and to a name.
      {site.URL("/redirect?to=http://169.254.169.254/latest/meta-data/"),
       {},
       "169.254.169.254:80",
       "link-local address"},
      {site.URL("/redirect?to=http://metadata.test/"),
       {"metadata.test:80:169.254.169.254"},
       "169.254.169.254:80",
       "link-local address"},
      {site.URL("/redirect?to=http://[fe80::1]:8080/"), {}, "[fe80::1]:8080", "link-local address"},
      {"http://0.0.0.0:" + std::to_string(site.port()) + "/ua",
       {},
       "0.0.0.0:" + std::to_string(site.port()),
       "unspecified address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    std::vector<std::string> asked;
    ToolResponse r = fetchURL(c.url, guarded(asked, c.resolve));
    EXPECT_TRUE(r.IsError);
    // The message quotes the URL first asked for, even when a redirect led to the refused address;
    // the address after "connecting to" is the one that was refused.
    EXPECT_EQ(r.Content, "fetch error: Get \"" + c.url + "\": connecting to " + c.refused +
                             " is not allowed (" + c.why + ")");
    // Shows that the refusal came out of the check, and not from an earlier test of the URL's
    // text.
    EXPECT_FALSE(asked.empty());
  }

  // The allowed page itself, through the same guard.
  std::vector<std::string> asked;
  ToolResponse ok = fetchURL(site.URL("/redirect?to=/ua"), guarded(asked));
  EXPECT_EQ(ok.Content, "OrvexStudio/1.0");
  // Two requests are made, the redirect and /ua, yet the check is asked once: it goes with the
  // connection and not with each request.
  EXPECT_EQ(asked, (std::vector<std::string>{"127.0.0.1"}));
}

TEST(WebFetchTest, TheServersOwnPortIsRefusedOnEveryLoopbackName) {
  Site api;  // stands for the API server
  Site other;
  // Has to come before the fetches below; while the port is 0 all of them would be allowed.
  SetServerPort(api.port());
  const std::string port = std::to_string(api.port());
  struct Case {
    std::string url;
    std::vector<std::string> resolve;
    std::string refused;
  };
  const Case cases[] = {
      {api.URL("/ua"), {}, "127.0.0.1:" + port},
      {"http://[::1]:" + port + "/ua", {}, "[::1]:" + port},
      {"http://own.test:" + port + "/ua", {"own.test:" + port + ":127.0.0.2"}, "127.0.0.2:" + port},
      {other.URL("/redirect?to=" + api.URL("/ua")), {}, "127.0.0.1:" + port},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    std::vector<std::string> asked;
    ToolResponse r = fetchURL(c.url, guarded(asked, c.resolve));
    EXPECT_TRUE(r.IsError);
    EXPECT_EQ(r.Content, "fetch error: Get \"" + c.url + "\": connecting to " + c.refused +
                             " is not allowed (this server's own port)");
  }
  // The tool as registered uses the same rule; other local servers stay reachable.
  EXPECT_TRUE(fetch(api.URL("/ua")).Content.ends_with("is not allowed (this server's own port)"));
  EXPECT_EQ(fetch(other.URL("/ua")).Content, "OrvexStudio/1.0");
  // Forgets the port again. The same URL then answers, which proves that the port alone caused the
  // refusals, and later tests in this process start without one.
  SetServerPort(0);
  EXPECT_EQ(fetch(api.URL("/ua")).Content, "OrvexStudio/1.0");
}

}  // namespace
}  // namespace orvex::agent
