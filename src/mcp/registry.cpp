// The catalogue: built-in servers, the registry file, scans, statuses and receipts.
#include <sys/stat.h>

#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include "base/fs.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/receipt.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "base/yaml.h"
#include "mcp/mcp.h"
#include "mcp/mcp_internal.h"

namespace orvex::mcp {
namespace {

// The variable names in envKeys become the keys of Env, and package becomes the second npx
// argument, after "-y". The entry carries no version or install state: ScanServers fills those in
// on its own copy.
MCPServer builtin(std::string name, std::string package, std::vector<std::string> envKeys,
                  std::string category) {
  MCPServer s;
  s.Name = std::move(name);
  s.Command = "npx";
  s.Args = {"-y", std::move(package)};
  for (auto& k : envKeys) s.Env.emplace(std::move(k), "");
  s.Category = std::move(category);
  return s;
}

// The registry form of a server. It starts the same way as one made by builtin, and also records
// the package, description, tags and install type.
RegistryServer defaultServer(std::string name, std::string description, std::string category,
                             std::string package, std::string envKey,
                             std::vector<std::string> tags) {
  RegistryServer s;
  s.Name = std::move(name);
  s.Description = std::move(description);
  s.Category = std::move(category);
  // Copied rather than moved, because Args takes the same string by move two lines below.
  s.Package = package;
  s.Command = "npx";
  s.Args = {"-y", std::move(package)};
  // A server that needs a variable lists it twice: as a key of Env and in RequiredEnv. Without an
  // envKey both stay untouched.
  if (!envKey.empty()) {
    s.Env.emplace(envKey, "");
    s.RequiredEnv = {envKey};
  }
  s.Tags = std::move(tags);
  s.InstallType = "npm";
  return s;
}

// The registry shared by the process; the disk is read without the lock held.
struct registryCache {
  // Taken shared to look at loaded, exclusively to replace or clear it.
  std::shared_mutex mu;
  // The registry is const and reference-counted, so a caller may go on reading its copy of the
  // pointer after resetRegistry or another load has replaced this one.
  std::shared_ptr<const Registry> loaded;  // guarded by mu
};

registryCache& cache() {
  static registryCache c;
  return c;
}

// Fixed on first use from the home directory; empty when that is unknown.
const std::string& registryPath() {
  // Without a home directory the path is empty. readRegistryFile then fails, and LoadRegistry
  // falls back to DefaultRegistry.
  static const std::string path = [] {
    auto home = paths::HomeDir();
    return home ? fs::Join(*home, ".orvex/mcp-registry.yaml") : std::string();
  }();
  return path;
}

// The refusal test runs first, so an empty name or one starting with "-" counts as not installed
// without a PATH search.
bool onPath(const std::string& command) {
  if (!CommandRefusal(command).empty()) return false;
  return process::LookPath(command).has_value();
}

// CheckServerStatus reads this file. DetectInstalledEditors spells the same relative path in its
// own table, so the two have to change together.
std::string crushConfigPath(const std::string& home) {
  return fs::Join(home, ".config/crush/crush.json");
}

}  // namespace

// Built once on first use, and the reference stays valid for the life of the process. The names
// also act as a filter: ScanServers skips registry entries that share one of them.
const std::vector<MCPServer>& BuiltinServers() {
  static const std::vector<MCPServer> list = {
      builtin("filesystem", "@modelcontextprotocol/server-filesystem", {}, "core"),
      builtin("github", "@modelcontextprotocol/server-github", {"GITHUB_PERSONAL_ACCESS_TOKEN"},
              "vcs"),
      builtin("git", "@modelcontextprotocol/server-git", {}, "vcs"),
      builtin("fetch", "@modelcontextprotocol/server-fetch", {}, "web"),
      builtin("memory", "@modelcontextprotocol/server-memory", {}, "core"),
      builtin("sequential-thinking", "@modelcontextprotocol/server-sequential-thinking", {}, "ai"),
      builtin("brave-search", "@modelcontextprotocol/server-brave-search", {"BRAVE_API_KEY"},
              "web"),
      builtin("sqlite", "@modelcontextprotocol/server-sqlite", {}, "database"),
      builtin("postgres", "@modelcontextprotocol/server-postgres", {}, "database"),
      builtin("docker", "@modelcontextprotocol/server-docker", {}, "devops"),
      builtin("minimax-web-search", "@minimax/mcp-web-search", {"MINIMAX_API_KEY"}, "ai"),
      builtin("minimax-image", "@minimax/mcp-image-understanding", {"MINIMAX_API_KEY"}, "ai"),
  };
  return list;
}

// The fallback catalogue of LoadRegistry when the registry file can't be used. It holds the twelve
// built-in names and four more: puppeteer, everything, slack and google-maps. UpdatedAt is the
// moment of the call, so two calls give different values.
Registry DefaultRegistry() {
  Registry r;
  r.SchemaVersion = "v1";
  r.UpdatedAt = timeutil::FormatRFC3339Nano(timeutil::Clock::now());
  // Common package prefix: mcp + "git" gives "@modelcontextprotocol/server-git". The minimax
  // packages have another scope and are written out in full.
  const std::string mcp = "@modelcontextprotocol/server-";
  r.Servers = {
      defaultServer("filesystem", "File system operations for AI tools", "core", mcp + "filesystem",
                    "", {"files", "core"}),
      defaultServer("github", "GitHub API integration", "vcs", mcp + "github",
                    "GITHUB_PERSONAL_ACCESS_TOKEN", {"github", "git"}),
      defaultServer("git", "Git repository operations", "vcs", mcp + "git", "", {"git"}),
      defaultServer("fetch", "Web fetching and HTTP requests", "web", mcp + "fetch", "",
                    {"web", "http"}),
      defaultServer("memory", "Persistent memory/knowledge graph", "core", mcp + "memory", "",
                    {"memory", "core"}),
      defaultServer("sequential-thinking", "Structured reasoning and chain-of-thought", "ai",
                    mcp + "sequential-thinking", "", {"ai", "reasoning"}),
      defaultServer("brave-search", "Web search via Brave Search API", "web", mcp + "brave-search",
                    "BRAVE_API_KEY", {"search", "web"}),
      defaultServer("sqlite", "SQLite database operations", "database", mcp + "sqlite", "",
                    {"database", "sqlite"}),
      defaultServer("postgres", "PostgreSQL database operations", "database", mcp + "postgres", "",
                    {"database", "postgres"}),
      defaultServer("docker", "Docker container management", "devops", mcp + "docker", "",
                    {"docker", "devops"}),
      defaultServer("minimax-web-search", "Web search via MiniMax API", "ai",
                    "@minimax/mcp-web-search", "MINIMAX_API_KEY", {"ai", "search"}),
      defaultServer("minimax-image", "Image understanding via MiniMax API", "ai",
                    "@minimax/mcp-image-understanding", "MINIMAX_API_KEY", {"ai", "image"}),
      defaultServer("puppeteer", "Browser automation with Puppeteer", "web", mcp + "puppeteer", "",
                    {"browser", "automation"}),
      defaultServer("everything", "Test/debug MCP server with all features", "testing",
                    mcp + "everything", "", {"testing", "debug"}),
      defaultServer("slack", "Slack workspace integration", "communication", mcp + "slack",
                    "SLACK_BOT_TOKEN", {"slack", "communication"}),
      defaultServer("google-maps", "Google Maps integration", "web", mcp + "google-maps",
                    "GOOGLE_MAPS_API_KEY", {"maps", "location"}),
  };
  return r;
}

Result<std::string> readRegularFile(const std::string& path) {
  return fs::ReadRegularFile(path, kMaxEditorFileBytes);
}

// Reads and checks the file without touching the cache. Each failure comes back as an error, and
// LoadRegistry is what turns it into the default catalogue.
Result<Registry> readRegistryFile(const std::string& path) {
  if (path.empty()) return Error("registry path not set");
  auto read = fs::ReadRegularFile(path, kMaxRegistryBytes);
  if (!read) {
    // Two error codes get a message of their own, naming the path or the limit; other read errors
    // pass through unchanged.
    if (Is(read.error(), std::errc::invalid_argument)) {
      return Error("registry file is not a regular file: " + path);
    }
    if (Is(read.error(), std::errc::file_too_large)) {
      return Errorf("registry file too large (limit {} bytes)", kMaxRegistryBytes);
    }
    return read.error();
  }
  std::string text = std::move(*read);
  auto reg = yaml::Unmarshal<Registry>(text);
  if (!reg) return Wrap(reg.error(), "parse registry");
  if (reg->UpdatedAt.empty()) {
    reg->UpdatedAt = "0001-01-01T00:00:00Z";  // the zero time
  } else {
    // The time is parsed only to check it. The registry keeps the original text, and t is dropped.
    timeutil::Clock::time_point t;
    if (!timeutil::ParseRFC3339(reg->UpdatedAt, t)) {
      return Error("parse registry: updated_at is not an RFC 3339 time: " + Quote(reg->UpdatedAt));
    }
  }
  return std::move(*reg);
}

// A hit needs only the shared lock. On a miss the lock is released before the disk is read, so
// slow storage doesn't block other readers. A file that is absent, too large or invalid gives
// DefaultRegistry, which is cached like a real one: a file repaired later is seen only after
// resetRegistry.
Result<std::shared_ptr<const Registry>> LoadRegistry() {
  registryCache& c = cache();
  {
    std::shared_lock lock(c.mu);
    if (c.loaded) return c.loaded;
  }
  auto read = readRegistryFile(registryPath());
  auto reg = std::make_shared<const Registry>(read ? std::move(*read) : DefaultRegistry());
  // Two threads that both missed each read the file, and the later one replaces the earlier
  // result. The pointer is copied out while the lock is still held.
  std::unique_lock lock(c.mu);
  c.loaded = std::move(reg);
  return c.loaded;
}

// The next LoadRegistry reads the file again. Callers that hold the old pointer keep a valid
// registry.
void resetRegistry() {
  std::unique_lock lock(cache().mu);
  cache().loaded.reset();
}

// An empty result means the command is accepted. onPath and CheckServerStatus share this rule, so
// a scan and a status check refuse the same names.
std::string CommandRefusal(std::string_view command) {
  if (command.empty()) return "empty command";
  if (command.front() == '-') {
    return "refusing command " + Quote(command) + ": it begins with \"-\"";
  }
  return {};
}

// Built-in servers come first, in table order, then the registry entries with other names. For a
// shared name the built-in command and arguments are used, and the registry entry is ignored. With
// the default registry that makes 12 + 4 = 16 servers.
std::vector<MCPServer> ScanServers() {
  std::vector<MCPServer> out;
  const auto& builtins = BuiltinServers();
  // Looked up once, since the built-in entries all run through npx; the loop then needs no PATH
  // search for them.
  const bool npxFound = onPath("npx");
  for (const auto& b : builtins) {
    MCPServer s = b;
    s.Installed = b.Command == "npx" ? npxFound : onPath(b.Command);
    s.Version = GetInstalledVersion(s.Name);
    out.push_back(std::move(s));
  }
  auto reg = LoadRegistry();
  if (!reg) return out;
  for (const auto& r : (*reg)->Servers) {
    bool isBuiltin = false;
    // The comparison is exact, so a name that differs only in case counts as a separate server.
    for (const auto& b : builtins) isBuiltin = isBuiltin || b.Name == r.Name;
    if (isBuiltin) continue;
    MCPServer s;
    s.Name = r.Name;
    s.Command = r.Command;
    s.Args = r.Args;
    s.Env = r.Env;
    s.Installed = onPath(r.Command);
    s.Category = r.Category;
    s.Description = r.Description;
    s.Version = GetInstalledVersion(r.Name);
    out.push_back(std::move(s));
  }
  return out;
}

// The scan supplies only the names; each status is worked out afresh from the registry. A built-in
// server that the registry file doesn't list therefore reports "not in registry".
std::vector<MCPStatus> GetAllStatuses() {
  std::vector<MCPStatus> out;
  for (const auto& s : ScanServers()) out.push_back(CheckServerStatus(s.Name));
  return out;
}

// Goes through registry entry, command refusal and PATH lookup in that order, and stops at the
// first failure with its reason in Error. Once Installed is set, a home directory or crush
// configuration that can't be read ends the check early without an error.
MCPStatus CheckServerStatus(std::string_view name) {
  MCPStatus st;
  st.Name = std::string(name);
  auto reg = LoadRegistry();
  if (!reg) {
    st.Error = "registry unavailable";
    return st;
  }
  // Points into the registry that reg keeps alive, so it must not outlive reg. When a name occurs
  // twice, the first entry is used.
  const RegistryServer* found = nullptr;
  for (const auto& r : (*reg)->Servers) {
    if (r.Name == name) {
      found = &r;
      break;
    }
  }
  if (found == nullptr) {
    st.Error = "not in registry";
    return st;
  }
  if (std::string refusal = CommandRefusal(found->Command); !refusal.empty()) {
    st.Error = refusal;
    return st;
  }
  if (!process::LookPath(found->Command)) {
    st.Error = "command " + Quote(found->Command) + " not found";
    return st;
  }
  st.Installed = true;
  st.Version = GetInstalledVersion(name);
  auto home = paths::HomeDir();
  if (!home) return st;
  auto text = readRegularFile(crushConfigPath(*home));
  if (!text) return st;
  auto doc = json::Parse(*text);
  if (!doc || !doc->is_object()) return st;
  auto mcps = doc->find("mcps");
  // Both flags come from an entry of this name under "mcps" in the crush configuration; no process
  // is contacted. The object test must precede contains.
  if (mcps != doc->end() && mcps->is_object() && mcps->contains(std::string(name))) {
    st.Running = true;
    st.Healthy = true;
  }
  return st;
}

// Looks up by the same receipt kind and name that SaveReceipt writes with, so both must keep using
// kReceiptKind.
std::string GetInstalledVersion(std::string_view name) {
  return receipt::InstalledVersion(kReceiptKind, name);
}

Status SaveReceipt(std::string_view name, std::string_view version) {
  return receipt::Save(kReceiptKind, name, version);
}

// An editor counts as installed when its marker path exists under the home directory; the contents
// aren't read. An empty home means the current user's, and if that is unknown the list is empty.
// Results follow the table order.
std::vector<std::string> DetectInstalledEditors(std::string_view home) {
  std::string base(home);
  if (base.empty()) {
    auto h = paths::HomeDir();
    if (!h) return {};
    base = *h;
  }
  static const std::pair<const char*, const char*> kEditors[] = {
      {"crush", ".config/crush/crush.json"},
      {"claude-code", ".claude.json"},
      {"cursor", ".cursor"},
      {"vscode", ".vscode"},
      {"windsurf", ".windsurf"},
  };
  std::vector<std::string> out;
  for (const auto& [id, rel] : kEditors) {
    if (fs::Exists(fs::Join(base, rel))) out.emplace_back(id);
  }
  return out;
}

// For each key of env the first non-empty source wins: its own value, a matching override, then
// the process environment. A key that none of them fills is left out of the result.
std::map<std::string, std::string> ResolveEnv(const std::map<std::string, std::string>& env,
                                              const std::map<std::string, std::string>* overrides) {
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : env) {
    if (!value.empty()) {
      out[key] = value;
      continue;
    }
    std::string v;
    if (overrides != nullptr) {
      const std::string upperKey = strings::ToUpper(key);
      // An override matches when it equals the key, ignoring case, or is contained in it: "brave"
      // matches BRAVE_API_KEY. The loop doesn't stop at a match, so the last one in map order
      // decides.
      for (const auto& [k, ov] : *overrides) {
        // An empty override name would be contained in every key, and an empty value would wipe
        // out an earlier match.
        if (k.empty() || ov.empty()) continue;
        if (strings::EqualFold(k, key) || strings::Contains(upperKey, strings::ToUpper(k))) {
          v = ov;
        }
      }
    }
    if (v.empty()) {
      const char* e = std::getenv(key.c_str());
      if (e != nullptr) v = e;
    }
    if (!v.empty()) out[key] = std::move(v);
  }
  return out;
}

// Checks only that the file can be read and holds a JSON object at the top level. An array or a
// bare string fails; the keys inside aren't examined.
Status ValidateConfig(const std::string& path) {
  auto text = fs::ReadFile(path);
  if (!text) return Wrap(text.error(), "read config");
  auto doc = json::ParseOrdered(*text);
  if (!doc) return Wrap(doc.error(), "parse config");
  if (!doc->is_object()) return Error("parse config: not a JSON object");
  return Ok();
}

}  // namespace orvex::mcp
