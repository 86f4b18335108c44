#include "settings/settings.h"

#include <algorithm>

#include "base/httpclient.h"
#include "base/strings.h"
#include "orchestrator/orchestrator.h"

namespace orvex::settings {

// ---- preferences and profile ----

void ApplyPreferences(config::Profile& profile, const PreferencesChange& change) {
  // Since empty means "keep", a stored preference cannot be cleared this way.
  if (!change.Language.empty()) profile.Preferences.Language = change.Language;
  if (!change.KeyboardLayout.empty()) profile.Preferences.KeyboardLayout = change.KeyboardLayout;
}

// Merging {"a":{"y":3}} into {"a":{"x":1,"y":2}} gives {"a":{"x":1,"y":3}}. Arrays are replaced
// whole, and a null is stored as a value rather than removing the key.
void DeepMerge(json::Json& target, const json::Json& source) {
  for (auto it = source.begin(); it != source.end(); ++it) {
    auto at = target.find(it.key());
    if (at != target.end() && at->is_object() && it->is_object()) {
      DeepMerge(*at, *it);
    } else {
      target[it.key()] = *it;
    }
  }
}

Status MergeProfile(config::Profile& profile, const json::Json& patch) {
  json::Json merged = json::detail::Convert<json::Json>(json::ToJson(profile));
  DeepMerge(merged, patch);
  config::Profile next;
  ORVEX_CHECK(json::FromJson(merged, next));
  // The JSON form has no unknown keys: the file's stay as they were.
  next.unknown_ = std::move(profile.unknown_);
  next.Preferences.unknown_ = std::move(profile.Preferences.unknown_);
  profile = std::move(next);
  return Ok();
}

// ---- providers ----

namespace {

// The pointer leads into cfg and holds only while the provider list is unchanged.
const config::AIProvider* findProvider(const config::OrvexConfig& cfg, std::string_view name) {
  for (const auto& p : cfg.AI.Providers) {
    if (p.Name == name) return &p;
  }
  return nullptr;
}

std::string defaultBase(std::string_view name, const ProviderBases& bases) {
  if (name == "mimo") return bases.MiMo;
  if (name == "openai") return bases.OpenAI;
  if (name == "anthropic") {
    return bases.Anthropic.empty() ? orchestrator::kAnthropicBaseURL : bases.Anthropic;
  }
  return bases.MiniMax;  // minimax, zai and any other name
}

constexpr size_t kMaxProviderAnswer = 1 << 20;

}  // namespace

Status ValidateProvider(const config::OrvexConfig& cfg, config::ProviderChange req,
                        const ProviderBases& bases) {
  if (req.APIKey.empty()) return Invalid("api_key required");
  const config::AIProvider* stored = findProvider(cfg, req.Name);
  if (req.APIKey == config::kMasked && stored != nullptr) req.APIKey = stored->APIKey;
  if (req.APIKey.empty() || req.APIKey == config::kMasked) return Invalid("api_key required");
  if (req.BaseURL.empty() && stored != nullptr) req.BaseURL = stored->BaseURL;
  if (req.BaseURL.empty()) req.BaseURL = defaultBase(req.Name, bases);
  if (req.Model.empty() && stored != nullptr) req.Model = stored->Model;
  if (req.Model.empty()) req.Model = "MiniMax-M2.7";
  ORVEX_CHECK(config::CheckBaseURL(req.BaseURL));
  // A line feed in any of them would start a header or a field of its own.
  ORVEX_CHECK(config::CheckPlainText("api_key", req.APIKey));
  ORVEX_CHECK(config::CheckPlainText("base_url", req.BaseURL));
  ORVEX_CHECK(config::CheckPlainText("model", req.Model));

  std::string base = req.BaseURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  json::Json body = {{"max_tokens", 5},
                     {"messages", json::Json::array({{{"content", "Hi"}, {"role", "user"}}})},
                     {"model", req.Model},
                     {"stream", false}};
  httpclient::Request call{
      .method = "POST",
      .url = base + "/chat/completions",
      .headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + req.APIKey}},
      .body = json::Encode(body),
      .timeout = bases.Timeout,
      // The key goes to the address given and nowhere else.
      .follow_redirects = false,
      .max_body_bytes = kMaxProviderAnswer,
      .truncate_body = true,
  };
  auto res = httpclient::Do(call);
  if (!res) return Error(ErrorKind::kUpstream, "connection failed: " + res.error().message());
  if (res->status == 200) return Ok();
  if (res->status == 401 || res->status == 403) {
    return Error(ErrorKind::kUnauthorized, "invalid_api_key");
  }
  return Error(ErrorKind::kUpstream, "api_error: " + res->body);
}

// ---- terminal ----

void ApplyTerminalSettings(config::TerminalConfig& terminal,
                           const TerminalSettingsChange& change) {
  // Out-of-range sizes are ignored, not clamped: 73 keeps the old size, as does 0, the value of an
  // absent field.
  if (change.FontSize >= 1 && change.FontSize <= kMaxFontSize) terminal.FontSize = change.FontSize;
  if (!change.FontFamily.empty()) terminal.FontFamily = change.FontFamily;
  if (!change.Theme.empty()) terminal.Theme = change.Theme;
}

const config::TerminalTheme& ThemeFor(std::string_view key) {
  const auto& themes = config::TerminalThemes();
  auto it = themes.find(std::string(key));
  // The table must hold a "default" entry, since at() throws without one.
  return it != themes.end() ? it->second : themes.at("default");
}

// ---- SSH ----

void FillSSHPassword(const config::OrvexConfig& cfg, SSHTestRequest& req) {
  if (req.Password != config::kMasked) return;
  req.Password.clear();
  int64_t port = req.Port == 0 ? 22 : req.Port;
  for (const auto& c : cfg.Terminal.SSH) {
    // A saved password goes only to the host, user and port it was saved for.
    bool same = (req.Name.empty() || c.Name == req.Name) && c.Host == req.Host &&
                c.User == req.User && (c.Port == 0 ? 22 : c.Port) == port;
    if (same) {
      req.Password = c.Password;
      return;
    }
  }
}

}  // namespace orvex::settings
