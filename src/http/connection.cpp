// One HTTP connection: reads requests, hands them to the handler and frames the answers,
// until the client goes away or a WebSocket takes the socket over.
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>

#include <vector>

#include "http/connection.h"

namespace orvex::http::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using SteadyClock = std::chrono::steady_clock;

namespace {

std::string endpointText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  std::string host = addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string();
  return host + ":" + std::to_string(ep.port());
}

}  // namespace

Error socketError(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category())
    return Error(ErrnoText(ec.value()), std::error_code(ec.value(), std::generic_category()));
  return Error(ec.message());
}

void Connection::run() {
  int fd = socket_.native_handle();
  id_ = ctx_->tracker->add([fd] { ::shutdown(fd, SHUT_RDWR); });
  boost::system::error_code ec;
  socket_.set_option(tcp::no_delay(true), ec);
  auto remote = socket_.remote_endpoint(ec);
  remote_ = ec ? std::string() : endpointText(remote);
  if (ctx_->options.peer_check && !ec) {
    auto local = socket_.local_endpoint(ec);
    if (!ec) trusted_ = ctx_->options.peer_check(PeerInfo{endpointText(local), remote_});
  }
  serve();
  if (!hijacked_) {
    ctx_->tracker->remove(id_);
    socket_.close(ec);
  }
}

bool Connection::writeAll(std::initializer_list<std::string_view> pieces) {
  std::vector<asio::const_buffer> bufs;
  bufs.reserve(pieces.size());
  for (std::string_view p : pieces)
    if (!p.empty()) bufs.emplace_back(p.data(), p.size());
  boost::system::error_code ec;
  asio::write(socket_, bufs, ec);
  return !ec;
}

Result<std::shared_ptr<WebSocket>> Connection::upgrade(const UpgradeOptions& options) {
  if (writer_ == nullptr || request_ == nullptr || writer_->headersSent())
    return Error("websocket: response already started");
  boost::system::error_code ec;
  tcp protocol = socket_.local_endpoint(ec).protocol();
  if (ec) return Wrap(socketError(ec), "websocket");
  writer_->markHijacked();
  hijacked_ = true;
  ctx_->tracker->remove(id_);
  int fd = socket_.release(ec);
  if (ec) return Wrap(socketError(ec), "websocket");
  return startWebSocket(fd, protocol, *request_, options, ctx_->tracker);
}

// An answer sent by the transport itself, after which the connection closes.
void Connection::sendPlain(int status, std::string_view text) {
  std::string body = std::to_string(status) + " " + std::string(text);
  std::string msg = "HTTP/1.1 " + std::to_string(status) + " " + std::string(text) +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  writeAll({msg});
}

// Gives the client a moment to read an early answer before the socket closes, so that
// the unread rest of its request does not turn into a reset.
void Connection::lingerClose() {
  boost::system::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  int fd = socket_.native_handle();
  char buf[16384];
  auto until = SteadyClock::now() + std::chrono::seconds(2);
  std::size_t total = 0;
  while (total < (8u << 20)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - SteadyClock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
  }
}

void Connection::serve() {
  beast::flat_buffer buffer;
  const ServerOptions& opt = ctx_->options;
  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(opt.max_header_bytes));
    parser.body_limit(static_cast<std::uint64_t>(opt.max_body_bytes));
    beast::error_code ec;
    bhttp::read_header(socket_, buffer, parser, ec);
    if (ec == bhttp::error::header_limit) {
      sendPlain(431, "Request Header Fields Too Large");
      return;
    }
    if (ec == bhttp::error::body_limit) {  // the announced length is already too large
      sendPlain(413, "Request Entity Too Large");
      lingerClose();
      return;
    }
    if (ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
        ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
        ec == asio::error::bad_descriptor)
      return;
    if (ec) {
      sendPlain(400, "Bad Request");
      return;
    }
    if (auto length = parser.content_length(); length && *length > opt.max_body_bytes) {
      sendPlain(413, "Request Entity Too Large");
      lingerClose();
      return;
    }
    const auto& header = parser.get();
    auto expect = header.find(bhttp::field::expect);
    if (expect != header.end() && beast::iequals(expect->value(), "100-continue") &&
        !parser.is_done()) {
      if (!writeAll({"HTTP/1.1 100 Continue\r\n\r\n"})) return;
    }
    bhttp::read(socket_, buffer, parser, ec);
    if (ec == bhttp::error::body_limit) {
      sendPlain(413, "Request Entity Too Large");
      lingerClose();
      return;
    }
    if (ec) {
      if (ec != bhttp::error::end_of_stream && ec != asio::error::eof &&
          ec != asio::error::connection_reset && ec != asio::error::bad_descriptor)
        sendPlain(400, "Bad Request");
      return;
    }
    auto message = parser.release();
    std::string target(message.target());
    std::string path, query;
    if (!splitTarget(target, path, query)) {
      sendPlain(400, "Bad Request");
      return;
    }
    Request req(std::string(message.method_string()), target, std::move(message.body()));
    for (const auto& field : message) req.headers().Add(field.name_string(), field.value());
    req.set_remote_addr(remote_);
    req.set_trusted_peer(trusted_);
    req.set_proto_minor(message.version() % 10);

    ConnWriter writer(*this, req, this);
    writer_ = &writer;
    request_ = &message;
    bool ok = true;
    if (opt.check_host && !IsLocalHost(req.host())) {
      if (opt.error_writer) {
        opt.error_writer(writer, "host not allowed", 403);
      } else {
        PlainError(writer, "host not allowed", 403);
      }
    } else {
      ok = CallHandler(*ctx_->handler, req, writer, opt.error_writer);
    }
    writer_ = nullptr;
    request_ = nullptr;
    if (writer.hijacked()) return;
    if (!ok) {
      writer.abort();
      return;
    }
    if (!writer.finish()) return;
  }
}

}  // namespace orvex::http::detail
