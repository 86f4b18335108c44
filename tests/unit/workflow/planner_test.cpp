/*
 * Checks how a model's text answer becomes a list of pending workflow steps, and how a planner
 * obtains that answer. The parsing tests call parsePlanResponse directly and compare its steps as
 * one-line summaries built by brief. The planner tests go through NewPlanner and GeneratePlan
 * against fake HTTP providers, whose replies must be set before the plan is requested. The
 * remaining tests pin the plan's name and the texts sent to the model.
 */
#include "workflow/planner.h"

#include <gtest/gtest.h>

#include "support/fake_provider.h"
#include "workflow/workflow_internal.h"

namespace orvex::workflow {
namespace {

namespace t = orvex::testing;

// "<id>|<name>|<type>|<tool>|<args>|<condition>|<deps>" of each step.
std::vector<std::string> brief(const std::vector<Step>& steps) {
  std::vector<std::string> out;
  for (const auto& s : steps) {
    // Checked here rather than printed, so a test that compares summaries also proves that its
    // steps start out pending. The check is non-fatal, so the summary is still built after a
    // mismatch.
    EXPECT_EQ(s.Status, "pending");
    std::string deps;
    // A comma follows each dependency, the last one too: step-0 and x give "step-0,x,", while a
    // step without dependencies ends in a bare "|".
    for (const auto& d : s.DependsOn) deps += d + ",";
    out.push_back(s.ID + "|" + s.Name + "|" + s.Type + "|" + s.Tool + "|" + s.Args.text + "|" +
                  s.Condition + "|" + deps);
  }
  return out;
}

// An answer of null or [] is a successful parse with no steps; it is GeneratePlan that turns an
// empty plan into an error. A field of the wrong type does not fail the parse either: the name 5
// in second place becomes "Step 2", and a dependency list holding a number is dropped whole.
TEST(ParsePlanResponse, TakesTheArrayOutOfTheAnswer) {
  const std::string arr = R"([{"name":"Lister","tool":"terminal","args":{"command":"ls"}}])";
  const std::vector<std::string> one = {"step-0|Lister|tool_call|terminal|{\"command\":\"ls\"}||"};
  struct Case {
    std::string name, answer;
    std::vector<std::string> steps;
  } cases[] = {
      {"fenced with json", "```json\n" + arr + "\n```", one},
      {"fenced without a word", "```\n" + arr + "\n```\n", one},
      {"unfenced, white space around", "\n\t " + arr + "  \n", one},
      {"fence never closed", "```json\n" + arr + "\n", one},
      {"text after the closing fence", "```json\n" + arr + "\n```\nVoilà.", one},
      {"null", "null", {}},
      {"empty array", "[]", {}},
      {"approval without a tool", R"([{"type":"approval","name":"Valider"}])",
       {"step-0|Valider|approval||||"}},
      {"unknown type is a tool call", R"([{"tool":"terminal","type":"parallel"}])",
       {"step-0|Step 1|tool_call|terminal|||"}},
      {"condition", R"([{"type":"condition","condition":"x > 1","name":""}])",
       {"step-0||condition|||x > 1|"}},
      {"names count from one, ids from zero",
       R"([{"tool":"a","name":"A"},{"tool":"b","name":5},{"tool":"c"}])",
       {"step-0|A|tool_call|a|||", "step-1|Step 2|tool_call|b|||", "step-2|Step 3|tool_call|c|||"}},
      {"args re-encoded with sorted keys; other args dropped",
       R"([{"tool":"t","args":{"b":1,"a":2}},{"tool":"t","args":[1]},{"tool":"t","args":"x"}])",
       {"step-0|Step 1|tool_call|t|{\"a\":2,\"b\":1}||", "step-1|Step 2|tool_call|t|||",
        "step-2|Step 3|tool_call|t|||"}},
      {"no tool, no type", R"([{"name":"x"}, null])", {"step-0|x|||||", "step-1|Step 2|||||"}},
      {"dependencies kept when they are a list of texts",
       R"([{"tool":"t","depends_on":["step-0","x"]},{"tool":"t","depends_on":["a",1]}])",
       {"step-0|Step 1|tool_call|t|||step-0,x,", "step-1|Step 2|tool_call|t|||"}},
  };
  for (const auto& c : cases) {
    auto got = parsePlanResponse(c.answer);
    // Fatal, because the next check dereferences the result; the message names the table row that
    // stopped the test.
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(brief(*got), c.steps) << c.name;
  }
}

// Text around the array is tolerated only after a closing fence, as the previous test shows; the
// same kind of text next to an unfenced array makes the whole answer invalid.
TEST(ParsePlanResponse, WhatIsNotAnArrayOfObjectsFails) {
  const std::string arr = R"([{"tool":"terminal"}])";
  const std::string answers[] = {
      "```",                                      // only a fence: nothing left
      "Voici le plan :\n" + arr,                  // prose before the array
      arr + "\nJ'espère que cela aide.",          // prose after it
      "<think>il faut lister</think>\n" + arr,    // a reasoning block is not removed
      "Voici :\n```json\n" + arr + "\n```",       // text before the fence
      R"({"tool":"terminal"})",                   // an object
      R"(["terminal"])",                          // a string element
      "",
  };
  for (const auto& a : answers) {
    auto got = parsePlanResponse(a);
    ASSERT_FALSE(got) << a;
    const std::string& msg = got.error().message();
    // rfind with position 0 can match only at the start, so this is a prefix test; the parser's
    // own wording after it is left open.
    EXPECT_EQ(msg.rfind("failed to parse plan JSON: ", 0), 0u) << msg;
    // The whole trimmed answer follows, not only the part that was parsed.
    std::string trimmed = a;
    while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == ' ')) trimmed.pop_back();
    EXPECT_NE(msg.find("\nContent: " + trimmed), std::string::npos) << msg;
    EXPECT_EQ(got.error().kind(), ErrorKind::kInternal);
  }
}

TEST(ParsePlanResponse, APlanPastTheBoundIsTooLarge) {
  std::string many = "[";
  // The bound is included in the loop, so this builds kMaxSteps + 1 objects, 501 in all. Empty
  // objects are enough, since a step needs neither a tool nor a type to be parsed.
  for (std::size_t i = 0; i <= kMaxSteps; ++i) many += std::string(i ? "," : "") + "{}";
  many += "]";
  auto got = parsePlanResponse(many);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "plan has 501 steps (limit 500)");
  EXPECT_EQ(got.error().kind(), ErrorKind::kTooLarge);
  // The text ends in ",{}]"; replacing those four characters with "]" removes the last object and
  // its comma, which leaves 500.
  many.replace(many.size() - 4, 4, "]");  // exactly the bound
  auto at = parsePlanResponse(many);
  ASSERT_TRUE(at) << at.error().message();
  EXPECT_EQ(at->size(), kMaxSteps);
}

// The limit covers the goal alone, not the "Plan: " prefix. Counting is by code point: 29 letters
// c and two é keep one é, where a cut after 30 bytes would split that two-byte character. A space
// that falls on the thirtieth place is kept, as after "sur le ".
TEST(PlanName, CutsTheGoalToThirtyCodePoints) {
  struct Case {
    std::string goal, name;
  } cases[] = {
      {"short", "Plan: short"},
      {std::string(30, 'a'), "Plan: " + std::string(30, 'a')},
      {std::string(45, 'b'), "Plan: " + std::string(30, 'b')},
      {"Déployer l'application sur le serveur", "Plan: Déployer l'application sur le "},
      {std::string(29, 'c') + "éé", "Plan: " + std::string(29, 'c') + "é"},
  };
  for (const auto& c : cases) EXPECT_EQ(PlanName(c.goal), c.name) << c.goal;
}

TEST(PlanUserMessage, HoldsTheGoalVerbatimOnItsOwnLine) {
  // Quotes, a backslash and the text {{goal}} must reach the message unchanged: neither escaped as
  // JSON nor substituted again.
  std::string goal = R"(installer "jq" \ puis {{goal}})";
  std::string msg = planUserMessage(goal);
  EXPECT_EQ(msg.rfind("Tu es un planificateur de workflows pour Orvex.", 0), 0u);
  EXPECT_NE(msg.find("\n\"" + goal + "\"\n"), std::string::npos) << msg;
  EXPECT_NE(msg.find("Les outils disponibles sont:"), std::string::npos);
  EXPECT_NE(msg.find("Ne génère pas plus de 10 étapes"), std::string::npos);
  EXPECT_EQ(msg.find("crush_run"), std::string::npos);
  std::string_view system = plannerSystemPrompt();
  EXPECT_EQ(system.rfind("Tu es un planificateur de workflows pour Orvex.", 0), 0u);
  EXPECT_NE(system.find("RÈGLES :"), std::string_view::npos);
  EXPECT_NE(system.find("Max 10 étapes par plan"), std::string_view::npos);
  EXPECT_TRUE(system.ends_with("Réponds UNIQUEMENT en JSON valide, sans texte avant/après."));
}

// Builds a configuration holding just the given providers, in the given order. The first is the
// active one and the others are inactive, which makes them candidates for fallback.
config::OrvexConfig withProviders(const std::vector<std::pair<std::string, std::string>>& list) {
  config::OrvexConfig c = config::Default();
  c.AI.Providers.clear();
  bool first = true;
  for (const auto& [name, url] : list) {
    c.AI.Providers.push_back(
        {.Name = name, .APIKey = "sk-" + name, .BaseURL = url, .Model = "m", .Active = first});
    first = false;
  }
  return c;
}

TEST(Planner, AsksTheProviderAndFallsBack) {
  t::FakeProvider broken, spare;
  // A default reply answers however many requests arrive, so retries cannot get past the failure.
  broken.SetDefault(t::FakeReply::Status(500, R"({"error":"down"})"));
  spare.Push(t::FakeReply::Text("```json\n[{\"name\":\"Voir\",\"tool\":\"terminal\","
                                "\"args\":{\"command\":\"ls\"}}]\n```"));
  // The second provider is inactive, yet it must be asked once the active one has failed.
  auto planner = NewPlanner(withProviders({{"openai", broken.BaseURL()}, {"mimo", spare.BaseURL()}}));
  ASSERT_TRUE(planner) << planner.error().message();
  auto steps = planner->GeneratePlan("lister mes fichiers");
  ASSERT_TRUE(steps) << steps.error().message();
  EXPECT_EQ(brief(*steps), std::vector<std::string>{"step-0|Voir|tool_call|terminal|{\"command\":\"ls\"}||"});

  // One request shows that the fallback was asked once, and guards the index below.
  ASSERT_EQ(spare.RequestCount(), 1u);
  // Held in a local because body refers into it.
  const auto reqs = spare.Requests();
  const auto& body = reqs[0].json;
  ASSERT_EQ(body["messages"].size(), 2u);
  EXPECT_EQ(body["messages"][0]["role"], "system");
  EXPECT_EQ(body["messages"][0]["content"], std::string(plannerSystemPrompt()));
  EXPECT_EQ(body["messages"][1]["role"], "user");
  EXPECT_EQ(body["messages"][1]["content"], planUserMessage("lister mes fichiers"));
  // The request offers no tools, so the plan has to come back as text.
  EXPECT_FALSE(body.contains("tools"));
}

TEST(Planner, ErrorTexts) {
  t::FakeProvider fake;
  auto none = withProviders({{"openai", fake.BaseURL()}});
  // This was the sole provider, so none is active now.
  none.AI.Providers[0].Active = false;
  auto noKey = withProviders({{"openai", fake.BaseURL()}});
  noKey.AI.Providers[0].APIKey.clear();
  struct Setup {
    config::OrvexConfig cfg;
    std::string error;
  } setups[] = {
      {none, "no active AI provider configured"},
      {noKey, "API key not set for openai"},
  };
  for (const auto& s : setups) {
    // Both configuration errors come from NewPlanner, before a plan is asked for.
    auto p = NewPlanner(s.cfg);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message(), s.error);
    EXPECT_EQ(p.error().kind(), ErrorKind::kUnavailable);
  }

  struct Case {
    t::FakeReply reply;
    std::string error;  // a prefix
  } cases[] = {
      {t::FakeReply::Text(""), "no plan generated"},
      {t::FakeReply::Text("[]"), "no plan generated"},
      {t::FakeReply::Text("  null "), "no plan generated"},
      {t::FakeReply::Text("Je ne peux pas."), "failed to parse plan JSON: "},
      {t::FakeReply::Status(200, R"({"choices":[]})"), "no response from AI"},
  };
  for (const auto& c : cases) {
    // Queued before GeneratePlan runs, one reply per case, so each case gets its own answer from
    // the shared provider.
    fake.Push(c.reply);
    auto p = NewPlanner(withProviders({{"openai", fake.BaseURL()}}));
    ASSERT_TRUE(p);
    auto got = p->GeneratePlan("x");
    ASSERT_FALSE(got) << c.error;
    EXPECT_FALSE(got.error().message().empty());
    EXPECT_EQ(got.error().message().rfind(c.error, 0), 0u) << got.error().message();
  }
}

}  // namespace
}  // namespace orvex::workflow
