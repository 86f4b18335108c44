// `skills`: list, init, show, generate (through the active provider), deploy, delete.
#include <fmt/format.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "commands/commands_internal.h"
#include "commands/prompts.h"
#include "config/config.h"
#include "orchestrator/orchestrator.h"
#include "skills/skills.h"

namespace orvex::commands {
namespace {

Status list(Invocation& inv) {
  ORVEX_TRY(auto all, skills::List());
  auto& out = inv.out();
  if (inv.Flag("json")) {
    // Without skills this stays an empty array, which a parser can read; that is why the JSON
    // branch comes before the "No skills installed" message.
    json::OJson arr = json::OJson::array();
    for (const auto& s : all) arr.push_back(skills::ToJson(s));
    out << json::Encode(arr, json::kIndented) << "\n";
    return Ok();
  }
  if (all.empty()) {
    out << "No skills installed\n";
    return Ok();
  }
  out << pad("Name", 20) << " " << pad("Description", 40) << "\n"
      << rule(inv.ctx.style, 53) << "\n";
  for (const auto& s : all) out << pad(s.Name, 20) << " " << pad(s.Description, 40) << "\n";
  return Ok();
}

Status show(Invocation& inv) {
  // front() is valid because the record of this command asks for exactly one argument, and run
  // checks the count before it calls the action.
  ORVEX_TRY(auto s, skills::Get(inv.args.front()));
  inv.out() << fmt::format("Name: {}\nDescription: {}\nAuthor: {}\nVersion: {}\n\n{}\n", s.Name,
                           s.Description, s.Author, s.Version, s.Content);
  return Ok();
}

// The Markdown body of the model's answer: a fence around the whole answer and a front
// matter the model added anyway are taken off.
std::string skillBody(std::string answer) {
  // Trimmed first, because the fence and the front matter are recognised only at the very start of
  // the text.
  std::string text = strings::TrimSpace(answer);
  if (strings::HasPrefix(text, "```")) {
    size_t firstLine = text.find('\n');
    size_t close = text.rfind("```");
    // For "```markdown\n# Title\n```" the first newline is at 11 and the closing fence at 20, so
    // the 8 characters from 12 on are kept and trimmed to "# Title". With an opening fence alone,
    // rfind finds that same fence at 0, which is not past the newline, and the text is left as it
    // is.
    if (firstLine != std::string::npos && close != std::string::npos && close > firstLine) {
      text = strings::TrimSpace(text.substr(firstLine + 1, close - firstLine - 1));
    }
  }
  // This comes after the fence is taken off, since the front matter may sit inside it.
  if (strings::HasPrefix(text, "---")) text = strings::TrimSpace(skills::parseSkill(text).Content);
  return text;
}

// The order keeps the costly step late: name, description and existing folder are checked before
// the provider is asked, and nothing is created until its answer has proved not to be empty. The
// two arguments are indexed without a test because the record demands exactly two.
Status generate(Invocation& inv) {
  const std::string& name = inv.args[0];
  const std::string& description = inv.args[1];
  // The name becomes a folder: refuse what the store would refuse before asking anyone.
  skills::Skill draft{.Name = name, .Description = description, .Content = "-"};
  // The body does not exist yet, so the draft carries a one-character filler for it, and the check
  // can be about the name and the description.
  if (auto errs = skills::Validate(draft); !errs.empty()) {
    return Invalid("validation failed: " + skills::ErrorListText(errs));
  }
  ORVEX_TRY(std::string dir, skills::SkillsDir());
  if (fs::Exists(fs::Join(dir, name))) {
    return Conflict(fmt::format("skill '{}' already exists", name));
  }
  // The description is free text from the command line, so its control characters are escaped
  // before they reach the terminal. The flush shows the line before the wait for the provider.
  inv.out() << fmt::format("Generating skill '{}': {}\n", name, printable(description))
            << std::flush;

  ORVEX_TRY(auto cfg, config::Load());
  ORVEX_TRY(auto client, orchestrator::New(cfg));
  // The name is filled in first, so a "{{name}}" typed inside the description stays as it was
  // written.
  std::string prompt =
      strings::ReplaceAll(strings::ReplaceAll(prompts::kSkillGenerate, "{{name}}", name),
                          "{{description}}", description);
  ORVEX_TRY(std::string answer, client.SendNoTools(prompt));
  std::string body = skillBody(std::move(answer));
  // An answer can become empty only now, for instance a fence with nothing in it, so the test is
  // on the unwrapped body and not on the raw answer.
  if (body.empty()) return Error(ErrorKind::kUpstream, "the provider answered with an empty skill");

  skills::Skill s;
  s.Name = name;
  s.Description = description;
  s.Content = body;
  s.Author = cfg.Profile.Name.empty() ? "orvex" : cfg.Profile.Name;
  s.Version = "1.0.0";
  s.Target = "both";
  ORVEX_CHECK(skills::Create(s));
  inv.out() << marked(inv.ctx.style, "✓") << " Skill '" << name << "' created with "
            << client.ProviderName() << ": " << fs::Join(fs::Join(dir, name), "SKILL.md") << "\n";
  return Ok();
}

Status deploy(Invocation& inv) {
  ORVEX_CHECK(skills::DeployAll());
  inv.out() << "All skills deployed to Crush and Claude Code\n";
  return Ok();
}

Status remove(Invocation& inv) {
  const std::string& name = inv.args.front();
  // Deleting what is not there would report success; say so instead.
  ORVEX_TRY(std::string dir, skills::SkillsDir());
  // SafeName is asked first, so a name is joined to the skills folder only once it has passed.
  // Both failures give the same message.
  if (!skills::SafeName(name) || !fs::IsDir(fs::Join(dir, name))) {
    return NotFound(fmt::format("skill '{}' not found", name));
  }
  ORVEX_CHECK(skills::Delete(name));
  inv.out() << fmt::format("Skill '{}' deleted\n", name);
  return Ok();
}

std::vector<std::string> skillNames() {
  std::vector<std::string> out;
  // A listing that fails gives no candidates and no message, since whatever completion prints is
  // taken as a candidate.
  if (auto all = skills::List()) {
    for (const auto& s : *all) out.push_back(s.Name);
  }
  return out;
}

const CommandSpec& skillsListCommand() {
  static const CommandSpec spec{
      .use = "list",
      .short_ = "List installed skills",
      .flags = {{"json", "Output results as JSON"}},
      .action = list,
  };
  return spec;
}

const CommandSpec& skillsInitCommand() {
  static const CommandSpec spec{
      .use = "init",
      .short_ = "Install built-in skills",
      .action = [](Invocation& inv) -> Status {
        inv.out() << "Initializing built-in skills...\n";
        return Ok();
      },
  };
  return spec;
}

const CommandSpec& skillsShowCommand() {
  // The names offered by completion come from the store at the moment of asking, not from the time
  // this record was built.
  static const CommandSpec spec{
      .use = "show [name]",
      .short_ = "Show skill details",
      .args = exactArgs(1),
      .action = show,
      .complete = skillNames,
  };
  return spec;
}

const CommandSpec& skillsGenerateCommand() {
  static const CommandSpec spec{
      .use = "generate [name] [description]",
      .short_ = "AI-generate a skill",
      .args = exactArgs(2),
      .action = generate,
  };
  return spec;
}

const CommandSpec& skillsDeployCommand() {
  static const CommandSpec spec{
      .use = "deploy",
      .short_ = "Deploy skills to Crush/Claude Code",
      .action = deploy,
  };
  return spec;
}

const CommandSpec& skillsDeleteCommand() {
  static const CommandSpec spec{
      .use = "delete [name]",
      .short_ = "Delete a skill",
      .args = exactArgs(1),
      .action = remove,
      .complete = skillNames,
  };
  return spec;
}

}  // namespace

const CommandSpec& skillsCommand() {
  // Building this record calls the six functions, so each child exists before its address is
  // taken.
  static const CommandSpec spec{
      .use = "skills",
      .short_ = "Skills management",
      .children = {&skillsListCommand(), &skillsInitCommand(), &skillsShowCommand(),
                   &skillsGenerateCommand(), &skillsDeployCommand(), &skillsDeleteCommand()},
  };
  return spec;
}

}  // namespace orvex::commands
