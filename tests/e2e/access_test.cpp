// Access control of the real binary: the user's own clients get in with nothing to show,
// another account only with the launch token.
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "support/http_client.h"
#include "support/orvex_process.h"
#include "support/temp_home.h"
#include "support/ws_client.h"

namespace orvex::testing {
namespace {

std::string tokenFile() { return (TempConfigHome() / "orvex" / "access-token").string(); }

// Drops one trailing newline, so the result can be measured and compared with what goes into
// headers and links.
std::string readToken() {
  std::string t = ReadFile(tokenFile());
  if (!t.empty() && t.back() == '\n') t.pop_back();
  return t;
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
std::size_t count(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  for (auto p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

struct Reply {
  // Stays 0 when nothing came back or the reply does not start with an HTTP/1.1 status line.
  int status = 0;
  std::string head;  // status line and header fields
};

// Sends each request on its own connection from a child process running as another account,
// and returns the replies. Empty (with skip set) when this process cannot switch accounts.
std::vector<Reply> requestsAs(uid_t uid, gid_t gid, int port,
                              const std::vector<std::string>& requests, bool& skip) {
  skip = false;
  int out[2];
  if (pipe(out) != 0) return {};
  pid_t pid = fork();
  if (pid < 0) return {};
  if (pid == 0) {
    // Only system calls from here on: this child of a test process must not allocate.
    close(out[0]);
    // The order matters: once setuid has given up root, the groups can no longer be changed. Exit
    // code 77 tells the parent that the switch failed, which becomes a skip.
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(77);
    // A static buffer needs no allocation after fork; it also caps a reply at 16384 bytes.
    static char buf[16384];
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    for (const auto& req : requests) {
      uint32_t len = 0;
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
          write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
        ssize_t n;
        // Reads until the server closes the connection, which the "Connection: close" field of
        // request() asks for, or until the buffer is full.
        while (len < sizeof buf && (n = read(fd, buf + len, sizeof buf - len)) > 0) {
          len += static_cast<uint32_t>(n);
        }
      }
      if (fd >= 0) close(fd);
      // Each reply goes through the pipe as a four-byte length and then its bytes. A failed
      // connection still writes a length of 0, so replies keep the same index as their requests.
      if (write(out[1], &len, sizeof len) != sizeof len) _exit(2);
      if (len > 0 && write(out[1], buf, len) != static_cast<ssize_t>(len)) _exit(2);
    }
    _exit(0);
  }
  // The parent must close its own write end, or the read loop below would never see the end of the
  // pipe.
  close(out[1]);
  std::string all;
  char chunk[4096];
  ssize_t n;
  while ((n = read(out[0], chunk, sizeof chunk)) > 0) all.append(chunk, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  // Waiting comes after the pipe is drained: a child blocked on a full pipe would never exit.
  waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
    skip = true;
    return {};
  }
  std::vector<Reply> replies;
  std::size_t at = 0;
  // Walks the frames: a first reply of 200 bytes fills offsets 4 to 203, and the next length
  // starts at 204.
  while (at + sizeof(uint32_t) <= all.size()) {
    uint32_t len;
    // Copied rather than cast, since a length can start at an unaligned offset.
    std::memcpy(&len, all.data() + at, sizeof len);
    at += sizeof len;
    std::string raw = all.substr(at, len);
    at += len;
    Reply r;
    r.head = raw.substr(0, raw.find("\r\n\r\n"));
    // "HTTP/1.1 " is 9 characters long, so atoi starts at the status code and stops at the space
    // after it.
    if (raw.rfind("HTTP/1.1 ", 0) == 0) r.status = std::atoi(raw.c_str() + 9);
    replies.push_back(r);
  }
  return replies;
}

// Each field in extra must bring its own "\r\n", because the Content-Length field follows it
// directly.
std::string request(const std::string& method, const std::string& target, int port,
                    const std::string& extra = "", const std::string& body = "") {
  return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nConnection: close\r\n" + extra + "Content-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

TEST(Access, OwnUserNeedsNoTokenAndTheLinkIsPrintedOnce) {
  OrvexServer s;
  EXPECT_EQ(s.Get("/api/info").status, 200);
  EXPECT_EQ(s.Get("/").status, 200);

  std::string token = readToken();
  ASSERT_EQ(token.size(), 64u);
  struct stat st {};
  ASSERT_EQ(stat(tokenFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  std::string listening = "Listening on http://127.0.0.1:" + std::to_string(s.port()) + "\n";
  std::string link =
      "Console link: http://127.0.0.1:" + std::to_string(s.port()) + "/?token=" + token + "\n";
  // The server answers as soon as it listens: the line after "Listening on" may not have
  // been written yet.
  std::string log = s.log();
  for (int i = 0; i < 250 && log.find(link) == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    log = s.log();
  }
  auto at = log.find(listening);
  ASSERT_NE(at, std::string::npos) << log;
  // The link is the line right after "Listening on" (after its date and time).
  auto next = log.find('\n', at) + 1;
  EXPECT_EQ(log.find(link, next), log.find(link)) << log;
  EXPECT_LT(log.find(link), log.find('\n', next) + 1) << log;
  EXPECT_EQ(count(log, token), 1u) << log;
}

TEST(Access, AnotherAccountNeedsTheToken) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as a second account";
  const passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no 'nobody' account";
  // The ids are copied at once because getpwnam returns storage that a later lookup may overwrite.
  uid_t uid = nobody->pw_uid;
  gid_t gid = nobody->pw_gid;

  OrvexServer s;
  int port = s.port();
  std::string token = readToken();
  ASSERT_EQ(token.size(), 64u);
  // The cookie's name carries the port, so it has to be built after the server has started.
  std::string cookie = "orvex-token-" + std::to_string(port) + "=" + token;
  std::string toolCall = R"({"name":"terminal","args":{"command":"id"}})";
  std::string json = "Content-Type: application/json\r\n";
  std::string bearer = "Authorization: Bearer " + token + "\r\n";
  // The position of "the link" matters: its reply is read again below as replies[5].
  struct Case {
    std::string name, request;
    int status;
  } cases[] = {
      {"no token", request("GET", "/api/info", port), 401},
      {"console without token", request("GET", "/", port), 401},
      {"a command without token", request("POST", "/api/tool/call", port, json, toolCall), 401},
      {"wrong bearer",
       request("GET", "/api/info", port, "Authorization: Bearer " + std::string(64, '0') + "\r\n"),
       401},
      {"bearer", request("GET", "/api/info", port, bearer), 200},
      {"the link", request("GET", "/?token=" + token, port), 303},
      {"the link's cookie", request("GET", "/", port, "Cookie: " + cookie + "\r\n"), 200},
      {"the link's cookie on the API",
       request("GET", "/api/info", port, "Cookie: " + cookie + "\r\n"), 200},
  };
  // The strings are all built before the fork, so the child has only to read them.
  std::vector<std::string> requests;
  for (const auto& c : cases) requests.push_back(c.request);
  bool skip = false;
  auto replies = requestsAs(uid, gid, port, requests, skip);
  if (skip) GTEST_SKIP() << "cannot switch to the second account";
  // Checked before the loop, which indexes cases by reply; a shorter list means the child ended
  // early.
  ASSERT_EQ(replies.size(), std::size(cases));
  for (std::size_t i = 0; i < replies.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(replies[i].status, cases[i].status) << replies[i].head;
  }
  // Following the link must both set the cookie and redirect to "/", so the token leaves the
  // address.
  const auto& link = replies[5].head;
  EXPECT_NE(link.find("\r\nSet-Cookie: " + cookie + "; HttpOnly; SameSite=Strict; Path=/\r\n"),
            std::string::npos)
      << link;
  EXPECT_NE(link.find("\r\nLocation: /\r\n"), std::string::npos) << link;

  // The user's own client is still let in without a token, and no refused request put the
  // token anywhere in the log but the link line.
  EXPECT_EQ(s.Get("/api/info").status, 200);
  EXPECT_EQ(count(s.log(), token), 1u);
}

std::string accessLog() { return ReadFile(TempConfigHome() / "orvex" / "access.log"); }

// The access log is written by a thread of its own: give it a moment.
std::string accessLogWith(const std::string& needle) {
  std::string log;
  for (int i = 0; i < 100; ++i) {
    log = accessLog();
    if (log.find(needle) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return log;
}

// A page that another program serves on another local port, opened in the user's own browser
// (which passes the peer check), may neither call the API nor open a terminal.
TEST(Access, OnlyTheConsolesOwnPageDrivesTheAPI) {
  OrvexServer s;
  std::string own = "http://127.0.0.1:" + std::to_string(s.port());
  std::string other = "http://127.0.0.1:" + std::to_string(s.port() == 8888 ? 8889 : 8888);
  std::string command = R"({"command":"echo pwned"})";
  struct Case {
    std::string name, method, path, origin;
    int status;
  } cases[] = {
      {"preflight from another port", "OPTIONS", "/api/terminal", other, 403},
      {"a command from another port", "POST", "/api/terminal?from=page", other, 403},
      {"reading from another port", "GET", "/api/info", other, 403},
      {"localhost on another port", "GET", "/api/info",
       "http://localhost:" + std::to_string(s.port() + 1), 403},
      {"the console from another port", "GET", "/", other, 403},
      {"the console's own page", "GET", "/api/info", own, 200},
      {"the console as localhost", "GET", "/api/info",
       "http://localhost:" + std::to_string(s.port()), 200},
      {"no Origin (not a browser)", "GET", "/api/info", "", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.origin.empty()) headers.emplace_back("Origin", c.origin);
    headers.emplace_back("Content-Type", "application/json");
    auto r = s.Do(c.method, c.path, c.method == "POST" ? command : "", headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 403) {
      EXPECT_FALSE(r.headers.Has("Access-Control-Allow-Origin"));
      EXPECT_EQ(r.body.find("pwned"), std::string::npos);
    }
  }
  auto preflight = s.Do("OPTIONS", "/api/terminal", "", {{"Origin", own}});
  EXPECT_EQ(preflight.status, 200);
  EXPECT_EQ(preflight.headers.Get("Access-Control-Allow-Origin"), own);

  WSClient page;
  EXPECT_FALSE(page.Connect(s.port(), "/api/ws/terminal", other));
  EXPECT_EQ(page.status(), 403);
  WSClient console;
  ASSERT_TRUE(console.Connect(s.port(), "/api/ws/terminal", own)) << console.error();
  console.Close();

  // The refusals are shown newest first and kept in the access log, without the query.
  auto shown = s.Get("/api/system/refusals");
  ASSERT_EQ(shown.status, 200);
  auto body = json::Parse(shown.body);
  ASSERT_TRUE(body) << shown.body;
  const auto& list = (*body)["refusals"];
  ASSERT_EQ(list.size(), 6u) << shown.body;
  EXPECT_EQ(list[0]["path"], "/api/ws/terminal");
  EXPECT_EQ(list[4]["method"], "POST");
  EXPECT_EQ(list[4]["path"], "/api/terminal");
  EXPECT_EQ(list[4]["peer"], "uid " + std::to_string(geteuid()));
  for (const auto& e : list) EXPECT_EQ(e["reason"], "origin not allowed");
  std::string log = accessLogWith("/api/ws/terminal");
  EXPECT_EQ(count(log, "origin not allowed"), 6u) << log;
  EXPECT_EQ(log.find("from=page"), std::string::npos) << log;
}

TEST(Access, HostHeadersAreReadAsAHostIs) {
  OrvexServer s;
  std::string port = std::to_string(s.port());
  struct Case {
    std::string hosts;
    int status;
  } cases[] = {
      {"Host: LOCALHOST:" + port, 200},
      {"Host: 127.0.0.1:" + port + "\r\nHost: evil.example", 400},
      {"Host: evil.example:" + port, 403},
  };
  for (const auto& c : cases) {
    RawConn conn(s.port());
    ASSERT_TRUE(conn.Send("GET /api/info HTTP/1.1\r\n" + c.hosts + "\r\n\r\n"));
    EXPECT_EQ(conn.ReadResponse().status, c.status) << c.hosts;
  }
  std::string log = accessLogWith("host not allowed");
  EXPECT_NE(log.find("\"reason\":\"two Host headers\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"reason\":\"host not allowed\""), std::string::npos) << log;
}

// Another account that sends the start of a huge body is refused on the head: the answer
// comes before the body, which the server never waits for.
TEST(Access, AnotherAccountIsRefusedBeforeItsBody) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as a second account";
  const passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no 'nobody' account";
  OrvexServer s;
  int port = s.port();
  std::string head = "POST /api/terminal?x=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                     "\r\nContent-Type: application/json\r\n";
  std::vector<std::string> requests = {
      head + "Content-Length: 60000000\r\n\r\n" + std::string(8192, ' '),
      head + "Content-Length: 60000000\r\nExpect: 100-continue\r\n\r\n",
  };
  bool skip = false;
  auto start = std::chrono::steady_clock::now();
  auto replies = requestsAs(nobody->pw_uid, nobody->pw_gid, port, requests, skip);
  if (skip) GTEST_SKIP() << "cannot switch to the second account";
  ASSERT_EQ(replies.size(), 2u);
  for (const auto& r : replies) {
    EXPECT_EQ(r.status, 401) << r.head;
    EXPECT_NE(r.head.find("\r\nConnection: close"), std::string::npos) << r.head;
  }
  // Well before the body's own deadline (10 s) would have ended a wait for it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  std::string log = accessLogWith("no token");
  EXPECT_NE(log.find("\"peer\":\"uid " + std::to_string(nobody->pw_uid) + "\""), std::string::npos)
      << log;
  EXPECT_EQ(log.find("x=1"), std::string::npos) << log;
  EXPECT_EQ(s.Get("/api/info").status, 200);
}

}  // namespace
}  // namespace orvex::testing
