#include "config/editor.h"

#include <sys/stat.h>

#include <algorithm>

#include "base/store.h"
#include "base/strings.h"
#include "config/config_internal.h"

namespace orvex::config {

// ---- providers ----

Status CheckBaseURL(std::string_view url) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (strings::HasPrefix(url, scheme) && url.size() > scheme.size()) return Ok();
  }
  return Invalid("base_url must be an http:// or https:// address");
}

namespace {

Status checkProviderChange(const ProviderChange& change) {
  if (change.Name.empty()) return Invalid("name required");
  // They go into the headers and body of every request to the provider.
  ORVEX_CHECK(CheckPlainText("api_key", change.APIKey));
  ORVEX_CHECK(CheckPlainText("base_url", change.BaseURL));
  ORVEX_CHECK(CheckPlainText("model", change.Model));
  if (!change.BaseURL.empty()) ORVEX_CHECK(CheckBaseURL(change.BaseURL));
  return Ok();
}

}  // namespace

Status ApplyProvider(OrvexConfig& cfg, const ProviderChange& change, ProviderRules rules) {
  ORVEX_CHECK(checkProviderChange(change));
  auto& list = cfg.AI.Providers;
  auto it = std::find_if(list.begin(), list.end(),
                         [&](const AIProvider& p) { return p.Name == change.Name; });
  if (it == list.end()) {
    if (!rules.AddMissing) return NotFound("provider not found");
    list.push_back(AIProvider{.Name = change.Name});
    it = list.end() - 1;
  }
  if (!change.APIKey.empty() && change.APIKey != kMasked) it->APIKey = change.APIKey;
  if (!change.Model.empty()) it->Model = change.Model;
  if (!change.BaseURL.empty()) it->BaseURL = change.BaseURL;
  if (change.Active) {
    if (*change.Active && rules.OneActive) {
      for (auto& p : list) p.Active = false;
    }
    it->Active = *change.Active;
  }
  return Ok();
}

// ---- SSH connections ----

namespace {

Status checkSSHName(std::string_view what, const std::string& value) {
  bool bad = !value.empty() && value.front() == '-';
  for (unsigned char c : value) bad = bad || c <= 0x20 || c == 0x7f;
  if (!bad) return Ok();
  return Errorf(ErrorKind::kInvalid, "invalid {}: {}", what, Quote(value));
}

}  // namespace

Status CheckSSHConnection(const SSHConnection& conn) {
  if (conn.Name.empty() || conn.Host.empty()) return Invalid("name and host required");
  ORVEX_CHECK(checkSSHName("host", conn.Host));
  ORVEX_CHECK(checkSSHName("user", conn.User));
  ORVEX_CHECK(CheckPlainText("key_path", conn.KeyPath));
  if (conn.Port < 0 || conn.Port > 65535) {
    return Errorf(ErrorKind::kInvalid, "invalid port: {}", conn.Port);
  }
  return Ok();
}

// ---- the editor ----

namespace {

std::string versionOf(const std::optional<OrvexConfig>& cfg) {
  if (!cfg) return {};
  // 64 bits of the fingerprint: enough to tell versions apart, short in a header.
  return store::Fingerprint(json::Encode(json::ToJson(*cfg), json::kCompact)).substr(0, 16);
}

}  // namespace

void Editor::setRecordLocked(std::optional<OrvexConfig> cfg) {
  version_ = versionOf(cfg);
  record_ = std::move(cfg);
}

std::string Editor::Version() const {
  std::shared_lock lock(recordMu_);
  return version_;
}

OrvexConfig Editor::Masked(std::string* version) const {
  OrvexConfig cfg;
  {
    std::shared_lock lock(recordMu_);
    if (record_) cfg = *record_;
    if (version != nullptr) *version = version_;
  }
  return config::Masked(std::move(cfg));
}

Result<std::string> Editor::UpdateIf(const std::vector<std::string>& versions,
                                     const std::function<Status(OrvexConfig&)>& change) {
  std::string after;
  auto st = apply(
      [&](OrvexConfig& cfg) -> Result<bool> {
        ORVEX_CHECK(change(cfg));
        return true;
      },
      versions, &after);
  if (!st) return st.error();
  return after;
}

Result<std::string> Editor::SaveProviderIf(const std::vector<std::string>& versions,
                                           const ProviderChange& change, ProviderRules rules) {
  ORVEX_CHECK(checkProviderChange(change));
  return UpdateIf(versions, [&](OrvexConfig& cfg) { return ApplyProvider(cfg, change, rules); });
}

Editor::Editor(std::optional<OrvexConfig> cfg) {
  setRecordLocked(std::move(cfg));
  if (!record_) return;
  auto path = ConfigPath();
  if (!path) return;
  stamp_ = fs::StampOf(*path);
  // How the file holds the secrets, so that the first change writes back those it leaves
  // alone as they are; a file that does not load has nothing to tell.
  SecretTexts stored;
  if (loadFile(&stored)) secrets_ = std::move(stored);
}

OrvexConfig Editor::Snapshot() const {
  std::shared_lock lock(recordMu_);
  return record_ ? *record_ : OrvexConfig{};
}

OrvexConfig Editor::Masked() const { return config::Masked(Snapshot()); }

void Editor::reloadIfChangedLocked() {
  auto path = ConfigPath();
  if (!path) return;
  fs::FileStamp now = fs::StampOf(*path);
  if (now == stamp_) return;
  // Remembered even when the file does not load, so that it is not read again on every
  // request until it changes.
  stamp_ = now;
  if (now.size < 0) {
    unreadable_.reset();  // gone: the next change writes it again
    return;
  }
  SecretTexts stored;
  auto loaded = loadFile(&stored);
  if (!loaded) {
    unreadable_ = loaded.error();
    return;
  }
  unreadable_.reset();
  secrets_ = std::move(stored);
  std::unique_lock lock(recordMu_);
  setRecordLocked(std::move(*loaded));
}

void Editor::Refresh() {
  std::unique_lock writing(writeMu_, std::try_to_lock);
  if (!writing.owns_lock()) return;
  reloadIfChangedLocked();
}

Status Editor::apply(const std::function<Result<bool>(OrvexConfig&)>& change,
                     const std::vector<std::string>& versions, std::string* after) {
  std::lock_guard writing(writeMu_);
  FileLock fileLock;  // no other writer between the reload and the save
  reloadIfChangedLocked();
  if (unreadable_) return unreadable_->As(ErrorKind::kConflict);
  OrvexConfig next;
  {
    std::shared_lock lock(recordMu_);
    if (!record_) return NotFound("no config");
    if (!versions.empty() &&
        std::find(versions.begin(), versions.end(), version_) == versions.end()) {
      return Conflict(std::string(kChangedElsewhere));
    }
    next = *record_;
  }
  ORVEX_TRY(bool write, change(next));
  if (!write) {
    if (after != nullptr) *after = Version();
    return Ok();
  }
  SecretTexts written;
  ORVEX_CHECK(saveFile(next, secrets_, &written));
  secrets_ = std::move(written);
  if (auto path = ConfigPath()) stamp_ = fs::StampOf(*path);
  std::unique_lock lock(recordMu_);
  setRecordLocked(std::move(next));
  if (after != nullptr) *after = version_;
  return Ok();
}

Status Editor::Update(const std::function<Status(OrvexConfig&)>& change) {
  return apply([&](OrvexConfig& cfg) -> Result<bool> {
    ORVEX_CHECK(change(cfg));
    return true;
  });
}

Status Editor::SaveProvider(const ProviderChange& change, ProviderRules rules) {
  // Bad input is told as such, whatever the state of the file.
  ORVEX_CHECK(checkProviderChange(change));
  return apply([&](OrvexConfig& cfg) -> Result<bool> {
    ORVEX_CHECK(ApplyProvider(cfg, change, rules));
    return true;
  });
}

Result<SSHConnection> Editor::SaveSSH(SSHConnection conn, SSHPlacement placement) {
  ORVEX_CHECK(CheckSSHConnection(conn));
  if (conn.Port == 0) conn.Port = kDefaultSSHPort;
  SSHConnection saved;
  auto st = apply([&](OrvexConfig& cfg) -> Result<bool> {
    auto& list = cfg.Terminal.SSH;
    auto same = placement == SSHPlacement::kReplaceSameName
                    ? std::find_if(list.begin(), list.end(),
                                   [&](const SSHConnection& c) { return c.Name == conn.Name; })
                    : list.end();
    if (same == list.end()) {
      saved = conn;
      if (saved.Password == kMasked) saved.Password.clear();
      list.push_back(saved);
      return true;
    }
    // The entry keeps what the file holds beside the known fields.
    same->Host = conn.Host;
    same->Port = conn.Port;
    same->User = conn.User;
    same->KeyPath = conn.KeyPath;
    if (conn.Password != kMasked) same->Password = conn.Password;
    saved = *same;
    return true;
  });
  if (!st) return st.error();
  return saved;
}

Result<size_t> Editor::RemoveSSH(std::string_view name) {
  size_t removed = 0;
  auto st = apply([&](OrvexConfig& cfg) -> Result<bool> {
    auto& list = cfg.Terminal.SSH;
    auto kept = std::remove_if(list.begin(), list.end(),
                               [&](const SSHConnection& c) { return c.Name == name; });
    removed = static_cast<size_t>(list.end() - kept);
    list.erase(kept, list.end());
    return removed > 0;
  });
  if (!st) return st.error();
  return removed;
}

}  // namespace orvex::config
