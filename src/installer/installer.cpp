/*
 * Turns a tool name into one command suited to the host, runs it and reports the outcome. A table
 * maps each name to a planning function; InstallTool returns early for a tool already present,
 * otherwise asks for the plan, passes its command to RunInstall and then runs the plan's
 * follow-up. RunInstall holds a process-wide mutex for the command's lock key while the command
 * runs, so two commands with the same key do not overlap. InstallAll groups a request by those
 * same keys to decide what may run in parallel, and makes tools wait for prerequisites named in
 * the same request.
 */
#include "installer/installer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/fs.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/strings.h"
#include "platform/target.h"

namespace orvex::installer {
namespace {

// What a recipe does on this host: one command, or a refusal.
struct Plan {
  // InstallTool tells a refusal from a command by this being empty, so a recipe that means to run
  // something must fill it.
  std::vector<std::string> argv;  // empty: refused with `refusal`
  std::string refusal;
  std::string success = "installed";
  // Leaves the error text out of the failure message, so that only the command's own output
  // follows the prefix.
  bool outputOnlyOnFailure = false;  // "install failed: <output>"
  std::map<std::string, std::string> env;
  // Called by InstallTool once RunInstall has returned, so the lock for the package manager is no
  // longer held. Whatever it shares with other installs needs its own guard, as appendLine has.
  std::function<void()> after;  // follow-up after success; its failures are ignored
};

// pipefail: a download that fails fails the install, even when piped into a shell or tar.
std::vector<std::string> bashLine(std::string line) {
  return {"bash", "-o", "pipefail", "-c", std::move(line)};
}
std::vector<std::string> powershellLine(std::string line) {
  return {"powershell", "-Command", std::move(line)};
}

// Leaves argv empty, which is what marks the plan as a refusal.
Plan refuse(std::string message) {
  Plan p;
  p.refusal = std::move(message);
  return p;
}
Plan run(std::vector<std::string> argv, std::string success = "installed") {
  Plan p;
  p.argv = std::move(argv);
  p.success = std::move(success);
  return p;
}

// Quotes the detected manager, so "zypper" gives "install via 'zypper' not supported".
std::string notSupportedVia(const platform::SystemInfo& sys) {
  return "install via '" + sys.PackageManager + "' not supported";
}
std::string notSupportedManually(const platform::SystemInfo& sys) {
  return notSupportedVia(sys) + ", install manually";
}

// Maps the architecture to the spelling used in the archive's name: "amd64" leads to
// crush_Linux_x86_64.tar.gz. Other values pass through, so "arm64" leads to
// crush_Linux_arm64.tar.gz.
std::string crushArchiveArch(std::string_view arch) {
  if (arch == "amd64") return "x86_64";
  if (arch == "386") return "i386";
  return std::string(arch);
}

// A failed lookup becomes an empty string, so the recipes get no error to handle.
std::string homeDir() {
  auto home = paths::HomeDir();
  return home ? *home : std::string();
}

// Holds references and lives only for the call to the planning function. Follow-ups run later and
// must capture copies, not the Context. cfg may be null.
struct Context {
  const platform::SystemInfo& sys;
  const Sources& src;
  config::OrvexConfig* cfg;
};

using PlanFn = Plan (*)(const Context&);

struct Recipe {
  std::string_view name;
  // The executable looked up on the PATH, which can differ from the name: "python" is found as
  // python3.
  std::string_view presence;  // empty: no presence check
  PlanFn plan;
};

Plan crushPlan(const Context& c) {
  if (c.sys.OS == platform::kLinux) {
    return run(bashLine("curl -fsSL " + c.src.CrushReleases + "/crush_Linux_" +
                        crushArchiveArch(c.sys.Arch) + ".tar.gz | tar xz -C /usr/local/bin"));
  }
  if (c.sys.OS == platform::kDarwin) return run(bashLine("brew install charmbracelet/tap/crush"));
  if (c.sys.OS == platform::kWindows) {
    return run(powershellLine("winget install charmbracelet.crush"));
  }
  return refuse("unsupported OS");
}

Plan claudePlan(const Context&) {
  return run({"npm", "install", "-g", "@anthropic-ai/claude-code"});
}

Plan starshipPlan(const Context& c) {
  if (c.sys.OS == platform::kLinux || c.sys.OS == platform::kDarwin) {
    return run(bashLine("curl -sS " + c.src.StarshipScript + " | sh -s -- -y"));
  }
  if (c.sys.OS == platform::kWindows)
    return run(powershellLine("winget install Starship.Starship"));
  return refuse("unsupported OS");
}

// The archive is picked from the kTargetOS and kTargetArch constants, while the other recipes
// choose by the detected system. The directory is created during planning, since the plan's one
// command starts by needing it.
Plan goPlan(const Context& c) {
  std::string home = homeDir();
  std::string local = fs::Join(home, ".local");
  std::string archive =
      fmt::format("go{}.{}-{}.tar.gz", kGoVersion, platform::kTargetOS, platform::kTargetArch);
  Plan p =
      run(bashLine("curl -sL " + c.src.GoDownloads + "/" + archive + " | tar -xzf - -C " + local),
          "installed in ~/.local/go");
  // tar -C needs the directory to exist.
  (void)fs::MkdirAll(local, 0755);
  std::string rc = getRCFile(home, c.sys.Shell);
  // The home directory is written out in full: with /home/u the line is "export
  // PATH=/home/u/.local/go/bin:$PATH". appendLine compares this exact text, so changing the
  // wording adds a second line to files that hold the old one.
  std::string line = "export PATH=" + fs::Join(home, ".local/go") + "/bin:$PATH";
  p.after = [rc, line] { appendLine(rc, line); };
  return p;
}

Plan nodePlan(const Context& c) {
  if (c.sys.OS == platform::kLinux) {
    // pipefail matters before the && here: if curl fails, bash reads an empty script and exits 0,
    // and without pipefail apt-get would go on without the repository having been set up.
    Plan p = run(
        bashLine("curl -fsSL " + c.src.NodeSourceSetup + " | bash - && apt-get install -y nodejs"));
    p.outputOnlyOnFailure = true;
    return p;
  }
  if (c.sys.OS == platform::kDarwin) return run({"brew", "install", "node"});
  if (c.sys.OS == platform::kWindows) return run({"winget", "install", "OpenJS.NodeJS.LTS"});
  return refuse("unsupported OS");
}

Plan pythonPlan(const Context& c) {
  const std::string& pm = c.sys.PackageManager;
  if (pm == "apt") return run({"apt", "install", "-y", "python3", "python3-pip"});
  if (pm == "brew") return run({"brew", "install", "python3"});
  if (pm == "winget") return run({"winget", "install", "Python.Python.3.12"});
  return refuse(notSupportedVia(c.sys));
}

Plan gitPlan(const Context& c) {
  const std::string& pm = c.sys.PackageManager;
  Plan p;
  if (pm == "apt") {
    p = run({"apt", "install", "-y", "git"});
  } else if (pm == "brew") {
    p = run({"brew", "install", "git"});
  } else if (pm == "winget") {
    p = run({"winget", "install", "Git.Git"});
  } else {
    return refuse(notSupportedVia(c.sys));
  }
  p.success = "installed and configured";
  if (c.cfg != nullptr) {
    // Copied now, so the follow-up does not depend on the config staying alive or unchanged while
    // the install runs.
    std::string name = c.cfg->Profile.Name, email = c.cfg->Profile.Email;
    p.after = [name, email] {
      auto set = [](const char* key, const std::string& value) {
        // An empty profile field is skipped, so it does not overwrite an identity git already has.
        if (value.empty()) return;
        process::Options o;
        o.argv = {"git", "config", "--global", key, value};
        o.capture = process::Capture::None;
        (void)process::Run(o);
      };
      set("user.name", name);
      set("user.email", email);
    };
  }
  return p;
}

Plan pnpmPlan(const Context&) { return run({"npm", "install", "-g", "pnpm"}); }

Plan uvPlan(const Context& c) {
  if (c.sys.OS == platform::kLinux || c.sys.OS == platform::kDarwin) {
    Plan p = run(bashLine("curl -LsSf " + c.src.UvShellScript + " | sh"),
                 "installed (added ~/.local/bin to PATH)");
    std::string home = homeDir();
    std::string rc = getRCFile(home, c.sys.Shell);
    std::string line = "export PATH=" + fs::Join(home, ".local/bin") + ":$PATH";
    p.after = [rc, line] { appendLine(rc, line); };
    return p;
  }
  if (c.sys.OS == platform::kWindows) {
    return run(powershellLine("irm " + c.src.UvPowerShellScript + " | iex"));
  }
  return refuse("unsupported OS");
}

// The steps are chained with &&, so the service is started and enabled only after the package went
// in. The brew recipe only installs.
Plan dockerPlan(const Context& c) {
  const std::string& pm = c.sys.PackageManager;
  if (pm == "apt") {
    return run(
        bashLine("apt-get update && apt-get install -y docker.io && systemctl start docker && "
                 "systemctl enable docker"));
  }
  if (pm == "dnf") {
    return run(
        bashLine("dnf install -y docker && systemctl start docker && systemctl enable docker"));
  }
  if (pm == "brew") return run(bashLine("brew install docker"));
  if (pm == "pacman") {
    return run(bashLine(
        "pacman -S --noconfirm docker && systemctl start docker && systemctl enable docker"));
  }
  return refuse(notSupportedManually(c.sys));
}

Plan ghPlan(const Context& c) {
  const std::string& pm = c.sys.PackageManager;
  if (pm == "apt") {
    // Used both as the file dd writes and as signed-by in the repository entry. The two must name
    // the same file, or apt cannot verify the repository.
    const std::string keyring = "/usr/share/keyrings/githubcli-archive-keyring.gpg";
    // Needs a shell: bash expands $(dpkg --print-architecture) inside the double quotes, giving
    // for example "arch=amd64". The key and the repository entry must be in place before apt
    // update, which makes the package known to apt install.
    return run(bashLine("curl -fsSL " + c.src.GhKeyring + " | dd of=" + keyring +
                        " && echo \"deb [arch=$(dpkg --print-architecture) signed-by=" + keyring +
                        "] " + c.src.GhRepository +
                        " stable main\" | tee /etc/apt/sources.list.d/github-cli.list > /dev/null"
                        " && apt update && apt install gh -y"));
  }
  if (pm == "dnf") return run({"dnf", "install", "-y", "gh"});
  if (pm == "brew") return run({"brew", "install", "gh"});
  if (pm == "pacman") return run({"pacman", "-S", "--noconfirm", "github-cli"});
  return refuse(notSupportedManually(c.sys));
}

// Checks for npx while planning, so a host without it gets a clear refusal and no command is
// started.
Plan bmadPlan(const Context&) {
  if (!process::LookPath("npx")) return refuse("npx not found, install node first");
  auto dir = config::ConfigDir();
  if (!dir) return refuse(dir.error().message());
  std::string bmadDir = fs::Join(*dir, "bmad");
  (void)fs::MkdirAll(bmadDir, 0755);
  Plan p = run({"npx", "bmad-method@latest", "install", "--directory", bmadDir, "--yes"},
               "installed globally in ~/.orvex/bmad");
  // npm reads npm_config_ variables as settings, so this answers npx's own question about fetching
  // the package. The --yes in argv stands after the package name and goes to the package's
  // installer.
  p.env = {{"npm_config_yes", "true"}};
  return p;
}

// The order here is the order KnownTools returns. An empty presence, as for bmad, means that each
// request runs the install again.
constexpr Recipe kRecipes[] = {
    {"crush", "crush", &crushPlan},
    {"claude", "claude", &claudePlan},
    {"starship", "starship", &starshipPlan},
    {"go", "go", &goPlan},
    {"node", "node", &nodePlan},
    {"python", "python3", &pythonPlan},
    {"git", "git", &gitPlan},
    {"pnpm", "pnpm", &pnpmPlan},
    {"uv", "uv", &uvPlan},
    {"docker", "docker", &dockerPlan},
    {"gh", "gh", &ghPlan},
    {"bmad", "", &bmadPlan},
};

const Recipe* findRecipe(std::string_view name) {
  for (const Recipe& r : kRecipes) {
    if (r.name == name) return &r;
  }
  return nullptr;
}

}  // namespace

const std::vector<std::string>& KnownTools() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const Recipe& r : kRecipes) out.emplace_back(r.name);
    return out;
  }();
  return names;
}

Installer::Installer(config::OrvexConfig* cfg, platform::SystemInfo sys, Sources sources)
    : cfg_(cfg), sys_(std::move(sys)), src_(std::move(sources)) {}

// The presence check comes before planning because some planning functions already create
// directories. A refusal returns before any lock is taken.
InstallResult Installer::InstallTool(std::string_view name) {
  const Recipe* recipe = findRecipe(name);
  if (recipe == nullptr) return {std::string(name), false, "unknown tool"};
  InstallResult result{std::string(recipe->name), false, ""};
  if (!recipe->presence.empty() && process::LookPath(std::string(recipe->presence))) {
    result.Success = true;
    result.Message = "already installed";
    return result;
  }
  Plan plan = recipe->plan(Context{sys_, src_, cfg_});
  if (plan.argv.empty()) {
    result.Message = plan.refusal;
    return result;
  }
  // RunInstall fills this even when the command exits with an error, which is how the failure
  // message can quote it. It stays empty if the command could not be run at all.
  std::string output;
  auto ran = RunInstall(plan.argv, {.LockKey = LockKey(name, sys_), .Env = plan.env}, &output);
  if (!ran) {
    result.Message = plan.outputOnlyOnFailure
                         ? "install failed: " + output
                         : "install failed: " + ran.error().message() + ": " + output;
    return result;
  }
  if (plan.after) plan.after();
  result.Success = true;
  result.Message = plan.success;
  if (cfg_ != nullptr) RecordInstall(result, *cfg_);
  return result;
}

// Only bmad leaves a trace in the config. Returns true when a flag really changed, so recording
// the same success twice gives true, then false.
bool RecordInstall(const InstallResult& result, config::OrvexConfig& cfg) {
  if (!result.Success || result.Tool != "bmad") return false;
  bool changed = !cfg.BMAD.Installed || !cfg.BMAD.Global;
  cfg.BMAD.Installed = true;
  cfg.BMAD.Global = true;
  return changed;
}

// Any shell other than zsh and fish, including an empty name, falls back to .bashrc.
std::string getRCFile(std::string_view home, std::string_view shell) {
  if (shell == "zsh") return fs::Join(home, ".zshrc");
  if (shell == "fish") return fs::Join(home, ".config/fish/config.fish");
  return fs::Join(home, ".bashrc");
}

// Adds the line unless its text already occurs anywhere in the file. A file that cannot be read
// counts as lacking it; O_CREAT creates a missing file but not its directory. Failures are silent,
// as the install itself has already succeeded.
void appendLine(const std::string& file, std::string_view line) {
  // Installs running side by side may add the same line to the same file.
  static std::mutex appending;
  // Held across both the read and the write; otherwise two threads could each find the line absent
  // and both add it.
  std::lock_guard lock(appending);
  auto text = fs::ReadFile(file);
  if (text && strings::Contains(*text, line)) return;
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // The leading newline keeps the line apart from a last line that has no newline of its own.
  std::string add = "\n" + std::string(line) + "\n";
  const char* p = add.data();
  size_t left = add.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  ::close(fd);
}

// Names the package manager a recipe will use, so that installs sharing one take turns. Empty
// means no lock, for recipes that only download and unpack or run a script. This must follow the
// recipes: one that starts using another manager needs its key changed here.
std::string LockKey(std::string_view name, const platform::SystemInfo& sys) {
  const std::string& pm = sys.PackageManager;
  // The Windows recipes go through winget, whatever the manager found first.
  auto byOS = [&sys](const char* darwin) -> std::string {
    if (sys.OS == platform::kDarwin) return darwin;
    if (sys.OS == platform::kWindows) return "winget";
    return {};
  };
  if (name == "claude" || name == "pnpm" || name == "bmad") return "npm";
  if (name == "crush") return byOS("brew");
  if (name == "starship") return byOS("");
  if (name == "uv") return {};
  if (name == "go") return {};
  if (name == "node") {
    if (sys.OS == platform::kLinux) return "apt";
    return byOS("brew");
  }
  if (name == "python" || name == "git" || name == "docker" || name == "gh") {
    return pm == "apt" || pm == "dnf" || pm == "pacman" || pm == "brew" || pm == "winget"
               ? pm
               : std::string();
  }
  return {};
}

namespace {

// One mutex per lock key, made on first use and kept for the life of the process.
std::mutex& keyLock(const std::string& key) {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<std::mutex>, std::less<>> locks;
  // Guards only the map lookup. The caller locks the returned mutex after this one is released, so
  // waiting for one key does not hold up the others. Entries are not erased, which keeps the
  // reference valid.
  std::lock_guard lock(mu);
  auto& m = locks[key];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

// Whole seconds are shown as such: 90000 ms gives "90 s", 1500 ms gives "1500 ms".
std::string durationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

}  // namespace

Result<std::string> RunInstall(const std::vector<std::string>& argv, const RunOptions& options,
                               std::string* output) {
  process::Options o;
  o.argv = argv;
  o.env = options.Env;
  o.capture = process::Capture::Combined;
  o.timeout = options.Timeout;
  std::unique_lock<std::mutex> held;
  // Taken before the process starts and held until return, so time spent waiting for the lock does
  // not count towards the command's timeout. Without a key nothing is locked.
  if (!options.LockKey.empty()) held = std::unique_lock(keyLock(options.LockKey));
  auto out = process::Run(o);
  if (!out) return out.error();
  // Copied before the exit status is checked, so the caller has the text of a failed command too.
  if (output != nullptr) *output = out->out;
  if (auto failure = process::ExitError(*out)) {
    if (out->timed_out && options.Timeout) {
      return Wrap(*failure, "time limit of " + durationText(*options.Timeout) + " reached");
    }
    return *failure;
  }
  return std::move(out->out);
}

Result<std::string> RunInstallLine(const std::string& line, const RunOptions& options,
                                   std::string* output) {
  return RunInstall(bashLine(line), options, output);
}

// Finds the lock key for a free-form command line, using the same strings as LockKey so that lines
// and recipes exclude each other. The first manager found wins: in "sudo /usr/bin/apt-get update
// && npm ci" the word "sudo" is unknown, the path is cut to "apt-get", and the answer is "apt".
// Quotes do not end a word.
std::string LineLockKey(std::string_view line) {
  static const std::map<std::string, std::string, std::less<>> managers = {
      {"npm", "npm"},       {"npx", "npm"},       {"apt", "apt"},   {"apt-get", "apt"},
      {"dnf", "dnf"},       {"pacman", "pacman"}, {"brew", "brew"}, {"winget", "winget"},
  };
  // Words end at white space and at the shell's operators; a path names its last part.
  auto isBreak = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == ';' || c == '&' || c == '|' ||
           c == '(' || c == ')' || c == '`';
  };
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isBreak(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !isBreak(line[i])) ++i;
    std::string_view word = line.substr(start, i - start);
    if (auto slash = word.rfind('/'); slash != std::string_view::npos) {
      word.remove_prefix(slash + 1);
    }
    if (auto it = managers.find(word); it != managers.end()) return it->second;
  }
  return {};
}

// Affects order only: InstallAll uses it when the prerequisite is in the same request, and does
// not add one that was not asked for.
std::string Prerequisite(std::string_view name) {
  if (name == "claude" || name == "pnpm" || name == "bmad") return "node";
  return {};
}

Status CheckNames(const std::vector<std::string>& names) {
  if (names.size() > kMaxNames) {
    return Errorf(ErrorKind::kInvalid, "too many tools: at most {} in one request", kMaxNames);
  }
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    if (name.size() > kMaxNameBytes) {
      return Errorf(ErrorKind::kInvalid, "tools[{}]: longer than {} bytes", i, kMaxNameBytes);
    }
    ORVEX_CHECK(config::CheckPlainText(fmt::format("tools[{}]", i), name));
  }
  return Ok();
}

// With {"claude", "node", "claude"} on Linux, first is {0, 1, 0} and order starts as {0, 1}. Since
// claude needs node, order becomes {1, 0}; node gets the "apt" lane and claude the "npm" lane,
// which waits for node. The last place copies result 0. install is called from several threads at
// once, so it must allow that.
std::vector<InstallResult> InstallAll(
    const std::vector<std::string>& names, const platform::SystemInfo& sys,
    const std::function<InstallResult(const std::string& name)>& install) {
  const size_t n = names.size();
  std::vector<InstallResult> results(n);
  // A name asked again is installed once and answered at each place.
  std::vector<size_t> first(n);
  std::map<std::string_view, size_t> seen;
  for (size_t i = 0; i < n; ++i) first[i] = seen.emplace(names[i], i).first->second;
  // The request's prerequisites go first; otherwise request order is kept.
  std::vector<size_t> order;
  for (size_t i = 0; i < n; ++i) {
    if (first[i] == i) order.push_back(i);
  }
  auto requested = [&names](const std::string& name) -> std::optional<size_t> {
    // Finds the first occurrence, the one that is placed in a lane and whose promise is fulfilled.
    // Waiting on a later duplicate would not work.
    auto it = std::find(names.begin(), names.end(), name);
    if (it == names.end()) return std::nullopt;
    return static_cast<size_t>(it - names.begin());
  };
  std::vector<std::optional<size_t>> needs(n);
  for (size_t i = 0; i < n; ++i) {
    std::string pre = Prerequisite(names[i]);
    if (!pre.empty()) needs[i] = requested(pre);
  }
  // Within a lane this order prevents a deadlock: a tool waiting for a prerequisite queued behind
  // it on the same thread would wait forever.
  std::stable_partition(order.begin(), order.end(), [&](size_t i) {
    for (size_t j = 0; j < n; ++j) {
      if (needs[j] == i) return true;
    }
    return false;
  });

  // One lane per lock key (a keyless install has one of its own); a lane runs its installs
  // in order on one thread.
  std::vector<std::vector<size_t>> lanes;
  std::map<std::string, size_t> laneOf;
  for (size_t i : order) {
    std::string key = LockKey(names[i], sys);
    // The space in the prefix keeps these keys apart from the manager names, so "tool uv" gets a
    // lane to itself.
    if (key.empty()) key = "tool " + names[i];
    auto [it, fresh] = laneOf.emplace(key, lanes.size());
    if (fresh) lanes.emplace_back();
    lanes[it->second].push_back(i);
  }

  std::vector<std::promise<void>> done(n);
  std::vector<std::shared_future<void>> ended(n);
  for (size_t i = 0; i < n; ++i) ended[i] = done[i].get_future().share();
  {
    // The inner scope makes the jthreads join here, so every result is written before the
    // duplicates are filled in below.
    std::vector<std::jthread> threads;
    for (const auto& lane : lanes) {
      threads.emplace_back([&, lane] {
        for (size_t i : lane) {
          // Waits for the prerequisite to end, not to succeed; after a failure the dependent
          // install is still tried and reports its own result.
          if (needs[i] && *needs[i] != i) ended[*needs[i]].wait();
          try {
            results[i] = install(names[i]);
          } catch (const std::exception& e) {
            results[i] = {names[i], false, std::string("install failed: ") + e.what()};
          }
          // Set after the result is stored and also after a caught exception, since a dependent
          // lane would otherwise wait without end.
          done[i].set_value();
        }
      });
    }
  }
  for (size_t i = 0; i < n; ++i) {
    if (first[i] != i) results[i] = results[first[i]];
  }
  return results;
}

}  // namespace orvex::installer
