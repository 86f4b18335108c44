// The MCP server catalogue: the built-in servers, the registry file ~/.orvex/mcp-registry.yaml
// (loaded once per process), scans, statuses, receipts, and the writers of the editors' MCP
// configuration files.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "config/config.h"

namespace orvex::mcp {

// One catalogue entry of the registry file.
struct RegistryServer {
  std::string Name;
  std::string Description;
  std::string Category;
  std::string Package;
  std::string Command;
  std::vector<std::string> Args;
  std::map<std::string, std::string> Env;
  std::vector<std::string> RequiredEnv;
  std::string HomePage;
  std::vector<std::string> Tags;
  std::string Version;
  std::string InstallType;
  bool operator==(const RegistryServer&) const = default;
};
constexpr auto OrvexFields(const RegistryServer*) {
  using namespace orvex::rec;
  return std::make_tuple(
      field("name", &RegistryServer::Name), field("description", &RegistryServer::Description),
      field("category", &RegistryServer::Category), field("package", &RegistryServer::Package),
      field("command", &RegistryServer::Command), field("args", &RegistryServer::Args),
      field("env", &RegistryServer::Env, kOmitEmpty),
      field("required_env", &RegistryServer::RequiredEnv, kOmitEmpty),
      field("homepage", &RegistryServer::HomePage, kOmitEmpty),
      field("tags", &RegistryServer::Tags, kOmitEmpty),
      field("version", &RegistryServer::Version, kOmitEmpty),
      field("install_type", &RegistryServer::InstallType));
}

// The registry file's top level. Its JSON form (the registry endpoint) names the members
// after the fields; UpdatedAt is RFC 3339 text.
struct Registry {
  std::string SchemaVersion;
  std::string UpdatedAt;
  std::vector<RegistryServer> Servers;
  bool operator==(const Registry&) const = default;
};
constexpr auto OrvexFields(const Registry*) {
  using namespace orvex::rec;
  return std::make_tuple(field2("SchemaVersion", "schema_version", &Registry::SchemaVersion),
                         field2("UpdatedAt", "updated_at", &Registry::UpdatedAt),
                         field2("Servers", "servers", &Registry::Servers));
}

// One row of a scan.
struct MCPServer {
  std::string Name;
  std::string Command;
  std::vector<std::string> Args;
  std::map<std::string, std::string> Env;
  bool Installed = false;
  std::string Category;
  std::string Description;
  std::string Version;
  std::string Status;
  bool operator==(const MCPServer&) const = default;
};
constexpr auto OrvexFields(const MCPServer*) {
  using namespace orvex::rec;
  return std::make_tuple(field("name", &MCPServer::Name), field("command", &MCPServer::Command),
                         field("args", &MCPServer::Args), field("env", &MCPServer::Env, kOmitEmpty),
                         field("installed", &MCPServer::Installed),
                         field("category", &MCPServer::Category),
                         field("description", &MCPServer::Description, kOmitEmpty),
                         field("version", &MCPServer::Version, kOmitEmpty),
                         field("status", &MCPServer::Status, kOmitEmpty));
}

struct MCPStatus {
  std::string Name;
  bool Installed = false;
  bool Running = false;
  bool Healthy = false;
  std::string Version;
  std::string Error;
  bool operator==(const MCPStatus&) const = default;
};
constexpr auto OrvexFields(const MCPStatus*) {
  using namespace orvex::rec;
  return std::make_tuple(
      field("name", &MCPStatus::Name), field("installed", &MCPStatus::Installed),
      field("running", &MCPStatus::Running), field("healthy", &MCPStatus::Healthy),
      field("version", &MCPStatus::Version), field("error", &MCPStatus::Error, kOmitEmpty));
}

// The receipt kind of MCP servers (~/.orvex/receipts/mcp).
inline constexpr std::string_view kReceiptKind = "mcp";

// The registry files read: larger ones are refused and the default is used instead.
inline constexpr size_t kMaxRegistryBytes = 1 << 20;

// The built-in servers, in table order (no descriptions).
const std::vector<MCPServer>& BuiltinServers();

// The process-wide registry, read on the first call. Every failure to read or parse the file
// gives the default registry, so the error is empty in practice.
Result<std::shared_ptr<const Registry>> LoadRegistry();
// The sixteen default servers, updated_at now.
Registry DefaultRegistry();

// The built-in servers, then the registry's servers with other names.
std::vector<MCPServer> ScanServers();
// One status per ScanServers row, in the same order.
std::vector<MCPStatus> GetAllStatuses();
// The status of one registry server. Running and healthy mean configured for Crush: no
// process is started or contacted.
MCPStatus CheckServerStatus(std::string_view name);

// CommandRefusal: why a server's command may not be run (empty, or beginning with '-',
// which a program would take for an option); empty when it may.
std::string CommandRefusal(std::string_view command);

std::string GetInstalledVersion(std::string_view name);
Status SaveReceipt(std::string_view name, std::string_view version);

// The editors whose configuration exists under home (the home directory when empty):
// crush, claude-code, cursor, vscode, windsurf, in that order.
std::vector<std::string> DetectInstalledEditors(std::string_view home = {});

// Non-empty values are kept; an empty one is filled from overrides (a key equal to the name
// without regard to case, or whose capitals occur inside the name in capitals; the last
// match wins), else from the process environment; keys left without a value are dropped.
std::map<std::string, std::string> ResolveEnv(
    const std::map<std::string, std::string>& env,
    const std::map<std::string, std::string>* overrides = nullptr);

// Checks that the file holds one JSON object: "read config: ..." or "parse config: ...".
Status ValidateConfig(const std::string& path);

// The editor writers. Each writes orvex's entries into one top-level member of the editor's
// JSON file under home (the home directory when empty): an entry of the same name is replaced
// whole, in place; every other entry and the rest of the file stay as they were, key order
// included. An entry orvex wrote before and no longer writes is removed while it is still as
// orvex wrote it. A file that is not a JSON object, or whose member is not one, is refused and
// left untouched. <file>.bak is made once, from the file as it was before orvex first wrote
// it (never from orvex's own output, never over or through anything already there). What
// orvex wrote is recorded in <home>/.orvex/mcp-editors/<editor>.json. cfg may be absent: no
// MiniMax entries then.
Status GenerateCrushMCPConfig(const config::OrvexConfig* cfg, std::string_view home = {});
Status GenerateClaudeMCPConfig(const config::OrvexConfig* cfg, std::string_view home = {});
Status GenerateCursorMCPConfig(const config::OrvexConfig* cfg, std::string_view home = {});
Status GenerateVSCodeMCPConfig(const config::OrvexConfig* cfg, std::string_view home = {});
Status GenerateWindsurfMCPConfig(const config::OrvexConfig* cfg, std::string_view home = {});

// All five writers in the home directory, then the receipt "all" dated today.
Status ConfigureAll(const config::OrvexConfig* cfg);
// One writer by name: crush, claude or claude-code, cursor, vscode or code, windsurf.
Status ConfigureForEditor(const config::OrvexConfig* cfg, std::string_view editor);

}  // namespace orvex::mcp
