#include "mcp/probe.h"

#include <set>

#include "base/child.h"
#include "base/jsonrpc.h"
#include "base/process.h"
#include "base/strings.h"
#include "mcp/mcp.h"

namespace orvex::mcp {
namespace {

using Clock = std::chrono::steady_clock;
using jsonrpc::Errc;

// How long a server that closed a pipe gets to end, so that its exit status is known.
constexpr auto kExitWait = std::chrono::milliseconds(1000);

// The server of one probe, and the texts its failures are told in.
class probePeer {
 public:
  probePeer(const ProbeOptions& opts, Clock::time_point deadline)
      : opts_(opts), deadline_(deadline) {}

  Status start(const ServerCommand& cmd) {
    ORVEX_TRY(std::string path, process::LookPath(cmd.Command));
    process::ChildOptions co{
        .argv = {cmd.Command}, .path = path, .deadline = deadline_, .stop = opts_.stop};
    co.argv.insert(co.argv.end(), cmd.Args.begin(), cmd.Args.end());
    for (const auto& [k, v] : ResolveEnv(cmd.Env)) co.env.push_back(k + "=" + v);
    auto session = jsonrpc::Session::Launch(
        std::move(co), {.framer = std::make_unique<jsonrpc::LineFramer>(opts_.maxLine),
                        .maxTotal = opts_.maxTotal});
    if (!session) {
      if (opts_.stop.stop_requested()) return Error("probe cancelled");
      return session.error();
    }
    session_ = std::move(*session);
    return Ok();
  }

  // Sends a request and gives the result of its answer, an object.
  Result<json::Json> call(const std::string& method, json::Json params) {
    const std::string what = "to " + method;
    auto answer = session_->Request(method, std::move(params));
    if (!answer) return explain(answer.error(), what);
    if (auto e = answer->find("error"); e != answer->end()) {
      return Error(method + ": " + jsonrpc::ErrorText(*e));
    }
    auto r = answer->find("result");
    if (r == answer->end() || !r->is_object()) return Error(method + ": answer without a result");
    return std::move(*r);
  }

  Status notify(const std::string& method) {
    auto st = session_->Notify(method);
    if (!st) return explain(st.error(), "to " + method);
    return Ok();
  }

  // Kills the server's process group and whatever it started, and reaps it.
  void stop() { session_.reset(); }

 private:
  Error explain(const Error& err, std::string_view what) {
    if (Is(err, Errc::kTimedOut)) {
      return Errorf("no answer {} within {} ms{}", what, opts_.timeout.count(), stderrNote());
    }
    if (Is(err, Errc::kCancelled)) return Error("probe cancelled");
    if (Is(err, Errc::kClosed)) return exitedError(what, "it closed its output");
    if (Is(err, Errc::kInputClosed)) return exitedError(what, "it closed its input");
    return err;
  }

  std::string stderrNote() {
    process::Child& child = session_->Process();
    child.ReadStderr();
    std::string t = strings::TrimSpace(child.StderrTail());
    if (t.empty()) return {};
    return "; stderr: " + jsonrpc::Excerpt(t, 400);
  }

  // The server closed a pipe: how it ended, once it has, else `closed`.
  Error exitedError(std::string_view what, std::string_view closed) {
    process::Child& child = session_->Process();
    child.WaitExited(std::min(deadline_, Clock::now() + kExitWait));
    std::string how = child.ExitText().value_or(std::string(closed));
    return Error("server ended before answering " + std::string(what) + " (" + how + ")" +
                 stderrNote());
  }

  const ProbeOptions& opts_;
  const Clock::time_point deadline_;
  std::unique_ptr<jsonrpc::Session> session_;
};

// Missing members and wrong types both read as empty, so a nextCursor that is a number ends the
// paging like an absent one.
std::string stringMember(const json::Json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Status exchange(probePeer& peer, ProbeResult& res, size_t maxPages) {
  json::Json init = {{"protocolVersion", kProtocolVersion},
                     {"capabilities", json::Json::object()},
                     {"clientInfo", {{"name", "orvex"}, {"version", "1"}}}};
  ORVEX_TRY(json::Json info, peer.call("initialize", std::move(init)));
  res.ProtocolVersion = stringMember(info, "protocolVersion");
  if (auto si = info.find("serverInfo"); si != info.end()) {
    res.ServerName = stringMember(*si, "name");
    res.ServerVersion = stringMember(*si, "version");
  }
  ORVEX_CHECK(peer.notify("notifications/initialized"));

  std::string schemas;
  std::set<std::string> cursors;
  std::string cursor;
  for (size_t page = 0;; ++page) {
    if (page == maxPages) return Errorf("tools/list: more than {} pages", maxPages);
    json::Json params = json::Json::object();
    if (!cursor.empty()) params["cursor"] = cursor;
    ORVEX_TRY(json::Json list, peer.call("tools/list", std::move(params)));
    auto tools = list.find("tools");
    if (tools == list.end() || !tools->is_array()) {
      return Error("tools/list: answer without a tools list");
    }
    for (const auto& t : *tools) {
      res.Tools.push_back({stringMember(t, "name"), stringMember(t, "description")});
      if (t.is_object()) {
        if (auto s = t.find("inputSchema"); s != t.end()) {
          schemas += json::Encode(*s, json::kCompact);
        }
      }
    }
    cursor = stringMember(list, "nextCursor");
    if (cursor.empty()) break;
    if (!cursors.insert(cursor).second) {
      return Error("tools/list: the server repeated the cursor " + jsonrpc::Excerpt(cursor));
    }
  }
  res.SchemaTokens = static_cast<int64_t>(strings::EstimateTokens(schemas));
  return Ok();
}

}  // namespace

Result<ServerCommand> FindServerCommand(std::string_view name) {
  if (auto reg = LoadRegistry()) {
    for (const auto& s : (*reg)->Servers) {
      if (s.Name == name) return ServerCommand{s.Command, s.Args, s.Env};
    }
  }
  for (const auto& s : BuiltinServers()) {
    if (s.Name == name) return ServerCommand{s.Command, s.Args, s.Env};
  }
  return NotFound("unknown MCP server: " + std::string(name));
}

ProbeResult ProbeCommand(std::string_view name, const ServerCommand& cmd,
                         const ProbeOptions& opts) {
  const auto start = Clock::now();
  ProbeResult res;
  res.Name = std::string(name);
  auto finish = [&](Status st) {
    res.Ok = st.has_value();
    if (!st) {
      res.Error = st.error().message();
      res.Tools.clear();
      res.SchemaTokens = 0;
    }
    res.ElapsedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    return res;
  };
  if (std::string refusal = CommandRefusal(cmd.Command); !refusal.empty()) {
    return finish(Error(refusal));
  }
  Status st;
  {
    probePeer peer(opts, start + opts.timeout);
    st = peer.start(cmd);
    if (st) st = exchange(peer, res, opts.maxPages);
    peer.stop();
  }
  return finish(std::move(st));
}

ProbeResult Probe(std::string_view name, const ProbeOptions& opts) {
  auto cmd = FindServerCommand(name);
  if (!cmd) {
    // An unknown name starts nothing: Ok stays false and ElapsedMs stays 0.
    ProbeResult res;
    res.Name = std::string(name);
    res.Error = cmd.error().message();
    return res;
  }
  return ProbeCommand(name, *cmd, opts);
}

}  // namespace orvex::mcp
