#include "api/server.h"
#include "base/process.h"
#include "base/strings.h"
#include "platform/platform.h"
#include "terminal/protocol.h"
#include "terminal/relay.h"
#include "terminal/session.h"

namespace orvex::api {

void handleTerminalWS(Server&, const http::Request& r, http::ResponseWriter& w) {
  terminal::serveTerminalWS(r, w);
}

// Saved connections

void handleTerminalSessions(Server& s, const http::Request& r, http::ResponseWriter& w) {
  if (r.method() == "GET") {
    config::OrvexConfig cfg = s.ConfigSnapshot();
    json::OJson ssh = json::OJson::array();
    for (auto c : cfg.Terminal.SSH) {
      if (!c.Password.empty()) c.Password = "***";
      ssh.push_back(json::ToJson(c));
    }
    json::OJson body = json::OJson::object();
    body["ssh"] = std::move(ssh);
    body["system"] = json::ToJson(terminal::detectSystemTerminals());
    return writeJSON(w, body);
  }
  if (r.method() != "POST") return writeError(w, "POST only", 405);
  auto req = json::Decode<config::SSHConnection>(r.body());
  if (!req) return writeError(w, req.error().message(), 400);
  config::SSHConnection conn = std::move(*req);
  if (conn.Name.empty() || conn.Host.empty()) {
    return writeError(w, "name and host required", 400);
  }
  if (conn.Port == 0) conn.Port = 22;
  auto st = s.UpdateConfig([&](config::OrvexConfig& cfg) -> Status {
    for (auto& c : cfg.Terminal.SSH) {
      if (c.Name != conn.Name) continue;
      c.Host = conn.Host;
      c.Port = conn.Port;
      c.User = conn.User;
      c.KeyPath = conn.KeyPath;
      if (conn.Password != "***") c.Password = conn.Password;
      return Ok();
    }
    cfg.Terminal.SSH.push_back(conn);
    return Ok();
  });
  if (!st) return writeError(w, st.error().message(), 500);
  writeJSON(w, json::Json{{"status", "ok"}});
}

void handleTerminalSessionsDelete(Server& s, const http::Request& r, http::ResponseWriter& w) {
  if (r.method() != "DELETE") return writeError(w, "DELETE only", 405);
  std::string name = strings::TrimPrefix(r.path(), "/api/terminal/sessions/");
  if (name.empty()) return writeError(w, "name required", 400);
  bool found = false;
  auto st = s.UpdateConfig([&](config::OrvexConfig& cfg) -> Status {
    auto& list = cfg.Terminal.SSH;
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (it->Name == name) {
        list.erase(it);
        found = true;
        return Ok();
      }
    }
    return Error("not found");
  });
  if (!found) return writeError(w, "not found", 404);
  if (!st) return writeError(w, st.error().message(), 500);
  writeJSON(w, json::Json{{"status", "ok"}});
}

// One-shot run

namespace {

struct terminalRequest {
  std::string Command;
  std::string Cwd;
};
constexpr auto OrvexFields(const terminalRequest*) {
  using namespace orvex::rec;
  using T = terminalRequest;
  return std::make_tuple(field("command", &T::Command), field("cwd", &T::Cwd));
}

struct termResult {
  std::string Output;
  std::string Error;
};
constexpr auto OrvexFields(const termResult*) {
  using namespace orvex::rec;
  using T = termResult;
  return std::make_tuple(field("output", &T::Output), field("error", &T::Error, kOmitEmpty));
}

}  // namespace

void handleTerminal(Server&, const http::Request& r, http::ResponseWriter& w) {
  if (r.method() != "POST") return writeError(w, "POST only", 405);
  auto req = json::Decode<terminalRequest>(r.body());
  if (!req) return writeError(w, req.error().message(), 400);
  if (req->Command.empty()) return writeError(w, "no command", 400);
  process::Options o;
  o.argv = {platform::detectShell(), "-c", req->Command};
  o.cwd = req->Cwd;
  o.capture = process::Capture::Combined;
  o.timeout = terminal::kTerminalRunLimit;
  termResult res;
  auto run = process::Run(o);
  if (!run) {
    res.Error = run.error().message();
  } else {
    res.Output = run->out;
    if (auto e = process::ExitError(*run)) res.Error = e->message();
  }
  writeJSON(w, json::ToJson(res));
}

}  // namespace orvex::api
