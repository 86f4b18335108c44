// Tools that a chat model may call: typed parameter records with a generated JSON schema,
// and the registry that runs a call by name.
#pragma once

#include <fmt/format.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "permissions/permissions.h"

namespace orvex::agent {

class AuditLog;

// A call that the approval policy holds until someone answers.
struct ApprovalRequest {
  std::string ToolCallID;
  std::string Tool;
  std::string Args;  // masked, as the audit log keeps them
  permissions::Verdict Verdict;
};

struct ApprovalAnswer {
  bool Allow = false;
  // Who decided: "user", or why no one did ("timeout", "disconnected", "stopped").
  std::string By;
};

// Asks someone about a call and waits for the answer (the streaming turn: the browser is
// asked). Ask returns once answered, on the deadline, when the one asked went away, or when
// stop is requested; in all but the first the call is denied.
class Approver {
 public:
  virtual ~Approver() = default;
  virtual ApprovalAnswer Ask(const ApprovalRequest& req, std::stop_token stop) = 0;
  // Rules remembered for the asker's conversation, applied on top of the settings.
  virtual std::shared_ptr<const permissions::Policy> Remembered() const { return nullptr; }
};

// What a handler receives besides its arguments. Cancellation (the request that started the
// call has ended) and time limits are each handler's business. approver is who can be asked
// about a call the policy holds; null where no one can (then the call is not run and its
// result says what needs approval).
struct ToolContext {
  std::stop_token stop{};
  Approver* approver = nullptr;
};

// The meta key of a result whose call was not run by the policy: kApprovalRequired when it
// waits for someone to approve it (a workflow step stops there), kApprovalDenied when it
// was denied.
inline constexpr std::string_view kApprovalMeta = "approval";
inline constexpr std::string_view kApprovalRequired = "required";
inline constexpr std::string_view kApprovalDenied = "denied";

// Where the policy of a registry comes from: the compiled permissions section as it stands
// (read again at each call, so that a saved rule applies to the next call), and where the
// calls run.
struct PolicySource {
  std::function<std::shared_ptr<const permissions::Policy>()> policy;
  permissions::Context context;
};

// The result of one call. Content is what the model or user reads; IsError marks a failed
// call (Content then says why); Meta carries machine-readable extras.
struct ToolResponse {
  std::string Content;
  bool IsError = false;
  std::map<std::string, std::string> Meta;
  bool operator==(const ToolResponse&) const = default;
};
constexpr auto OrvexFields(const ToolResponse*) {
  using namespace orvex::rec;
  return std::make_tuple(field("content", &ToolResponse::Content),
                         field("is_error", &ToolResponse::IsError),
                         field("meta", &ToolResponse::Meta, kOmitEmpty));
}

// One call as the callers pass it. Only Name and Args are read by the registry; ID travels
// with the call (model tool-call id, workflow step id, message id).
struct ToolInvocation {
  std::string ID;
  std::string Name;
  json::Raw Args;  // the arguments object as written by the model or user (may be malformed)
};
constexpr auto OrvexFields(const ToolInvocation*) {
  using namespace orvex::rec;
  return std::make_tuple(field("id", &ToolInvocation::ID), field("name", &ToolInvocation::Name),
                         field("args", &ToolInvocation::Args));
}

// Runs one call on the raw argument text.
using ToolHandler =
    std::function<Result<ToolResponse>(const ToolContext& ctx, std::string_view args)>;

struct ToolDefinition {
  std::string Name;
  std::string Description;
  std::string Params;  // JSON-schema object of the arguments (compact JSON text)
  ToolHandler Handler;

  // Runs the handler with inv.Args. Never fails: a handler error (or exception) becomes
  // {Content: its text, IsError: true}.
  ToolResponse Execute(const ToolContext& ctx, const ToolInvocation& inv) const;

  // {"function":{"description":…,"name":…,"parameters":{…}},"type":"function"}
  json::Json ToOpenAITool() const;
};

// Tools that come and go while the server runs (those of outside servers). Both calls may
// come from several threads at once.
class ToolSource {
 public:
  virtual ~ToolSource() = default;
  // The tools offered now, in a stable order.
  virtual std::vector<ToolDefinition> Tools() const = 0;
  // The tool of that name offered now, if any.
  virtual std::optional<ToolDefinition> Find(std::string_view name) const = 0;
};

// Tools by name. Filled while the server is built, read-only afterwards: concurrent Execute
// calls are safe once registration is over. A source added then gives tools of its own,
// after the registered ones; a registered name always wins.
class Registry {
 public:
  // Refuses a name already present with `tool "x" already registered`.
  Status Register(ToolDefinition def);
  // Set while the server is built; copies of the registry share it.
  void AddSource(std::shared_ptr<const ToolSource> source);
  bool HasSources() const { return !sources_.empty(); }
  // nullptr when the name is unknown. Stays valid while the registry lives. Registered
  // tools only: a source's tools are found by Execute.
  const ToolDefinition* Get(std::string_view name) const;
  // All definitions, in registration order.
  std::vector<ToolDefinition> All() const;
  // Looks the name up and runs the call; an unknown name gives "unknown tool: <name>".
  // Never fails: every failure comes back as IsError. With an audit log, every call (an
  // unknown name too) is recorded there once it ended, under this registry's route.
  ToolResponse Execute(const ToolContext& ctx, const ToolInvocation& inv) const;
  // Where Execute records the calls, and the route the entries name (kRouteMainChat...).
  // Set while the server is built; a copy of the registry may record under another route.
  void SetAudit(std::shared_ptr<AuditLog> log, std::string route);
  // The approval policy every Execute goes through: a call is run, held for ctx.approver,
  // or refused with an IsError result. Without one every call runs.
  // A source without a policy function removes it.
  void SetPolicy(PolicySource source) {
    policy_ = source.policy ? std::make_shared<PolicySource>(std::move(source)) : nullptr;
  }
  // The chat-completions "tools" array (registration order, then the sources' tools).
  json::Json OpenAITools() const;
  // The same array as compact JSON text, ready for the request's "tools" field.
  json::Raw OpenAIToolsJSON() const;

  size_t size() const { return order_.size(); }

 private:
  std::map<std::string, ToolDefinition, std::less<>> tools_;
  std::vector<std::string> order_;
  std::vector<std::shared_ptr<const ToolSource>> sources_;
  std::shared_ptr<AuditLog> audit_;
  std::string route_;
  std::shared_ptr<const PolicySource> policy_;
};

Registry NewRegistry();

// ---- schema generation and argument decoding over record field tables ----

// The JSON type named in a schema for a member of type M.
template <class M>
constexpr std::string_view goTypeToJSON() {
  using json::detail::IsOptional;
  using json::detail::IsStringMap;
  using json::detail::IsVector;
  if constexpr (std::is_same_v<M, bool>) {
    return "boolean";
  } else if constexpr (std::is_integral_v<M>) {
    return "integer";
  } else if constexpr (std::is_floating_point_v<M>) {
    return "number";
  } else if constexpr (IsStringMap<M>::value) {
    return "object";
  } else if constexpr (IsVector<M>::value) {
    using E = typename M::value_type;
    if constexpr (std::is_same_v<E, std::byte> || std::is_same_v<E, unsigned char> ||
                  std::is_same_v<E, char>) {
      return "string";
    } else {
      return "array";
    }
  } else {
    // text, nested records, optional values (pointer-like) and anything else
    return "string";
  }
}

namespace detail {

// Builds {"properties":…,"required":…,"type":"object"} (sorted keys, compact).
// `props` holds (key, type, description) in field order; `required` the keys in field order.
struct SchemaProp {
  std::string_view key;
  std::string_view type;
  std::string_view desc;
  bool required;
};
Result<std::string> writeSchema(const std::vector<SchemaProp>& props);

// The error for a number that does not fit the member type.
Error outOfRange(const json::Json& j, std::string_view key, std::string_view type);

template <class M>
Status checkRange(const json::Json& j, std::string_view key) {
  if constexpr (json::detail::IsOptional<M>::value) {
    return checkRange<typename M::value_type>(j, key);
  } else if constexpr (std::is_integral_v<M> && !std::is_same_v<M, bool>) {
    constexpr auto lo = std::numeric_limits<M>::min();
    constexpr auto hi = std::numeric_limits<M>::max();
    constexpr std::string_view type = std::is_signed_v<M> ? "int" : "uint";
    if (j.is_number_unsigned()) {
      if (j.get<uint64_t>() > static_cast<uint64_t>(hi)) return outOfRange(j, key, type);
    } else if (j.is_number_integer()) {
      int64_t v = j.get<int64_t>();
      if (v < 0 ? (!std::is_signed_v<M> || v < static_cast<int64_t>(lo))
                : static_cast<uint64_t>(v) > static_cast<uint64_t>(hi)) {
        return outOfRange(j, key, type);
      }
    } else if (j.is_number_float()) {
      long double d = j.get<double>();
      if (!std::isfinite(d) || d < static_cast<long double>(lo) ||
          d > static_cast<long double>(hi)) {
        return outOfRange(j, key, type);
      }
    }
  } else if constexpr (std::is_floating_point_v<M>) {
    if (j.is_number_float()) {
      double d = j.get<double>();
      if (!std::isfinite(d) || std::fabs(d) > static_cast<double>(std::numeric_limits<M>::max())) {
        return outOfRange(j, key, "float");
      }
    }
  }
  return Ok();
}

Error notAnObject(const json::Json& j);

}  // namespace detail

// generateSchema gives the JSON-schema object of a parameter type: a record's fields become
// properties (keys without omitempty are required); any other type gives
// {"type":"object","properties":{}}.
template <class P>
Result<std::string> generateSchema() {
  std::vector<detail::SchemaProp> props;
  if constexpr (rec::Described<P>) {
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                if (f.flags & rec::kYamlOnly) return;
                if (f.json == "-" || f.json.empty()) return;
                using M = std::remove_cvref_t<decltype(std::declval<P&>().*(f.ptr))>;
                props.push_back(
                    {f.json, goTypeToJSON<M>(), f.desc, (f.flags & rec::kOmitEmpty) == 0});
              }(),
              ...);
        },
        OrvexFields(static_cast<const P*>(nullptr)));
  } else {
    return std::string(R"({"type":"object","properties":{}})");
  }
  return detail::writeSchema(props);
}

// decodeArgs reads the argument text into a zero-valued record: keys matched without regard
// to case, unknown keys ignored, null leaves everything zero; malformed text, wrong value
// types and numbers that do not fit are errors.
template <class P>
Status decodeArgs(std::string_view text, P& out) {
  ORVEX_TRY(json::Json j, json::Parse(text));
  if constexpr (rec::Described<P>) {
    if (j.is_null()) return Ok();
    if (!j.is_object()) return detail::notAnObject(j);
    Status st;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                if (!st || (f.flags & rec::kYamlOnly) || f.json == "-") return;
                const json::Json* m = json::detail::FindMember(j, f.json);
                if (m == nullptr) return;
                using M = std::remove_cvref_t<decltype(out.*(f.ptr))>;
                st = detail::checkRange<M>(*m, f.json);
                if (st) st = json::FromJson(*m, out.*(f.ptr), f.json);
              }(),
              ...);
        },
        OrvexFields(static_cast<const P*>(nullptr)));
    return st;
  } else {
    ORVEX_CHECK(detail::checkRange<P>(j, "value"));
    return json::FromJson(j, out);
  }
}

// NewTool builds a tool from a typed handler `(const ToolContext&, const P&) ->
// Result<ToolResponse>` (or ToolResponse): the schema comes from P's field table and the
// handler receives the decoded arguments. Undecodable arguments never reach the handler;
// they give {Content: "invalid arguments: <decoder message>", IsError: true}.
template <class P, class F>
Result<ToolDefinition> NewTool(std::string name, std::string description, F handler) {
  auto schema = generateSchema<P>();
  if (!schema) return Wrap(schema.error(), fmt::format("generate schema for {}", name));
  ToolDefinition def;
  def.Name = std::move(name);
  def.Description = std::move(description);
  def.Params = std::move(*schema);
  def.Handler = [h = std::move(handler)](const ToolContext& ctx,
                                         std::string_view args) -> Result<ToolResponse> {
    P params{};
    if (auto st = decodeArgs(args, params); !st) {
      return ToolResponse{"invalid arguments: " + st.error().message(), true, {}};
    }
    return h(ctx, static_cast<const P&>(params));
  };
  return def;
}

}  // namespace orvex::agent
