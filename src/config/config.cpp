/*
 * Loads and saves the configuration as YAML, with its secrets sealed in the file and clear in
 * memory. A load parses the text, gathers unknown keys, opens the secrets and adds missing
 * built-in providers. A save checks the record, seals a copy, emits it, parses the result as a
 * trial and only then replaces the file. SecretTexts ties the two together: what a load saw of
 * each secret lets a later save write unchanged ones back as they stood. FileLock is not taken by
 * either, so a caller that loads, changes and saves has to hold it throughout.
 */
#include "config/config.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <concepts>
#include <cstdio>

#include "base/base64.h"
#include "base/fs.h"
#include "base/paths.h"
#include "base/store.h"
#include "base/yaml.h"
#include "config/config_internal.h"
#include "secret/secret.h"
#include "version/version.h"

namespace orvex::config {
namespace {

constexpr mode_t kDirMode = 0755;
// The file holds keys and passwords, so only its owner may read it, while the directory is open to
// others.
constexpr mode_t kFileMode = 0600;

// Only minimax is marked true, and Default names the same provider in the preferences. The names
// matter: migrateProviders finds the entries by them.
std::vector<AIProvider> builtinProviders() {
  return {
      {"minimax", "", kMiniMaxBaseURL, "MiniMax-M2.7", true},
      {"mimo", "", kMiMoBaseURL, "mimo-v2.5-pro", false},
      {"zai", "", "", "glm", false},
      {"anthropic", "", "", "claude-sonnet-4-20250514", false},
      {"openai", "", kOpenAIBaseURL, "gpt-4o", false},
      {"ollama", "", kOllamaBaseURL, "llama3", false},
  };
}

// The entry that holds a secret, for SecretTexts.
std::string slotOf(const AIProvider& p) { return "provider\n" + p.Name; }
// The newlines keep the parts apart, so that "ab" and "c" do not give the same slot as "a" and
// "bc". A changed host, user or port is a new slot, and the password is then not matched with the
// text stored before.
std::string slotOf(const SSHConnection& c) {
  return fmt::format("ssh\n{}\n{}\n{}\n{}", c.Name, c.Host, c.User, c.Port);
}

std::string slotOf(const MCPServerEntry& m, const std::string& key) {
  return fmt::format("mcp\n{}\n{}", m.Name, key);
}

// A sealed value that cannot be opened stays as it is: it is then the key itself.
void openSecret(std::string& value, const std::string& slot, SecretTexts* stored) {
  // An empty value means that no secret is set; it gets no entry, and sealSecret leaves it alone
  // in the same way.
  if (value.empty()) return;
  // Taken before the value is overwritten, since the save needs the exact text of the file.
  std::string text = value;
  auto plain = secret::Decrypt(value);
  if (plain) value = *plain;
  // When two entries share a slot the first one stays. That does no harm on saving, because
  // sealSecret also compares the clear text before it reuses a stored one.
  if (stored != nullptr) stored->emplace(slot, StoredSecret{value, std::move(text)});
}

// Adds the built-in providers that the file lacks, by name, at the end. An entry the user has
// changed is left as it is, and one removed from the file comes back with the next load.
void migrateProviders(OrvexConfig& cfg) {
  for (const auto& builtin : builtinProviders()) {
    bool found = false;
    for (const auto& p : cfg.AI.Providers) {
      if (p.Name == builtin.Name) {
        found = true;
        break;
      }
    }
    if (!found) cfg.AI.Providers.push_back(builtin);
  }
}

// A stored text that this machine cannot open but that has the sealed form (Base64 of at
// least a nonce and a tag): sealed elsewhere, kept as it stands rather than sealed twice.
bool looksSealed(const std::string& text) {
  auto raw = base64::Decode(text);
  return raw && raw->size() >= 28;
}

Status sealSecret(std::string& value, const std::string& slot, const SecretTexts& keep,
                  SecretTexts& written) {
  if (value.empty()) return Ok();
  // The value is replaced below, and the entry in written needs the clear text as well.
  std::string clear = value;
  auto kept = keep.find(slot);
  // What the change left alone is written back as the file held it, unless the file held it
  // in clear (typed by hand): a save never leaves a secret unsealed.
  if (kept != keep.end() && kept->second.clear == value &&
      (kept->second.stored != kept->second.clear || looksSealed(kept->second.stored))) {
    // Example: the file held S, which opened to k. If the record still says k, S goes back and the
    // line in the file does not change. If the file held k itself, stored and clear are equal and
    // k lacks the sealed form, so it is encrypted below.
    value = kept->second.stored;
  } else if (!secret::IsEncrypted(value)) {
    ORVEX_TRY(std::string sealed, secret::Encrypt(value));
    value = std::move(sealed);
  }
  // Holds what the file will contain after this save, in the form that the next save expects as
  // its keep.
  written.emplace(slot, StoredSecret{std::move(clear), value});
  return Ok();
}

// ---- unknown keys ----
//
// Both walks follow the field tables, so that a record added to the configuration keeps the
// unknown keys of its mappings by declaring an unknown_ member, and nothing else.

template <class T>
concept keepsUnknown = requires(T& v) {
  { v.unknown_ } -> std::same_as<UnknownKeys&>;
};

// A key is written on one line, quoted where YAML needs it, and a reader takes at most 1024
// characters for it. (Only a key with control characters, each written as four, gets there
// from a file that could be read.)
bool writableKey(const std::string& key) {
  constexpr size_t kMaxKey = 1024;
  // The length is that of the written form: a key of 300 control characters, four written
  // characters each, makes 1200 and is refused although it is short in memory.
  return (yaml::NeedsQuotes(key) ? yaml::QuoteScalar(key) : key).size() <= kMaxKey;
}

// An unknown value without the keys that could not be read back.
json::OJson writableValue(json::OJson v) {
  if (v.is_array()) {
    // Elements of an array are cleaned but never dropped, so their positions stay the same.
    for (auto& e : v) e = writableValue(std::move(e));
  } else if (v.is_object()) {
    json::OJson kept = json::OJson::object();
    for (auto& [key, e] : v.items()) {
      // Only the pair with the unwritable key is lost; its neighbours are kept.
      if (writableKey(key)) kept[key] = writableValue(std::move(e));
    }
    return kept;
  }
  return v;
}

// Walks the parsed document and the decoded record side by side and stores in unknown_ what no
// field claims. It runs after the decoding, because it pairs list elements by index and the
// vectors must already have their size.
template <class T>
void collectUnknown(const YAML::Node& n, T& out) {
  if constexpr (json::detail::IsVector<T>::value) {
    if (!n.IsSequence()) return;
    size_t i = 0;
    for (const auto& e : n) {
      // The document may have more elements than the record took over; there is nothing to attach
      // the rest to.
      if (i >= out.size()) break;
      collectUnknown(e, out[i++]);
    }
  } else if constexpr (rec::Described<T>) {
    if (!n.IsMap()) return;
    // The null pointer only selects the overload for T and is never followed.
    const auto fields = OrvexFields(static_cast<const T*>(nullptr));
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                // Such a field has no place in the YAML, and the search for known keys below skips
                // it too; a key of that name in the file therefore counts as unknown.
                if (f.flags & rec::kJsonOnly) return;
                // The node is const, so asking for a missing key gives an undefined node and adds
                // nothing to the document.
                const YAML::Node c = n[std::string(f.yaml)];
                if (c.IsDefined()) collectUnknown(c, out.*(f.ptr));
              }(),
              ...);
        },
        fields);
    if constexpr (keepsUnknown<T>) {
      for (const auto& kv : n) {
        // A key that is not a plain text cannot be written back as one; it is dropped.
        if (!kv.first.IsScalar()) continue;
        std::string key = yaml::detail::Text(kv.first.Scalar());
        if (!writableKey(key)) continue;
        bool known = false;
        std::apply(
            [&](const auto&... f) {
              ((known = known || (!(f.flags & rec::kJsonOnly) && f.yaml == key)), ...);
            },
            fields);
        // When the file repeats an unknown key, the first one is kept.
        if (!known && !(out.unknown_.is_object() && out.unknown_.contains(key))) {
          out.unknown_[key] = writableValue(yaml::NodeToJson(kv.second));
        }
      }
    }
  }
}

// The counterpart of collectUnknown for writing: it follows the same tables and pairs list
// elements by the same index, so a change to one walk needs the same change in the other.
template <class T>
void addUnknown(json::OJson& j, const T& v) {
  if constexpr (json::detail::IsVector<T>::value) {
    if (!j.is_array()) return;
    // Bounded by both sizes, since the lists are walked by position and neither may be overrun.
    for (size_t i = 0; i < v.size() && i < j.size(); ++i) addUnknown(j[i], v[i]);
  } else if constexpr (rec::Described<T>) {
    if (!j.is_object()) return;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                if (f.flags & rec::kJsonOnly) return;
                auto it = j.find(std::string(f.yaml));
                if (it != j.end()) addUnknown(*it, v.*(f.ptr));
              }(),
              ...);
        },
        OrvexFields(static_cast<const T*>(nullptr)));
    if constexpr (keepsUnknown<T>) {
      if (!v.unknown_.is_object()) return;
      for (const auto& [key, value] : v.unknown_.items()) {
        // A key written by the record itself wins, so an unknown value can never replace a field.
        if (!j.contains(key)) j[key] = value;
      }
    }
  }
}

}  // namespace

// ---- limits ----

namespace {

// Counts bytes, not letters: an "é" in UTF-8 uses up two. A text of exactly max bytes is accepted.
Status checkLength(std::string_view what, std::string_view value, std::size_t max) {
  if (value.size() <= max) return Ok();
  return Errorf(ErrorKind::kTooLarge, "{}: longer than {} bytes", what, max);
}

Status checkCount(std::string_view what, std::size_t n, std::size_t max) {
  if (n <= max) return Ok();
  return Errorf(ErrorKind::kTooLarge, "{}: more than {} entries", what, max);
}

// Both ends belong to the range, so the 0 passed as min for the detached terminal settings is a
// valid value.
Status checkRange(std::string_view what, int64_t value, int64_t min, int64_t max) {
  if (value >= min && value <= max) return Ok();
  return Errorf(ErrorKind::kInvalid, "{}: must be between {} and {}", what, min, max);
}

// A text that goes into a header or a command line.
Status checkPlain(std::string_view what, std::string_view value, std::size_t max) {
  // The length goes first, so that an oversized text is refused without being read through.
  ORVEX_CHECK(checkLength(what, value, max));
  return CheckPlainText(what, value);
}

}  // namespace

Status CheckPlainText(std::string_view what, std::string_view value) {
  // Read as unsigned, so that the bytes of UTF-8 letters pass; as negative chars they would look
  // like control characters. Tabs and newlines are refused.
  for (unsigned char c : value) {
    if (c < 0x20 || c == 0x7f) {
      return Errorf(ErrorKind::kInvalid, "{} holds a control character", what);
    }
  }
  return Ok();
}

// Stops at the first value out of bounds and names its place, for example
// "ai.providers[2].base_url". saveFile calls it before sealing, so the limits apply to the secrets
// as they were typed and not to their longer sealed form.
Status CheckRecord(const OrvexConfig& cfg) {
  ORVEX_CHECK(checkLength("version", cfg.Version, kMaxText));
  const Profile& p = cfg.Profile;
  ORVEX_CHECK(checkLength("profile.name", p.Name, kMaxText));
  ORVEX_CHECK(checkLength("profile.pseudo", p.Pseudo, kMaxText));
  ORVEX_CHECK(checkLength("profile.email", p.Email, kMaxText));
  // Each list is counted before its elements are looked at, which bounds the loop that follows.
  ORVEX_CHECK(checkCount("profile.languages", p.Languages.size(), kMaxLanguages));
  for (size_t i = 0; i < p.Languages.size(); ++i) {
    ORVEX_CHECK(checkLength(fmt::format("profile.languages[{}]", i), p.Languages[i],
                            kMaxLanguageText));
  }
  const Preferences& pr = p.Preferences;
  // The first entry spells out std::pair, which settles the type for the others in braces.
  // Pointers are used so that the texts are not copied.
  for (const auto& [key, value] :
       {std::pair{"editor", &pr.Editor}, {"shell", &pr.Shell}, {"theme", &pr.Theme},
        {"default_ai", &pr.DefaultAI}, {"language", &pr.Language},
        {"keyboard_layout", &pr.KeyboardLayout}}) {
    ORVEX_CHECK(checkLength(fmt::format("profile.preferences.{}", key), *value, kMaxText));
  }

  ORVEX_CHECK(checkCount("ai.providers", cfg.AI.Providers.size(), kMaxProviders));
  for (size_t i = 0; i < cfg.AI.Providers.size(); ++i) {
    const AIProvider& a = cfg.AI.Providers[i];
    std::string at = fmt::format("ai.providers[{}].", i);
    ORVEX_CHECK(checkLength(at + "name", a.Name, kMaxNameText));
    ORVEX_CHECK(checkPlain(at + "api_key", a.APIKey, kMaxText));
    ORVEX_CHECK(checkPlain(at + "base_url", a.BaseURL, kMaxText));
    ORVEX_CHECK(checkPlain(at + "model", a.Model, kMaxText));
  }

  ORVEX_CHECK(checkCount("tools", cfg.Tools.size(), kMaxTools));
  for (size_t i = 0; i < cfg.Tools.size(); ++i) {
    ORVEX_CHECK(checkLength(fmt::format("tools[{}].name", i), cfg.Tools[i].Name, kMaxNameText));
    ORVEX_CHECK(
        checkLength(fmt::format("tools[{}].version", i), cfg.Tools[i].Version, kMaxNameText));
  }
  ORVEX_CHECK(checkLength("bmad.version", cfg.BMAD.Version, kMaxText));

  const TerminalConfig& t = cfg.Terminal;
  ORVEX_CHECK(checkPlain("terminal.prompt_theme", t.PromptTheme, kMaxNameText));
  ORVEX_CHECK(checkLength("terminal.font_family", t.FontFamily, kMaxText));
  ORVEX_CHECK(checkLength("terminal.theme", t.Theme, kMaxText));
  ORVEX_CHECK(checkRange("terminal.detached_grace_seconds", t.DetachedGraceSeconds, 0,
                         kMaxDetachedGraceSeconds));
  ORVEX_CHECK(checkRange("terminal.detached_output_bytes", t.DetachedOutputBytes, 0,
                         kMaxDetachedOutputBytes));
  ORVEX_CHECK(checkCount("terminal.ssh", t.SSH.size(), kMaxSSHConnections));
  for (size_t i = 0; i < t.SSH.size(); ++i) {
    const SSHConnection& c = t.SSH[i];
    std::string at = fmt::format("terminal.ssh[{}].", i);
    ORVEX_CHECK(checkLength(at + "name", c.Name, kMaxNameText));
    ORVEX_CHECK(checkPlain(at + "host", c.Host, kMaxNameText));
    ORVEX_CHECK(checkPlain(at + "user", c.User, kMaxNameText));
    // A password is only measured; unlike host and user it may hold any character.
    ORVEX_CHECK(checkLength(at + "password", c.Password, kMaxText));
    ORVEX_CHECK(checkPlain(at + "key_path", c.KeyPath, kMaxText));
  }

  ORVEX_CHECK(checkCount("mcp_servers", cfg.MCPServers.size(), kMaxMCPServers));
  for (size_t i = 0; i < cfg.MCPServers.size(); ++i) {
    const MCPServerEntry& m = cfg.MCPServers[i];
    std::string at = fmt::format("mcp_servers[{}].", i);
    ORVEX_CHECK(checkPlain(at + "name", m.Name, kMaxNameText));
    ORVEX_CHECK(checkPlain(at + "command", m.Command, kMaxText));
    ORVEX_CHECK(checkCount(at + "args", m.Args.size(), kMaxMCPArgs));
    for (size_t j = 0; j < m.Args.size(); ++j) {
      ORVEX_CHECK(checkPlain(fmt::format("{}args[{}]", at, j), m.Args[j], kMaxText));
    }
    for (const auto* env : {&m.Env, &m.SecretEnv}) {
      // Both maps go through the same checks, and the address tells which one it is, so that the
      // message names the right section.
      const char* kind = env == &m.Env ? "env" : "secret_env";
      ORVEX_CHECK(checkCount(at + kind, env->size(), kMaxMCPArgs));
      for (const auto& [k, v] : *env) {
        ORVEX_CHECK(checkPlain(fmt::format("{}{}.{}", at, kind, k), k, kMaxNameText));
        ORVEX_CHECK(checkPlain(fmt::format("{}{}.{}", at, kind, k), v, kMaxText));
      }
    }
  }

  // The server section is optional, and one that is absent has nothing to check.
  if (cfg.Server) {
    const auto& origins = cfg.Server->AllowedOrigins;
    ORVEX_CHECK(checkCount("server.allowed_origins", origins.size(), kMaxAllowedOrigins));
    for (size_t i = 0; i < origins.size(); ++i) {
      ORVEX_CHECK(
          checkPlain(fmt::format("server.allowed_origins[{}]", i), origins[i], kMaxNameText));
    }
  }
  // A rule that does not compile would stop every tool call: refused here, with its place.
  if (cfg.Permissions) ORVEX_CHECK(permissions::CheckSettings(*cfg.Permissions));
  return Ok();
}

// Writes the secrets just as the record holds them, so a record meant for the file must have been
// sealed before. The unknown keys are added to the finished tree, where the record's own keys are
// already in place.
std::string marshal(const OrvexConfig& cfg) {
  json::OJson j = json::ToJson(cfg, rec::Form::Yaml);
  addUnknown(j, cfg);
  return yaml::Emit(j);
}

Result<OrvexConfig> unmarshal(std::string_view text) {
  ORVEX_TRY(YAML::Node doc, yaml::Parse(text));
  OrvexConfig cfg{};
  ORVEX_CHECK(yaml::FromYaml(doc, cfg));
  // The walk uses yaml-cpp nodes directly, and these report trouble by throwing; the callers
  // expect a Result.
  try {
    collectUnknown(doc, cfg);
  } catch (const YAML::Exception& e) {
    return Error(std::string("yaml: ") + e.what());
  }
  return cfg;
}

// The colours are given by position, so their order has to follow the fields of TerminalTheme; the
// first text is the name to show, while the map key is the one to look up.
const std::map<std::string, TerminalTheme>& TerminalThemes() {
  static const std::map<std::string, TerminalTheme> themes = {
      {"default", {"Default", "#0A0A0C", "#EAE0E2", "#FF0033", "#0A0A0C", "#FF0033", "#00E676",
                   "#FFD740", "#448AFF", "#FF1A5E", "#00BCD4", "#EAE0E2"}},
      {"monokai", {"Monokai", "#272822", "#F8F8F2", "#F8F8F0", "#272822", "#F92672", "#A6E22E",
                   "#E6DB74", "#66D9EF", "#AE81FF", "#A1EFE4", "#F8F8F2"}},
      {"gruvbox", {"Gruvbox", "#282828", "#EBDBB2", "#FB4934", "#282828", "#CC241D", "#98971A",
                   "#D79921", "#458588", "#B16286", "#689D6A", "#EBDBB2"}},
      {"nord", {"Nord", "#2E3440", "#D8DEE9", "#D8DEE9", "#2E3440", "#BF616A", "#A3BE8C",
                "#EBCB8B", "#81A1C1", "#B48EAD", "#88C0D0", "#D8DEE9"}},
      {"solarized-dark",
       {"Solarized Dark", "#002B36", "#839496", "#D33682", "#002B36", "#DC322F", "#859900",
        "#B58900", "#268BD2", "#D33682", "#2AA198", "#FDF6E3"}},
      {"dracula", {"Dracula", "#282A36", "#F8F8F2", "#F8F8F2", "#282A36", "#FF5555", "#50FA7B",
                   "#F1FA8C", "#BD93F9", "#FF79C6", "#8BE9FD", "#F8F8F2"}},
  };
  return themes;
}

// More than a lookup: the first call may move a former ~/.orvex to the new place. It does so only
// while the new directory is absent, so an existing configuration is never replaced.
Result<std::string> ConfigDir() {
  ORVEX_TRY(std::string base, paths::UserConfigDir());
  std::string dir = fs::Join(base, "orvex");
  auto home = paths::HomeDir();
  std::string old = fs::Join(home ? *home : std::string("/"), ".orvex");
  // ~/.orvex also holds the catalogues and skills, so it is only taken over when it is a
  // former configuration directory (it holds config.yaml).
  if (fs::Exists(fs::Join(old, "config.yaml")) && !fs::Exists(dir)) {
    (void)fs::MkdirAll(base, kDirMode);
    (void)std::rename(old.c_str(), dir.c_str());
  }
  // The path is returned whether or not the move worked, and the directory may not exist yet;
  // saveFile and FileLock create it themselves.
  return dir;
}

Result<std::string> ConfigPath() {
  ORVEX_TRY(std::string dir, ConfigDir());
  return fs::Join(dir, "config.yaml");
}

// Also false when the path itself cannot be worked out, so loadOrSetup then takes the way of a
// first start.
bool Exists() {
  auto p = ConfigPath();
  return p && fs::Exists(*p);
}

// Fills stored, if given, with the clear and the stored text of each secret that is set. A caller
// that means to save again passes the same map to saveFile as keep.
Result<OrvexConfig> loadFile(SecretTexts* stored) {
  ORVEX_TRY(std::string path, ConfigPath());
  auto data = fs::ReadFile(path);
  if (!data) return Wrap(data.error(), "reading config");
  auto parsed = unmarshal(*data);
  if (!parsed) return Wrap(parsed.error(), "parsing config");
  OrvexConfig cfg = std::move(*parsed);
  for (auto& p : cfg.AI.Providers) openSecret(p.APIKey, slotOf(p), stored);
  for (auto& c : cfg.Terminal.SSH) openSecret(c.Password, slotOf(c), stored);
  for (auto& m : cfg.MCPServers) {
    for (auto& [k, v] : m.SecretEnv) openSecret(v, slotOf(m, k), stored);
  }
  // The additions are made in memory only; the file receives them with the next save.
  migrateProviders(cfg);
  return cfg;
}

// The file is replaced as the last step, so a failed check, sealing or trial parse leaves the old
// one as it was.
Status saveFile(const OrvexConfig& cfg, const SecretTexts& keep, SecretTexts* written) {
  ORVEX_CHECK(CheckRecord(cfg));
  ORVEX_TRY(std::string dir, ConfigDir());
  if (auto st = fs::MkdirAll(dir, kDirMode); !st) return Wrap(st.error(), "creating config dir");
  OrvexConfig copy = cfg;  // the caller's record keeps its clear keys
  SecretTexts texts;
  // The slots are built from the same fields as in loadFile; otherwise no stored text would be
  // found again.
  for (auto& p : copy.AI.Providers) ORVEX_CHECK(sealSecret(p.APIKey, slotOf(p), keep, texts));
  for (auto& c : copy.Terminal.SSH) ORVEX_CHECK(sealSecret(c.Password, slotOf(c), keep, texts));
  for (auto& m : copy.MCPServers) {
    for (auto& [k, v] : m.SecretEnv) ORVEX_CHECK(sealSecret(v, slotOf(m, k), keep, texts));
  }
  std::string text = marshal(copy);
  // The loader's own limits, on the very text: the unknown keys kept from the file count too.
  if (auto back = yaml::Parse(text); !back) {
    return Error(ErrorKind::kTooLarge, "config.yaml would not load again: " + back.error().message());
  }
  // Replaced as a whole, so that a reader does not meet a half-written file.
  if (auto st = fs::WriteFileAtomic(fs::Join(dir, "config.yaml"), text, kFileMode); !st) {
    return Wrap(st.error(), "writing config");
  }
  // Handed over only after the write succeeded, so the map describes what is really in the file.
  // As texts was collected apart, keep and *written may be the same map.
  if (written != nullptr) *written = std::move(texts);
  return Ok();
}

Result<OrvexConfig> Load() { return loadFile(nullptr); }

// Without earlier texts there is nothing to write back, so a clear secret is encrypted anew at
// each save even when it has not changed.
Status Save(const OrvexConfig& cfg) { return saveFile(cfg, {}, nullptr); }

// Works on its own copy and leaves empty secrets empty, so a reader can still tell a key that is
// set from one that is not. The result is for showing: saved, it would put the mask in place of
// the keys.
OrvexConfig Masked(OrvexConfig cfg) {
  for (auto& p : cfg.AI.Providers) {
    if (!p.APIKey.empty()) p.APIKey = std::string(kMasked);
  }
  for (auto& c : cfg.Terminal.SSH) {
    if (!c.Password.empty()) c.Password = std::string(kMasked);
  }
  for (auto& m : cfg.MCPServers) {
    for (auto& [k, v] : m.SecretEnv) {
      if (!v.empty()) v = std::string(kMasked);
    }
  }
  return cfg;
}

// Waits until no other process holds the lock. The directory is locked rather than config.yaml,
// because an atomic write puts a new file in its place, and a lock on the old one would hold
// nobody back.
FileLock::FileLock() {
  auto dir = ConfigDir();
  // No error leaves this constructor: when a step fails, fd_ is not set and the object exists
  // without a lock.
  if (!dir || !fs::MkdirAll(*dir, kDirMode)) return;
  // Without O_CLOEXEC a started program would inherit the descriptor, and the lock would last
  // until that program closed it as well.
  int fd = ::open(dir->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  int rc;
  do {
    // A signal can interrupt the wait; it is then simply begun again.
    rc = ::flock(fd, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    ::close(fd);
    return;
  }
  // Set only once the lock is held, so a valid descriptor here means a held lock.
  fd_ = fd;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

namespace {

// Sweeps dir and the directories directly in it.
size_t sweepTree(const std::string& dir) {
  // The directory itself comes first, so its count is returned even if the listing cannot be
  // opened.
  size_t n = fs::SweepTempFiles(dir, kStaleTempAge);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return n;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    // "." would be swept a second time, and ".." would carry the sweep into the parent directory.
    if (name == "." || name == "..") continue;
    std::string sub = fs::Join(dir, name);
    struct stat st {};
    // Some file systems do not give the type in the listing, and only then is the entry looked up.
    // lstat does not follow links, so a link to a directory is left out in both cases.
    bool isDir = e->d_type == DT_DIR ||
                 (e->d_type == DT_UNKNOWN && ::lstat(sub.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
    if (!isDir) continue;
    // One level is enough here: the sweep does not go down into the directories below.
    n += fs::SweepTempFiles(sub, kStaleTempAge);
  }
  ::closedir(d);
  return n;
}

}  // namespace

size_t SweepTemporaryFiles() {
  size_t n = 0;
  // The chat stores fall back on their own directory when there is no configuration one.
  auto dir = ConfigDir();
  n += sweepTree(dir ? *dir : std::string(store::kFallbackDir));
  // The home directory is shared with everything else: only the leftovers of the sealing
  // key file (~/.orvex_key).
  if (auto home = paths::HomeDir()) n += fs::SweepTempFiles(*home, kStaleTempAge, {".orvex_key"});
  // The count covers both places, and a place that could not be found adds nothing for itself.
  return n;
}

OrvexConfig Default() {
  // Fields not named below keep the values their types start with; SSH connections and MCP
  // servers, for instance, are not touched.
  OrvexConfig c;
  c.Version = version::kVersion;
  c.Profile.Pseudo = "orvex";
  // Given by position, so a new field in the middle of the type would shift the values after it.
  // The fourth one, "minimax", has to be a name from builtinProviders.
  c.Profile.Preferences = {"", "", "charm", "minimax", true, true, "fr", "azerty"};
  c.AI.Providers = builtinProviders();
  c.BMAD = {false, "", true};
  c.Terminal.CustomPrompt = true;
  c.Terminal.PromptTheme = "zerotwo";
  c.Terminal.FontSize = 14;
  return c;
}

}  // namespace orvex::config
