// A registry with an approval policy: what runs, what waits for the approver, what comes
// back as an error result, and what the audit log keeps of each decision.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "agent/audit.h"
#include "agent/registry.h"

namespace orvex::agent {
namespace {

struct CmdParams {
  std::string Command;
};
// The pointer is only a tag that picks the overload and is never read. The name "command" is the
// JSON key that call() writes below, so the two must change together.
constexpr auto OrvexFields(const CmdParams*) {
  using namespace orvex::rec;
  return std::make_tuple(field("command", &CmdParams::Command));
}

// Answers at once with a preset answer and ignores the stop token. It also keeps the last request
// and a count, so a test can tell "asked and refused" from "never asked".
class FixedApprover : public Approver {
 public:
  explicit FixedApprover(ApprovalAnswer a) : answer_(std::move(a)) {}
  ApprovalAnswer Ask(const ApprovalRequest& req, std::stop_token) override {
    // Copied, because the test reads the request after Execute has returned.
    asked_ = req;
    ++asks_;
    return answer_;
  }
  ApprovalRequest asked_;
  int asks_ = 0;

 private:
  ApprovalAnswer answer_;
};

// The tool's handler and, in the second test, the added source both point at runs, so runs is
// declared before reg and is destroyed after it.
struct Fixture {
  std::atomic<int> runs{0};
  std::shared_ptr<AuditLog> audit = std::make_shared<AuditLog>(AuditLogOptions{});
  Registry reg;

  explicit Fixture(permissions::Settings settings) {
    auto tool = NewTool<CmdParams>("terminal", "run", [this](const ToolContext&, const CmdParams&) {
      ++runs;
      return ToolResponse{"ran", false, {}};
    });
    EXPECT_TRUE(reg.Register(std::move(*tool)));
    // The compiled policy is shared and const. The lambda below holds its own reference, so the
    // policy lives on after this constructor ends and the same one is returned each time.
    auto policy = std::make_shared<const permissions::Policy>(
        std::move(*permissions::Policy::Compile(settings)));
    // The cases below use /tmp/x because it lies under none of these folders, which is what brings
    // the built-in rm -r rule into play.
    reg.SetPolicy({[policy] { return policy; }, {"/work/proj", "/home/u", "/home/u/.config/orvex"}});
    reg.SetAudit(audit, "main chat");
  }
  // Encodes the command as compact JSON, for example {"command":"ls"}, and runs it under the call
  // id c1. With a null approver there is no one to ask.
  ToolResponse call(const std::string& command, Approver* approver = nullptr) {
    std::string args = json::Encode(json::Json{{"command", command}}, json::kCompact);
    return reg.Execute(ToolContext{{}, approver}, {"c1", "terminal", json::Raw{args}});
  }
};

TEST(RegistryPolicy, DecisionsAndWhatTheyLeave) {
  permissions::Settings s;
  // The pattern is matched against the commands inside a pipeline too: "ls | curl x.io" is denied
  // because of its second part, and the message quotes only "curl x.io".
  s.Rules = {{"terminal", "curl *", "deny"}};
  struct Case {
    const char* name;
    std::string command;
    // nullopt passes a null approver, which is not the same as an approver that says no: the
    // approval meta is then "required" instead of "denied".
    std::optional<ApprovalAnswer> approver;
    bool runs;
    const char* meta;      // the approval meta of the result; "" for none
    const char* content;   // the result starts with it
    const char* decidedBy;
    const char* outcome;
  };
  const Case cases[] = {
      {"allowed", "ls", std::nullopt, true, "", "ran", "policy", "ok"},
      {"denied by rule", "ls | curl x.io", std::nullopt, false, "denied",
       "denied by rule deny terminal \"curl *\": command \"curl x.io\" was not run", "policy",
       "denied"},
      {"no one to ask", "rm -r /tmp/x", std::nullopt, false, "required",
       "needs approval: terminal command \"rm -r /tmp/x\" (rule built-in: rm -r outside the "
       "working folder)",
       "no one to ask", "denied"},
      {"approved", "rm -r /tmp/x", ApprovalAnswer{true, "user"}, true, "", "ran", "user", "ok"},
      {"refused by the user", "rm -r /tmp/x", ApprovalAnswer{false, "user"}, false, "denied",
       "denied by the user: command \"rm -r /tmp/x\" was not run", "user", "denied"},
      {"timed out", "rm -r /tmp/x", ApprovalAnswer{false, "timeout"}, false, "denied",
       "not approved (timeout)", "timeout", "denied"},
      // A deny never reaches the approver.
      {"deny beats the approver", "curl x.io", ApprovalAnswer{true, "user"}, false, "denied",
       "denied by rule", "policy", "denied"},
  };
  for (const auto& c : cases) {
    // A new fixture for each case starts the run counter and the audit log afresh, so entry 0
    // belongs to this case.
    Fixture f(s);
    std::optional<FixedApprover> approver;
    if (c.approver) approver.emplace(*c.approver);
    ToolResponse r = f.call(c.command, approver ? &*approver : nullptr);
    EXPECT_EQ(f.runs.load(), c.runs ? 1 : 0) << c.name;
    EXPECT_EQ(r.IsError, !c.runs) << c.name;
    EXPECT_TRUE(r.Content.starts_with(c.content)) << c.name << ": " << r.Content;
    std::string meta = r.Meta.contains("approval") ? r.Meta.at("approval") : "";
    EXPECT_EQ(meta, c.meta) << c.name;
    auto entry = f.audit->Recent().at(0);
    EXPECT_EQ(entry.DecidedBy, c.decidedBy) << c.name;
    EXPECT_EQ(entry.Outcome, c.outcome) << c.name;
    // The deny case has an approver ready to say yes, yet must not use it, so it takes the other
    // branch and expects zero asks.
    if (approver && std::string(c.name) != "deny beats the approver") {
      EXPECT_EQ(approver->asks_, 1) << c.name;
      EXPECT_EQ(approver->asked_.ToolCallID, "c1");
      EXPECT_EQ(approver->asked_.Verdict.Subject, "rm -r /tmp/x");
      // Decision keeps what the policy said, even when the user then approved and the outcome is
      // "ok". DecidedBy tells who settled it.
      EXPECT_EQ(entry.Decision, "ask") << c.name;
    } else if (approver) {
      EXPECT_EQ(approver->asks_, 0) << c.name;
    }
  }
}

// The tools of a source (an MCP server's) are held like the registered ones: asked by default,
// run once approved.
class OneToolSource : public ToolSource {
 public:
  explicit OneToolSource(std::atomic<int>* runs) : runs_(runs) {}
  std::vector<ToolDefinition> Tools() const override { return {def()}; }
  std::optional<ToolDefinition> Find(std::string_view name) const override {
    if (name != "mcp__memory__read_graph") return std::nullopt;
    return def();
  }

 private:
  // Builds a new definition for each lookup. The handler captures a copy of the counter pointer,
  // not this, so only the counter has to outlive a returned definition.
  ToolDefinition def() const {
    auto tool = NewTool<CmdParams>("mcp__memory__read_graph", "read",
                                   [runs = runs_](const ToolContext&, const CmdParams&) {
                                     ++*runs;
                                     return ToolResponse{"graph", false, {}};
                                   });
    return std::move(*tool);
  }
  std::atomic<int>* runs_;
};

TEST(RegistryPolicy, ASourcesToolGoesThroughThePolicy) {
  // Empty settings, so the "ask" met below comes from the defaults and not from a rule.
  Fixture f(permissions::Settings{});
  f.reg.AddSource(std::make_shared<OneToolSource>(&f.runs));
  const ToolInvocation inv{"c2", "mcp__memory__read_graph", json::Raw{"{}"}};

  ToolResponse r = f.reg.Execute(ToolContext{}, inv);
  EXPECT_TRUE(r.IsError);
  EXPECT_TRUE(r.Content.starts_with("needs approval: mcp__memory__read_graph")) << r.Content;
  EXPECT_EQ(f.runs.load(), 0);
  EXPECT_EQ(f.audit->Recent().at(0).Outcome, "denied");

  FixedApprover yes(ApprovalAnswer{true, "user"});
  // The same invocation on the same registry: only the approver differs, so the change from error
  // to "graph" is due to the answer alone.
  r = f.reg.Execute(ToolContext{{}, &yes}, inv);
  EXPECT_FALSE(r.IsError) << r.Content;
  EXPECT_EQ(r.Content, "graph");
  EXPECT_EQ(yes.asks_, 1);
  EXPECT_EQ(f.runs.load(), 1);
}

}  // namespace
}  // namespace orvex::agent
