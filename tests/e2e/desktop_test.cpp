// The real binary: command line, launcher, static console and the API core.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/json.h"
#include "support/orvex_process.h"
#include "support/temp_home.h"

namespace orvex::testing {
namespace {

TEST(Cli, VersionPrintsTheReport) {
  auto r = RunOrvex({"version"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // rfind with position 0 tests for a prefix. The five spaces come from padding "Version:" to 12
  // characters and adding one more.
  EXPECT_EQ(r.out.rfind("Version:     0.8.0\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("\nPlatform:    linux/"), std::string::npos) << r.out;
}

TEST(Cli, ParserErrors) {
  struct Case {
    std::vector<std::string> args;
  } cases[] = {{{"frobnicate"}}, {{"--port=abc"}}, {{"--bogus-flag"}}};
  for (const auto& c : cases) {
    auto r = RunOrvex(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.args[0];  // a usage error fails like any command
    EXPECT_EQ(r.err.rfind("Error: ", 0), 0u) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST(Cli, HelpShowsDescriptionAndFlags) {
  // Help that was asked for is a success, so it goes to stdout with exit code 0.
  auto r = RunOrvex({"--help"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("Orvex - A modern development environment"), std::string::npos);
  EXPECT_NE(r.out.find("--port"), std::string::npos);
  EXPECT_NE(r.out.find("HTTP port for the desktop server"), std::string::npos);
  EXPECT_NE(r.out.find("Don't open browser on startup"), std::string::npos);
}

TEST(Desktop, ServesConsoleAndApiThenStopsOnSignal) {
  OrvexServer s;
  std::string log = s.log();
  EXPECT_NE(log.find("orvex Desktop v0.8.0"), std::string::npos) << log;
  EXPECT_EQ(log.find("Opened browser"), std::string::npos);
  // First run with stdin not a console: the default configuration was written.
  EXPECT_NE(ReadFile(TempConfigHome() / "orvex" / "config.yaml").find("pseudo: orvex"),
            std::string::npos);

  auto info = s.Get("/api/info");
  EXPECT_EQ(info.status, 200);
  EXPECT_EQ(info.headers.Get("Content-Type"), "application/json");
  auto j = json::Parse(info.body);
  ASSERT_TRUE(j) << info.body;
  EXPECT_EQ((*j)["name"], "orvex");
  EXPECT_EQ((*j)["version"], "0.8.0");
  EXPECT_TRUE((*j)["sudo"].is_boolean());
  EXPECT_EQ(info.body.back(), '\n');

  auto index = s.Get("/");
  EXPECT_EQ(index.status, 200);
  EXPECT_NE(index.headers.Get("Content-Type").find("text/html"), std::string::npos);
  // No other site can frame the console, and nothing is sniffed into another type.
  EXPECT_NE(index.headers.Get("Content-Security-Policy").find("frame-ancestors 'none'"),
            std::string::npos);
  EXPECT_EQ(index.headers.Get("X-Frame-Options"), "DENY");
  EXPECT_EQ(index.headers.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(info.headers.Get("X-Content-Type-Options"), "nosniff");
  auto route = s.Get("/settings/advanced");
  EXPECT_EQ(route.status, 200);
  EXPECT_EQ(route.body, index.body);
  EXPECT_EQ(s.Get("/favicon-missing.ico").status, 404);
  auto unknownApi = s.Get("/api/nope");
  EXPECT_EQ(unknownApi.status, 404);
  EXPECT_NE(unknownApi.body, index.body);
  EXPECT_EQ(s.Get("/api/conversations").status, 200);

  EXPECT_EQ(s.Stop(SIGTERM), 0);
  EXPECT_NE(s.log().find("Shutting down..."), std::string::npos) << s.log();
}

TEST(Desktop, PortTakenFailsWithBindError) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0 here, so the kernel picks a free one, and getsockname below reads which.
  // The socket stays open until RunOrvex returns, which keeps the port taken.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  auto r = RunOrvex({"--no-open", "--port=" + std::to_string(port)});
  close(fd);
  EXPECT_EQ(r.exit_code, 1);
  std::string want = "Error: bind 127.0.0.1:" + std::to_string(port) + ": ";
  EXPECT_NE(r.err.find(want), std::string::npos) << r.err;
  // 70000 is above the highest port, 65535, yet it passes the flag parser and fails with the same
  // kind of bind error as a taken port.
  auto bad = RunOrvex({"--no-open", "--port=70000"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_NE(bad.err.find("Error: bind 127.0.0.1:70000: "), std::string::npos) << bad.err;
}

TEST(Desktop, LastPortFlagWinsAndSeparateValueIsIgnored) {
  // Find two free ports.
  auto freePort = [] {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    // Closed before returning, so that the server can bind the port itself.
    close(fd);
    return static_cast<int>(ntohs(a.sin_port));
  };
  int p1 = freePort(), p2 = freePort();
  OrvexServer s({"--port=" + std::to_string(p1), "--port=" + std::to_string(p2)});
  EXPECT_EQ(s.port(), p2);
  // Without "=", the number is not taken as the flag's value, so the server must come up on some
  // port other than p1.
  OrvexServer t({"--port", std::to_string(p1)});
  EXPECT_NE(t.port(), p1);
}

TEST(Desktop, BrowserOpenerIsStarted) {
  std::string marker = (TempHome() / "opened").string();
  WriteStub("xdg-open", "echo \"$1\" > " + marker + ".tmp && mv " + marker + ".tmp " + marker + "\n");
  OrvexServer s({}, /*noOpen=*/false);
  for (int i = 0; i < 100 && ReadFile(marker).empty(); ++i) usleep(50000);
  EXPECT_EQ(ReadFile(marker), s.url("") + "\n");
  // The opener may finish before the server has written its log line.
  for (int i = 0; i < 100 && s.log().find("Opened browser") == std::string::npos; ++i) {
    usleep(50000);
  }
  EXPECT_NE(s.log().find("Opened browser"), std::string::npos);
}

}  // namespace
}  // namespace orvex::testing
