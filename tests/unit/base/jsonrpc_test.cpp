#include "base/jsonrpc.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "base/process.h"
#include "support/processes.h"
#include "support/temp_home.h"

using namespace std::chrono_literals;

namespace orvex::jsonrpc {
namespace {

namespace t = orvex::testing;

// A server in node, framed by lines or by Content-Length headers (its first argument). It
// answers each request by its method:
//   hang   never
//   fail   with an error
//   chat   after a notification, a ping and a roots/list request of its own, with the two
//          answers it got
//   pair   once a second one came, both in the reverse order, each with its params
//   quit   not: it writes to stderr and exits with status 3
//   big    after a message of padding of params.size bytes
//   flood  after params.count messages of padding
//   noise  after writing a line that is no message
//   other  with {method, params, notes}: notes are the client's notifications so far.
const char* kServer = R"js(
const headers = process.argv[2] === 'headers';
const send = (m) => write(JSON.stringify(m));
const write = (body) => process.stdout.write(headers ?
    `Content-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}` : body + '\n');
const notes = [], held = [], asked = new Map();
let seq = 0;
const ask = (method) => new Promise((resolve) => {
  const id = 's' + (++seq);
  asked.set(id, resolve);
  send({jsonrpc: '2.0', id, method});
});
const answer = (m, result) => send({jsonrpc: '2.0', id: m.id, result});
// Padding: answers to a request nobody made.
const pad = (n) => ({jsonrpc: '2.0', id: 'pad', result: 'x'.repeat(Math.max(0, n - 40))});
async function request(m) {
  const p = m.params || {};
  switch (m.method) {
    case 'hang': return;
    case 'fail': return send({jsonrpc: '2.0', id: m.id, error: {code: -32000, message: 'nope'}});
    case 'chat': {
      send({jsonrpc: '2.0', method: 'notifications/message', params: {level: 'info'}});
      const ping = await ask('ping');
      const other = await ask('roots/list');
      return answer(m, {ping, other});
    }
    case 'pair':
      held.push(m);
      if (held.length === 2) for (const h of held.splice(0).reverse()) answer(h, h.params);
      return;
    case 'quit': process.stderr.write('giving up\n'); process.exit(3);
    case 'big': send(pad(p.size)); return answer(m, {});
    case 'flood': for (let i = 0; i < p.count; i++) send(pad(100)); return answer(m, {});
    case 'noise': process.stdout.write('hello\n'); return answer(m, {});
    default: return answer(m, {method: m.method, params: m.params ?? null, notes});
  }
}
function message(m) {
  if (m.method === undefined) {
    const r = asked.get(m.id);
    if (r) { asked.delete(m.id); r(m); }
  } else if (m.id === undefined) {
    notes.push(m.method);
  } else {
    request(m);
  }
}
let buf = '';
process.stdin.setEncoding('utf8');
process.stdin.on('data', (chunk) => {
  buf += chunk;
  for (;;) {
    if (!headers) {
      const nl = buf.indexOf('\n');
      if (nl < 0) return;
      const line = buf.slice(0, nl);
      buf = buf.slice(nl + 1);
      if (line.trim()) message(JSON.parse(line));
    } else {
      const end = buf.indexOf('\r\n\r\n');
      if (end < 0) return;
      const n = Number(/Content-Length: *(\d+)/i.exec(buf.slice(0, end))[1]);
      if (buf.length < end + 4 + n) return;
      message(JSON.parse(buf.slice(end + 4, end + 4 + n)));
      buf = buf.slice(end + 4 + n);
    }
  }
});
process.stdin.on('end', () => process.exit(0));
)js";

class JsonRpcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!process::LookPath("node")) GTEST_SKIP() << "node is not installed";
    t::WriteFile(script_, kServer);
  }

  struct Setup {
    bool headers = false;
    size_t maxLine = 1 << 20;
    size_t maxTotal = 0;
    std::optional<Clock::time_point> deadline{};
  };
  std::unique_ptr<Session> start(const Setup& s, std::stop_token stop = {}) {
    process::ChildOptions child{.argv = {"node", script_.string(), s.headers ? "headers" : "lines"},
                                .deadline = s.deadline,
                                .stop = std::move(stop)};
    SessionOptions opts{.maxTotal = s.maxTotal};
    if (s.headers) {
      opts.framer = std::make_unique<ContentLengthFramer>();
    } else {
      opts.framer = std::make_unique<LineFramer>(s.maxLine);
    }
    opts.onNotification = [this](const std::string& method, const json::Json& params) {
      std::lock_guard lock(mu_);
      notes_.push_back({{"method", method}, {"params", params}});
    };
    auto session = Session::Launch(std::move(child), std::move(opts));
    EXPECT_TRUE(session) << session.error().message();
    return session ? std::move(*session) : nullptr;
  }

  json::Json notes() {
    std::lock_guard lock(mu_);
    return notes_;
  }

  t::TempDir dir_;
  std::filesystem::path script_ = dir_.path() / "server.js";
  std::mutex mu_;
  json::Json notes_ = json::Json::array();
};

TEST_F(JsonRpcTest, AnswersAndFailures) {
  const json::Json none = json::Json::array();
  struct Case {
    const char* name;
    Setup setup;
    std::string method;
    json::Json params;
    json::Json result;                       // when the call succeeds
    std::string error;                       // else its text
    Errc why{};                              // and its reason
    json::Json notes = json::Json::array();  // the server's notifications seen
  } cases[] = {
      {"lines", {}, "echo", {{"a", 1}},
       {{"method", "echo"}, {"params", {{"a", 1}}}, {"notes", {"initialized"}}}},
      {"headers", {.headers = true}, "echo", nullptr,
       {{"method", "echo"}, {"params", nullptr}, {"notes", {"initialized"}}}},
      {"error answer", {}, "fail", nullptr, nullptr, "nope (code -32000)", Errc::kRemote},
      {"server requests and a notification", {}, "chat", nullptr,
       {{"ping", {{"jsonrpc", "2.0"}, {"id", "s1"}, {"result", json::Json::object()}}},
        {"other",
         {{"jsonrpc", "2.0"},
          {"id", "s2"},
          {"error", {{"code", -32601}, {"message", "Method not found"}}}}}},
       "", {},
       json::Json::array({{{"method", "notifications/message"}, {"params", {{"level", "info"}}}}})},
      {"line over the cap", {.maxLine = 1000}, "big", {{"size", 5000}}, nullptr,
       "server message longer than 1000 bytes", Errc::kTooLarge},
      {"body over the cap", {.headers = true}, "big", {{"size", 5 << 20}}, nullptr,
       "message larger than 4 MiB", Errc::kTooLarge},
      {"total over the cap", {.maxTotal = 20000}, "flood", {{"count", 1000}}, nullptr,
       "server wrote more than 20000 bytes", Errc::kTooLarge},
      {"a line that is no message", {}, "noise", nullptr, nullptr,
       "server wrote something that is not a JSON-RPC message: \"hello\"", Errc::kBadMessage},
      {"a header that is no header", {.headers = true}, "noise", nullptr, nullptr,
       "malformed header line", Errc::kBadMessage},
      {"the server ends", {}, "quit", nullptr, nullptr, "the server closed its output",
       Errc::kClosed},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    notes_ = json::Json::array();
    t::EnvTag tag;
    auto s = start(c.setup);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->Notify("initialized"));
    auto r = s->Call(c.method, c.params);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.result);
      EXPECT_FALSE(s->Failure());
    } else {
      ASSERT_FALSE(r) << r->dump();
      EXPECT_EQ(r.error().message(), c.error);
      EXPECT_TRUE(Is(r.error(), c.why));
    }
    EXPECT_EQ(notes(), c.notes);
    s.reset();
    EXPECT_TRUE(tag.NoneLeft());
  }
}

TEST_F(JsonRpcTest, AServerThatEndsLeavesItsStatusAndStderr) {
  auto s = start({});
  ASSERT_TRUE(s);
  auto r = s->Call("quit");
  ASSERT_FALSE(r);
  // Every later call fails the same way at once.
  auto again = s->Call("echo");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "the server closed its output");
  EXPECT_FALSE(s->Notify("x"));
  ASSERT_TRUE(s->Failure());
  process::Child& child = s->Process();
  EXPECT_TRUE(child.WaitExited(Clock::now() + 10s));
  EXPECT_EQ(child.ExitText().value_or(""), "exit status 3");
  child.DrainStderr(5s);
  EXPECT_EQ(child.StderrTail(), "giving up\n");
}

// Calls from two threads over one session: answers that come back out of order, and many
// calls in a row, each reach the call that waits for them.
TEST_F(JsonRpcTest, CallsFromTwoThreads) {
  auto s = start({});
  ASSERT_TRUE(s);
  json::Json paired[2];
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      auto r = s->Call("pair", {{"n", i}});
      paired[i] = r ? *r : json::Json(r.error().message());
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(paired[0], json::Json({{"n", 0}}));
  EXPECT_EQ(paired[1], json::Json({{"n", 1}}));

  threads.clear();
  int wrong[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 50; ++k) {
        json::Json params = {{"thread", i}, {"k", k}};
        auto r = s->Call("echo", params);
        if (!r || (*r)["params"] != params) ++wrong[i];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong[0] + wrong[1], 0);
}

// Deadlines and stops of one call leave the session running; the session's own (the
// child's) end it.
TEST_F(JsonRpcTest, DeadlinesAndCancellation) {
  struct Case {
    const char* name;
    bool sessionDeadline, sessionStop, callDeadline, callStop;
    std::string error;
    Errc why;
  } cases[] = {
      {"call deadline", false, false, true, false, "timed out", Errc::kTimedOut},
      {"call stop", false, false, false, true, "cancelled", Errc::kCancelled},
      {"session deadline", true, false, false, false, "timed out", Errc::kTimedOut},
      {"session stop", false, true, false, false, "cancelled", Errc::kCancelled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    t::EnvTag tag;
    std::stop_source stop;
    Setup setup;
    if (c.sessionDeadline) setup.deadline = Clock::now() + 3s;
    auto s = start(setup, c.sessionStop ? stop.get_token() : std::stop_token());
    ASSERT_TRUE(s);
    // The server runs: a first call gets through.
    ASSERT_TRUE(s->Call("echo"));
    CallOptions call;
    if (c.callDeadline) call.deadline = Clock::now() + 300ms;
    if (c.callStop) call.stop = stop.get_token();
    std::thread stopper;
    if (c.sessionStop || c.callStop) {
      stopper = std::thread([&] {
        std::this_thread::sleep_for(300ms);
        stop.request_stop();
      });
    }
    auto r = s->Call("hang", nullptr, call);
    if (stopper.joinable()) stopper.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_TRUE(Is(r.error(), c.why));
    const bool sessionEnded = c.sessionDeadline || c.sessionStop;
    EXPECT_EQ(s->Failure().has_value(), sessionEnded);
    auto after = s->Call("echo");
    EXPECT_EQ(after.has_value(), !sessionEnded) << (after ? "" : after.error().message());
    s.reset();
    EXPECT_TRUE(tag.NoneLeft());
  }
}

// A server that writes the answer to the first request before it is asked (as stub servers
// do) still has it taken by that request.
TEST(JsonRpcEarlyAnswer, WaitsForTheFirstRequest) {
  auto child = process::Child::Start(
      {.argv = {"sh", "-c",
                "echo '{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"early\":true}}'; "
                "cat >/dev/null"},
       .stdin_pipe = true,
       .capture = process::Capture::Separate,
       .deadline = Clock::now() + 10s});
  ASSERT_TRUE(child) << child.error().message();
  auto s = Session::Start(std::move(*child), {.framer = std::make_unique<LineFramer>(1 << 20)});
  ASSERT_TRUE(s) << s.error().message();
  std::this_thread::sleep_for(300ms);  // the answer is in the pipe by now
  auto r = (*s)->Call("initialize");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, json::Json({{"early", true}}));
}

TEST(FramerTest, LinesSplitAnywhereAndBlankLinesSkipped) {
  LineFramer f(8);
  std::vector<std::string> bodies;
  for (std::string_view chunk : {"{\"a\"", ":1}\n\n  \n{}\r\n", "[1]\n"}) {
    f.Feed(chunk);
    std::string body;
    while (auto r = f.Next(body)) {
      if (!*r) break;
      bodies.push_back(body);
    }
  }
  EXPECT_EQ(bodies, (std::vector<std::string>{"{\"a\":1}", "{}", "[1]"}));
  EXPECT_TRUE(f.Decode("{}"));
  auto notObject = f.Decode("[1]");
  ASSERT_FALSE(notObject);
  EXPECT_EQ(notObject.error().message(),
            "server wrote something that is not a JSON-RPC message: \"[1]\"");
  EXPECT_EQ(f.Frame("{}"), "{}\n");
  // A whole line over the cap is refused as one still open is.
  f.Feed("123456789\n");
  std::string body;
  auto over = f.Next(body);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "server message longer than 8 bytes");
}

// Text before a header is refused also when the header comes in the same read.
TEST(FramerTest, TextBeforeAHeaderInOneRead) {
  ContentLengthFramer f;
  f.Feed("hello\nContent-Length: 2\r\n\r\n{}");
  std::string body;
  auto r = f.Next(body);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "malformed header line");
  EXPECT_TRUE(Is(r.error(), Errc::kBadMessage));
  EXPECT_EQ(f.Frame("{}"), "Content-Length: 2\r\n\r\n{}");
}

}  // namespace
}  // namespace orvex::jsonrpc
