/*
 * Starts an MCP server as a child process, exchanges line-delimited JSON-RPC with it over pipes,
 * and returns its tools or an error text. ProbeCommand owns one stdioPeer per probe, and exchange
 * drives it through call, which pairs send with next. All waiting for the server's messages goes
 * through one poll loop that shares a single deadline, drains stderr and notices cancellation. The
 * order is fixed: start, initialize, the initialized notification, then tools/list page by page,
 * then stop. Failures travel up as Status values and become text in ProbeResult.
 */
#include "mcp/probe.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "base/fd.h"
#include "base/process.h"
#include "base/spawn.h"
#include "base/strings.h"
#include "mcp/mcp.h"

namespace orvex::mcp {
namespace {

using Clock = std::chrono::steady_clock;

// The part of stderr kept for error texts.
constexpr size_t kStderrTail = 2048;
// How long a server that closed its output gets to end, so that its exit status is known.
constexpr auto kExitWait = std::chrono::milliseconds(1000);

// The cut is by bytes and may split a character, so the piece is made valid UTF-8 before quoting.
// A 200-byte text gives its first 160 bytes and "...".
std::string excerpt(std::string_view s, size_t n = 160) {
  std::string v = strings::ToValidUTF8(s.substr(0, n));
  if (s.size() > n) v += "...";
  return Quote(v);
}

// Rounds up, so 0.4 ms left gives 1 and 0 means the deadline has passed. The clamp to one day
// (86,400,000 ms) keeps the value within an int for poll.
int msUntil(Clock::time_point t) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, 24 * 3600 * 1000));
}

// One server process and the newline-delimited JSON messages on its stdio.
class stdioPeer {
 public:
  stdioPeer(const ProbeOptions& opts, Clock::time_point deadline)
      : opts_(opts), deadline_(deadline) {}
  // Covers a peer that goes out of scope without an explicit stop; after one, this does nothing.
  ~stdioPeer() { stop(); }
  stdioPeer(const stdioPeer&) = delete;
  stdioPeer& operator=(const stdioPeer&) = delete;

  // Called once, before send or next. It can fail after the process exists; pid_ is set by then,
  // so stop still ends the server.
  Status start(const ServerCommand& cmd) {
    ORVEX_TRY(std::string path, process::LookPath(cmd.Command));
    std::vector<std::string> additions;
    for (const auto& [k, v] : ResolveEnv(cmd.Env)) additions.push_back(k + "=" + v);
    ORVEX_TRY(process::Pipe in, process::MakePipe());
    ORVEX_TRY(process::Pipe out, process::MakePipe());
    ORVEX_TRY(process::Pipe err, process::MakePipe());
    std::vector<std::string> argv{cmd.Command};
    argv.insert(argv.end(), cmd.Args.begin(), cmd.Args.end());
    process::SpawnSpec spec{.path = path, .argv = argv, .env = process::EnvironWith(additions)};
    // The child's ends stay in the local pipes and close when start returns. If this process kept
    // the write end of stdout open, it would never see the end of the server's output.
    spec.stdinFd = in.read.get();
    spec.stdoutFd = out.write.get();
    spec.stderrFd = err.write.get();
    ORVEX_TRY(pid_, process::Spawn(spec));
    in_ = std::move(in.write);
    out_ = std::move(out.read);
    err_ = std::move(err.read);
    // drain and readStderr read until EAGAIN, which a blocking pipe would never give. Only this
    // side's ends change; the server's own ends keep their mode.
    ORVEX_CHECK(process::SetNonBlocking(in_.get()));
    ORVEX_CHECK(process::SetNonBlocking(out_.get()));
    ORVEX_CHECK(process::SetNonBlocking(err_.get()));
    // Lets exitedError wait for the exit with a time limit. If the call fails the descriptor is
    // invalid and that wait is skipped.
    pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
    if (opts_.stop.stop_possible()) {
      wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
      int fd = wake_.get();
      // Runs on the thread that requests the stop, or right here if it was already requested. The
      // eventfd is never read back, so once written it makes each later waitFor report the
      // cancellation.
      onStop_.emplace(opts_.stop, [fd] {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
      });
    }
    return Ok();
  }

  // Writes one message and its line feed; `what` names the awaited answer in errors.
  Status send(const json::Json& msg, std::string_view what) {
    std::string line = json::Encode(msg, json::kCompact) + "\n";
    std::string_view rest = line;
    while (!rest.empty()) {
      auto n = process::WriteSome(in_.get(), rest);
      if (!n) return exitedError(what, "it closed its input");
      rest.remove_prefix(*n);
      // Leaves before waiting: once the last byte is written, there is no need for the pipe to
      // have room again.
      if (rest.empty()) break;
      ORVEX_CHECK(waitFor(in_.get(), POLLOUT, what));
    }
    return Ok();
  }

  // The next message the server writes; `what` names the awaited answer in errors.
  Result<json::Json> next(std::string_view what) {
    for (;;) {
      // The search resumes at scanned_, so a long message arriving in many reads is not searched
      // from its start each time. With {"a":1}, a line feed and {"b buffered, taking the first
      // line sets head_ and scanned_ to 8; the erase below then leaves 3 bytes, with head_ 0 and
      // scanned_ 3.
      if (auto nl = buf_.find('\n', scanned_); nl != std::string::npos) {
        std::string line = strings::TrimSpace(std::string_view(buf_).substr(head_, nl - head_));
        head_ = scanned_ = nl + 1;
        if (line.empty()) continue;
        auto msg = json::Parse(line);
        if (!msg || !msg->is_object()) {
          return Error("server wrote something that is not a JSON-RPC message: " + excerpt(line));
        }
        return std::move(*msg);
      }
      // No whole line left: drop what was taken (once per read, so a flood of short
      // lines costs no more than its size).
      buf_.erase(0, head_);
      head_ = 0;
      scanned_ = buf_.size();
      // Only an unfinished line is left in the buffer here, so its size is the length of that line
      // so far.
      if (buf_.size() > opts_.maxLine) {
        return Errorf("server message longer than {} bytes", opts_.maxLine);
      }
      // Tested after the buffer is searched, so whole lines that arrived before the end of output
      // are still delivered. A last line without a line feed is not.
      if (!out_.valid()) return exitedError(what, "it closed its output");
      ORVEX_CHECK(waitFor(out_.get(), POLLIN, what));
      ORVEX_CHECK(drain());
    }
  }

  // Kills the process group and reaps the server.
  void stop() {
    // Makes stop repeatable. The guard matters for kill too: a pid_ of 0 would signal this
    // process's own group, and -1 would turn into process 1.
    if (pid_ <= 0) return;
    in_.reset();
    ::kill(-pid_, SIGKILL);
    int status = 0;
    // SIGKILL cannot be caught, so this wait needs no deadline. Reaping keeps the server from
    // staying behind as a zombie.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

 private:
  // Waits until fd has events, reading stderr meanwhile.
  Status waitFor(int fd, short events, std::string_view what) {
    for (;;) {
      // poll skips negative descriptors, so a closed stderr or an absent stop token takes no part.
      // Stderr is watched even while writing, because a server blocked on a full stderr pipe would
      // never answer.
      struct pollfd p[3] = {{fd, events, 0}, {err_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      int left = msUntil(deadline_);
      if (left == 0) {
        return Errorf("no answer {} within {} ms{}", what, opts_.timeout.count(), stderrNote());
      }
      int n = ::poll(p, 3, left);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return ErrnoError("poll", errno);
      // Cancellation is looked at first, so it wins even when the server has data ready.
      if (p[2].revents != 0) return Error("probe cancelled");
      if (p[1].revents != 0) readStderr();
      // Any event counts, including a hang-up or error that was not asked for; the caller's next
      // read or write then finds out what happened.
      if (p[0].revents != 0) return Ok();
    }
  }

  // Moves what stdout holds into buf_. The end of output is not an error here: it only closes
  // out_, which next checks once the buffered lines are used up.
  Status drain() {
    char chunk[65536];
    for (;;) {
      ssize_t n = ::read(out_.get(), chunk, sizeof chunk);
      if (n > 0) {
        total_ += static_cast<size_t>(n);
        if (total_ > opts_.maxTotal) {
          return Errorf("server wrote more than {} bytes", opts_.maxTotal);
        }
        buf_.append(chunk, static_cast<size_t>(n));
        // Stops early so that the buffer stays bounded against a fast writer. The rest waits in
        // the pipe, and poll reports it again.
        if (buf_.size() > opts_.maxLine + sizeof chunk) return Ok();
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Ok();
      out_.reset();  // end of output (or a read error)
      return Ok();
    }
  }

  void readStderr() {
    char chunk[4096];
    for (;;) {
      ssize_t n = ::read(err_.get(), chunk, sizeof chunk);
      if (n > 0) {
        errTail_.append(chunk, static_cast<size_t>(n));
        if (errTail_.size() > kStderrTail) errTail_.erase(0, errTail_.size() - kStderrTail);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // A closed stderr must leave the poll set, or its hang-up would wake waitFor at once every
      // time.
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) err_.reset();
      return;
    }
  }

  // Reads once more first, since the server's last words may have come after the latest poll.
  std::string stderrNote() {
    if (err_.valid()) readStderr();
    std::string t = strings::TrimSpace(errTail_);
    if (t.empty()) return {};
    return "; stderr: " + excerpt(t, 400);
  }

  // The server closed a pipe: how it ended, once it has, else `closed`.
  Error exitedError(std::string_view what, std::string_view closed) {
    if (pidfd_.valid()) {
      struct pollfd p = {pidfd_.get(), POLLIN, 0};
      // A pipe can close slightly before the process ends, so this allows up to one second, or
      // less if the deadline is nearer.
      int wait = std::min(msUntil(deadline_), static_cast<int>(kExitWait.count()));
      while (::poll(&p, 1, wait) < 0 && errno == EINTR) {
      }
    }
    std::string how(closed);
    siginfo_t si{};
    // WNOWAIT leaves the process unreaped, so pid_ still belongs to it when stop signals the
    // group. With WNOHANG a process still running also gives 0 but leaves si_pid at 0, and the
    // text in `closed` is then used.
    if (::waitid(P_PID, pid_, &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid == pid_) {
      process::Output o;
      if (si.si_code == CLD_EXITED) {
        o.exit_code = si.si_status;
      } else {
        // For a process ended by a signal, si_status holds the signal number instead of an exit
        // code.
        o.signal = si.si_status;
      }
      auto e = process::ExitError(o);
      how = e ? e->message() : "exit status 0";
    }
    return Error("server ended before answering " + std::string(what) + " (" + how + ")" +
                 stderrNote());
  }

  // A reference: the caller's options must outlive the peer.
  const ProbeOptions& opts_;
  const Clock::time_point deadline_;
  pid_t pid_ = -1;
  process::Fd in_, out_, err_, pidfd_, wake_;
  // Declared after wake_ so that it is destroyed first. Its destructor waits for a running
  // callback, so the callback cannot write to a closed descriptor.
  std::optional<std::stop_callback<std::function<void()>>> onStop_;
  std::string buf_;      // stdout read; lines before head_ are taken
  size_t head_ = 0;      // the start of the first line not taken
  size_t scanned_ = 0;   // no line feed in [head_, scanned_)
  size_t total_ = 0;     // stdout bytes read so far
  std::string errTail_;  // the end of stderr
};

// Code -32601 with message "Method not found" gives "Method not found (code -32601)"; an error
// with neither gives just "error".
std::string rpcError(const json::Json& err) {
  std::string text = "error";
  if (err.is_object()) {
    if (auto m = err.find("message"); m != err.end() && m->is_string()) text = *m;
    if (auto c = err.find("code"); c != err.end() && c->is_number_integer()) {
      text += " (code " + std::to_string(c->get<int64_t>()) + ")";
    }
  }
  return text;
}

// Sends a request and waits for its answer, answering what the server asks meanwhile.
Result<json::Json> call(stdioPeer& peer, int64_t id, const std::string& method, json::Json params) {
  json::Json req = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (!params.is_null()) req["params"] = std::move(params);
  const std::string what = "to " + method;
  ORVEX_CHECK(peer.send(req, what));
  for (;;) {
    ORVEX_TRY(json::Json msg, peer.next(what));
    auto mid = msg.find("id");
    auto mmethod = msg.find("method");
    if (mmethod != msg.end()) {
      if (mid == msg.end()) continue;  // a notification
      // A request of the server's own: only ping is answered with success.
      json::Json reply = {{"jsonrpc", "2.0"}, {"id", *mid}};
      if (*mmethod == "ping") {
        reply["result"] = json::Json::object();
      } else {
        // Refusing explicitly matters: a server that waits for the reply might otherwise never get
        // to our answer.
        reply["error"] = {{"code", -32601}, {"message", "Method not found"}};
      }
      ORVEX_CHECK(peer.send(reply, what));
      continue;
    }
    // Answers carrying another id are passed over. The peer's deadline and byte limit still apply,
    // so such traffic cannot prolong the wait.
    if (mid == msg.end() || !mid->is_number_integer() || mid->get<int64_t>() != id) continue;
    if (auto e = msg.find("error"); e != msg.end()) {
      return Error(method + ": " + rpcError(*e));
    }
    auto r = msg.find("result");
    if (r == msg.end() || !r->is_object()) return Error(method + ": answer without a result");
    return std::move(*r);
  }
}

// Missing members and wrong types both read as empty, so a nextCursor that is a number ends the
// paging like an absent one.
std::string stringMember(const json::Json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Fills res as it goes, so after a failure it can hold part of the tools; ProbeCommand clears
// those.
Status exchange(stdioPeer& peer, ProbeResult& res, size_t maxPages) {
  json::Json init = {{"protocolVersion", kProtocolVersion},
                     {"capabilities", json::Json::object()},
                     {"clientInfo", {{"name", "orvex"}, {"version", "1"}}}};
  ORVEX_TRY(json::Json info, call(peer, 1, "initialize", std::move(init)));
  res.ProtocolVersion = stringMember(info, "protocolVersion");
  if (auto si = info.find("serverInfo"); si != info.end()) {
    res.ServerName = stringMember(*si, "name");
    res.ServerVersion = stringMember(*si, "version");
  }
  // The protocol wants this notification after the initialize answer and before ordinary requests.
  // It has no id, so no answer is awaited.
  ORVEX_CHECK(peer.send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}},
                        "to notifications/initialized"));

  std::string schemas;
  std::set<std::string> cursors;
  std::string cursor;
  for (size_t page = 0;; ++page) {
    // With a limit of 100, pages 0 to 99 are requested with ids 2 to 101; the error comes only if
    // page 99 still names a next cursor.
    if (page == maxPages) return Errorf("tools/list: more than {} pages", maxPages);
    json::Json params = json::Json::object();
    if (!cursor.empty()) params["cursor"] = cursor;
    ORVEX_TRY(json::Json list,
              call(peer, 2 + static_cast<int64_t>(page), "tools/list", std::move(params)));
    auto tools = list.find("tools");
    if (tools == list.end() || !tools->is_array()) {
      return Error("tools/list: answer without a tools list");
    }
    for (const auto& t : *tools) {
      res.Tools.push_back({stringMember(t, "name"), stringMember(t, "description")});
      if (t.is_object()) {
        if (auto s = t.find("inputSchema"); s != t.end()) {
          schemas += json::Encode(*s, json::kCompact);
        }
      }
    }
    cursor = stringMember(list, "nextCursor");
    if (cursor.empty()) break;
    // A cursor seen before would lead round the same pages again, so it ends the probe without
    // waiting for the page limit.
    if (!cursors.insert(cursor).second) {
      return Error("tools/list: the server repeated the cursor " + excerpt(cursor));
    }
  }
  res.SchemaTokens = static_cast<int64_t>(strings::EstimateTokens(schemas));
  return Ok();
}

}  // namespace

Result<ServerCommand> FindServerCommand(std::string_view name) {
  // The registry is searched first, so its entry wins over a built-in server of the same name.
  // Names must match exactly.
  if (auto reg = LoadRegistry()) {
    for (const auto& s : (*reg)->Servers) {
      if (s.Name == name) return ServerCommand{s.Command, s.Args, s.Env};
    }
  }
  for (const auto& s : BuiltinServers()) {
    if (s.Name == name) return ServerCommand{s.Command, s.Args, s.Env};
  }
  return Error("unknown MCP server: " + std::string(name));
}

ProbeResult ProbeCommand(std::string_view name, const ServerCommand& cmd,
                         const ProbeOptions& opts) {
  const auto start = Clock::now();
  ProbeResult res;
  res.Name = std::string(name);
  // Every outcome passes through here. A failure drops the tools and token count but keeps the
  // server's name and version if initialize had succeeded.
  auto finish = [&](Status st) {
    res.Ok = st.has_value();
    if (!st) {
      res.Error = st.error().message();
      res.Tools.clear();
      res.SchemaTokens = 0;
    }
    res.ElapsedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    return res;
  };
  if (std::string refusal = CommandRefusal(cmd.Command); !refusal.empty()) {
    return finish(Error(refusal));
  }
  Status st;
  {
    // The deadline counts from the start of the probe, so finding and spawning the command use up
    // part of the timeout.
    stdioPeer peer(opts, start + opts.timeout);
    st = peer.start(cmd);
    if (st) st = exchange(peer, res, opts.maxPages);
    // Runs whether or not the exchange succeeded, and before finish, so ElapsedMs includes ending
    // the server.
    peer.stop();
  }
  return finish(std::move(st));
}

ProbeResult Probe(std::string_view name, const ProbeOptions& opts) {
  auto cmd = FindServerCommand(name);
  if (!cmd) {
    // An unknown name starts nothing: Ok stays false and ElapsedMs stays 0.
    ProbeResult res;
    res.Name = std::string(name);
    res.Error = cmd.error().message();
    return res;
  }
  return ProbeCommand(name, *cmd, opts);
}

}  // namespace orvex::mcp
