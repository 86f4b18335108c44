/*
 * Tests the probe that starts a language server, sends it an initialize request and reports what
 * it offers. It begins with the parts, the FrameReader that cuts a byte stream into messages and
 * the small helpers, then runs Probe against shell stubs and finally against real servers when
 * they are installed. Two kinds of failure are kept apart: an unknown name or a bad directory
 * makes Probe return an error, while a server that cannot start or misbehaves gives a result with
 * Ok false and a text in Error. The runs that start a server also check that no process is left.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/process.h"
#include "lsp/lsp.h"
#include "lsp/lsp_internal.h"
#include "support/processes.h"
#include "support/temp_home.h"

namespace orvex::lsp {
namespace {

namespace t = orvex::testing;
using ::testing::HasSubstr;

TEST(FrameReader, Cases) {
  // One byte over the limit, with no body following: the length has to be refused from the header
  // alone.
  const std::string big = std::to_string(kMaxBodyBytes + 1);
  struct Case {
    const char* name;
    // Each string is fed separately, as one read from a pipe would be. In "split anywhere" the
    // 5-byte body arrives as "[1," and "2]", so the first message completes on the fourth chunk.
    std::vector<std::string> chunks;
    std::vector<std::string> bodies;  // the messages read, in order
    std::string error;                // the final error, empty when none
  };
  const Case cases[] = {
      {"one message", {"Content-Length: 2\r\n\r\n{}"}, {"{}"}, ""},
      {"split anywhere", {"Content-Len", "gth: 5\r", "\n\r\n[1,", "2]", "Content-Length: 1\r\n\r\n3"},
       {"[1,2]", "3"}, ""},
      {"two in one read", {"Content-Length: 1\r\n\r\n1Content-Length: 1\r\n\r\n2"}, {"1", "2"}, ""},
      {"other headers and any case",
       {"Content-Type: application/vscode-jsonrpc; charset=utf-8\r\ncontent-length:  3 \r\n\r\nabc"},
       {"abc"}, ""},
      {"incomplete body waits", {"Content-Length: 10\r\n\r\n{}"}, {}, ""},
      {"no length", {"Content-Type: x\r\n\r\n{}"}, {}, "message without Content-Length"},
      {"bad length", {"Content-Length: 1x\r\n\r\n"}, {}, "bad Content-Length \"1x\""},
      {"negative length", {"Content-Length: -1\r\n\r\n"}, {}, "bad Content-Length \"-1\""},
      {"header line without colon", {"garbage\r\n\r\n"}, {}, "malformed header line"},
      {"body over the cap", {"Content-Length: " + big + "\r\n\r\n"}, {}, "message larger than 4 MiB"},
      {"header over the cap without an end", {std::string(kMaxHeaderBytes + 1, 'x')}, {},
       "header larger than 8 KiB"},
  };
  for (const auto& c : cases) {
    FrameReader r;
    std::vector<std::string> bodies;
    std::string error;
    for (const auto& chunk : c.chunks) {
      r.Feed(chunk);
      // One chunk can complete several messages, so Next is called until it has no more; stopping
      // after the first would lose the second body of "two in one read".
      for (;;) {
        std::string body;
        auto got = r.Next(body);
        if (!got) {
          error = got.error().message();
          break;
        }
        // Success with a false value means that more bytes are needed, which is not an error: an
        // incomplete body ends the case with no bodies and an empty error.
        if (!*got) break;
        bodies.push_back(body);
      }
      // The break above leaves only the inner loop; this one stops feeding a reader that has
      // already failed.
      if (!error.empty()) break;
    }
    EXPECT_EQ(bodies, c.bodies) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
  }
}

TEST(Probe, HelpersOfTheExchange) {
  // The length counts the bytes of the compact JSON: {"a":1} has 7.
  EXPECT_EQ(frameMessage(json::Json{{"a", 1}}), "Content-Length: 7\r\n\r\n{\"a\":1}");
  // Slashes stay as they are, while a space, # ? % and each UTF-8 byte of a non-ASCII letter are
  // escaped: é becomes %C3%A9.
  EXPECT_EQ(fileURI("/home/a b/é#?%"), "file:///home/a%20b/%C3%A9%23%3F%25");
  auto caps = json::Parse(R"({"hoverProvider":true,"renameProvider":false,"textDocumentSync":1,
      "completionProvider":{},"codeLensProvider":null,"experimental":{}})");
  ASSERT_TRUE(caps);
  // false and null mean not offered; true, a number and even an empty object count as offered. The
  // names come back sorted.
  EXPECT_EQ(offeredCapabilities(*caps),
            (std::vector<std::string>{"completionProvider", "experimental", "hoverProvider",
                                      "textDocumentSync"}));
  EXPECT_TRUE(offeredCapabilities(json::Json::array()).empty());
  EXPECT_EQ(stdioLaunch({.Name = "bash-language-server", .Command = "bash-language-server"}).args,
            std::vector<std::string>{"start"});
  // The program started for a probe can differ from the command in the table, and so can its
  // arguments: the bash server above needs "start".
  EXPECT_EQ(stdioLaunch({.Name = "pyright", .Command = "pyright"}).program, "pyright-langserver");
  EXPECT_TRUE(stdioLaunch({.Name = "x", .Command = "clangd"}).args.empty());
}

// A shell function that writes one framed message: frame '<json>'.
const char* kFrame =
    "frame() { printf 'Content-Length: %d\\r\\n\\r\\n%s' \"${#1}\" \"$1\"; }\n";

// Carries id 1, which the probe waits for, and one false capability that must be dropped. It holds
// no single quote, since the stubs pass it to frame inside single quotes, and is plain ASCII, so
// the shell's character count equals the byte count.
const char* kAnswer =
    R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":{"hoverProvider":true,"definitionProvider":false,"textDocumentSync":2},"serverInfo":{"name":"stub","version":"1.2"}}})";

// Stub servers named as a built-in command, on PATH, each run with a fresh tag.
class ProbeStubs : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::remove(t::TempHome() / ".orvex/lsp-registry.yaml");
    path_.emplace(bin_.str() + ":/usr/bin:/bin");
  }
  void TearDown() override { std::filesystem::remove(t::TempHome() / ".orvex/lsp-registry.yaml"); }
  // The stub answers as `clangd` (started without arguments).
  ProbeResult run(const std::string& body, std::chrono::milliseconds timeout = std::chrono::seconds(10),
                  std::string project = {}) {
    // The frame function is put in front of every body, so a stub can send a message with one
    // call.
    t::WriteScript(bin_.path() / "clangd", std::string(kFrame) + body);
    t::EnvTag tag;
    auto r = Probe({.Name = "clangd", .ProjectDir = std::move(project), .Timeout = timeout});
    // Checked before the result, so a leftover process is reported even when Probe itself returned
    // an error.
    EXPECT_TRUE(tag.NoneLeft()) << body;
    EXPECT_TRUE(r) << r.error().message();
    // An empty result lets the caller's checks continue instead of reading a value that is not
    // there.
    return r ? *r : ProbeResult{};
  }
  t::TempDir bin_;
  std::optional<t::ScopedPath> path_;
};

TEST_F(ProbeStubs, AnswerAfterNoiseAndAPoliteEnd) {
  const std::string calls = (bin_.path() / "in.log").string();
  // A notification and a server request come first; the answer follows; the input (the
  // initialize request, then initialized, shutdown and exit) is kept for inspection.
  auto r = run(std::string("frame '{\"jsonrpc\":\"2.0\",\"method\":\"window/logMessage\",\"params\":{}}'\n") +
               "frame '{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"workspace/configuration\"}'\n" +
               "frame '" + kAnswer + "'\ncat > '" + calls + "'\n");
  EXPECT_TRUE(r.Ok) << r.Error;
  EXPECT_EQ(r.Name, "clangd");
  EXPECT_EQ(r.ServerName, "stub");
  EXPECT_EQ(r.ServerVersion, "1.2");
  // definitionProvider was sent as false and is therefore missing.
  EXPECT_EQ(r.Capabilities, (std::vector<std::string>{"hoverProvider", "textDocumentSync"}));
  EXPECT_EQ(r.Error, "");
  // Read only after run() has returned and found no process left, so cat has finished writing.
  std::string in = t::ReadFile(calls);
  EXPECT_THAT(in, HasSubstr("\"method\":\"initialize\""));
  EXPECT_THAT(in, HasSubstr("\"rootUri\":\"file:///"));
  EXPECT_THAT(in, HasSubstr("\"method\":\"initialized\""));
  EXPECT_THAT(in, HasSubstr("\"method\":\"shutdown\""));
  EXPECT_THAT(in, HasSubstr("\"method\":\"exit\""));
}

TEST_F(ProbeStubs, ProjectDirIsTheRootAndTheTemporaryRootGoes) {
  t::TempDir project;
  const std::string cwdFile = (bin_.path() / "cwd").string();
  auto r = run("pwd > '" + cwdFile + "'\nframe '" + kAnswer + "'\ncat >/dev/null\n",
               std::chrono::seconds(10), project.str());
  EXPECT_TRUE(r.Ok) << r.Error;
  // The server's working directory is the project itself; pwd adds the line break.
  EXPECT_EQ(t::ReadFile(cwdFile), project.str() + "\n");

  // Without a project the probe makes a directory of its own, which must be gone once it returns.
  r = run("pwd > '" + cwdFile + "'\nframe '" + kAnswer + "'\ncat >/dev/null\n");
  EXPECT_TRUE(r.Ok) << r.Error;
  std::string temp = t::ReadFile(cwdFile);
  // Has to stop the test here, because pop_back on an empty string is undefined.
  ASSERT_FALSE(temp.empty());
  temp.pop_back();
  EXPECT_THAT(temp, HasSubstr("orvex-lsp-probe-"));
  EXPECT_FALSE(std::filesystem::exists(temp));
}

TEST_F(ProbeStubs, Failures) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    std::string body;
    std::string error;  // a part of the error text
    // Cases meant to time out shorten this to 1.5 s. The others keep 10 s, so that they fail for
    // their own reason and not because the machine is slow.
    milliseconds timeout{10000};
  };
  // Some rows depend on exact bytes. A length of 5 cuts {"id":1,"result":{}} to {"id", which is
  // not JSON. The garbage line is followed by cat, which keeps the output open, so the line must
  // be refused without waiting for a blank line or the end. In the last row the answer has id 7,
  // so it is ignored and the wait goes on.
  const Case cases[] = {
      {"hangs", "exec sleep 300\n", "timed out", milliseconds(1500)},
      {"hangs with a child holding the output", "sleep 300 &\nsleep 300\n", "timed out",
       milliseconds(1500)},
      {"exits", "echo 'cannot start' >&2; exit 3\n", "exit status 3"},
      {"killed by a signal", "kill -TERM $$\n", "(signal: terminated)"},
      {"stderr is reported", "echo 'cannot start' >&2; exit 3\n", "stderr: cannot start"},
      {"garbage", "echo 'hello, I am not a language server'; cat >/dev/null\n",
       "malformed header line"},
      {"Content-Length longer than the body",
       "head -c 1 >/dev/null\nprintf 'Content-Length: 500\\r\\n\\r\\n{}'\n",
       "the server closed its output"},
      {"Content-Length shorter than the body",
       "printf 'Content-Length: 5\\r\\n\\r\\n{\"id\":1,\"result\":{}}'; cat >/dev/null\n",
       "invalid JSON from the server"},
      {"huge Content-Length", "printf 'Content-Length: 99999999999\\r\\n\\r\\n'; cat >/dev/null\n",
       "message larger than 4 MiB"},
      {"endless header", "yes | tr -d '\\n'\n", "header larger than 8 KiB"},
      {"error answer",
       "frame '{\"jsonrpc\":\"2.0\",\"id\":1,\"error\":{\"code\":-32603,\"message\":\"boom\"}}'\n"
       "cat >/dev/null\n",
       "initialize failed: boom"},
      {"no capabilities", "frame '{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}'\ncat >/dev/null\n",
       "initialize answer without capabilities"},
      {"answers another id only",
       std::string("frame '") + R"({"jsonrpc":"2.0","id":7,"result":{"capabilities":{}}})" +
           "'\nsleep 300\n",
       "timed out", milliseconds(1500)},
  };
  for (const auto& c : cases) {
    auto r = run(c.body, c.timeout);
    EXPECT_FALSE(r.Ok) << c.name;
    EXPECT_THAT(r.Error, HasSubstr(c.error)) << c.name;
    // A failed probe must not report capabilities, whatever the server managed to send before
    // failing.
    EXPECT_TRUE(r.Capabilities.empty()) << c.name;
  }
}

TEST_F(ProbeStubs, StopEndsTheProbe) {
  // exec replaces the shell, so the stub is a single process that never answers.
  t::WriteScript(bin_.path() / "clangd", "exec sleep 300\n");
  t::EnvTag tag;
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.request_stop();
  });
  // The 60 s limit is far beyond the 200 ms after which the stop is requested, so an early return
  // can only come from the stop; the bound of 10000 ms below confirms it.
  auto r = Probe({.Name = "clangd", .Timeout = std::chrono::seconds(60), .Stop = stop.get_token()});
  // Joined before any ASSERT, since returning from the test with a joinable std::thread would end
  // the whole program.
  stopper.join();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->Ok);
  EXPECT_EQ(r->Error, "waiting for the initialize answer: cancelled");
  EXPECT_LT(r->ElapsedMs, 10000);
  EXPECT_TRUE(tag.NoneLeft());
}

TEST_F(ProbeStubs, NamesAndDirectories) {
  auto unknown = Probe({.Name = "no-such-server"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unknown LSP server: no-such-server");

  // A known server whose command is absent is a finding and not an error: the call succeeds and
  // the reason is in Error.
  auto missing = Probe({.Name = "svelte-language-server"});
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->Ok);
  EXPECT_EQ(missing->Error, "command \"svelteserver\" not found in PATH");

  t::TempDir dir;
  auto file = t::WriteFile(dir.path() / "f", "");
  // A plain file and a path that does not exist get the same message.
  for (const std::string& p : {file.string(), (dir.path() / "none").string()}) {
    auto r = Probe({.Name = "clangd", .ProjectDir = p});
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().message(), "project_dir is not a directory");
  }

  // Registry entries: an option-like command is never started.
  t::WriteFile(t::TempHome() / ".orvex/lsp-registry.yaml",
               "servers:\n    - name: sneaky\n      command: --help\n");
  // The entry is found by name, but its command is treated as missing because it starts with a
  // dash, so it cannot be taken for an option.
  auto sneaky = Probe({.Name = "sneaky"});
  ASSERT_TRUE(sneaky);
  EXPECT_FALSE(sneaky->Ok);
  EXPECT_EQ(sneaky->Error, "command \"--help\" not found in PATH");
}

// The real servers installed by scripts/test-servers.sh, started with node through a
// wrapper named as their command.
class ProbeRealServers : public ::testing::TestWithParam<std::pair<std::string, std::string>> {};

TEST_P(ProbeRealServers, Initialize) {
  const auto& [name, entry] = GetParam();
  const std::string script = std::string(ORVEX_TEST_SERVERS) + "/node_modules/" + entry;
  // Skipped rather than failed, so the suite also runs where these servers have not been
  // installed.
  if (!std::filesystem::exists(script)) GTEST_SKIP() << "run scripts/test-servers.sh: " << script;
  // Looked up before PATH is narrowed below, and written into the wrapper as a full path, because
  // node may live outside /usr/bin and /bin.
  auto node = process::LookPath("node");
  if (!node) GTEST_SKIP() << "node is not installed";
  t::TempDir bin;
  // exec puts node in the wrapper's place, so signals reach the server directly, and "$@" hands on
  // the arguments that the probe adds, such as "start".
  t::WriteScript(bin.path() / name, "exec '" + *node + "' '" + script + "' \"$@\"\n");
  t::ScopedPath path(bin.str() + ":/usr/bin:/bin");
  t::TempDir project;
  t::WriteFile(project.path() / "a.sh", "echo hi\n");
  t::WriteFile(project.path() / "a.yaml", "a: 1\n");

  t::EnvTag tag;
  // 60 s leaves room for the start of a real server under node; the stubs make do with 10.
  auto r = Probe({.Name = name, .ProjectDir = project.str(), .Timeout = std::chrono::seconds(60)});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->Ok) << r->Error;
  EXPECT_EQ(r->Error, "");
  EXPECT_THAT(r->Capabilities, ::testing::Contains("hoverProvider"));
  EXPECT_THAT(r->Capabilities, ::testing::Contains("textDocumentSync"));
  EXPECT_TRUE(std::is_sorted(r->Capabilities.begin(), r->Capabilities.end()));
  EXPECT_GT(r->ElapsedMs, 0);
  EXPECT_TRUE(tag.NoneLeft());
}

// Test names may hold only letters, digits and underscores, so the dashes have to go: the first
// four characters give "bash" and "yaml". A further server needs a different prefix, as names must
// be unique.
INSTANTIATE_TEST_SUITE_P(
    Servers, ProbeRealServers,
    ::testing::Values(std::make_pair("bash-language-server", "bash-language-server/out/cli.js"),
                      std::make_pair("yaml-language-server",
                                     "yaml-language-server/bin/yaml-language-server")),
    [](const auto& info) { return info.param.first.substr(0, 4); });

}  // namespace
}  // namespace orvex::lsp
