// The settings screen: preferences, profile, providers and their key check, terminal look,
// Starship prompt, reset, saved SSH connections and their test.
#include "api/handlers.h"
#include "api/server.h"
#include "base/strings.h"
#include "config/editor.h"
#include "settings/settings.h"

namespace orvex::api {

namespace {

void writeOk(http::ResponseWriter& w) { writeJSON(w, json::Json{{"status", "ok"}}); }

// ---- versions: ETag on the reads, If-Match on the saves ----
//
// A console window sends back the version its form was based on; a save over a record that
// another window (or the assistant, or an edit of config.yaml) changed since is refused with
// 409 "changed elsewhere" instead of silently undoing that change. A save without If-Match
// is made as before.

// The versions named by If-Match: none for "*" or no header (any version will do). Weak tags
// never match (the comparison is strong). A header that is not a list of entity tags is
// kInvalid.
Result<std::vector<std::string>> basedOn(const http::Request& r) {
  std::vector<std::string> out;
  const auto values = r.headers().Values("If-Match");
  if (values.empty()) return out;
  auto malformed = [] { return Invalid("malformed If-Match header: expected \"<version>\" or *"); };
  auto trim = [](std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
  };
  for (const auto& value : values) {
    std::string_view rest = trim(value);
    if (rest == "*") return std::vector<std::string>{};
    if (rest.empty()) return malformed();
    while (!rest.empty()) {
      bool weak = strings::HasPrefix(rest, "W/");
      if (weak) rest.remove_prefix(2);
      if (rest.size() < 2 || rest.front() != '"') return malformed();
      auto close = rest.find('"', 1);
      if (close == std::string_view::npos) return malformed();
      std::string tag(rest.substr(1, close - 1));
      out.push_back(weak ? "W/" + tag : tag);
      rest = trim(rest.substr(close + 1));
      if (rest.empty()) break;
      if (rest.front() != ',') return malformed();
      rest = trim(rest.substr(1));
      if (rest.empty()) return malformed();
    }
  }
  return out;
}

void setVersion(http::ResponseWriter& w, const std::string& version) {
  if (!version.empty()) w.SetHeader("ETag", "\"" + version + "\"");
}

// Only the MiniMax address gets "/v1" added: a base of X is asked as X/v1, while the other three
// are passed on as configured. A configured MiniMaxAPI therefore has to leave that suffix out.
settings::ProviderBases basesOf(const OutsideEndpoints& e) {
  return {.MiniMax = e.MiniMaxAPI + "/v1",
          .MiMo = e.MiMoBaseURL,
          .OpenAI = e.OpenAIBaseURL,
          .Anthropic = e.AnthropicBaseURL,
          .Timeout = e.ValidateTimeout};
}

}  // namespace

void handleUpdatePreferences(Server& s, const http::Request& r, http::ResponseWriter& w) {
  auto versions = basedOn(r);
  if (!versions) return writeError(w, versions.error());
  auto req = decodeBody<settings::PreferencesChange>(r, w);
  if (!req) return;
  auto st = s.ConfigEditor().UpdateIf(*versions, [&](config::OrvexConfig& cfg) {
    settings::ApplyPreferences(cfg.Profile, *req);
    return Ok();
  });
  if (!st) return writeError(w, st.error());
  setVersion(w, *st);
  writeOk(w);
}

void handleSaveProfile(Server& s, const http::Request& r, http::ResponseWriter& w) {
  auto versions = basedOn(r);
  if (!versions) return writeError(w, versions.error());
  auto patch = json::Parse(r.body());
  if (!patch) return writeError(w, patch.error().As(ErrorKind::kInvalid));
  if (!patch->is_object()) return writeError(w, Invalid("profile must be a JSON object"));
  auto st = s.ConfigEditor().UpdateIf(*versions, [&](config::OrvexConfig& cfg) {
    return settings::MergeProfile(cfg.Profile, *patch);
  });
  if (!st) return writeError(w, st.error());
  setVersion(w, *st);
  writeOk(w);
}

void handleSaveProvider(Server& s, const http::Request& r, http::ResponseWriter& w) {
  auto versions = basedOn(r);
  if (!versions) return writeError(w, versions.error());
  auto req = decodeBody<config::ProviderChange>(r, w);
  if (!req) return;
  auto st = s.ConfigEditor().SaveProviderIf(*versions, *req);
  if (!st) return writeError(w, st.error());
  setVersion(w, *st);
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
  auto versions = basedOn(r);
  if (!versions) return writeError(w, versions.error());
  auto req = decodeBody<settings::TerminalSettingsChange>(r, w);
  if (!req) return;
  std::string theme;
  auto st = s.ConfigEditor().UpdateIf(*versions, [&](config::OrvexConfig& cfg) {
    settings::ApplyTerminalSettings(cfg.Terminal, *req);
    theme = cfg.Terminal.Theme;
    return Ok();
  });
  if (!st) return writeError(w, st.error());
  setVersion(w, *st);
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
  auto versions = basedOn(r);
  if (!versions) return writeError(w, versions.error());
  auto req = decodeBody<starshipRequest>(r, w);
  if (!req) return;
  // A stale version is told before the prompt files are written.
  if (!versions->empty()) {
    s.RefreshConfig();
    std::string now = s.ConfigEditor().Version();
    if (std::find(versions->begin(), versions->end(), now) == versions->end()) {
      return writeError(w, Conflict(std::string(config::kChangedElsewhere)));
    }
  }
  std::string theme = req->Theme;
  if (theme.empty()) theme = s.ConfigSnapshot().Terminal.PromptTheme;
  auto path = settings::ApplyStarshipTheme(theme);
  if (!path) return writeError(w, path.error());
  // The prompt files are written whatever becomes of the record's save.
  auto saved = s.ConfigEditor().UpdateIf(*versions, [&](config::OrvexConfig& cfg) {
    cfg.Terminal.PromptTheme = theme;
    return Ok();
  });
  if (saved) setVersion(w, *saved);
  writeJSON(w, json::Json{{"status", "ok"}, {"config", *path}});
}

void handleResetConfig(Server& s, const http::Request& r, http::ResponseWriter& w) {
  auto versions = basedOn(r);
  if (!versions) return writeError(w, versions.error());
  // The defaults replace config.yaml in one write, so that a failed save leaves the old file.
  auto st = s.ConfigEditor().UpdateIf(*versions, [](config::OrvexConfig& cfg) {
    cfg = config::Default();
    return Ok();
  });
  if (!st) return writeError(w, st.error());
  setVersion(w, *st);
  writeOk(w);
}

void handleSSHConnections(Server& s, const http::Request&, http::ResponseWriter& w) {
  // The live record, read again first when the file changed under it.
  s.RefreshConfig();
  std::string version;
  auto ssh = s.ConfigEditor().Masked(&version).Terminal.SSH;
  setVersion(w, version);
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
