// Skills: Markdown instruction documents with a YAML front matter, kept one folder per skill
// under ~/.orvex/skills (<name>/SKILL.md) and copied into the skill folders of Crush
// (~/.config/crush/skills) and Claude Code (~/.claude/skills).
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace orvex::skills {

struct SkillDependency {
  std::string Type;  // mcp_server, lsp, tool or runtime
  std::string Name;
  std::string Version;
  bool Required = false;
  bool operator==(const SkillDependency&) const = default;
};
constexpr auto OrvexFields(const SkillDependency*) {
  using namespace orvex::rec;
  return std::make_tuple(field("type", &SkillDependency::Type, kOmitEmpty),
                         field("name", &SkillDependency::Name, kOmitEmpty),
                         field("version", &SkillDependency::Version, kOmitEmpty),
                         field("required", &SkillDependency::Required, kOmitEmpty));
}

struct Skill {
  std::string Name;  // also the store folder's name
  std::string Description;
  std::string Content;  // the Markdown body
  std::string Author;
  std::string Version;    // major.minor.patch when set
  std::string CreatedAt;  // as read from a front matter; never written by the store
  std::string UpdatedAt;
  std::vector<std::string> Tags;
  std::string Target;    // crush, claude, both or empty (deployed nowhere)
  std::string FilePath;  // the SKILL.md it was read from; not serialised
  std::vector<SkillDependency> Dependencies;
  std::vector<std::string> Languages;
  std::string Category;
  bool Deployed = false;   // filled by callers from IsDeployed; not in YAML
  bool OutOfDate = false;  // filled by callers from DeploymentOf; not in YAML
  bool operator==(const Skill&) const = default;
};
constexpr auto OrvexFields(const Skill*) {
  using namespace orvex::rec;
  return std::make_tuple(
      field("name", &Skill::Name), field("description", &Skill::Description),
      field("content", &Skill::Content), field("author", &Skill::Author),
      field("version", &Skill::Version), field("created_at", &Skill::CreatedAt),
      field("updated_at", &Skill::UpdatedAt), field("tags", &Skill::Tags),
      field("target", &Skill::Target),
      field("dependencies", &Skill::Dependencies, kOmitEmpty),
      field("languages", &Skill::Languages, kOmitEmpty),
      field("category", &Skill::Category, kOmitEmpty),
      field("deployed", &Skill::Deployed, kOmitEmpty | kJsonOnly),
      field("out_of_date", &Skill::OutOfDate, kOmitEmpty | kJsonOnly));
}

struct ValidationError {
  std::string Field;
  std::string Message;
  std::string Text() const { return Field + ": " + Message; }
  bool operator==(const ValidationError&) const = default;
};
constexpr auto OrvexFields(const ValidationError*) {
  using namespace orvex::rec;
  return std::make_tuple(field("field", &ValidationError::Field),
                         field("message", &ValidationError::Message));
}

struct SkillTestResult {
  std::string Name;
  bool Passed = false;
  std::string Message;
};
constexpr auto OrvexFields(const SkillTestResult*) {
  using namespace orvex::rec;
  return std::make_tuple(field("name", &SkillTestResult::Name),
                         field("passed", &SkillTestResult::Passed),
                         field("message", &SkillTestResult::Message));
}

// The largest SKILL.md read from the store or imported, and the largest skill written.
inline constexpr size_t kMaxSkillFile = 1 << 20;

// SafeName: name is one plain path component that addresses a skill folder: 1 to 255
// bytes of ASCII letters, digits, '-', '_' and '.', not starting with '.'. Every operation
// that builds a path from a name refuses any other name before touching a file.
bool SafeName(std::string_view name);

// The SKILL.md text of a skill, and its reading (which never fails: a text without a
// readable front matter becomes the content of an otherwise empty skill).
std::string renderSkill(const Skill& s);
Skill parseSkill(std::string_view text);
// parseSkillStrict: as parseSkill, but a front matter that is opened and not closed, or
// that is not a YAML mapping of the skill's fields, is an error saying so.
Result<Skill> parseSkillStrict(std::string_view text);

// The store folder (~/.orvex/skills); fails only without a home directory.
Result<std::string> SkillsDir();

// The store's skills in name order (Deployed left false). A missing store is empty; a
// folder without a readable SKILL.md, one over kMaxSkillFile or one that is not UTF-8 text
// is left out. Files unchanged since the last call (same inode, size, change and
// modification times) are not read and parsed again.
Result<std::vector<Skill>> List();
// A stored skill. A name that is not SafeName, a folder without SKILL.md and a file that is
// no skill text (one List leaves out) are kNotFound: "skill '<name>' not found", or
// "skill '<name>' cannot be read: <why>".
Result<Skill> Get(std::string_view name);
// Validates ("validation failed: [...]", kInvalid), writes the store copy and deploys it
// to its target. A new skill's folder is staged beside its place and renamed in whole. No
// SKILL.md (store copy, deployed copies) is written through a link, nor a deployed copy over
// a file that is not a skill's text; the file a write replaces is kept as SKILL.md.bak. Those
// refusals fail like any failed write (kInternal).
Status Create(const Skill& skill);
// Replaces a stored skill: fails with "skill '<name>' not found" when it is not in the store,
// validates as Create does, removes the deployed copies and then writes and deploys it anew
// (so a changed target leaves no copy behind).
Status Update(const Skill& skill);
// Removes the store folder (nothing outside it, no symlink followed) and both deployed copies.
Status Delete(std::string_view name);
bool IsDeployed(std::string_view name);
// How a listed skill is deployed: Deployed when an agent has a copy, OutOfDate when a copy
// differs from what deploying the store copy now would write (a deployment cut short, or a
// copy edited in place). Copies unchanged since the last look are not read again.
struct Deployment {
  bool Deployed = false;
  bool OutOfDate = false;
};
Deployment DeploymentOf(const Skill& skill);
// Start-up repair of the store and the agents' skill folders: removes the staging folders of
// skill writes cut short and the skill folders left empty, once they are minAge old. Returns
// how many it removed.
size_t RepairFolders(std::chrono::seconds minAge);
// Removes both deployed copies of a stored skill; the store copy stays. Every failure,
// a skill missing from the store included, is kInternal.
Status Undeploy(std::string_view name);

// Every broken rule in order; empty when the skill is valid.
std::vector<ValidationError> Validate(const Skill& skill);
// "[field: message field: message]".
std::string ErrorListText(const std::vector<ValidationError>& errs);

// Writes the rendered skill into the folders of its target (Crush first), under Create's
// rules; the first failure ends the run. Every failure is kInternal.
Status Deploy(const Skill& skill);
// Deploys every stored skill in list order; stops at the first failure.
Status DeployAll();
void undeployFromTargets(std::string_view name);

// The dependencies that are missing, in order (types other than mcp_server, lsp, tool and
// runtime are never reported).
std::vector<SkillDependency> CheckDependencies(const Skill& skill);
// lookPath: ~/.local/bin, ~/go/bin, then $PATH; the first entry "<dir>/<name>" that exists
// and is not a folder.
Result<std::string> lookPath(std::string_view name);

// Writes the stored skill's SKILL.md text to path, under the rules of Create's writes: an
// existing file is replaced only when it is a skill's text (an earlier export), and kept as
// <path>.bak first; a link or another kind of file is refused (kConflict). Of the path's
// folders at most the last one is made (kInvalid otherwise). A skill missing from the store
// and the other failures are kInternal.
Status Export(std::string_view name, const std::string& path);
// Reads a skill file (a regular file of at most kMaxSkillFile bytes of UTF-8 text with a
// well-formed front matter) and validates it; nothing is written. Every failure is the
// file's (kInvalid).
Result<Skill> Import(const std::string& path);
SkillTestResult DryRun(std::string_view name, std::string_view sampleTask);

// The skills as one JSON array text, each as ToJson writes it; the text of a skill listed
// before and unchanged since is reused.
std::string EncodeList(const std::vector<Skill>& list);

// A skill in its JSON form as answers carry it: empty tags are written as null and unset
// times as 0001-01-01T00:00:00Z.
json::OJson ToJson(const Skill& s);

}  // namespace orvex::skills
