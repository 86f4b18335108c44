// The settings screen: preferences, profile, providers and their key check, terminal look,
// Starship prompt, reset, saved SSH connections and their test.
#include "api/handlers.h"
#include "api/server.h"
#include "config/editor.h"
#include "settings/settings.h"

namespace orvex::api {

namespace {

void writeOk(http::ResponseWriter& w) { writeJSON(w, json::Json{{"status", "ok"}}); }

settings::ProviderBases basesOf(const OutsideEndpoints& e) {
  return {.MiniMax = e.MiniMaxAPI + "/v1",
          .MiMo = e.MiMoBaseURL,
          .OpenAI = e.OpenAIBaseURL,
          .Anthropic = e.AnthropicBaseURL,
          .Timeout = e.ValidateTimeout};
}

}  // namespace

void handleUpdatePreferences(Server& s, const http::Request& r, http::ResponseWriter& w) {
  auto req = decodeBody<settings::PreferencesChange>(r, w);
  if (!req) return;
  auto st = s.UpdateConfig([&](config::OrvexConfig& cfg) {
    settings::ApplyPreferences(cfg.Profile, *req);
    return Ok();
  });
  if (!st) return writeError(w, st.error());
  writeOk(w);
}

void handleSaveProfile(Server& s, const http::Request& r, http::ResponseWriter& w) {
  auto patch = json::Parse(r.body());
  if (!patch) return writeError(w, patch.error().As(ErrorKind::kInvalid));
  if (!patch->is_object()) return writeError(w, Invalid("profile must be a JSON object"));
  auto st = s.UpdateConfig([&](config::OrvexConfig& cfg) {
    return settings::MergeProfile(cfg.Profile, *patch);
  });
  if (!st) return writeError(w, st.error());
  writeOk(w);
}

void handleSaveProvider(Server& s, const http::Request& r, http::ResponseWriter& w) {
  auto req = decodeBody<config::ProviderChange>(r, w);
  if (!req) return;
  auto st = s.ConfigEditor().SaveProvider(*req);
  if (!st) return writeError(w, st.error());
  writeOk(w);
}

void handleValidateProvider(Server& s, const http::Request& r, http::ResponseWriter& w) {
  auto req = decodeBody<config::ProviderChange>(r, w);
  if (!req) return;
  // The provider is asked outside any lock, from a copy of the record.
  auto st = settings::ValidateProvider(s.ConfigSnapshot(), std::move(*req),
                                       basesOf(s.Endpoints()));
  if (!st) return writeError(w, st.error());
  writeJSON(w, json::Json{{"status", "valid"}});
}

void handleGetTerminalThemes(Server&, const http::Request&, http::ResponseWriter& w) {
  json::Json list = json::Json::array();
  for (const auto& [id, theme] : config::TerminalThemes()) {
    list.push_back(json::Json{{"id", id}, {"name", theme.Name}});
  }
  writeJSON(w, json::Json{{"themes", list}});
}

void handleSaveTerminalSettings(Server& s, const http::Request& r, http::ResponseWriter& w) {
  auto req = decodeBody<settings::TerminalSettingsChange>(r, w);
  if (!req) return;
  std::string theme;
  auto st = s.UpdateConfig([&](config::OrvexConfig& cfg) {
    settings::ApplyTerminalSettings(cfg.Terminal, *req);
    theme = cfg.Terminal.Theme;
    return Ok();
  });
  if (!st) return writeError(w, st.error());
  writeJSON(w, Fields{{"status", "ok"}, {"theme", json::ToJson(settings::ThemeFor(theme))}});
}

namespace {

struct starshipRequest {
  std::string Theme;
};
constexpr auto OrvexFields(const starshipRequest*) {
  using namespace orvex::rec;
  return std::make_tuple(field("theme", &starshipRequest::Theme));
}

}  // namespace

void handleApplyStarshipTheme(Server& s, const http::Request& r, http::ResponseWriter& w) {
  auto req = decodeBody<starshipRequest>(r, w);
  if (!req) return;
  std::string theme = req->Theme;
  if (theme.empty()) theme = s.ConfigSnapshot().Terminal.PromptTheme;
  auto path = settings::ApplyStarshipTheme(theme);
  if (!path) return writeError(w, path.error());
  // The prompt files are written whatever becomes of the record's save.
  (void)s.UpdateConfig([&](config::OrvexConfig& cfg) {
    cfg.Terminal.PromptTheme = theme;
    return Ok();
  });
  writeJSON(w, json::Json{{"status", "ok"}, {"config", *path}});
}

void handleResetConfig(Server& s, const http::Request&, http::ResponseWriter& w) {
  // The defaults replace config.yaml in one write, so that a failed save leaves the old file.
  auto st = s.UpdateConfig([](config::OrvexConfig& cfg) {
    cfg = config::Default();
    return Ok();
  });
  if (!st) return writeError(w, st.error());
  writeOk(w);
}

void handleSSHConnections(Server& s, const http::Request&, http::ResponseWriter& w) {
  // The live record, read again first when the file changed under it.
  s.RefreshConfig();
  auto ssh = s.ConfigEditor().Masked().Terminal.SSH;
  writeJSON(w, Fields{{"connections", ssh.empty() ? json::OJson(nullptr) : json::ToJson(ssh)}});
}

void handleSSHTest(Server& s, const http::Request& r, http::ResponseWriter& w) {
  auto req = decodeBody<settings::SSHTestRequest>(r, w);
  if (!req) return;
  if (req->Host.empty() || req->User.empty()) {
    return writeError(w, Invalid("host and user are required"));
  }
  settings::FillSSHPassword(s.ConfigSnapshot(), *req);
  auto res = settings::TestSSH(*req, s.Endpoints().SSHTestTimeout);
  if (!res) return writeError(w, res.error());
  writeJSON(w, *res);
}

}  // namespace orvex::api
