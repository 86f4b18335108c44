/*
 * Runs Do() over real loopback connections and checks both what reaches the server and what the
 * caller gets back. Tests hand TestServer a handler; the server parses one request per connection
 * into Incoming and lets the handler write raw response bytes, so a test can redirect, stall or
 * stream without end. The echo handler returns the request as the response body, which is how
 * tests inspect sent headers through r->body. Handlers run on connection threads beside the test's
 * own thread, and one that waits is released when the client closes or the server is destroyed.
 */
#include "base/httpclient.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvex::httpclient {
namespace {

using namespace std::chrono_literals;

// headers holds the raw header lines without the request line, each ending in CRLF; target keeps
// its query string.
struct Incoming {
  std::string method, target, headers, body;
};

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // peer into an error return; without it SIGPIPE would end the whole test process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Blocks until the peer closes the connection.
void waitForClose(int fd) {
  char buf[1024];
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
}

// extra goes right before the blank line that ends the head, so it must be empty or made of whole
// header lines, each with its own CRLF.
std::string reply(int status, const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n" +
         extra + "\r\n" + body;
}

// A small HTTP/1.1 server on 127.0.0.1: one thread per connection, one request each.
class TestServer {
 public:
  using Handler = std::function<void(int fd, const Incoming&)>;

  // The handler is shared by all connection threads and may run in several at once, so whatever it
  // captures must bear that and outlive the server.
  explicit TestServer(Handler h) : handler_(std::move(h)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_, 64) != 0) {
      throw std::runtime_error("test server: bind/listen failed");
    }
    // The bind asked for port 0, which lets the kernel pick a free one; the real number has to be
    // read back before url() can use it.
    socklen_t len = sizeof addr;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  // The order matters. Joining the acceptor first means no descriptor or thread is added
  // afterwards. The shutdown then wakes threads blocked on a socket, and the lock is released
  // before the joins because each thread needs mu_ to remove its own descriptor.
  ~TestServer() {
    stop_ = true;
    acceptor_.join();
    ::close(listen_);
    {
      std::lock_guard lock(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : conns_) t.join();
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int connections() const { return connections_; }
  int port() const { return port_; }

 private:
  void acceptLoop() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      // A plain accept could block forever; the 50 ms limit lets the loop notice stop_ soon after
      // the destructor sets it.
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept(listen_, nullptr, nullptr);
      if (fd < 0) continue;
      // Counted at accept, before any byte is read, so a client that connects and sends nothing
      // still shows up in connections().
      ++connections_;
      std::lock_guard lock(mu_);
      fds_.push_back(fd);
      conns_.emplace_back([this, fd] {
        Incoming in;
        // The handler runs only for a complete request; a peer that closes early gets no response.
        if (readRequest(fd, in)) handler_(fd, in);
        ::shutdown(fd, SHUT_WR);
        // The response has been ended by the shutdown of the sending side. Closing with unread
        // input could reset the connection and cost the client the end of the response, so input
        // is drained until the client closes.
        waitForClose(fd);
        // Removal and close happen under one lock, so the destructor can't shut down a descriptor
        // number that was already closed and given to another socket.
        std::lock_guard lock(mu_);
        std::erase(fds_, fd);
        ::close(fd);
      });
    }
  }

  // Reads one request whose body length comes from Content-Length, or is zero without that header.
  // Returns false if the peer closes or fails before the head or the body is complete.
  static bool readRequest(int fd, Incoming& in) {
    std::string data;
    char buf[4096];
    size_t end;
    // Searches all data so far each time, so a blank line split between two reads is still found.
    while ((end = data.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      data.append(buf, static_cast<size_t>(n));
    }
    std::string head = data.substr(0, end);
    in.body = data.substr(end + 4);
    // For "GET /x HTTP/1.1", sp1 is 3 and sp2 is 6, so the target is the 2 characters from index
    // 4: "/x".
    size_t sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1), eol = head.find("\r\n");
    in.method = head.substr(0, sp1);
    in.target = head.substr(sp1 + 1, sp2 - sp1 - 1);
    // The cut at the blank line took the last header's CRLF with it. Putting it back lets the loop
    // below find an end for every line, and lets tests match "Name: value\r\n" wherever the header
    // stands.
    in.headers = eol == std::string::npos ? "" : head.substr(eol + 2) + "\r\n";
    size_t length = 0;
    for (size_t p = 0; p < in.headers.size();) {
      size_t q = in.headers.find("\r\n", p);
      std::string line = in.headers.substr(p, q - p);
      if (strncasecmp(line.c_str(), "content-length:", 15) == 0)
        length = std::stoul(line.substr(15));
      p = q + 2;
    }
    // The reads for the head may already have brought some or all of the body; only the rest is
    // awaited.
    while (in.body.size() < length) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      in.body.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

  Handler handler_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  std::mutex mu_;
  // Sockets still open, guarded by mu_; each connection thread removes its own.
  std::vector<int> fds_;
  // Finished threads stay here too, until the destructor joins them.
  std::vector<std::thread> conns_;
};

// Answers with the request itself: "<method> <target>\n<headers>\n<body>".
void echo(int fd, const Incoming& in) {
  // The two X-Reply lines differ in case so that tests can check lookup by name and repeated
  // values. Status 201 sets this answer apart from a plain 200.
  sendAll(fd, reply(201, in.method + " " + in.target + "\n" + in.headers + "\n" + in.body,
                    "X-Reply: one\r\nx-reply: two\r\nContent-Type: text/plain\r\n"));
}

bool contains(const std::string& s, std::string_view sub) {
  return s.find(sub) != std::string::npos;
}

TEST(HttpClientTest, SendsMethodHeadersAndBody) {
  TestServer server(echo);
  struct Case {
    std::string method, body;
  };
  const Case cases[] = {{"GET", ""},    {"POST", "{\"a\":1}"}, {"PUT", "x"},
                        {"PATCH", "y"}, {"DELETE", ""},        {"post", "lower-case method"}};
  for (const auto& c : cases) {
    Request req;
    req.method = c.method;
    req.url = server.url("/echo?q=1");
    req.headers = {{"X-Test", "yes"}, {"X-Empty", ""}};
    req.body = c.body;
    auto r = Do(req);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 201);
    std::string upper = c.method == "post" ? "POST" : c.method;
    // The body starts with the method the server received, so the "post" case proves that it went
    // out as "POST".
    EXPECT_TRUE(r->body.starts_with(upper + " /echo?q=1\n")) << r->body;
    EXPECT_TRUE(r->body.ends_with("\n" + c.body)) << r->body;
    EXPECT_TRUE(contains(r->body, "X-Test: yes\r\n")) << r->body;
    EXPECT_TRUE(contains(r->body, "X-Empty:")) << r->body;
    EXPECT_TRUE(contains(r->body, "User-Agent: orvex\r\n")) << r->body;
    // No header that the caller did not ask for.
    EXPECT_FALSE(contains(r->body, "Content-Type")) << r->body;
    EXPECT_FALSE(contains(r->body, "Expect")) << r->body;
    // Get ignores case and gives the first value; Values gives them all in order of arrival.
    EXPECT_EQ(r->headers.Get("x-REPLY"), "one");
    EXPECT_EQ(r->headers.Values("X-Reply"), (std::vector<std::string>{"one", "two"}));
    EXPECT_FALSE(r->headers.Has("X-Missing"));
    EXPECT_EQ(r->headers.Get("X-Missing"), "");
    EXPECT_FALSE(r->truncated);
  }

  Request req;
  req.method = "POST";
  req.url = server.url("/echo");
  req.headers = {{"Content-Type", "application/json"}, {"User-Agent", "custom/1"}};
  req.body = std::string(2 << 20, 'b');  // large enough for a default Expect: 100-continue
  auto r = Do(req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(contains(r->body, "Content-Type: application/json\r\n"));
  EXPECT_TRUE(contains(r->body, "User-Agent: custom/1\r\n"));
  EXPECT_FALSE(contains(r->body, "User-Agent: orvex"));
  EXPECT_TRUE(r->body.ends_with("\n" + req.body));
}

// A CR or LF in a header (an API key that came with "\r\nX-Evil: 1") would start a header of
// its own: such a request is refused before anything is sent, whoever makes it.
TEST(HttpClientTest, HeadersWithLineBreaksAreNeverSent) {
  TestServer server(echo);
  // The NUL case passes its length, 18, because a string built from the bare literal would stop at
  // the NUL and hold just "Bearer k". The last case puts the break in the name instead of the
  // value.
  const Header cases[] = {
      {"Authorization", "Bearer k\r\nX-Evil: 1"},
      {"Authorization", "Bearer k\nX-Evil: 1"},
      {"Authorization", "Bearer k\rX-Evil: 1"},
      {"Authorization", std::string("Bearer k\0X-Evil: 1", 18)},
      {"X-Evil: 1\r\nAuthorization", "k"},
  };
  for (const auto& h : cases) {
    SCOPED_TRACE(Quote(h.name + ": " + h.value));
    Request req;
    req.method = "POST";
    req.url = server.url("/chat/completions");
    req.headers = {{"Content-Type", "application/json"}, h};
    auto r = Do(req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::kInvalid);
    EXPECT_TRUE(contains(r.error().message(), "holds a CR, LF or NUL character"))
        << r.error().message();
  }
  // Not even a connection was opened, so the refusal comes before any network work.
  EXPECT_EQ(server.connections(), 0);
  // A tab or other text is a value like any other.
  Request req;
  req.url = server.url("/x");
  req.headers = {{"X-Test", "a\tb ❯"}};
  auto r = Do(req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(contains(r->body, "X-Test: a\tb ❯\r\n")) << r->body;
}

TEST(HttpClientTest, Redirects) {
  TestServer server([](int fd, const Incoming& in) {
    if (in.target.starts_with("/hop/")) {
      // The number is how many redirects remain: /hop/3 leads to /hop/2, /hop/1 and then /echo,
      // three in all.
      int n = std::stoi(in.target.substr(5));
      std::string next = n <= 1 ? "/echo" : "/hop/" + std::to_string(n - 1);
      sendAll(fd, reply(302, "redirect body", "Location: " + next + "\r\nX-Hop: yes\r\n"));
    } else if (in.target == "/see-other") {
      sendAll(fd, reply(303, "", "Location: /echo\r\n"));
    } else {
      echo(fd, in);
    }
  });

  Request req;
  req.url = server.url("/hop/3");
  auto r = Do(req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 201);
  EXPECT_TRUE(r->body.starts_with("GET /echo\n")) << r->body;
  EXPECT_EQ(r->url, server.url("/echo"));
  EXPECT_FALSE(r->headers.Has("X-Hop")) << "headers of the last response only";

  // A 303 answer to a POST is followed with a GET.
  req.method = "POST";
  req.body = "data";
  req.url = server.url("/see-other");
  r = Do(req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->body.starts_with("GET /echo\n")) << r->body;

  // A fresh Request drops the POST method and body left from the step before.
  req = Request{};
  // Ten redirects are the most that are followed: /hop/10 uses exactly ten to reach /echo, while
  // /hop/11 would need an eleventh. The error names the URL first asked for, not the hop where it
  // stopped.
  req.url = server.url("/hop/10");
  r = Do(req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 201);

  req.url = server.url("/hop/11");
  r = Do(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Get \"" + req.url + "\": stopped after 10 redirects");

  req.follow_redirects = false;
  r = Do(req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->headers.Get("Location"), "/hop/10");
  EXPECT_EQ(r->body, "redirect body");
}

TEST(HttpClientTest, TimeoutOnSilentServer) {
  // The handler sends nothing and returns once the client gives up, so only the client's timeout
  // can end the call.
  TestServer server([](int fd, const Incoming&) { waitForClose(fd); });
  Request req;
  req.method = "POST";
  req.url = server.url("/silent");
  req.timeout = 300ms;
  auto r = Do(req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), std::errc::timed_out)) << r.error().message();
  EXPECT_TRUE(r.error().message().starts_with("Post \"" + req.url + "\": ")) << r.error().message();
}

TEST(HttpClientTest, CancelStopsAWaitingCall) {
  TestServer server([](int fd, const Incoming&) { waitForClose(fd); });
  std::stop_source stop;
  Request req;
  req.url = server.url("/silent");
  req.stop = stop.get_token();
  std::jthread canceller([&] {
    // The pause gives the call time to connect and wait for an answer, so the stop hits a call in
    // progress.
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  auto r = Do(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Get \"" + req.url + "\": context canceled");
  EXPECT_TRUE(Is(r.error(), std::errc::operation_canceled));

  // Already cancelled: nothing is sent.
  int before = server.connections();
  // The same request is reused: its token stays stopped, since a stop request can't be withdrawn.
  r = Do(req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), std::errc::operation_canceled));
  EXPECT_EQ(server.connections(), before);
}

// Streams a body without end until the client goes away.
void endless(int fd, const Incoming&) {
  // With no Content-Length, the body ends only when the connection does. The loop below stops when
  // a send fails because the client has gone.
  if (!sendAll(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n")) return;
  std::string block(8192, 'z');
  while (sendAll(fd, block)) {
  }
}

TEST(HttpClientTest, BodyCap) {
  TestServer server([](int fd, const Incoming& in) {
    if (in.target == "/small") {
      sendAll(fd, reply(200, std::string(100, 's')));
    } else {
      endless(fd, in);
    }
  });
  Request req;
  req.url = server.url("/endless");
  // The cap falls inside a block: twelve blocks of 8192 bytes make 98304, a thirteenth 106496. The
  // client must therefore cut within received data to return exactly 100000 bytes.
  req.max_body_bytes = 100000;
  req.truncate_body = true;
  auto r = Do(req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, std::string(100000, 'z'));
  EXPECT_TRUE(r->truncated);

  // The same overrun is now an error instead of a shortened success.
  req.truncate_body = false;
  r = Do(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Get \"" + req.url + "\": response body exceeds 100000 bytes");
  EXPECT_TRUE(Is(r.error(), std::errc::message_size));

  req.url = server.url("/small");
  // A body exactly as long as the cap is whole, not truncated; the limit is passed only by one
  // byte more, as the cap of 99 below shows.
  for (size_t cap : {100, 101}) {
    req.max_body_bytes = cap;
    r = Do(req);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body.size(), 100u);
    EXPECT_FALSE(r->truncated);
  }
  req.max_body_bytes = 99;
  EXPECT_FALSE(Do(req));
}

TEST(HttpClientTest, Streaming) {
  TestServer server([](int fd, const Incoming&) {
    sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n");
    for (int i = 0; i < 3; ++i) {
      if (!sendAll(fd, "data: " + std::to_string(i) + "\n\n")) return;
      std::this_thread::sleep_for(50ms);
    }
    // Keeps the body going after the third event, so the call can end only because on_data returns
    // false.
    endless(fd, {});
  });
  std::vector<std::string> events;
  std::string buffered;
  int statusSeen = 0;
  Request req;
  req.url = server.url("/events");
  req.on_response = [&](const Response& head) {
    statusSeen = head.status;
    return head.headers.Get("content-type") == "text/event-stream";
  };
  req.on_data = [&](std::string_view chunk) {
    // Chunks need not match events: one may hold half an event or several, so text is collected
    // and cut at each blank line.
    buffered.append(chunk);
    size_t p;
    while ((p = buffered.find("\n\n")) != std::string::npos) {
      events.push_back(buffered.substr(0, p));
      buffered.erase(0, p + 2);
      if (events.back() == "data: 2") return false;
    }
    return true;
  };
  auto r = Do(req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(statusSeen, 200);
  EXPECT_EQ(events, (std::vector<std::string>{"data: 0", "data: 1", "data: 2"}));
  EXPECT_TRUE(r->body.empty());
  // Stopping from on_data counts as success, with truncated set. The body is empty because the
  // data went to the callback.
  EXPECT_TRUE(r->truncated);

  // Refusing the response stops before any data is handed over.
  events.clear();
  req.on_response = [](const Response&) { return false; };
  r = Do(req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(r->status, 200);
}

TEST(HttpClientTest, TransportErrors) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding to port 0 reserves a free port whose number is read back; closing the socket then
  // leaves a port that should refuse connections.
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(s);  // nothing listens on this port now

  Request req;
  req.url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
  auto r = Do(req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("Get \"" + req.url + "\": ")) << r.error().message();
  EXPECT_TRUE(Is(r.error(), std::errc::connection_refused)) << r.error().message();

  for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/", "not a url"}) {
    req.url = url;
    r = Do(req);
    EXPECT_FALSE(r) << url;
  }
}

TEST(HttpClientTest, AddressCheckIsAskedBeforeEveryConnection) {
  // target is declared first because front's handler refers to it; destruction runs in reverse, so
  // front and its threads are gone before target is.
  TestServer target(echo);
  TestServer front([&target](int fd, const Incoming&) {
    sendAll(fd, reply(302, "", "Location: " + target.url("/echo") + "\r\n"));
  });
  std::vector<int> ports;
  // No port is -1, so this value refuses nothing.
  int refusedPort = -1;
  Request req;
  req.url = front.url("/start");
  req.check_address = [&](const sockaddr* a, socklen_t len) -> Status {
    EXPECT_EQ(a->sa_family, AF_INET);
    EXPECT_GE(len, static_cast<socklen_t>(sizeof(sockaddr_in)));
    int port = ntohs(reinterpret_cast<const sockaddr_in*>(a)->sin_port);
    ports.push_back(port);
    if (port == refusedPort) return Error("port " + std::to_string(port) + " is closed to us");
    return Ok();
  };
  auto r = Do(req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 201);
  // One question per connection: first for the server asked, then for the one the redirect names.
  EXPECT_EQ(ports, (std::vector<int>{front.port(), target.port()}));

  // Refused on the redirect: nothing reaches the target, and the error says why.
  ports.clear();
  refusedPort = target.port();
  int before = target.connections();
  r = Do(req);
  ASSERT_FALSE(r);
  // The error carries the URL the caller gave, although the refused address belongs to the
  // redirect's target.
  EXPECT_EQ(r.error().message(), "Get \"" + req.url + "\": port " +
                                      std::to_string(target.port()) + " is closed to us");
  EXPECT_EQ(target.connections(), before);

  // A pinned name is never looked up; with a check, no proxy stands in between.
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  ports.clear();
  refusedPort = -1;
  req.url = "http://pinned.test:" + std::to_string(target.port()) + "/echo";
  // The entry has the form name:port:address, so it covers this name on this port only.
  req.resolve = {"pinned.test:" + std::to_string(target.port()) + ":127.0.0.1"};
  // The proxy variable is unset before the next ASSERT, which leaves the test on failure and would
  // otherwise let it leak into later tests.
  r = Do(req);
  ::unsetenv("http_proxy");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->body.starts_with("GET /echo\n")) << r->body;
  EXPECT_TRUE(contains(r->body, "Host: pinned.test:")) << r->body;
  // A connection through the proxy would have put port 1 in this list.
  EXPECT_EQ(ports, (std::vector<int>{target.port()}));
}

TEST(HttpClientTest, ConcurrentCalls) {
  TestServer server(echo);
  constexpr int kCalls = 8;
  std::vector<std::string> bodies(kCalls);
  {
    // The inner scope joins every thread at its end, so bodies is complete before it is checked.
    // No lock is needed, as each thread writes only its own element.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kCalls; ++i) {
      // i is captured by value because the loop goes on changing it while the threads run.
      threads.emplace_back([&, i] {
        Request req;
        req.method = "POST";
        req.url = server.url("/echo");
        req.body = "call-" + std::to_string(i);
        auto r = Do(req);
        // A failed call stores its error text, which then fails the check below and is printed
        // there.
        bodies[i] = r ? r->body : r.error().message();
      });
    }
  }
  for (int i = 0; i < kCalls; ++i) {
    EXPECT_TRUE(bodies[i].ends_with("\ncall-" + std::to_string(i))) << bodies[i];
  }
}

}  // namespace
}  // namespace orvex::httpclient
