// The configuration record, its file config.yaml, the defaults, the built-in
// providers, the terminal themes and the directory of the system's own files.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "permissions/permissions.h"

namespace orvex::config {

// Public API bases of the built-in providers.
inline constexpr const char* kMiniMaxBaseURL = "https://api.minimax.io/v1";
inline constexpr const char* kMiMoBaseURL = "https://token-plan-sgp.xiaomimimo.com/v1";
inline constexpr const char* kOpenAIBaseURL = "https://api.openai.com/v1";
inline constexpr const char* kOllamaBaseURL = "http://127.0.0.1:11434/api";

// The keys of one mapping of config.yaml that its record does not know (a user's own, or a
// newer version's), in file order: read by Load, written back by Save after the known keys.
// Not part of the JSON form; null when there are none.
using UnknownKeys = json::OJson;

// The text that stands for a stored key or password wherever one is shown; sent back in a
// change, it keeps the stored value.
inline constexpr std::string_view kMasked = "***";

struct Preferences {
  std::string Editor;
  std::string Shell;
  std::string Theme;
  std::string DefaultAI;
  bool AutoUpdate = false;
  bool CheckOnStart = false;
  std::string Language;
  std::string KeyboardLayout;
  UnknownKeys unknown_;
  bool operator==(const Preferences&) const = default;
};
constexpr auto OrvexFields(const Preferences*) {
  using namespace orvex::rec;
  using P = Preferences;
  return std::make_tuple(field("editor", &P::Editor), field("shell", &P::Shell),
                         field("theme", &P::Theme), field("default_ai", &P::DefaultAI),
                         field("auto_update", &P::AutoUpdate),
                         field("check_on_start", &P::CheckOnStart),
                         field("language", &P::Language),
                         field("keyboard_layout", &P::KeyboardLayout));
}

struct Profile {
  std::string Name;
  std::string Pseudo;
  std::string Email;
  std::vector<std::string> Languages;
  config::Preferences Preferences;
  UnknownKeys unknown_;
  bool operator==(const Profile&) const = default;
};
constexpr auto OrvexFields(const Profile*) {
  using namespace orvex::rec;
  return std::make_tuple(field("name", &Profile::Name), field("pseudo", &Profile::Pseudo),
                         field("email", &Profile::Email), field("languages", &Profile::Languages),
                         field("preferences", &Profile::Preferences));
}

struct AIProvider {
  std::string Name;
  std::string APIKey;
  std::string BaseURL;
  std::string Model;
  bool Active = false;
  UnknownKeys unknown_;
  bool operator==(const AIProvider&) const = default;
};
constexpr auto OrvexFields(const AIProvider*) {
  using namespace orvex::rec;
  return std::make_tuple(field("name", &AIProvider::Name),
                         field("api_key", &AIProvider::APIKey, kOmitEmpty),
                         field("base_url", &AIProvider::BaseURL, kOmitEmpty),
                         field("model", &AIProvider::Model), field("active", &AIProvider::Active));
}

struct AIConfig {
  std::vector<AIProvider> Providers;
  // Whether the streaming chat turns read the provider's answer as it is written; absent
  // means true, and stays absent so that the file keeps its form.
  std::optional<bool> Stream;
  UnknownKeys unknown_;
  bool operator==(const AIConfig&) const = default;
  bool StreamAnswers() const { return Stream.value_or(true); }
};
constexpr auto OrvexFields(const AIConfig*) {
  using namespace orvex::rec;
  return std::make_tuple(field("providers", &AIConfig::Providers),
                         field("stream", &AIConfig::Stream, kOmitEmpty));
}

struct ToolConfig {
  std::string Name;
  bool Installed = false;
  std::string Version;
  bool AutoUpdate = false;
  UnknownKeys unknown_;
  bool operator==(const ToolConfig&) const = default;
};
constexpr auto OrvexFields(const ToolConfig*) {
  using namespace orvex::rec;
  return std::make_tuple(field("name", &ToolConfig::Name),
                         field("installed", &ToolConfig::Installed),
                         field("version", &ToolConfig::Version),
                         field("auto_update", &ToolConfig::AutoUpdate));
}

struct BMADConfig {
  bool Installed = false;
  std::string Version;
  bool Global = false;
  UnknownKeys unknown_;
  bool operator==(const BMADConfig&) const = default;
};
constexpr auto OrvexFields(const BMADConfig*) {
  using namespace orvex::rec;
  return std::make_tuple(field("installed", &BMADConfig::Installed),
                         field("version", &BMADConfig::Version),
                         field("global", &BMADConfig::Global));
}

struct SSHConnection {
  std::string Name;
  std::string Host;
  int64_t Port = 0;
  std::string User;
  std::string Password;
  std::string KeyPath;
  UnknownKeys unknown_;
  bool operator==(const SSHConnection&) const = default;
};
constexpr auto OrvexFields(const SSHConnection*) {
  using namespace orvex::rec;
  using S = SSHConnection;
  return std::make_tuple(field("name", &S::Name), field("host", &S::Host),
                         field("port", &S::Port), field("user", &S::User),
                         field("password", &S::Password, kOmitEmpty),
                         field("key_path", &S::KeyPath, kOmitEmpty));
}

struct TerminalConfig {
  bool CustomPrompt = false;
  std::string PromptTheme;
  std::vector<SSHConnection> SSH;
  int64_t FontSize = 0;
  std::string FontFamily;
  std::string Theme;
  // A terminal whose tab went away (a reload) stays this long for the tab to come back,
  // keeping this much of its output; 0: the defaults (600 s, 1 MiB).
  int64_t DetachedGraceSeconds = 0;
  int64_t DetachedOutputBytes = 0;
  UnknownKeys unknown_;
  bool operator==(const TerminalConfig&) const = default;
};
constexpr auto OrvexFields(const TerminalConfig*) {
  using namespace orvex::rec;
  using T = TerminalConfig;
  return std::make_tuple(field("custom_prompt", &T::CustomPrompt),
                         field("prompt_theme", &T::PromptTheme), field("ssh", &T::SSH),
                         field("font_size", &T::FontSize), field("font_family", &T::FontFamily),
                         field("theme", &T::Theme),
                         field("detached_grace_seconds", &T::DetachedGraceSeconds, kOmitEmpty),
                         field("detached_output_bytes", &T::DetachedOutputBytes, kOmitEmpty));
}

// The local server's own settings.
struct ServerConfig {
  // Origins besides the console's own whose pages may use the API and the terminal
  // ("http://localhost:5173"); empty by default.
  std::vector<std::string> AllowedOrigins;
  UnknownKeys unknown_;
  bool operator==(const ServerConfig&) const = default;
};
constexpr auto OrvexFields(const ServerConfig*) {
  using namespace orvex::rec;
  return std::make_tuple(field("allowed_origins", &ServerConfig::AllowedOrigins));
}

// An MCP server whose tools orvex's own assistants may call. Values of secret_env are sealed
// in the file like API keys and masked in every answer; env values are plain.
struct MCPServerEntry {
  std::string Name;
  std::string Command;
  std::vector<std::string> Args;
  std::map<std::string, std::string> Env;
  std::map<std::string, std::string> SecretEnv;
  bool Enabled = false;
  // Started with orvex rather than at its first call.
  bool StartAtLaunch = false;
  // 0: the defaults (10 minutes idle before the server is stopped, 60 s per call).
  int64_t IdleMinutes = 0;
  int64_t CallTimeoutSeconds = 0;
  UnknownKeys unknown_;
  bool operator==(const MCPServerEntry&) const = default;
};
constexpr auto OrvexFields(const MCPServerEntry*) {
  using namespace orvex::rec;
  using M = MCPServerEntry;
  return std::make_tuple(field("name", &M::Name), field("command", &M::Command),
                         field("args", &M::Args), field("env", &M::Env, kOmitEmpty),
                         field("secret_env", &M::SecretEnv, kOmitEmpty),
                         field("enabled", &M::Enabled),
                         field("start_at_launch", &M::StartAtLaunch, kOmitEmpty),
                         field("idle_minutes", &M::IdleMinutes, kOmitEmpty),
                         field("call_timeout_seconds", &M::CallTimeoutSeconds, kOmitEmpty));
}

struct OrvexConfig {
  std::string Version;
  config::Profile Profile;
  AIConfig AI;
  std::vector<ToolConfig> Tools;
  BMADConfig BMAD;
  TerminalConfig Terminal;
  // Absent unless config.yaml has a server section, so that the file keeps its form.
  std::optional<ServerConfig> Server;
  // Left out of the file while empty, so that it keeps its form.
  std::vector<MCPServerEntry> MCPServers;
  // The approval policy of the tools; absent unless config.yaml has the section. Never
  // changed by the assistant's own tools.
  std::optional<permissions::Settings> Permissions;
  UnknownKeys unknown_;
  bool operator==(const OrvexConfig&) const = default;
};
constexpr auto OrvexFields(const OrvexConfig*) {
  using namespace orvex::rec;
  using C = OrvexConfig;
  return std::make_tuple(field("version", &C::Version), field("profile", &C::Profile),
                         field("ai", &C::AI), field("tools", &C::Tools), field("bmad", &C::BMAD),
                         field("terminal", &C::Terminal), field("server", &C::Server, kOmitEmpty),
                         field("mcp_servers", &C::MCPServers, kOmitEmpty),
                         field("permissions", &C::Permissions, kOmitEmpty));
}

// A colour theme of the integrated terminal. YAML keys are lower case; JSON keys are
// the field names themselves.
struct TerminalTheme {
  std::string Name, Background, Foreground, Cursor, Black, Red, Green, Yellow, Blue, Magenta,
      Cyan, White;
  bool operator==(const TerminalTheme&) const = default;
};
constexpr auto OrvexFields(const TerminalTheme*) {
  using namespace orvex::rec;
  using T = TerminalTheme;
  return std::make_tuple(
      field2("Name", "name", &T::Name), field2("Background", "background", &T::Background),
      field2("Foreground", "foreground", &T::Foreground), field2("Cursor", "cursor", &T::Cursor),
      field2("Black", "black", &T::Black), field2("Red", "red", &T::Red),
      field2("Green", "green", &T::Green), field2("Yellow", "yellow", &T::Yellow),
      field2("Blue", "blue", &T::Blue), field2("Magenta", "magenta", &T::Magenta),
      field2("Cyan", "cyan", &T::Cyan), field2("White", "white", &T::White));
}

// The built-in themes by key; "default" is the fallback for unknown keys.
const std::map<std::string, TerminalTheme>& TerminalThemes();

// ---- what a saved record may hold ----
//
// Save refuses a record past these sizes (kTooLarge) or whose values that end up in a request
// header or a command line hold control characters (kInvalid), and a text that Load would
// refuse (more than yaml::kMaxNodes nodes, nesting too deep), so that no writer — the
// console, the assistant's settings tools, the command line — leaves a file that stops the
// next start, or one so large that every read of it is slow.
inline constexpr std::size_t kMaxText = 4096;        // bytes of any text not named below
// Provider names; SSH names, hosts and users; tool names and versions; the prompt theme;
// allowed origins.
inline constexpr std::size_t kMaxNameText = 256;
inline constexpr std::size_t kMaxLanguages = 64;     // entries of profile.languages
inline constexpr std::size_t kMaxLanguageText = 64;  // bytes of each of them
inline constexpr std::size_t kMaxProviders = 64;
inline constexpr std::size_t kMaxSSHConnections = 64;
inline constexpr std::size_t kMaxTools = 256;
inline constexpr std::size_t kMaxAllowedOrigins = 64;
inline constexpr std::size_t kMaxMCPServers = 64;
inline constexpr std::size_t kMaxMCPArgs = 256;  // arguments, and variables of each kind
inline constexpr int64_t kMaxDetachedGraceSeconds = 7 * 24 * 3600;
inline constexpr int64_t kMaxDetachedOutputBytes = 64 << 20;

// kInvalid "<what> holds a control character" for a byte below 0x20 or 0x7f: a value that
// goes into a request header (API keys, base addresses, model names) or a command line (SSH
// host, user and key path, the prompt theme, install names) must hold none, or a line feed
// would start a header or an argument of its own.
Status CheckPlainText(std::string_view what, std::string_view value);

// The limits above, naming the first value past them ("profile.languages: more than 64
// entries"). Save runs it; changes run it to answer before touching the file.
Status CheckRecord(const OrvexConfig& cfg);

// The directory of the system's own files, after moving the former ~/.orvex into place.
Result<std::string> ConfigDir();
Result<std::string> ConfigPath();
bool Exists();
Result<OrvexConfig> Load();
// Writes the record whole, its unknown keys included; clear keys and passwords are sealed in
// the file (the caller's record keeps them clear), sealed ones are written as they are.
Status Save(const OrvexConfig& cfg);
OrvexConfig Default();

// The record as answers show it: every stored key and password replaced by kMasked.
OrvexConfig Masked(OrvexConfig cfg);

// Serialises the read-change-write cycles of config.yaml among its writers (the server's
// saves, the assistant's settings tools), also across processes: an advisory lock on the
// configuration directory (created when missing), held until destroyed. When the directory
// cannot be had, it holds nothing.
class FileLock {
 public:
  FileLock();
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// How long a temporary file of an atomic write must have gone unchanged before the start-up
// sweep takes it for the leftover of a write cut short.
inline constexpr std::chrono::seconds kStaleTempAge{60};

// Removes the temporary files that atomic writes cut short (the process killed mid-write)
// left behind, once they are kStaleTempAge old: in the configuration directory (or, when
// there is none, the chat stores' fallback directory) and the directories directly in it
// (images), and beside the key file in the home directory (that name only). Returns how
// many were removed. Run once at start-up.
size_t SweepTemporaryFiles();

}  // namespace orvex::config
