// get_config, set_provider and manage_ssh: the settings tools. get_config and the SSH list read
// config.yaml as text; the changes go through the configuration editor that the console's
// settings use too, so both see and keep each other's changes.
#include <fmt/format.h>

#include <variant>

#include "agent/agent_internal.h"
#include "agent/text.h"
#include "agent/tools.h"
#include "base/fs.h"
#include "base/strings.h"
#include "config/config.h"
#include "config/editor.h"

namespace orvex::agent {
namespace {

// Bounds the answer with the whole file; a single section is returned uncut.
constexpr size_t kMaxConfigText = 8000;

// ---- parameter records ----

struct GetConfigParams {
  std::string Section;
};
constexpr auto OrvexFields(const GetConfigParams*) {
  using namespace orvex::rec;
  return std::make_tuple(field("section", &GetConfigParams::Section, kOmitEmpty,
                               "Config section to retrieve: 'providers', 'profile', 'tools', "
                               "'terminal', 'all' (default: 'all')"));
}

// The arguments of all three actions in one record. Which of them are needed depends on Action,
// and manageSSHAction checks that. Port stays 0 when the call gives none and is handed on as 0.
struct ManageSSHParams {
  std::string Action;
  std::string Name;
  std::string Host;
  int64_t Port = 0;
  std::string User;
  std::string KeyPath;
};
constexpr auto OrvexFields(const ManageSSHParams*) {
  using namespace orvex::rec;
  using P = ManageSSHParams;
  return std::make_tuple(
      field("action", &P::Action, 0, "Action to perform: 'list', 'add', 'remove'"),
      field("name", &P::Name, kOmitEmpty, "Connection name (required for add/remove)"),
      field("host", &P::Host, kOmitEmpty, "SSH host (required for add)"),
      field("port", &P::Port, kOmitEmpty, "SSH port (default: 22)"),
      field("user", &P::User, kOmitEmpty, "SSH username (required for add)"),
      field("key_path", &P::KeyPath, kOmitEmpty, "Path to SSH private key"));
}

// ---- the file and the editor's answers ----

struct ConfigFile {
  std::string text;
};

// Locates and reads config.yaml; a failure is the tool's answer.
std::variant<ConfigFile, ToolResponse> readConfigFile() {
  // Located and read anew on each call, so an answer reflects what the file holds now, including
  // changes made through the console.
  auto path = config::ConfigPath();
  if (!path) {
    return ToolResponse{
        fmt::format("cannot find config dir: {}", path.error().message()), true, {}};
  }
  auto text = fs::ReadFile(*path);
  if (!text) {
    return ToolResponse{fmt::format("cannot read config: {}", text.error().message()), true, {}};
  }
  return ConfigFile{std::move(*text)};
}

// The answer for a change that the editor refused.
ToolResponse changeFailure(const Error& err) {
  switch (err.kind()) {
    case ErrorKind::kInvalid:
      return ToolResponse{err.message(), true, {}};
    case ErrorKind::kConflict: {  // config.yaml does not load: the loader's error is the cause
      // An error without a cause is reported with its own message.
      const Error& why = err.cause() != nullptr ? *err.cause() : err;
      return ToolResponse{fmt::format("cannot parse config: {}", why.message()), true, {}};
    }
    case ErrorKind::kNotFound:  // no record to change
      return ToolResponse{fmt::format("cannot read config: {}", err.message()), true, {}};
    // Every kind not named above is reported as a failed write.
    default:
      return ToolResponse{fmt::format("write config error: {}", err.message()), true, {}};
  }
}

// ---- the tools ----

ToolResponse getConfigSection(const std::string& section) {
  auto file = readConfigFile();
  if (auto* failed = std::get_if<ToolResponse>(&file)) return *failed;
  const std::string& text = std::get<ConfigFile>(file).text;
  // Only these four names select a section. Any other value, the empty default and "all" among
  // them, gets the whole text, cut to kMaxConfigText.
  if (section == "providers" || section == "profile" || section == "tools" ||
      section == "terminal") {
    std::string part = extractYAMLSection(text, section);
    // A section that is not there is an ordinary answer, not an error.
    if (part.empty())
      return ToolResponse{fmt::format("Section '{}' not found in config.", section), false, {}};
    return ToolResponse{std::move(part), false, {}};
  }
  return ToolResponse{cutText(text, kMaxConfigText, kTruncatedMarker), false, {}};
}

ToolResponse setProviderConfig(config::Editor& editor, const config::ProviderChange& p) {
  if (p.Name.empty()) return ToolResponse{"name is required", true, {}};
  // Read only to learn that the file can be read: a failure is answered here, before the editor is
  // asked to change anything. The text itself is not used.
  auto read = readConfigFile();
  if (auto* failed = std::get_if<ToolResponse>(&read)) return *failed;
  // A name the list lacks is a new provider; making one active leaves the others' flags.
  auto st = editor.SaveProvider(p, {.AddMissing = true, .OneActive = false});
  if (!st) return changeFailure(st.error());
  return ToolResponse{fmt::format("Provider '{}' configured successfully.", p.Name), false, {}};
}

// Checks the arguments first, then reads the file, then acts, so a malformed call gets the same
// answer whatever state the file is in. "list" answers from the file's text; "add" and "remove" go
// through the editor.
ToolResponse manageSSHAction(config::Editor& editor, const ManageSSHParams& p) {
  if (p.Action.empty()) return ToolResponse{"action is required (list, add, remove)", true, {}};
  if (p.Action != "list" && p.Action != "add" && p.Action != "remove") {
    return ToolResponse{"unknown action. Use 'list', 'add', or 'remove'", true, {}};
  }
  // Filled for every action but used only by "add".
  config::SSHConnection conn{
      .Name = p.Name, .Host = p.Host, .Port = p.Port, .User = p.User, .KeyPath = p.KeyPath};
  if (p.Action == "add") {
    if (p.Name.empty() || p.Host.empty() || p.User.empty()) {
      return ToolResponse{"name, host, and user are required for add action", true, {}};
    }
    if (auto st = config::CheckSSHConnection(conn); !st) return changeFailure(st.error());
  }
  if (p.Action == "remove" && p.Name.empty()) {
    return ToolResponse{"name is required for remove action", true, {}};
  }

  // All three actions need a readable file, though only "list" uses its text.
  auto read = readConfigFile();
  if (auto* failed = std::get_if<ToolResponse>(&read)) return *failed;
  if (p.Action == "list") {
    std::string part = extractYAMLSection(std::get<ConfigFile>(read).text, "ssh");
    if (part.empty()) return ToolResponse{"No SSH connections configured.", false, {}};
    return ToolResponse{std::move(part), false, {}};
  }

  if (p.Action == "add") {
    // Names are not checked for duplicates: each add is a connection of its own.
    auto saved = editor.SaveSSH(std::move(conn), config::SSHPlacement::kAppend);
    if (!saved) return changeFailure(saved.error());
    // Names the connection from the editor's result, since conn has been moved from.
    return ToolResponse{fmt::format("SSH connection '{}' ({}@{}:{}) added.", saved->Name,
                                    saved->User, saved->Host, saved->Port),
                        false,
                        {}};
  }

  auto removed = editor.RemoveSSH(p.Name);
  if (!removed) return changeFailure(removed.error());
  // The editor returns how many connections it removed. None is an error here, whereas an empty
  // list above is not.
  if (*removed == 0) {
    return ToolResponse{fmt::format("SSH connection '{}' not found.", p.Name), true, {}};
  }
  return ToolResponse{fmt::format("SSH connection '{}' removed.", p.Name), false, {}};
}

}  // namespace

// Scans line by line in two states: it looks for the header, then keeps lines until the
// indentation falls back to the header's. The first matching header wins, whatever its depth, and
// later ones are not looked at.
std::string extractYAMLSection(std::string_view file, std::string_view key) {
  // The character after the key is part of the match, so "profile" does not stop at "profiles:";
  // the form with a space admits "profile :".
  const std::string colon = std::string(key) + ":";
  const std::string space = std::string(key) + " ";
  // Counts spaces only, as YAML does not allow tabs for indentation.
  auto indentOf = [](std::string_view line) {
    size_t n = 0;
    while (n < line.size() && line[n] == ' ') ++n;
    return n;
  };
  std::vector<std::string> kept;
  bool inSection = false;
  size_t headerIndent = 0;
  for (const auto& line : strings::Split(file, "\n")) {
    std::string trimmed = strings::TrimSpace(line);
    bool skippable = trimmed.empty() || trimmed.starts_with("#");
    if (!inSection) {
      if (skippable) continue;
      if (trimmed.starts_with(colon) || trimmed.starts_with(space)) {
        inSection = true;
        // The header's depth is the measure for what follows: with a header at 2, lines at 3 or
        // more belong to the section and the first at 2 or less ends it.
        headerIndent = indentOf(line);
        kept.push_back(line);
      }
      continue;
    }
    // Blank and comment lines become empty lines and never end the section, even a comment at
    // column 0. This test must come before the one on indentation, which would stop at them.
    if (skippable) {
      kept.emplace_back();
    } else if (indentOf(line) > headerIndent) {
      kept.push_back(line);
    } else {
      break;
    }
  }
  // Trimming drops empty lines gathered at the end and the header's own indentation, while the
  // other lines keep theirs: "  ssh:", "    - name: a", "  tools:" gives "ssh:" followed by "    -
  // name: a".
  return strings::TrimSpace(strings::Join(kept, "\n"));
}

Result<ToolDefinition> NewGetConfigTool() {
  return NewTool<GetConfigParams>(
      "get_config",
      "Read the Orvex configuration. Returns provider settings, profile info, installed tools, "
      "terminal config, etc. Use section parameter to get a specific part, or 'all' for the "
      "full config.",
      [](const ToolContext&, const GetConfigParams& p) -> Result<ToolResponse> {
        // Failures to read the file come back as a ToolResponse marked as an error, not as a
        // failed Result.
        return getConfigSection(p.Section);
      });
}

// The handler keeps a reference to the editor, so the editor must outlive the tool. The parameter
// record is the editor's own ProviderChange, so arguments reach SaveProvider without being copied
// field by field.
Result<ToolDefinition> NewSetProviderTool(config::Editor& editor) {
  return NewTool<config::ProviderChange>(
      "set_provider",
      "Configure an AI provider in Orvex settings. Can create, update, or activate a provider. "
      "API keys are automatically encrypted. Set active=true to switch to this provider.",
      [&editor](const ToolContext&, const config::ProviderChange& p) -> Result<ToolResponse> {
        return setProviderConfig(editor, p);
      });
}

// Holds the editor by reference like set_provider, with the same demand on its lifetime.
Result<ToolDefinition> NewManageSSHTool(config::Editor& editor) {
  return NewTool<ManageSSHParams>(
      "manage_ssh",
      "Manage SSH connections configured in Orvex. List existing connections, add new ones, or "
      "remove connections. SSH configs are persisted to the Orvex config file.",
      [&editor](const ToolContext&, const ManageSSHParams& p) -> Result<ToolResponse> {
        return manageSSHAction(editor, p);
      });
}

}  // namespace orvex::agent
