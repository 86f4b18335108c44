#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "agent/agent_internal.h"
#include "agent/tools.h"
#include "http/http.h"

using namespace std::chrono_literals;

namespace orvex::agent {
namespace {

ToolResponse callTool(const std::string& args) {
  auto def = NewWebFetchTool();
  EXPECT_TRUE(def.has_value());
  return def->Execute({}, ToolInvocation{"call-1", "web_fetch", json::Raw{args}});
}

ToolResponse fetch(const std::string& url) { return callTool(json::Json{{"url", url}}.dump()); }

// A local site. /hang never answers and /stream* never end, until the site is torn down.
class Site {
 public:
  Site() {
    auto port = server_.Listen("127.0.0.1", 0);
    if (!port) throw std::runtime_error(port.error().message());
    base_ = "http://127.0.0.1:" + std::to_string(*port);
    thread_ = std::thread([this] {
      (void)server_.Serve(
          [this](const http::Request& req, http::ResponseWriter& w) { serve(req, w); });
    });
  }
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

 private:
  bool closing() {
    std::lock_guard<std::mutex> lock(mu_);
    return closing_;
  }

  void stream(http::ResponseWriter& w, int status) {
    w.SetHeader("Content-Type", "text/plain");
    w.WriteHeader(status);
    const std::string chunk(1000, 's');
    while (!closing() && w.Write(chunk) && w.Flush()) {
    }
  }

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
      std::string body;
      while (body.size() < 20000) body += "<p>word</p>";
      reply(200, "text/html", body);
    } else if (path == "/text") {
      reply(200, "text/plain", std::string(12000, 't'));
    } else if (path == "/ua") {
      reply(200, "text/plain", req.Header("User-Agent"));
    } else if (path == "/moved") {
      w.SetHeader("Location", "/ua");
      w.WriteHeader(302);
    } else if (path == "/long404") {
      reply(404, "text/html", std::string(3000, 'n'));
    } else if (path == "/boom") {
      reply(500, "text/plain", "<b>boom</b>");
    } else if (path == "/hang") {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [this] { return closing_; });
    } else if (path == "/stall") {
      w.SetHeader("Content-Type", "text/plain");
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
  std::mutex mu_;
  std::condition_variable cv_;
  bool closing_ = false;
};

TEST(StripHTMLTest, Cases) {
  struct Case {
    const char* in;
    const char* want;
  };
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
  std::string words;
  while (words.size() < 8000) words += "word ";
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
  ToolResponse long404 = fetch(site.URL("/long404"));
  EXPECT_EQ(long404.Content, "HTTP 404: " + std::string(2000, 'n') + "...");
  EXPECT_TRUE(long404.IsError);

  ToolResponse boom = fetch(site.URL("/boom"));
  EXPECT_EQ(boom.Content, "HTTP 500: <b>boom</b>");
  EXPECT_TRUE(boom.IsError);
}

TEST(WebFetchTest, EndlessBodiesStopAtTheReadCap) {
  Site site;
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
  ToolResponse hang = fetchURL(site.URL("/hang"), 500ms);
  EXPECT_TRUE(hang.Content.starts_with("fetch error: Get \"" + site.URL("/hang") + "\": "))
      << hang.Content;
  EXPECT_TRUE(hang.IsError);

  ToolResponse stall = fetchURL(site.URL("/stall"), 500ms);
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
