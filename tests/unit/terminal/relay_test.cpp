// The relay over a real WebSocket and real shells (and a real sshd): output out, keystrokes
// and sizes in, and nothing left running once either side ends.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "platform/platform.h"
#include "support/http_client.h"
#include "support/processes.h"
#include "support/sshd.h"
#include "support/temp_home.h"
#include "support/ws_client.h"
#include "terminal/protocol.h"
#include "terminal/relay.h"
#include "terminal/session.h"

namespace orvex::terminal {
namespace {

namespace t = orvex::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kEuro = "\xE2\x82\xAC";
const std::string kReplacement = "\xEF\xBF\xBD";

// Hosts the terminal WebSocket on an ephemeral port of 127.0.0.1.
class wsServer : public t::TestServer {
 public:
  explicit wsServer(TerminalWSOptions options = {})
      : t::TestServer([options](const http::Request& r, http::ResponseWriter& w) {
          serveTerminalWS(r, w, {}, options);
        }) {}
};

// A terminal client: frames in, output gathered as it comes.
class termClient {
 public:
  // Connects and sends the first frame.
  void Open(int port, const std::string& first) {
    ASSERT_TRUE(Connect(port)) << ws_.error();
    ASSERT_TRUE(SendRaw(first));
  }
  // False when the connection or the handshake fails.
  bool Connect(int port, const std::string& origin = "") {
    return ws_.Connect(port, "/api/ws/terminal", origin);
  }

  bool SendRaw(const std::string& text) { return ws_.Send(text); }
  bool Input(const std::string& data) { return SendRaw(encodeWSMessage({"input", data, 0, 0})); }
  bool Resize(uint16_t rows, uint16_t cols) {
    return SendRaw(encodeWSMessage({"resize", "", rows, cols}));
  }

  // The next frame; nullopt once the connection has ended.
  std::optional<wsMessage> Next() {
    auto text = ws_.Read();
    if (!text) return std::nullopt;
    auto m = decodeWSMessage(*text);
    EXPECT_TRUE(m) << *text;
    if (!m) return std::nullopt;
    if (m->Type == "output") {
      output_ += m->Data;
      frames_.push_back(m->Data);
    }
    return *m;
  }

  // Reads until the output holds want (true) or the connection ends (false).
  bool ReadUntil(const std::string& want) {
    while (output_.find(want, mark_) == std::string::npos) {
      if (!Next()) return false;
    }
    mark_ = output_.find(want, mark_) + want.size();
    return true;
  }

  // The number printed after tag on a line of its own making ("PID=123\r\n"); the echo of
  // the typed command, which holds the tag too, is passed over.
  long ReadNumber(const std::string& tag) {
    for (;;) {
      for (size_t pos = output_.find(tag, mark_); pos != std::string::npos;
           pos = output_.find(tag, pos + 1)) {
        size_t i = pos + tag.size(), j = i;
        while (j < output_.size() && std::isdigit(static_cast<unsigned char>(output_[j]))) ++j;
        if (j > i && j < output_.size() && (output_[j] == '\r' || output_[j] == '\n')) {
          mark_ = j;
          return std::atol(output_.c_str() + i);
        }
      }
      if (!Next()) return -1;
    }
  }

  // Reads until the server closes; the frames that came are kept.
  bool WaitClosed() {
    while (Next()) {
    }
    return true;
  }

  void Close() { ws_.Close(); }
  // Drops the connection without a close frame.
  void Vanish() { ws_.Vanish(); }

  // The handshake's HTTP status.
  int status() const { return ws_.status(); }
  const std::string& output() const { return output_; }
  const std::vector<std::string>& frames() const { return frames_; }
  uint16_t closeCode() const { return ws_.closedByPeer() ? ws_.closeCode() : 0; }

 private:
  t::WSClient ws_;
  std::string output_;
  size_t mark_ = 0;
  std::vector<std::string> frames_;
};

const std::string kSh = R"({"type":"shell","data":"/bin/sh"})";

TEST(TerminalWS, RoundTripsThroughAShell) {
  wsServer srv;
  termClient c;
  c.Open(srv.port(), kSh);
  ASSERT_TRUE(c.Input("echo hi-$((6*7))\n"));
  ASSERT_TRUE(c.ReadUntil("hi-42"));

  ASSERT_TRUE(c.Resize(40, 120));
  ASSERT_TRUE(c.Resize(0, 50));  // ignored
  ASSERT_TRUE(c.Input("stty size\n"));
  ASSERT_TRUE(c.ReadUntil("40 120"));

  // A storm of resizes changes nothing but the size.
  for (int i = 0; i < 3000; ++i) ASSERT_TRUE(c.Resize(static_cast<uint16_t>(20 + i % 7), 90));
  ASSERT_TRUE(c.Resize(33, 77));
  ASSERT_TRUE(c.Input("stty size; echo PID=$$\n"));
  ASSERT_TRUE(c.ReadUntil("33 77"));
  long pid = c.ReadNumber("PID=");
  ASSERT_GT(pid, 0);

  // Undecodable frames after the start are ignored.
  ASSERT_TRUE(c.SendRaw("not json"));
  ASSERT_TRUE(c.SendRaw(R"({"type":"other","data":"echo no\n"})"));
  ASSERT_TRUE(c.Input("echo still-$((1+1))\n"));
  ASSERT_TRUE(c.ReadUntil("still-2"));
  EXPECT_EQ(c.output().find("\nno"), std::string::npos);

  // The shell exits: the server reaps it and closes the connection.
  ASSERT_TRUE(c.Input("exit\n"));
  c.WaitClosed();
  EXPECT_EQ(c.closeCode(), 1000);
  EXPECT_TRUE(t::Gone(static_cast<pid_t>(pid)));
}

TEST(TerminalWS, EmptyDataStartsTheDefaultShell) {
  wsServer srv;
  std::string shell = platform::detectShell();
  for (const char* first : {R"({"type":"shell","data":""})", R"({"type":"shell","data":"   "})",
                            R"({"type":"ssh","data":""})", "{}"}) {
    termClient c;
    c.Open(srv.port(), first);
    ASSERT_TRUE(c.Input("echo \"SHELL=[$0]\"\n"));
    EXPECT_TRUE(c.ReadUntil("SHELL=[" + shell + "]")) << first << "\n" << c.output();
    // TERM reaches the shell.
    ASSERT_TRUE(c.Input("echo \"TERM=[$TERM]\"\n"));
    EXPECT_TRUE(c.ReadUntil("TERM=[xterm-256color]")) << first;
    c.Close();
  }
}

TEST(TerminalWS, StartFailuresGetAnErrorFrameThenClose) {
  wsServer srv;
  t::TempDir dir;
  auto plain = t::WriteFile(dir.path() / "plain", "not a program\n");
  ::chmod(plain.c_str(), 0644);
  struct Case {
    std::string first;
    std::string error;
  } cases[] = {
      {"not json", "invalid init message"},
      {"[1,2]", "invalid init message"},
      {R"({"type":"shell","data":"nosuch-shell-xyz"})",
       "shell not found: nosuch-shell-xyz (resolved from: \"nosuch-shell-xyz\")"},
      {R"({"type":"shell","data":"wsl -d Ub;untu"})",
       "shell not found: wsl -d Ub;untu (resolved from: \"wsl -d Ub;untu\")"},
      {R"({"type":"ssh","data":"{bad"})", "invalid ssh config"},
      {R"({"type":"ssh","data":"{\"host\":\"-oProxyCommand=touch /tmp/x\"}"})",
       "invalid ssh config: host may not begin with \"-\""},
      {R"({"type":"shell","data":")" + plain.string() + "\"}",
       "fork/exec " + plain.string() + ": permission denied"},
  };
  for (const auto& c : cases) {
    termClient client;
    client.Open(srv.port(), c.first);
    auto m = client.Next();
    ASSERT_TRUE(m) << c.first;
    EXPECT_EQ(m->Type, "error");
    EXPECT_EQ(m->Data, c.error);
    EXPECT_FALSE(client.Next()) << c.first;
  }
  if (!process::LookPath("wsl")) {
    termClient client;
    client.Open(srv.port(), R"({"type":"shell","data":"wsl -d Ubuntu"})");
    auto m = client.Next();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Data, "wsl not found on this host");
    EXPECT_FALSE(client.Next());
  }
}

TEST(TerminalWS, SessionsPastTheCapGetAnErrorFrame) {
  wsServer srv;
  process::Limiter& slots = terminalSessionSlots();
  std::vector<process::Limiter::Slot> held;
  while (auto slot = slots.TryAcquire()) held.push_back(std::move(slot));
  ASSERT_EQ(held.size(), kMaxTerminalSessions);
  termClient refused;
  refused.Open(srv.port(), kSh);
  auto m = refused.Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Type, "error");
  EXPECT_EQ(m->Data, "too many terminal sessions open (limit 64)");
  EXPECT_FALSE(refused.Next());

  held.pop_back();
  termClient c;
  c.Open(srv.port(), kSh);
  ASSERT_TRUE(c.Input("echo ok-$((2+3))\n"));
  EXPECT_TRUE(c.ReadUntil("ok-5"));
  // Closed, it gives its place back.
  c.Close();
  auto deadline = Clock::now() + 10s;
  while (slots.InUse() > held.size() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(slots.InUse(), held.size());
}

TEST(TerminalWS, OnlyTheConsolesOwnPageMayConnect) {
  wsServer srv;
  // Pages elsewhere, on this machine's other ports too, may not open a shell.
  for (std::string origin :
       {std::string("http://evil.example"), std::string("http://127.0.0.1.evil.example"),
        std::string("http://localhost:5173"),
        "http://127.0.0.1:" + std::to_string(srv.port() == 1 ? 2 : 1)}) {
    termClient refused;
    EXPECT_FALSE(refused.Connect(srv.port(), origin)) << origin;
    EXPECT_EQ(refused.status(), 403) << origin;
  }
  termClient local;
  local.Open(srv.port(), kSh);
  ASSERT_TRUE(local.Input("echo ok-$((2+3))\n"));
  EXPECT_TRUE(local.ReadUntil("ok-5"));
  termClient console;
  ASSERT_TRUE(console.Connect(srv.port(), "http://127.0.0.1:" + std::to_string(srv.port())));

  // The server's own rule, when given, decides instead.
  TerminalWSOptions listed;
  listed.check_origin = [](const http::Request& r) {
    return r.Header("Origin") == "http://localhost:5173";
  };
  wsServer custom(listed);
  termClient dev;
  EXPECT_TRUE(dev.Connect(custom.port(), "http://localhost:5173"));
  termClient own;
  EXPECT_FALSE(own.Connect(custom.port(), "http://127.0.0.1:" + std::to_string(custom.port())));
}

// A socket that never asks for a session is closed with its reason.
TEST(TerminalWS, NoFirstFrameClosesWithAReason) {
  TerminalWSOptions opt;
  opt.first_frame_timeout = 300ms;
  wsServer srv(opt);
  t::WSClient c;
  ASSERT_TRUE(c.Connect(srv.port(), "/api/ws/terminal"));
  auto start = Clock::now();
  auto frame = c.Read();
  ASSERT_TRUE(frame);
  auto m = decodeWSMessage(*frame);
  ASSERT_TRUE(m) << *frame;
  EXPECT_EQ(m->Type, "error");
  EXPECT_EQ(m->Data, "no session request within 0.3 s");
  EXPECT_FALSE(c.Read());
  EXPECT_LT(Clock::now() - start, 5s);
  ASSERT_TRUE(c.closedByPeer());
  EXPECT_EQ(c.closeCode(), 1008);
  EXPECT_EQ(c.closeReason(), "no session request within 0.3 s");

  // A first frame in time is served as ever.
  termClient quick;
  quick.Open(srv.port(), kSh);
  ASSERT_TRUE(quick.Input("echo ok-$((2+3))\n"));
  EXPECT_TRUE(quick.ReadUntil("ok-5"));
}

TEST(TerminalWS, ClosingTheSocketEndsTheShellAndItsJobs) {
  wsServer srv;
  termClient c;
  c.Open(srv.port(), kSh);
  ASSERT_TRUE(c.Input("echo PID=$$; sleep 1000 & echo BG=$!\n"));
  long shell = c.ReadNumber("PID=");
  long bg = c.ReadNumber("BG=");
  ASSERT_TRUE(c.Input("sh -c 'echo FG=$$; exec sleep 1000'\n"));
  long fg = c.ReadNumber("FG=");
  ASSERT_GT(shell, 0);
  ASSERT_GT(bg, 0);
  ASSERT_GT(fg, 0);
  c.Close();
  for (long pid : {shell, bg, fg}) EXPECT_TRUE(t::Gone(static_cast<pid_t>(pid))) << pid;
}

TEST(TerminalWS, OversizedFrameClosesAndReaps) {
  wsServer srv;
  termClient c;
  c.Open(srv.port(), kSh);
  ASSERT_TRUE(c.Input("echo PID=$$\n"));
  long pid = c.ReadNumber("PID=");
  ASSERT_GT(pid, 0);
  // 1 MiB of input fits; one byte more than the limit ends the connection.
  std::string big = encodeWSMessage({"input", std::string(kTerminalReadLimit, 'x'), 0, 0});
  c.SendRaw(big);
  c.WaitClosed();
  EXPECT_EQ(c.closeCode(), 1009);
  EXPECT_TRUE(t::Gone(static_cast<pid_t>(pid)));
}

TEST(TerminalWS, ABrowserVanishingMidOutputLeavesNothingRunning) {
  wsServer srv;
  termClient c;
  c.Open(srv.port(), kSh);
  ASSERT_TRUE(c.Input("echo PID=$$; sh -c 'echo YES=$$; exec yes'\n"));
  long shell = c.ReadNumber("PID=");
  long yes = c.ReadNumber("YES=");
  ASSERT_GT(shell, 0);
  ASSERT_GT(yes, 0);
  ASSERT_TRUE(c.ReadUntil("y\r\ny\r\n"));
  c.Vanish();
  EXPECT_TRUE(t::Gone(static_cast<pid_t>(shell)));
  EXPECT_TRUE(t::Gone(static_cast<pid_t>(yes)));
}

TEST(TerminalWS, APasteNobodyReadsDoesNotOutliveTheBrowser) {
  wsServer srv;
  termClient c;
  c.Open(srv.port(), kSh);
  ASSERT_TRUE(c.Input("echo PID=$$; sh -c 'echo FG=$$; exec sleep 1000'\n"));
  long shell = c.ReadNumber("PID=");
  long fg = c.ReadNumber("FG=");
  ASSERT_GT(shell, 0);
  ASSERT_GT(fg, 0);
  // More input than the terminal holds while nothing reads it: the server's write waits.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(c.Input(std::string(200000, 'x') + "\n"));
  std::this_thread::sleep_for(300ms);
  c.Vanish();
  EXPECT_TRUE(t::Gone(static_cast<pid_t>(shell)));
  EXPECT_TRUE(t::Gone(static_cast<pid_t>(fg)));
}

TEST(TerminalWS, ASlowReaderHoldsTheShellBackWithoutLosingOutput) {
  wsServer srv;
  t::TempDir dir;
  auto progress = dir.path() / "progress";
  termClient c;
  c.Open(srv.port(), kSh);
  ASSERT_TRUE(c.Input("seq 1 30000000 | tee " + progress.string() + "\n"));
  // Not reading: the socket, the send queue and the terminal fill up, then seq waits. All
  // of seq's output would be about 250 MB.
  bool stalled = false;
  uintmax_t size = 0;
  for (auto deadline = Clock::now() + 30s; !stalled && Clock::now() < deadline;) {
    std::this_thread::sleep_for(500ms);
    std::error_code ec;
    auto now = std::filesystem::file_size(progress, ec);
    stalled = !ec && now > 0 && now == size;
    size = ec ? 0 : now;
  }
  EXPECT_TRUE(stalled);
  EXPECT_LT(size, 64u << 20);

  // What comes is complete and in order.
  ASSERT_TRUE(c.ReadUntil("\r\n200000\r\n"));
  const std::string& out = c.output();
  // The shell's prompt may come between the echo of the command and its output.
  size_t pos = out.find("1\r\n2\r\n3\r\n");
  ASSERT_NE(pos, std::string::npos);
  for (long want = 1; want <= 200000; ++want) {
    size_t end = out.find("\r\n", pos);
    ASSERT_NE(end, std::string::npos);
    ASSERT_EQ(out.substr(pos, end - pos), std::to_string(want));
    pos = end + 2;
  }
  for (const auto& f : c.frames()) ASSERT_LE(f.size(), kTerminalOutputFrame);
  c.Close();
}

TEST(TerminalWS, CharactersSplitBetweenReadsArriveWhole) {
  wsServer srv;
  termClient c;
  c.Open(srv.port(), kSh);
  ASSERT_TRUE(
      c.Input("printf 'A\\342\\202'; sleep 0.3; printf '\\254Z\\n'; printf 'a\\377b\\n'\n"));
  ASSERT_TRUE(c.ReadUntil("a" + kReplacement + "b"));
  const std::string& out = c.output();
  EXPECT_NE(out.find("A" + kEuro + "Z"), std::string::npos) << out;
  // The invalid byte is the only replacement.
  size_t first = out.find(kReplacement);
  EXPECT_EQ(out.find(kReplacement, first + 1), std::string::npos) << out;
  c.Close();
}

// Sessions that outlive their socket

const std::string kKeptSh = R"({"type":"shell","data":"/bin/sh","session":"new"})";

std::string attachFrame(const std::string& id) {
  return encodeWSMessage({std::string(kFrameAttach), id});
}

// A server whose kept sessions live in a registry of the test's own.
struct KeptTest : ::testing::Test {
  std::unique_ptr<sessionRegistry> reg = std::make_unique<sessionRegistry>();
  TerminalWSOptions opt = [this] {
    TerminalWSOptions o;
    o.registry = reg.get();
    return o;
  }();
  std::unique_ptr<wsServer> srv;

  void SetUp() override { Start(); }
  void Start() { srv = std::make_unique<wsServer>(opt); }

  // Opens a kept shell; its id, read from the first frame.
  std::string OpenKept(termClient& c) {
    c.Open(srv->port(), kKeptSh);
    auto m = c.Next();
    EXPECT_TRUE(m);
    if (!m) return "";
    EXPECT_EQ(m->Type, kFrameSession) << m->Data;
    return m->Data;
  }
  // Reattaches; the frame that answered (session or gone).
  std::optional<wsMessage> Attach(termClient& c, const std::string& id) {
    c.Open(srv->port(), attachFrame(id));
    return c.Next();
  }
  bool Eventually(const std::function<bool()>& pred) {
    for (auto deadline = Clock::now() + 10s; Clock::now() < deadline;) {
      if (pred()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return pred();
  }
};

TEST_F(KeptTest, AReloadFindsTheSameShellWithItsOutput) {
  std::string id;
  long pid = 0;
  {
    termClient c;
    id = OpenKept(c);
    ASSERT_TRUE(validSessionId(id)) << id;
    ASSERT_TRUE(c.Input("echo PID=$$; sleep 0.5; echo surv''ived\n"));
    pid = c.ReadNumber("PID=");
    ASSERT_GT(pid, 0);
    c.Close();  // a reload: the socket goes, the tab does not say it was closed
  }
  ASSERT_TRUE(Eventually([&] { return OpenTerminals() == 0; }));
  std::this_thread::sleep_for(700ms);  // "survived" is printed while nobody is attached
  termClient back;
  auto m = Attach(back, id);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Type, kFrameSession);
  EXPECT_EQ(m->Data, id);
  // The ring: what was printed before and while detached, then live output.
  ASSERT_TRUE(back.ReadUntil("PID=" + std::to_string(pid)));
  ASSERT_TRUE(back.ReadUntil("survived"));
  ASSERT_TRUE(back.Input("echo again-$$\n"));
  EXPECT_TRUE(back.ReadUntil("again-" + std::to_string(pid)));

  // Closing the tab ends the shell at once.
  ASSERT_TRUE(back.SendRaw(encodeWSMessage({std::string(kFrameClose), ""})));
  back.WaitClosed();
  EXPECT_TRUE(t::Gone(static_cast<pid_t>(pid)));
  EXPECT_EQ(reg->size(), 0u);
  termClient late;
  auto gone = Attach(late, id);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->Type, kFrameGone);
}

TEST_F(KeptTest, BadOrUnknownIdsGetAClearAnswerAndNothingStarts) {
  struct Case {
    std::string id;
    std::string data;
  } cases[] = {
      {std::string(10000, 'a'), "invalid terminal session id"},
      {"../../etc/passwd", "invalid terminal session id"},
      {"", "invalid terminal session id"},
      {std::string(kSessionIdLength, 'f'),
       "terminal session not found: it ended, expired or the server restarted"},
  };
  for (const auto& c : cases) {
    termClient client;
    auto m = Attach(client, c.id);
    ASSERT_TRUE(m) << c.id.size();
    EXPECT_EQ(m->Type, kFrameGone);
    EXPECT_EQ(m->Data, c.data);
    EXPECT_FALSE(client.Next());
  }
  EXPECT_EQ(reg->size(), 0u);
  EXPECT_EQ(OpenTerminals(), 0u);
}

TEST_F(KeptTest, OneOwnerAtATimeTheNewerWins) {
  termClient first;
  std::string id = OpenKept(first);
  ASSERT_TRUE(first.Input("echo PID=$$\n"));
  long pid = first.ReadNumber("PID=");
  termClient second;
  auto m = Attach(second, id);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Type, kFrameSession);
  // The older one is told, then closed; its going leaves the session to the newer one.
  bool told = false;
  while (auto f = first.Next()) told = told || f->Type == kFrameTaken;
  EXPECT_TRUE(told);
  ASSERT_TRUE(second.Input("echo still-$$\n"));
  EXPECT_TRUE(second.ReadUntil("still-" + std::to_string(pid)));
  EXPECT_EQ(reg->size(), 1u);
  second.Close();
}

TEST_F(KeptTest, AThousandReattachesInARow) {
  termClient c;
  std::string id = OpenKept(c);
  ASSERT_TRUE(c.Input("echo PID=$$\n"));
  long pid = c.ReadNumber("PID=");
  c.Close();
  for (int i = 0; i < 1000; ++i) {
    termClient again;
    auto m = Attach(again, id);
    ASSERT_TRUE(m) << i;
    ASSERT_EQ(m->Type, kFrameSession) << i << " " << m->Data;
    if (i % 2 == 1) again.Vanish();  // half of them drop without a close frame
  }
  termClient last;
  ASSERT_TRUE(Attach(last, id));
  ASSERT_TRUE(last.Input("echo after-$$\n"));
  EXPECT_TRUE(last.ReadUntil("after-" + std::to_string(pid)));
  EXPECT_EQ(reg->size(), 1u);
  last.Close();
}

TEST_F(KeptTest, AShellThatExitsWhileDetachedShowsItsLastOutputThenCloses) {
  termClient c;
  std::string id = OpenKept(c);
  ASSERT_TRUE(c.Input("echo PID=$$; sleep 0.3; echo last-words; exit\n"));
  long pid = c.ReadNumber("PID=");
  c.Close();
  EXPECT_TRUE(t::Gone(static_cast<pid_t>(pid)));  // reaped while nobody was attached
  termClient back;
  auto m = Attach(back, id);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Type, kFrameSession);
  back.WaitClosed();
  EXPECT_NE(back.output().find("last-words"), std::string::npos) << back.output();
  EXPECT_EQ(back.closeCode(), 1000);
  EXPECT_EQ(reg->size(), 0u);
}

TEST_F(KeptTest, ARingThatOverflowsSaysSoAndKeepsTheNewest) {
  opt.detached_output = 4096;
  Start();
  termClient c;
  std::string id = OpenKept(c);
  ASSERT_TRUE(c.Input("echo PID=$$; sleep 0.3; seq 1 20000; echo END-MARK\n"));
  long pid = c.ReadNumber("PID=");
  ASSERT_GT(pid, 0);
  c.Close();
  std::this_thread::sleep_for(1s);
  termClient back;
  ASSERT_TRUE(Attach(back, id));
  auto cut = back.Next();
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->Type, kFrameCut);
  EXPECT_GT(std::stoull(cut->Data), 100000u);
  ASSERT_TRUE(back.ReadUntil("END-MARK"));
  EXPECT_NE(back.output().find("19999\r\n20000\r\n"), std::string::npos);
  EXPECT_EQ(back.output().find("PID="), std::string::npos);  // dropped with the oldest
  EXPECT_LE(back.output().size(), 4096u + 64);
  back.Close();
}

// The server going away takes its sessions with it: a new one knows none of them.
TEST_F(KeptTest, ARestartedServerKnowsNoSessions) {
  std::string id;
  long pid = 0;
  {
    termClient c;
    id = OpenKept(c);
    ASSERT_TRUE(c.Input("echo PID=$$\n"));
    pid = c.ReadNumber("PID=");
    c.Close();
  }
  // A restart: the server and its registry go, the shell with them.
  srv.reset();
  reg = std::make_unique<sessionRegistry>();
  opt.registry = reg.get();
  Start();
  termClient back;
  auto m = Attach(back, id);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Type, kFrameGone);
  EXPECT_TRUE(t::Gone(static_cast<pid_t>(pid)));
}

// Open, detach, expire, a hundred times: no shell and no descriptor is left behind.
TEST_F(KeptTest, ExpiringSessionsLeaveNothingBehind) {
  opt.detached_grace = 20ms;
  Start();
  auto fds = [] {
    size_t n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };
  // What the server opens once (its I/O threads' pollers) is open after the first cycles: a
  // leak shows as growth over the other 80.
  size_t after20 = 0;
  std::vector<long> pids;
  for (int i = 0; i < 100; ++i) {
    termClient c;
    OpenKept(c);
    ASSERT_TRUE(c.Input("echo PID=$$\n"));
    pids.push_back(c.ReadNumber("PID="));
    c.Close();
    ASSERT_TRUE(Eventually([&] { return reg->size() == 0; })) << i;
    if (i == 19) after20 = fds();
  }
  ASSERT_TRUE(Eventually([&] { return OpenTerminals() == 0; }));
  for (long pid : pids) EXPECT_TRUE(t::Gone(static_cast<pid_t>(pid))) << pid;
  EXPECT_TRUE(Eventually([&] { return fds() <= after20; })) << fds() << " > " << after20;
  EXPECT_TRUE(Eventually([] { return terminalSessionSlots().InUse() == 0; }));
}

// Clients that do not ask for more keep the old behaviour: no id, and the shell ends with
// the socket.
TEST_F(KeptTest, PlainClientsGetNoIdAndNoGrace) {
  termClient c;
  c.Open(srv->port(), kSh);
  ASSERT_TRUE(c.Input("echo PID=$$\n"));
  long pid = c.ReadNumber("PID=");
  for (const auto& f : c.frames()) EXPECT_EQ(f.find(std::string(kFrameSession)), std::string::npos);
  EXPECT_EQ(reg->size(), 0u);
  c.Close();
  EXPECT_TRUE(t::Gone(static_cast<pid_t>(pid)));
}

// SSH

// The loopback sshd of the support code, reached through a terminal's first frame.
class SSHTest : public t::SshdTest {
 protected:
  std::string first() const {
    json::Json data = {{"host", "127.0.0.1"},
                       {"port", port_},
                       {"user", t::UserName()},
                       {"key_path", ClientKey()}};
    return json::Encode(json::Json{{"type", "ssh"}, {"data", data.dump()}});
  }
};

TEST_F(SSHTest, KeyLoginRecordsTheHostAndRefusesAChangedKey) {
  StartSshd("host1");
  wsServer srv;
  {
    termClient c;
    c.Open(srv.port(), first());
    ASSERT_TRUE(c.Input("echo SSH-$((40+2)) $TERM\n"));
    ASSERT_TRUE(c.ReadUntil("SSH-42 xterm-256color")) << c.output();
    ASSERT_TRUE(c.Input("exit\n"));
    c.WaitClosed();
  }
  EXPECT_NE(t::ReadFile(KnownHosts()).find("[127.0.0.1]:" + std::to_string(port_)),
            std::string::npos);
  std::string args = t::ReadFile(ArgsFile());
  EXPECT_EQ(args, "-o\nStrictHostKeyChecking=accept-new\n-o\nLogLevel=ERROR\n-i\n" +
                      ClientKey() + "\n-p\n" + std::to_string(port_) + "\n--\n" + t::UserName() +
                      "@127.0.0.1\n");

  // The same address with another host key is refused.
  StopSshd();
  StartSshd("host2");
  termClient c;
  c.Open(srv.port(), first());
  c.WaitClosed();
  EXPECT_NE(c.output().find("Host key verification failed"), std::string::npos) << c.output();
}

TEST(TerminalSSH, PasswordGoesThroughSshpassAndTheEnvironment) {
  if (!process::LookPath("sshpass")) GTEST_SKIP() << "sshpass is not installed";
  // A real account with a known password cannot be set up here without changing the
  // machine's users, so ssh is a stand-in that asks for a password on its terminal the way
  // ssh does; sshpass must answer it.
  t::TempDir bin;
  auto seen = bin.path() / "seen";
  t::WriteScript(bin.path() / "ssh",
                 "tr '\\0' ' ' < /proc/$PPID/cmdline > " + seen.string() + "\necho \"$@\" >> " +
                     seen.string() +
                     "\nprintf \"u@h's password: \" > /dev/tty\nIFS= read -r pw < /dev/tty\n"
                     "echo \"GOT[$pw]\"\n");
  t::ScopedPath path(bin.str() + ":" + std::string(std::getenv("PATH")));
  wsServer srv;
  termClient c;
  json::Json data = {{"host", "h"}, {"user", "u"}, {"password", "s3cret pass"}};
  c.Open(srv.port(), json::Encode(json::Json{{"type", "ssh"}, {"data", data.dump()}}));
  ASSERT_TRUE(c.ReadUntil("GOT[s3cret pass]")) << c.output();
  std::string cmdlines = t::ReadFile(seen);
  EXPECT_NE(cmdlines.find("sshpass -e ssh"), std::string::npos) << cmdlines;
  EXPECT_EQ(cmdlines.find("s3cret"), std::string::npos) << cmdlines;
  c.Close();
}

}  // namespace
}  // namespace orvex::terminal
