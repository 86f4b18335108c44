// Changes to the configuration record asked for by the console (preferences, profile,
// terminal; providers and SSH connections are config::Editor's), the check of a provider key,
// the Starship prompt files and the test of an SSH connection.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "config/config.h"
#include "config/editor.h"
#include "terminal/command.h"

namespace orvex::settings {

// ---- preferences and profile ----

struct PreferencesChange {
  std::string Language;
  std::string KeyboardLayout;
};
constexpr auto OrvexFields(const PreferencesChange*) {
  using namespace orvex::rec;
  using P = PreferencesChange;
  return std::make_tuple(field("language", &P::Language),
                         field("keyboard_layout", &P::KeyboardLayout));
}
// Non-empty values replace the stored ones.
void ApplyPreferences(config::Profile& profile, const PreferencesChange& change);

// Merges source into target: objects present on both sides are merged key by key, any other
// value of source replaces the target's.
void DeepMerge(json::Json& target, const json::Json& source);

// Merges the JSON object patch into the profile (keys the profile lacks are ignored). A value
// of the wrong type is an error and leaves the profile unchanged.
Status MergeProfile(config::Profile& profile, const json::Json& patch);

// ---- providers ----

// Default API bases by provider name for the key check.
struct ProviderBases {
  std::string MiniMax = config::kMiniMaxBaseURL;
  std::string MiMo = config::kMiMoBaseURL;
  std::string OpenAI = config::kOpenAIBaseURL;
  std::string Anthropic;  // empty: the orchestrator's
  std::chrono::milliseconds Timeout = std::chrono::seconds(15);
};

// Sends one small chat request with the key; Ok when the provider takes it. A masked key and
// empty fields are filled from the stored provider of the same name (cfg), then from the
// defaults by name. Nothing is stored. Failures: no key, a bad base, or a key, base or model
// with control characters (kInvalid), the key
// refused, "invalid_api_key" (kUnauthorized), the provider unreachable, "connection failed:
// ..." or any other answer, "api_error: <its body>" (kUpstream).
Status ValidateProvider(const config::OrvexConfig& cfg, config::ProviderChange req,
                        const ProviderBases& bases);

// ---- terminal ----

struct TerminalSettingsChange {
  int64_t FontSize = 0;
  std::string FontFamily;
  std::string Theme;
};
constexpr auto OrvexFields(const TerminalSettingsChange*) {
  using namespace orvex::rec;
  using T = TerminalSettingsChange;
  return std::make_tuple(field("font_size", &T::FontSize), field("font_family", &T::FontFamily),
                         field("theme", &T::Theme));
}

inline constexpr int64_t kMaxFontSize = 72;

// A font size from 1 to kMaxFontSize and non-empty texts replace the stored values.
void ApplyTerminalSettings(config::TerminalConfig& terminal, const TerminalSettingsChange& change);

// The colour theme of that key, or the "default" one when the table has none.
const config::TerminalTheme& ThemeFor(std::string_view key);

// ---- Starship ----

// The starship.toml text for a prompt theme: "charm", "zerotwo" or the plain preset.
std::string StarshipPreset(std::string_view theme);

// Writes the preset to <config dir>/starship/starship.toml (0644) and makes the existing
// ~/.bashrc and ~/.zshrc export STARSHIP_CONFIG, unless they already mention it. Write
// failures are left aside; returns the file's path. A theme name with control characters
// (kInvalid) or longer than config::kMaxNameText (kTooLarge) is refused: it is stored as the
// prompt theme.
Result<std::string> ApplyStarshipTheme(std::string_view theme);

// At start-up: when starship is not on PATH, install runs it (absent or failing: nothing
// more is done); then the preset of promptTheme is written. True when the files were
// written.
bool InitStarship(std::string_view promptTheme, const std::function<bool()>& install);

// ---- SSH ----

// The body of /api/ssh/test has the fields of a terminal's ssh first frame.
using SSHTestRequest = terminal::sshSettings;

struct SSHTestResult {
  bool Success = false;
  std::string Message;
};
constexpr auto OrvexFields(const SSHTestResult*) {
  using namespace orvex::rec;
  return std::make_tuple(field("message", &SSHTestResult::Message),
                         field("success", &SSHTestResult::Success));
}

// Replaces a masked password by the one saved for the connection of the same user, host and
// port (and name, when one is given); by nothing when there is none.
void FillSSHPassword(const config::OrvexConfig& cfg, SSHTestRequest& req);

// Logs in with ssh (through sshpass when a password is given) and runs `true`, within
// timeout. An error only for settings that cannot make an ssh command line (host or user
// that looks like an option, a key path with control characters, port out of range);
// failures to connect are in the result.
Result<SSHTestResult> TestSSH(const SSHTestRequest& req, std::chrono::milliseconds timeout);

}  // namespace orvex::settings
