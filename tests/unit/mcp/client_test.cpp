/*
 * Tests the MCP client from its helpers up to its manager. Name fitting, schema checks and result
 * conversion run without a process, while the ClientTest cases start a Python stub server whose
 * tools misbehave on request. The serverClient cases follow one server through crashes, time
 * limits, cancellation and idling. The ChatServers cases go through configuration, tool listing
 * and calls by name. Several of them finish by checking that no server process is left behind.
 */
#include "mcp/client.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "agent/registry.h"
#include "base/strings.h"
#include "mcp/mcp_internal.h"
#include "mcp/sessions.h"
#include "support/processes.h"
#include "support/temp_home.h"

namespace orvex::mcp {
namespace {

namespace t = orvex::testing;
using namespace std::chrono_literals;

const std::string kStub = std::string(ORVEX_FIXTURES_DIR) + "/mcp_stub_server.py";

// Extra arguments come after the script path, so they reach the stub and not the Python
// interpreter.
ServerSpec stubSpec(std::vector<std::string> args = {}) {
  ServerSpec s;
  s.Name = "stub";
  s.Command = "python3";
  s.Args = {kStub};
  s.Args.insert(s.Args.end(), args.begin(), args.end());
  return s;
}

// The same command line as a configuration entry, for tests that go through ChatServers. The
// default name is what gives the mcp__stub__ prefix in the expected tool names.
config::MCPServerEntry stubEntry(std::vector<std::string> args = {}, std::string name = "stub") {
  config::MCPServerEntry e;
  e.Name = std::move(name);
  e.Command = "python3";
  e.Args = {kStub};
  e.Args.insert(e.Args.end(), args.begin(), args.end());
  e.Enabled = true;
  return e;
}

// Flattens an outcome to one string, so a failed call shows its error in the comparison instead of
// being dereferenced. Only the first content part is read, and a successful result must have one.
std::string textOf(const Result<json::Json>& r) {
  if (!r) return "error: " + r.error().message();
  return (*r)["content"][0].value("text", "");
}

// The iterator holds a descriptor of its own while it counts, so each result includes it. That
// cancels out when two results are compared.
size_t openFds() {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

TEST(ToolNames, FittedToProviderRules) {
  // The ï takes two bytes in UTF-8 and each becomes an underscore, which is why "naïve" turns into
  // na__ve.
  struct Case {
    const char* server;
    const char* tool;
    std::string want;
  } cases[] = {
      {"memory", "read_graph", "mcp__memory__read_graph"},
      {"my.server", "get file/v2", "mcp__my_server__get_file_v2"},
      {"s", "naïve", "mcp__s__na__ve"},
  };
  for (const auto& c : cases) EXPECT_EQ(fitToolName(c.server, c.tool), c.want) << c.tool;

  // Long names are cut to 64 bytes and stay apart by the hash of the whole name.
  std::string a = fitToolName("server", std::string(80, 'a') + "1");
  // Both full names are 94 bytes (13 for "mcp__server__", then 81) and differ only in the last
  // one, so cutting alone would make them equal.
  std::string b = fitToolName("server", std::string(80, 'a') + "2");
  EXPECT_EQ(a.size(), kMaxToolName);
  EXPECT_EQ(b.size(), kMaxToolName);
  EXPECT_NE(a, b);
  // The same input must give the same name again, so the hash may not depend on anything that
  // changes between calls.
  EXPECT_EQ(a, fitToolName("server", std::string(80, 'a') + "1"));
  EXPECT_TRUE(a.starts_with("mcp__server__aaaa"));
}

TEST(ToolSchemas, Refusals) {
  json::Json deep = json::Json::object();
  json::Json* at = &deep;
  // Each pass adds a child "p" and steps into it, which puts 40 objects below the root, past the
  // limit of 32.
  for (int i = 0; i < 40; ++i) at = &((*at)["p"] = json::Json::object());
  // The root gets a valid type so that depth is the only reason left to refuse it.
  deep["type"] = "object";
  // The 32802 bytes expected below are the 32768 of the description plus 34 for the braces, keys,
  // quotes and the type member of the compact encoding.
  json::Json big = {{"type", "object"}, {"description", std::string(kMaxToolSchema, 'x')}};
  struct Case {
    const char* what;
    json::Json schema;
    std::string want;  // empty: accepted
  } cases[] = {
      {"plain", {{"type", "object"}, {"properties", {{"q", {{"type", "string"}}}}}}, ""},
      {"no type", json::Json::object(), ""},
      {"array", json::Json::array(), "input schema is not a JSON object"},
      {"string type", {{"type", "string"}}, "input schema type is not \"object\""},
      {"deep", deep, "input schema nested deeper than 32 levels"},
      {"big", big, "input schema of 32802 bytes (limit 32768)"},
  };
  for (const auto& c : cases) EXPECT_EQ(schemaRefusal(c.schema), c.want) << c.what;

  // Descriptions are cut on a character boundary.
  EXPECT_EQ(boundText("abcé", 4), "abc");
  // The é takes two bytes, so a limit of 4 would split it and it is dropped whole, while 5 just
  // fits.
  EXPECT_EQ(boundText("abcé", 5), "abcé");
}

TEST(CallResults, Converted) {
  std::vector<std::pair<std::string, std::string>> saved;
  // Records what it is handed and returns a fixed name, which must then turn up both in the text
  // and in Images.
  ImageSaver save = [&](std::string_view mime, std::string_view data) -> Result<std::string> {
    saved.emplace_back(std::string(mime), std::string(data));
    return std::string("img-1.png");
  };
  struct Case {
    const char* what;
    json::Json result;
    std::string text;
    bool isError;
    std::vector<std::string> images;
  } cases[] = {
      {"text parts",
       {{"content", {{{"type", "text"}, {"text", "one"}}, {{"type", "text"}, {"text", "two"}}}}},
       "one\ntwo", false, {}},
      {"error", {{"content", {{{"type", "text"}, {"text", "bad"}}}}, {"isError", true}}, "bad",
       true, {}},
      {"image",
       {{"content", {{{"type", "image"}, {"mimeType", "image/png"}, {"data", "QUJD"}}}}},
       "[image image/png: img-1.png]", false, {"img-1.png"}},
      {"resource link",
       {{"content",
         {{{"type", "resource_link"}, {"uri", "file:///a.md"}, {"name", "a"},
           {"description", "notes"}}}}},
       "[resource] file:///a.md (a): notes", false, {}},
      {"embedded resource",
       {{"content", {{{"type", "resource"}, {"resource", {{"uri", "x:y"}, {"text", "body"}}}}}}},
       "body", false, {}},
      {"structured only", {{"content", json::Json::array()}, {"structuredContent", {{"n", 1}}}},
       "{\"n\":1}", false, {}},
  };
  for (const auto& c : cases) {
    CallResult r = convertResult(c.result, save);
    EXPECT_EQ(r.Text, c.text) << c.what;
    EXPECT_EQ(r.IsError, c.isError) << c.what;
    EXPECT_EQ(r.Images, c.images) << c.what;
  }
  // One entry for the whole table: only the image case may reach the saver, and it gets the data
  // string as it stood in the result.
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0], (std::pair<std::string, std::string>{"image/png", "QUJD"}));

  CallResult cut = convertResult(
      {{"content", {{{"type", "text"}, {"text", std::string(kMaxResultText + 50, 'z')}}}}}, save);
  // The marker is added after the cut, so the final text is longer than kMaxResultText by the
  // marker's length.
  EXPECT_EQ(cut.Text.size(), kMaxResultText + std::string_view("\n... [truncated]").size());
}

// Both members exist before a test body creates its first client and outlive the last one, so
// NoneLeft can be asked while the fixture is still whole.
class ClientTest : public ::testing::Test {
 protected:
  t::EnvTag tag_;
  t::TempDir dir_;
};

// What a misbehaving server does to a call, and that the next call gets a fresh server.
TEST_F(ClientTest, FaultyCalls) {
  struct Case {
    const char* tool;
    std::string error;  // the start of the call's error; empty: the call succeeds
    bool restarts;      // the next call needs a new server
  } cases[] = {
      {"garbage", "to tools/call: server wrote something that is not a JSON-RPC message", true},
      {"huge", "to tools/call: server message longer than 8388608 bytes", true},
      {"crash",
       "server ended before answering to tools/call (exit status 3); stderr: \"crashing on "
       "purpose\"",
       true},
      {"nope", "unknown tool nope (code -32602)", false},
  };
  for (const auto& c : cases) {
    // A new client for each case, so that starts counts from zero and one case's failures do not
    // add to the next.
    serverClient client(stubSpec(), nullptr);
    ASSERT_TRUE(client.ensureStarted()) << c.tool;
    // Taken before the faulty call, since afterwards the client may have no server or a different
    // one.
    pid_t first = client.pid();
    auto r = client.callTool(c.tool, json::Json::object(), {});
    ASSERT_FALSE(r) << c.tool << ": " << textOf(r);
    EXPECT_TRUE(r.error().message().starts_with(c.error)) << c.tool << ": " << r.error().message();
    EXPECT_EQ(textOf(client.callTool("echo", {{"text", "hi"}}, {})), "{\"text\": \"hi\"}")
        << c.tool;
    // One start comes from ensureStarted; the second, where expected, comes from the echo call. An
    // error answered by the server itself, as for "nope", leaves the process in use.
    EXPECT_EQ(client.snapshot().starts, c.restarts ? 2 : 1) << c.tool;
    if (c.restarts) {
      EXPECT_TRUE(t::Gone(first)) << c.tool;
    }
  }
  // The clients went out of scope with their loop passes, so this also covers the servers that
  // were still running then.
  EXPECT_TRUE(tag_.NoneLeft());
}

// Calls that go well however the server talks on the way.
TEST_F(ClientTest, OddButValidExchanges) {
  serverClient client(stubSpec(), nullptr);
  // An answer with someone else's id is not taken for ours.
  EXPECT_EQ(textOf(client.callTool("wrong_id", json::Json::object(), {})), "yours");
  // A server request other than ping gets "Method not found".
  auto asked = client.callTool("ask", json::Json::object(), {});
  ASSERT_TRUE(asked) << asked.error().message();
  EXPECT_NE(textOf(asked).find("Method not found"), std::string::npos) << textOf(asked);
  // A flood of stderr keeps only its end.
  EXPECT_EQ(textOf(client.callTool("flood", json::Json::object(), {})), "flooded");
  EXPECT_LE(client.snapshot().stderrTail.size(), process::Child::kStderrTail);
  // All three exchanges ran on the first process, so none of them was treated as a fault.
  EXPECT_EQ(client.snapshot().starts, 1);
}

TEST_F(ClientTest, NeverAnswersInitialize) {
  ServerSpec spec = stubSpec({"--no-init"});
  // Short, so the test does not sit out the default limit; the value also appears in the message.
  spec.InitTimeout = 500ms;
  serverClient client(spec, nullptr);
  auto st = client.ensureStarted();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "starting MCP server \"stub\": no answer to initialize within 500 ms");
  // One failed start leaves the client stopped, not failed, and the silent process must be gone as
  // well.
  EXPECT_EQ(client.snapshot().status, "stopped");
  EXPECT_TRUE(tag_.NoneLeft());
}

// The call's time limit and the turn's stop both end the wait and tell the server.
TEST_F(ClientTest, TimeLimitAndCancellation) {
  auto log = dir_.path() / "log.jsonl";
  ServerSpec spec = stubSpec({"--log", log.string()});
  spec.CallTimeout = 300ms;
  serverClient client(spec, nullptr);
  auto r = client.callTool("slow", {{"ms", 5000}}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no answer to tools/call within 300 ms");

  std::stop_source stop;
  std::thread stopper([&] {
    // The stop comes at 200 ms, before the 300 ms call limit, so the second call ends by
    // cancellation and not by time.
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  auto r2 = client.callTool("slow", {{"ms", 5000}}, stop.get_token());
  // Joined before the assertions, because a failed ASSERT would destroy a joinable thread and end
  // the whole process.
  stopper.join();
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().message(), "cancelled");
  // The session survives both.
  EXPECT_EQ(textOf(client.callTool("echo", json::Json::object(), {})), "{}");

  std::vector<std::string> reasons;
  // The piece after the last line feed does not parse, so lines without a value are skipped.
  for (const auto& line : strings::Split(t::ReadFile(log), "\n")) {
    auto j = json::Parse(line);
    if (j && j->value("method", "") == "notifications/cancelled") {
      EXPECT_TRUE((*j)["params"]["requestId"].is_number_integer());
      reasons.push_back((*j)["params"].value("reason", ""));
    }
  }
  // The order follows the two calls above: first the time limit, then the stop.
  EXPECT_EQ(reasons, (std::vector<std::string>{"timed out", "the turn was stopped"}));
}

TEST_F(ClientTest, AtMostFourInFlight) {
  serverClient client(stubSpec(), nullptr);
  ASSERT_TRUE(client.ensureStarted());
  std::atomic<int64_t> most{0};
  std::atomic<bool> done{false};
  std::thread watch([&] {
    while (!done) {
      // Only this thread writes the maximum, so reading and storing it in two steps loses nothing.
      // Sampling every 5 ms is frequent enough to catch calls that last 400 ms.
      most = std::max<int64_t>(most, client.snapshot().running);
      std::this_thread::sleep_for(5ms);
    }
  });
  std::vector<std::thread> calls;
  std::atomic<int> ok{0};
  // Seven calls against a limit of four: four run at once and three have to wait, yet all seven
  // must succeed.
  for (int i = 0; i < 7; ++i) {
    calls.emplace_back([&] {
      if (textOf(client.callTool("slow", {{"ms", 400}}, {})) == "slept") ++ok;
    });
  }
  for (auto& c : calls) c.join();
  // Set only after every call has ended, so the watcher covers the whole run.
  done = true;
  watch.join();
  EXPECT_EQ(ok, 7);
  // Equality checks both sides: more than 4 would break the limit, fewer would mean calls are held
  // back without need.
  EXPECT_EQ(most, 4);
}

TEST_F(ClientTest, FailedAfterThreeCrashesUntilRestart) {
  serverClient client(stubSpec(), nullptr);
  for (int i = 0; i < kMaxFailures; ++i) {
    EXPECT_FALSE(client.callTool("crash", json::Json::object(), {}));
  }
  EXPECT_EQ(client.snapshot().status, "failed");
  auto refused = client.callTool("echo", json::Json::object(), {});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with(
      "MCP server \"stub\" failed 3 times within 5 minutes (server ended before answering"))
      << refused.error().message();
  // Still 3, one for each crash: the refused echo did not start a fourth server.
  EXPECT_EQ(client.snapshot().starts, 3);
  client.restart();
  EXPECT_EQ(textOf(client.callTool("echo", json::Json::object(), {})), "{}");
  EXPECT_EQ(client.snapshot().status, "running");
}

TEST_F(ClientTest, IdleServerStopsAndComesBack) {
  ServerSpec spec = stubSpec();
  spec.Idle = 100ms;
  serverClient client(spec, nullptr);
  ASSERT_TRUE(client.ensureStarted());
  pid_t pid = client.pid();
  client.tick(std::chrono::steady_clock::now());
  EXPECT_EQ(client.snapshot().status, "running");
  // The time is passed in, so a moment 200 ms ahead stands for idling past the 100 ms limit
  // without a sleep.
  client.tick(std::chrono::steady_clock::now() + 200ms);
  EXPECT_EQ(client.snapshot().status, "stopped");
  EXPECT_TRUE(t::Gone(pid));
  EXPECT_TRUE(client.snapshot().listed);  // its tools are still offered
  EXPECT_EQ(textOf(client.callTool("echo", json::Json::object(), {})), "{}");
  EXPECT_EQ(client.snapshot().starts, 2);
}

TEST_F(ClientTest, NothingLeftAfterManyCrashes) {
  const size_t fds = openFds();
  serverClient client(stubSpec(), nullptr);
  for (int i = 0; i < 100; ++i) {
    // Clears the failures counted so far. Without it the client would refuse from the fourth call
    // on, and the loop would still pass while starting no more servers.
    client.restart();
    ASSERT_FALSE(client.callTool("crash", json::Json::object(), {})) << i;
  }
  // A session still open would hold descriptors and spoil the comparison with the count taken
  // before the client existed.
  client.stop();
  EXPECT_EQ(openFds(), fds);
  EXPECT_TRUE(tag_.NoneLeft());
}

// The manager: tools for the model, names, limits, list changes, configuration changes.
TEST_F(ClientTest, ToolsForTheModel) {
  // The name echo would normally get is reserved here, which forces the renaming checked below.
  ChatServers servers({.SaveImage = nullptr,
                       .Reserved = {"read_file", "mcp__stub__echo"}});
  servers.Configure({stubEntry({"--tools", "10000", "--page", "500", "--builtin", "read_file"})});
  auto tools = servers.Tools();
  ASSERT_EQ(tools.size(), kMaxServerTools);
  // The map points into tools, which must stay unchanged while the map is in use.
  std::map<std::string, const agent::ToolDefinition*> byName;
  for (const auto& d : tools) byName[d.Name] = &d;
  // A reserved name is never taken: the tool gets a suffix, and the panel says why.
  ASSERT_TRUE(byName.contains("mcp__stub__echo_2"));
  EXPECT_FALSE(byName.contains("mcp__stub__echo"));
  EXPECT_TRUE(byName.contains("mcp__stub__read_file"));
  EXPECT_FALSE(byName.contains("mcp__stub__bad_schema"));
  EXPECT_EQ(byName["mcp__stub__long"]->Description.size(), kMaxToolDescription);

  auto states = servers.States();
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].Status, "running");
  std::map<std::string, std::string> reasons;
  for (const auto& l : states[0].LeftOut) reasons[l.Tool] = l.Reason;
  EXPECT_EQ(reasons["bad_schema"], "input schema type is not \"object\"");
  EXPECT_TRUE(reasons["big_schema"].starts_with("input schema of ")) << reasons["big_schema"];
  EXPECT_EQ(reasons["t9999"], "more than 128 tools");
  // The stub lists 10016 tools, the 10000 asked for and 16 more. Each is either offered or left
  // out with a reason, so 10016 - 128 = 9888 are expected here.
  EXPECT_EQ(states[0].LeftOut.size(), 10016u - kMaxServerTools);
  bool noted = false;
  for (const auto& tl : states[0].Tools) {
    if (tl.Name == "mcp__stub__echo_2") noted = tl.Note == "renamed: mcp__stub__echo is taken";
  }
  EXPECT_TRUE(noted);

  // A call through the registry as the assistants make it.
  agent::Registry reg;
  // The manager lives on the stack, so the deleter does nothing. The registry is declared later
  // and is destroyed first, so it does not outlive its source.
  auto shared = std::shared_ptr<const ChatServers>(&servers, [](const ChatServers*) {});
  reg.AddSource(shared);
  auto resp = reg.Execute({}, {"c1", "mcp__stub__echo_2", json::Raw{R"({"text":"x"})"}});
  EXPECT_EQ(resp.Content, "{\"text\": \"x\"}");
  EXPECT_FALSE(resp.IsError);
  // The model calls the renamed tool, but Meta carries the server's own name for it.
  EXPECT_EQ(resp.Meta["mcp_server"], "stub");
  EXPECT_EQ(resp.Meta["mcp_tool"], "echo");
  // A tool that reports failure still gives a normal response, with its text as the content and
  // IsError set.
  auto failed = reg.Execute({}, {"c2", "mcp__stub__fail", json::Raw{"{}"}});
  EXPECT_TRUE(failed.IsError);
  EXPECT_EQ(failed.Content, "it went wrong");
  EXPECT_NE(reg.OpenAIToolsJSON().text.find("mcp__stub__read_file"), std::string::npos);
}

TEST_F(ClientTest, ListChangedAndDisable) {
  ChatServers servers({});
  servers.Configure({stubEntry({"--page", "4"})});
  auto names = [&] {
    std::set<std::string> out;
    for (const auto& d : servers.Tools()) out.insert(d.Name);
    return out;
  };
  ASSERT_FALSE(names().contains("mcp__stub__added0"));
  // An empty argument string is accepted here, unlike the broken JSON tried in ImagesAreStored.
  ASSERT_TRUE(servers.Call("stub", "changed", "", {}));
  bool seen = false;
  // The change notice arrives in its own time, so the list is polled for up to 100 x 50 ms, about
  // 5 seconds.
  for (int i = 0; i < 100 && !seen; ++i) {
    seen = names().contains("mcp__stub__added0");
    if (!seen) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(seen);
  // The new list came from the same process, without a restart.
  EXPECT_EQ(servers.States()[0].Starts, 1);

  auto off = stubEntry({"--page", "4"});
  off.Enabled = false;
  // Configuring the same server as disabled removes its tools and its state, and ends its process.
  servers.Configure({off});
  EXPECT_TRUE(servers.Tools().empty());
  EXPECT_TRUE(servers.States().empty());
  EXPECT_TRUE(tag_.NoneLeft());
}

TEST_F(ClientTest, ImagesAreStored) {
  std::vector<std::string> kept;
  ChatServers servers({.SaveImage = [&](std::string_view mime, std::string_view data) {
    // The first 8 characters are enough to recognise the data and keep the expected value short.
    kept.push_back(std::string(mime) + ":" + std::string(data).substr(0, 8));
    return Result<std::string>(std::string("dot.png"));
  }});
  servers.Configure({stubEntry()});
  auto r = servers.Call("stub", "image", "{}", {});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Text, "a dot\n[image image/png: dot.png]");
  EXPECT_EQ(r->Images, std::vector<std::string>{"dot.png"});
  EXPECT_EQ(kept, std::vector<std::string>{"image/png:iVBORw0K"});
  auto link = servers.Call("stub", "link", "{}", {});
  ASSERT_TRUE(link);
  EXPECT_EQ(link->Text, "[resource] file:///tmp/notes.md (notes): the notes");
  auto bad = servers.Call("stub", "echo", "{nope", {});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("invalid arguments: "));
}

}  // namespace
}  // namespace orvex::mcp
