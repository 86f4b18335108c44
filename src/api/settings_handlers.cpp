// The settings screen: preferences, profile, providers and their key check, terminal look,
// Starship prompt, reset, saved SSH connections and their test.
#include "api/handlers.h"
#include "api/server.h"
#include "settings/settings.h"

namespace orvex::api {

namespace {

// Answers a failed change: "no config" is 404, any other failure of the change or the save
// is 500 with its text.
void writeChangeError(http::ResponseWriter& w, const Error& err) {
  // The match is on the exact text, so rewording the "no config" error where it is made would turn
  // this 404 into a 500.
  if (err.message() == "no config") return writeError(w, "no config", 404);
  writeError(w, err.message(), 500);
}

void writeOk(http::ResponseWriter& w) { writeJSON(w, json::Json{{"status", "ok"}}); }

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
  auto req = decodeBody<settings::PreferencesChange>(r, w);
  if (!req) return;
  // The change is made on the record that UpdateConfig hands in. A snapshot would not do, since it
  // is a copy and the change to it would be lost.
  auto st = s.UpdateConfig([&](config::OrvexConfig& cfg) {
    settings::ApplyPreferences(cfg.Profile, *req);
    return Ok();
  });
  if (!st) return writeChangeError(w, st.error());
  writeOk(w);
}

void handleSaveProfile(Server& s, const http::Request& r, http::ResponseWriter& w) {
  // The body is kept as raw JSON rather than decoded into a struct, so MergeProfile can tell the
  // keys the client sent from those it left out.
  auto patch = json::Parse(r.body());
  if (!patch) return writeError(w, patch.error().message(), 400);
  // Valid JSON can still be null, a number or an array: [1] parses, but is refused here with 400
  // before the config is touched.
  if (!patch->is_object()) {
    return writeError(w, "profile must be a JSON object", 400);
  }
  auto st = s.UpdateConfig([&](config::OrvexConfig& cfg) {
    return settings::MergeProfile(cfg.Profile, *patch);
  });
  if (!st) return writeChangeError(w, st.error());
  writeOk(w);
}

void handleSaveProvider(Server& s, const http::Request& r, http::ResponseWriter& w) {
  auto req = decodeBody<settings::ProviderChange>(r, w);
  if (!req) return;
  if (req->Name.empty()) return writeError(w, "name required", 400);
  // An empty BaseURL skips the check, so a change may leave the address out. A filled one is
  // checked before the update begins.
  if (!req->BaseURL.empty()) {
    if (auto ok = settings::CheckBaseURL(req->BaseURL); !ok) {
      return writeError(w, ok.error().message(), 400);
    }
  }
  // Starts true so that an update which fails before the lambda runs is not taken for a missing
  // provider; that failure goes on to writeChangeError.
  bool found = true;
  auto st = s.UpdateConfig([&](config::OrvexConfig& cfg) -> Status {
    found = settings::ApplyProvider(cfg, *req);
    if (!found) return Error("provider not found");
    return Ok();
  });
  // Tested before st, because a missing provider also makes the lambda fail, and writeChangeError
  // would answer that with 500 instead of 404.
  if (!found) return writeError(w, "provider not found", 404);
  if (!st) return writeChangeError(w, st.error());
  writeOk(w);
}

void handleValidateProvider(Server& s, const http::Request& r, http::ResponseWriter& w) {
  auto req = decodeBody<settings::ProviderChange>(r, w);
  if (!req) return;
  // The provider is asked outside any lock, from a copy of the record.
  auto outcome = settings::ValidateProvider(s.ConfigSnapshot(), std::move(*req),
                                            basesOf(s.Endpoints()));
  // The outcome carries its own HTTP status, and anything but 200 is passed on to the client
  // together with its error text.
  if (outcome.status != 200) return writeError(w, outcome.error, outcome.status);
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
    // Copied out of the changed record, not the request, so the answer describes the theme as it
    // stands after the change without a second read of the config.
    theme = cfg.Terminal.Theme;
    return Ok();
  });
  if (!st) return writeChangeError(w, st.error());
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
  // An empty theme in the request means the saved one. The same value is written back below, so
  // the record and the prompt files name the same theme.
  if (theme.empty()) theme = s.ConfigSnapshot().Terminal.PromptTheme;
  auto path = settings::ApplyStarshipTheme(theme);
  // A failure here returns before the update, which leaves the saved PromptTheme as it was.
  if (!path) return writeError(w, path.error().message(), 500);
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
  if (!st) return writeChangeError(w, st.error());
  writeOk(w);
}

void handleSSHConnections(Server&, const http::Request&, http::ResponseWriter& w) {
  // The file as it stands: the assistant's tools add and remove connections there.
  auto cfg = config::Load();
  if (!cfg) return writeError(w, cfg.error().message(), 500);
  writeJSON(w, Fields{{"connections", settings::MaskedConnections(cfg->Terminal.SSH)}});
}

void handleSSHTest(Server& s, const http::Request& r, http::ResponseWriter& w) {
  auto req = decodeBody<settings::SSHTestRequest>(r, w);
  if (!req) return;
  // A missing password is not refused, because the next step consults the saved config for it.
  if (req->Host.empty() || req->User.empty()) {
    return writeError(w, "host and user are required", 400);
  }
  // Works on req in place, so it has to run before TestSSH reads the same request.
  settings::FillSSHPassword(s.ConfigSnapshot(), *req);
  auto res = settings::TestSSH(*req, s.Endpoints().SSHTestTimeout);
  // An error from TestSSH is answered 400; a result is sent with its own fields, whatever it
  // reports.
  if (!res) return writeError(w, res.error().message(), 400);
  writeJSON(w, *res);
}

}  // namespace orvex::api
