// Writing MCP server entries into the editors' configuration files.
//
// These files belong to other programs and hold much more than our entries (Claude Code keeps
// its whole state in .claude.json, and the user's own servers sit beside ours), so a writer
// never replaces what it cannot read: a file that does not parse as a JSON object, or whose
// member is not an object, is refused; inside the member only the entries orvex writes are
// replaced, and the rest of the document stays as it was (key order included); the write is
// atomic. <file>.bak keeps the file as it was before orvex first touched it: it is made once,
// from a file that is not orvex's own output, and never written over or through.
#include <algorithm>
#include <filesystem>
#include <mutex>
#include <set>

#include "base/fs.h"
#include "base/paths.h"
#include "base/store.h"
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
  std::string_view member;     // the top-level member that holds the servers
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

// The writers of this process take turns: each reads the file, the record of what orvex wrote
// and writes both back.
std::mutex writersMu;

// How many of orvex's recent outputs a record remembers (a write cut short between the record
// and the file leaves the file at the one before).
constexpr size_t kRememberedOutputs = 8;

// What orvex wrote into one editor's file, kept under <home>/.orvex/mcp-editors/<id>.json:
// the fingerprints of its recent whole outputs (a file that still holds one of them has
// nothing of the user's for a backup to keep) and of each entry it wrote, by name (an entry it
// no longer writes is removed only while it is exactly as orvex wrote it).
struct writeRecord {
  std::vector<std::string> outputs;
  std::map<std::string, std::string> entries;
};

std::string recordPath(const std::string& home, const editorSpec& e) {
  return fs::Join(home, ".orvex/mcp-editors/" + std::string(e.id) + ".json");
}

writeRecord readRecord(const std::string& path) {
  writeRecord r;
  (void)store::Load(path, [&](std::string_view text) -> Status {
    ORVEX_TRY(json::Json doc, json::Parse(text));
    if (!doc.is_object()) return Error("not an object");
    writeRecord read;
    if (auto it = doc.find("outputs"); it != doc.end() && it->is_array()) {
      for (const auto& v : *it) {
        if (v.is_string()) read.outputs.push_back(v.get<std::string>());
      }
    }
    if (auto it = doc.find("entries"); it != doc.end() && it->is_object()) {
      for (auto e = it->begin(); e != it->end(); ++e) {
        if (e->is_string()) read.entries[e.key()] = e->get<std::string>();
      }
    }
    r = std::move(read);
    return Ok();
  });
  return r;
}

Status writeRecordFile(const std::string& path, const writeRecord& r) {
  json::Json doc = {{"outputs", r.outputs}, {"entries", r.entries}};
  return store::Save(path, json::Encode(doc, json::kIndented), {.file = 0600, .dir = 0755});
}

std::string entryPrint(const json::OJson& entry) {
  return store::Fingerprint(json::Encode(entry, json::kCompact));
}

// Makes <path>.bak from the file as it was, unless anything at all is there already: a
// backup made before is the file from before orvex's first write, and a link or a FIFO in its
// place is never written through.
Status backupOnce(const std::string& path, std::string_view previous) {
  const std::string bak = path + ".bak";
  if (fs::KindOf(bak) != fs::Kind::kMissing) return Ok();
  auto st = fs::CreateFileAtomic(bak, previous, 0600);
  if (!st && !Is(st.error(), std::errc::file_exists)) return Wrap(st.error(), "back up config");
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
  std::lock_guard lock(writersMu);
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
  const std::string key(e.member);
  auto held = doc.find(key);
  if (held != doc.end() && !held->is_object()) {
    return Error("parse existing config: " + path + ": " + Quote(key) + " holds a JSON " +
                 held->type_name() + ", not an object; left as it is");
  }

  const std::string recPath = recordPath(home, e);
  writeRecord rec = readRecord(recPath);
  json::OJson member = held != doc.end() ? *held : json::OJson::object();
  const json::OJson ours = memberObject(entries, e);
  writeRecord next;
  next.outputs = rec.outputs;
  // Entries orvex wrote before and writes no more go while they are as orvex left them; the
  // record keeps them until the file no longer holds them.
  for (const auto& [name, print] : rec.entries) {
    if (ours.contains(name)) continue;
    auto it = member.find(name);
    if (it == member.end() || entryPrint(*it) != print) continue;
    member.erase(it);
    next.entries[name] = print;
  }
  // Ours replace the entries of the same name whole, in place; new ones go at the end.
  for (auto it = ours.begin(); it != ours.end(); ++it) {
    member[it.key()] = it.value();
    next.entries[it.key()] = entryPrint(it.value());
  }
  doc[key] = std::move(member);
  std::string out = json::Encode(doc, {.indent = 2, .escape_html = true, .newline = false});

  const std::string outPrint = store::Fingerprint(out);
  if (std::find(next.outputs.begin(), next.outputs.end(), outPrint) == next.outputs.end()) {
    next.outputs.push_back(outPrint);
  }
  if (next.outputs.size() > kRememberedOutputs) {
    next.outputs.erase(next.outputs.begin(),
                       next.outputs.end() - static_cast<std::ptrdiff_t>(kRememberedOutputs));
  }
  if (previous) {
    const std::string prevPrint = store::Fingerprint(*previous);
    bool orvexOutput =
        std::find(rec.outputs.begin(), rec.outputs.end(), prevPrint) != rec.outputs.end();
    if (!orvexOutput && *previous != out) ORVEX_CHECK(backupOnce(path, *previous));
  }
  // The record first: a kill between the two writes leaves a file whose content the record
  // still knows (the output before, or this one).
  if (next.outputs != rec.outputs || next.entries != rec.entries) {
    if (auto st = writeRecordFile(recPath, next); !st) return Wrap(st.error(), "record config write");
  }
  if (!previous || *previous != out) ORVEX_CHECK(fs::WriteFileAtomic(path, out, 0600));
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
