// The probe: start a language server over its standard streams, send initialize, read the
// InitializeResult, then shutdown and exit; the server's process group is killed at the end.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>

#include "base/child.h"
#include "base/jsonrpc.h"
#include "base/strings.h"
#include "lsp/lsp.h"
#include "lsp/lsp_internal.h"

namespace orvex::lsp {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Framing: LSP's base protocol, shared with every stdio JSON-RPC session.

std::string frameMessage(const json::Json& msg) {
  return jsonrpc::ContentLengthFramer().Frame(json::Encode(msg, json::kCompact));
}

// Input that is not an object gives an empty list. An empty object still counts as offered:
// {"hoverProvider": true, "renameProvider": false, "completionProvider": {}} gives
// completionProvider, hoverProvider.
std::vector<std::string> offeredCapabilities(const json::Json& capabilities) {
  std::vector<std::string> out;
  if (!capabilities.is_object()) return out;
  for (auto it = capabilities.begin(); it != capabilities.end(); ++it) {
    const auto& v = it.value();
    if (v.is_null() || (v.is_boolean() && !v.get<bool>())) continue;
    out.push_back(it.key());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string fileURI(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

StdioLaunch stdioLaunch(const RegistryEntry& e) {
  // Keyed by command, not entry name. A command without a row is started bare, so a server that
  // needs a flag to speak over stdio needs a row here.
  static const std::map<std::string, StdioLaunch, std::less<>> known = {
      {"gopls", {"gopls", {"serve"}}},
      {"pyright", {"pyright-langserver", {"--stdio"}}},
      {"typescript-language-server", {"typescript-language-server", {"--stdio"}}},
      {"vscode-json-language-server", {"vscode-json-language-server", {"--stdio"}}},
      {"vscode-html-language-server", {"vscode-html-language-server", {"--stdio"}}},
      {"vscode-css-language-server", {"vscode-css-language-server", {"--stdio"}}},
      {"yaml-language-server", {"yaml-language-server", {"--stdio"}}},
      {"bash-language-server", {"bash-language-server", {"start"}}},
      {"docker-langserver", {"docker-langserver", {"--stdio"}}},
      {"tailwindcss-language-server", {"tailwindcss-language-server", {"--stdio"}}},
      {"svelteserver", {"svelteserver", {"--stdio"}}},
      {"vue-language-server", {"vue-language-server", {"--stdio"}}},
  };
  // By command, so that a registry entry naming a known program gets its arguments too;
  // others (rust-analyzer, clangd, lua-language-server, ...) speak stdio by default.
  auto it = known.find(e.Command);
  if (it != known.end()) return it->second;
  return {e.Command, {}};
}

namespace {

json::Json initializeParams(const std::string& root) {
  // filename() is empty for "/" or a path ending in a slash; the whole path then serves as the
  // folder name, so the name is not left blank.
  std::string name = std::filesystem::path(root).filename().string();
  if (name.empty()) name = root;
  return {
      {"processId", static_cast<int>(getpid())},
      {"clientInfo", {{"name", "orvex"}}},
      {"rootPath", root},
      {"rootUri", fileURI(root)},
      {"workspaceFolders", json::Json::array({{{"uri", fileURI(root)}, {"name", name}}})},
      {"capabilities",
       {{"workspace", {{"workspaceFolders", true}}},
        {"textDocument", {{"hover", {{"contentFormat", {"markdown", "plaintext"}}}}}}}},
      {"trace", "off"},
  };
}

// The last lines the server wrote to its standard error, on one line.
std::string stderrTail(const process::Child& child) {
  std::string t = strings::TrimSpace(child.StderrTail());
  for (char& c : t) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  // Keeps the end, where the latest messages are: 1000 bytes become "..." plus the last 300.
  if (t.size() > 300) t = "..." + t.substr(t.size() - 300);
  return t;
}

// The text of a failed exchange: what went wrong, how the server ended, what it said last.
std::string failure(process::Child& child, const Error& err, std::string_view what) {
  // Gives late stderr output and the exit status up to 200 ms each to arrive, so a server that
  // crashed can be reported with its reason. This may run past the probe's deadline, but Probe has
  // already taken the elapsed time.
  child.DrainStderr(milliseconds(200));
  std::string text = std::string(what) + ": " + err.message();
  child.WaitExited(Clock::now() + milliseconds(200));
  if (auto exit = child.ExitText()) text += " (" + *exit + ")";
  if (std::string tail = stderrTail(child); !tail.empty()) text += "; stderr: " + tail;
  return text;
}

// The temporary root of a probe without a project, removed on destruction.
struct tempRoot {
  std::string path;
  ~tempRoot() {
    // The error_code overload keeps a failed removal from throwing out of the destructor. An empty
    // path means that no directory was made, and nothing is removed.
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

}  // namespace

// Checks the name, the directory and the slot first and returns those failures as errors; from the
// creation of r onwards, failures go into r.Error. The steps then run in order: root directory,
// program lookup, launch, initialize, shutdown.
Result<ProbeResult> Probe(const ProbeOptions& opts) {
  // Holds a copy, because a registry entry lives in reg, which is gone after the lookup.
  std::optional<RegistryEntry> entry;
  if (const RegistryEntry* e = findBuiltin(opts.Name)) {
    entry = *e;
  } else if (auto reg = LoadLSPRegistry()) {
    for (const auto& e : reg->Servers) {
      if (e.Name == opts.Name) {
        entry = e;
        break;
      }
    }
  }
  if (!entry) {
    return Error(ErrorKind::kNotFound, "unknown LSP server: " + opts.Name,
                 std::make_error_code(std::errc::no_such_process));
  }
  // Declared before the slot and the session so that it is destroyed after them: the directory is
  // the server's working directory and must outlast it.
  tempRoot temp;
  std::string root = opts.ProjectDir;
  if (!root.empty()) {
    struct stat st{};
    if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return Error(ErrorKind::kInvalid, "project_dir is not a directory",
                   std::make_error_code(std::errc::not_a_directory));
    }
  }
  // Held until the function returns, which bounds the number of concurrent probes. When none is
  // free the call fails at once instead of queueing.
  auto slot = jsonrpc::ProbeSlots().TryAcquire();
  if (!slot) {
    return Error(ErrorKind::kBusy, jsonrpc::ProbeLimitText(),
                 std::make_error_code(std::errc::resource_unavailable_try_again));
  }

  // Ok stays false until the answer has been accepted, so an early return needs to set only Error
  // and the time.
  ProbeResult r{.Name = opts.Name};
  const auto start = Clock::now();
  // One deadline covers the launch and the initialize exchange together; it is not restarted for
  // each step.
  const auto deadline = start + opts.Timeout;
  // Called on each early exit before the launch succeeds, and otherwise once, right after the
  // initialize request ends, so shutdown time is not counted.
  auto elapsed = [&] {
    r.ElapsedMs = std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
  };

  if (root.empty()) {
    const char* tmp = getenv("TMPDIR");
    // An empty TMPDIR is treated like an unset one. mkdtemp replaces the X's in place, so it needs
    // this writable string, which afterwards holds the real path.
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/orvex-lsp-probe-XXXXXX";
    if (!mkdtemp(tmpl.data())) {
      r.Error = ErrnoError("creating a temporary directory", errno).message();
      elapsed();
      return r;
    }
    // Only a directory made here is handed to temp; a caller's project directory is never removed.
    temp.path = root = tmpl;
  }

  StdioLaunch launch = stdioLaunch(*entry);
  // Looks up the program that will be started, which may differ from the entry's command: for
  // pyright, pyright-langserver must be on the path.
  auto path = lookCommand(launch.program);
  if (!path) {
    r.Error = "command " + Quote(launch.program) + " not found in PATH";
    elapsed();
    return r;
  }

  process::ChildOptions co{.argv = {launch.program},
                           .path = *path,
                           .cwd = root,
                           .deadline = deadline,
                           .stop = opts.Stop};
  co.argv.insert(co.argv.end(), launch.args.begin(), launch.args.end());
  auto session = jsonrpc::Session::Launch(
      std::move(co), {.framer = std::make_unique<jsonrpc::ContentLengthFramer>()});
  if (!session) {
    r.Error = "starting " + opts.Name + ": " + session.error().message();
    elapsed();
    return r;
  }
  jsonrpc::Session& s = **session;

  auto answer = s.Request("initialize", initializeParams(root));
  elapsed();
  if (!answer) {
    // A closed input means the request could not be written, so the text blames sending; other
    // errors, such as a timeout, are reported as waiting.
    const bool unsent = jsonrpc::Is(answer.error(), jsonrpc::Errc::kInputClosed);
    r.Error = failure(s.Process(), answer.error(),
                      unsent ? "sending initialize" : "waiting for the initialize answer");
    return r;
  }
  const json::Json& msg = *answer;
  if (msg.contains("error")) {
    const json::Json& e = msg["error"];
    // Uses the error's message when it is a string; an error of another shape is shown whole as
    // JSON, so nothing the server said is lost.
    std::string text = e.is_object() && e.contains("message") && e["message"].is_string()
                           ? e["message"].get<std::string>()
                           : json::Encode(e, json::kCompact);
    r.Error = "initialize failed: " + text;
    return r;
  }
  const json::Json* result = msg.contains("result") ? &msg["result"] : nullptr;
  // An empty capabilities object is accepted and gives Ok with an empty list; a missing one, or
  // one of another type, fails the probe.
  if (!result || !result->is_object() || !(*result).contains("capabilities") ||
      !(*result)["capabilities"].is_object()) {
    r.Error = "initialize answer without capabilities";
    return r;
  }
  r.Ok = true;
  r.Capabilities = offeredCapabilities((*result)["capabilities"]);
  // The server's name and version are optional: when absent or not strings they stay empty and Ok
  // remains true.
  if (result->contains("serverInfo") && (*result)["serverInfo"].is_object()) {
    const json::Json& info = (*result)["serverInfo"];
    if (info.contains("name") && info["name"].is_string()) r.ServerName = info["name"].get<std::string>();
    if (info.contains("version") && info["version"].is_string()) {
      r.ServerVersion = info["version"].get<std::string>();
    }
  }

  // A polite end: the server's answer to shutdown is awaited briefly; its process group is
  // killed in any case.
  if (s.Notify("initialized", json::Json::object())) {
    // Shutdown gets at most one second and never goes past the deadline: with the 15 s default and
    // an answer after 14.6 s, 0.4 s is left. Its outcome does not change the result.
    auto briefly = std::min(deadline, Clock::now() + milliseconds(1000));
    (void)s.Request("shutdown", nullptr, {.deadline = briefly});
    (void)s.Notify("exit");
  }
  // Closing the input gives the server end-of-file, a second hint to leave, before the wait of up
  // to 500 ms for it to exit by itself.
  s.CloseInput();
  s.Process().WaitExited(Clock::now() + milliseconds(500));
  return r;
}

}  // namespace orvex::lsp
