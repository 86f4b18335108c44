/*
 * Runs tool calls by name and describes the tools to a chat model. A call enters
 * Registry::Execute, which finds its definition, puts it through the policy gate, runs the handler
 * and, with an audit log set, records how it ended. Definitions live in tools_, while order_ keeps
 * their names in registration order; Register fills both, and the listing methods rely on every
 * name in order_ being a key of tools_.
 */
#include "agent/registry.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include "agent/audit.h"
#include "base/timeutil.h"

namespace orvex::agent {

namespace detail {

Result<std::string> writeSchema(const std::vector<SchemaProp>& props) {
  try {
    json::Json properties = json::Json::object();
    json::Json required = json::Json::array();
    for (const auto& p : props) {
      json::Json prop = json::Json::object();
      prop["type"] = std::string(p.type);
      if (!p.desc.empty()) prop["description"] = std::string(p.desc);
      properties[std::string(p.key)] = std::move(prop);
      if (p.required) required.push_back(std::string(p.key));
    }
    json::Json schema = json::Json::object();
    schema["type"] = "object";
    schema["properties"] = std::move(properties);
    // With no required key the member is left out rather than written as an empty array.
    if (!required.empty()) schema["required"] = std::move(required);
    return json::Encode(schema, json::kCompact);
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

Error outOfRange(const json::Json& j, std::string_view key, std::string_view type) {
  return Errorf("json: cannot unmarshal number {} into field {} of type {}", j.dump(), key, type);
}

Error notAnObject(const json::Json& j) {
  return Errorf("json: cannot unmarshal {} into value of type object", json::detail::TypeName(j));
}

}  // namespace detail

ToolResponse ToolDefinition::Execute(const ToolContext& ctx, const ToolInvocation& inv) const {
  // Calling an empty std::function would throw; checking first gives a message that names the
  // tool.
  if (!Handler) return ToolResponse{"tool " + Name + " has no handler", true, {}};
  try {
    Result<ToolResponse> r = Handler(ctx, inv.Args.text);
    if (!r) return ToolResponse{r.error().message(), true, {}};
    return std::move(*r);
  } catch (const std::exception& e) {
    return ToolResponse{e.what(), true, {}};
  } catch (...) {
    return ToolResponse{"tool " + Name + " failed", true, {}};
  }
}

json::Json ToolDefinition::ToOpenAITool() const {
  json::Json params = json::Json::object();
  // Params that do not parse, or parse to something other than an object, leave the empty object
  // in place, so "parameters" is an object either way.
  if (auto p = json::Parse(Params); p && p->is_object()) params = std::move(*p);
  json::Json fn = json::Json::object();
  fn["name"] = Name;
  fn["description"] = Description;
  fn["parameters"] = std::move(params);
  json::Json entry = json::Json::object();
  entry["type"] = "function";
  entry["function"] = std::move(fn);
  return entry;
}

Status Registry::Register(ToolDefinition def) {
  // Refused before order_ is touched, so a duplicate is not listed twice.
  if (tools_.contains(def.Name)) return Errorf("tool {} already registered", Quote(def.Name));
  order_.push_back(def.Name);
  // The key is a copy of its own, so moving def into the map leaves both the key and the stored
  // Name filled.
  std::string name = def.Name;
  tools_.emplace(std::move(name), std::move(def));
  return Ok();
}

void Registry::AddSource(std::shared_ptr<const ToolSource> source) {
  sources_.push_back(std::move(source));
}

const ToolDefinition* Registry::Get(std::string_view name) const {
  // std::map does not move its elements on insertion, so a later Register leaves the returned
  // pointer valid.
  auto it = tools_.find(name);
  return it == tools_.end() ? nullptr : &it->second;
}

std::vector<ToolDefinition> Registry::All() const {
  std::vector<ToolDefinition> out;
  out.reserve(order_.size());
  for (const auto& n : order_) out.push_back(tools_.find(n)->second);
  return out;
}

namespace {

// What the policy made of a call before it ran (or did not).
struct Gate {
  // True by default: with no policy in force, gate returns this as it is and the call runs with an
  // empty decision, rule and by.
  bool run = true;
  ToolResponse refusal;  // when not run
  std::string decision, rule, by;
};

// The leading space belongs to the result, so a message reads the same way with or without a
// subject: "denied by rule r:" is followed directly by " was not run" when there is none.
std::string subjectText(const permissions::Verdict& v) {
  if (v.Subject.empty()) return "";
  return fmt::format(" {} {}", permissions::SubjectKindName(v.Kind), Quote(v.Subject));
}

Gate gate(const PolicySource& source, const ToolContext& ctx, const ToolInvocation& inv) {
  Gate g;
  // Holding the pointer here keeps this policy alive while Ask waits, even if the source hands out
  // another one meanwhile.
  std::shared_ptr<const permissions::Policy> policy = source.policy ? source.policy() : nullptr;
  if (!policy) return g;
  std::shared_ptr<const permissions::Policy> remembered =
      ctx.approver ? ctx.approver->Remembered() : nullptr;
  permissions::Verdict v =
      policy->Decide(inv.Name, inv.Args.text, source.context, remembered.get());
  // This stays the policy's own verdict whatever the approver answers; only by changes to tell who
  // settled the call.
  g.decision = std::string(permissions::DecisionName(v.Decision));
  g.rule = v.Rule;
  g.by = "policy";
  if (v.Decision == permissions::Decision::kAllow) return g;
  g.run = false;
  // A denial returns before the approver is reached, so no answer can override it.
  if (v.Decision == permissions::Decision::kDeny) {
    g.refusal = ToolResponse{
        fmt::format("denied by rule {}:{} was not run", v.Rule, subjectText(v)), true,
        {{std::string(kApprovalMeta), std::string(kApprovalDenied)}}};
    return g;
  }
  if (ctx.approver == nullptr) {
    g.by = "no one to ask";
    g.refusal = ToolResponse{
        fmt::format("needs approval: {}{} (rule {}); it was not run, and no one can approve "
                    "it here",
                    inv.Name, subjectText(v), v.Rule),
        true,
        {{std::string(kApprovalMeta), std::string(kApprovalRequired)}}};
    return g;
  }
  // Blocks until the approver answers or gives up. The policy judged the raw arguments, but the
  // approver is shown the masked ones.
  ApprovalAnswer answer =
      ctx.approver->Ask(ApprovalRequest{inv.ID, inv.Name, MaskArguments(inv.Args.text), v},
                        ctx.stop);
  g.by = answer.By;
  if (answer.Allow) {
    g.run = true;
    return g;
  }
  // Only "user" is worded as a person's refusal; an answer by "timeout" gives "not approved
  // (timeout): ... was not run".
  g.refusal = ToolResponse{
      answer.By == "user"
          ? fmt::format("denied by the user:{} was not run", subjectText(v))
          : fmt::format("not approved ({}):{} was not run", answer.By, subjectText(v)),
      true,
      {{std::string(kApprovalMeta), std::string(kApprovalDenied)}}};
  return g;
}

}  // namespace

ToolResponse Registry::Execute(const ToolContext& ctx, const ToolInvocation& inv) const {
  // A registered tool first, then the sources' (the MCP servers'): both go through the policy.
  std::optional<ToolDefinition> fromSource;
  const ToolDefinition* def = Get(inv.Name);
  for (size_t i = 0; def == nullptr && i < sources_.size(); ++i) {
    // The first source that knows the name wins. def then points into fromSource, which must
    // outlive the run below.
    if ((fromSource = sources_[i]->Find(inv.Name))) def = &*fromSource;
  }
  auto run = [&] {
    if (def != nullptr) return def->Execute(ctx, inv);
    return ToolResponse{"unknown tool: " + inv.Name, true, {}};
  };
  if (!audit_ && !policy_) return run();
  AuditEntry entry;
  entry.Time = timeutil::NowRFC3339();
  // The steady clock keeps the duration right when the wall clock is set. The measured time
  // includes any wait for approval.
  auto start = std::chrono::steady_clock::now();
  ToolResponse resp;
  bool ran = true;
  // An unknown name skips the gate, so its entry has no decision and ends as "error".
  if (policy_ && def != nullptr) {
    Gate g = gate(*policy_, ctx, inv);
    entry.Decision = std::move(g.decision);
    entry.Rule = std::move(g.rule);
    entry.DecidedBy = std::move(g.by);
    ran = g.run;
    if (!g.run) resp = std::move(g.refusal);
  }
  if (ran) resp = run();
  if (!audit_) return resp;
  entry.DurationMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - start)
                         .count();
  entry.Route = route_;
  entry.Tool = inv.Name.substr(0, std::min<size_t>(inv.Name.size(), 128));
  entry.CallID = inv.ID.substr(0, std::min<size_t>(inv.ID.size(), 128));
  entry.Args = MaskArguments(inv.Args.text);
  // "denied" covers every call the gate held back, including those that timed out or had no one to
  // ask.
  entry.Outcome = !ran ? "denied" : resp.IsError ? "error" : "ok";
  audit_->Record(std::move(entry));
  return resp;
}

void Registry::SetAudit(std::shared_ptr<AuditLog> log, std::string route) {
  audit_ = std::move(log);
  route_ = std::move(route);
}

json::Json Registry::OpenAITools() const {
  json::Json arr = json::Json::array();
  for (const auto& n : order_) arr.push_back(tools_.find(n)->second.ToOpenAITool());
  for (const auto& src : sources_) {
    for (const auto& def : src->Tools()) {
      // A source's tool under a registered name is left out, since Execute would run the
      // registered one.
      if (!tools_.contains(def.Name)) arr.push_back(def.ToOpenAITool());
    }
  }
  return arr;
}

json::Raw Registry::OpenAIToolsJSON() const {
  return json::Raw{
      json::Encode(OpenAITools(), json::kCompact)};
}

Registry NewRegistry() { return Registry{}; }

}  // namespace orvex::agent
