#include "api/terminal_handlers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <atomic>
#include <memory>

#include "api/server.h"
#include "base/process.h"
#include "base/strings.h"
#include "http/websocket.h"

extern char** environ;

namespace orvex::api {

// Frames

namespace {

Status uint16Field(const json::Json& obj, std::string_view key, uint16_t& out) {
  const json::Json* v = json::detail::FindMember(obj, key);
  if (v == nullptr || v->is_null()) return Ok();
  auto bad = [&] {
    return Errorf("json: cannot unmarshal {} into field {} of type uint16",
                  json::detail::TypeName(*v), key);
  };
  if (v->is_number_unsigned()) {
    auto n = v->get<uint64_t>();
    if (n > 0xFFFF) return bad();
    out = static_cast<uint16_t>(n);
    return Ok();
  }
  if (v->is_number_integer()) {
    auto n = v->get<int64_t>();
    if (n < 0 || n > 0xFFFF) return bad();
    out = static_cast<uint16_t>(n);
    return Ok();
  }
  return bad();
}

Status stringField(const json::Json& obj, std::string_view key, std::string& out) {
  const json::Json* v = json::detail::FindMember(obj, key);
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_string()) {
    return Errorf("json: cannot unmarshal {} into field {} of type string",
                  json::detail::TypeName(*v), key);
  }
  out = v->get<std::string>();
  return Ok();
}

}  // namespace

Result<wsMessage> decodeWSMessage(std::string_view text) {
  ORVEX_TRY(json::Json j, json::Parse(text));
  wsMessage m;
  if (j.is_null()) return m;
  if (!j.is_object()) {
    return Errorf("json: cannot unmarshal {} into value of type object", json::detail::TypeName(j));
  }
  ORVEX_CHECK(stringField(j, "type", m.Type));
  ORVEX_CHECK(stringField(j, "data", m.Data));
  ORVEX_CHECK(uint16Field(j, "rows", m.Rows));
  ORVEX_CHECK(uint16Field(j, "cols", m.Cols));
  return m;
}

std::string encodeWSMessage(const wsMessage& m) {
  json::OJson o = json::OJson::object();
  o["type"] = strings::ToValidUTF8(m.Type);
  o["data"] = strings::ToValidUTF8(m.Data);
  if (m.Rows != 0) o["rows"] = m.Rows;
  if (m.Cols != 0) o["cols"] = m.Cols;
  return json::Encode(o);
}

std::string encodeOutputFrame(std::string_view bytes) {
  constexpr std::string_view kHead = R"({"type":"output","data":)";
  constexpr std::string_view kTail = "}\n";
  std::string out;
  out.reserve(kHead.size() + bytes.size() + bytes.size() / 8 + kTail.size() + 2);
  out.append(kHead);
  json::AppendStringReplacing(out, bytes);
  out.append(kTail);
  return out;
}

// Output text

namespace {

// How long the UTF-8 sequence started by lead is; 0 for a byte that cannot start one.
size_t sequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// True when tail (a lead byte and continuation bytes) can still grow into a valid character.
bool validPrefix(std::string_view tail) {
  auto lead = static_cast<unsigned char>(tail[0]);
  if (tail.size() < 2) return true;
  auto second = static_cast<unsigned char>(tail[1]);
  unsigned char lo = 0x80, hi = 0xBF;
  if (lead == 0xE0) lo = 0xA0;
  if (lead == 0xED) hi = 0x9F;
  if (lead == 0xF0) lo = 0x90;
  if (lead == 0xF4) hi = 0x8F;
  return second >= lo && second <= hi;
}

}  // namespace

size_t utf8Carry::split(std::string_view buffer) {
  size_t cut = buffer.size();
  for (size_t k = 1; k <= 3 && k <= buffer.size(); ++k) {
    auto c = static_cast<unsigned char>(buffer[buffer.size() - k]);
    if ((c & 0xC0) == 0x80) continue;
    size_t need = sequenceLength(c);
    if (need > k && validPrefix(buffer.substr(buffer.size() - k))) cut = buffer.size() - k;
    break;
  }
  held_.assign(buffer.substr(cut));
  return cut;
}

std::string utf8Carry::feed(std::string_view bytes) {
  std::string data = std::move(held_);
  data.append(bytes);
  size_t cut = split(data);
  data.resize(cut);
  return strings::ToValidUTF8(data);
}

std::string utf8Carry::flush() {
  std::string rest = strings::ToValidUTF8(held_);
  held_.clear();
  return rest;
}

// Process descriptions

namespace {

std::vector<std::string> environWith(std::vector<std::string> additions) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const auto& a : additions) {
      std::string_view name = std::string_view(a).substr(0, a.find('=') + 1);
      if (entry.substr(0, name.size()) == name) replaced = true;
    }
    if (!replaced) env.emplace_back(entry);
  }
  for (auto& a : additions) env.push_back(std::move(a));
  return env;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::string baseName(std::string_view path) {
  size_t slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

Result<std::vector<std::string>> sshArgs(const sshSettings& ssh) {
  // ssh would take a host or user that looks like an option ("-oProxyCommand=...") as one.
  if (ssh.Host.empty()) return Error("invalid ssh config: host required");
  if (ssh.Host[0] == '-') return Error("invalid ssh config: host may not begin with \"-\"");
  if (!ssh.User.empty() && ssh.User[0] == '-') {
    return Error("invalid ssh config: user may not begin with \"-\"");
  }
  if (ssh.Port < 0 || ssh.Port > 65535) return Error("invalid ssh config: port out of range");
  std::vector<std::string> args = {"-o", "StrictHostKeyChecking=accept-new", "-o",
                                   "LogLevel=ERROR"};
  if (!ssh.KeyPath.empty()) {
    args.push_back("-i");
    args.push_back(ssh.KeyPath);
  }
  int64_t port = ssh.Port == 0 ? 22 : ssh.Port;
  if (port != 22) {
    args.push_back("-p");
    args.push_back(std::to_string(port));
  }
  args.push_back("--");
  args.push_back(ssh.User.empty() ? ssh.Host : ssh.User + "@" + ssh.Host);
  return args;
}

Result<termCommand> buildTerminalCommand(const wsMessage& init) {
  termCommand cmd;
  if (init.Type == "ssh" && !init.Data.empty()) {
    auto ssh = json::Decode<sshSettings>(init.Data);
    if (!ssh) return Error("invalid ssh config");
    ORVEX_TRY(std::vector<std::string> args, sshArgs(*ssh));
    std::vector<std::string> additions;
    auto sshpass = ssh->Password.empty() ? Result<std::string>(Error("no password"))
                                         : process::LookPath("sshpass");
    if (sshpass) {
      cmd.Path = *sshpass;
      cmd.Args = {"sshpass", "-e", "ssh"};
      additions.push_back("SSHPASS=" + ssh->Password);
    } else {
      ORVEX_TRY(cmd.Path, process::LookPath("ssh"));
      cmd.Args = {"ssh"};
    }
    cmd.Args.insert(cmd.Args.end(), args.begin(), args.end());
    additions.emplace_back(kTerminalEnv);
    cmd.Env = environWith(std::move(additions));
    return cmd;
  }

  std::string shell = strings::TrimSpace(init.Data);
  if (shell.empty()) shell = detectShell();
  if (auto wsl = parseWSLShell(shell)) {
    auto path = process::LookPath("wsl");
    if (!path) return Error("wsl not found on this host");
    cmd.Path = *path;
    cmd.Args = {"wsl"};
    cmd.Args.insert(cmd.Args.end(), wsl->begin(), wsl->end());
  } else {
    auto found = process::LookPath(shell);
    std::string resolved = found ? *found : shell;
    if (!exists(resolved)) {
      return Errorf("shell not found: {} (resolved from: {})", resolved, Quote(init.Data));
    }
    cmd.Path = resolved;
    cmd.Args = {resolved};
    std::string name = baseName(resolved);
    if (name == "fish") {
      cmd.Args.push_back("--login");
    } else if (name == "pwsh" || name == "powershell") {
      cmd.Args.push_back("-NoLogo");
      cmd.Args.push_back("-NoProfile");
    } else if (name == "wsl") {
      cmd.Args.push_back("--shell-type");
      cmd.Args.push_back("login");
    }
  }
  cmd.Env = environWith({std::string(kTerminalEnv)});
  return cmd;
}

// The WebSocket

namespace {

// One terminal connection, run on the socket's executor: the output relay (the shell's
// output to the browser), the input writer (frames from the browser to the shell), and the
// clean-up that runs once. Nothing waits on another thread on the way through: a keystroke
// is written to the terminal by the thread that read its frame, and its echo is sent by the
// same thread.
class terminalConn : public std::enable_shared_from_this<terminalConn> {
 public:
  terminalConn(std::shared_ptr<http::WebSocket> ws, std::unique_ptr<termSession> sess)
      : ws_(std::move(ws)), sess_(std::move(sess)) {}

  // Starts both directions; false when the connection has already gone.
  bool start() {
    auto self = shared_from_this();
    return ws_->Post([self] {
      self->armOutput();
      self->armInput();
    });
  }

  // Closes the session (once). Safe from any thread; reaping is left to finish.
  void cleanup() {
    if (!cleaned_.exchange(true)) (void)sess_->Close();
  }

  // Once the connection has ended: clean up and reap the child.
  void finish() {
    cleanup();
    (void)sess_->Wait();
  }

 private:
  // Output

  void armOutput() {
    auto self = shared_from_this();
    bool armed;
    if (int fd = sess_->OutputFd(); fd >= 0) {
      size_t h = stageHeld();
      armed = ws_->AsyncReadSome(fd, out_ + h, sizeof out_ - h, [self, h](int err, size_t n) {
        if (err == ECANCELED) {
          self->cleanup();
          return;
        }
        self->onOutput(h, err == 0 ? n : 0);
      });
    } else {
      armed = ws_->AsyncWaitReadable(sess_->ReadyFd(), [self](bool ok) { self->onReadable(ok); });
    }
    if (!armed) cleanup();
  }

  // The held bytes of a split character go first, so that a frame stays within the limit.
  size_t stageHeld() {
    std::string_view held = carry_.held();
    std::copy(held.begin(), held.end(), out_);
    return held.size();
  }

  void onReadable(bool ok) {
    if (!ok) {
      cleanup();
      return;
    }
    size_t h = stageHeld();
    auto n = sess_->TryRead(out_ + h, sizeof out_ - h);
    if (!n && Is(n.error(), std::errc::resource_unavailable_try_again)) {
      armOutput();
      return;
    }
    onOutput(h, n ? *n : 0);
  }

  // n new bytes follow the h held ones in out_; n == 0: the shell's output has ended.
  void onOutput(size_t h, size_t n) {
    if (n == 0) {
      // Pass on what is held, and end the connection.
      std::string rest = carry_.flush();
      if (!rest.empty()) ws_->Send(encodeOutputFrame(rest));
      cleanup();
      ws_->Close();
      return;
    }
    size_t cut = carry_.split(std::string_view(out_, h + n));
    if (cut > 0 && !ws_->Send(encodeOutputFrame(std::string_view(out_, cut)))) {
      cleanup();
      return;
    }
    auto self = shared_from_this();
    if (ws_->QueuedBytes() > kTerminalHighWater) {
      ws_->WhenDrained([self] { self->armOutput(); });
    } else if (n == sizeof out_ - h && sess_->OutputFd() < 0) {
      // A full read: more is likely waiting. Reading again at once (after the frame has been
      // handed to the socket) saves a round through the poller. (A direct read does this by
      // itself.)
      if (!ws_->Post([self] { self->onReadable(true); })) cleanup();
    } else {
      armOutput();
    }
  }

  // Input

  void armInput() {
    auto self = shared_from_this();
    if (!ws_->AsyncRead(
            [self](bool ok, std::string msg) { self->onMessage(ok, std::move(msg)); })) {
      cleanup();
    }
  }

  void onMessage(bool ok, std::string msg) {
    // A failed read has already ended the connection; the handler cleans up and reaps.
    if (!ok || failed_) return;
    if (auto m = decodeWSMessage(msg)) {
      if (m->Type == "input") {
        if (!m->Data.empty() && !write(m->Data)) return;
      } else if (m->Type == "resize") {
        consoleSize next{m->Cols, m->Rows};
        // Repeated sizes change nothing and would only signal the shell again.
        if (next.rows != 0 && next.cols != 0 && next != size_) {
          (void)sess_->Resize(next.rows, next.cols);
          size_ = next;
        }
      }
    }
    // Frames go on being read (so a browser that goes away is noticed) while the shell does
    // not take its input, until kTerminalInputLimit bytes wait.
    if (backlog() < kTerminalInputLimit) {
      armInput();
    } else {
      inputPaused_ = true;
    }
  }

  size_t backlog() const { return pending_.size() - pendingOff_; }

  // Writes what the shell takes now and keeps the rest, in order, for when it takes more.
  bool write(std::string_view data) {
    if (backlog() > 0) {
      pending_.append(data);
      return true;
    }
    auto n = sess_->TryWrite(data);
    if (!n) return fail();
    if (*n == data.size()) return true;
    pending_.assign(data.substr(*n));
    pendingOff_ = 0;
    armWritable();
    return true;
  }

  void armWritable() {
    auto self = shared_from_this();
    if (!ws_->AsyncWaitWritable(sess_->WriteFd(), [self](bool ok) { self->onWritable(ok); })) {
      cleanup();
    }
  }

  void onWritable(bool ok) {
    if (!ok) {
      cleanup();
      return;
    }
    if (failed_) return;
    auto n = sess_->TryWrite(std::string_view(pending_).substr(pendingOff_));
    if (!n) {
      fail();
      return;
    }
    pendingOff_ += *n;
    if (backlog() == 0) {
      pendingOff_ = 0;
      pending_.clear();
      if (pending_.capacity() > kTerminalInputKeep) std::string().swap(pending_);
    } else {
      if (pendingOff_ > pending_.size() / 2) {
        pending_.erase(0, pendingOff_);
        pendingOff_ = 0;
      }
      armWritable();
    }
    if (inputPaused_ && backlog() < kTerminalInputLimit) {
      inputPaused_ = false;
      armInput();
    }
  }

  // A failed write ends the terminal and the connection.
  bool fail() {
    failed_ = true;
    cleanup();
    ws_->Close();
    return false;
  }

  std::shared_ptr<http::WebSocket> ws_;
  std::shared_ptr<termSession> sess_;
  std::atomic<bool> cleaned_{false};
  // Executor only.
  utf8Carry carry_;
  char out_[kTerminalOutputFrame];  // the frame being read
  consoleSize size_{};
  std::string pending_;  // input the shell has not taken, from pendingOff_ on
  size_t pendingOff_ = 0;
  bool inputPaused_ = false;
  bool failed_ = false;
};

}  // namespace

void serveTerminalWS(const http::Request& r, http::ResponseWriter& w) {
  http::UpgradeOptions opt;
  opt.check_origin = http::LocalOriginPolicy;
  opt.max_message_size = kTerminalReadLimit;
  auto up = http::Upgrade(r, w, opt);
  if (!up) return;
  std::shared_ptr<http::WebSocket> ws = std::move(*up);
  auto fail = [&](const std::string& message) {
    ws->Send(encodeWSMessage({"error", message}));
    ws->Close();
  };

  std::string first;
  if (!ws->Read(first)) return fail("failed to read init message");
  auto init = decodeWSMessage(first);
  if (!init) return fail("invalid init message");
  auto cmd = buildTerminalCommand(*init);
  if (!cmd) return fail(cmd.error().message());
  auto sess = startTermSession(*cmd);
  if (!sess) return fail(sess.error().message());

  ws->SetReadLimit(kTerminalReadLimit);
  ws->ClearReadDeadline();
  auto conn = std::make_shared<terminalConn>(ws, std::move(*sess));
  if (conn->start()) ws->Wait();
  conn->finish();
  ws->Close();
}

void handleTerminalWS(Server&, const http::Request& r, http::ResponseWriter& w) {
  serveTerminalWS(r, w);
}

// Saved connections

void handleTerminalSessions(Server& s, const http::Request& r, http::ResponseWriter& w) {
  if (r.method() == "GET") {
    config::OrvexConfig cfg = s.ConfigSnapshot();
    json::OJson ssh = json::OJson::array();
    for (auto c : cfg.Terminal.SSH) {
      if (!c.Password.empty()) c.Password = "***";
      ssh.push_back(json::ToJson(c));
    }
    json::OJson body = json::OJson::object();
    body["ssh"] = std::move(ssh);
    body["system"] = json::ToJson(detectSystemTerminals());
    return writeJSON(w, body);
  }
  if (r.method() != "POST") return writeError(w, "POST only", 405);
  auto req = json::Decode<config::SSHConnection>(r.body());
  if (!req) return writeError(w, req.error().message(), 400);
  config::SSHConnection conn = std::move(*req);
  if (conn.Name.empty() || conn.Host.empty()) {
    return writeError(w, "name and host required", 400);
  }
  if (conn.Port == 0) conn.Port = 22;
  auto st = s.UpdateConfig([&](config::OrvexConfig& cfg) -> Status {
    for (auto& c : cfg.Terminal.SSH) {
      if (c.Name != conn.Name) continue;
      c.Host = conn.Host;
      c.Port = conn.Port;
      c.User = conn.User;
      c.KeyPath = conn.KeyPath;
      if (conn.Password != "***") c.Password = conn.Password;
      return Ok();
    }
    cfg.Terminal.SSH.push_back(conn);
    return Ok();
  });
  if (!st) return writeError(w, st.error().message(), 500);
  writeJSON(w, json::Json{{"status", "ok"}});
}

void handleTerminalSessionsDelete(Server& s, const http::Request& r, http::ResponseWriter& w) {
  if (r.method() != "DELETE") return writeError(w, "DELETE only", 405);
  std::string name = strings::TrimPrefix(r.path(), "/api/terminal/sessions/");
  if (name.empty()) return writeError(w, "name required", 400);
  bool found = false;
  auto st = s.UpdateConfig([&](config::OrvexConfig& cfg) -> Status {
    auto& list = cfg.Terminal.SSH;
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (it->Name == name) {
        list.erase(it);
        found = true;
        return Ok();
      }
    }
    return Error("not found");
  });
  if (!found) return writeError(w, "not found", 404);
  if (!st) return writeError(w, st.error().message(), 500);
  writeJSON(w, json::Json{{"status", "ok"}});
}

// One-shot run

namespace {

struct terminalRequest {
  std::string Command;
  std::string Cwd;
};
constexpr auto OrvexFields(const terminalRequest*) {
  using namespace orvex::rec;
  using T = terminalRequest;
  return std::make_tuple(field("command", &T::Command), field("cwd", &T::Cwd));
}

struct termResult {
  std::string Output;
  std::string Error;
};
constexpr auto OrvexFields(const termResult*) {
  using namespace orvex::rec;
  using T = termResult;
  return std::make_tuple(field("output", &T::Output), field("error", &T::Error, kOmitEmpty));
}

}  // namespace

void handleTerminal(Server&, const http::Request& r, http::ResponseWriter& w) {
  if (r.method() != "POST") return writeError(w, "POST only", 405);
  auto req = json::Decode<terminalRequest>(r.body());
  if (!req) return writeError(w, req.error().message(), 400);
  if (req->Command.empty()) return writeError(w, "no command", 400);
  process::Options o;
  o.argv = {detectShell(), "-c", req->Command};
  o.cwd = req->Cwd;
  o.capture = process::Capture::Combined;
  o.timeout = kTerminalRunLimit;
  termResult res;
  auto run = process::Run(o);
  if (!run) {
    res.Error = run.error().message();
  } else {
    res.Output = run->out;
    if (auto e = process::ExitError(*run)) res.Error = e->message();
  }
  writeJSON(w, json::ToJson(res));
}

}  // namespace orvex::api
