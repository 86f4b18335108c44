// One HTTP connection: reads requests, hands them to the handler and frames the answers,
// until the client goes away, a deadline passes or a WebSocket takes the socket over.
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/asio/post.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

#include <cerrno>
#include <climits>
#include <vector>

#include "http/connection.h"

namespace orvex::http::detail {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

// After an early answer (413), how long and how much of the unread request is drained.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 8u << 20;
// After the gate or the Host check refused a request: the client gets a moment to read the
// answer, but its body is not read beyond what is already on the way.
constexpr auto kDrainTime = std::chrono::seconds(1);
constexpr std::size_t kDrainBytes = 64u << 10;
// Refusals that may drain at once; past that a refused socket closes right after the answer.
constexpr std::size_t kLingeringRefusals = 64;
// Read sizes: a request head fits a small buffer; bodies come in larger pieces.
constexpr std::size_t kHeadRead = 4096;
constexpr std::size_t kBodyRead = 64u << 10;
// Buffers grown beyond this by a large request or answer are given back between requests.
constexpr std::size_t kKeepBuffer = 64u << 10;

void writeError(const ServerOptions& opt, ResponseWriter& w, std::string_view message, int status) {
  if (opt.error_writer) {
    opt.error_writer(w, message, status);
  } else {
    PlainError(w, message, status);
  }
}

}  // namespace

std::string endpointText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  std::string host = addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string();
  return host + ":" + std::to_string(ep.port());
}

Error socketError(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category())
    return Error(ErrnoText(ec.value()), std::error_code(ec.value(), std::generic_category()));
  return Error(ec.message());
}

Connection::Connection(std::shared_ptr<IoContext> io, Socket socket,
                       std::shared_ptr<const ServeContext> ctx, std::shared_ptr<ConnSlot> slot,
                       bool trusted, std::shared_ptr<ConnSlot> ungated)
    : io_(std::move(io)),
      ctx_(std::move(ctx)),
      unit_(ctx_->tracker),
      socket_(std::move(socket)),
      timer_(socket_.get_executor()),
      fd_(socket_.native_handle()),
      accepted_(SteadyClock::now()),
      trusted_(trusted),
      ungated_(std::move(ungated)),
      slot_(std::move(slot)) {
  // Waiting from its accept (on the accepting thread), so that connections are evicted in
  // the order they came, whichever I/O thread serves them.
  if (slot_) startWaiting();
}

Connection::~Connection() {
  ctx_->waiting->leave(wait_key_);
  if (id_ != 0) ctx_->tracker->remove(id_);
  if (refusal_) --*ctx_->refusing;
  if (lingering_) --*ctx_->lingering;
}

void Connection::start() {
  int fd = fd_;
  id_ = ctx_->tracker->add([fd] { ::shutdown(fd, SHUT_RDWR); });
  boost::system::error_code ec;
  socket_.set_option(tcp::no_delay(true), ec);
  socket_.non_blocking(true, ec);
  auto remote = socket_.remote_endpoint(ec);
  remote_ = ec ? std::string() : endpointText(remote);
  newParser();
  phase_ = Phase::Header;
  header_start_ = accepted_;
  startWaiting();
  setDeadline(headDeadline());
  readMore();
}

// A connection that has not passed the gate has less time for its head.
SteadyClock::time_point Connection::headDeadline() const {
  const ServerOptions& opt = ctx_->options;
  auto limit = ungated_ ? std::min(opt.header_timeout, opt.gate_timeout) : opt.header_timeout;
  return header_start_ + limit;
}

void Connection::startWaiting() {
  if (wait_key_ == 0) wait_key_ = ctx_->waiting->enter(fd_, ungated_ != nullptr);
}

void Connection::stopWaiting() {
  ctx_->waiting->leave(wait_key_);
  wait_key_ = 0;
}

void Connection::refuse() {
  int fd = fd_;
  id_ = ctx_->tracker->add([fd] { ::shutdown(fd, SHUT_RDWR); });
  refusal_ = true;
  bool linger = ctx_->refusing->fetch_add(1) < kLingeringRefusals;
  sendPlain(503, "Service Unavailable", "too many connections\n",
            linger ? Then::Linger : Then::Close);
}

// Reading

void Connection::newParser() {
  const ServerOptions& opt = ctx_->options;
  parser_.emplace();
  parser_->header_limit(
      static_cast<std::uint32_t>(std::min<std::size_t>(opt.max_header_bytes, UINT32_MAX)));
  parser_->body_limit(static_cast<std::uint64_t>(opt.max_body_bytes));
}

void Connection::readMore() {
  std::size_t size = phase_ == Phase::Body ? kBodyRead : kHeadRead;
  socket_.async_read_some(buffer_.prepare(size),
                          [self = shared_from_this()](const boost::system::error_code& ec,
                                                      std::size_t n) { self->onRead(ec, n); });
}

void Connection::onRead(const boost::system::error_code& ec, std::size_t n) {
  if (closed_) return;
  if (ec) {
    // The end of the stream halfway through a request makes it malformed; between
    // requests it is a goodbye.
    if (ec == asio::error::eof && (phase_ == Phase::Body || buffer_.size() > 0)) {
      sendPlain(400, "Bad Request", "400 Bad Request", Then::Close);
    } else {
      closeNow();
    }
    return;
  }
  buffer_.commit(n);
  if (phase_ == Phase::Idle) {
    phase_ = Phase::Header;
    header_start_ = SteadyClock::now();
  } else if (phase_ == Phase::Body) {
    setDeadline(SteadyClock::now() + ctx_->options.body_timeout);
  }
  parse();
}

void Connection::parse() {
  while (buffer_.size() > 0) {
    beast::error_code ec;
    std::size_t used = parser_->put(buffer_.data(), ec);
    buffer_.consume(used);
    if (ec == bhttp::error::need_more) break;
    if (ec) return parseError(ec);
    if (phase_ == Phase::Header && parser_->is_header_done() && !onHeaderDone()) return;
    if (parser_->is_done()) return dispatch();
  }
  // More bytes are needed. The head has a fixed time from its first byte; the body's
  // deadline moves with every read.
  if (phase_ == Phase::Header) setDeadline(headDeadline());
  readMore();
}

// False when the connection is busy with an answer of its own (an error, a refusal, or
// 100 Continue after which parsing goes on).
bool Connection::onHeaderDone() {
  const ServerOptions& opt = ctx_->options;
  // A request is under way: this connection is no longer one to make room with.
  stopWaiting();
  phase_ = Phase::Body;
  if (!buildHead()) {
    sendPlain(400, "Bad Request", "400 Bad Request", Then::Close);
    return false;
  }
  // Nothing of the body has been read beyond what came with the head: a refused request
  // costs no more than its head.
  if (!admitHead()) return false;
  if (auto length = parser_->content_length(); length && *length > opt.max_body_bytes) {
    sendPlain(413, "Request Entity Too Large", "413 Request Entity Too Large", Then::Linger);
    return false;
  }
  parser_->eager(true);
  if (parser_->is_done()) return true;
  setDeadline(SteadyClock::now() + opt.body_timeout);
  const auto& header = parser_->get();
  auto expect = header.find(bhttp::field::expect);
  if (expect != header.end() && beast::iequals(expect->value(), "100-continue")) {
    out_.assign("HTTP/1.1 100 Continue\r\n\r\n");
    flushOut(Then::Parse);
    return false;
  }
  return true;
}

// The request as the handler will see it, without its body. False for a target that is
// not a path.
bool Connection::buildHead() {
  const auto& header = parser_->get();
  std::string target(header.target());
  std::string path, query;
  if (!splitTarget(target, path, query)) return false;
  head_ = std::make_shared<Request>(std::string(header.method_string()), std::move(target));
  for (const auto& field : header) head_->headers().Add(field.name_string(), field.value());
  head_->set_remote_addr(remote_);
  boost::system::error_code ec;
  auto local = socket_.local_endpoint(ec);
  if (!ec) head_->set_local_addr(endpointText(local));
  head_->set_trusted_peer(trusted_);
  head_->set_proto_minor(static_cast<int>(header.version() % 10));
  return true;
}

// The Host rule and the gate, on the head alone. False when the request was refused (or
// answered by the gate) and the connection is on its way out.
bool Connection::admitHead() {
  const ServerOptions& opt = ctx_->options;
  // Two Host fields make the request ambiguous: which one names the server depends on who
  // reads it.
  std::size_t hosts = head_->headers().Values("Host").size();
  if (hosts > 1) {
    answerHead(400, "two Host headers", "two Host headers");
    return false;
  }
  if (opt.check_host && !IsLocalHost(head_->host())) {
    answerHead(403, "host not allowed", "host not allowed");
    return false;
  }
  if (!opt.admit) return true;
  inline_ = true;
  ConnWriter writer(*this, *head_, this);
  writer.SetHeader("Connection", "close");
  bool admitted = false;
  try {
    admitted = opt.admit(*head_, writer);
  } catch (const std::exception& e) {
    writer.Reset();
    writer.SetHeader("Connection", "close");
    writeError(opt, writer, std::string("internal error: ") + e.what(), 500);
  } catch (...) {
    writer.Reset();
    writer.SetHeader("Connection", "close");
    writeError(opt, writer, "internal error", 500);
  }
  if (admitted) {
    ungated_.reset();
    return true;
  }
  writer.finish();
  phase_ = Phase::Writing;
  flushOut(Then::Drain);
  return false;
}

// The transport's own refusal of a request head: the error body, then the connection ends.
void Connection::answerHead(int status, std::string_view message, std::string_view reason) {
  const ServerOptions& opt = ctx_->options;
  if (opt.refused) {
    try {
      opt.refused(*head_, status, reason);
    } catch (...) {
      // A log that fails must not keep the answer from going out.
    }
  }
  inline_ = true;
  ConnWriter writer(*this, *head_, this);
  writer.SetHeader("Connection", "close");
  writeError(opt, writer, message, status);
  writer.finish();
  phase_ = Phase::Writing;
  flushOut(Then::Drain);
}

void Connection::parseError(const boost::system::error_code& ec) {
  if (ec == bhttp::error::header_limit) {
    sendPlain(431, "Request Header Fields Too Large", "431 Request Header Fields Too Large",
              Then::Close);
  } else if (ec == bhttp::error::body_limit) {
    sendPlain(413, "Request Entity Too Large", "413 Request Entity Too Large", Then::Linger);
  } else {
    sendPlain(400, "Bad Request", "400 Bad Request", Then::Close);
  }
}

// Handling

void Connection::dispatch() {
  const ServerOptions& opt = ctx_->options;
  phase_ = Phase::Handling;
  BeastRequest message = parser_->release();
  std::shared_ptr<Request> req = std::move(head_);
  req->set_body(std::move(message.body()));
  message_ = std::move(message);

  bool quick = false;
  if (opt.quick) {
    try {
      quick = opt.quick(*req);
    } catch (...) {
      quick = false;
    }
  }
  if (quick) return runInline(*req);

  inline_ = false;
  setDeadline(SteadyClock::time_point::max());
  if (!ctx_->pool->submit([self = shared_from_this(), req] { self->runOnPool(*req); })) {
    inline_ = true;
    sendPlain(503, "Service Unavailable", "503 Service Unavailable", Then::Close);
  }
}

void Connection::runInline(const Request& req) {
  inline_ = true;
  ConnWriter writer(*this, req, this);
  writer_ = &writer;
  bool ok = CallHandler(*ctx_->handler, req, writer, ctx_->options.error_writer);
  writer_ = nullptr;
  if (writer.hijacked()) return afterHandler(false, true);
  bool keep_alive = false;
  if (ok) {
    keep_alive = writer.finish();
  } else {
    writer.abort();  // what went out stays cut short
  }
  phase_ = Phase::Writing;
  flushOut(keep_alive ? Then::NextRequest : Then::Close);
}

// On a handler thread.
void Connection::runOnPool(const Request& req) {
  ConnWriter writer(*this, req, this);
  writer_ = &writer;
  bool ok = CallHandler(*ctx_->handler, req, writer, ctx_->options.error_writer);
  writer_ = nullptr;
  bool hijacked = writer.hijacked();
  bool keep_alive = false;
  if (!hijacked) {
    if (ok) {
      keep_alive = writer.finish();
    } else {
      writer.abort();
    }
  }
  asio::post(*io_, [self = shared_from_this(), keep_alive, hijacked] {
    self->afterHandler(keep_alive, hijacked);
  });
}

void Connection::afterHandler(bool keep_alive, bool hijacked) {
  inline_ = true;
  if (hijacked) {
    // The socket is the WebSocket's now; only the timer is left to stop.
    closed_ = true;
    timer_.cancel();
    return;
  }
  if (!keep_alive) return closeNow();
  nextRequest();
}

void Connection::nextRequest() {
  newParser();
  if (buffer_.size() > 0) {
    // A pipelined request: parse it from a fresh call, so that a long run of them never
    // deepens the stack.
    phase_ = Phase::Header;
    header_start_ = SteadyClock::now();
    startWaiting();
    asio::post(*io_, [self = shared_from_this()] {
      if (!self->closed_) self->parse();
    });
    return;
  }
  phase_ = Phase::Idle;
  startWaiting();
  setDeadline(SteadyClock::now() + ctx_->options.idle_timeout);
  if (buffer_.capacity() > kKeepBuffer) buffer_.shrink_to_fit();
  if (out_.capacity() > kKeepBuffer) std::string().swap(out_);
  readMore();
}

// Writing

bool Connection::writeAll(std::initializer_list<std::string_view> pieces) {
  if (inline_) {
    for (std::string_view p : pieces) out_.append(p);
    return true;
  }
  return blockingWrite(pieces);
}

// On a handler thread, while the I/O thread leaves the socket alone. A peer that takes
// nothing for write_timeout is given up.
bool Connection::blockingWrite(std::initializer_list<std::string_view> pieces) {
  iovec small[4];
  std::vector<iovec> large;
  iovec* iov = small;
  if (pieces.size() > std::size(small)) {
    large.resize(pieces.size());
    iov = large.data();
  }
  std::size_t count = 0;
  for (std::string_view p : pieces)
    if (!p.empty()) iov[count++] = iovec{const_cast<char*>(p.data()), p.size()};
  auto timeout = ctx_->options.write_timeout.count();
  int poll_ms = timeout > INT_MAX ? INT_MAX : static_cast<int>(timeout);
  std::size_t first = 0;
  while (first < count) {
    msghdr msg{};
    msg.msg_iov = iov + first;
    msg.msg_iovlen = count - first;
    ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      pollfd p{fd_, POLLOUT, 0};
      int r = ::poll(&p, 1, poll_ms);
      if (r == 0) return false;
      if (r < 0 && errno != EINTR) return false;
      continue;
    }
    auto left = static_cast<std::size_t>(n);
    while (left > 0 && first < count) {
      if (left >= iov[first].iov_len) {
        left -= iov[first].iov_len;
        ++first;
      } else {
        iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
        iov[first].iov_len -= left;
        left = 0;
      }
    }
  }
  return true;
}

// An answer of the transport's own, after which the connection ends.
void Connection::sendPlain(int status, std::string_view reason, std::string_view body, Then then) {
  phase_ = Phase::Writing;
  inline_ = true;
  out_ = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
  out_off_ = 0;
  flushOut(then);
}

// Writes out_ straight away when the socket takes it (the usual case), else through the
// I/O thread's poller, with write_timeout for each step.
void Connection::flushOut(Then then) {
  while (out_off_ < out_.size()) {
    ssize_t n =
        ::send(fd_, out_.data() + out_off_, out_.size() - out_off_, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      out_off_ += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      setDeadline(SteadyClock::now() + ctx_->options.write_timeout);
      socket_.async_write_some(
          asio::buffer(out_.data() + out_off_, out_.size() - out_off_),
          [self = shared_from_this(), then](const boost::system::error_code& ec, std::size_t n) {
            if (self->closed_) return;
            if (ec) return self->closeNow();
            self->out_off_ += n;
            self->flushOut(then);
          });
      return;
    }
    return closeNow();  // the peer is gone
  }
  out_.clear();
  out_off_ = 0;
  switch (then) {
    case Then::NextRequest:
      return nextRequest();
    case Then::Close:
      return closeNow();
    case Then::Linger:
      return lingerClose(kLingerBytes, kLingerTime);
    case Then::Drain:
      if (!lingering_ && ctx_->lingering->fetch_add(1) >= kLingeringRefusals) {
        --*ctx_->lingering;
        return closeNow();
      }
      lingering_ = true;
      return lingerClose(kDrainBytes, kDrainTime);
    case Then::Parse:
      return parse();
  }
}

// Gives the client a moment to read an early answer before the socket closes, so that
// the unread rest of its request does not turn into a reset.
void Connection::lingerClose(std::size_t max_bytes, std::chrono::milliseconds max_time) {
  phase_ = Phase::Lingering;
  boost::system::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  buffer_.consume(buffer_.size());
  lingered_ = 0;
  linger_limit_ = max_bytes;
  setDeadline(SteadyClock::now() + max_time);
  lingerRead();
}

void Connection::lingerRead() {
  socket_.async_read_some(
      buffer_.prepare(16384),
      [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
        if (self->closed_) return;
        self->lingered_ += n;
        if (ec || self->lingered_ >= self->linger_limit_) return self->closeNow();
        self->lingerRead();
      });
}

void Connection::closeNow() {
  if (closed_) return;
  closed_ = true;
  // Neither the abort nor an eviction (a shutdown of fd_) may outlive the descriptor.
  stopWaiting();
  ctx_->tracker->remove(id_);
  // The place under the caps is free before the peer can see the close.
  slot_.reset();
  ungated_.reset();
  if (lingering_) {
    lingering_ = false;
    --*ctx_->lingering;
  }
  boost::system::error_code ec;
  socket_.close(ec);
  timer_.cancel();
}

// Deadlines: one timer per connection. Moving the deadline later costs only a store; the
// timer, when it fires early, waits again for the deadline then in force.

void Connection::setDeadline(SteadyClock::time_point t) {
  deadline_ = t;
  if (t == SteadyClock::time_point::max()) return;
  if (timer_armed_ && timer_expiry_ <= t) return;
  armTimer(t);
}

void Connection::armTimer(SteadyClock::time_point t) {
  timer_armed_ = true;
  timer_expiry_ = t;
  unsigned gen = ++timer_gen_;
  timer_.expires_at(t);
  timer_.async_wait([self = shared_from_this(), gen](const boost::system::error_code& ec) {
    self->onTimer(gen, ec);
  });
}

void Connection::onTimer(unsigned gen, const boost::system::error_code& ec) {
  if (gen != timer_gen_ || closed_) return;  // replaced or stopped
  timer_armed_ = false;
  if (ec && ec != asio::error::operation_aborted) return;
  if (deadline_ == SteadyClock::time_point::max()) return;
  if (SteadyClock::now() < deadline_) return armTimer(deadline_);
  closeNow();
}

// WebSocket

Result<std::shared_ptr<WebSocket>> Connection::upgrade(const UpgradeOptions& options) {
  if (writer_ == nullptr || writer_->headersSent())
    return Error("websocket: response already started");
  boost::system::error_code ec;
  tcp protocol = socket_.local_endpoint(ec).protocol();
  if (ec) return Wrap(socketError(ec), "websocket");
  writer_->markHijacked();
  stopWaiting();
  ctx_->tracker->remove(id_);
  int fd = socket_.release(ec);
  if (ec) return Wrap(socketError(ec), "websocket");
  return startWebSocket(io_, fd, protocol, message_, options, ctx_->tracker, std::move(slot_));
}

}  // namespace orvex::http::detail
