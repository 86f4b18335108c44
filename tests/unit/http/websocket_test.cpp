// WebSockets end to end, against the test support's client.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "http/websocket.h"
#include "support/http_client.h"
#include "support/ws_client.h"

namespace orvex::http {
namespace {

using testing::WSClient;
using namespace std::chrono_literals;

// Upgrade and body both run on the handler's thread, and the local ws goes away when body returns,
// so anything a body starts has to be finished by then. A failed upgrade writes no response here:
// the 403 and 400 that the tests see come from Upgrade itself.
Handler wsHandler(UpgradeOptions opt, std::function<void(WebSocket&)> body,
                  std::function<void(const Error&)> on_error = nullptr) {
  // The captures are copies because the server calls this lambda after wsHandler has returned and
  // its parameters are gone.
  return [opt, body, on_error](const Request& r, ResponseWriter& w) {
    auto ws = Upgrade(r, w, opt);
    if (!ws) {
      if (on_error) on_error(ws.error());
      return;
    }
    body(**ws);
  };
}

UpgradeOptions anyOrigin() {
  UpgradeOptions o;
  o.check_origin = AnyOriginPolicy;
  return o;
}

// Read returns false when the peer closes, a deadline passes or a message is too big, so a return
// from echo tells the handler that no more input will come. An empty message is still a successful
// read and gets the bare prefix back.
void echo(WebSocket& ws) {
  std::string m;
  while (ws.Read(m)) ws.Send("echo:" + m);
}

TEST(WebSocket, EchoRoundTrip) {
  testing::TestServer srv(wsHandler(anyOrigin(), echo));
  WSClient c;
  ASSERT_TRUE(c.Connect(srv.port(), "/ws"));
  // 70000 bytes is past 65535, the most a frame's 16-bit length field can hold, so sent as one
  // frame it needs the 64-bit form. The empty string checks that a zero-length message is not
  // taken for the end of the connection.
  for (const std::string& m : std::vector<std::string>{"hello", "", std::string(70000, 'z'),
                                                       "{\"type\":\"input\",\"data\":\"ls\\r\"}"}) {
    ASSERT_TRUE(c.Send(m));
    auto got = c.Read();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "echo:" + m);
    EXPECT_TRUE(c.gotText());
  }
  c.Close();
}

TEST(WebSocket, OriginPolicies) {
  // The policies are plain functions of a Request, so they are called directly here and no server
  // is needed.
  auto req = [](const char* origin, const char* host = "127.0.0.1:8080") {
    Request r("GET", "/api/ws/terminal");
    r.headers().Set("Host", host);
    // An empty origin leaves the header out altogether instead of sending it blank; all three
    // policies accept such a request.
    if (*origin) r.headers().Set("Origin", origin);
    return r;
  };
  struct Case {
    const char* origin;
    bool local, same;
  } cases[] = {
      {"", true, true},
      {"http://localhost:5173", true, false},
      {"http://127.0.0.1:8080", true, true},
      {"https://[::1]", true, false},
      {"http://evil.example", false, false},
      {"http://127.0.0.1.evil.example:8080", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LocalOriginPolicy(req(c.origin)), c.local) << c.origin;
    EXPECT_EQ(SameOriginPolicy(req(c.origin)), c.same) << c.origin;
    EXPECT_TRUE(AnyOriginPolicy(req(c.origin))) << c.origin;
  }
}

TEST(WebSocket, RefusedOriginGets403BeforeUpgrade) {
  UpgradeOptions opt;
  opt.check_origin = LocalOriginPolicy;
  // The error callback runs on a server thread while the test body runs on its own, so errors is
  // touched only under this mutex.
  std::mutex mu;
  std::vector<std::string> errors;
  std::atomic<int> upgraded{0};
  testing::TestServer srv(wsHandler(
      opt,
      [&](WebSocket& ws) {
        ++upgraded;
        echo(ws);
      },
      [&](const Error& e) {
        std::lock_guard lock(mu);
        errors.push_back(e.message());
      }));

  {
    WSClient evil;
    EXPECT_FALSE(evil.Connect(srv.port(), "/ws", "http://evil.example"));
    EXPECT_EQ(evil.status(), 403);
  }
  // A missing Origin and a loopback one both pass, and neither adds an entry to errors.
  for (const char* origin : {"", "http://localhost:5173"}) {
    WSClient ok;
    ASSERT_TRUE(ok.Connect(srv.port(), "/ws", origin)) << origin;
    ASSERT_TRUE(ok.Send("x"));
    EXPECT_EQ(ok.Read().value_or(""), "echo:x");
    ok.Close();
  }
  // A plain GET on a WebSocket path is not upgraded.
  testing::RawResponse plain = testing::Get(srv.port(), "/ws");
  EXPECT_EQ(plain.status, 400);

  std::lock_guard lock(mu);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], "websocket: request origin not allowed");
  EXPECT_NE(errors[1].find("'upgrade' token not found in 'Connection' header"), std::string::npos);
}

// The limit is inclusive and applies to what the server receives: 1024 bytes pass, and the reply
// of 5 + 1024 = 1029 bytes goes out although it is longer than the limit. One byte more, 1025,
// ends the connection.
TEST(WebSocket, OversizedMessageCloses) {
  UpgradeOptions opt = anyOrigin();
  opt.max_message_size = 1024;
  std::promise<std::string> reason;
  testing::TestServer srv(wsHandler(opt, [&](WebSocket& ws) {
    echo(ws);
    // CloseReason is read after echo has returned and while ws still exists. The promise takes one
    // value, so this handler suits a single connection.
    reason.set_value(ws.CloseReason());
  }));
  WSClient c;
  ASSERT_TRUE(c.Connect(srv.port(), "/ws"));
  ASSERT_TRUE(c.Send(std::string(1024, 'a')));
  EXPECT_EQ(c.Read().value_or("").size(), 5u + 1024u);
  ASSERT_TRUE(c.Send(std::string(1025, 'b')));
  EXPECT_FALSE(c.Read());
  EXPECT_TRUE(c.closedByPeer());
  EXPECT_EQ(c.closeCode(), kCloseTooBig);
  auto f = reason.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), "message too big");
}

TEST(WebSocket, SendFromOtherThreadsAndTheExecutor) {
  testing::TestServer srv(wsHandler(anyOrigin(), [](WebSocket& ws) {
    std::thread t([&] { ws.Send("from a thread"); });
    // Joining before the Post fixes the order in which the client gets the two messages.
    t.join();
    // The task refers to ws, which stays alive because echo below holds the handler until the
    // client closes, and the client does that only after reading this message.
    ws.Executor().Post([&] { ws.Send(ws.Executor().InExecutor() ? "on the executor" : "elsewhere"); });
    EXPECT_FALSE(ws.Executor().InExecutor());
    echo(ws);
  }));
  WSClient c;
  ASSERT_TRUE(c.Connect(srv.port(), "/ws"));
  EXPECT_EQ(c.Read().value_or(""), "from a thread");
  EXPECT_EQ(c.Read().value_or(""), "on the executor");
  c.Close();
}

TEST(WebSocket, ConcurrentSendsArriveIntact) {
  constexpr int kThreads = 8, kEach = 250;
  testing::TestServer srv(wsHandler(anyOrigin(), [](WebSocket& ws) {
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
      senders.emplace_back([&ws, t] {
        for (int n = 0; n < kEach; ++n) {
          // Lengths vary from 0 to 2999 so that short and long messages mix: t = 3, n = 100 gives
          // 3700 + 303 = 4003, and 4003 % 3000 = 1003.
          std::size_t len = static_cast<std::size_t>((n * 37 + t * 101) % 3000);
          ws.Send(std::to_string(t) + " " + std::to_string(n) + " " + std::to_string(len) + " " +
                  std::string(len, static_cast<char>('a' + t)));
        }
      });
    }
    for (auto& s : senders) s.join();
    echo(ws);
  }));
  WSClient c;
  ASSERT_TRUE(c.Connect(srv.port(), "/ws"));
  // next[t] is the number expected next from thread t. Order is checked only within a thread;
  // messages of different threads may interleave freely.
  std::vector<int> next(kThreads, 0);
  for (int i = 0; i < kThreads * kEach; ++i) {
    auto m = c.Read();
    ASSERT_TRUE(m) << "message " << i;
    int t = -1, n = -1;
    std::size_t len = 0;
    int consumed = 0;
    // The space before %n skips the separator, so consumed is where the payload starts: 11 for "3
    // 100 1003 ddd...". %n is not counted in the result, hence 3. A payload of length 0 makes
    // consumed equal the size, for which substr gives an empty string.
    ASSERT_EQ(std::sscanf(m->c_str(), "%d %d %zu %n", &t, &n, &len, &consumed), 3) << *m;
    ASSERT_TRUE(t >= 0 && t < kThreads);
    EXPECT_EQ(n, next[t]) << "thread " << t << " out of order";
    // Continuing from n, not from the old count, reports one gap once and not again for every
    // later message.
    next[t] = n + 1;
    EXPECT_EQ(m->substr(static_cast<std::size_t>(consumed)),
              std::string(len, static_cast<char>('a' + t)));
  }
  c.Close();
}

TEST(WebSocket, SendQueueIsBounded) {
  // 1024 messages of 64 KiB are far more than the 256 KiB queue takes, so Send has to hold the
  // sender back while the client is not reading.
  constexpr std::size_t kLimit = 256 << 10, kMsg = 64 << 10, kCount = 1024;  // 64 MiB
  UpgradeOptions opt = anyOrigin();
  opt.send_queue_limit = kLimit;
  std::atomic<std::size_t> sent{0};
  std::atomic<std::size_t> max_queued{0};
  std::promise<void> drained;
  testing::TestServer srv(wsHandler(opt, [&](WebSocket& ws) {
    std::thread sender([&] {
      for (std::size_t i = 0; i < kCount; ++i) {
        // A failed Send leaves drained unset, which the wait at the end of the test reports.
        if (!ws.Send(std::string(kMsg, static_cast<char>('a' + i % 26)))) return;
        ++sent;
        // Only this thread writes max_queued, so a separate load and store lose nothing; it is
        // atomic because the test thread reads it meanwhile.
        max_queued = std::max(max_queued.load(), ws.QueuedBytes());
      }
      ws.WhenDrained([&] { drained.set_value(); });
    });
    echo(ws);
    // The sender uses ws and must be joined before the handler returns.
    sender.join();
  }));
  WSClient c;
  ASSERT_TRUE(c.Connect(srv.port(), "/ws"));
  std::this_thread::sleep_for(500ms);  // a slow reader
  EXPECT_LT(sent.load(), kCount);
  // One message of slack, 320 KiB in all: a message let in below the limit may carry the queue
  // past it.
  EXPECT_LE(max_queued.load(), kLimit + kMsg);
  for (std::size_t i = 0; i < kCount; ++i) {
    auto m = c.Read();
    ASSERT_TRUE(m) << i;
    ASSERT_EQ(m->size(), kMsg);
    // The letter shows the order: message 27 has 27 % 26 = 1, so it is made of 'b'.
    ASSERT_EQ(m->front(), static_cast<char>('a' + i % 26));
  }
  EXPECT_EQ(drained.get_future().wait_for(10s), std::future_status::ready);
  // The last ++sent comes before WhenDrained on the same thread, so the count is final once
  // drained is ready.
  EXPECT_EQ(sent.load(), kCount);
  c.Close();
}

TEST(WebSocket, ReadDeadline) {
  UpgradeOptions opt = anyOrigin();
  opt.read_timeout = 300ms;
  // Both connections run the same handler and each sets first once. A promise takes one value, so
  // the test replaces it between the two.
  std::promise<std::string> first;
  std::promise<std::string> later;
  testing::TestServer srv(wsHandler(opt, [&](WebSocket& ws) {
    std::string m;
    if (!ws.Read(m)) {
      first.set_value("timeout: " + ws.CloseReason());
      return;
    }
    first.set_value(m);
    // The client now stays quiet for 600 ms, twice the timeout; with the deadline left in place
    // the second Read would fail.
    ws.ClearReadDeadline();
    later.set_value(ws.Read(m) ? m : "failed: " + ws.CloseReason());
  }));

  // Silent client: the first read fails at the deadline.
  {
    WSClient silent;
    ASSERT_TRUE(silent.Connect(srv.port(), "/ws"));
    auto f = first.get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(f.get(), "timeout: i/o timeout");
    EXPECT_FALSE(silent.Read());
  }
  // A greeting in time, then the deadline is lifted.
  first = {};
  WSClient c;
  ASSERT_TRUE(c.Connect(srv.port(), "/ws"));
  ASSERT_TRUE(c.Send("hello"));
  EXPECT_EQ(first.get_future().get(), "hello");
  std::this_thread::sleep_for(600ms);
  ASSERT_TRUE(c.Send("still here"));
  auto f = later.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), "still here");
  c.Close();
}

TEST(WebSocket, WaitsOnAnOuterDescriptor) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::promise<bool> last_wait;
  testing::TestServer srv(wsHandler(anyOrigin(), [&](WebSocket& ws) {
    // Relay pipe output the way a terminal relays its pty.
    std::function<void(bool)> relay = [&](bool ok) {
      // false means that the connection is ending. It is the last call, so the wait is not
      // renewed.
      if (!ok) {
        last_wait.set_value(false);
        return;
      }
      char buf[256];
      // The callback runs when the pipe is readable, so this read does not block the executor.
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n > 0) ws.Send(std::string(buf, static_cast<std::size_t>(n)));
      // Each wait gives one callback and has to be renewed after it.
      ws.Executor().WaitReadable(fds[0], relay);
    };
    ASSERT_TRUE(ws.Executor().WaitReadable(fds[0], relay));
    echo(ws);
    // relay is a local that pending callbacks refer to, so the handler stays until the connection
    // is done with them.
    ws.Wait();
  }));
  WSClient c;
  ASSERT_TRUE(c.Connect(srv.port(), "/ws"));
  ASSERT_EQ(::write(fds[1], "pty bytes", 9), 9);
  // Reading the first reply before writing again keeps the two writes from merging into one read.
  EXPECT_EQ(c.Read().value_or(""), "pty bytes");
  ASSERT_EQ(::write(fds[1], "more", 4), 4);
  EXPECT_EQ(c.Read().value_or(""), "more");
  c.Close();
  auto f = last_wait.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(f.get());
  // The descriptor is still the caller's.
  EXPECT_NE(::fcntl(fds[0], F_GETFD), -1);
  ::close(fds[0]);
  ::close(fds[1]);
}

// A read through the executor: bytes as they come, then the end of the file; a read still
// pending when the peer leaves ends with ECANCELED.
TEST(WebSocket, ReadsAnOuterDescriptor) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Nothing is written to idle and its write end stays open, so a read on it gets neither data nor
  // end of file and can only be cancelled.
  int idle[2];
  ASSERT_EQ(::pipe(idle), 0);
  std::promise<int> idle_result;
  std::atomic<int> conns{0};
  testing::TestServer srv(wsHandler(anyOrigin(), [&](WebSocket& ws) {
    // conns++ gives the old value, so 1 means the second connection.
    if (conns++ == 1) {
      static char one[1];
      ASSERT_TRUE(ws.Executor().ReadSome(idle[0], one, 1,
                                   [&](int err, std::size_t) { idle_result.set_value(err); }));
      echo(ws);
      ws.Wait();
      return;
    }
    char buf[4];  // smaller than a write: the rest comes with the next read
    std::function<void(int, std::size_t)> relay = [&](int err, std::size_t n) {
      // Zero bytes without an error is the end of the file.
      if (err != 0 || n == 0) {
        ws.Send(err != 0 ? "error" : "end");
        ws.Close();
        return;
      }
      ws.Send(std::string(buf, n));
      // The string passed to Send is already a copy, so buf can be filled again.
      ASSERT_TRUE(ws.Executor().ReadSome(fds[0], buf, sizeof buf, relay));
    };
    ASSERT_TRUE(ws.Executor().ReadSome(fds[0], buf, sizeof buf, relay));
    echo(ws);
    ws.Wait();
  }));
  {
    WSClient c;
    ASSERT_TRUE(c.Connect(srv.port(), "/ws"));
    ASSERT_EQ(::write(fds[1], "pty bytes", 9), 9);
    std::string got;
    // Nine bytes through a 4-byte buffer take at least three messages, for example 4 + 4 + 1, so
    // the loop counts bytes and not messages.
    while (got.size() < 9) {
      auto m = c.Read();
      ASSERT_TRUE(m);
      EXPECT_LE(m->size(), 4u);
      got += *m;
    }
    EXPECT_EQ(got, "pty bytes");
    ::close(fds[1]);
    EXPECT_EQ(c.Read().value_or(""), "end");
    EXPECT_FALSE(c.Read());
    EXPECT_TRUE(c.closedByPeer());
  }
  WSClient c;
  ASSERT_TRUE(c.Connect(srv.port(), "/ws"));
  c.Close();
  auto f = idle_result.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), ECANCELED);
  // The descriptors are still the caller's.
  EXPECT_NE(::fcntl(fds[0], F_GETFD), -1);
  EXPECT_NE(::fcntl(idle[0], F_GETFD), -1);
  // fds[1] was closed earlier to produce the end of file, so it is left out here.
  for (int fd : {fds[0], idle[0], idle[1]}) ::close(fd);
}

// A handle on the executor that outlives its connection fails at once and never calls back.
TEST(WebSocket, ExecutorHandleFailsOnceClosed) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::promise<SocketExecutor> handle;
  testing::TestServer srv(wsHandler(anyOrigin(), [&](WebSocket& ws) {
    SocketExecutor exec = ws.Executor();
    echo(ws);
    ws.Wait();
    handle.set_value(exec);
  }));
  {
    WSClient c;
    ASSERT_TRUE(c.Connect(srv.port(), "/ws"));
    c.Close();
  }
  auto f = handle.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  SocketExecutor closed = f.get();
  std::atomic<int> calls{0};
  char buf[8];
  // A default-made handle, never tied to a connection, has to refuse in the same way as one whose
  // connection is gone.
  for (const SocketExecutor& exec : {closed, SocketExecutor()}) {
    EXPECT_FALSE(exec.Post([&] { ++calls; }));
    EXPECT_FALSE(exec.WaitReadable(fds[0], [&](bool) { ++calls; }));
    EXPECT_FALSE(exec.WaitWritable(fds[1], [&](bool) { ++calls; }));
    EXPECT_FALSE(exec.ReadSome(fds[0], buf, sizeof buf, [&](int, std::size_t) { ++calls; }));
    EXPECT_FALSE(exec.InExecutor());
  }
  // Gives a callback that was wrongly kept the time to run before the count is checked.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(calls, 0);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(WebSocket, CloseAfterQueuedMessages) {
  testing::TestServer srv(wsHandler(anyOrigin(), [](WebSocket& ws) {
    ws.Send("bye soon");
    // Close refuses later sends but lets the message already queued go out first. 4001 lies in the
    // range 4000 to 4999 that the protocol leaves to applications.
    ws.Close(4001, "done");
    EXPECT_FALSE(ws.Send("too late"));
    ws.Wait();
  }));
  WSClient c;
  ASSERT_TRUE(c.Connect(srv.port(), "/ws"));
  EXPECT_EQ(c.Read().value_or(""), "bye soon");
  EXPECT_FALSE(c.Read());
  EXPECT_TRUE(c.closedByPeer());
  EXPECT_EQ(c.closeCode(), 4001);
  EXPECT_EQ(c.closeReason(), "done");
}

TEST(WebSocket, ServerStopBreaksOpenSockets) {
  std::promise<bool> read_result;
  // Held by pointer so that the server can be destroyed in the middle of the test, on another
  // thread and with a limit on the wait.
  auto srv = std::make_unique<testing::TestServer>(wsHandler(anyOrigin(), [&](WebSocket& ws) {
    std::string m;
    read_result.set_value(ws.Read(m));
  }));
  WSClient c;
  ASSERT_TRUE(c.Connect(srv->port(), "/ws"));
  auto stopped = std::async(std::launch::async, [&] { srv.reset(); });
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
  // The client neither sends nor closes, so a false here comes from the server stopping.
  EXPECT_FALSE(read_result.get_future().get());
  EXPECT_FALSE(c.Read());
}

TEST(WebSocket, OutlivesTheHTTPDeadlines) {
  ServerOptions opt;
  opt.header_timeout = 200ms;
  opt.body_timeout = 200ms;
  opt.idle_timeout = 200ms;
  // Each limit is 200 ms and the pause below is 700 ms, so an HTTP deadline still in force after
  // the upgrade would end the socket.
  testing::TestServer srv(wsHandler(anyOrigin(), echo), opt);
  WSClient c;
  ASSERT_TRUE(c.Connect(srv.port(), "/ws"));
  // An idle terminal stays open.
  std::this_thread::sleep_for(700ms);
  ASSERT_TRUE(c.Send("still here"));
  EXPECT_EQ(c.Read().value_or(""), "echo:still here");
  c.Close();
}

TEST(WebSocket, CountsAgainstTheConnectionCap) {
  ServerOptions opt;
  opt.max_connections = 2;
  testing::TestServer srv(
      [](const Request& r, ResponseWriter& w) {
        // Plain requests and sockets share one port here, so that both count against the same cap
        // of 2.
        if (r.path() != "/ws") {
          w.Write("plain");
          return;
        }
        auto ws = Upgrade(r, w, anyOrigin());
        if (ws) echo(**ws);
      },
      opt);
  auto a = std::make_unique<WSClient>();
  WSClient b;
  ASSERT_TRUE(a->Connect(srv.port(), "/ws"));
  ASSERT_TRUE(b.Connect(srv.port(), "/ws"));
  testing::RawResponse refused = testing::Get(srv.port(), "/");
  EXPECT_EQ(refused.status, 503);
  // One socket fewer, and a plain request gets in. (The server notices the close when it
  // reads it: ask until it has.)
  a->Close();
  a.reset();
  testing::RawResponse served;
  // Up to 200 tries with 20 ms between them, so about 4 s of waiting at most besides the requests.
  for (int i = 0; i < 200 && served.status != 200; ++i) {
    served = testing::Get(srv.port(), "/");
    if (served.status != 200) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, "plain");
  b.Close();
}

}  // namespace
}  // namespace orvex::http
