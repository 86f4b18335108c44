// The Starship prompt: the preset files and the line that points the shells at them.
#include <fcntl.h>
#include <unistd.h>

#include <mutex>

#include "base/fs.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/strings.h"
#include "settings/settings.h"

namespace orvex::settings {
namespace {

// The views point at string literals, so the constant tables below can be used at any time.
struct presetColours {
  std::string_view format, success, error, directory, user, root, branch;
  std::string_view status;  // empty: no git_status section
  std::string_view duration;
};

// Leaves out $cmd_duration, so the plain prompt shows no timing even though the preset text still
// has that section.
constexpr std::string_view kPlainFormat =
    "$username$directory$git_branch$git_status$line_break$character";
constexpr std::string_view kTimedFormat =
    "$username$directory$git_branch$git_status$cmd_duration$line_break$character";

// Values are matched to fields by position, so a field added or moved in the struct must be added
// or moved in all three tables. The empty status leaves $git_status to Starship's own defaults.
constexpr presetColours kPlain{kPlainFormat,  "[❯](bold green)", "[❯](bold red)",
                               "bold cyan",   "bold red",        "bold red",
                               "bold yellow", "",                "bold bright-black"};
constexpr presetColours kCharm{kTimedFormat,     "[➜](bold #00E676)", "[✗](bold #FF0033)",
                               "bold #00BCD4",   "bold #FF0033",      "bold #FF0033",
                               "bold #FFD740",   "bold #FF1A5E",      "bold #75715E"};
constexpr presetColours kZeroTwo{kTimedFormat,   "[❯](bold #3B82F6)", "[❯](bold #EF4444)",
                                 "bold #8B5CF6", "bold #EC4899",      "bold #EF4444",
                                 "bold #F472B6", "bold #EF4444",      "bold #6B7280"};

// Does no escaping: a value with a double quote or backslash would break the TOML. The preset
// tables hold neither.
std::string quoted(std::string_view v) { return "\"" + std::string(v) + "\""; }

// Text safe to leave unquoted in a POSIX shell line.
bool shellSafe(std::string_view s) {
  // Spaces, "$", "~" and non-ASCII bytes all fall outside the list and cause quoting. Empty text
  // is refused too, since unquoted it would vanish from the line.
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("/._-+:@%,").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return !s.empty();
}

std::string shellWord(std::string_view s) {
  if (shellSafe(s)) return std::string(s);
  std::string out = "'";
  for (char c : s) {
    // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added,
    // and a new one opened: it's becomes 'it'\''s'.
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Appends the export line to an existing start-up file that does not mention STARSHIP_CONFIG.
void pointShellAt(const std::string& rcFile, const std::string& configFile) {
  if (!fs::Exists(rcFile)) return;
  auto text = fs::ReadFile(rcFile);
  // A mention anywhere counts, even in a comment. This keeps a user's own setting and stops
  // repeated applies from adding the line again.
  if (!text || strings::Contains(*text, "STARSHIP_CONFIG")) return;
  // Appending keeps the present content, and without O_CREAT a file removed since the check is not
  // created.
  int fd = ::open(rcFile.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return;
  // The leading newline keeps the export off the last existing line when that line has no line
  // end.
  std::string line = "\n# Orvex Starship config\nexport STARSHIP_CONFIG=" + shellWord(configFile) + "\n";
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

// One apply at a time, so that two of them never both add the export line.
std::mutex applyMu;

}  // namespace

std::string StarshipPreset(std::string_view theme) {
  // An unknown theme name gets the plain preset.
  const presetColours& p = theme == "charm" ? kCharm : theme == "zerotwo" ? kZeroTwo : kPlain;
  std::string out;
  out += "before_format = \"$\"\n";
  // TOML drops a newline that directly follows the opening triple quotes, so the format starts at
  // $username.
  out += "format = \"\"\"\n" + std::string(p.format) + "\"\"\"\n";
  out += "\n[character]\n";
  out += "success_symbol = " + quoted(p.success) + "\n";
  out += "error_symbol = " + quoted(p.error) + "\n";
  out += "\n[directory]\n";
  out += "truncation_length = 3\n";
  out += "truncation_symbol = \"…/\"\n";
  out += "style = " + quoted(p.directory) + "\n";
  out += "\n[username]\n";
  out += "show_on_left = false\n";
  out += "style_user = " + quoted(p.user) + "\n";
  out += "style_root = " + quoted(p.root) + "\n";
  out += "\n[git_branch]\n";
  out += "symbol = \" \"\n";
  out += "format = \"on [$symbol$branch]($style)\"\n";
  out += "style = " + quoted(p.branch) + "\n";
  if (!p.status.empty()) {
    out += "\n[git_status]\n";
    out += "format = \"[$all_status$ahead_behind]($style) \"\n";
    out += "style = " + quoted(p.status) + "\n";
    out += "conflicted = \"!\"\nuntracked = \"?\"\nmodified = \"~\"\nstaged = \"[+]\"\n";
    out += "renamed = \"»\"\ndeleted = \"-\"\n";
  }
  out += "\n[cmd_duration]\n";
  // In milliseconds: commands that finish sooner show no duration.
  out += "min_time = 500\n";
  out += "format = \"took [$duration]($style)\"\n";
  out += "style = " + quoted(p.duration) + "\n";
  return out;
}

Result<std::string> ApplyStarshipTheme(std::string_view theme) {
  // The name is stored as the prompt theme, which the next save checks the same way.
  if (theme.size() > config::kMaxNameText) {
    return Errorf(ErrorKind::kTooLarge, "theme: longer than {} bytes", config::kMaxNameText);
  }
  ORVEX_CHECK(config::CheckPlainText("theme", theme));
  ORVEX_TRY(std::string dir, config::ConfigDir());
  dir = fs::Join(dir, "starship");
  (void)fs::MkdirAll(dir, 0755);
  std::string file = fs::Join(dir, "starship.toml");
  std::lock_guard lock(applyMu);
  (void)fs::WriteFileAtomic(file, StarshipPreset(theme), 0644);
  if (auto home = paths::HomeDir()) {
    for (const char* rc : {".bashrc", ".zshrc"}) pointShellAt(fs::Join(*home, rc), file);
  }
  return file;
}

bool InitStarship(std::string_view promptTheme, const std::function<bool()>& install) {
  if (!process::LookPath("starship")) {
    // The installer runs only when starship is missing. An empty function is tested first because
    // calling it would throw, and its true result is accepted without a second look at the search
    // path.
    if (!install || !install()) return false;
  }
  return ApplyStarshipTheme(promptTheme).has_value();
}

}  // namespace orvex::settings
