/*
 * Cuts JSON-RPC messages out of a child process's output and runs a request/answer session over
 * its pipes. Callers build framed bytes on their own threads, put them in a queue under mu_ and
 * write to an eventfd; one reader thread polls, writes the queue out, feeds what it reads to the
 * framer and dispatches each decoded message. A request sleeps on cv_ until its entry in pending_
 * is filled, the session fails, or its own deadline or stop ends the wait. The first session
 * failure is kept and returned to later requests and notifications.
 */
#include "base/jsonrpc.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <exception>
#include <utility>

#include "base/strings.h"

namespace orvex::jsonrpc {
namespace {

class errcCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "jsonrpc"; }
  std::string message(int e) const override {
    switch (static_cast<Errc>(e)) {
      case Errc::kTimedOut:
        return "timed out";
      case Errc::kCancelled:
        return "cancelled";
      case Errc::kClosed:
        return "the server closed its output";
      case Errc::kInputClosed:
        return "the server's input is closed";
      case Errc::kBadMessage:
        return "bad message";
      case Errc::kTooLarge:
        return "too large";
      case Errc::kRemote:
        return "error answer";
    }
    // Reached by a value outside the enum, such as 0, which no Errc uses.
    return "jsonrpc error";
  }
};

Error failed(Errc why, std::string text) { return Error(std::move(text), MakeErrorCode(why)); }

std::string encode(const json::Json& msg) { return json::Encode(msg, json::kCompact); }

}  // namespace

// The cut is made by bytes and may split a multi-byte character, so the repair to valid UTF-8 has
// to follow it. With n = 3, "abcdef" becomes abc... inside the quotes.
std::string Excerpt(std::string_view s, size_t n) {
  std::string v = strings::ToValidUTF8(s.substr(0, n));
  if (s.size() > n) v += "...";
  return Quote(v);
}

// Error codes compare their category by address, so every code must refer to this one static
// object; a second instance would make equal reasons compare unequal.
std::error_code MakeErrorCode(Errc e) {
  static const errcCategory category;
  return std::error_code(static_cast<int>(e), category);
}

// ---- framers ----

std::string LineFramer::Frame(std::string_view body) const {
  std::string out(body);
  out += '\n';
  return out;
}

// Taken lines are only stepped over until no whole line is left. Fed "{}" plus a line feed and
// then "[1", the first call finds the line feed at 2, returns "{}" and sets head_ and scanned_ to
// 3; the second erases those 3 bytes and sets scanned_ to 2, so the next search starts behind
// "[1".
Result<bool> LineFramer::Next(std::string& body) {
  for (;;) {
    size_t nl = buf_.find('\n', scanned_);
    if (nl == std::string::npos) {
      // No whole line left: drop what was taken (once per read, so that a flood of short
      // lines costs no more than its size).
      buf_.erase(0, head_);
      head_ = 0;
      scanned_ = buf_.size();
      // After the erase the buffer holds just the unfinished line, so an endless line fails here
      // without waiting for its line feed.
      if (buf_.size() > maxLine_) {
        return failed(Errc::kTooLarge,
                      fmt::format("server message longer than {} bytes", maxLine_));
      }
      return false;
    }
    std::string_view line = std::string_view(buf_).substr(head_, nl - head_);
    head_ = scanned_ = nl + 1;
    if (line.size() > maxLine_) {
      return failed(Errc::kTooLarge, fmt::format("server message longer than {} bytes", maxLine_));
    }
    std::string trimmed = strings::TrimSpace(line);
    if (trimmed.empty()) continue;
    body = std::move(trimmed);
    return true;
  }
}

Result<json::Json> LineFramer::Decode(std::string_view body) const {
  auto msg = json::Parse(body);
  // An array parses but is refused too, so a JSON-RPC batch ends up as kBadMessage.
  if (!msg || !msg->is_object()) {
    return failed(Errc::kBadMessage,
                  "server wrote something that is not a JSON-RPC message: " + Excerpt(body));
  }
  return std::move(*msg);
}

std::string ContentLengthFramer::Frame(std::string_view body) const {
  return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// Works in two states, kept in inBody_ across calls. For "Content-Length: 2", a blank line and
// "{}", end is 17, so 21 bytes are erased, bodyLen_ becomes 2 and "{}" is returned. Had only "{"
// arrived, the call would return false and the next one would go straight to the length check.
Result<bool> ContentLengthFramer::Next(std::string& body) {
  if (!inBody_) {
    auto end = buf_.find("\r\n\r\n");
    if (end == std::string::npos) {
      if (buf_.size() > kMaxHeader) return failed(Errc::kTooLarge, "header larger than 8 KiB");
      // Text that is not a header shows as soon as one line of it is complete.
      for (size_t at = 0, nl; (nl = buf_.find('\n', at)) != std::string::npos; at = nl + 1) {
        std::string_view line(buf_.data() + at, nl - at);
        if (!line.empty() && line.find(':') == std::string_view::npos) {
          return failed(Errc::kBadMessage, "malformed header line");
        }
      }
      return false;
    }
    if (end > kMaxHeader) return failed(Errc::kTooLarge, "header larger than 8 KiB");
    std::optional<size_t> length;
    std::string_view headers(buf_.data(), end);
    // Lines end with CRLF; a bare LF ends one too, so that text before a header (which may
    // come in the same read) is seen for what it is.
    while (!headers.empty()) {
      auto nl = headers.find('\n');
      std::string_view line = headers.substr(0, nl);
      // Without a further line feed the line was the whole rest, and the empty view ends the loop.
      headers = nl == std::string_view::npos ? std::string_view() : headers.substr(nl + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      auto colon = line.find(':');
      if (colon == std::string_view::npos)
        return failed(Errc::kBadMessage, "malformed header line");
      std::string key = strings::ToLower(strings::TrimSpace(line.substr(0, colon)));
      if (key != "content-length") continue;
      std::string value = strings::TrimSpace(line.substr(colon + 1));
      size_t n = 0;
      auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      // The whole value must be digits that fit size_t: "12a" stops short of the end, "-1" does
      // not parse as unsigned, and too large a number sets ec.
      if (value.empty() || ec != std::errc() || ptr != value.data() + value.size()) {
        return failed(Errc::kBadMessage, "bad Content-Length " + Quote(value));
      }
      // When the header is repeated, the last value counts, though each one must parse.
      length = n;
    }
    if (!length) return failed(Errc::kBadMessage, "message without Content-Length");
    // Checked before the body state is entered, so an oversized message is refused on its header
    // alone, without buffering the body first.
    if (*length > kMaxBody) return failed(Errc::kTooLarge, "message larger than 4 MiB");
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

Result<json::Json> ContentLengthFramer::Decode(std::string_view body) const {
  auto msg = json::Parse(body);
  if (!msg)
    return Wrap(failed(Errc::kBadMessage, msg.error().message()), "invalid JSON from the server");
  if (!msg->is_object())
    return failed(Errc::kBadMessage, "invalid JSON from the server: not an object");
  return std::move(*msg);
}

// Members of the wrong type are passed over rather than failing. Code -32601 with message "Method
// not found" gives "Method not found (code -32601)"; an error that is not an object gives just
// "error".
std::string ErrorText(const json::Json& error) {
  std::string text = "error";
  if (error.is_object()) {
    if (auto m = error.find("message"); m != error.end() && m->is_string()) text = *m;
    if (auto c = error.find("code"); c != error.end() && c->is_number_integer()) {
      text += " (code " + std::to_string(c->get<int64_t>()) + ")";
    }
  }
  return text;
}

// ---- the session ----

Result<std::unique_ptr<Session>> Session::Start(std::unique_ptr<process::Child> child,
                                                SessionOptions opts) {
  if (!child || !child->Stdin().valid() || !child->Stdout().valid()) {
    return Error("jsonrpc: the server needs a stdin and a stdout pipe");
  }
  if (!opts.framer) return Error("jsonrpc: no framer");
  std::unique_ptr<Session> s(new Session());
  s->wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!s->wake_.valid()) return ErrnoError("eventfd", errno);
  s->in_ = std::move(child->Stdin());
  s->out_ = std::move(child->Stdout());
  s->child_ = std::move(child);
  s->opts_ = std::move(opts);
  try {
    // The thread starts last because run() uses the pipes, the child and the options at once and
    // without a lock.
    s->reader_ = std::thread([p = s.get()] { p->run(); });
  } catch (const std::system_error& e) {
    return Error(std::string("starting the reader: ") + e.what());
  }
  return s;
}

Result<std::unique_ptr<Session>> Session::Launch(process::ChildOptions child, SessionOptions opts) {
  // These three override what the caller set: Start refuses a child without both pipes, and the
  // separate capture leaves stdout free of stderr text.
  child.stdin_pipe = true;
  child.capture = process::Capture::Separate;
  child.kill_leftovers = true;
  ORVEX_TRY(std::unique_ptr<process::Child> started, process::Child::Start(std::move(child)));
  return Start(std::move(started), std::move(opts));
}

// Calls on other threads must have returned before this runs: stopping_ ends the reader but
// neither sets failure_ nor notifies cv_. The join comes before the resets because the reader uses
// the pipes and the child without a lock.
Session::~Session() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake();
  if (reader_.joinable()) reader_.join();
  // The pipes close, then the child goes with its group.
  in_.reset();
  out_.reset();
  child_.reset();
}

// Callers change the state under mu_ first and wake afterwards. If the reader has already passed
// its check, the eventfd stays readable and the next poll returns at once, so no change is missed.
// The result can be ignored: a full counter is readable too.
void Session::wake() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
}

void Session::enqueueLocked(outgoing msg) { queue_.push_back(std::move(msg)); }

void Session::failLocked(Error err) {
  // The first failure stays, so later ones cannot hide the cause.
  if (!failure_) failure_ = std::move(err);
  cv_.notify_all();
}

// Fails only requests whose bytes are not fully written: the current one and the queued ones.
// Requests already sent keep waiting, because the output may still bring their answers.
void Session::failInputLocked(const Error& err) {
  if (!inputError_) inputError_ = err;
  auto failCall = [&](const std::optional<int64_t>& id) {
    if (!id) return;
    if (auto it = pending_.find(*id); it != pending_.end() && !it->second.answer) {
      it->second.error = err;
    }
  };
  if (current_) failCall(current_->id);
  for (const auto& q : queue_) failCall(q.id);
  current_.reset();
  queue_.clear();
  cv_.notify_all();
}

Result<json::Json> Session::Request(const std::string& method, json::Json params,
                                    const CallOptions& call) {
  const int64_t id = nextId_.fetch_add(1);
  if (call.id != nullptr) *call.id = id;
  json::Json req = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (!params.is_null()) req["params"] = std::move(params);
  std::string bytes = opts_.framer->Frame(encode(req));
  std::unique_lock lock(mu_);
  if (failure_) return *failure_;
  if (inputError_) return *inputError_;
  // The slot is made under the same lock as the queueing, so an answer cannot arrive before there
  // is a place for it.
  pending_[id];
  enqueueLocked({std::move(bytes), id});
  lock.unlock();
  wake();
  lock.lock();
  auto done = [&] {
    const pending& p = pending_[id];
    return p.answer || p.error || failure_;
  };
  if (call.deadline) {
    cv_.wait_until(lock, call.stop, *call.deadline, done);
  } else {
    cv_.wait(lock, call.stop, done);
  }
  // The slot goes whatever the outcome, so a late answer finds no entry in dispatch and is
  // dropped. An answer that did arrive wins over an error, a session failure, a stop or a deadline
  // that came at the same time.
  pending p = std::move(pending_.extract(id).mapped());
  if (p.answer) return std::move(*p.answer);
  if (p.error) return std::move(*p.error);
  if (failure_) return *failure_;
  if (call.stop.stop_requested()) return failed(Errc::kCancelled, "cancelled");
  return failed(Errc::kTimedOut, "timed out");
}

Result<json::Json> Session::Call(const std::string& method, json::Json params,
                                 const CallOptions& call) {
  ORVEX_TRY(json::Json answer, Request(method, std::move(params), call));
  // Looked at before "result", so an answer that carries both counts as an error.
  if (auto e = answer.find("error"); e != answer.end()) return failed(Errc::kRemote, ErrorText(*e));
  auto r = answer.find("result");
  if (r == answer.end()) return failed(Errc::kBadMessage, "answer without a result");
  return std::move(*r);
}

// Ok means queued, not written. A notification has no id, so if its write fails later, that shows
// only in the error that later calls get.
Status Session::Notify(const std::string& method, json::Json params) {
  json::Json msg = {{"jsonrpc", "2.0"}, {"method", method}};
  if (!params.is_null()) msg["params"] = std::move(params);
  std::string bytes = opts_.framer->Frame(encode(msg));
  {
    std::lock_guard lock(mu_);
    if (failure_) return *failure_;
    if (inputError_) return *inputError_;
    enqueueLocked({std::move(bytes)});
  }
  wake();
  return Ok();
}

void Session::CloseInput() {
  {
    std::lock_guard lock(mu_);
    if (inputError_) return;
    // An entry without bytes takes its turn in the queue, which is what lets everything queued
    // earlier go out first.
    enqueueLocked({.closeAfter = true});
  }
  wake();
}

std::optional<Error> Session::Failure() const {
  std::lock_guard lock(mu_);
  return failure_;
}

// Makes at most one write per call and keeps its place in sent_, so a message larger than the pipe
// takes at once is finished over several polls. current_ must be set. On a failed write current_
// is cleared, so rest must not be used after that.
void Session::writeSome() {
  std::string_view rest = std::string_view(current_->bytes).substr(sent_);
  if (!rest.empty()) {
    auto n = process::WriteSome(in_.get(), rest);
    if (!n) {
      std::lock_guard lock(mu_);
      failInputLocked(
          Wrap(failed(Errc::kInputClosed, n.error().message()), "writing to the server"));
      in_.reset();
      return;
    }
    sent_ += *n;
    if (sent_ < current_->bytes.size()) return;
    // From here on run() polls the server's output as well.
    wrote_ = true;
  }
  std::lock_guard lock(mu_);
  if (current_->closeAfter) {
    in_.reset();
    // What comes after the close cannot be written.
    failInputLocked(failed(Errc::kInputClosed, "writing to the server: input closed"));
  }
  current_.reset();
}

void Session::dispatch(const json::Json& msg) {
  auto id = msg.find("id");
  auto method = msg.find("method");
  if (method != msg.end()) {
    if (id == msg.end()) {
      if (opts_.onNotification && method->is_string()) {
        auto params = msg.find("params");
        // Runs without mu_, so the callback may call Notify. It must not wait in Request on the
        // same session: this thread is the one that would have to write the request and read its
        // answer.
        opts_.onNotification(method->get<std::string>(),
                             params != msg.end() ? *params : json::Json());
      }
      return;
    }
    // A request of the server's own: only ping is answered with success.
    json::Json reply = {{"jsonrpc", "2.0"}, {"id", *id}};
    if (*method == "ping") {
      reply["result"] = json::Json::object();
    } else {
      reply["error"] = {{"code", -32601}, {"message", "Method not found"}};
    }
    std::string bytes = opts_.framer->Frame(encode(reply));
    std::lock_guard lock(mu_);
    if (!inputError_) enqueueLocked({std::move(bytes)});
    return;
  }
  if (id == msg.end() || !id->is_number_integer()) return;  // not an answer of ours
  std::lock_guard lock(mu_);
  // Only the first answer to an id is kept; one for an unknown or abandoned id is dropped.
  if (auto it = pending_.find(id->get<int64_t>()); it != pending_.end() && !it->second.answer) {
    it->second.answer = msg;
    cv_.notify_all();
  }
}

// Each round takes the next message if none is being written, polls, then handles stop, deadline,
// leftovers, stderr, input and output in that order. It returns on stopping_ or on the session's
// failure. mu_ is not held during the poll, so callers can queue meanwhile.
void Session::run() {
  auto fail = [this](Error err) {
    std::lock_guard lock(mu_);
    failLocked(std::move(err));
  };
  try {
    char buf[65536];
    bool errOpen = child_->StderrFd() >= 0;
    const auto deadline = child_->Deadline();
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (stopping_ || failure_) return;
        if (!current_ && !queue_.empty() && in_.valid()) {
          current_ = std::move(queue_.front());
          queue_.pop_front();
          sent_ = 0;
        }
      }
      if (current_ && current_->bytes.empty()) {
        writeSome();  // a close: nothing to wait for
        continue;
      }

      pollfd fds[5];
      int n = 0, idxOut = -1, idxErr = -1, idxIn = -1, idxStop = -1;
      // Reading starts once the first message is out: an answer cannot come before its
      // request, so what a server writes at once (a stub that answers unasked) waits until
      // the call it is for is known.
      if (wrote_) idxOut = n, fds[n++] = {out_.get(), POLLIN, 0};
      if (errOpen) idxErr = n, fds[n++] = {child_->StderrFd(), POLLIN, 0};
      if (current_) idxIn = n, fds[n++] = {in_.get(), POLLOUT, 0};
      if (child_->StopFd() >= 0) idxStop = n, fds[n++] = {child_->StopFd(), POLLIN, 0};
      // Added last and in every round, so it is found at n - 1 below whichever of the other four
      // are present.
      fds[n++] = {wake_.get(), POLLIN, 0};
      std::optional<Clock::time_point> next = deadline;
      // The poll sleeps until the earlier of the deadline and the next scan, or without limit when
      // there is neither.
      if (auto scan = child_->NextScan(); scan && (!next || *scan < *next)) next = scan;
      if (::poll(fds, n, next ? process::MsUntil(*next) : -1) < 0) {
        if (errno == EINTR) continue;
        return fail(ErrnoError("poll", errno));
      }
      if (idxStop >= 0 && fds[idxStop].revents != 0)
        return fail(failed(Errc::kCancelled, "cancelled"));
      const auto now = Clock::now();
      if (deadline && now >= *deadline) return fail(failed(Errc::kTimedOut, "timed out"));
      if (auto scan = child_->NextScan(); scan && now >= *scan) child_->ScanLeftovers();
      if (fds[n - 1].revents != 0) {
        uint64_t count;
        // One read resets the counter, so many wakes may collapse into one. Nothing is lost, since
        // the queue itself is looked at again at the top of the loop.
        [[maybe_unused]] ssize_t r = ::read(wake_.get(), &count, sizeof count);
      }
      if (idxErr >= 0 && fds[idxErr].revents != 0) errOpen = child_->ReadStderr();
      if (idxIn >= 0 && fds[idxIn].revents != 0) writeSome();
      if (idxOut < 0 || fds[idxOut].revents == 0) continue;
      ssize_t got = ::read(out_.get(), buf, sizeof buf);
      if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (got < 0) return fail(ErrnoError("reading from the server", errno));
      if (got == 0) return fail(failed(Errc::kClosed, "the server closed its output"));
      total_ += static_cast<size_t>(got);
      // Checked before the bytes are fed, so no message from the read that passes the cap is
      // dispatched.
      if (opts_.maxTotal != 0 && total_ > opts_.maxTotal) {
        return fail(failed(Errc::kTooLarge,
                           fmt::format("server wrote more than {} bytes", opts_.maxTotal)));
      }
      opts_.framer->Feed(std::string_view(buf, static_cast<size_t>(got)));
      // One read may hold several messages. All must be taken now, because poll reports only what
      // is still in the pipe, not what the framer has buffered.
      for (;;) {
        std::string body;
        auto whole = opts_.framer->Next(body);
        if (!whole) return fail(whole.error());
        if (!*whole) break;
        auto msg = opts_.framer->Decode(body);
        if (!msg) return fail(msg.error());
        dispatch(*msg);
      }
    }
  } catch (const std::exception& e) {
    fail(Error(std::string("jsonrpc reader: ") + e.what()));
  }
}

// Built on first use and shared by the whole process, so all callers draw on the same kMaxProbes
// slots.
process::Limiter& ProbeSlots() {
  static process::Limiter slots(kMaxProbes);
  return slots;
}

std::string ProbeLimitText(size_t cap) {
  return fmt::format("too many probes running (limit {})", cap);
}

}  // namespace orvex::jsonrpc
