// The listener: a few I/O threads, each running an io_context of its own, share the
// connections; handlers that may block run on a growing pool of handler threads.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <future>
#include <thread>

#include "http/connection.h"

namespace orvex::http {

namespace asio = boost::asio;
using detail::Connection;
using detail::ConnSlot;
using detail::endpointText;
using detail::IoContext;
using detail::ServeContext;
using detail::Socket;
using detail::socketError;
using detail::tcp;

namespace {

unsigned ioThreadCount(const ServerOptions& o) {
  if (o.io_threads > 0) return o.io_threads;
  return std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
}

// One io_context per I/O thread.
std::vector<std::shared_ptr<IoContext>> makeContexts(const ServerOptions& o) {
  std::vector<std::shared_ptr<IoContext>> io;
  for (unsigned i = 0, n = ioThreadCount(o); i < n; ++i)
    io.push_back(std::make_shared<IoContext>(1));
  return io;
}

}  // namespace

struct Server::State {
  explicit State(const ServerOptions& o) : options(o), io(makeContexts(o)) {}

  // Fixed at construction.
  const ServerOptions options;
  const std::vector<std::shared_ptr<IoContext>> io;
  std::shared_ptr<detail::Tracker> tracker = std::make_shared<detail::Tracker>();

  // The first I/O thread (or the caller of Listen, before serving).
  tcp::acceptor acceptor{*io[0]};
  asio::steady_timer retry{*io[0]};
  std::size_t next_io = 0;

  // Under mu.
  std::mutex mu;
  std::condition_variable cv;
  bool serving = false;
  bool stopped = false;
  std::shared_ptr<const ServeContext> ctx;
  std::vector<asio::executor_work_guard<IoContext::executor_type>> guards;
};

namespace {

// The peer check, made once per connection as it is accepted: whether the connection counts
// against the gate's cap depends on it.
bool peerTrusted(const ServerOptions& opt, const Socket& socket) {
  if (!opt.peer_check) return false;
  boost::system::error_code ec;
  auto local = socket.local_endpoint(ec);
  if (ec) return false;
  auto remote = socket.remote_endpoint(ec);
  if (ec) return false;
  try {
    return opt.peer_check(PeerInfo{endpointText(local), endpointText(remote)});
  } catch (...) {
    return false;
  }
}

void acceptNext(const std::shared_ptr<Server::State>& s,
                const std::shared_ptr<const ServeContext>& ctx) {
  // Connections go to the I/O threads in turn.
  std::shared_ptr<IoContext> io = s->io[s->next_io++ % s->io.size()];
  auto socket = std::make_shared<Socket>(io->get_executor());
  s->acceptor.async_accept(*socket, [s, ctx, io, socket](boost::system::error_code ec) {
    if (ec == asio::error::operation_aborted || !s->acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors and the like: try again shortly.
      s->retry.expires_after(std::chrono::milliseconds(50));
      s->retry.async_wait([s, ctx](boost::system::error_code wec) {
        if (!wec) acceptNext(s, ctx);
      });
      return;
    }
    const ServerOptions& opt = ctx->options;
    bool trusted = peerTrusted(opt, *socket);
    // Past a cap, the connection that has waited longest for a request head makes room;
    // only when none waits is the new one refused.
    bool gated = !opt.admit || trusted;
    bool over = false;
    if (!gated && ctx->ungated->load() >= opt.max_ungated) over = !ctx->waiting->evictOldest(true);
    if (!over && ctx->open->load() >= opt.max_connections) over = !ctx->waiting->evictOldest(false);
    auto slot = over ? nullptr : std::make_shared<ConnSlot>(ctx->open);
    auto ungated = over || gated ? nullptr : std::make_shared<ConnSlot>(ctx->ungated);
    auto conn = std::make_shared<Connection>(io, std::move(*socket), ctx, std::move(slot), trusted,
                                             std::move(ungated));
    asio::post(*io, [conn, over] {
      if (over) {
        conn->refuse();
      } else {
        conn->start();
      }
    });
    acceptNext(s, ctx);
  });
}

void runIo(IoContext& io) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (...) {
      // A completion handler threw; the others must go on.
    }
  }
}

}  // namespace

std::atomic<std::size_t>& detail::processOpenSockets() {
  static std::atomic<std::size_t> open{0};
  return open;
}

std::size_t OpenConnections() { return detail::processOpenSockets().load(); }

Server::Server(ServerOptions options) : state_(std::make_shared<State>(options)) {}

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
  if (state_->serving) return Error("already serving");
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

Status Server::Serve(Handler handler) {
  auto s = state_;
  std::shared_ptr<const ServeContext> ctx;
  {
    std::lock_guard lock(s->mu);
    if (s->stopped) return Ok();
    if (!s->acceptor.is_open()) return Error("serve: not listening");
    if (s->serving) return Error("serve: already serving");
    auto c = std::make_shared<ServeContext>();
    c->options = s->options;
    c->handler = std::make_shared<const Handler>(std::move(handler));
    c->tracker = s->tracker;
    c->pool = std::make_shared<detail::WorkerPool>(s->options.max_handler_threads,
                                                   s->options.handler_idle);
    ctx = c;
    s->ctx = ctx;
    for (auto& io : s->io) s->guards.push_back(asio::make_work_guard(*io));
    s->serving = true;
  }
  std::vector<std::thread> threads;
  Status result = Ok();
  for (std::size_t i = 1; i < s->io.size() && result; ++i) {
    try {
      threads.emplace_back([io = s->io[i]] { runIo(*io); });
    } catch (const std::exception& e) {
      result = Error(std::string("serve: ") + e.what());
    }
  }
  if (result) {
    acceptNext(s, ctx);
  } else {
    // Nothing was accepted: let the threads already started end.
    std::lock_guard lock(s->mu);
    s->stopped = true;
    s->guards.clear();
  }
  runIo(*s->io[0]);
  for (auto& t : threads) t.join();
  {
    std::lock_guard lock(s->mu);
    s->serving = false;
  }
  s->cv.notify_all();
  return result;
}

void Server::Stop() {
  auto s = state_;
  std::shared_ptr<const ServeContext> ctx;
  {
    std::unique_lock lock(s->mu);
    if (s->stopped) {
      s->cv.wait(lock, [&] { return !s->serving; });
      return;
    }
    s->stopped = true;
    if (!s->serving) {
      boost::system::error_code ec;
      s->acceptor.close(ec);
      return;
    }
    ctx = s->ctx;
  }
  // Stop accepting, on the acceptor's own thread.
  std::promise<void> closed;
  asio::post(*s->io[0], [s, &closed] {
    boost::system::error_code ec;
    s->acceptor.close(ec);
    s->retry.cancel();
    closed.set_value();
  });
  closed.get_future().wait();
  // Break every connection and WebSocket and wait for them, and so for their handlers.
  s->tracker->stop();
  ctx->pool->shutdown();
  // The I/O threads end once the operations cancelled above have run.
  std::unique_lock lock(s->mu);
  s->guards.clear();
  s->cv.wait(lock, [&] { return !s->serving; });
}

}  // namespace orvex::http
