// The SKILL.md format: front matter between two "---" lines, then the Markdown body.
#include <string>

#include "base/strings.h"
#include "base/timeutil.h"
#include "base/yaml.h"
#include "skills/skills.h"

namespace orvex::skills {
namespace {

// A value written so that YAML reads it back unchanged. Inside a flow collection the flow
// indicators and ':' / '#' are quoted too.
std::string value(const std::string& v, bool flow) {
  bool quote = yaml::NeedsQuotes(v);
  // Some values are fine as plain scalars but not inside brackets: a tag "c,d" left unquoted in a
  // flow list would come back as two tags.
  if (!quote && flow) quote = v.find_first_of(",[]{}:#\"'") != std::string::npos;
  return quote ? yaml::QuoteScalar(v) : v;
}

// An empty list writes no line at all; "go" and "cli" under the key "tags" give "tags: [go, cli]".
void flowList(std::string& out, std::string_view key, const std::vector<std::string>& items) {
  if (items.empty()) return;
  out += key;
  out += ": [";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += value(items[i], true);
  }
  out += "]\n";
}

bool isTimestamp(const std::string& s) {
  timeutil::Clock::time_point t;
  if (timeutil::ParseRFC3339(s, t)) return true;
  // A bare date.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  // These are the eight positions around the dashes: "2024-01-05" passes, while "2024-1-05" has
  // already failed on its length of 9.
  for (size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u}) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// Splits the front matter off; false when the text has none (no leading or closing marker).
bool split(std::string_view text, std::string_view& front, std::string_view& body) {
  if (!strings::HasPrefix(text, "---")) return false;
  size_t end = text.find("---", 3);
  if (end == std::string_view::npos) return false;
  // Both results are views into text and must not outlive it. For "---\nname: a\n---\n\nHi" end is
  // 12, so front is the 9 characters "\nname: a\n" and body begins with the newline after the
  // marker.
  front = text.substr(3, end - 3);
  body = text.substr(end + 3);
  return true;
}

Result<Skill> parseFront(std::string_view front, std::string_view body) {
  ORVEX_TRY(Skill s, yaml::Unmarshal<Skill>(front));
  for (const std::string* t : {&s.CreatedAt, &s.UpdatedAt}) {
    if (!t->empty() && !isTimestamp(*t)) {
      return Errorf("yaml: cannot read {} as a timestamp", Quote(*t));
    }
  }
  // Trimming takes off the blank line and the final newline that renderSkill adds, so reading and
  // writing a skill repeatedly does not make it grow.
  s.Content = strings::TrimSpace(body);
  // These two depend on where the skill lies, not on its text; List and Get fill in FilePath
  // afterwards.
  s.FilePath.clear();
  s.Deployed = false;
  return s;
}

}  // namespace

std::string renderSkill(const Skill& s) {
  std::string out = "---\n";
  out += "name: " + value(s.Name, false) + "\n";
  out += "description: " + value(s.Description, false) + "\n";
  const std::pair<std::string_view, const std::string*> optional[] = {
      {"author", &s.Author}, {"version", &s.Version}, {"target", &s.Target},
      {"category", &s.Category}};
  for (const auto& [key, v] : optional) {
    if (v->empty()) continue;
    out += key;
    out += ": " + value(*v, false) + "\n";
  }
  flowList(out, "tags", s.Tags);
  flowList(out, "languages", s.Languages);
  if (!s.Dependencies.empty()) {
    out += "dependencies:\n";
    for (const auto& d : s.Dependencies) {
      // Each dependency is a one-line flow mapping, hence the flow quoting. "required" is written
      // only when true, since a missing key leaves the default false.
      out += "  - {type: " + value(d.Type, true) + ", name: " + value(d.Name, true);
      if (d.Required) out += ", required: true";
      out += "}\n";
    }
  }
  out += "---\n\n";
  out += s.Content;
  out += "\n";
  return out;
}

Skill parseSkill(std::string_view text) {
  std::string_view front, body;
  if (split(text, front, body)) {
    // A parse error is dropped here, and the whole text, markers included, becomes the content
    // below.
    if (auto s = parseFront(front, body)) return std::move(*s);
  }
  Skill s;
  s.Content = std::string(text);
  return s;
}

Result<Skill> parseSkillStrict(std::string_view text) {
  std::string_view front, body;
  // A text that opens no front matter is no error even here; Import still refuses it, because
  // Validate finds no description.
  if (!strings::HasPrefix(text, "---")) return parseSkill(text);
  if (!split(text, front, body)) {
    return Error("front matter is not closed: no second \"---\" line");
  }
  auto s = parseFront(front, body);
  if (!s) return Wrap(s.error(), "front matter is not a valid skill header");
  return s;
}

json::OJson ToJson(const Skill& s) {
  json::OJson j = json::ToJson(s);
  if (s.Tags.empty()) j["tags"] = nullptr;
  for (const char* key : {"created_at", "updated_at"}) {
    if (j[key].get_ref<const std::string&>().empty()) j[key] = "0001-01-01T00:00:00Z";
  }
  return j;
}

}  // namespace orvex::skills
