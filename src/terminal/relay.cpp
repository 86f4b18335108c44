#include "terminal/relay.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "http/websocket.h"
#include "terminal/command.h"
#include "terminal/protocol.h"
#include "terminal/session.h"

namespace orvex::terminal {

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
      : ws_(std::move(ws)), exec_(ws_->Executor()), sess_(std::move(sess)) {}

  // Starts both directions; false when the connection has already gone.
  bool start() {
    auto self = shared_from_this();
    return exec_.Post([self] {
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
      armed = exec_.ReadSome(fd, out_ + h, sizeof out_ - h, [self, h](int err, size_t n) {
        if (err == ECANCELED) {
          self->cleanup();
          return;
        }
        self->onOutput(h, err == 0 ? n : 0);
      });
    } else {
      armed = exec_.WaitReadable(sess_->ReadyFd(), [self](bool ok) { self->onReadable(ok); });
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
      if (!exec_.Post([self] { self->onReadable(true); })) cleanup();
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
    if (!exec_.WaitWritable(sess_->WriteFd(), [self](bool ok) { self->onWritable(ok); })) {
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
  http::SocketExecutor exec_;  // ws_'s: the pty is read and written there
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

// "10 s", "0.5 s".
std::string secondsText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{:g} s", static_cast<double>(d.count()) / 1000.0);
}

// The first frame, or nullopt when the read failed (ok false) or none came in time (ok
// true): a socket that says nothing must not hold this handler's thread.
std::optional<std::string> readFirstFrame(http::WebSocket& ws, std::chrono::milliseconds timeout,
                                          bool& timedOut) {
  struct Pending {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool ok = false;
    std::string message;
  };
  auto p = std::make_shared<Pending>();
  bool started = ws.AsyncRead([p](bool ok, std::string message) {
    std::lock_guard lock(p->mu);
    p->done = true;
    p->ok = ok;
    p->message = std::move(message);
    p->cv.notify_all();
  });
  timedOut = false;
  if (!started) return std::nullopt;
  std::unique_lock lock(p->mu);
  if (!p->cv.wait_for(lock, timeout, [&] { return p->done; })) {
    timedOut = true;
    return std::nullopt;
  }
  if (!p->ok) return std::nullopt;
  return std::move(p->message);
}


std::atomic<size_t> openTerminals{0};

// Counts one relayed terminal for as long as it lives.
struct countedTerminal {
  countedTerminal() { ++openTerminals; }
  ~countedTerminal() { --openTerminals; }
  countedTerminal(const countedTerminal&) = delete;
  countedTerminal& operator=(const countedTerminal&) = delete;
};

}  // namespace

size_t OpenTerminals() { return openTerminals.load(); }

void serveTerminalWS(const http::Request& r, http::ResponseWriter& w, const SavedPassword& saved,
                     const TerminalWSOptions& options) {
  http::UpgradeOptions opt;
  opt.check_origin = options.check_origin ? options.check_origin : http::SameOriginPolicy;
  opt.max_message_size = kTerminalReadLimit;
  auto up = http::Upgrade(r, w, opt);
  if (!up) return;
  std::shared_ptr<http::WebSocket> ws = std::move(*up);
  auto fail = [&](const std::string& message) {
    ws->Send(encodeWSMessage({"error", message}));
    ws->Close();
  };

  bool timedOut = false;
  auto first = readFirstFrame(*ws, options.first_frame_timeout, timedOut);
  if (timedOut) {
    std::string why = "no session request within " + secondsText(options.first_frame_timeout);
    ws->Send(encodeWSMessage({"error", why}));
    // The read still pending ends with the close handshake (or the close's own deadline),
    // on the socket's thread: this one is free at once.
    ws->Close(http::kClosePolicyViolation, why);
    return;
  }
  if (!first) return fail("failed to read init message");
  auto init = decodeWSMessage(*first);
  if (!init) return fail("invalid init message");
  auto cmd = buildTerminalCommand(*init, saved);
  if (!cmd) return fail(cmd.error().message());
  auto sess = startTermSession(*cmd);
  if (!sess) return fail(sess.error().message());

  countedTerminal counted;
  ws->SetReadLimit(kTerminalReadLimit);
  ws->ClearReadDeadline();
  auto conn = std::make_shared<terminalConn>(ws, std::move(*sess));
  if (conn->start()) ws->Wait();
  conn->finish();
  ws->Close();
}

}  // namespace orvex::terminal
