// get_config, set_provider and manage_ssh: the settings tools, working on config.yaml itself.
//
// The writing tools change the file through a generic tree of its YAML nodes, not through the
// configuration record: keys unknown to the record, keys that cannot be opened here (sealed on
// another machine) and keys written in clear by hand all stay exactly as they were. Scalars
// keep their source text and quoting, so every value reads back as it did.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <variant>

#include "agent/agent_internal.h"
#include "agent/text.h"
#include "agent/tools.h"
#include "base/fs.h"
#include "base/strings.h"
#include "base/yaml.h"
#include "config/config.h"
#include "secret/secret.h"

namespace orvex::agent {
namespace {

// Shows config.yaml as source text and changes it through a tree of Node values. A change takes
// config::FileLock, reads the file, builds the tree with parseConfig, edits it in place and passes
// it to writeConfigFile, which checks the new text before replacing the file. Viewing skips the
// tree: getConfigSection and the list action cut lines from the source with extractYAMLSection.
// Helpers return pointers into the tree's vectors, so the order of lookups and insertions matters.
constexpr size_t kMaxConfigText = 8000;
constexpr mode_t kConfigMode = 0600;
constexpr int64_t kDefaultSSHPort = 22;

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

struct SetProviderParams {
  std::string Name;
  std::string APIKey;
  std::string BaseURL;
  std::string Model;
  // Three states: absent leaves the entry's flag alone, while true and false are both written.
  std::optional<bool> Active;
};
constexpr auto OrvexFields(const SetProviderParams*) {
  using namespace orvex::rec;
  using P = SetProviderParams;
  return std::make_tuple(
      field("name", &P::Name, 0, "Provider name (e.g. 'openai', 'anthropic', 'ollama')"),
      field("api_key", &P::APIKey, kOmitEmpty, "API key for the provider"),
      field("base_url", &P::BaseURL, kOmitEmpty, "Custom base URL for the provider API"),
      field("model", &P::Model, kOmitEmpty, "Model identifier to use"),
      field("active", &P::Active, kOmitEmpty, "Set to true to make this the active provider"));
}

struct ManageSSHParams {
  std::string Action;
  std::string Name;
  std::string Host;
  // 0 stands for "not given" and is stored as kDefaultSSHPort.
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

// ---- a YAML document as a plain tree ----

struct Node {
  enum class Kind { Null, Scalar, Seq, Map };
  Kind kind = Kind::Null;
  std::string text;   // scalar text
  bool plain = true;  // an unquoted scalar: its type (bool, number, null) comes from its text
  std::string key;    // the key of a map member
  // The same distinction as plain, for the key: it lets a quoted key be told from an unquoted one
  // when the tree is written.
  bool keyPlain = true;
  std::vector<Node> items;  // sequence items or map members, in order

  // These factories fill the fields by position, so they must follow any change in the order of
  // the declarations above.
  static Node String(std::string s) {
    return Node{Kind::Scalar, std::move(s), false, {}, true, {}};
  }
  static Node Plain(std::string s) { return Node{Kind::Scalar, std::move(s), true, {}, true, {}}; }
  static Node Map() { return Node{Kind::Map, {}, true, {}, true, {}}; }
  static Node Seq() { return Node{Kind::Seq, {}, true, {}, true, {}}; }

  // Finds the first member with this key. The pointer leads into items and is invalid once items
  // grows or is replaced.
  Node* Member(std::string_view k) {
    for (auto& m : items) {
      if (m.key == k) return &m;
    }
    return nullptr;
  }
  // The member's scalar text, or nullopt when it is missing or not a scalar.
  std::optional<std::string> ScalarAt(std::string_view k) {
    Node* m = Member(k);
    if (m == nullptr || m->kind != Kind::Scalar) return std::nullopt;
    return m->text;
  }
  // An existing member is replaced where it stands and its key keeps its source quoting; a new one
  // goes to the end. The old value is dropped whole, nested items included.
  void Set(std::string_view k, Node value) {
    value.key = std::string(k);
    value.keyPlain = true;
    if (Node* m = Member(k)) {
      value.keyPlain = m->keyPlain;
      *m = std::move(value);
    } else {
      items.push_back(std::move(value));
    }
  }
};

Result<Node> fromYaml(const YAML::Node& n) {
  Node out;
  switch (n.Type()) {
    case YAML::NodeType::Scalar:
      out.kind = Node::Kind::Scalar;
      out.text = n.Scalar();
      // yaml-cpp gives quoted scalars the tag "!", which is how "22" in quotes is told from a bare
      // 22.
      out.plain = n.Tag() != "!";
      break;
    case YAML::NodeType::Sequence:
      out.kind = Node::Kind::Seq;
      for (const auto& e : n) {
        ORVEX_TRY(Node item, fromYaml(e));
        out.items.push_back(std::move(item));
      }
      break;
    case YAML::NodeType::Map:
      out.kind = Node::Kind::Map;
      for (const auto& kv : n) {
        // Node holds a key as one string, so a list or map used as a key has no representation and
        // stops the conversion.
        if (!kv.first.IsScalar()) {
          return Errorf("yaml: line {}: unsupported map key", yaml::detail::Line(kv.first));
        }
        ORVEX_TRY(Node member, fromYaml(kv.second));
        member.key = kv.first.Scalar();
        member.keyPlain = kv.first.Tag() != "!";
        out.items.push_back(std::move(member));
      }
      break;
    default:
      break;  // null or empty
  }
  return out;
}

// Reads config.yaml as a tree. The text must also read as a configuration record, so that a
// file that does not load is never rewritten.
Result<Node> parseConfig(const std::string& text) {
  // The record is only a test here and is thrown away; the tree is built from a second parse of
  // the same text.
  if (auto cfg = yaml::Unmarshal<config::OrvexConfig>(text); !cfg) return cfg.error();
  ORVEX_TRY(YAML::Node doc, yaml::Parse(text));
  // yaml-cpp reports errors by throwing, while the callers expect a Result.
  try {
    return fromYaml(doc);
  } catch (const YAML::Exception& e) {
    return Error(std::string("yaml: ") + e.what());
  }
}

// Whether text can stand unquoted in block context without changing the document's shape.
bool syntaxSafe(const std::string& s) {
  // Nothing after the colon would read back as null, not as an empty string.
  if (s.empty()) return false;
  // A YAML reader strips blanks around an unquoted scalar, so they would be lost.
  if (s.front() == ' ' || s.back() == ' ') return false;
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  // These characters have a meaning in YAML only at the start of a scalar here, so "a*b" passes
  // and "*b" does not.
  if (std::string_view("[]{},#&*!|>'\"%@`").find(s.front()) != std::string_view::npos) {
    return false;
  }
  return s.back() != ':' && s.find(": ") == std::string::npos && s.find(" #") == std::string::npos;
}

// An unquoted scalar of the source, written back unquoted when it reads back the same ("-5"
// stays a number).
bool plainSafe(const std::string& s) {
  if (!syntaxSafe(s)) return false;
  // These three are markers only when alone or before a space: "-5" passes, while "-" and "- 5"
  // must be quoted.
  bool indicator = std::string_view("-?:").find(s.front()) != std::string_view::npos;
  return !(indicator && (s.size() == 1 || s[1] == ' '));
}

// An unquoted scalar stays unquoted (its type is in its text); a string is quoted only where
// it would otherwise read as something else.
std::string scalarText(const std::string& s, bool plain) {
  // The flag picks the test: a plain false comes out bare and stays a boolean, while the string
  // "false" is left to NeedsQuotes.
  if (plain) return plainSafe(s) ? s : yaml::QuoteScalar(s);
  // Quoted exactly where the configuration writer quotes it.
  return yaml::NeedsQuotes(s) ? yaml::QuoteScalar(s) : s;
}

// The one-line form of a value. The brackets and braces are right only for empty containers, so
// callers send filled ones to the block writers first.
std::string valueText(const Node& n) {
  if (n.kind == Node::Kind::Null) return "null";
  if (n.kind == Node::Kind::Seq) return "[]";
  if (n.kind == Node::Kind::Map) return "{}";
  return scalarText(n.text, n.plain);
}

// Tells values that need lines of their own from those that fit after the key.
bool isFilled(const Node& n) {
  return (n.kind == Node::Kind::Seq || n.kind == Node::Kind::Map) && !n.items.empty();
}

// Block style with four-space indentation, as the configuration is always written.
void emitValue(std::string& out, const Node& n, int indent);

// With firstInline the caller has already written "- " on the current line, so the first key
// follows it directly; the other keys are indented to line up with it.
void emitMap(std::string& out, const Node& map, int indent, bool firstInline) {
  bool first = true;
  for (const auto& m : map.items) {
    if (!(first && firstInline)) out.append(static_cast<size_t>(indent), ' ');
    first = false;
    out += scalarText(m.key, m.keyPlain) + ":";
    if (isFilled(m)) {
      out += "\n";
      emitValue(out, m, indent + 4);
    } else {
      out += " " + valueText(m) + "\n";
    }
  }
}

void emitSeq(std::string& out, const Node& seq, int indent) {
  for (const auto& e : seq.items) {
    out.append(static_cast<size_t>(indent), ' ');
    out += "- ";
    if (e.kind == Node::Kind::Map && !e.items.empty()) {
      // "- " takes two columns, so a list at indent 8 puts its items' keys at column 10.
      emitMap(out, e, indent + 2, true);
    } else if (e.kind == Node::Kind::Seq && !e.items.empty()) {
      // A list inside a list starts on the next line, four columns deeper than its dash.
      out += "\n";
      emitSeq(out, e, indent + 4);
    } else {
      out += valueText(e) + "\n";
    }
  }
}

void emitValue(std::string& out, const Node& n, int indent) {
  if (n.kind == Node::Kind::Map && !n.items.empty()) {
    emitMap(out, n, indent, false);
  } else if (n.kind == Node::Kind::Seq && !n.items.empty()) {
    emitSeq(out, n, indent);
  } else {
    // Reached only from emit, for a root without items; emitMap calls this function for filled
    // values alone.
    out.append(static_cast<size_t>(indent), ' ');
    out += valueText(n) + "\n";
  }
}

std::string emit(const Node& root) {
  std::string out;
  emitValue(out, root, 0);
  return out;
}

// The member `key` of map as a node of kind `kind`, created (or filled in for a null value)
// when missing.
Result<Node*> childOf(Node& map, std::string_view key, Node::Kind kind) {
  Node* m = map.Member(key);
  if (m == nullptr) {
    // Set may move the members in memory, so the pointer is looked up again afterwards. The result
    // stays valid until map gains another member.
    map.Set(key, kind == Node::Kind::Map ? Node::Map() : Node::Seq());
    m = map.Member(key);
  } else if (m->kind == Node::Kind::Null) {
    // A key written with no value, such as a bare "ai:", becomes an empty container in place.
    m->kind = kind;
  }
  // A scalar or the wrong container is refused, not overwritten, so the user's data stays.
  if (m->kind != kind) {
    return Errorf("'{}' is not a {}", key, kind == Node::Kind::Map ? "mapping" : "list");
  }
  return m;
}

// Moves the listed keys to the front, in that order; the others follow as they were.
void orderMembers(Node& map, std::initializer_list<std::string_view> keys) {
  // Members are copied, not moved, because the second pass still reads map.items. With the keys
  // {name, model}, the order model, note, name becomes name, model, note.
  std::vector<Node> sorted;
  std::vector<Node> rest;
  for (auto k : keys) {
    for (auto& m : map.items) {
      if (m.key == k) {
        sorted.push_back(m);
        // Only the first member with a listed key is taken.
        break;
      }
    }
  }
  for (auto& m : map.items) {
    bool listed = false;
    for (auto k : keys) listed = listed || m.key == k;
    if (!listed) rest.push_back(m);
  }
  sorted.insert(sorted.end(), rest.begin(), rest.end());
  // Replaces the vector, so pointers to members of map obtained earlier are no longer valid.
  map.items = std::move(sorted);
}

// ---- reading and writing the file ----

struct ConfigFile {
  // Kept beside the text so that writeConfigFile replaces the very file that was read.
  std::string path;
  std::string text;
};

// Locates and reads config.yaml; a failure is the tool's answer.
std::variant<ConfigFile, ToolResponse> readConfigFile() {
  auto path = config::ConfigPath();
  if (!path) {
    return ToolResponse{
        fmt::format("cannot find config dir: {}", path.error().message()), true, {}};
  }
  auto text = fs::ReadFile(*path);
  if (!text) {
    return ToolResponse{fmt::format("cannot read config: {}", text.error().message()), true, {}};
  }
  return ConfigFile{*path, *text};
}

// Also used when the tree has the wrong shape for a change, and when the text to be written fails
// its check.
ToolResponse parseFailure(const Error& err) {
  return ToolResponse{fmt::format("cannot parse config: {}", err.message()), true, {}};
}

// Writes the changed tree; the result must still read as a configuration record.
std::optional<ToolResponse> writeConfigFile(const ConfigFile& file, const Node& root) {
  std::string text = emit(root);
  // Checked before the write, so a change that would make the configuration unloadable leaves the
  // old file in place.
  if (auto cfg = yaml::Unmarshal<config::OrvexConfig>(text); !cfg) return parseFailure(cfg.error());
  if (auto st = fs::WriteFileAtomic(file.path, text, kConfigMode); !st) {
    return ToolResponse{fmt::format("write config error: {}", st.error().message()), true, {}};
  }
  // No value means success; a value is the error answer to return.
  return std::nullopt;
}

// Host and user names end up as arguments of ssh: a leading "-" would be read as an option.
std::optional<std::string> badSSHName(std::string_view what, const std::string& value) {
  // The value must not be empty, since front() needs a character; the caller checks that first.
  bool bad = value.front() == '-';
  // Blanks and control characters are refused. The unsigned type keeps bytes of 0x80 and above
  // from counting as negative, so UTF-8 names pass this test.
  for (unsigned char c : value) bad = bad || c <= 0x20 || c == 0x7f;
  if (!bad) return std::nullopt;
  return fmt::format("invalid {}: {}", what, Quote(value));
}

// ---- the tools ----

ToolResponse getConfigSection(const std::string& section) {
  auto file = readConfigFile();
  if (auto* failed = std::get_if<ToolResponse>(&file)) return *failed;
  const std::string& text = std::get<ConfigFile>(file).text;
  // Any other name, "all" and the empty default included, falls through to the whole text.
  if (section == "providers" || section == "profile" || section == "tools" ||
      section == "terminal") {
    // A missing section is an ordinary answer, not an error.
    std::string part = extractYAMLSection(text, section);
    if (part.empty())
      return ToolResponse{fmt::format("Section '{}' not found in config.", section), false, {}};
    return ToolResponse{std::move(part), false, {}};
  }
  return ToolResponse{cutText(text, kMaxConfigText, kTruncatedMarker), false, {}};
}

ToolResponse setProviderConfig(const SetProviderParams& p) {
  if (p.Name.empty()) return ToolResponse{"name is required", true, {}};
  config::FileLock lock;  // no other writer between the read and the write
  auto read = readConfigFile();
  if (auto* failed = std::get_if<ToolResponse>(&read)) return *failed;
  const ConfigFile& file = std::get<ConfigFile>(read);
  auto tree = parseConfig(file.text);
  if (!tree) return parseFailure(tree.error());
  Node& root = *tree;
  // An empty file reads as null; it becomes a map so that childOf can add to it.
  if (root.kind == Node::Kind::Null) root = Node::Map();

  // Each level is created when missing, but only in memory: an error return further down leaves
  // the file as it was.
  auto ai = childOf(root, "ai", Node::Kind::Map);
  if (!ai) return parseFailure(ai.error());
  auto providers = childOf(**ai, "providers", Node::Kind::Seq);
  if (!providers) return parseFailure(providers.error());

  Node* entry = nullptr;
  for (auto& item : (*providers)->items) {
    // ScalarAt gives nullopt for a missing or non-scalar name, which never equals p.Name, so such
    // entries are passed over. The first match is the one updated.
    if (item.kind == Node::Kind::Map && item.ScalarAt("name") == p.Name) {
      entry = &item;
      break;
    }
  }
  if (entry == nullptr) {
    // A new entry carries the keys that a saved configuration always has.
    Node fresh = Node::Map();
    fresh.Set("name", Node::String(p.Name));
    fresh.Set("model", Node::String(""));
    fresh.Set("active", Node::Plain("false"));
    (*providers)->items.push_back(std::move(fresh));
    // Taken after the push, which may have moved the entries.
    entry = &(*providers)->items.back();
  }

  // An empty parameter means "leave as it is", so this tool cannot clear a stored value.
  if (!p.Model.empty()) entry->Set("model", Node::String(p.Model));
  if (!p.BaseURL.empty()) entry->Set("base_url", Node::String(p.BaseURL));
  if (!p.APIKey.empty()) {
    std::string sealed = p.APIKey;
    // A key that is already sealed is stored as given; sealing it again would wrap it twice.
    if (!secret::IsEncrypted(sealed)) {
      auto enc = secret::Encrypt(sealed);
      if (!enc) {
        return ToolResponse{
            fmt::format("cannot encrypt api key: {}", enc.error().message()), true, {}};
      }
      sealed = *enc;
    }
    entry->Set("api_key", Node::String(sealed));
  }
  // Plain, so that the file holds a YAML boolean and not a quoted string.
  if (p.Active) entry->Set("active", Node::Plain(*p.Active ? "true" : "false"));
  // Runs after the last Set, because new members are appended: an entry that gains an api_key has
  // it at the end until this moves it behind name.
  orderMembers(*entry, {"name", "api_key", "base_url", "model", "active"});

  if (auto failed = writeConfigFile(file, root)) return *failed;
  return ToolResponse{fmt::format("Provider '{}' configured successfully.", p.Name), false, {}};
}

ToolResponse manageSSHAction(const ManageSSHParams& p) {
  // Parameters are checked before the lock is taken, so a malformed request neither waits for
  // other writers nor reads the file.
  if (p.Action.empty()) return ToolResponse{"action is required (list, add, remove)", true, {}};
  if (p.Action != "list" && p.Action != "add" && p.Action != "remove") {
    return ToolResponse{"unknown action. Use 'list', 'add', or 'remove'", true, {}};
  }
  if (p.Action == "add") {
    if (p.Name.empty() || p.Host.empty() || p.User.empty()) {
      return ToolResponse{"name, host, and user are required for add action", true, {}};
    }
    // Must follow the test for empty values above, because badSSHName looks at the first
    // character.
    if (auto bad = badSSHName("host", p.Host)) return ToolResponse{*bad, true, {}};
    if (auto bad = badSSHName("user", p.User)) return ToolResponse{*bad, true, {}};
    // 0 is let through, as it stands for the default port.
    if (p.Port < 0 || p.Port > 65535) {
      return ToolResponse{fmt::format("invalid port: {}", p.Port), true, {}};
    }
  }
  if (p.Action == "remove" && p.Name.empty()) {
    return ToolResponse{"name is required for remove action", true, {}};
  }

  config::FileLock lock;  // no other writer between the read and the write
  auto read = readConfigFile();
  if (auto* failed = std::get_if<ToolResponse>(&read)) return *failed;
  const ConfigFile& file = std::get<ConfigFile>(read);
  // Listing works on the text alone, so it can still answer when the file does not load as a
  // configuration record.
  if (p.Action == "list") {
    std::string part = extractYAMLSection(file.text, "ssh");
    if (part.empty()) return ToolResponse{"No SSH connections configured.", false, {}};
    return ToolResponse{std::move(part), false, {}};
  }

  auto tree = parseConfig(file.text);
  if (!tree) return parseFailure(tree.error());
  Node& root = *tree;
  if (root.kind == Node::Kind::Null) root = Node::Map();

  if (p.Action == "add") {
    auto terminal = childOf(root, "terminal", Node::Kind::Map);
    if (!terminal) return parseFailure(terminal.error());
    auto ssh = childOf(**terminal, "ssh", Node::Kind::Seq);
    if (!ssh) return parseFailure(ssh.error());
    int64_t port = p.Port == 0 ? kDefaultSSHPort : p.Port;
    Node conn = Node::Map();
    conn.Set("name", Node::String(p.Name));
    conn.Set("host", Node::String(p.Host));
    // Plain, so the port is written as a number: 22, not "22".
    conn.Set("port", Node::Plain(std::to_string(port)));
    conn.Set("user", Node::String(p.User));
    // Left out when not given, instead of being stored as an empty path.
    if (!p.KeyPath.empty()) conn.Set("key_path", Node::String(p.KeyPath));
    (*ssh)->items.push_back(std::move(conn));
    if (auto failed = writeConfigFile(file, root)) return *failed;
    return ToolResponse{
        fmt::format("SSH connection '{}' ({}@{}:{}) added.", p.Name, p.User, p.Host, port),
        false,
        {}};
  }

  // remove
  Node* terminal = root.Member("terminal");
  // Uses Member instead of childOf, so looking for a connection to remove creates no sections; a
  // missing or misshaped level counts as "not found".
  Node* ssh =
      terminal != nullptr && terminal->kind == Node::Kind::Map ? terminal->Member("ssh") : nullptr;
  size_t removed = 0;
  if (ssh != nullptr && ssh->kind == Node::Kind::Seq) {
    auto& items = ssh->items;
    // Takes out every connection with this name. Adding does not look for an existing name, so
    // there can be more than one.
    auto kept = std::remove_if(items.begin(), items.end(), [&](Node& c) {
      return c.kind == Node::Kind::Map && c.ScalarAt("name") == p.Name;
    });
    removed = static_cast<size_t>(items.end() - kept);
    items.erase(kept, items.end());
  }
  // Returns before the write, so a name that is not found leaves the file untouched.
  if (removed == 0) {
    return ToolResponse{fmt::format("SSH connection '{}' not found.", p.Name), true, {}};
  }
  if (auto failed = writeConfigFile(file, root)) return *failed;
  return ToolResponse{fmt::format("SSH connection '{}' removed.", p.Name), false, {}};
}

}  // namespace

// Works line by line: the first line that begins with the key opens the section, and indentation
// alone decides where it ends. A text that is not valid YAML can therefore still be shown.
std::string extractYAMLSection(std::string_view file, std::string_view key) {
  // The two accepted spellings are "ssh:" and "ssh :". Asking for the next character keeps "ssh"
  // from matching "ssh_keys:".
  const std::string colon = std::string(key) + ":";
  const std::string space = std::string(key) + " ";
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
        // The key may be nested, so later lines are compared with its own indentation, not with
        // column 0.
        headerIndent = indentOf(line);
        kept.push_back(line);
      }
      continue;
    }
    if (skippable) {
      // Blank and comment lines do not end the section, whatever their indentation; each becomes
      // an empty line, so comment text is not shown.
      kept.emplace_back();
    } else if (indentOf(line) > headerIndent) {
      kept.push_back(line);
    } else {
      // The first line with content at the header's indentation or less belongs to the next key.
      break;
    }
  }
  // Drops empty lines collected at the end and also the header's own indent: "    ssh:" comes out
  // as "ssh:", while the lines below it keep their full indentation.
  return strings::TrimSpace(strings::Join(kept, "\n"));
}

Result<ToolDefinition> NewGetConfigTool() {
  return NewTool<GetConfigParams>(
      "get_config",
      "Read the Orvex configuration. Returns provider settings, profile info, installed tools, "
      "terminal config, etc. Use section parameter to get a specific part, or 'all' for the "
      "full config.",
      [](const ToolContext&, const GetConfigParams& p) -> Result<ToolResponse> {
        // The context is ignored here and in the two tools below, so these calls do not watch the
        // caller's stop signal.
        return getConfigSection(p.Section);
      });
}

Result<ToolDefinition> NewSetProviderTool() {
  return NewTool<SetProviderParams>(
      "set_provider",
      "Configure an AI provider in Orvex settings. Can create, update, or activate a provider. "
      "API keys are automatically encrypted. Set active=true to switch to this provider.",
      [](const ToolContext&, const SetProviderParams& p) -> Result<ToolResponse> {
        return setProviderConfig(p);
      });
}

Result<ToolDefinition> NewManageSSHTool() {
  return NewTool<ManageSSHParams>(
      "manage_ssh",
      "Manage SSH connections configured in Orvex. List existing connections, add new ones, or "
      "remove connections. SSH configs are persisted to the Orvex config file.",
      [](const ToolContext&, const ManageSSHParams& p) -> Result<ToolResponse> {
        return manageSSHAction(p);
      });
}

}  // namespace orvex::agent
