// The provider client against fake OpenAI-compatible providers on 127.0.0.1.
#include "orchestrator/orchestrator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>

#include "orchestrator/orchestrator_internal.h"
#include "support/fake_provider.h"

namespace orvex::orchestrator {
namespace {

using orvex::testing::FakeProvider;
using orvex::testing::FakeReply;
using orvex::testing::FakeToolCall;
using namespace std::chrono_literals;

// An empty model becomes the name plus "-model", so a request to openai carries "openai-model" and
// shows whose settings it was built from.
config::AIProvider provider(std::string name, std::string key, std::string base = "",
                            bool active = false, std::string model = "") {
  config::AIProvider p;
  p.Name = std::move(name);
  p.APIKey = std::move(key);
  p.BaseURL = std::move(base);
  p.Model = model.empty() ? p.Name + "-model" : std::move(model);
  p.Active = active;
  return p;
}

config::OrvexConfig withProviders(std::vector<config::AIProvider> list) {
  config::OrvexConfig cfg;
  cfg.AI.Providers = std::move(list);
  return cfg;
}

// One fake server per provider name.
class Fakes {
 public:
  // Creates the fake on first mention of a name, so asking for its BaseURL while the config is
  // being built is enough to have it running before the client is made.
  FakeProvider& operator[](const std::string& name) {
    auto& f = fakes_[name];
    if (!f) f = std::make_unique<FakeProvider>();
    return *f;
  }
  // Goes through operator[], so counting a name that was not used yet creates its fake and gives
  // 0.
  std::size_t Count(const std::string& name) { return (*this)[name].RequestCount(); }

 private:
  // Owns the servers. They last until the Fakes object is destroyed at the end of the test, so the
  // addresses taken from it stay usable for the client up to then.
  std::map<std::string, std::unique_ptr<FakeProvider>> fakes_;
};

// Selection rests on the active flag alone. In the row "active without key" openai has a key, but
// it is not taken as a substitute: the call fails and names minimax.
TEST(OrchestratorNew, PicksTheFirstActiveProviderOrFails) {
  struct Case {
    const char* name;
    std::vector<config::AIProvider> providers;
    std::string wantProvider;
    // Empty when New must succeed; only then is wantProvider compared.
    std::string wantError;
  };
  const Case cases[] = {
      {"no providers", {}, "", "no active AI provider configured"},
      {"none active",
       {provider("minimax", "k"), provider("openai", "k")},
       "",
       "no active AI provider configured"},
      {"active without key",
       {provider("openai", "k"), provider("minimax", "", "", true)},
       "",
       "API key not set for minimax"},
      {"first active wins",
       {provider("mimo", "k"), provider("openai", "k", "", true),
        provider("minimax", "k", "", true)},
       "openai",
       ""},
  };
  for (const auto& c : cases) {
    auto o = New(withProviders(c.providers));
    if (!c.wantError.empty()) {
      // Must be an ASSERT, because the next line reads the error, which only a failed result
      // holds.
      ASSERT_FALSE(o) << c.name;
      EXPECT_EQ(o.error().message(), c.wantError) << c.name;
    } else {
      ASSERT_TRUE(o) << c.name << ": " << o.error().message();
      EXPECT_EQ(o->ProviderName(), c.wantProvider) << c.name;
    }
  }
}

// The active provider is excluded by its name, not by its place in the list. In the last row this
// drops both openai entries, even the inactive one that has a key, and zai is picked. With no
// active entry nothing is excluded, so the first one with a key wins: mimo has none and zai
// follows.
TEST(OrchestratorNewForInactiveProvider, PicksAnotherProviderWithKey) {
  struct Case {
    const char* name;
    std::vector<config::AIProvider> providers;
    std::string wantProvider;
    std::string wantError;
  };
  const Case cases[] = {
      {"only the active one has a key",
       {provider("minimax", "k", "", true), provider("openai", "")},
       "",
       "no inactive provider with API key configured"},
      {"no providers", {}, "", "no inactive provider with API key configured"},
      {"first keyed provider after skipping the active one",
       {provider("minimax", "k", "", true), provider("mimo", ""), provider("openai", "k"),
        provider("zai", "k")},
       "openai",
       ""},
      {"no active provider: the first with a key",
       {provider("mimo", ""), provider("zai", "k"), provider("openai", "k")},
       "zai",
       ""},
      {"the active one is skipped by name",
       {provider("openai", "k"), provider("openai", "k2", "", true), provider("zai", "k")},
       "zai",
       ""},
  };
  for (const auto& c : cases) {
    auto o = NewForInactiveProvider(withProviders(c.providers));
    if (!c.wantError.empty()) {
      ASSERT_FALSE(o) << c.name;
      EXPECT_EQ(o.error().message(), c.wantError) << c.name;
    } else {
      ASSERT_TRUE(o) << c.name << ": " << o.error().message();
      EXPECT_EQ(o->ProviderName(), c.wantProvider) << c.name;
    }
  }
}

TEST(OrchestratorChatURL, BaseOrDefaultWithoutDoubleSlash) {
  struct Case {
    config::AIProvider p;
    std::string want;
  };
  const Case cases[] = {
      {provider("openai", "k", "http://127.0.0.1:9/v1/"), "http://127.0.0.1:9/v1/chat/completions"},
      {provider("openai", "k", "http://h/v1//"), "http://h/v1/chat/completions"},
      {provider("custom", "k", "http://h/api"), "http://h/api/chat/completions"},
      {provider("zai", "k"), std::string(kZaiBaseURL) + "/chat/completions"},
      {provider("anthropic", "k"), std::string(kAnthropicBaseURL) + "/chat/completions"},
      {provider("minimax", "k"), std::string(config::kMiniMaxBaseURL) + "/chat/completions"},
      {provider("mimo", "k"), std::string(config::kMiMoBaseURL) + "/chat/completions"},
      {provider("openai", "k"), std::string(config::kOpenAIBaseURL) + "/chat/completions"},
      {provider("ollama", "k"), "/chat/completions"},
  };
  for (const auto& c : cases) EXPECT_EQ(chatURL(c.p), c.want) << c.p.Name;
}

TEST(OrchestratorFallback, OrderCurrentFirstThenListOrderZaiLast) {
  Fakes f;
  // zai comes first in the list but is held back; ollama has no key and is never tried.
  auto cfg = withProviders({
      provider("zai", "kz", f["zai"].BaseURL()),
      provider("anthropic", "ka", f["anthropic"].BaseURL()),
      provider("ollama", "", f["ollama"].BaseURL()),
      provider("openai", "ko", f["openai"].BaseURL()),
      provider("minimax", "km", f["minimax"].BaseURL(), true),
  });
  // minimax stands last in the list but is asked first because it is the active one. The walk is
  // then minimax (500), anthropic (429), openai (answer), and it ends at the first answer, so zai
  // is not reached.
  f["minimax"].Push(FakeReply::Status(500, "minimax down"));
  f["anthropic"].Push(FakeReply::Status(429, "anthropic busy"));
  f["openai"].Push(FakeReply::Text("from openai"));

  auto o = New(cfg);
  ASSERT_TRUE(o) << o.error().message();
  auto got = o->SendNoTools("hi");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "from openai");
  EXPECT_EQ(f.Count("minimax"), 1u);
  EXPECT_EQ(f.Count("anthropic"), 1u);
  EXPECT_EQ(f.Count("openai"), 1u);
  EXPECT_EQ(f.Count("zai"), 0u);
  EXPECT_EQ(f.Count("ollama"), 0u);
  // Every attempt names the model of the provider it goes to.
  for (const char* name : {"minimax", "anthropic", "openai"}) {
    EXPECT_EQ(f[name].Requests()[0].json["model"], std::string(name) + "-model") << name;
  }
}

TEST(OrchestratorFallback, AllFailReturnsTheLastErrorWhichIsZais) {
  Fakes f;
  auto cfg = withProviders({
      provider("minimax", "km", f["minimax"].BaseURL(), true),
      provider("zai", "kz", f["zai"].BaseURL()),
      provider("openai", "ko", f["openai"].BaseURL()),
      provider("ollama", "", f["ollama"].BaseURL()),
  });
  // These defaults would fail as often as they are asked, so the counts of 1 below show that a
  // provider is tried once per call and not retried.
  f["minimax"].SetDefault(FakeReply::Status(401, R"({"error":"bad key"})"));
  f["openai"].SetDefault(FakeReply::Status(500, "openai down"));
  f["zai"].SetDefault(FakeReply::Status(503, "zai down\n"));

  auto o = New(cfg);
  ASSERT_TRUE(o);
  auto got = o->SendNoTools("hi");
  ASSERT_FALSE(got);
  // The message is built from the status and the body as received, down to the final line break.
  // The 401 and 500 that came before it are not part of it.
  EXPECT_EQ(got.error().message(), "API error (503): zai down\n");
  EXPECT_EQ(f.Count("minimax"), 1u);
  EXPECT_EQ(f.Count("openai"), 1u);
  EXPECT_EQ(f.Count("zai"), 1u);
  EXPECT_EQ(f.Count("ollama"), 0u);
  // A failed call leaves the current provider as it was.
  EXPECT_EQ(o->ProviderName(), "minimax");
}

// Built with newWithProvider, because New refuses an active provider that has no key. The last
// argument is the index of the current provider, here 1 for openai. Having no key keeps a provider
// out of the fallback list but not out of the first attempt.
TEST(OrchestratorFallback, CurrentProviderWithoutKeyIsStillTriedFirst) {
  Fakes f;
  auto o = newWithProvider({provider("minimax", "km", f["minimax"].BaseURL()),
                            provider("openai", "", f["openai"].BaseURL())},
                           1);
  f["openai"].Push(FakeReply::Status(401, "no key"));
  f["minimax"].Push(FakeReply::Text("from minimax"));
  auto got = o.SendNoTools("hi");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "from minimax");
  ASSERT_EQ(f.Count("openai"), 1u);
  // With an empty key nothing follows the scheme name, and whitespace at the end of a header value
  // does not count in HTTP, so the space after "Bearer" is gone.
  EXPECT_EQ(f["openai"].Requests()[0].headers.Get("Authorization"), "Bearer");
  EXPECT_EQ(f.Count("minimax"), 1u);
  EXPECT_EQ(o.ProviderName(), "minimax");
}

// In the test above the keyless current provider was asked because another one had a key. Here no
// provider has one, and the call fails before a request goes out.
TEST(OrchestratorFallback, NoProviderWithKeySendsNothing) {
  FakeProvider fake;
  auto o = newWithProvider({provider("openai", "", fake.BaseURL())}, 0);
  auto got = o.SendNoTools("hi");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "no providers available");
  EXPECT_EQ(fake.RequestCount(), 0u);
}

// The first call asks minimax, gets 401 and moves on to openai, which answers and becomes current.
// The second call starts at openai, so the counts end at 1 and 2.
TEST(OrchestratorFallback, AnsweringProviderBecomesCurrent) {
  Fakes f;
  auto cfg = withProviders({
      provider("minimax", "km", f["minimax"].BaseURL(), true),
      provider("openai", "ko", f["openai"].BaseURL()),
  });
  // A default rather than a single reply: minimax would refuse a second request as well, so a
  // client that went back to it would show up in the count.
  f["minimax"].SetDefault(FakeReply::Status(401, "unauthorized"));
  f["openai"].Push(FakeReply::Text("first"));
  f["openai"].Push(FakeReply::Text("second"));

  auto o = New(cfg);
  ASSERT_TRUE(o);
  auto first = o->SendNoTools("one");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, "first");
  EXPECT_EQ(o->ProviderName(), "openai");

  auto second = o->SendNoTools("two");
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(*second, "second");
  EXPECT_EQ(f.Count("minimax"), 1u);  // not asked again
  EXPECT_EQ(f.Count("openai"), 2u);
  // The next call sends the model of the provider that is now current.
  EXPECT_EQ(f["openai"].Requests()[1].json["model"], "openai-model");
}

// anthropic takes its key in X-Api-Key next to a version header, the others take it as a bearer
// token. Each row also checks that the key header of the other scheme is absent, so the key goes
// out in one form only.
TEST(OrchestratorRequest, HeadersPerProvider) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> want;  // "" means absent
  };
  const Case cases[] = {
      {"anthropic",
       {{"X-Api-Key", "secret-key"},
        {"Anthropic-Version", "2023-06-01"},
        {"Authorization", ""},
        {"Content-Type", "application/json"}}},
      {"openai",
       {{"Authorization", "Bearer secret-key"},
        {"X-Api-Key", ""},
        {"Anthropic-Version", ""},
        {"Content-Type", "application/json"}}},
      {"zai", {{"Authorization", "Bearer secret-key"}, {"X-Api-Key", ""}}},
  };
  for (const auto& c : cases) {
    FakeProvider fake;
    // The added slash tests the joining of base and path on the wire: the fake must still see
    // "/v1/chat/completions" with no doubled slash.
    auto o = New(withProviders({provider(c.name, "secret-key", fake.BaseURL() + "/", true)}));
    ASSERT_TRUE(o);
    ASSERT_TRUE(o->SendNoTools("hi")) << c.name;
    auto reqs = fake.Requests();
    ASSERT_EQ(reqs.size(), 1u) << c.name;
    EXPECT_EQ(reqs[0].method, "POST") << c.name;
    EXPECT_EQ(reqs[0].path, "/v1/chat/completions") << c.name;
    for (const auto& [key, value] : c.want) {
      EXPECT_EQ(reqs[0].headers.Get(key), value) << c.name << " " << key;
      // An absent header reads as "" through Get, so Has is needed to tell a missing header from
      // an empty one.
      EXPECT_EQ(reqs[0].headers.Has(key), !value.empty()) << c.name << " " << key;
    }
  }
}

// Compares whole bodies as text, which fixes the key order (model, messages, stream, tools), the
// escaping and the absence of unset keys. One client sends four requests, and they are looked up
// by index at the end, so a send added in between shifts the ones after it.
TEST(OrchestratorRequest, BodyShape) {
  FakeProvider fake;
  auto o = New(withProviders({provider("openai", "k", fake.BaseURL(), true, "gpt-x")}));
  ASSERT_TRUE(o);
  o->SetSystemPrompt("Tu es \"utile\".");
  o->SetTools(json::Raw{R"([{"type":"function","function":{"name":"terminal"}}])"});

  // SendNoTools: system first, stream false, no tools even when the client has some.
  ASSERT_TRUE(o->SendNoTools("Bonjour\n<à toi>"));

  // SendWithTools: the caller's list after the system message, then the tools.
  Message user;
  user.Role = "user";
  user.Content = TextContent("liste");
  Message call;
  call.Role = "assistant";
  // The arguments are a string that holds JSON, not a nested object, so their quotes are escaped
  // once more in the body. No content is set on this message, and the body then has no content key
  // for it instead of an empty string.
  call.ToolCalls = {{"call_1", "function", {"terminal", R"({"command":"ls"})"}}};
  Message result;
  result.Role = "tool";
  result.Content = TextContent("a.txt");
  result.ToolCallID = "call_1";
  result.Name = "terminal";
  std::vector<Message> messages{user, call, result};
  ASSERT_TRUE(o->SendWithTools(messages));
  EXPECT_EQ(messages.size(), 3u);  // the caller's list is not changed

  // No system prompt and no tools: neither key appears.
  o->SetSystemPrompt("");
  // An empty Raw means no tools and is accepted, unlike the broken text in the next test, which
  // fails the request.
  o->SetTools(json::Raw{});
  ASSERT_TRUE(o->SendWithTools({user}));

  // Contents given in another JSON form than the encoder's are written in its form.
  Message other;
  other.Role = "user";
  other.Content = json::Raw{R"( "\u0041\/" )"};
  Message object;
  object.Role = "user";
  object.Content = json::Raw{R"([ {"type" : "text", "text":"\u00e9"} ])"};
  ASSERT_TRUE(o->SendWithTools({other, object}));

  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[3].body, R"({"model":"gpt-x","messages":[{"role":"user","content":"A/"},)"
                          R"({"role":"user","content":[{"type":"text","text":"é"}]}],)"
                          R"("stream":false})");
  EXPECT_EQ(reqs[0].body,
            R"({"model":"gpt-x","messages":[{"role":"system","content":"Tu es \"utile\"."},)"
            R"({"role":"user","content":"Bonjour\n<à toi>"}],"stream":false})");
  EXPECT_EQ(reqs[1].body,
            R"({"model":"gpt-x","messages":[{"role":"system","content":"Tu es \"utile\"."},)"
            R"({"role":"user","content":"liste"},)"
            R"({"role":"assistant","tool_calls":[{"id":"call_1","type":"function",)"
            R"("function":{"name":"terminal","arguments":"{\"command\":\"ls\"}"}}]},)"
            R"({"role":"tool","content":"a.txt","tool_call_id":"call_1","name":"terminal"}],)"
            R"("stream":false,"tools":[{"type":"function","function":{"name":"terminal"}}]})");
  EXPECT_EQ(reqs[2].body,
            R"({"model":"gpt-x","messages":[{"role":"user","content":"liste"}],"stream":false})");
}

// Tools are handed over as raw text, and a fault in them shows only when a request body is built.
// That happens before a provider is contacted, so the request count stays 0.
TEST(OrchestratorRequest, InvalidRawToolsFailBeforeSending) {
  FakeProvider fake;
  auto o = New(withProviders({provider("openai", "k", fake.BaseURL(), true)}));
  ASSERT_TRUE(o);
  o->SetTools(json::Raw{"[{broken"});
  auto got = o->SendWithTools({});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("marshal request: ")) << got.error().message();
  EXPECT_EQ(fake.RequestCount(), 0u);
}

TEST(OrchestratorResponse, ToolCallsUsageAndCleaning) {
  FakeProvider fake;
  auto o = New(withProviders({provider("openai", "k", fake.BaseURL(), true)}));
  ASSERT_TRUE(o);

  FakeReply tools = FakeReply::ToolCalls({{"call_9", "read_file", R"({"path":"/tmp/x"})"}});
  tools.total_tokens = 321;
  fake.Push(tools);
  auto resp = o->SendWithTools({});
  ASSERT_TRUE(resp) << resp.error().message();
  ASSERT_EQ(resp->Choices.size(), 1u);
  // An answer that consists of tool calls still has one choice; its content reads as an empty
  // string, so callers have to look at ToolCalls.
  EXPECT_EQ(resp->Choices[0].Message.Content, "");
  ASSERT_EQ(resp->Choices[0].Message.ToolCalls.size(), 1u);
  EXPECT_EQ(resp->Choices[0].Message.ToolCalls[0],
            (ToolCallMsg{"call_9", "function", {"read_file", R"({"path":"/tmp/x"})"}}));
  EXPECT_EQ(resp->Usage.TotalTokens, 321);

  // SendWithTools returns the content as sent; the text operations clean it.
  fake.Push(FakeReply::Text("<think>hmm</think>Salut"));
  // One copy for each of the three calls below, as a pushed reply serves a single request.
  fake.Push(FakeReply::Text("<think>hmm</think>Salut"));
  fake.Push(FakeReply::Text("<think>hmm</think>Salut"));
  auto raw = o->SendWithTools({});
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->Choices[0].Message.Content, "<think>hmm</think>Salut");
  // The "?" stands in for a failed call, so a failure shows up as a plain mismatch in the
  // comparison.
  EXPECT_EQ(o->SendNoTools("x").value_or("?"), "Salut");
  EXPECT_EQ(o->Send("x").value_or("?"), "Salut");
  // The cleaned answer is what the conversation keeps.
  auto hist = o->History();
  // Just the question and the answer of Send. The earlier SendWithTools and SendNoTools calls went
  // through the same client but left no trace in the conversation.
  ASSERT_EQ(hist.size(), 2u);
  EXPECT_EQ(hist[1].Content.text, R"("Salut")");
}

TEST(OrchestratorResponse, FailuresOfOneProvider) {
  struct Case {
    const char* name;
    FakeReply reply;
    std::string want;  // exact message, or prefix when ending in "*"
  };
  // Status 200 alone is no success: a body that is not JSON, choices of the wrong type, an empty
  // list and a missing list are errors too. The last row opens 70000 arrays inside each other and
  // must be turned down at the limit of 512 levels, since a parser that recursed without one could
  // run out of stack.
  const Case cases[] = {
      {"status", FakeReply::Status(401, R"({"error":{"message":"invalid key"}})"),
       R"(API error (401): {"error":{"message":"invalid key"}})"},
      {"empty error body", FakeReply::Status(404, ""), "API error (404): "},
      {"not json", FakeReply::Status(200, "<html>oops</html>"), "parse response: *"},
      {"wrong type", FakeReply::Status(200, R"({"choices":"none"})"), "parse response: *"},
      {"no choices", FakeReply::Status(200, R"({"choices":[],"usage":{"total_tokens":3}})"),
       "no response from AI"},
      {"choices absent", FakeReply::Status(200, "{}"), "no response from AI"},
      {"nested too deep",
       FakeReply::Status(200, R"({"choices":)" + std::string(70000, '[') +
                                  std::string(70000, ']') + "}"),
       "parse response: invalid JSON: nesting deeper than 512 levels"},
  };
  for (const auto& c : cases) {
    // Each row has its own fake and a client with a single provider, so no fallback can replace
    // the error under test.
    FakeProvider fake;
    fake.Push(c.reply);
    auto o = New(withProviders({provider("minimax", "k", fake.BaseURL(), true)}));
    ASSERT_TRUE(o);
    auto got = o->SendWithTools({});
    ASSERT_FALSE(got) << c.name;
    const std::string& msg = got.error().message();
    if (c.want.ends_with("*")) {
      EXPECT_TRUE(msg.starts_with(c.want.substr(0, c.want.size() - 1))) << c.name << ": " << msg;
      // The star counts in the size of want, so this asks for at least two characters after the
      // prefix. "parse response: *" has 17 characters, which means the message needs 18 or more:
      // the prefix alone, without a cause, does not pass.
      EXPECT_GT(msg.size(), c.want.size()) << c.name << ": " << msg;
    } else {
      EXPECT_EQ(msg, c.want) << c.name;
    }
  }
}

TEST(OrchestratorResponse, TransportFailureNamesTheProvider) {
  std::string base;
  {
    // The fake ends with this inner scope, before the client is made. What remains is a
    // well-formed address with no server behind it, so connecting is refused.
    FakeProvider gone;
    base = gone.BaseURL();
  }
  auto o = New(withProviders({provider("minimax", "k", base, true)}));
  ASSERT_TRUE(o);
  auto got = o->SendNoTools("hi");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("send request to minimax: Post \"" + base +
                                                "/chat/completions\": "))
      << got.error().message();
  // The system error stays reachable beneath the added text, so a caller can tell a refused
  // connection from a timeout without reading the message.
  EXPECT_TRUE(Is(got.error(), std::errc::connection_refused)) << got.error().message();
}

// The limit holds for each attempt and not for the call as a whole: after minimax has used up its
// time, openai is still asked and can still answer.
TEST(OrchestratorResponse, RequestTimeLimitMovesOnToTheNextProvider) {
  Fakes f;
  f["minimax"].Push(FakeReply::Text("too late").After(10s));
  f["openai"].Push(FakeReply::Status(500, "down"));
  auto o = New(withProviders({provider("minimax", "km", f["minimax"].BaseURL(), true),
                              provider("openai", "ko", f["openai"].BaseURL())}));
  ASSERT_TRUE(o);
  // Has to be far below the 10 s delay of the slow replies. Two timed-out attempts cost about 0.6
  // s, well inside the 5 s bound checked below, while waiting for even one slow reply would break
  // it.
  o->SetRequestTimeout(300ms);
  // Queued behind the 500 pushed above, so the first call meets the failure and the second one
  // gets this answer.
  f["openai"].Push(FakeReply::Text("in time"));

  auto start = std::chrono::steady_clock::now();
  auto first = o->SendNoTools("hi");  // minimax times out, openai fails: openai's error
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "API error (500): down");

  // The first call failed as a whole, so minimax is still current and is asked first again; it
  // needs another slow reply.
  f["minimax"].Push(FakeReply::Text("too late").After(10s));
  auto second = o->SendNoTools("hi");  // minimax times out, openai answers
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(*second, "in time");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  // Alone, the timed-out provider's error is the answer.
  FakeProvider slow;
  slow.Push(FakeReply::Text("too late").After(10s));
  auto alone = New(withProviders({provider("minimax", "k", slow.BaseURL(), true)}));
  ASSERT_TRUE(alone);
  alone->SetRequestTimeout(300ms);
  auto got = alone->SendNoTools("hi");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("send request to minimax: "))
      << got.error().message();
  EXPECT_TRUE(Is(got.error(), std::errc::timed_out)) << got.error().message();
}

TEST(OrchestratorSend, KeepsTheLastHundredEntries) {
  FakeProvider fake;
  auto o = New(withProviders({provider("openai", "k", fake.BaseURL(), true)}));
  ASSERT_TRUE(o);
  o->SetSystemPrompt("sys");
  // Enough turns to pass the limit twice: turn 51 is the first to drop an entry, and turn 52 shows
  // the steady state, in which each turn adds two entries and drops two.
  constexpr int kTurns = 52;
  for (int i = 1; i <= kTurns; ++i) fake.Push(FakeReply::Text("a" + std::to_string(i)));
  for (int i = 1; i <= kTurns; ++i) {
    auto got = o->Send("q" + std::to_string(i));
    ASSERT_TRUE(got) << i << ": " << got.error().message();
    // An ASSERT, because a wrong answer would enter the history and distort the turns after it.
    ASSERT_EQ(*got, "a" + std::to_string(i));
  }
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), static_cast<std::size_t>(kTurns));

  // Turn 50: 49 earlier turns (98 entries) plus the question, all sent.
  const auto& t50 = reqs[49].json["messages"];
  ASSERT_EQ(t50.size(), 1u + 99u);
  EXPECT_EQ(t50[0], (nlohmann::json{{"role", "system"}, {"content", "sys"}}));
  EXPECT_EQ(t50[1], (nlohmann::json{{"role", "user"}, {"content", "q1"}}));

  // Turn 51: 101 entries, the oldest (q1) is dropped.
  const auto& t51 = reqs[50].json["messages"];
  // The system message is added on top of the hundred and does not use up one of them.
  ASSERT_EQ(t51.size(), 1u + 100u);
  EXPECT_EQ(t51[0]["role"], "system");
  // Trimming counts entries, not turns, so the list can begin with an answer whose question is
  // already gone.
  EXPECT_EQ(t51[1], (nlohmann::json{{"role", "assistant"}, {"content", "a1"}}));
  EXPECT_EQ(t51[100], (nlohmann::json{{"role", "user"}, {"content", "q51"}}));

  // Turn 52: still 100, starting two entries later.
  const auto& t52 = reqs[51].json["messages"];
  ASSERT_EQ(t52.size(), 1u + 100u);
  EXPECT_EQ(t52[1], (nlohmann::json{{"role", "assistant"}, {"content", "a2"}}));
  EXPECT_EQ(t52[100], (nlohmann::json{{"role", "user"}, {"content", "q52"}}));

  // The cut is made when the question goes in, not after the answer. In turn 52 the 101 kept
  // entries plus q52 make 102, are cut to 100, and a52 brings them back to 101.
  EXPECT_EQ(o->History().size(), 101u);
}

// The question enters the history before the request is sent and is not taken back on failure. The
// next request therefore has two user messages in a row, and a caller that repeats the same text
// after a failure sends it twice.
TEST(OrchestratorSend, FailedTurnKeepsTheQuestion) {
  FakeProvider fake;
  fake.Push(FakeReply::Status(500, "down"));
  fake.Push(FakeReply::Text("enfin"));
  auto o = New(withProviders({provider("openai", "k", fake.BaseURL(), true)}));
  ASSERT_TRUE(o);
  ASSERT_FALSE(o->Send("q1"));
  ASSERT_TRUE(o->Send("q2"));
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].json["messages"],
            (nlohmann::json::array(
                {{{"role", "user"}, {"content", "q1"}}, {{"role", "user"}, {"content", "q2"}}})));
}

}  // namespace
}  // namespace orvex::orchestrator
