// The terminal WebSocket against real shells (and a real sshd), through Beast's client, and
// the terminal's plain endpoints.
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

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "api/server.h"
#include "api/handlers.h"
#include "terminal/command.h"
#include "terminal/protocol.h"
#include "terminal/relay.h"
#include "base/process.h"
#include "config/config.h"
#include "support/temp_home.h"

#include "chat/shell.h"
#include "platform/platform.h"
#include "monitor/monitor.h"
#include "terminal/session.h"
#include "usage/consumption.h"

namespace orvex::api {

using namespace orvex::chat;
using namespace orvex::monitor;
using namespace orvex::terminal;
using namespace orvex::usage;

namespace {

namespace t = orvex::testing;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Three bytes long, so a read can cut it after the first or the second byte.
const std::string kEuro = "\xE2\x82\xAC";
// U+FFFD in UTF-8, the character put in place of bytes that are not valid text.
const std::string kReplacement = "\xEF\xBF\xBD";

// Signal 0 delivers nothing and only tests whether the pid exists. A process that has exited but
// has not been waited for still exists, so true means it was reaped as well as ended. Polls for up
// to 10 seconds because the server cleans up on its own time.
bool gone(pid_t pid) {
  auto deadline = Clock::now() + 10s;
  while (Clock::now() < deadline) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// ---- frames, texts and commands ----

TEST(TerminalFrames, Decode) {
  // want is compared only when ok is true. The rows show that keys match in any letter case,
  // unknown keys are skipped and null gives an empty message. A size that does not fit 16 bits
  // refuses the whole frame: 65535 passes, while 65536, -1 and 4.5 do not wrap or round.
  struct Case {
    const char* text;
    bool ok;
    wsMessage want;
  } cases[] = {
      {R"({"type":"input","data":"ls\n"})", true, {"input", "ls\n", 0, 0}},
      {R"({"type":"resize","rows":40,"cols":120})", true, {"resize", "", 40, 120}},
      {R"({"Type":"resize","ROWS":1,"cols":65535,"extra":[1]})", true, {"resize", "", 1, 65535}},
      {"null", true, {"", "", 0, 0}},
      {R"({"type":"resize","rows":65536,"cols":1})", false, {}},
      {R"({"type":"resize","rows":-1,"cols":1})", false, {}},
      {R"({"type":"resize","rows":4.5,"cols":1})", false, {}},
      {R"({"type":"input","data":42})", false, {}},
      {R"([1,2])", false, {}},
      {"not json", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    auto m = decodeWSMessage(c.text);
    ASSERT_EQ(static_cast<bool>(m), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(m->Type, c.want.Type) << c.text;
    EXPECT_EQ(m->Data, c.want.Data) << c.text;
    EXPECT_EQ(m->Rows, c.want.Rows) << c.text;
    EXPECT_EQ(m->Cols, c.want.Cols) << c.text;
  }
  // An output frame keeps its data field even when that is empty, but leaves out rows and cols
  // when they are zero. The newline belongs to the frame.
  EXPECT_EQ(encodeWSMessage({"output", "", 0, 0}), "{\"type\":\"output\",\"data\":\"\"}\n");
  // The literal is split because a hex escape takes every hex digit that follows, and b is one.
  EXPECT_EQ(encodeWSMessage({"output",
                             "a\xFF"
                             "b",
                             0, 0}),
            "{\"type\":\"output\",\"data\":\"a" + kReplacement + "b\"}\n");
}

TEST(TerminalFrames, OutputFramesMatchTheGeneralEncoder) {
  // The malformed entries matter most: both encoders have to agree on which bytes are bad and on
  // how many replacements each bad run becomes, or the same output would look different depending
  // on the path it took.
  const std::string cases[] = {
      "",
      "plain text\r\n",
      std::string("controls \x00\x01\x07\x1b[0m\x7f", 16),
      "quote \" backslash \\ slash / <tag> & amp",
      "accents éà, emoji 😀, literal \xEF\xBF\xBD",
      "truncated \xE2\x82",
      "lone continuation \x80 and \xFF",
      "surrogate \xED\xA0\x80 overlong \xC0\xAF \xE0\x80\x80",
      "above U+10FFFF \xF4\x90\x80\x80",
  };
  for (const auto& bytes : cases) {
    EXPECT_EQ(encodeOutputFrame(bytes), encodeWSMessage({"output", bytes, 0, 0})) << bytes;
  }
}

TEST(TerminalFrames, SplitCharactersAreHeldBackWhole) {
  // frames[i] is what feed must return for reads[i]. An empty frame means the whole read was held
  // back: the euro sign sent one byte at a time gives two empty frames, then the complete
  // character.
  struct Case {
    std::vector<std::string> reads;
    std::vector<std::string> frames;
  } cases[] = {
      {{"a\xE2\x82",
        "\xAC"
        "b"},
       {"a", kEuro + "b"}},
      {{"\xE2", "\x82", "\xAC"}, {"", "", kEuro}},
      {{"x\xF0\x9F\x98", "\x80"}, {"x", "\xF0\x9F\x98\x80"}},
      // Bytes that can never be UTF-8 are replaced at once, byte by byte.
      {{"a\xFF"
        "b",
        "\xC0\xAF"},
       {"a" + kReplacement + "b", kReplacement + kReplacement}},
      // A lead byte whose next byte rules it out is not held.
      {{"\xE0\x80"}, {kReplacement + kReplacement}},
      // A held start that the next read does not continue becomes a replacement.
      {{"\xE2\x82", "z"}, {"", kReplacement + kReplacement + "z"}},
      // Four continuation bytes: nothing to hold.
      {{"\x80\x80\x80\x80"}, {kReplacement + kReplacement + kReplacement + kReplacement}},
  };
  for (const auto& c : cases) {
    // One carry serves all reads of a case, since the held bytes are its state between calls. A
    // fresh one per case keeps cases apart.
    utf8Carry carry;
    std::vector<std::string> got;
    for (const auto& r : c.reads) {
      got.push_back(carry.feed(r));
      // A UTF-8 character has at most four bytes, so an unfinished one has at most three.
      EXPECT_LE(carry.pending(), 3u);
    }
    EXPECT_EQ(got, c.frames);
    // Every case ends on a finished or rejected character, so nothing is left to flush.
    EXPECT_EQ(carry.flush(), "");
  }
  // Output that stops inside a character: the two bytes of the unfinished euro sign stay pending,
  // and flush turns each into its own replacement rather than dropping them.
  utf8Carry end;
  EXPECT_EQ(end.feed("ok\xE2\x82"), "ok");
  EXPECT_EQ(end.pending(), 2u);
  EXPECT_EQ(end.flush(), kReplacement + kReplacement);
}

// Builds commands without running them. PATH holds nothing but stub scripts, so the lookups give
// the same results on every machine.
class TerminalCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    // sshpass is left out of the list on purpose: the password test first needs it to be absent
    // and adds it later.
    for (const char* name : {"fish", "pwsh", "powershell", "wsl", "ssh", "fish.exe"})
      t::WriteScript(bin_.path() / name, "exit 0\n");
    path_.emplace(bin_.str());
  }
  std::string stub(const char* name) { return (bin_.path() / name).string(); }
  // Counts rather than finds, so that a variable set twice in the environment shows up. The prefix
  // may be a name such as "TERM=" or a whole entry with its value.
  static size_t count(const std::vector<std::string>& env, const std::string& prefix) {
    size_t n = 0;
    for (const auto& e : env) n += e.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
  t::TempDir bin_;
  // Optional because PATH can be changed only once the stubs are written. Declared after bin_, so
  // it is destroyed first and PATH is restored while the directory still exists.
  std::optional<t::ScopedPath> path_;
};

TEST_F(TerminalCommand, LocalShells) {
  // Gives the test process a TERM of its own, without which the replacement checked below would
  // prove nothing.
  setenv("TERM", "dumb", 1);
  using V = std::vector<std::string>;
  // Surrounding blanks are trimmed, and each known shell gets its own login or quiet options. The
  // long wsl option --user comes out as -u, and a path or an .exe name gets no options.
  struct Case {
    std::string data;
    V args;
  } cases[] = {
      {"fish", {stub("fish"), "--login"}},
      {"  pwsh ", {stub("pwsh"), "-NoLogo", "-NoProfile"}},
      {"powershell", {stub("powershell"), "-NoLogo", "-NoProfile"}},
      {"wsl", {stub("wsl"), "--shell-type", "login"}},
      {"wsl -d Ubuntu --user dev", {"wsl", "-d", "Ubuntu", "-u", "dev"}},
      {"fish.exe", {stub("fish.exe")}},
      {"/bin/sh", {"/bin/sh"}},
  };
  for (const auto& c : cases) {
    auto cmd = buildTerminalCommand({"shell", c.data, 0, 0});
    ASSERT_TRUE(cmd) << c.data << ": " << cmd.error().message();
    EXPECT_EQ(cmd->Args, c.args) << c.data;
    // With wsl options the first argument is the bare name, and only Path is resolved. In the
    // other rows, plain wsl included, the first argument is already the full path.
    EXPECT_EQ(cmd->Path, c.args[0] == "wsl" ? stub("wsl") : c.args[0]) << c.data;
    ASSERT_TRUE(cmd->Env);
    // TERM is replaced, not added beside the server's.
    EXPECT_EQ(count(*cmd->Env, "TERM="), 1u);
    EXPECT_EQ(cmd->Env->back(), "TERM=xterm-256color");
  }
}

TEST_F(TerminalCommand, Refusals) {
  // The message names the shell as trimmed and then the text as received, so " nosuch " appears in
  // both forms. Options on a shell other than wsl are not split off: the whole text is looked up
  // as one name. A wsl line with an unacceptable distribution name ends in the same lookup. A
  // leading "-" in host or user is refused because ssh would read it as an option.
  struct Case {
    std::string type;
    std::string data;
    std::string error;
  } cases[] = {
      {"shell", "nosuch-shell", "shell not found: nosuch-shell (resolved from: \"nosuch-shell\")"},
      {"shell", " nosuch ", "shell not found: nosuch (resolved from: \" nosuch \")"},
      {"shell", "fish --init-command=x",
       "shell not found: fish --init-command=x (resolved from: "
       "\"fish --init-command=x\")"},
      {"shell", "wsl -d Ub;untu",
       "shell not found: wsl -d Ub;untu (resolved from: \"wsl -d "
       "Ub;untu\")"},
      {"ssh", "{bad", "invalid ssh config"},
      {"ssh", R"({"host":"h","port":"22"})", "invalid ssh config"},
      {"ssh", R"({"host":"-oProxyCommand=touch /tmp/pwned","user":"u"})",
       "invalid ssh config: host may not begin with \"-\""},
      {"ssh", R"({"host":"h","user":"-oProxyCommand=x"})",
       "invalid ssh config: user may not begin with \"-\""},
      {"ssh", R"({"user":"u"})", "invalid ssh config: host required"},
      {"ssh", R"({"host":"h","port":70000})", "invalid ssh config: port out of range"},
  };
  for (const auto& c : cases) {
    auto cmd = buildTerminalCommand({c.type, c.data, 0, 0});
    ASSERT_FALSE(cmd) << c.data;
    EXPECT_EQ(cmd.error().message(), c.error);
  }
  // The request is well formed, so with the stub gone the error is about the missing program and
  // not about the text.
  std::filesystem::remove(bin_.path() / "wsl");
  auto noWSL = buildTerminalCommand({"shell", "wsl -d Ubuntu", 0, 0});
  ASSERT_FALSE(noWSL);
  EXPECT_EQ(noWSL.error().message(), "wsl not found on this host");
}

TEST_F(TerminalCommand, SSHArguments) {
  using V = std::vector<std::string>;
  const V head = {"-o", "StrictHostKeyChecking=accept-new", "-o", "LogLevel=ERROR"};
  // Adds what differs per case to the options that every ssh command line begins with.
  auto with = [&](V tail) {
    V v = head;
    v.insert(v.end(), tail.begin(), tail.end());
    return v;
  };
  // Port 22 and no port give the same arguments, since -p is added only for another port. Without
  // a user the destination is the bare host. The "--" ends ssh's options, so what follows can only
  // be the destination.
  struct Case {
    std::string data;
    V args;
  } cases[] = {
      {R"({"host":"example.com","port":2222,"user":"dev","key_path":"/k/id"})",
       with({"-i", "/k/id", "-p", "2222", "--", "dev@example.com"})},
      {R"({"host":"example.com","port":22,"user":"dev"})", with({"--", "dev@example.com"})},
      {R"({"host":"example.com","user":"dev"})", with({"--", "dev@example.com"})},
      {R"({"host":"example.com"})", with({"--", "example.com"})},
  };
  for (const auto& c : cases) {
    auto cmd = buildTerminalCommand({"ssh", c.data, 0, 0});
    ASSERT_TRUE(cmd) << c.data << ": " << cmd.error().message();
    V want = {"ssh"};
    want.insert(want.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(cmd->Args, want);
    EXPECT_EQ(cmd->Path, stub("ssh"));
  }

  // A password goes through sshpass, in the environment only.
  const std::string pw = R"({"host":"h","user":"u","password":"s3cret pass"})";
  // Without sshpass the command is plain ssh and the password is not handed over in any form.
  auto noSshpass = buildTerminalCommand({"ssh", pw, 0, 0});
  ASSERT_TRUE(noSshpass);
  EXPECT_EQ(noSshpass->Path, stub("ssh"));
  EXPECT_EQ(count(*noSshpass->Env, "SSHPASS="), 0u);

  // The next call finds the new script, because the lookup is made each time a command is built.
  t::WriteScript(bin_.path() / "sshpass", "exit 0\n");
  auto cmd = buildTerminalCommand({"ssh", pw, 0, 0});
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->Path, stub("sshpass"));
  // -e tells sshpass to take the password from SSHPASS. Arguments can be read by other processes
  // through the process list, so the password must not be among them.
  EXPECT_EQ(cmd->Args, (V{"sshpass", "-e", "ssh", "-o", "StrictHostKeyChecking=accept-new", "-o",
                          "LogLevel=ERROR", "--", "u@h"}));
  EXPECT_EQ(count(*cmd->Env, "SSHPASS=s3cret pass"), 1u);
  EXPECT_EQ(count(*cmd->Env, "TERM=xterm-256color"), 1u);
}

// ---- the WebSocket ----

// Hosts the terminal WebSocket on an ephemeral port of 127.0.0.1.
class wsServer {
 public:
  // Port 0 lets the system pick a free port, and Listen returns the number before the serving
  // thread starts, so a client can connect as soon as the constructor is done. A failed Listen
  // throws while there is no thread yet to join.
  wsServer() {
    auto port = server_.Listen("127.0.0.1", 0);
    if (!port) throw std::runtime_error(port.error().message());
    port_ = *port;
    thread_ = std::thread([this] { (void)server_.Serve(serveTerminalWS); });
  }
  ~wsServer() {
    // Serve runs until it is told to stop, so joining first would wait for ever.
    server_.Stop();
    thread_.join();
  }
  int port() const { return port_; }

 private:
  http::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// A blocking terminal client; a watchdog breaks its socket when a test hangs.
class termClient {
 public:
  ~termClient() {
    {
      // The flag is set under the lock so that the watchdog cannot check it and then miss the
      // wake-up. The join comes before the members go, because the thread uses the mutex, the
      // condition variable and the socket's descriptor.
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    // There is no thread when the TCP connect failed or was never tried.
    if (dog_.joinable()) dog_.join();
  }

  // Returns an empty error code when the handshake is accepted. A refusal by the server comes back
  // as an error, which the origin test relies on.
  beast::error_code Connect(int port, const std::string& origin = "") {
    beast::error_code ec;
    ws_.next_layer().connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), ec);
    if (ec) return ec;
    int fd = ws_.next_layer().native_handle();
    dog_ = std::thread([this, fd] {
      std::unique_lock lock(mu_);
      // The 60 seconds cover the client's whole life from Connect on, not a single read. wait_for
      // returns false only if the time ran out with done_ still unset. The thread shuts down the
      // raw descriptor instead of calling the stream, which is not made for use from two threads;
      // a blocked read then returns with an error.
      if (!cv_.wait_for(lock, 60s, [&] { return done_; })) ::shutdown(fd, SHUT_RDWR);
    });
    if (!origin.empty()) {
      // The decorator edits the upgrade request, so it must be set before the handshake. Without
      // an origin the header is not sent at all.
      ws_.set_option(websocket::stream_base::decorator(
          [origin](websocket::request_type& req) { req.set(beast::http::field::origin, origin); }));
    }
    ws_.read_message_max(64u << 20);
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/api/ws/terminal", ec);
    return ec;
  }

  // Connects and sends the first frame.
  void Open(int port, const std::string& first) {
    // An error code converts to true when it holds an error, hence ASSERT_FALSE. A failed
    // assertion here leaves only Open, not the test that called it.
    ASSERT_FALSE(Connect(port));
    ASSERT_TRUE(SendRaw(first));
  }

  // A failed write is returned and not reported, so a test that expects the server to hang up may
  // ignore it.
  bool SendRaw(const std::string& text) {
    beast::error_code ec;
    ws_.text(true);
    ws_.write(asio::buffer(text), ec);
    return !ec;
  }
  bool Input(const std::string& data) { return SendRaw(encodeWSMessage({"input", data, 0, 0})); }
  bool Resize(uint16_t rows, uint16_t cols) {
    return SendRaw(encodeWSMessage({"resize", "", rows, cols}));
  }

  // The next frame; nullopt once the connection has ended.
  std::optional<wsMessage> Next() {
    beast::flat_buffer buf;
    beast::error_code ec;
    ws_.read(buf, ec);
    if (ec) {
      // Filled from the server's close frame. It stays 0 when the connection broke without one.
      closeCode_ = ws_.reason().code;
      return std::nullopt;
    }
    std::string text = beast::buffers_to_string(buf.data());
    auto m = decodeWSMessage(text);
    // A frame that cannot be decoded fails the test and also ends the caller's loop, as if the
    // connection were over.
    EXPECT_TRUE(m) << text;
    if (!m) return std::nullopt;
    // Only output frames are collected. An error frame is seen only by the caller that reads it.
    if (m->Type == "output") {
      output_ += m->Data;
      frames_.push_back(m->Data);
    }
    return *m;
  }

  // Reads until the output holds want (true) or the connection ends (false).
  bool ReadUntil(const std::string& want) {
    // The search starts at mark_, just behind the last match, so one piece of output cannot
    // satisfy two waits. The buffer is searched before reading, because the text may have arrived
    // with an earlier frame.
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
      // In the echo of "echo PID=$$" a dollar sign follows the tag, so there are no digits and the
      // search moves on. "PID=123\r\n" has digits and a line end, so 123 is returned. Digits at
      // the very end of the buffer may be cut off, so another frame is read and the scan repeats
      // from mark_. The result is -1 if the connection ends first.
      for (size_t pos = output_.find(tag, mark_); pos != std::string::npos;
           pos = output_.find(tag, pos + 1)) {
        size_t i = pos + tag.size(), j = i;
        while (j < output_.size() && std::isdigit(static_cast<unsigned char>(output_[j]))) ++j;
        if (j > i && j < output_.size() && (output_[j] == '\r' || output_[j] == '\n')) {
          // Numbers have to be asked for in the order they are printed, since the search never
          // goes back behind this point.
          mark_ = j;
          return std::atol(output_.c_str() + i);
        }
      }
      if (!Next()) return -1;
    }
  }

  // Reads until the server closes; the frames that came are kept.
  bool WaitClosed() {
    // The body is empty because Next already stores the output and the close code.
    while (Next()) {
    }
    return true;
  }

  void Close() {
    beast::error_code ec;
    ws_.close(websocket::close_code::normal, ec);
  }
  // Drops the connection without a close frame.
  void Vanish() {
    beast::error_code ec;
    ws_.next_layer().close(ec);
  }

  const std::string& output() const { return output_; }
  const std::vector<std::string>& frames() const { return frames_; }
  uint16_t closeCode() const { return closeCode_; }

 private:
  // Must be declared before the stream, which is built on it. It is never run, as all calls on the
  // stream block.
  asio::io_context ioc_;
  websocket::stream<tcp::socket> ws_{ioc_};
  std::thread dog_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::string output_;
  size_t mark_ = 0;
  std::vector<std::string> frames_;
  uint16_t closeCode_ = 0;
};

// The first frame of a session picks what to start; later frames carry input and sizes.
const std::string kSh = R"({"type":"shell","data":"/bin/sh"})";

TEST(TerminalWS, RoundTripsThroughAShell) {
  wsServer srv;
  termClient c;
  c.Open(srv.port(), kSh);
  // The terminal echoes what is typed, so the expected text must not occur in the command. The
  // shell works out 42, while the echo shows only the expression.
  ASSERT_TRUE(c.Input("echo hi-$((6*7))\n"));
  ASSERT_TRUE(c.ReadUntil("hi-42"));

  ASSERT_TRUE(c.Resize(40, 120));
  ASSERT_TRUE(c.Resize(0, 50));  // ignored
  // The check comes after the resize with zero rows, so it also shows that the 40 by 120 set
  // before it still holds.
  ASSERT_TRUE(c.Input("stty size\n"));
  ASSERT_TRUE(c.ReadUntil("40 120"));

  // A storm of resizes changes nothing but the size.
  for (int i = 0; i < 3000; ++i) ASSERT_TRUE(c.Resize(static_cast<uint16_t>(20 + i % 7), 90));
  // The storm leaves some height between 20 and 26 at width 90. The last size sent has to win,
  // even if sizes in between were never applied.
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
  // The reply still-2 was asked for later, so output from the unknown frame would be in the buffer
  // by now. The line break in the search tells printed text from echoed text.
  EXPECT_EQ(c.output().find("\nno"), std::string::npos);

  // The shell exits: the server reaps it and closes the connection.
  ASSERT_TRUE(c.Input("exit\n"));
  c.WaitClosed();
  // 1000 is the normal closure code, so a shell that exits is not reported as an error.
  EXPECT_EQ(c.closeCode(), 1000);
  EXPECT_TRUE(gone(static_cast<pid_t>(pid)));
}

TEST(TerminalWS, EmptyDataStartsTheDefaultShell) {
  wsServer srv;
  std::string shell = platform::detectShell();
  // Blank data means the default shell whatever the type, ssh included, and so does an object with
  // no fields.
  for (const char* first : {R"({"type":"shell","data":""})", R"({"type":"shell","data":"   "})",
                            R"({"type":"ssh","data":""})", "{}"}) {
    termClient c;
    c.Open(srv.port(), first);
    // $0 is the name the shell was started under. The echo of the command shows $0 itself and so
    // cannot match.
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
  // The file exists but has no execute permission, so the lookup succeeds and the failure comes
  // from starting it. That holds for root too.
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
    // The error frame is the last one: the next read finds the connection closed.
    EXPECT_FALSE(client.Next()) << c.first;
  }
  // Runs only where wsl is not installed, because the server uses the real PATH here.
  if (!process::LookPath("wsl")) {
    termClient client;
    client.Open(srv.port(), R"({"type":"shell","data":"wsl -d Ubuntu"})");
    auto m = client.Next();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Data, "wsl not found on this host");
    EXPECT_FALSE(client.Next());
  }
}

TEST(TerminalWS, OnlyLocalOriginsMayConnect) {
  wsServer srv;
  termClient evil;
  // True means an error: the handshake was refused.
  EXPECT_TRUE(evil.Connect(srv.port(), "http://evil.example"));
  termClient lookalike;
  // This host begins with the loopback address but is a different name, so comparing prefixes
  // would let it through.
  EXPECT_TRUE(lookalike.Connect(srv.port(), "http://127.0.0.1.evil.example"));
  termClient local;
  // No Origin header is sent here, as with clients that are not browsers, and that is accepted.
  local.Open(srv.port(), kSh);
  ASSERT_TRUE(local.Input("echo ok-$((2+3))\n"));
  EXPECT_TRUE(local.ReadUntil("ok-5"));
  termClient console;
  ASSERT_FALSE(console.Connect(srv.port(), "http://localhost:5173"));
}

TEST(TerminalWS, ClosingTheSocketEndsTheShellAndItsJobs) {
  wsServer srv;
  termClient c;
  c.Open(srv.port(), kSh);
  // Three processes must end: the shell, a background job and a foreground job. An interactive
  // shell puts its jobs in process groups of their own, so ending the shell's group alone would
  // leave them running.
  ASSERT_TRUE(c.Input("echo PID=$$; sleep 1000 & echo BG=$!\n"));
  long shell = c.ReadNumber("PID=");
  long bg = c.ReadNumber("BG=");
  // exec keeps the pid, so the number printed by sh is that of the sleep that replaces it.
  ASSERT_TRUE(c.Input("sh -c 'echo FG=$$; exec sleep 1000'\n"));
  long fg = c.ReadNumber("FG=");
  ASSERT_GT(shell, 0);
  ASSERT_GT(bg, 0);
  ASSERT_GT(fg, 0);
  c.Close();
  for (long pid : {shell, bg, fg}) EXPECT_TRUE(gone(static_cast<pid_t>(pid))) << pid;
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
  // The data alone is as long as the limit, so the JSON around it takes the frame over. The result
  // is ignored because the server may hang up before the write is finished.
  c.SendRaw(big);
  c.WaitClosed();
  // 1009 is the code for a message that is too big.
  EXPECT_EQ(c.closeCode(), 1009);
  EXPECT_TRUE(gone(static_cast<pid_t>(pid)));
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
  // Waits until output is flowing, so the connection drops while the server is busy sending. The
  // terminal turns each newline into a carriage return and a newline.
  ASSERT_TRUE(c.ReadUntil("y\r\ny\r\n"));
  c.Vanish();
  EXPECT_TRUE(gone(static_cast<pid_t>(shell)));
  EXPECT_TRUE(gone(static_cast<pid_t>(yes)));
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
  // Time for the server to get stuck in its write: about 800 KB was sent, and the sleep in the
  // foreground reads none of it. The cleanup must work from that state too.
  std::this_thread::sleep_for(300ms);
  c.Vanish();
  EXPECT_TRUE(gone(static_cast<pid_t>(shell)));
  EXPECT_TRUE(gone(static_cast<pid_t>(fg)));
}

TEST(TerminalWS, ASlowReaderHoldsTheShellBackWithoutLosingOutput) {
  wsServer srv;
  t::TempDir dir;
  auto progress = dir.path() / "progress";
  termClient c;
  c.Open(srv.port(), kSh);
  // tee writes to the file what it sends to the terminal, so the file's size shows how far the
  // output has got without reading the socket.
  ASSERT_TRUE(c.Input("seq 1 30000000 | tee " + progress.string() + "\n"));
  // Not reading: the socket, the send queue and the terminal fill up, then seq waits. All
  // of seq's output would be about 250 MB.
  bool stalled = false;
  uintmax_t size = 0;
  for (auto deadline = Clock::now() + 30s; !stalled && Clock::now() < deadline;) {
    std::this_thread::sleep_for(500ms);
    std::error_code ec;
    auto now = std::filesystem::file_size(progress, ec);
    // Two equal sizes half a second apart count as a stall. A size of zero does not, since the
    // command may not have started writing.
    stalled = !ec && now > 0 && now == size;
    size = ec ? 0 : now;
  }
  EXPECT_TRUE(stalled);
  // The buffers on the way may hold something, but far less than the whole output, so the shell
  // was held back and its output was not gathered in memory.
  EXPECT_LT(size, 64u << 20);

  // What comes is complete and in order.
  ASSERT_TRUE(c.ReadUntil("\r\n200000\r\n"));
  const std::string& out = c.output();
  // The shell's prompt may come between the echo of the command and its output.
  size_t pos = out.find("1\r\n2\r\n3\r\n");
  ASSERT_NE(pos, std::string::npos);
  // Each pass takes the line from pos to the next line end and compares it with the number due, so
  // a lost, doubled or swapped line fails at once. Adding 2 skips the carriage return and newline.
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
  // The shell's printf reads the octal escapes: 342 202 is the start of the euro sign and 254 its
  // last byte, with a pause between them so that they arrive in separate reads. 377 is a byte that
  // is never valid in UTF-8.
  ASSERT_TRUE(
      c.Input("printf 'A\\342\\202'; sleep 0.3; printf '\\254Z\\n'; printf 'a\\377b\\n'\n"));
  // This is printed last, so everything before it is in the buffer too.
  ASSERT_TRUE(c.ReadUntil("a" + kReplacement + "b"));
  const std::string& out = c.output();
  EXPECT_NE(out.find("A" + kEuro + "Z"), std::string::npos) << out;
  // The invalid byte is the only replacement.
  size_t first = out.find(kReplacement);
  EXPECT_EQ(out.find(kReplacement, first + 1), std::string::npos) << out;
  c.Close();
}

// ---- SSH ----

std::string userName() {
  // Uses the effective user, the one the test's processes run as. The name is empty if that user
  // has no account entry.
  struct passwd* pw = ::getpwuid(::geteuid());
  return pw != nullptr ? pw->pw_name : "";
}

// Binds to port 0 and asks which port was given. The number is not reserved once the socket is
// closed. Returns 0 on failure, which SetUp checks for.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// A single attempt that connects and hangs up at once; waiting is left to the caller.
bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A real sshd on a loopback port with temporary host keys and an authorised client key.
// The ssh found on PATH is a wrapper that records its arguments and keeps ssh off the real
// user's configuration and known hosts.
class SSHTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"/usr/sbin/sshd", "/usr/bin/ssh", "/usr/bin/ssh-keygen"}) {
      if (::access(p, X_OK) != 0) GTEST_SKIP() << p << " is not installed";
    }
    // sshd will not start without this directory, and only root can create it.
    if (::access("/run/sshd", F_OK) != 0) {
      if (::geteuid() != 0) GTEST_SKIP() << "sshd needs /run/sshd";
      std::filesystem::create_directories("/run/sshd");
      ::chmod("/run/sshd", 0755);
    }
    // Two host keys let one address change its identity later. The client key has no passphrase,
    // so the login never stops to ask.
    for (const char* key : {"host1", "host2", "client"}) {
      auto r = process::Run({.argv = {"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f",
                                      (dir_.path() / key).string()}});
      ASSERT_TRUE(r && r->exit_code == 0) << "ssh-keygen failed";
    }
    std::filesystem::copy_file(dir_.path() / "client.pub", dir_.path() / "authorized_keys");
    // The wrapper writes one argument per line, replacing the previous record, then becomes the
    // real ssh. Its own options come first because ssh keeps the first value it gets for a
    // setting. The real program is called by its full path, or the wrapper would find itself.
    t::WriteScript(
        bin_.path() / "ssh",
        "printf '%s\\n' \"$@\" > " + (dir_.path() / "ssh-args").string() +
            "\nexec /usr/bin/ssh -F /dev/null -o IdentitiesOnly=yes -o UserKnownHostsFile=" +
            knownHosts() + " -o GlobalKnownHostsFile=/dev/null \"$@\"\n");
    path_.emplace(bin_.str() + ":" + std::string(std::getenv("PATH")));
    // Chosen once and used for both servers, since a known host is recorded by address and port.
    port_ = freePort();
    ASSERT_GT(port_, 0);
  }

  // Also runs after a skip or a failure in SetUp, when there may be no server to stop.
  void TearDown() override { stopSshd(); }

  void startSshd(const char* hostKey) {
    auto cfg = dir_.path() / "sshd_config";
    // Key login is the only way in, and it is open to root as well. The file checks are switched
    // off because the keys lie in a temporary directory.
    t::WriteFile(cfg, "Port " + std::to_string(port_) + "\nListenAddress 127.0.0.1\nHostKey " +
                          (dir_.path() / hostKey).string() + "\nPidFile " +
                          (dir_.path() / "sshd.pid").string() + "\nAuthorizedKeysFile " +
                          (dir_.path() / "authorized_keys").string() +
                          "\nStrictModes no\nUsePAM no\nPasswordAuthentication no\n"
                          "KbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\n"
                          "PermitUserRC no\nPrintMotd no\nPrintLastLog no\n"
                          // A plain sh without history keeps the user's files untouched.
                          "ForceCommand /bin/sh\nSetEnv HISTFILE=/dev/null\n");
    // -D keeps sshd from going into the background, so the pid from fork is the server itself and
    // can be signalled and waited for. -e sends its log to standard error, which the child has
    // pointed at a file.
    sshd_ = ::fork();
    if (sshd_ == 0) {
      int log = ::open((dir_.path() / "sshd.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(log, 1);
      ::dup2(log, 2);
      ::execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-e", "-f", cfg.c_str(), nullptr);
      ::_exit(127);
    }
    // sshd needs a moment before it listens. The check after the loop settles the result and shows
    // the log if it failed.
    auto deadline = Clock::now() + 10s;
    while (!accepts(port_) && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(accepts(port_)) << t::ReadFile(dir_.path() / "sshd.log");
  }

  void stopSshd() {
    // Lets the test stop the server itself and TearDown call this again.
    if (sshd_ <= 0) return;
    ::kill(sshd_, SIGTERM);
    // Waiting for the exit matters as much as the signal: the next sshd needs the same port.
    int status;
    ::waitpid(sshd_, &status, 0);
    sshd_ = -1;
  }

  std::string first() const {
    json::Json data = {{"host", "127.0.0.1"},
                       {"port", port_},
                       {"user", userName()},
                       {"key_path", (dir_.path() / "client").string()}};
    // The ssh settings travel as JSON text inside a string field, so they are encoded twice.
    return json::Encode(json::Json{{"type", "ssh"}, {"data", data.dump()}});
  }
  std::string knownHosts() const { return (dir_.path() / "known_hosts").string(); }

  t::TempDir dir_;
  t::TempDir bin_;
  std::optional<t::ScopedPath> path_;
  int port_ = 0;
  pid_t sshd_ = -1;
};

TEST_F(SSHTest, KeyLoginRecordsTheHostAndRefusesAChangedKey) {
  startSshd("host1");
  wsServer srv;
  {
    termClient c;
    c.Open(srv.port(), first());
    ASSERT_TRUE(c.Input("echo SSH-$((40+2)) $TERM\n"));
    ASSERT_TRUE(c.ReadUntil("SSH-42 xterm-256color")) << c.output();
    ASSERT_TRUE(c.Input("exit\n"));
    c.WaitClosed();
  }
  // For a port other than 22, ssh records the host as [address]:port.
  EXPECT_NE(t::ReadFile(knownHosts()).find("[127.0.0.1]:" + std::to_string(port_)),
            std::string::npos);
  std::string args = t::ReadFile(dir_.path() / "ssh-args");
  EXPECT_EQ(args, "-o\nStrictHostKeyChecking=accept-new\n-o\nLogLevel=ERROR\n-i\n" +
                      (dir_.path() / "client").string() + "\n-p\n" + std::to_string(port_) +
                      "\n--\n" + userName() + "@127.0.0.1\n");

  // The same address with another host key is refused.
  stopSshd();
  startSshd("host2");
  termClient c;
  c.Open(srv.port(), first());
  c.WaitClosed();
  // ssh did start and refused the server by itself, so its message arrives as ordinary terminal
  // output and not as an error frame. accept-new takes unknown hosts but not a changed key.
  EXPECT_NE(c.output().find("Host key verification failed"), std::string::npos) << c.output();
}

TEST(TerminalSSH, PasswordGoesThroughSshpassAndTheEnvironment) {
  if (!process::LookPath("sshpass")) GTEST_SKIP() << "sshpass is not installed";
  // A real account with a known password cannot be set up here without changing the
  // machine's users, so ssh is a stand-in that asks for a password on its terminal the way
  // ssh does; sshpass must answer it.
  t::TempDir bin;
  auto seen = bin.path() / "seen";
  // The parent of this script is sshpass, so /proc shows its command line with NUL between the
  // arguments, which tr turns into spaces. The script adds its own arguments below. The prompt and
  // the answer go through /dev/tty, because sshpass watches the terminal and not standard input.
  t::WriteScript(bin.path() / "ssh",
                 "tr '\\0' ' ' < /proc/$PPID/cmdline > " + seen.string() + "\necho \"$@\" >> " +
                     seen.string() +
                     "\nprintf \"u@h's password: \" > /dev/tty\nIFS= read -r pw < /dev/tty\n"
                     "echo \"GOT[$pw]\"\n");
  // PATH is changed before the server starts and keeps its old entries, since the real sshpass is
  // needed.
  t::ScopedPath path(bin.str() + ":" + std::string(std::getenv("PATH")));
  wsServer srv;
  termClient c;
  json::Json data = {{"host", "h"}, {"user", "u"}, {"password", "s3cret pass"}};
  c.Open(srv.port(), json::Encode(json::Json{{"type", "ssh"}, {"data", data.dump()}}));
  ASSERT_TRUE(c.ReadUntil("GOT[s3cret pass]")) << c.output();
  std::string cmdlines = t::ReadFile(seen);
  EXPECT_NE(cmdlines.find("sshpass -e ssh"), std::string::npos) << cmdlines;
  // The record holds the arguments of both processes, and neither may show the password.
  EXPECT_EQ(cmdlines.find("s3cret"), std::string::npos) << cmdlines;
  c.Close();
}

// ---- plain endpoints ----

class TerminalEndpoints : public ::testing::Test {
 protected:
  void SetUp() override {
    // The empty PATH lasts only for the construction; both locals end with SetUp.
    t::TempDir empty;
    t::ScopedPath path(empty.str());  // a fast start-up scan
    server_ = Server::NewServer(config::Default());
  }
  // Through the server: the route table checks the method before the handler runs.
  http::ResponseRecorder call(void (*)(Server&, const http::Request&, http::ResponseWriter&),
                              const std::string& method, const std::string& target,
                              const std::string& body = {}) {
    // The handler passed in is never called. The method and target alone decide which one runs, so
    // the answers include those of the route table.
    http::Request r(method, target, body);
    http::ResponseRecorder w;
    server_->ServeHTTP(r, w);
    return w;
  }
  std::string configFile() { return t::ReadFile(*config::ConfigPath()); }
  std::unique_ptr<Server> server_;
};

TEST_F(TerminalEndpoints, SavedConnections) {
  // Binds the handler, method and path, so the steps below differ only in their body.
  auto post = [&](const std::string& body) {
    return call(handleTerminalSessions, "POST", "/api/terminal/sessions", body);
  };
  auto ok = post(R"({"name":"prod","host":"h1","user":"u","password":"s3cret"})");
  EXPECT_EQ(ok.status(), 200);
  EXPECT_EQ(ok.body(), "{\"status\":\"ok\"}\n");
  EXPECT_EQ(configFile().find("s3cret"), std::string::npos);
  ASSERT_EQ(post(R"({"name":"lab","host":"h2","port":2200,"key_path":"/k"})").status(), 200);

  auto list = call(handleTerminalSessions, "GET", "/api/terminal/sessions");
  EXPECT_EQ(list.status(), 200);
  auto body = json::Parse(list.body());
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["ssh"].dump(),
            R"([{"host":"h1","name":"prod","password":"***","port":22,"user":"u"},)"
            R"({"host":"h2","key_path":"/k","name":"lab","port":2200,"user":""}])");
  EXPECT_EQ(list.body().find("s3cret"), std::string::npos);
  // Keys in the stored order.
  EXPECT_NE(
      list.body().find(R"({"name":"prod","host":"h1","port":22,"user":"u","password":"***"})"),
      std::string::npos);
  EXPECT_EQ((*body)["system"][0]["name"], "Default Shell");
  EXPECT_EQ((*body)["system"][0]["type"], "local");

  // "***" sent back keeps the stored password; other fields change.
  ASSERT_EQ(post(R"({"name":"prod","host":"h9","user":"u2","password":"***"})").status(), 200);
  auto cfg = server_->ConfigSnapshot();
  ASSERT_EQ(cfg.Terminal.SSH.size(), 2u);
  EXPECT_EQ(cfg.Terminal.SSH[0].Host, "h9");
  EXPECT_EQ(cfg.Terminal.SSH[0].User, "u2");
  EXPECT_EQ(cfg.Terminal.SSH[0].Password, "s3cret");
  // A fresh load shows what is on disk, while the snapshot above shows the server's memory.
  auto reloaded = config::Load();
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->Terminal.SSH[0].Password, "s3cret");

  struct Case {
    const char* method;
    std::string body;
    int status;
    const char* error;
  } bad[] = {
      {"POST", R"({"name":"","host":"h"})", 400, "name and host required"},
      {"POST", R"({"name":"x"})", 400, "name and host required"},
      {"PUT", "{}", 405, "POST only"},
      {"DELETE", "", 405, "POST only"},
  };
  for (const auto& b : bad) {
    auto w = call(handleTerminalSessions, b.method, "/api/terminal/sessions", b.body);
    EXPECT_EQ(w.status(), b.status) << b.method << " " << b.body;
    EXPECT_EQ(w.body(), "{\"error\":\"" + std::string(b.error) + "\"}\n");
  }
  auto undecodable = post("{\"name\":");
  EXPECT_EQ(undecodable.status(), 400);
  EXPECT_NE(undecodable.body().find("\"error\""), std::string::npos);
}

TEST_F(TerminalEndpoints, DeleteConnection) {
  ASSERT_EQ(call(handleTerminalSessions, "POST", "/api/terminal/sessions",
                 R"({"name":"a","host":"h","password":"pw"})")
                .status(),
            200);
  ASSERT_EQ(
      call(handleTerminalSessions, "POST", "/api/terminal/sessions", R"({"name":"b","host":"h"})")
          .status(),
      200);
  std::string before = configFile();
  auto missing = call(handleTerminalSessionsDelete, "DELETE", "/api/terminal/sessions/nope");
  EXPECT_EQ(missing.status(), 404);
  EXPECT_EQ(missing.body(), "{\"error\":\"not found\"}\n");
  // Nothing was saved (a save would seal the password anew).
  EXPECT_EQ(configFile(), before);

  // A trailing slash with nothing behind it still reaches the delete route, and the empty name is
  // refused there.
  auto noName = call(handleTerminalSessionsDelete, "DELETE", "/api/terminal/sessions/");
  EXPECT_EQ(noName.status(), 400);
  EXPECT_EQ(noName.body(), "{\"error\":\"name required\"}\n");
  auto wrong = call(handleTerminalSessionsDelete, "GET", "/api/terminal/sessions/a");
  EXPECT_EQ(wrong.status(), 405);
  EXPECT_EQ(wrong.body(), "{\"error\":\"DELETE only\"}\n");

  auto del = call(handleTerminalSessionsDelete, "DELETE", "/api/terminal/sessions/a");
  EXPECT_EQ(del.status(), 200);
  EXPECT_EQ(del.body(), "{\"status\":\"ok\"}\n");
  auto reloaded = config::Load();
  ASSERT_TRUE(reloaded);
  // Only the named entry is gone, and the change has reached the disk.
  ASSERT_EQ(reloaded->Terminal.SSH.size(), 1u);
  EXPECT_EQ(reloaded->Terminal.SSH[0].Name, "b");
}

TEST_F(TerminalEndpoints, OneShotRun) {
  t::TempDir cwd;
  // A 200 means the request was carried out, not that the command succeeded: exit status 3 and a
  // missing directory both come back in the error field. The 400 and 405 rows never start a
  // command.
  struct Case {
    std::string method;
    std::string body;
    int status;
    std::string want;
  } cases[] = {
      {"POST", R"({"command":"echo out; echo err >&2; exit 3"})", 200,
       "{\"output\":\"out\\nerr\\n\",\"error\":\"exit status 3\"}\n"},
      {"POST", R"({"command":"pwd","cwd":")" + cwd.str() + "\"}", 200,
       "{\"output\":\"" + cwd.str() + "\\n\"}\n"},
      {"POST", R"({"command":"true","cwd":"/nonexistent/dir"})", 200,
       "{\"output\":\"\",\"error\":\"chdir /nonexistent/dir: no such file or directory\"}\n"},
      {"POST", "{}", 400, "{\"error\":\"no command\"}\n"},
      {"GET", "", 405, "{\"error\":\"POST only\"}\n"},
  };
  for (const auto& c : cases) {
    auto w = call(handleTerminal, c.method, "/api/terminal", c.body);
    EXPECT_EQ(w.status(), c.status) << c.body;
    EXPECT_EQ(w.body(), c.want) << c.body;
  }
  EXPECT_EQ(call(handleTerminal, "POST", "/api/terminal", "{").status(), 400);
}

}  // namespace
}  // namespace orvex::api
