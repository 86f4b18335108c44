// The listener and the response framing, over real sockets on 127.0.0.1.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "http/conn_writer.h"
#include "http/http.h"
#include "support/http_client.h"

namespace orvex::http {
namespace {

using testing::Get;
using testing::RawConn;
using testing::RawResponse;
using testing::TestServer;
using namespace std::chrono_literals;

// A one-shot signal with a time-out, so that a broken server fails a test instead of
// hanging it.
class Signal {
 public:
  // The flag changes under the mutex, so a waiter cannot miss the wake-up between testing it and
  // going to sleep. It is never reset: later waits return at once. notify_all matters because
  // several handlers may wait on one signal.
  void Set() {
    std::lock_guard lock(mu_);
    set_ = true;
    cv_.notify_all();
  }
  // The predicate covers spurious wake-ups and a Set that came before the Wait. The result is
  // false if the time runs out first.
  bool Wait(std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return set_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

// Response framing, checked on the exact bytes a connection would carry.
class RecordingSink : public detail::Sink {
 public:
  // The pieces are joined in order, so out holds the exact byte stream. With fail set nothing is
  // recorded and the caller is told so, as with a connection that has gone.
  bool writeAll(std::initializer_list<std::string_view> pieces) override {
    if (fail) return false;
    for (auto p : pieces) out.append(p);
    return true;
  }
  std::string out;
  bool fail = false;
};

// The date changes from run to run, so its line is cut before comparing. The + 2 takes the line
// break too: in "HTTP/1.1 200 OK\r\nDate: X\r\n" d is 17, the break is at 24, and 24 + 2 - 17 = 9
// characters go.
std::string withoutDate(std::string s) {
  std::size_t d = s.find("Date: ");
  if (d != std::string::npos) s.erase(d, s.find("\r\n", d) + 2 - d);
  return s;
}

// Each row runs a handler against a fresh writer and compares the bytes sent, less the date.
// keep_alive is what finish must return: whether the connection can carry another request after
// this answer.
TEST(ConnWriter, Framing) {
  struct Case {
    const char* name;
    const char* method;
    int minor;
    std::function<void(ResponseWriter&)> handler;
    const char* wire;
    bool keep_alive;
  } cases[] = {
      {"buffered gets a length", "GET", 1,
       [](ResponseWriter& w) {
         w.SetHeader("Content-Type", "text/plain");
         // Neither write is flushed, so the body is held back until its total length is known: 6 +
         // 5 = 11.
         w.Write("hello ");
         w.Write("world");
       },
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 11\r\n\r\nhello world",
       true},
      {"flush streams chunks", "GET", 1,
       [](ResponseWriter& w) {
         w.SetHeader("Content-Type", "text/event-stream");
         w.WriteHeader(200);
         w.Write("data: 1\n\n");
         w.Flush();
         w.Write("data: 2\n\n");
         w.Flush();
       },
       "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"
       "9\r\ndata: 1\n\n\r\n9\r\ndata: 2\n\n\r\n0\r\n\r\n",
       true},
      {"HTTP/1.0 stream ends with the connection", "GET", 0,
       [](ResponseWriter& w) {
         w.SetHeader("Content-Type", "text/plain");
         w.Write("a");
         // HTTP/1.0 clients do not know chunked coding, so the end of the body can be marked only
         // by closing the connection. That is why this row expects keep_alive to be false.
         w.Flush();
         w.Write("b");
       },
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\nab", false},
      {"declared length streams as is", "GET", 1,
       [](ResponseWriter& w) {
         w.SetHeader("Content-Type", "text/plain");
         // The length given by the handler is sent on as it is, which makes chunks unnecessary.
         // The two writes add up to the declared 4 bytes, so the connection stays usable.
         w.SetHeader("Content-Length", "4");
         w.Write("ab");
         w.Flush();
         w.Write("cd");
       },
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 4\r\n\r\nabcd", true},
      {"short declared body closes", "GET", 1,
       [](ResponseWriter& w) {
         w.SetHeader("Content-Type", "text/plain");
         // Just 3 of the 10 promised bytes are written. On a kept connection the client would take
         // the start of the next response for the missing 7, so this one has to close.
         w.SetHeader("Content-Length", "10");
         w.Write("abc");
       },
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 10\r\nConnection: "
       "close\r\n\r\nabc",
       false},
      {"304 has no body", "GET", 1,
       [](ResponseWriter& w) {
         w.WriteHeader(304);
         // Write returns false because a 304 carries no body, and no Content-Type or
         // Content-Length is added either.
         EXPECT_FALSE(w.Write("ignored"));
       },
       "HTTP/1.1 304 Not Modified\r\n\r\n", true},
      {"HEAD keeps the length, drops the body", "HEAD", 1,
       [](ResponseWriter& w) {
         w.SetHeader("Content-Type", "text/plain");
         // The body is counted but not sent: a HEAD answer carries the length of 5 that the same
         // handler would produce for a GET.
         w.Write("12345");
       },
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\n", true},
      {"sniffed type, late headers ignored", "GET", 1,
       [](ResponseWriter& w) {
         // WriteHeader freezes the handler's headers, so X-Late is dropped. The type and the
         // length are still filled in afterwards from the 28 bytes of the body, as the handler set
         // neither.
         w.WriteHeader(201);
         w.SetHeader("X-Late", "1");
         w.Write("<html><body>hi</body></html>");
       },
       "HTTP/1.1 201 Created\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: "
       "28\r\n\r\n<html><body>hi</body></html>",
       true},
      {"header values cannot split the response", "GET", 1,
       [](ResponseWriter& w) {
         // The carriage return and the line feed each become a space, so the value stays on one
         // header line and Set-Cookie is not read as a header of its own.
         w.SetHeader("X-Evil", "a\r\nSet-Cookie: x=1");
         w.WriteHeader(204);
       },
       "HTTP/1.1 204 No Content\r\nX-Evil: a  Set-Cookie: x=1\r\n\r\n", true},
  };
  for (const auto& c : cases) {
    // The sink and the request are declared before the writer, so they outlive it.
    RecordingSink sink;
    Request req(c.method, "/");
    req.set_proto_minor(c.minor);
    detail::ConnWriter w(sink, req, nullptr);
    c.handler(w);
    // finish must come before the comparison, because an answer that was never flushed reaches the
    // sink only then.
    EXPECT_EQ(w.finish(), c.keep_alive) << c.name;
    EXPECT_EQ(withoutDate(sink.out), c.wire) << c.name;
  }
}

// A lost connection shows up in return values, not as an exception, so a handler can simply stop
// when a call returns false.
TEST(ConnWriter, GoneClientFailsQuietly) {
  RecordingSink sink;
  Request req("GET", "/");
  detail::ConnWriter w(sink, req, nullptr);
  EXPECT_TRUE(w.Write("first"));
  EXPECT_TRUE(w.Flush());
  sink.fail = true;
  // After the first Flush the answer is streaming, and Write reports the failed sink itself
  // without waiting for another Flush.
  EXPECT_FALSE(w.Write("second"));
  EXPECT_FALSE(w.Flush());
  EXPECT_FALSE(w.finish());
}

TEST(Server, ListenReportsBindErrors) {
  Server a;
  // Port 0 lets the system choose a free port, and Listen returns the one it got. The first server
  // keeps holding it, which makes the second bind below fail.
  auto port = a.Listen("127.0.0.1", 0);
  ASSERT_TRUE(port);
  EXPECT_GT(*port, 0);

  Server b;
  auto taken = b.Listen("127.0.0.1", *port);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(), "address already in use");
  EXPECT_TRUE(Is(taken.error(), std::errc::address_in_use));

  Server c;
  // 70000 is above 65535, the highest port number, and the next call passes text that is no IP
  // address. Both must be reported as errors.
  EXPECT_FALSE(c.Listen("127.0.0.1", 70000));
  EXPECT_FALSE(c.Listen("not-an-address", 0));
}

TEST(Server, BufferedAnswerAndKeepAlive) {
  TestServer srv([](const Request& r, ResponseWriter& w) {
    w.SetHeader("Content-Type", "text/plain");
    // The answer echoes the method, decoded path, query value and body, so one comparison covers
    // the whole parsed request.
    w.Write(r.method() + " " + r.path() + " " + r.Query("q") + " " + r.body());
  });
  RawConn c(srv.port());
  ASSERT_TRUE(c.SendRequest("POST", "/echo%20me?q=1", {}, "payload"));
  RawResponse r = c.ReadResponse();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "POST /echo me 1 payload");
  // Nothing was flushed, so the answer carries a length and is not chunked.
  EXPECT_EQ(r.headers.Get("Content-Length"), std::to_string(r.body.size()));
  EXPECT_FALSE(r.headers.Has("Transfer-Encoding"));
  EXPECT_TRUE(r.headers.Has("Date"));

  // The same connection carries the next request.
  ASSERT_TRUE(c.SendRequest("GET", "/again"));
  r = c.ReadResponse();
  ASSERT_TRUE(r.ok);
  // The two spaces at the end are the separators in front of the empty query value and the empty
  // body.
  EXPECT_EQ(r.body, "GET /again  ");

  // A client that asks for close gets the header back, and the server then really closes the
  // connection.
  ASSERT_TRUE(c.SendRequest("GET", "/last", {"Connection: close"}));
  r = c.ReadResponse();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.headers.Get("Connection"), "close");
  EXPECT_TRUE(c.WaitClosed());
}

TEST(Server, FlushedEventsArriveBeforeTheHandlerEnds) {
  // The signal and the flag are declared before the server, so they are still alive while its
  // destructor waits for a handler that uses them.
  Signal got_first;
  std::atomic<bool> handler_saw_signal{false};
  TestServer srv([&](const Request&, ResponseWriter& w) {
    w.SetHeader("Content-Type", "text/event-stream");
    w.WriteHeader(200);
    w.Write("data: {\"n\":1}\n\n");
    w.Flush();
    // The handler goes on only once the client holds the first event.
    handler_saw_signal = got_first.Wait();
    w.Write("data: {\"n\":2}\n\n");
    w.Flush();
  });
  RawConn c(srv.port());
  ASSERT_TRUE(c.SendRequest("GET", "/events"));
  RawResponse head;
  // The handler is still blocked while the head and the first chunk are read. If the server held
  // data back until the handler returned, the wait would run out and handler_saw_signal would be
  // false.
  ASSERT_TRUE(c.ReadHead(head));
  EXPECT_EQ(head.headers.Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(head.headers.Get("Transfer-Encoding"), "chunked");
  std::string chunk;
  ASSERT_TRUE(c.ReadChunk(chunk));
  EXPECT_EQ(chunk, "data: {\"n\":1}\n\n");
  got_first.Set();
  ASSERT_TRUE(c.ReadChunk(chunk));
  EXPECT_EQ(chunk, "data: {\"n\":2}\n\n");
  ASSERT_TRUE(c.ReadChunk(chunk));
  EXPECT_EQ(chunk, "");  // end of the stream
  // The handler stores this flag before it writes the second event, which the client has already
  // read, so the value is final here.
  EXPECT_TRUE(handler_saw_signal);
}

// A long-running producer must learn from Write or Flush that its client has left, and must be
// able to return normally.
TEST(Server, ProducerOutlivesAGoneClient) {
  std::promise<int> failed_at;
  Signal first_read;
  TestServer srv([&](const Request&, ResponseWriter& w) {
    std::string event = "data: " + std::string(1000, 'x') + "\n\n";
    w.Write(event);
    w.Flush();
    // Writing goes on only after the client has closed its socket, so the failures are due to that
    // and not to timing.
    first_read.Wait();
    // The first writes after the close may still succeed, since the system accepts them before it
    // hears from the other side. The loop keeps trying, with a short pause each time, until one
    // fails.
    for (int i = 1; i < 100000; ++i) {
      if (!w.Write(event) || !w.Flush()) {
        // The promise can be set only once, so the return must follow: a second set_value would
        // throw.
        failed_at.set_value(i);
        return;
      }
      std::this_thread::sleep_for(1ms);
    }
    failed_at.set_value(-1);
  });
  auto result = failed_at.get_future();
  {
    RawConn c(srv.port());
    ASSERT_TRUE(c.SendRequest("GET", "/stream"));
    RawResponse head;
    ASSERT_TRUE(c.ReadHead(head));
    std::string chunk;
    ASSERT_TRUE(c.ReadChunk(chunk));
  }  // the client goes away
  first_read.Set();
  ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
  // The result is the number of the failed round. The value -1 would mean that all 99999 rounds
  // got through.
  EXPECT_GT(result.get(), 0);  // writes failed, and the handler returned normally
}

TEST(Server, SlowHandlerDoesNotBlockOthers) {
  Signal release_slow;
  Signal slow_started;
  TestServer srv([&](const Request& r, ResponseWriter& w) {
    if (r.path() == "/slow") {
      slow_started.Set();
      release_slow.Wait();
    }
    w.Write(r.path());
  });
  RawConn slow(srv.port());
  ASSERT_TRUE(slow.SendRequest("GET", "/slow"));
  // Waiting for this signal makes sure the slow handler is already running when the fast requests
  // are sent.
  ASSERT_TRUE(slow_started.Wait());
  for (int i = 0; i < 3; ++i) {
    RawResponse fast = Get(srv.port(), "/fast");
    ASSERT_TRUE(fast.ok);
    EXPECT_EQ(fast.body, "/fast");
  }
  // The fast answers arrived while the slow handler was still held. Releasing it shows that its
  // own connection was not harmed.
  release_slow.Set();
  RawResponse r = slow.ReadResponse();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.body, "/slow");
}

// An error body in the style of an application's, to tell it from the plain default.
void jsonError(ResponseWriter& w, std::string_view message, int status) {
  // The type must be set before WriteHeader, since headers set later are ignored.
  w.SetHeader("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write("{\"error\":\"" + std::string(message) + "\"}\n");
}

ServerOptions withJSONErrors() {
  ServerOptions o;
  o.error_writer = jsonError;
  return o;
}

// Two error writers and two kinds of thread give four servers. In each, an exception before any
// output becomes a full 500, and one in mid-stream breaks the stream.
TEST(Server, HandlerExceptionGives500AndKeepsTheConnection) {
  Handler handler = [](const Request& r, ResponseWriter& w) {
    if (r.path() == "/throw") throw std::runtime_error("kaput");
    if (r.path() == "/throw-late") {
      w.Write("data: 1\n\n");
      // The flush sends the 200 and the first data, so the exception that follows can no longer
      // change the status.
      w.Flush();
      throw std::runtime_error("late");
    }
    w.Write("fine");
  };
  struct Case {
    ServerOptions options;
    const char* type;
    const char* body;
  } cases[] = {
      {{}, "text/plain; charset=utf-8", "internal error: kaput\n"},
      {withJSONErrors(), "application/json", "{\"error\":\"internal error: kaput\"}\n"},
  };
  for (const auto& c : cases) {
    for (bool quick : {false, true}) {
      SCOPED_TRACE(quick ? "on the I/O thread" : "on a handler thread");
      ServerOptions options = c.options;
      // quick is captured by value because the server keeps the callback and calls it for later
      // requests.
      options.quick = [quick](const Request&) { return quick; };
      TestServer srv(handler, options);
      RawConn conn(srv.port());
      ASSERT_TRUE(conn.SendRequest("GET", "/throw"));
      RawResponse r = conn.ReadResponse();
      ASSERT_TRUE(r.ok);
      EXPECT_EQ(r.status, 500);
      EXPECT_EQ(r.headers.Get("Content-Type"), c.type);
      EXPECT_EQ(r.body, c.body);
      // A second request on the same connection works only if the error answer was framed
      // completely.
      ASSERT_TRUE(conn.SendRequest("GET", "/ok"));
      r = conn.ReadResponse();
      ASSERT_TRUE(r.ok);
      EXPECT_EQ(r.body, "fine");

      // Mid-stream, the only honest signal is a broken stream: no terminating chunk.
      RawConn late(srv.port());
      ASSERT_TRUE(late.SendRequest("GET", "/throw-late"));
      r = late.ReadResponse();
      // The response counts as broken because its end never came. The status stays at 200, and the
      // error text must not be mixed into the data already sent.
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body.find("internal error"), std::string::npos);
    }
  }
}

// The host is checked before the handler is called, and the refusal goes through the same error
// writer as an exception.
TEST(Server, HostCheck) {
  struct Case {
    ServerOptions options;
    const char* type;
    const char* body;
  } cases[] = {
      {{}, "text/plain; charset=utf-8", "host not allowed\n"},
      {withJSONErrors(), "application/json", "{\"error\":\"host not allowed\"}\n"},
  };
  for (const auto& c : cases) {
    std::atomic<int> calls{0};
    TestServer srv(
        [&](const Request&, ResponseWriter& w) {
          ++calls;
          w.Write("ok");
        },
        c.options);
    // The port is the right one, so it is the name alone that causes the refusal.
    RawResponse bad =
        Get(srv.port(), "/api/info", {"Host: attacker.example:" + std::to_string(srv.port())});
    ASSERT_TRUE(bad.ok);
    EXPECT_EQ(bad.status, 403);
    EXPECT_EQ(bad.headers.Get("Content-Type"), c.type);
    EXPECT_EQ(bad.body, c.body);
    // The counter shows that the refused request never reached the handler. It reads 1 after the
    // allowed request below.
    EXPECT_EQ(calls, 0);

    RawResponse good =
        Get(srv.port(), "/api/info", {"Host: localhost:" + std::to_string(srv.port())});
    EXPECT_EQ(good.status, 200);
    EXPECT_EQ(calls, 1);
  }

  ServerOptions open;
  // With the check switched off, the same foreign name is served.
  open.check_host = false;
  TestServer unchecked([](const Request&, ResponseWriter& w) { w.Write("ok"); }, open);
  EXPECT_EQ(Get(unchecked.port(), "/", {"Host: attacker.example"}).status, 200);
}

// The limit is inclusive: a body of exactly 1024 bytes is accepted.
TEST(Server, BodyLimit) {
  ServerOptions opt;
  opt.max_body_bytes = 1024;
  std::atomic<int> calls{0};
  TestServer srv(
      [&](const Request& r, ResponseWriter& w) {
        ++calls;
        w.Write(std::to_string(r.body().size()));
      },
      opt);

  RawConn small(srv.port());
  ASSERT_TRUE(small.SendRequest("POST", "/", {}, std::string(1024, 'a')));
  RawResponse r = small.ReadResponse();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "1024");

  // Announced too large: refused before the body is read.
  RawConn big(srv.port());
  // Only the head is sent, so the 413 must come from the announced 5000 bytes alone. The
  // connection closes because body bytes arriving later could be taken for a new request.
  ASSERT_TRUE(big.Send("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5000\r\n\r\n"));
  r = big.ReadResponse();
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.headers.Get("Connection"), "close");

  // Chunked past the limit.
  RawConn chunked(srv.port());
  std::string req = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  // The size 200 is hexadecimal, 512 bytes. Two chunks reach exactly 1024, which is still allowed,
  // and the third makes 1536. With no announced length, the excess shows only while the body is
  // being read.
  for (int i = 0; i < 3; ++i) req += "200\r\n" + std::string(512, 'b') + "\r\n";
  req += "0\r\n\r\n";
  ASSERT_TRUE(chunked.Send(req));
  r = chunked.ReadResponse();
  EXPECT_EQ(r.status, 413);
  // The small request alone reached the handler.
  EXPECT_EQ(calls, 1);
}

// The client holds its body back until the interim 100 arrives. If the server waited for the body
// without sending it, both sides would be stuck.
TEST(Server, ExpectContinue) {
  TestServer srv([](const Request& r, ResponseWriter& w) { w.Write(r.body()); });
  RawConn c(srv.port());
  ASSERT_TRUE(c.Send(
      "PUT /x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  RawResponse interim;
  ASSERT_TRUE(c.ReadHead(interim));
  EXPECT_EQ(interim.status, 100);
  ASSERT_TRUE(c.Send("hello"));
  RawResponse r = c.ReadResponse();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "hello");
}

TEST(Server, MalformedRequestGets400) {
  TestServer srv([](const Request&, ResponseWriter& w) { w.Write("x"); });
  // In turn: no valid request line, a target without a leading slash, and a path escape that
  // cannot be decoded. A bad escape in the query merely drops its pair, but in the path it makes
  // the whole request fail.
  for (const char* raw : {"GARBAGE\r\n\r\n", "GET nopath HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                          "GET /%zz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"}) {
    RawConn c(srv.port());
    ASSERT_TRUE(c.Send(raw));
    RawResponse r = c.ReadResponse();
    EXPECT_EQ(r.status, 400) << raw;
  }
}

TEST(Server, StopBreaksOpenConnections) {
  Signal in_handler;
  // The unique_ptr lets the test choose the moment at which the server is destroyed.
  auto srv = std::make_unique<TestServer>([&](const Request&, ResponseWriter& w) {
    in_handler.Set();
    w.Write("done");
  });
  RawConn idle(srv->port());  // connected, never sends a request
  RawResponse r = Get(srv->port(), "/");
  ASSERT_TRUE(r.ok);
  // The server is destroyed on another thread so that the time it takes can be checked from here.
  auto stopped = std::async(std::launch::async, [&] { srv.reset(); });
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
  // This connection never sent anything, yet stopping the server must close it as well.
  EXPECT_TRUE(idle.WaitClosed());
}

// Slow and idle connections, the connection cap, and where handlers run.

// The threads of this process.
int threadCount() {
  // On Linux this file has a line such as "Threads:" followed by a tab and the count. substr(8)
  // skips the 8 characters of the label, and stoi skips the tab. Without such a line the result is
  // -1.
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

// Sends data a byte at a time, gap apart, until the server closes or limit passes; true when
// the server closed the connection first.
bool dribbleUntilClosed(RawConn& c, std::string_view data, std::chrono::milliseconds gap,
                        std::chrono::milliseconds limit = 8s) {
  auto until = std::chrono::steady_clock::now() + limit;
  // The loop goes on after the last byte has been sent, so that a close that comes later is still
  // noticed within the limit.
  for (std::size_t i = 0; std::chrono::steady_clock::now() < until; ++i) {
    // A failed send suggests that the server has closed, and WaitClosed confirms it.
    if (i < data.size() && !c.Send(data.substr(i, 1))) return c.WaitClosed();
    std::this_thread::sleep_for(gap);
    pollfd p{c.fd(), POLLIN, 0};
    // A zero time-out makes this a mere look. The socket becomes readable for an answer as well as
    // for the end of the stream, so WaitClosed has to decide.
    if (::poll(&p, 1, 0) > 0) return c.WaitClosed();
  }
  return false;
}

// The three limits differ in kind, as the tests below show: the head is timed from its first byte,
// the body from its last progress, and the idle limit covers the time between requests.
ServerOptions shortDeadlines() {
  ServerOptions o;
  o.header_timeout = 300ms;
  o.body_timeout = 300ms;
  o.idle_timeout = 500ms;
  return o;
}

TEST(Server, DeadlinesCloseSlowClients) {
  std::atomic<int> calls{0};
  TestServer srv(
      [&](const Request&, ResponseWriter& w) {
        ++calls;
        w.Write("ok");
      },
      shortDeadlines());
  struct Case {
    const char* name;
    std::string sent;      // at once
    std::string dribbled;  // then a byte every gap
    // With 100 ms between bytes no single pause reaches the 300 ms limit, so the dribbled header
    // is closed only if new bytes do not extend its deadline. The 800 ms gap breaks the body limit
    // at each byte.
    std::chrono::milliseconds gap;
  } cases[] = {
      {"nothing at all", "", "", 0ms},
      {"half a header", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n", "", 0ms},
      // The head has a fixed time from its first byte: bytes that keep coming do not help.
      {"a header dribbled", "",
       "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(200, 'x'), 100ms},
      {"a body that stops", "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\nab",
       "", 0ms},
      // A body must make progress within each 300 ms.
      {"a body too slow", "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 20\r\n\r\n",
       std::string(20, 'b'), 800ms},
  };
  for (const auto& c : cases) {
    RawConn conn(srv.port());
    // A row with nothing to send at once goes straight on to waiting or dribbling.
    ASSERT_TRUE(c.sent.empty() || conn.Send(c.sent)) << c.name;
    if (c.dribbled.empty()) {
      EXPECT_TRUE(conn.WaitClosed()) << c.name;
    } else {
      EXPECT_TRUE(dribbleUntilClosed(conn, c.dribbled, c.gap)) << c.name;
    }
  }
  // None of these requests was ever complete, so the handler must not have run.
  EXPECT_EQ(calls, 0);
}

TEST(Server, DeadlinesSpareClientsThatKeepGoing) {
  ServerOptions opt = shortDeadlines();
  // The body takes 30 × 50 ms = 1.5 s in all, longer than this limit, while each pause is far
  // below it. It gets through only if the deadline is renewed by progress.
  opt.body_timeout = 1s;
  opt.idle_timeout = 3s;
  TestServer srv([](const Request& r, ResponseWriter& w) { w.Write(r.body()); }, opt);

  // A body whose bytes keep coming is read to the end, however long it takes in all.
  RawConn slow(srv.port());
  std::string body(30, 'z');
  ASSERT_TRUE(slow.Send("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 30\r\n\r\n"));
  for (char ch : body) {
    ASSERT_TRUE(slow.Send(std::string(1, ch)));
    std::this_thread::sleep_for(50ms);
  }
  RawResponse r = slow.ReadResponse();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.body, body);

  // Waiting between requests is idle time, not a slow head.
  std::this_thread::sleep_for(800ms);
  // The pause of 800 ms is longer than the 300 ms for a head and shorter than the 3 s of idle
  // time. An answer here shows that the head is not timed before its first byte.
  ASSERT_TRUE(slow.SendRequest("POST", "/", {}, "again"));
  r = slow.ReadResponse();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.body, "again");
}

TEST(Server, IdleKeepAliveCloses) {
  TestServer srv([](const Request&, ResponseWriter& w) { w.Write("ok"); }, shortDeadlines());
  RawConn c(srv.port());
  ASSERT_TRUE(c.SendRequest("GET", "/"));
  ASSERT_TRUE(c.ReadResponse().ok);
  // The client did not ask for close, so it is the idle limit of 500 ms that ends the connection.
  EXPECT_TRUE(c.WaitClosed());
}

TEST(Server, IdleConnectionsCostNoThreadAndDoNotBlockOthers) {
  TestServer srv([](const Request&, ResponseWriter& w) { w.Write("ok"); });
  // One request is served before counting, so that threads started on first use are already
  // included.
  ASSERT_EQ(Get(srv.port(), "/").status, 200);
  int before = threadCount();
  std::vector<std::unique_ptr<RawConn>> idle;
  for (int i = 0; i < 300; ++i) {
    idle.push_back(std::make_unique<RawConn>(srv.port()));
    ASSERT_TRUE(idle.back()->connected());
    // Half of them start a request and never finish it.
    if (i % 2 == 1) {
      // The text stops in the middle of the Host header, so the server has to keep a partly read
      // head for 150 of the connections.
      ASSERT_TRUE(idle.back()->Send("GET / HTTP/1.1\r\nHost: 12"));
    }
  }
  RawResponse r = Get(srv.port(), "/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ok");
  // A thread for each connection would add 300. The margin of 10 leaves room for the few that
  // serving a request may start.
  EXPECT_LT(threadCount() - before, 10);
}

// Only when no connection waits for a request head (all have one under way) is a new one
// refused; past the cap, waiting ones make room instead (gate_test.cpp).
TEST(Server, ConnectionCapRefusesClearlyAndRecovers) {
  ServerOptions opt;
  opt.max_connections = 4;
  opt.body_timeout = 500ms;
  TestServer srv([](const Request&, ResponseWriter& w) { w.Write("ok"); }, opt);
  std::vector<std::unique_ptr<RawConn>> slow;
  for (int i = 0; i < 4; ++i) {
    slow.push_back(std::make_unique<RawConn>(srv.port()));
    // The interim answer says the head has been read: the request is under way.
    ASSERT_TRUE(
        slow.back()->Send("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\nExpect: "
                          "100-continue\r\n\r\n"));
    RawResponse interim;
    ASSERT_TRUE(slow.back()->ReadHead(interim));
    ASSERT_EQ(interim.status, 100);
    // Two of the ten announced bytes keep the request unfinished until the 500 ms body deadline
    // drops it.
    ASSERT_TRUE(slow.back()->Send("ab"));
  }
  RawResponse refused = Get(srv.port(), "/");
  ASSERT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "too many connections\n");
  EXPECT_EQ(refused.headers.Get("Connection"), "close");

  // Once the slow ones have been dropped by their deadline, the user gets in again.
  for (auto& c : slow) EXPECT_TRUE(c->WaitClosed());
  // The four closed connections have freed their places, so a new one is served normally.
  RawResponse served = Get(srv.port(), "/");
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, "ok");
}

TEST(Server, BlockingHandlersHoldUpNoOne) {
  constexpr int kBlocking = 6;
  // Everything the handler refers to is declared before the server, so it is still there while the
  // server shuts down.
  Signal release;
  std::mutex mu;
  std::condition_variable cv;
  int waiting = 0;
  ServerOptions opt;
  // /quick is marked as quick and /other is not, so the two requests further down try both ways of
  // running a handler while six others are blocked.
  opt.quick = [](const Request& r) { return r.path() == "/quick"; };
  TestServer srv(
      [&](const Request& r, ResponseWriter& w) {
        if (r.path() == "/block") {
          {
            // The lock is held just for the count. If it were kept during release.Wait, the next
            // handler would be stuck on the mutex and the count would never reach 6.
            std::lock_guard lock(mu);
            ++waiting;
          }
          cv.notify_all();
          release.Wait();
        }
        w.Write(r.path());
      },
      opt);
  std::vector<std::unique_ptr<RawConn>> blocked;
  for (int i = 0; i < kBlocking; ++i) {
    blocked.push_back(std::make_unique<RawConn>(srv.port()));
    ASSERT_TRUE(blocked.back()->SendRequest("GET", "/block"));
  }
  {
    // Every blocking handler is running at once: none waits for another.
    std::unique_lock lock(mu);
    // The predicate is tested under the same mutex that guards the count, so handlers that arrived
    // before this wait are not missed.
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return waiting == kBlocking; }));
  }
  for (const char* path : {"/quick", "/other"}) {
    RawResponse r = Get(srv.port(), path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body, path);
  }
  release.Set();
  // After the release each blocked connection must still receive its own answer.
  for (auto& c : blocked) EXPECT_EQ(c->ReadResponse().body, "/block");
}

TEST(Server, PipelinedRequestsAnswerInOrder) {
  ServerOptions opt;
  // Requests 0, 3, 6 and so on are not quick, the two after each of them are. A quick answer may
  // be ready before the slower one ahead of it, but must not overtake it on the same connection.
  opt.quick = [](const Request& r) { return r.path() != "/pool"; };
  TestServer srv([](const Request& r, ResponseWriter& w) { w.Write(r.target()); }, opt);
  RawConn c(srv.port());
  std::string batch;
  constexpr int kCount = 2000;
  for (int i = 0; i < kCount; ++i)
    batch += "GET " + std::string(i % 3 == 0 ? "/pool" : "/inline") + "?n=" + std::to_string(i) +
             " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // Sending needs its own thread. If the client wrote all 2000 requests before reading, the socket
  // buffers could fill in both directions and leave each side waiting for the other.
  std::thread sender([&] { c.Send(batch); });
  for (int i = 0; i < kCount; ++i) {
    RawResponse r = c.ReadResponse();
    ASSERT_TRUE(r.ok) << i;
    // The running number in the target ties each answer to its request, so a swapped, lost or
    // repeated answer is caught at once.
    ASSERT_EQ(r.body, std::string(i % 3 == 0 ? "/pool" : "/inline") + "?n=" + std::to_string(i));
  }
  sender.join();
}

TEST(Server, PeerCheckOncePerConnection) {
  // The callback runs on a thread of the server, so the list is guarded by a mutex there and in
  // the checks at the end.
  std::mutex mu;
  std::vector<PeerInfo> asked;
  ServerOptions opt;
  opt.peer_check = [&](const PeerInfo& p) {
    std::lock_guard lock(mu);
    asked.push_back(p);
    return asked.size() == 1;  // only the first connection is vouched for
  };
  TestServer srv(
      [](const Request& r, ResponseWriter& w) {
        w.Write(std::string(r.trusted_peer() ? "trusted " : "untrusted ") + r.remote_addr());
      },
      opt);
  RawConn first(srv.port());
  std::string remote;
  // Two requests go over one connection. If the check ran for each request, the second call would
  // find two entries and return false, and the answer would begin with "untrusted".
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(first.SendRequest("GET", "/"));
    RawResponse r = first.ReadResponse();
    // rfind with position 0 tests for a prefix. A plain search would also find "trusted " inside
    // "untrusted ".
    ASSERT_EQ(r.body.rfind("trusted ", 0), 0u) << r.body;
    remote = r.body.substr(8);
  }
  // A new connection is asked about afresh, and this time the callback returns false.
  EXPECT_EQ(Get(srv.port(), "/").body.rfind("untrusted ", 0), 0u);
  std::lock_guard lock(mu);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].local_addr, "127.0.0.1:" + std::to_string(srv.port()));
  // The address given to the callback is the same one that the handler sees in the request.
  EXPECT_EQ(asked[0].remote_addr, remote);
}

TEST(Server, StopWaitsForRunningHandlers) {
  Signal started, release;
  std::atomic<bool> returned{false};
  std::atomic<bool> write_failed{false};
  auto srv = std::make_unique<TestServer>([&](const Request&, ResponseWriter& w) {
    started.Set();
    release.Wait();
    // The connection is already broken when this 1 MiB is written. Either call may be the one that
    // notices, so a failure of Write or of Flush counts.
    write_failed = !(w.Write(std::string(1 << 20, 'x')) && w.Flush());
    returned = true;
  });
  RawConn busy(srv->port());
  ASSERT_TRUE(busy.SendRequest("GET", "/"));
  ASSERT_TRUE(started.Wait());
  auto stopped = std::async(std::launch::async, [&] { srv.reset(); });
  // Stop breaks the connection at once, but waits for the handler.
  EXPECT_TRUE(busy.WaitClosed());
  // Still not ready after 200 ms: the destructor is waiting for the handler, which is held by the
  // release signal.
  EXPECT_EQ(stopped.wait_for(200ms), std::future_status::timeout);
  release.Set();
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
  // The handler sets this flag as its last step. Finding it true right after the stop shows that
  // the server did not finish before its handler.
  EXPECT_TRUE(returned);
  EXPECT_TRUE(write_failed);
}

}  // namespace
}  // namespace orvex::http
