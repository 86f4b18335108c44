// What reaches the server before anything is handled: the Host rule, the gate on the request
// head, and the connection caps, over real sockets on 127.0.0.1.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "http/http.h"
#include "http/websocket.h"
#include "support/http_client.h"
#include "support/ws_client.h"

namespace orvex::http {
namespace {

using testing::Get;
using testing::RawConn;
using testing::RawResponse;
using testing::TestServer;
using namespace std::chrono_literals;

void ok(const Request& r, ResponseWriter& w) { w.Write("ok " + std::to_string(r.body().size())); }

// True when the server has neither written nor closed the connection within wait.
bool stillOpen(const RawConn& c, std::chrono::milliseconds wait = 200ms) {
  pollfd p{c.fd(), POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(wait.count())) == 0;
}

TEST(Gate, HostRules) {
  std::mutex mu;
  std::vector<std::pair<int, std::string>> refusals;
  ServerOptions opt;
  opt.refused = [&](const Request& r, int status, std::string_view reason) {
    std::lock_guard lock(mu);
    refusals.emplace_back(status, std::string(reason) + " " + r.path());
  };
  std::atomic<int> calls{0};
  TestServer srv(
      [&](const Request& r, ResponseWriter& w) {
        ++calls;
        ok(r, w);
      },
      opt);
  std::string port = std::to_string(srv.port());
  struct Case {
    std::string hosts;
    int status;
  } cases[] = {
      {"Host: LOCALHOST:" + port, 200},
      {"Host: LocalHost", 200},
      {"Host: 127.0.0.1:" + port + "\r\nHost: evil.example", 400},
      {"Host: 127.0.0.1\r\nHost: 127.0.0.1", 400},
      {"Host: evil.example:" + port, 403},
  };
  for (const auto& c : cases) {
    RawConn conn(srv.port());
    ASSERT_TRUE(conn.Send("GET /x?secret=1 HTTP/1.1\r\n" + c.hosts + "\r\n\r\n"));
    RawResponse r = conn.ReadResponse();
    EXPECT_EQ(r.status, c.status) << c.hosts;
    if (c.status != 200) {
      EXPECT_EQ(r.headers.Get("Connection"), "close") << c.hosts;
      EXPECT_TRUE(conn.WaitClosed()) << c.hosts;
    }
  }
  EXPECT_EQ(calls, 2);
  std::lock_guard lock(mu);
  ASSERT_EQ(refusals.size(), 3u);
  EXPECT_EQ(refusals[0], std::make_pair(400, std::string("two Host headers /x")));
  EXPECT_EQ(refusals[1].first, 400);
  EXPECT_EQ(refusals[2], std::make_pair(403, std::string("host not allowed /x")));
}

// The gate sees the head alone and a refused request's body is never waited for: the
// answer comes while the client has sent only the start of a 60 MB body.
TEST(Gate, DecidesOnTheHeadBeforeAnyBody) {
  std::mutex mu;
  std::vector<std::size_t> seen_bodies;
  ServerOptions opt;
  opt.admit = [&](const Request& r, ResponseWriter& w) {
    {
      std::lock_guard lock(mu);
      seen_bodies.push_back(r.body().size());
    }
    if (r.Header("X-Key") == "yes") return true;
    w.SetHeader("X-Gate", "1");
    PlainError(w, "unauthorized", 401);
    return false;
  };
  std::atomic<int> calls{0};
  TestServer srv(
      [&](const Request& r, ResponseWriter& w) {
        ++calls;
        ok(r, w);
      },
      opt);
  const std::string head = "POST /api/terminal HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  struct Case {
    const char* name;
    std::string request;
  } cases[] = {
      {"a large body begun", head + "Content-Length: 60000000\r\n\r\n" + std::string(4096, 'a')},
      {"waiting for 100 Continue",
       head + "Content-Length: 60000000\r\nExpect: 100-continue\r\n\r\n"},
      {"a chunked body begun", head + "Transfer-Encoding: chunked\r\n\r\n100000\r\nabc"},
  };
  for (const auto& c : cases) {
    RawConn conn(srv.port(), 3s);
    ASSERT_TRUE(conn.Send(c.request)) << c.name;
    RawResponse r = conn.ReadResponse();
    EXPECT_EQ(r.status, 401) << c.name;
    EXPECT_EQ(r.body, "unauthorized\n") << c.name;
    EXPECT_EQ(r.headers.Get("X-Gate"), "1") << c.name;
    EXPECT_EQ(r.headers.Get("Connection"), "close") << c.name;
    EXPECT_TRUE(conn.WaitClosed()) << c.name;
  }
  EXPECT_EQ(calls, 0);

  // Admitted, the body is read and handled; the gate asks again for the next request.
  RawConn conn(srv.port());
  ASSERT_TRUE(conn.SendRequest("POST", "/x", {"X-Key: yes"}, "hello"));
  EXPECT_EQ(conn.ReadResponse().body, "ok 5");
  ASSERT_TRUE(conn.SendRequest("POST", "/x", {}, "hello"));
  EXPECT_EQ(conn.ReadResponse().status, 401);
  EXPECT_TRUE(conn.WaitClosed());
  EXPECT_EQ(calls, 1);
  std::lock_guard lock(mu);
  for (std::size_t size : seen_bodies) EXPECT_EQ(size, 0u);
}

// Past the cap, a new connection takes the place of the one that has waited longest for a
// request head, so that the user's next request is served through a crowd of idle and
// half-open sockets.
TEST(Gate, PastTheCapTheLongestWaitingMakesRoom) {
  ServerOptions opt;
  opt.max_connections = 40;
  TestServer srv(ok, opt);
  RawConn idle(srv.port());
  ASSERT_TRUE(idle.SendRequest("GET", "/"));
  ASSERT_TRUE(idle.ReadResponse().ok);
  std::vector<std::unique_ptr<RawConn>> crowd;
  for (int i = 0; i < 120; ++i) {
    crowd.push_back(std::make_unique<RawConn>(srv.port(), 3s));
    ASSERT_TRUE(crowd.back()->connected());
    if (i % 2 == 1) {
      ASSERT_TRUE(crowd.back()->Send("GET / HTTP/1.1\r\nHost: 12"));
    }
  }
  RawResponse r = Get(srv.port(), "/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ok 0");
  // The idle one and the first of the crowd went; the last ones are still there.
  EXPECT_TRUE(idle.WaitClosed());
  EXPECT_TRUE(crowd.front()->WaitClosed());
  EXPECT_TRUE(stillOpen(*crowd.back()));
}

// Never one with a request under way, nor a WebSocket: with nothing waiting the new
// connection is the one refused.
TEST(Gate, BusyConnectionsAndWebSocketsKeepTheirPlace) {
  ServerOptions opt;
  opt.max_connections = 3;
  opt.body_timeout = 5s;
  TestServer srv(
      [](const Request& r, ResponseWriter& w) {
        if (r.path() != "/ws") return ok(r, w);
        UpgradeOptions u;
        u.check_origin = AnyOriginPolicy;
        auto ws = Upgrade(r, w, u);
        if (!ws) return;
        std::string m;
        while ((*ws)->Read(m)) (*ws)->Send("echo:" + m);
      },
      opt);
  testing::WSClient ws;
  ASSERT_TRUE(ws.Connect(srv.port(), "/ws"));
  std::vector<std::unique_ptr<RawConn>> bodies;
  for (int i = 0; i < 2; ++i) {
    bodies.push_back(std::make_unique<RawConn>(srv.port()));
    // The interim answer says the head has been read: the request is under way.
    ASSERT_TRUE(
        bodies.back()->Send("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\nExpect: "
                            "100-continue\r\n\r\n"));
    RawResponse interim;
    ASSERT_TRUE(bodies.back()->ReadHead(interim));
    ASSERT_EQ(interim.status, 100);
    ASSERT_TRUE(bodies.back()->Send("ab"));
  }
  RawResponse refused = Get(srv.port(), "/");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "too many connections\n");
  ASSERT_TRUE(ws.Send("x"));
  EXPECT_EQ(ws.Read().value_or(""), "echo:x");
  for (auto& b : bodies) {
    ASSERT_TRUE(b->Send("cdefghij"));
    EXPECT_EQ(b->ReadResponse().body, "ok 10");
  }
}

// Connections the peer check does not vouch for have a cap and a deadline of their own
// until a request passes the gate; the user's own are not held to them.
TEST(Gate, UngatedConnectionsHaveTheirOwnCapAndDeadline) {
  // Connections are accepted in the order they were made: the first six are strangers.
  std::atomic<int> accepted{0};
  ServerOptions opt;
  opt.peer_check = [&](const PeerInfo&) { return ++accepted > 6; };
  opt.admit = [](const Request& r, ResponseWriter& w) {
    if (r.trusted_peer() || r.Header("X-Key") == "yes") return true;
    PlainError(w, "unauthorized", 401);
    return false;
  };
  opt.max_ungated = 4;
  TestServer srv(ok, opt);

  std::vector<std::unique_ptr<RawConn>> strangers;
  for (int i = 0; i < 5; ++i) strangers.push_back(std::make_unique<RawConn>(srv.port(), 3s));
  EXPECT_TRUE(strangers[0]->WaitClosed());
  EXPECT_TRUE(stillOpen(*strangers[4]));
  // A client with the key gets in (in the place of the next stranger) and, once admitted,
  // no longer counts as one.
  RawConn keyed(srv.port());
  ASSERT_TRUE(keyed.SendRequest("GET", "/", {"X-Key: yes"}));
  EXPECT_EQ(keyed.ReadResponse().status, 200);
  EXPECT_TRUE(strangers[1]->WaitClosed());
  // The user's own connections are not counted against the strangers' cap.
  std::vector<std::unique_ptr<RawConn>> own;
  for (int i = 0; i < 6; ++i) own.push_back(std::make_unique<RawConn>(srv.port()));
  RawResponse mine = Get(srv.port(), "/");
  EXPECT_EQ(mine.status, 200);
  for (int i = 2; i < 5; ++i) EXPECT_TRUE(stillOpen(*strangers[i], 50ms)) << i;
  EXPECT_TRUE(stillOpen(*own.front(), 50ms));
  ASSERT_TRUE(keyed.SendRequest("GET", "/", {"X-Key: yes"}));
  EXPECT_EQ(keyed.ReadResponse().status, 200);

  // A stranger has gate_timeout for its first head, the user header_timeout.
  ServerOptions quick = opt;
  quick.gate_timeout = 300ms;
  quick.header_timeout = 5s;
  std::atomic<int> accepted2{0};
  quick.peer_check = [&](const PeerInfo&) { return ++accepted2 > 1; };
  TestServer srv2(ok, quick);
  RawConn stranger(srv2.port(), 2s);
  ASSERT_TRUE(stranger.Send("GET / HTTP/1.1\r\n"));
  RawConn user(srv2.port());
  ASSERT_TRUE(user.Send("GET / HTTP/1.1\r\n"));
  EXPECT_TRUE(stranger.WaitClosed());
  EXPECT_TRUE(stillOpen(user, 500ms));
  ASSERT_TRUE(user.Send("Host: 127.0.0.1\r\n\r\n"));
  EXPECT_EQ(user.ReadResponse().status, 200);
}

}  // namespace
}  // namespace orvex::http
