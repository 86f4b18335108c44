// The one writer of config.yaml while the system runs: the live record, the changes that the
// console and the assistant's settings tools make to it, and the file kept in step with both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "base/json.h"
#include "config/config.h"

namespace orvex::config {

// ---- providers ----

// A change to one provider entry, from the console or the assistant's set_provider tool (the
// descriptions are that tool's parameter schema). Empty texts leave the stored values.
struct ProviderChange {
  std::string Name;
  std::string APIKey;
  std::string Model;
  std::string BaseURL;
  std::optional<bool> Active;
};
constexpr auto OrvexFields(const ProviderChange*) {
  using namespace orvex::rec;
  using P = ProviderChange;
  return std::make_tuple(
      field("name", &P::Name, 0, "Provider name (e.g. 'openai', 'anthropic', 'ollama')"),
      field("api_key", &P::APIKey, kOmitEmpty, "API key for the provider"),
      field("model", &P::Model, kOmitEmpty, "Model identifier to use"),
      field("base_url", &P::BaseURL, kOmitEmpty, "Custom base URL for the provider API"),
      field("active", &P::Active, kOmitEmpty, "Set to true to make this the active provider"));
}

// What a provider change does beyond its own entry.
struct ProviderRules {
  // A name that the list lacks is added at its end (empty model, inactive) and then changed;
  // otherwise it is not found.
  bool AddMissing = false;
  // Active true makes the entry the only active provider; otherwise only its own flag moves.
  bool OneActive = true;
};

// An error (kInvalid) when a base address is given that is not an http or https URL.
Status CheckBaseURL(std::string_view url);

// Applies the change to the first provider named exactly change.Name. An empty or masked key
// keeps the stored one; active false deactivates only this entry (and may leave none
// active). kInvalid for an empty name, a bad base address or a key, address or model with
// control characters; kNotFound "provider not found".
Status ApplyProvider(OrvexConfig& cfg, const ProviderChange& change, ProviderRules rules = {});

// ---- SSH connections ----

inline constexpr int64_t kDefaultSSHPort = 22;

// Host and user names end up as arguments of ssh: kInvalid for one that ssh would take for an
// option or that holds spaces or control characters, for a key path with control
// characters, for a port out of range, and for a connection without a name or host.
Status CheckSSHConnection(const SSHConnection& conn);

// Where a saved connection goes.
enum class SSHPlacement {
  kReplaceSameName,  // over the first connection of the same name, else at the end
  kAppend,           // at the end, whatever the names already saved
};

// ---- the editor ----

// Why a save based on an older version is refused (kConflict).
inline constexpr std::string_view kChangedElsewhere = "changed elsewhere";

// How config.yaml holds each key and password, by the entry that holds it (a provider by
// name, a connection by name, host, user and port): its clear value and the text stored for
// it (sealed, sealed on another machine, or clear as typed by hand).
struct StoredSecret {
  std::string clear;
  std::string stored;
};
using SecretTexts = std::map<std::string, StoredSecret>;

// Holds the live record and makes every change to it: one change at a time, under the
// advisory lock of the configuration directory (other processes too), on top of config.yaml
// as it stands, which is read again first when someone else changed it. The file is then
// written whole through Save's format, so the keys it holds that the record does not know
// survive, and each key or password the change left alone is written back exactly as the
// file held it (sealed, sealed on another machine, or clear as typed by hand).
//
// A file that exists but does not load is never written over: changes fail (kConflict, with
// the loader's error as cause) until it loads again or is removed; reads keep the last record
// that loaded. A file that is gone is written again by the next change.
class Editor {
 public:
  // With a record: it is taken to be the file's content as it stands now. Without one, the
  // record is read from the file at the first change or refresh.
  explicit Editor(std::optional<OrvexConfig> cfg = std::nullopt);
  Editor(const Editor&) = delete;
  Editor& operator=(const Editor&) = delete;

  // A copy of the live record (an empty record when there is none yet).
  OrvexConfig Snapshot() const;
  // The same, with every key and password shown as kMasked.
  OrvexConfig Masked() const;
  // Calls read with the live record (an empty one when there is none yet) under the read
  // lock, for a glance that should not copy the whole record.
  template <class F>
  auto Read(F&& read) const {
    std::shared_lock lock(recordMu_);
    static const OrvexConfig kEmpty{};
    return read(record_ ? *record_ : kEmpty);
  }

  // Changes the live record and saves it. A change or save that fails leaves the record and
  // the file as they were. Without a record: kNotFound "no config".
  Status Update(const std::function<Status(OrvexConfig&)>& change);

  // ---- versions ----
  // The version of the live record: a fingerprint of its whole content, so it is the same
  // after a restart while the content is, and every change by any writer (the console, the
  // assistant's tools, an edit of the file seen by a refresh) gives a new one. Answers carry
  // it as their ETag; a save based on a version that is no longer current is refused.
  std::string Version() const;
  // Masked() together with the version of that same record.
  OrvexConfig Masked(std::string* version) const;
  // Update, only while the live record (read again first when the file changed) is at one of
  // versions; otherwise kConflict kChangedElsewhere and nothing changes. An empty list
  // accepts any version. Returns the version the change gave the record.
  Result<std::string> UpdateIf(const std::vector<std::string>& versions,
                               const std::function<Status(OrvexConfig&)>& change);
  // SaveProvider under the same condition.
  Result<std::string> SaveProviderIf(const std::vector<std::string>& versions,
                                     const ProviderChange& change, ProviderRules rules = {});
  // Reads config.yaml again when it changed since the editor last read or wrote it. Never
  // waits: while a change is being made it does nothing (that change reads the file first).
  void Refresh();

  // ApplyProvider on the live record, then a save.
  Status SaveProvider(const ProviderChange& change, ProviderRules rules = {});
  // Saves a connection after CheckSSHConnection; port 0 becomes kDefaultSSHPort. A masked
  // password keeps the password of the connection it replaces (none for a new one). Returns
  // the connection as saved.
  Result<SSHConnection> SaveSSH(SSHConnection conn, SSHPlacement placement);
  // Removes every connection of that exact name and tells how many there were; with none,
  // nothing is written.
  Result<size_t> RemoveSSH(std::string_view name);

 private:
  void reloadIfChangedLocked();
  // Runs change on a copy of the record and saves it, unless change answers false (nothing
  // to write); with versions, only on a record at one of them. after, when given, receives
  // the version of the record the change left.
  Status apply(const std::function<Result<bool>(OrvexConfig&)>& change,
               const std::vector<std::string>& versions = {}, std::string* after = nullptr);
  // Sets record_ and version_; the caller holds recordMu_ for writing.
  void setRecordLocked(std::optional<OrvexConfig> cfg);

  // Changes are made one at a time under writeMu_; the record itself is swapped under
  // recordMu_, which is never held while the file is written, so readers never wait for the
  // disk.
  std::mutex writeMu_;
  mutable std::shared_mutex recordMu_;
  std::optional<OrvexConfig> record_;
  std::string version_;  // of record_, under recordMu_
  // Guarded by writeMu_: what config.yaml looked like when last read or written, how it holds
  // each secret, and why it does not load, when it does not.
  fs::FileStamp stamp_;
  SecretTexts secrets_;
  std::optional<Error> unreadable_;
};

}  // namespace orvex::config
