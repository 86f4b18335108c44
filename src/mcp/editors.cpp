// Writing MCP server entries into the editors' configuration files.
//
// These files belong to other programs and hold much more than our member (Claude Code keeps
// its whole state in .claude.json), so a writer never replaces what it cannot read: a file
// that does not parse as a JSON object is refused, the rest of the document is kept as it
// was (key order included), the write is atomic, and the file as it was before this process
// first touched it stays next to it as <file>.bak.
#include <filesystem>
#include <mutex>
#include <set>

#include "base/fs.h"
#include "base/paths.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "mcp/mcp.h"
#include "mcp/mcp_internal.h"

namespace orvex::mcp {
namespace {

// How an editor's entries and errors look.
struct editorSpec {
  std::string_view id;         // cursor, vscode, ... (in error texts)
  std::string_view relPath;    // the file under home
  std::string_view member;     // the top-level member replaced
  bool resolveEnv = false;     // env values filled from the process environment
  bool stdioType = false;      // entries carry "type": "stdio"
  bool validate = false;       // the written file is read back and checked
  bool namedDirError = false;  // "create config dir <id>: ..." instead of "create config dir: ..."
};

constexpr editorSpec kCrush{"crush", ".config/crush/crush.json", "mcps", true, false, true, false};
constexpr editorSpec kClaude{"claude", ".claude.json", "mcpServers", true, false, true, false};
constexpr editorSpec kCursor{"cursor", ".cursor/mcp.json", "mcpServers", false, true, false, true};
constexpr editorSpec kVSCode{"vscode", ".vscode/mcp.json", "servers", false, false, false, true};
constexpr editorSpec kWindsurf{"windsurf", ".windsurf/mcp.json", "mcpServers", false, false, false,
                               true};

// Files this process has already backed up: the .bak keeps the file as it was before our
// first write, not our own previous output.
struct backupLog {
  std::mutex mu;
  std::set<std::string> done;  // guarded by mu
};
backupLog& backups() {
  static backupLog b;
  return b;
}

Status backupOnce(const std::string& path, std::string_view previous) {
  backupLog& b = backups();
  std::lock_guard lock(b.mu);
  if (b.done.count(path) != 0) return Ok();
  auto st = fs::WriteFileAtomic(path + ".bak", previous, 0600);
  if (!st) return Wrap(st.error(), "back up config");
  b.done.insert(path);
  return Ok();
}

Result<std::string> homeOr(std::string_view home) {
  if (!home.empty()) return std::string(home);
  auto h = paths::HomeDir();
  if (!h) return Wrap(h.error(), "get home dir");
  return std::move(*h);
}

// A link to the file (dotfiles kept elsewhere) is written through, not replaced.
std::string writeTarget(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::is_symlink(path, ec)) return path;
  auto real = std::filesystem::weakly_canonical(path, ec);
  return ec ? path : real.string();
}

json::OJson memberObject(const std::vector<mcpEntry>& entries, const editorSpec& e) {
  json::Json obj = json::Json::object();  // our own members in ascending order
  for (const auto& entry : entries) {
    json::Json v = json::Json::object();
    v["command"] = entry.cmd;
    v["args"] = entry.args;
    if (!entry.env.empty()) {
      json::Json env = json::Json::object();
      for (const auto& [k, val] : e.resolveEnv ? ResolveEnv(entry.env) : entry.env) env[k] = val;
      v["env"] = std::move(env);
    }
    if (e.stdioType) v["type"] = "stdio";
    obj[entry.name] = std::move(v);
  }
  return json::detail::Convert<json::OJson>(obj);
}

Status writeEditorConfig(const editorSpec& e, const std::vector<mcpEntry>& entries,
                         const std::string& home) {
  const std::string path = writeTarget(fs::Join(home, e.relPath));
  const std::string dir = std::filesystem::path(path).parent_path().string();
  if (auto st = fs::MkdirAll(dir, 0700); !st) {
    return Wrap(st.error(), e.namedDirError ? "create config dir " + std::string(e.id)
                                            : std::string("create config dir"));
  }
  json::OJson doc = json::OJson::object();
  std::optional<std::string> previous;
  auto text = readRegularFile(path);
  if (text) {
    auto parsed = json::ParseOrdered(*text);
    if (!parsed) return Wrap(parsed.error(), "parse existing config");
    if (!parsed->is_object()) {
      return Error("parse existing config: " + path + " holds a JSON " + parsed->type_name() +
                   ", not an object; left as it is");
    }
    doc = std::move(*parsed);
    previous = std::move(*text);
  } else if (!Is(text.error(), std::errc::no_such_file_or_directory)) {
    return Wrap(text.error(), "read existing config");
  }
  doc[std::string(e.member)] = memberObject(entries, e);
  std::string out = json::Encode(doc, {.indent = 2, .escape_html = true, .newline = false});
  if (previous && *previous != out) ORVEX_CHECK(backupOnce(path, *previous));
  ORVEX_CHECK(fs::WriteFileAtomic(path, out, 0600));
  if (e.validate) return ValidateConfig(path);
  return Ok();
}

mcpEntry npxEntry(std::string name, std::string package) {
  return {std::move(name), "npx", {"-y", std::move(package)}, {}};
}

Status generate(const editorSpec& e, const config::OrvexConfig* cfg, std::string_view home) {
  ORVEX_TRY(std::string base, homeOr(home));
  std::vector<mcpEntry> entries = getCoreEntries(base);
  if (e.id == kClaude.id) {
    entries.push_back(
        npxEntry("sequential-thinking", "@modelcontextprotocol/server-sequential-thinking"));
  }
  for (auto& m : getMiniMaxEntries(cfg)) entries.push_back(std::move(m));
  return writeEditorConfig(e, entries, base);
}

}  // namespace

void resetBackups() {
  std::lock_guard lock(backups().mu);
  backups().done.clear();
}

std::vector<mcpEntry> getCoreEntries(const std::string& home) {
  mcpEntry files = npxEntry("filesystem", "@modelcontextprotocol/server-filesystem");
  files.args.push_back(fs::Join(home, "projects"));
  return {std::move(files), npxEntry("fetch", "@modelcontextprotocol/server-fetch"),
          npxEntry("memory", "@modelcontextprotocol/server-memory")};
}

std::vector<mcpEntry> getMiniMaxEntries(const config::OrvexConfig* cfg) {
  std::vector<mcpEntry> out;
  if (cfg == nullptr) return out;
  for (const auto& p : cfg->AI.Providers) {
    if (p.Name != "minimax" || p.APIKey.empty()) continue;
    mcpEntry search = npxEntry("minimax-web-search", "@minimax/mcp-web-search");
    search.env["MINIMAX_API_KEY"] = p.APIKey;
    mcpEntry image = npxEntry("minimax-image", "@minimax/mcp-image-understanding");
    image.env["MINIMAX_API_KEY"] = p.APIKey;
    out.push_back(std::move(search));
    out.push_back(std::move(image));
  }
  return out;
}

Status GenerateCrushMCPConfig(const config::OrvexConfig* cfg, std::string_view home) {
  return generate(kCrush, cfg, home);
}
Status GenerateClaudeMCPConfig(const config::OrvexConfig* cfg, std::string_view home) {
  return generate(kClaude, cfg, home);
}
Status GenerateCursorMCPConfig(const config::OrvexConfig* cfg, std::string_view home) {
  return generate(kCursor, cfg, home);
}
Status GenerateVSCodeMCPConfig(const config::OrvexConfig* cfg, std::string_view home) {
  return generate(kVSCode, cfg, home);
}
Status GenerateWindsurfMCPConfig(const config::OrvexConfig* cfg, std::string_view home) {
  return generate(kWindsurf, cfg, home);
}

Status ConfigureAll(const config::OrvexConfig* cfg) {
  ORVEX_TRY(std::string home, homeOr({}));
  using Writer = Status (*)(const config::OrvexConfig*, std::string_view);
  static const std::pair<const char*, Writer> kWriters[] = {
      {"crush", &GenerateCrushMCPConfig},       {"claude", &GenerateClaudeMCPConfig},
      {"cursor", &GenerateCursorMCPConfig},     {"vscode", &GenerateVSCodeMCPConfig},
      {"windsurf", &GenerateWindsurfMCPConfig},
  };
  std::vector<std::string> errors;
  for (const auto& [name, writer] : kWriters) {
    if (auto st = writer(cfg, home); !st) {
      errors.push_back(std::string(name) + ": " + st.error().message());
    }
  }
  (void)SaveReceipt("all", timeutil::FormatLocal(timeutil::Clock::now(), "%Y-%m-%d"));
  if (!errors.empty()) return Error("MCP config errors: " + strings::Join(errors, "; "));
  return Ok();
}

Status ConfigureForEditor(const config::OrvexConfig* cfg, std::string_view editor) {
  ORVEX_TRY(std::string home, homeOr({}));
  if (editor == "crush") return GenerateCrushMCPConfig(cfg, home);
  if (editor == "claude" || editor == "claude-code") return GenerateClaudeMCPConfig(cfg, home);
  if (editor == "cursor") return GenerateCursorMCPConfig(cfg, home);
  if (editor == "vscode" || editor == "code") return GenerateVSCodeMCPConfig(cfg, home);
  if (editor == "windsurf") return GenerateWindsurfMCPConfig(cfg, home);
  return Error("unknown editor: " + std::string(editor) +
               " (supported: crush, claude-code, cursor, vscode, windsurf)");
}

}  // namespace orvex::mcp
