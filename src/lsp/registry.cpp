// The catalogue: built-in list, registry file with its default, the scan, receipts.
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "base/fs.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/receipt.h"
#include "base/timeutil.h"
#include "base/yaml.h"
#include "lsp/lsp.h"
#include "lsp/lsp_internal.h"

namespace orvex::lsp {

namespace {

// Sets four fields only; the others keep their defaults. DefaultLSPRegistry fills them on its own
// copy, so callers that read BuiltinServers() directly see no description, patterns or category.
RegistryEntry builtin(std::string name, std::string language, std::string command,
                      std::string install) {
  return {.Name = std::move(name),
          .Language = std::move(language),
          .Command = std::move(command),
          .InstallCmd = std::move(install)};
}

const char* const kGoplsInstall = "go install golang.org/x/tools/gopls@latest";
const char* const kGolangciInstall =
    "go install github.com/nametake/golangci-lint-langserver@latest";

}  // namespace

// Built on first use and then never changed or destroyed before exit, so references and pointers
// into it stay valid for the whole run. The order matters as well as the content:
// DefaultLSPRegistry pairs entries with its own table by position.
const std::vector<RegistryEntry>& BuiltinServers() {
  static const std::vector<RegistryEntry> list = {
      builtin("gopls", "go", "gopls", kGoplsInstall),
      builtin("pyright", "python", "pyright", "npm install -g pyright"),
      builtin("typescript-language-server", "typescript", "typescript-language-server",
              "npm install -g typescript-language-server typescript"),
      builtin("vscode-json-language-server", "json", "vscode-json-language-server",
              "npm install -g vscode-langservers-extracted"),
      builtin("vscode-html-language-server", "html", "vscode-html-language-server",
              "npm install -g vscode-langservers-extracted"),
      builtin("vscode-css-language-server", "css", "vscode-css-language-server",
              "npm install -g vscode-langservers-extracted"),
      builtin("yaml-language-server", "yaml", "yaml-language-server",
              "npm install -g yaml-language-server"),
      builtin("bash-language-server", "bash", "bash-language-server",
              "npm install -g bash-language-server"),
      builtin("rust-analyzer", "rust", "rust-analyzer", "rustup component add rust-analyzer"),
      builtin("clangd", "c/c++", "clangd", ""),
      builtin("lua-language-server", "lua", "lua-language-server",
              "npm install -g lua-language-server"),
      builtin("dockerfile-language-server", "dockerfile", "docker-langserver",
              "npm install -g dockerfile-language-server-nodejs"),
      builtin("tailwindcss-language-server", "tailwind", "tailwindcss-language-server",
              "npm install -g @tailwindcss/language-server"),
      builtin("svelte-language-server", "svelte", "svelteserver",
              "npm install -g svelte-language-server"),
      builtin("vue-language-server", "vue", "vue-language-server",
              "npm install -g @vue/language-server"),
      builtin("golangci-lint-langserver", "go-lint", "golangci-lint-langserver",
              kGolangciInstall),
  };
  return list;
}

// Exact, case-sensitive match by name. The pointer leads into the static list, so the caller must
// not free it; an unknown name gives nullptr.
const RegistryEntry* findBuiltin(const std::string& name) {
  for (const auto& e : BuiltinServers()) {
    if (e.Name == name) return &e;
  }
  return nullptr;
}

LSPRegistry DefaultLSPRegistry() {
  struct Extra {
    const char* description;
    const char* installType;
    std::vector<std::string> patterns, configs, tags;
    const char* homepage;
    const char* neovim;
    const char* helix;
  };
  // Row i belongs to entry i of BuiltinServers(): row 0 goes to gopls, row 9 to clangd, row 15 to
  // golangci-lint-langserver. A server that is added, moved or removed there needs the same change
  // here, or the rows after it describe the wrong server.
  static const Extra extras[] = {
      {"Go language server", "go", {"*.go"}, {"go.mod"}, {"go", "linting", "completion"},
       "https://github.com/golang/tools", "lspconfig.gopls.setup{}", "go"},
      {"Python type checker and language server", "npm", {"*.py", "*.pyi"},
       {"requirements.txt", "pyproject.toml", "setup.py", "Pipfile"}, {"python", "type-checking"},
       "https://github.com/microsoft/pyright", "lspconfig.pyright.setup{}", "python"},
      {"TypeScript and JavaScript language server", "npm", {"*.ts", "*.tsx", "*.js", "*.jsx"},
       {"tsconfig.json", "package.json"}, {"typescript", "javascript"},
       "https://github.com/typescript-language-server/typescript-language-server",
       "lspconfig.tsserver.setup{}", "typescript"},
      {"JSON language server", "npm", {"*.json", "*.jsonc"}, {}, {"json"}, "",
       "lspconfig.jsonls.setup{}", "json"},
      {"HTML language server", "npm", {"*.html", "*.htm"}, {}, {"html"}, "",
       "lspconfig.html.setup{}", "html"},
      {"CSS/SCSS/LESS language server", "npm", {"*.css", "*.scss", "*.less"}, {}, {"css"}, "",
       "lspconfig.cssls.setup{}", "css"},
      {"YAML language server", "npm", {"*.yml", "*.yaml"}, {}, {"yaml"}, "",
       "lspconfig.yamlls.setup{}", "yaml"},
      {"Bash language server", "npm", {"*.sh", "*.bash"}, {}, {"bash", "shell"}, "",
       "lspconfig.bashls.setup{}", "bash"},
      {"Rust language server", "rustup", {"*.rs"}, {"Cargo.toml"}, {"rust"},
       "https://github.com/rust-lang/rust-analyzer", "lspconfig.rust_analyzer.setup{}", "rust"},
      {"C/C++ language server", "system", {"*.c", "*.cpp", "*.h", "*.hpp"},
       {"CMakeLists.txt", "Makefile"}, {"c", "cpp"}, "", "lspconfig.clangd.setup{}", "c"},
      {"Lua language server", "npm", {"*.lua"}, {}, {"lua"}, "", "lspconfig.lua_ls.setup{}",
       "lua"},
      {"Dockerfile language server", "npm", {"Dockerfile", "Dockerfile.*"}, {}, {"docker"}, "",
       "lspconfig.dockerls.setup{}", "dockerfile"},
      {"Tailwind CSS language server", "npm", {"*.html", "*.tsx", "*.jsx"},
       {"tailwind.config.js", "tailwind.config.ts"}, {"tailwind", "css"}, "",
       "lspconfig.tailwindcss.setup{}", ""},
      {"Svelte language server", "npm", {"*.svelte"}, {}, {"svelte"}, "",
       "lspconfig.svelte.setup{}", "svelte"},
      {"Vue language server", "npm", {"*.vue"}, {}, {"vue"}, "", "lspconfig.vuels.setup{}", ""},
      {"Go linter language server", "go", {"*.go"}, {}, {"go", "linting"}, "", "", ""},
  };
  // The time is that of this call, so two default registries made at different moments differ in
  // UpdatedAt even though their servers are the same.
  LSPRegistry reg{.SchemaVersion = "v1", .UpdatedAt = timeutil::NowRFC3339()};
  const auto& builtins = BuiltinServers();
  for (size_t i = 0; i < builtins.size(); ++i) {
    // A copy, because the list behind BuiltinServers() is shared by all callers and must keep its
    // plain entries.
    RegistryEntry e = builtins[i];
    const Extra& x = extras[i];
    e.Description = x.description;
    e.InstallType = x.installType;
    e.Category = "lsp";
    e.FilePatterns = x.patterns;
    e.ConfigFiles = x.configs;
    e.Tags = x.tags;
    e.HomePage = x.homepage;
    e.NeovimSetup = x.neovim;
    e.HelixLanguage = x.helix;
    reg.Servers.push_back(std::move(e));
  }
  return reg;
}

// Worked out once per process, so a home directory that changes later is not noticed. Without a
// home directory the path is empty, which LoadLSPRegistry takes as having no file to read.
const std::string& RegistryPath() {
  static const std::string path = [] {
    auto home = paths::HomeDir();
    return home ? fs::Join(*home, ".orvex/lsp-registry.yaml") : std::string();
  }();
  return path;
}

Result<LSPRegistry> parseRegistry(std::string_view text) {
  auto reg = yaml::Unmarshal<LSPRegistry>(text);
  if (!reg) return Wrap(reg.error(), "parsing lsp registry");
  return reg;
}

namespace {

// Unset when the path is not a regular file that stat can see.
std::optional<fs::FileStamp> stampOf(const std::string& path) {
  auto st = fs::StampOf(path);
  if (!st.regular) return std::nullopt;
  return st;
}

// File times advance in clock ticks, not nanoseconds: a file rewritten with the same size in
// the tick in which it was read keeps its stamp. A stamp younger than this at the read is not
// trusted, and the file is read again until it has aged.
constexpr int64_t kStampSlackNs = 2'000'000'000;

// The last read of the registry file. The disk is read without the lock held.
struct registryCache {
  std::mutex mu;
  // Guarded by mu.
  std::optional<fs::FileStamp> stamp;
  bool settled = false;  // the stamp was old enough at the read to be trusted
  // Shared and const, so a caller can go on copying a result after it has released mu, even while
  // another thread puts a newer one in its place. It can hold an error too: a file that does not
  // parse is remembered like one that does.
  std::shared_ptr<const Result<LSPRegistry>> loaded;
};

registryCache& cache() {
  static registryCache c;
  return c;
}

// Wall-clock time since the epoch, not a steady clock, because it is compared with the
// modification time of a file.
int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Returns the default when there is no readable file, but an error when the file is there and is
// too large or does not parse, so a broken registry is reported instead of being hidden by the
// default. Successful reads and those errors are cached under the file's stamp; the defaults are
// not.
Result<LSPRegistry> LoadLSPRegistry() {
  const std::string& path = RegistryPath();
  if (path.empty()) return DefaultLSPRegistry();
  // Taken before the read: a change during the read gives a new stamp next time.
  auto stamp = stampOf(path);
  // Missing, or a FIFO or a device that is never waited on: the default, made anew.
  if (!stamp) return DefaultLSPRegistry();
  registryCache& c = cache();
  std::shared_ptr<const Result<LSPRegistry>> kept;
  {
    std::lock_guard lock(c.mu);
    // Both conditions are needed: an equal stamp proves nothing if the file was still fresh when
    // it was read. Only the pointer is taken under the lock; the registry itself is copied after
    // it is released.
    if (c.settled && c.stamp == stamp) kept = c.loaded;
  }
  if (kept) return *kept;
  // Taken before the read, so that the age worked out below is never larger than the file's real
  // age when its bytes were read.
  const int64_t readAt = nowNs();
  // A larger file is refused, not read whole.
  auto text = fs::ReadRegularFile(path, kMaxRegistryBytes);
  // A file that vanished or cannot be read counts as missing. Being too large is the one read
  // failure that goes on, to become a cached error.
  if (!text && !Is(text.error(), std::errc::file_too_large)) return DefaultLSPRegistry();
  auto loaded = std::make_shared<const Result<LSPRegistry>>(
      text ? parseRegistry(*text)
           : Result<LSPRegistry>(Error("parsing lsp registry: file larger than 4 MiB")));
  {
    // Two threads may have read the file at the same time; the later one to get here wins. Stamp,
    // flag and result are replaced under one lock, so they describe the same read.
    std::lock_guard lock(c.mu);
    c.stamp = stamp;
    // A file changed 0.5 s before the read gives 500,000,000, which is not above the slack, so the
    // next call reads it again. One changed 3 s before gives 3,000,000,000 and is served from
    // memory while its stamp stays the same. A time in the future gives a negative age and is not
    // settled either.
    c.settled = readAt - stamp->mtimeNs > kStampSlackNs;
    c.loaded = loaded;
  }
  return *loaded;
}

// The emptiness test must come first, since front() needs at least one character. A NUL is refused
// because C functions would end the name there and see a different command from the one checked.
bool usableCommand(const std::string& command) {
  // An empty or option-like command is never looked up or started.
  return !command.empty() && command.front() != '-' &&
         command.find('\0') == std::string::npos;
}

Result<std::string> lookCommand(const std::string& command) {
  if (!usableCommand(command)) return Error("invalid command " + Quote(command));
  return process::LookPath(command);
}

// Uses the same "lsp" kind as saveLSPReceipt; the two must stay equal, or saved versions are no
// longer found.
std::string getInstalledLSPVersion(const std::string& name) {
  return receipt::InstalledVersion("lsp", name);
}

Status saveLSPReceipt(const std::string& name, const std::string& version) {
  return receipt::Save("lsp", name, version);
}

// Built-in servers come first and are listed whatever the state of the registry file. Nothing is
// started: a server counts as installed when its command can be looked up, while the version comes
// from the receipt, so the two can disagree.
std::vector<LSPServer> ScanServers() {
  std::vector<LSPServer> out;
  for (const auto& e : BuiltinServers()) {
    out.push_back({.Name = e.Name,
                   .Language = e.Language,
                   .Command = e.Command,
                   .InstallCmd = e.InstallCmd,
                   .Installed = static_cast<bool>(lookCommand(e.Command)),
                   .Version = getInstalledLSPVersion(e.Name)});
  }
  auto reg = LoadLSPRegistry();
  // A registry that does not load costs only the extra servers, and its error is not passed on to
  // the caller.
  if (!reg) return out;
  for (const auto& e : reg->Servers) {
    // The built-in entry wins over a registry entry of the same name, so the file cannot change
    // its command here. The default registry holds built-in names only and thus adds no rows.
    if (findBuiltin(e.Name)) continue;
    out.push_back({.Name = e.Name,
                   .Language = e.Language,
                   .Command = e.Command,
                   .InstallCmd = e.InstallCmd,
                   .Installed = static_cast<bool>(lookCommand(e.Command)),
                   .Version = getInstalledLSPVersion(e.Name),
                   .Description = e.Description,
                   .Category = e.Category});
  }
  return out;
}

}  // namespace orvex::lsp
