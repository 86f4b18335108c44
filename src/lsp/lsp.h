// Language servers: the catalogue (built-in list and ~/.orvex/lsp-registry.yaml), which are
// installed, the languages of a project, installs, health checks, editor snippets, and a probe
// that starts a server and reads its answer to `initialize`.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace orvex::lsp {

// One catalogue entry of the registry file.
struct RegistryEntry {
  std::string Name;
  std::string Language;
  std::string Description;
  std::string Command;
  std::string InstallCmd;   // shell command line; empty when it cannot be installed here
  std::string InstallType;  // npm, go, rustup or system (informative)
  std::string Category;
  std::vector<std::string> FilePatterns;
  std::vector<std::string> ConfigFiles;
  std::vector<std::string> Tags;
  std::string HomePage;
  std::string NeovimSetup;
  std::string HelixLanguage;

  bool operator==(const RegistryEntry&) const = default;
};

constexpr auto OrvexFields(const RegistryEntry*) {
  using namespace orvex::rec;
  using E = RegistryEntry;
  return std::make_tuple(
      field("name", &E::Name), field("language", &E::Language),
      field("description", &E::Description), field("command", &E::Command),
      field("install_cmd", &E::InstallCmd), field("install_type", &E::InstallType),
      field("category", &E::Category), field("file_patterns", &E::FilePatterns, kOmitEmpty),
      field("config_files", &E::ConfigFiles, kOmitEmpty), field("tags", &E::Tags, kOmitEmpty),
      field("homepage", &E::HomePage, kOmitEmpty),
      field("neovim_setup", &E::NeovimSetup, kOmitEmpty),
      field("helix_language", &E::HelixLanguage, kOmitEmpty));
}

// The registry file's top level. UpdatedAt is an RFC 3339 text.
struct LSPRegistry {
  std::string SchemaVersion;
  std::string UpdatedAt;
  std::vector<RegistryEntry> Servers;

  bool operator==(const LSPRegistry&) const = default;
};

constexpr auto OrvexFields(const LSPRegistry*) {
  using namespace orvex::rec;
  return std::make_tuple(field("schema_version", &LSPRegistry::SchemaVersion),
                         field("updated_at", &LSPRegistry::UpdatedAt),
                         field("servers", &LSPRegistry::Servers));
}

// One row of a scan or an install report.
struct LSPServer {
  std::string Name;
  std::string Language;
  std::string Command;
  std::string InstallCmd;
  bool Installed = false;
  std::string Version;
  bool Healthy = false;
  std::string Description;
  std::string Category;

  bool operator==(const LSPServer&) const = default;
};

constexpr auto OrvexFields(const LSPServer*) {
  using namespace orvex::rec;
  using S = LSPServer;
  return std::make_tuple(
      field("name", &S::Name), field("language", &S::Language), field("command", &S::Command),
      field("install_cmd", &S::InstallCmd), field("installed", &S::Installed),
      field("version", &S::Version, kOmitEmpty), field("healthy", &S::Healthy, kOmitEmpty),
      field("description", &S::Description, kOmitEmpty),
      field("category", &S::Category, kOmitEmpty));
}

// The sixteen servers compiled into the program (no description or category).
const std::vector<RegistryEntry>& BuiltinServers();

// The registry used when the file is missing: sixteen richer entries, updated_at now.
LSPRegistry DefaultLSPRegistry();

// The registry file: the default when it is missing or unreadable, its parse error when it
// is malformed (or larger than kMaxRegistryBytes). The outcome of a read is kept for the
// process and the file read again only when its modification time, size or inode changes,
// or while its modification time is less than two seconds older than the read. Safe to call
// from several threads.
Result<LSPRegistry> LoadLSPRegistry();
inline constexpr size_t kMaxRegistryBytes = 4 << 20;
// ~/.orvex/lsp-registry.yaml, fixed at the first call; empty without a home directory.
const std::string& RegistryPath();

// The built-in servers, then the registry's servers with other names, in file order.
std::vector<LSPServer> ScanServers();

// The languages of a project from marker files and file extensions at the top level of dir
// (no descent into subdirectories, symbolic links never followed). At most
// kMaxDetectEntries entries of dir are read, so that a directory of any size costs a bounded
// time and constant memory. The order is not fixed.
std::vector<std::string> DetectProjectLanguages(const std::string& dir);
inline constexpr size_t kMaxDetectEntries = 20000;

// The project directory of a request: made absolute against the working directory, with
// every symbolic link resolved (in the part of the path that exists), and then required to
// be the home directory, also resolved, or below it when the home directory is known.
// Failures are kInvalid: "invalid project_dir" (empty, a NUL byte, a link that leads
// nowhere) or "project_dir must be within user home". The directory need not exist.
Result<std::string> ResolveProjectDir(const std::string& given);

// Installs: the built-in entry of that name, else the registry's; runs its install command
// through the installer's runner (bash with pipefail, at most kInstallTimeout, under the
// package manager's lock when the line names one) and writes the receipt (version "latest").
Status InstallServer(const std::string& name);
inline constexpr std::chrono::minutes kInstallTimeout{30};
// One row per server attempted for the languages (name, language, installed).
std::vector<LSPServer> InstallForLanguages(const std::vector<std::string>& languages);
std::vector<LSPServer> AutoInstallForProject(const std::string& dir);

// Whether a built-in server's program is on the search path, and what its version command
// says (run for at most kVersionTimeout, its whole process group killed afterwards).
std::pair<bool, std::string> HealthCheck(const std::string& name);
inline constexpr std::chrono::seconds kVersionTimeout{10};

// The editor snippet for the servers that have a registry entry: helix/hx, neovim/nvim,
// vscode/code/cursor. `home` has no effect.
Result<std::string> GenerateEditorConfigs(const std::vector<LSPServer>& servers,
                                          const std::string& editor,
                                          const std::string& home = {});
std::vector<std::string> GenerateVSCodeRecommendations(const std::vector<RegistryEntry>& entries);

// The probe: start the server over stdio, initialize, shut down.
struct ProbeOptions {
  std::string Name;
  std::string ProjectDir;  // empty: a temporary directory, removed afterwards
  std::chrono::milliseconds Timeout{15000};
  std::stop_token Stop{};  // ends the probe early (the client went away)
};

struct ProbeResult {
  std::string Name;
  bool Ok = false;
  std::string ServerName;
  std::string ServerVersion;
  std::vector<std::string> Capabilities;  // offered capabilities, sorted
  int64_t ElapsedMs = 0;
  std::string Error;

  bool operator==(const ProbeResult&) const = default;
};

constexpr auto OrvexFields(const ProbeResult*) {
  using namespace orvex::rec;
  using P = ProbeResult;
  return std::make_tuple(field("name", &P::Name), field("ok", &P::Ok),
                         field("server_name", &P::ServerName),
                         field("server_version", &P::ServerVersion),
                         field("capabilities", &P::Capabilities),
                         field("elapsed_ms", &P::ElapsedMs), field("error", &P::Error));
}

// Fails only when the name is unknown ("unknown LSP server: %s"); everything that goes
// wrong with the server itself is reported in the result's Error. The server's process
// group is killed before this returns.
Result<ProbeResult> Probe(const ProbeOptions& opts);

}  // namespace orvex::lsp
