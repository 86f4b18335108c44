// The listener: accepts connections and gives each a thread of its own.
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <thread>

#include "http/connection.h"

namespace orvex::http {

namespace asio = boost::asio;
using detail::ServeContext;
using detail::socketError;
using detail::tcp;

// Server

struct Server::State {
  ServerOptions options;
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  asio::steady_timer retry{ioc};
  std::shared_ptr<detail::Tracker> tracker = std::make_shared<detail::Tracker>();
  std::mutex mu;
  std::condition_variable cv;
  bool serving = false;
  bool stopped = false;
  std::atomic<bool> closing{false};
};

namespace {

void startConnection(tcp::socket socket, const std::shared_ptr<const ServeContext>& ctx) {
  auto conn = std::make_shared<detail::Connection>(std::move(socket), ctx);
  auto tracker = ctx->tracker;
  tracker->threadStarted();
  try {
    std::thread([conn, tracker]() mutable {
      try {
        conn->run();
      } catch (...) {
      }
      conn.reset();
      tracker->threadEnded();
    }).detach();
  } catch (...) {
    tracker->threadEnded();
  }
}

void acceptLoop(const std::shared_ptr<Server::State>& s,
                const std::shared_ptr<const ServeContext>& ctx);

}  // namespace

Server::Server(ServerOptions options) : state_(std::make_shared<State>()) {
  state_->options = options;
}

Server::~Server() { Stop(); }

Result<int> Server::Listen(std::string_view host, int port) {
  if (port < 0 || port > 65535) return Error("invalid port");
  std::string name(host);
  if (name == "localhost") name = "127.0.0.1";
  if (name.size() > 2 && name.front() == '[' && name.back() == ']')
    name = name.substr(1, name.size() - 2);
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(name, ec);
  if (ec) return Error("invalid address " + Quote(host));
  tcp::endpoint ep(addr, static_cast<unsigned short>(port));
  std::lock_guard lock(state_->mu);
  if (state_->stopped) return Error("server stopped");
  auto& acc = state_->acceptor;
  if (acc.is_open()) return Error("already listening");
  acc.open(ep.protocol(), ec);
  if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    boost::system::error_code ignored;
    acc.close(ignored);
    return socketError(ec);
  }
  auto bound = acc.local_endpoint(ec);
  if (ec) return socketError(ec);
  return static_cast<int>(bound.port());
}

namespace {

void acceptLoop(const std::shared_ptr<Server::State>& s,
                const std::shared_ptr<const ServeContext>& ctx) {
  s->acceptor.async_accept([s, ctx](boost::system::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !s->acceptor.is_open() || s->closing) return;
    if (ec) {
      // Out of descriptors and the like: try again shortly.
      s->retry.expires_after(std::chrono::milliseconds(50));
      s->retry.async_wait([s, ctx](boost::system::error_code wec) {
        if (!wec) acceptLoop(s, ctx);
      });
      return;
    }
    startConnection(std::move(socket), ctx);
    acceptLoop(s, ctx);
  });
}

}  // namespace

Status Server::Serve(Handler handler) {
  auto s = state_;
  {
    std::lock_guard lock(s->mu);
    if (s->stopped) return Ok();
    if (!s->acceptor.is_open()) return Error("serve: not listening");
    if (s->serving) return Error("serve: already serving");
    s->serving = true;
  }
  auto ctx = std::make_shared<ServeContext>();
  ctx->options = s->options;
  ctx->handler = std::make_shared<const Handler>(std::move(handler));
  ctx->tracker = s->tracker;
  acceptLoop(s, ctx);
  try {
    s->ioc.run();
  } catch (...) {
  }
  boost::system::error_code ec;
  s->acceptor.close(ec);
  s->retry.cancel();
  // Let the cancelled operations finish: they hold the state.
  s->ioc.restart();
  try {
    s->ioc.run();
  } catch (...) {
  }
  {
    std::lock_guard lock(s->mu);
    s->serving = false;
  }
  s->cv.notify_all();
  return Ok();
}

void Server::Stop() {
  auto s = state_;
  {
    std::unique_lock lock(s->mu);
    s->stopped = true;
    s->closing = true;
    if (s->serving) {
      s->ioc.stop();
      s->cv.wait(lock, [&] { return !s->serving; });
    } else {
      boost::system::error_code ec;
      s->acceptor.close(ec);
    }
  }
  s->tracker->stop();
}

}  // namespace orvex::http
