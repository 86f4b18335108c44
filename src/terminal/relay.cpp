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
#include "terminal/registry.h"
#include "terminal/session.h"

namespace orvex::terminal {

// The WebSocket

namespace {

// One terminal connection, run on the socket's executor: the output relay (the shell's
// output to the browser), the input writer (frames from the browser to the shell), and the
// clean-up that runs once. Nothing waits on another thread on the way through: a keystroke
// is written to the terminal by the thread that read its frame, and its echo is sent by the
// same thread.
//
// A kept session (one that outlives the socket) is read differently: under its read lock,
// each read going into its ring before it is sent, and only while this connection owns it;
// the connection ending leaves the session to the registry.
class terminalConn : public std::enable_shared_from_this<terminalConn> {
 public:
  terminalConn(std::shared_ptr<http::WebSocket> ws, std::shared_ptr<termSession> sess)
      : ws_(std::move(ws)), exec_(ws_->Executor()), sess_(std::move(sess)) {}
  terminalConn(std::shared_ptr<http::WebSocket> ws, const attachment& a)
      : ws_(std::move(ws)),
        exec_(ws_->Executor()),
        sess_(a.sess),
        kept_(a.kept),
        gen_(a.gen) {}

  // The user closed the tab (kept sessions).
  bool closeRequested() const { return closeRequested_.load(); }
  // The shell's output ended while this connection relayed it.
  bool outputEnded() const { return outputEnded_.load(); }

  // The start of a character that the ring's end split, to be completed by live output.
  void holdSplit(std::string_view held) { (void)carry_.split(held); }

  // Starts both directions; false when the connection has already gone.
  bool start() {
    auto self = shared_from_this();
    return exec_.Post([self] {
      self->armOutput();
      self->armInput();
    });
  }

  // Closes the session (once), or for a kept one ends this connection only. Safe from any
  // thread; reaping is left to finish.
  void cleanup() {
    if (cleaned_.exchange(true)) return;
    if (kept_) {
      ws_->Close();
    } else {
      (void)sess_->Close();
    }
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
    if (int fd = sess_->OutputFd(); fd >= 0 && !kept_) {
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
    Result<size_t> n = kept_ ? readKept(h) : sess_->TryRead(out_ + h, sizeof out_ - h);
    if (!n && n.error().kind() == ErrorKind::kConflict) return;  // another connection has it
    if (!n && Is(n.error(), std::errc::resource_unavailable_try_again)) {
      armOutput();
      return;
    }
    onOutput(h, n ? *n : 0);
  }

  // A read of a kept session: while this connection owns it, into its ring as well.
  Result<size_t> readKept(size_t h) {
    std::lock_guard lock(kept_->readMu);
    if (kept_->owner() != gen_) return Error(ErrorKind::kConflict, "taken over");
    auto n = sess_->TryRead(out_ + h, sizeof out_ - h);
    if (n) {
      kept_->ring.append(std::string_view(out_ + h, *n));
    } else if (!Is(n.error(), std::errc::resource_unavailable_try_again)) {
      kept_->ended = true;
    }
    return n;
  }

  // n new bytes follow the h held ones in out_; n == 0: the shell's output has ended.
  void onOutput(size_t h, size_t n) {
    if (n == 0) {
      outputEnded_ = true;
      // Pass on what is batched and held, and end the connection.
      flushBatch();
      std::string rest = carry_.flush();
      if (!rest.empty()) ws_->Send(encodeOutputFrame(rest));
      cleanup();
      ws_->Close();
      return;
    }
    size_t cut = carry_.split(std::string_view(out_, h + n));
    if (cut > 0 && !emit(std::string_view(out_, cut))) {
      cleanup();
      return;
    }
    auto self = shared_from_this();
    if (ws_->QueuedBytes() > kTerminalHighWater) {
      ws_->WhenDrained([self] { self->armOutput(); });
    } else if (n == sizeof out_ - h && (sess_->OutputFd() < 0 || kept_)) {
      // A full read: more is likely waiting. Reading again at once (after the frame has been
      // handed to the socket) saves a round through the poller. (A direct read does this by
      // itself.)
      if (!exec_.Post([self] { self->onReadable(true); })) cleanup();
    } else {
      armOutput();
    }
  }

  // Sends whole characters of output. Plain connections get one frame per read. Kept ones
  // (the console) get fewer, larger frames when output is plentiful: while frames are still
  // queued for the socket, what comes is batched, up to kTerminalCoalescedFrame, and sent
  // when the queue drains. An echo finds the queue empty and goes out at once.
  bool emit(std::string_view text) {
    if (!kept_) return ws_->Send(encodeOutputFrame(text));
    if (batch_.empty() && ws_->QueuedBytes() == 0) return ws_->Send(encodeOutputFrame(text));
    batch_.append(text);
    if (batch_.size() >= kTerminalCoalescedFrame) return flushBatch();
    if (!drainArmed_) {
      drainArmed_ = true;
      auto self = shared_from_this();
      ws_->WhenDrained([self] {
        self->drainArmed_ = false;
        if (!self->flushBatch()) self->cleanup();
      });
    }
    return true;
  }

  bool flushBatch() {
    if (batch_.empty()) return true;
    bool ok = ws_->Send(encodeOutputFrame(batch_));
    batch_.clear();
    return ok;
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
      if (kept_ && kept_->owner() != gen_) {
        // Taken over: the newer connection types into it now.
      } else if (m->Type == kFrameClose && kept_) {
        closeRequested_ = true;
        ws_->Close();
        return;
      } else if (m->Type == "input") {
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
    if (failed_ || (kept_ && kept_->owner() != gen_)) return;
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
  std::shared_ptr<keptSession> kept_;  // null: the session ends with the connection
  uint64_t gen_ = 0;                   // the attachment that kept_ must name to be read
  std::atomic<bool> cleaned_{false};
  std::atomic<bool> closeRequested_{false};
  std::atomic<bool> outputEnded_{false};
  // Executor only.
  utf8Carry carry_;
  char out_[kTerminalOutputFrame];  // the frame being read
  std::string batch_;               // output waiting for the socket to drain (kept sessions)
  bool drainArmed_ = false;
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

// Tells a connection that another one took its session over, and ends it.
std::function<void()> evictionNotice(const std::shared_ptr<http::WebSocket>& ws) {
  std::weak_ptr<http::WebSocket> weak = ws;
  return [weak] {
    if (auto w = weak.lock()) {
      w->Send(encodeWSMessage({std::string(kFrameTaken), "attached in another tab"}));
      w->Close();
    }
  };
}

// Relays a kept session until the connection ends, then ends the session (the tab was
// closed, or the shell's output ended) or leaves it to its grace period.
void relayKept(const std::shared_ptr<http::WebSocket>& ws, sessionRegistry& reg,
               const attachment& a, std::string_view held) {
  countedTerminal counted;
  ws->SetReadLimit(kTerminalReadLimit);
  ws->ClearReadDeadline();
  auto conn = std::make_shared<terminalConn>(ws, a);
  conn->holdSplit(held);
  if (conn->start()) ws->Wait();
  if (conn->closeRequested() || conn->outputEnded()) {
    reg.end(a.kept);
  } else {
    reg.detach(a.kept, a.gen);
  }
  ws->Close();
}

// A first frame that names a kept session: its id, what its ring kept, then live output.
void serveAttach(const std::shared_ptr<http::WebSocket>& ws, sessionRegistry& reg,
                 std::string_view id) {
  auto a = reg.attach(id, evictionNotice(ws));
  if (!a) {
    ws->Send(encodeWSMessage({std::string(kFrameGone), a.error().message()}));
    ws->Close();
    return;
  }
  ws->Send(encodeWSMessage({std::string(kFrameSession), a->kept->id()}));
  if (a->dropped > 0) {
    ws->Send(encodeWSMessage({std::string(kFrameCut), std::to_string(a->dropped)}));
  }
  utf8Carry carry;
  std::string_view ring = a->ring;
  constexpr size_t kRingFrame = 64 * 1024;
  for (size_t at = 0; at < ring.size(); at += kRingFrame) {
    std::string text = carry.feed(ring.substr(at, kRingFrame));
    if (!text.empty()) ws->Send(encodeWSMessage({"output", std::move(text)}));
  }
  if (a->ended || !a->sess) {
    // The shell ended while nobody watched: its last output, then the end.
    std::string rest = carry.flush();
    if (!rest.empty()) ws->Send(encodeWSMessage({"output", std::move(rest)}));
    reg.end(a->kept);
    ws->Close();
    return;
  }
  relayKept(ws, reg, *a, carry.held());
}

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
  sessionRegistry& reg = options.registry ? *options.registry : keptSessions();
  if (init->Type == kFrameAttach) return serveAttach(ws, reg, init->Data);
  auto cmd = buildTerminalCommand(*init, saved);
  if (!cmd) return fail(cmd.error().message());
  auto sess = startTermSession(*cmd);
  if (!sess) return fail(sess.error().message());
  if (init->Session == kSessionNew) {
    attachment a = reg.add(std::move(*sess), options.detached_output, options.detached_grace,
                           evictionNotice(ws));
    ws->Send(encodeWSMessage({std::string(kFrameSession), a.kept->id()}));
    return relayKept(ws, reg, a, {});
  }

  countedTerminal counted;
  ws->SetReadLimit(kTerminalReadLimit);
  ws->ClearReadDeadline();
  auto conn = std::make_shared<terminalConn>(ws, std::move(*sess));
  if (conn->start()) ws->Wait();
  conn->finish();
  ws->Close();
}

}  // namespace orvex::terminal
