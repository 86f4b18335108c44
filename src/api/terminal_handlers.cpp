// The terminal: its WebSocket, the saved SSH connections and the one-shot run.
#include "api/handlers.h"
#include "api/requests.h"
#include "api/server.h"
#include "base/strings.h"
#include "settings/settings.h"
#include "terminal/oneshot.h"
#include "terminal/relay.h"
#include "terminal/session.h"

namespace orvex::api {

void handleTerminalWS(Server& s, const http::Request& r, http::ResponseWriter& w) {
  terminal::TerminalWSOptions options;
  // Only the console's own page (or a listed one) may open a shell: any other page the
  // user's browser shows could otherwise type into it.
  options.check_origin = [&s](const http::Request& req) { return s.CheckOrigin(req); };
  terminal::serveTerminalWS(
      r, w,
      [&s](terminal::sshSettings ssh) {
        settings::FillSSHPassword(s.ConfigSnapshot(), ssh);
        return ssh.Password;
      },
      options);
}

// Saved connections

void handleTerminalSessions(Server& s, const http::Request& r, http::ResponseWriter& w) {
  if (r.method() == "GET") {
    config::OrvexConfig cfg = s.ConfigSnapshot();
    for (auto& c : cfg.Terminal.SSH) {
      if (!c.Password.empty()) c.Password = "***";
    }
    return writeJSON(w, Fields{{"ssh", json::ToJson(cfg.Terminal.SSH)},
                               {"system", json::ToJson(terminal::detectSystemTerminals())}});
  }
  auto req = decodeBody<config::SSHConnection>(r, w);
  if (!req) return;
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

void handleTerminal(Server&, const http::Request& r, http::ResponseWriter& w) {
  auto req = decodeBody<terminalRequest>(r, w);
  if (!req) return;
  if (req->Command.empty()) return writeError(w, "no command", 400);
  auto run = terminal::RunOneShot(req->Command, req->Cwd);
  if (!run) return writeError(w, run.error().message(), 429);
  writeJSON(w, *run);
}

}  // namespace orvex::api
