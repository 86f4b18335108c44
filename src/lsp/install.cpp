// Installing servers and checking that they answer their version command.
#include <set>

#include "base/process.h"
#include "base/strings.h"
#include "installer/installer.h"
#include "lsp/lsp.h"
#include "lsp/lsp_internal.h"

namespace orvex::lsp {

namespace {

// Maps one language to catalogue entry names. InstallServer looks servers up by name, so these
// need not equal the commands the entries run.
struct LanguageServers {
  std::string_view language;
  std::vector<std::string_view> servers;
};

// Must stand above kLanguageServers: objects in one file are initialised in order, and the
// typescript and javascript rows copy this list.
const std::vector<std::string_view> kWebServers = {
    "typescript-language-server", "vscode-json-language-server", "vscode-html-language-server",
    "vscode-css-language-server"};

const LanguageServers kLanguageServers[] = {
    {"go", {"gopls"}},
    {"typescript", kWebServers},
    {"javascript", kWebServers},
    {"python", {"pyright"}},
    {"rust", {"rust-analyzer"}},
    {"c", {"clangd"}},
    {"cpp", {"clangd"}},
    {"json", {"vscode-json-language-server"}},
    {"yaml", {"yaml-language-server"}},
    {"bash", {"bash-language-server"}},
    {"html", {"vscode-html-language-server"}},
    {"css", {"vscode-css-language-server"}},
    {"lua", {"lua-language-server"}},
    {"docker", {"dockerfile-language-server"}},
    {"svelte", {"svelte-language-server"}},
    {"vue", {"vue-language-server"}},
};

// Version arguments by command; commands not listed get no version check.
const std::vector<std::string>* versionArgs(const std::string& command) {
  // Both vectors are static so that the returned pointer stays valid after the call; HealthCheck
  // reads a null pointer as "being found is enough".
  static const std::vector<std::string> version = {"version"};
  static const std::vector<std::string> dashVersion = {"--version"};
  if (command == "gopls") return &version;
  static const std::set<std::string, std::less<>> dashed = {
      "pyright",       "typescript-language-server", "rust-analyzer",       "clangd",
      "lua-language-server", "bash-language-server", "yaml-language-server"};
  return dashed.count(command) ? &dashVersion : nullptr;
}

}  // namespace

Status installEntry(const RegistryEntry& e, std::chrono::milliseconds timeout) {
  if (e.InstallCmd.empty()) {
    return Error(e.Name + " has no auto-install command, install manually");
  }
  // The output is collected separately because the error alone would not carry what the command
  // printed. The lock key comes from the command line itself, so an npm line gets "npm" and waits
  // for other npm installs that go through the same runner.
  std::string output;
  auto ran = installer::RunInstallLine(
      e.InstallCmd, {.LockKey = installer::LineLockKey(e.InstallCmd), .Timeout = timeout},
      &output);
  // The receipt is written only after a successful run, and failing to write it does not turn the
  // install into a failure.
  if (!ran) return Wrap(ran.error(), "install " + e.Name + ": " + output);
  (void)saveLSPReceipt(e.Name, "latest");
  return Ok();
}

// A built-in entry wins over a registry entry of the same name. A registry that cannot be loaded
// ends in the same not-found error as an unknown name.
Status InstallServer(const std::string& name) {
  if (const RegistryEntry* e = findBuiltin(name)) return installEntry(*e, kInstallTimeout);
  if (auto reg = LoadLSPRegistry()) {
    for (const auto& e : reg->Servers) {
      if (e.Name == name) return installEntry(e, kInstallTimeout);
    }
  }
  return NotFound("unknown LSP server: " + name);
}

std::vector<LSPServer> InstallForLanguages(const std::vector<std::string>& languages) {
  std::vector<LSPServer> out;
  // Shared by all the languages of one call, so a server is tried once even after a failure. For
  // "c" then "cpp", clangd gives a single row with language "c".
  std::set<std::string, std::less<>> attempted;
  for (const auto& lang : languages) {
    for (const auto& row : kLanguageServers) {
      if (row.language != lang) continue;
      for (std::string_view server : row.servers) {
        if (!attempted.emplace(server).second) continue;
        std::string name(server);
        // Only success is kept; the error text is dropped and the loop goes on to the next server.
        bool ok = static_cast<bool>(InstallServer(name));
        out.push_back({.Name = name, .Language = lang, .Installed = ok});
      }
    }
  }
  return out;
}

std::vector<LSPServer> AutoInstallForProject(const std::string& dir) {
  auto languages = DetectProjectLanguages(dir);
  if (languages.empty()) return {};
  return InstallForLanguages(languages);
}

// The flag tells whether the program was found, not whether it works: a failed or timed-out
// version command still gives true, with a message saying so.
std::pair<bool, std::string> HealthCheck(const std::string& name) {
  const RegistryEntry* e = findBuiltin(name);
  if (!e) return {false, "unknown server"};
  auto path = lookCommand(e->Command);
  if (!path) return {false, "command " + Quote(e->Command) + " not found in PATH"};
  const auto* args = versionArgs(e->Command);
  if (!args) return {true, "installed at " + *path};
  // Runs the resolved path, so the program asked for its version is the very one the lookup found.
  process::Options opts{.argv = {*path}};
  opts.argv.insert(opts.argv.end(), args->begin(), args->end());
  opts.timeout = kVersionTimeout;
  // A version command that leaves a child holding the output does not keep us waiting, and
  // whatever it started is killed when it ends.
  opts.exit_grace = std::chrono::milliseconds(500);
  opts.kill_leftovers = true;
  opts.max_output = 64 << 10;
  auto out = process::RunOutput(opts);
  if (!out) return {true, "installed at " + *path + " but version check failed"};
  std::string first = strings::TrimSpace(*out);
  auto nl = first.find('\n');
  // Keeps the first line only: "v1\nbuild info" becomes "v1", which is both stored in the receipt
  // and returned.
  if (nl != std::string::npos && nl > 0) first.resize(nl);
  (void)saveLSPReceipt(e->Name, first);
  return {true, first};
}

}  // namespace orvex::lsp
