// The probe: start a language server over its standard streams, send initialize, read the
// InitializeResult, then shutdown and exit; the server's process group is killed at the end.
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>

#include "base/fd.h"
#include "base/process.h"
#include "base/spawn.h"
#include "base/strings.h"
#include "lsp/lsp.h"
#include "lsp/lsp_internal.h"

namespace orvex::lsp {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Framing

std::string frameMessage(const json::Json& msg) {
  std::string body = json::Encode(msg, json::kCompact);
  return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

Result<bool> FrameReader::Next(std::string& body) {
  if (!inBody_) {
    auto end = buf_.find("\r\n\r\n");
    if (end == std::string::npos) {
      if (buf_.size() > kMaxHeaderBytes) return Error("header larger than 8 KiB");
      // Text that is not a header shows as soon as one line of it is complete.
      for (size_t at = 0, nl; (nl = buf_.find('\n', at)) != std::string::npos; at = nl + 1) {
        std::string_view line(buf_.data() + at, nl - at);
        if (!line.empty() && line.find(':') == std::string_view::npos) {
          return Error("malformed header line");
        }
      }
      return false;
    }
    if (end > kMaxHeaderBytes) return Error("header larger than 8 KiB");
    std::optional<size_t> length;
    std::string_view headers(buf_.data(), end);
    while (!headers.empty()) {
      auto nl = headers.find("\r\n");
      std::string_view line = headers.substr(0, nl);
      headers = nl == std::string_view::npos ? std::string_view() : headers.substr(nl + 2);
      auto colon = line.find(':');
      if (colon == std::string_view::npos) return Error("malformed header line");
      std::string key = strings::ToLower(strings::TrimSpace(line.substr(0, colon)));
      if (key != "content-length") continue;
      std::string value = strings::TrimSpace(line.substr(colon + 1));
      size_t n = 0;
      auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (value.empty() || ec != std::errc() || ptr != value.data() + value.size()) {
        return Error("bad Content-Length " + Quote(value));
      }
      length = n;
    }
    if (!length) return Error("message without Content-Length");
    if (*length > kMaxBodyBytes) return Error("message larger than 4 MiB");
    buf_.erase(0, end + 4);
    bodyLen_ = *length;
    inBody_ = true;
  }
  if (buf_.size() < bodyLen_) return false;
  body.assign(buf_, 0, bodyLen_);
  buf_.erase(0, bodyLen_);
  inBody_ = false;
  return true;
}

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

// One running server and our ends of its standard streams.
class session {
 public:
  session(pid_t pid, process::Fd in, process::Fd out, process::Fd err, Clock::time_point deadline)
      : pid_(pid), in_(std::move(in)), out_(std::move(out)), err_(std::move(err)),
        deadline_(deadline) {}
  ~session() { end(); }

  Status send(const json::Json& msg) {
    process::SigpipeGuard guard;
    std::string data = frameMessage(msg);
    std::string_view rest = data;
    while (!rest.empty()) {
      auto n = process::WriteSome(in_.get(), rest);
      if (!n) return Wrap(n.error(), "writing to the server");
      rest.remove_prefix(*n);
      if (!rest.empty() && !waitFor(in_.get(), POLLOUT)) {
        return Error("timed out writing to the server");
      }
    }
    return Ok();
  }

  // The answer to request id; notifications and requests of the server are skipped.
  Result<json::Json> response(int id, Clock::time_point deadline) {
    for (;;) {
      ORVEX_TRY(json::Json msg, message(deadline));
      if (msg.is_object() && !msg.contains("method") && msg.contains("id") &&
          msg["id"] == id) {
        return msg;
      }
    }
  }

  int inputFd() const { return in_.get(); }
  void closeInput() { in_.reset(); }

  // Waits up to grace for the server to exit by itself, then kills its process group and
  // reaps it. The group is killed while the leader is still unreaped, so that its id cannot
  // have been reused.
  void end(milliseconds grace = milliseconds(0)) {
    if (pid_ <= 0) return;
    auto until = Clock::now() + grace;
    for (;;) {
      siginfo_t info{};
      if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == pid_) {
        break;
      }
      if (Clock::now() >= until) break;
      std::this_thread::sleep_for(milliseconds(10));
    }
    ::killpg(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

  // The last lines the server wrote to its standard error, on one line.
  std::string stderrTail() const {
    std::string t = strings::TrimSpace(stderr_);
    for (char& c : t) {
      if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    }
    if (t.size() > 300) t = "..." + t.substr(t.size() - 300);
    return t;
  }

  // Reads what the server still writes to its standard error, for at most `limit`.
  void drainStderr(milliseconds limit) {
    auto until = Clock::now() + limit;
    char buf[4096];
    while (err_.valid()) {
      auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now()).count();
      if (left <= 0) return;
      pollfd p{err_.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) return;
      ssize_t n = ::read(err_.get(), buf, sizeof buf);
      if (n <= 0) {
        err_.reset();
        return;
      }
      keepStderr(std::string_view(buf, static_cast<size_t>(n)));
    }
  }

  // "exit status N" or "signal: ..." once the server has ended, else empty.
  std::string exitText() {
    siginfo_t info{};
    auto until = Clock::now() + milliseconds(200);
    while (Clock::now() < until) {
      if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == pid_) {
        if (info.si_code == CLD_EXITED) return "exit status " + std::to_string(info.si_status);
        return "signal: " + std::string(strsignal(info.si_status));
      }
      std::this_thread::sleep_for(milliseconds(10));
    }
    return {};
  }

 private:
  bool waitFor(int fd, short events) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline_ - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    return r > 0;
  }

  // The next message from the server, or an error: the output ended, the deadline passed, a
  // frame or its JSON was bad.
  Result<json::Json> message(Clock::time_point deadline) {
    char buf[16384];
    for (;;) {
      std::string body;
      ORVEX_TRY(bool whole, reader_.Next(body));
      if (whole) {
        auto j = json::Parse(body);
        if (!j) return Wrap(j.error(), "invalid JSON from the server");
        return *j;
      }
      if (!out_.valid()) return Error("the server closed its output");
      auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return Error("timed out");
      pollfd p[2] = {{out_.get(), POLLIN, 0}, {err_.valid() ? err_.get() : -1, POLLIN, 0}};
      int r = ::poll(p, 2, static_cast<int>(left));
      if (r < 0 && errno != EINTR) return ErrnoError("poll", errno);
      if (r <= 0) continue;
      if (p[1].revents) {
        ssize_t n = ::read(err_.get(), buf, sizeof buf);
        if (n > 0) {
          keepStderr(std::string_view(buf, static_cast<size_t>(n)));
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
          err_.reset();
        }
      }
      if (p[0].revents) {
        ssize_t n = ::read(out_.get(), buf, sizeof buf);
        if (n > 0) {
          reader_.Feed(std::string_view(buf, static_cast<size_t>(n)));
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
          out_.reset();
        }
      }
    }
  }

  void keepStderr(std::string_view bytes) {
    stderr_.append(bytes);
    if (stderr_.size() > 4096) stderr_.erase(0, stderr_.size() - 4096);
  }

  pid_t pid_;
  process::Fd in_, out_, err_;
  Clock::time_point deadline_;
  FrameReader reader_;
  std::string stderr_;
};

process::Limiter& probeSlots() {
  static process::Limiter slots(4);
  return slots;
}

json::Json initializeParams(const std::string& root) {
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

// The text of a failed exchange: what went wrong, how the server ended, what it said last.
std::string failure(session& s, const Error& err, std::string_view what) {
  s.drainStderr(milliseconds(200));
  std::string text = std::string(what) + ": " + err.message();
  if (std::string exit = s.exitText(); !exit.empty()) text += " (" + exit + ")";
  if (std::string tail = s.stderrTail(); !tail.empty()) text += "; stderr: " + tail;
  return text;
}

// The temporary root of a probe without a project, removed on destruction.
struct tempRoot {
  std::string path;
  ~tempRoot() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

}  // namespace

Result<ProbeResult> Probe(const ProbeOptions& opts) {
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
  tempRoot temp;
  std::string root = opts.ProjectDir;
  if (!root.empty()) {
    struct stat st{};
    if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return Error(ErrorKind::kInvalid, "project_dir is not a directory",
                   std::make_error_code(std::errc::not_a_directory));
    }
  }
  auto slot = probeSlots().TryAcquire();
  if (!slot) {
    return Error(ErrorKind::kBusy, "too many probes running (limit 4)",
                 std::make_error_code(std::errc::resource_unavailable_try_again));
  }

  ProbeResult r{.Name = opts.Name};
  const auto start = Clock::now();
  const auto deadline = start + opts.Timeout;
  auto elapsed = [&] {
    r.ElapsedMs = std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
  };

  if (root.empty()) {
    const char* tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/orvex-lsp-probe-XXXXXX";
    if (!mkdtemp(tmpl.data())) {
      r.Error = ErrnoError("creating a temporary directory", errno).message();
      elapsed();
      return r;
    }
    temp.path = root = tmpl;
  }

  StdioLaunch launch = stdioLaunch(*entry);
  auto path = lookCommand(launch.program);
  if (!path) {
    r.Error = "command " + Quote(launch.program) + " not found in PATH";
    elapsed();
    return r;
  }

  auto startServer = [&]() -> Result<std::unique_ptr<session>> {
    ORVEX_TRY(process::Pipe in, process::MakePipe());
    ORVEX_TRY(process::Pipe out, process::MakePipe());
    ORVEX_TRY(process::Pipe err, process::MakePipe());
    process::SpawnSpec spec{.path = *path, .argv = {launch.program}, .cwd = root};
    spec.argv.insert(spec.argv.end(), launch.args.begin(), launch.args.end());
    spec.stdinFd = in.read.get();
    spec.stdoutFd = out.write.get();
    spec.stderrFd = err.write.get();
    ORVEX_TRY(pid_t pid, process::Spawn(spec));
    auto s = std::make_unique<session>(pid, std::move(in.write), std::move(out.read),
                                       std::move(err.read), deadline);
    // The child's ends close here, so that the server's exit ends our reads.
    ORVEX_CHECK(process::SetNonBlocking(s->inputFd()));
    return s;
  };
  auto started = startServer();
  if (!started) {
    r.Error = "starting " + opts.Name + ": " + started.error().message();
    elapsed();
    return r;
  }
  session& s = **started;

  json::Json init = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"},
                     {"params", initializeParams(root)}};
  if (auto st = s.send(init); !st) {
    r.Error = failure(s, st.error(), "sending initialize");
    elapsed();
    return r;
  }
  auto answer = s.response(1, deadline);
  elapsed();
  if (!answer) {
    r.Error = failure(s, answer.error(), "waiting for the initialize answer");
    return r;
  }
  const json::Json& msg = *answer;
  if (msg.contains("error")) {
    const json::Json& e = msg["error"];
    std::string text = e.is_object() && e.contains("message") && e["message"].is_string()
                           ? e["message"].get<std::string>()
                           : json::Encode(e, json::kCompact);
    r.Error = "initialize failed: " + text;
    return r;
  }
  const json::Json* result = msg.contains("result") ? &msg["result"] : nullptr;
  if (!result || !result->is_object() || !(*result).contains("capabilities") ||
      !(*result)["capabilities"].is_object()) {
    r.Error = "initialize answer without capabilities";
    return r;
  }
  r.Ok = true;
  r.Capabilities = offeredCapabilities((*result)["capabilities"]);
  if (result->contains("serverInfo") && (*result)["serverInfo"].is_object()) {
    const json::Json& info = (*result)["serverInfo"];
    if (info.contains("name") && info["name"].is_string()) r.ServerName = info["name"].get<std::string>();
    if (info.contains("version") && info["version"].is_string()) {
      r.ServerVersion = info["version"].get<std::string>();
    }
  }

  // A polite end: the server's answer to shutdown is awaited briefly; its process group is
  // killed in any case.
  if (s.send({{"jsonrpc", "2.0"}, {"method", "initialized"}, {"params", json::Json::object()}})) {
    if (s.send({{"jsonrpc", "2.0"}, {"id", 2}, {"method", "shutdown"}})) {
      (void)s.response(2, std::min(deadline, Clock::now() + milliseconds(1000)));
      (void)s.send({{"jsonrpc", "2.0"}, {"method", "exit"}});
    }
  }
  s.closeInput();
  s.end(milliseconds(500));
  return r;
}

}  // namespace orvex::lsp
