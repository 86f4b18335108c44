// The terminal: its WebSocket, the saved SSH connections and the one-shot run.
#include "api/handlers.h"
#include "api/requests.h"
#include "api/server.h"
#include "base/strings.h"
#include "config/editor.h"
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
  const config::TerminalConfig t = s.ConfigSnapshot().Terminal;
  if (t.DetachedGraceSeconds > 0) options.detached_grace = std::chrono::seconds(t.DetachedGraceSeconds);
  if (t.DetachedOutputBytes > 0) options.detached_output = static_cast<size_t>(t.DetachedOutputBytes);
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
    // The live record, as /api/ssh/connections shows it.
    s.RefreshConfig();
    config::OrvexConfig cfg = s.ConfigEditor().Masked();
    return writeJSON(w, Fields{{"ssh", json::ToJson(cfg.Terminal.SSH)},
                               {"system", json::ToJson(terminal::detectSystemTerminals())}});
  }
  auto req = decodeBody<config::SSHConnection>(r, w);
  if (!req) return;
  auto saved = s.ConfigEditor().SaveSSH(std::move(*req), config::SSHPlacement::kReplaceSameName);
  if (!saved) return writeError(w, saved.error());
  writeJSON(w, json::Json{{"status", "ok"}});
}

void handleTerminalSessionsDelete(Server& s, const http::Request& r, http::ResponseWriter& w) {
  std::string name = strings::TrimPrefix(r.path(), "/api/terminal/sessions/");
  if (name.empty()) return writeError(w, Invalid("name required"));
  auto removed = s.ConfigEditor().RemoveSSH(name);
  if (!removed) return writeError(w, removed.error());
  if (*removed == 0) return writeError(w, NotFound("not found"));
  writeJSON(w, json::Json{{"status", "ok"}});
}

// One-shot run

void handleTerminal(Server&, const http::Request& r, http::ResponseWriter& w) {
  auto req = decodeBody<terminalRequest>(r, w);
  if (!req) return;
  if (req->Command.empty()) return writeError(w, Invalid("no command"));
  auto run = terminal::RunOneShot(req->Command, req->Cwd);
  if (!run) return writeError(w, run.error());
  writeJSON(w, *run);
}

}  // namespace orvex::api
