// Internal to the http module: what the listener, the connections and the WebSockets share.
// Only listener.cpp, connection.cpp and websocket.cpp include this (and so Boost.Asio and
// Boost.Beast); the public headers stay free of them.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "http/conn_writer.h"
#include "http/http.h"
#include "http/websocket.h"

namespace orvex::http::detail {

using tcp = boost::asio::ip::tcp;
using BeastRequest = boost::beast::http::request<boost::beast::http::string_body>;

// The system's text for a socket error ("address already in use").
Error socketError(const boost::system::error_code& ec);

// The threads and sockets of one server, so that Stop() can break them and wait.
class Tracker {
 public:
  // Registers a way to break a connection; called at once when the server is stopping.
  std::uint64_t add(std::function<void()> abort) {
    std::lock_guard lock(mu_);
    std::uint64_t id = ++next_id_;
    if (stopping_) {
      abort();
    } else {
      aborters_.emplace(id, std::move(abort));
    }
    return id;
  }
  // After remove() returns, the abort function is not running and will not run.
  void remove(std::uint64_t id) {
    std::lock_guard lock(mu_);
    aborters_.erase(id);
  }
  void threadStarted() {
    std::lock_guard lock(mu_);
    ++threads_;
  }
  void threadEnded() {
    std::lock_guard lock(mu_);
    if (--threads_ == 0) cv_.notify_all();
  }
  void stop() {
    std::unique_lock lock(mu_);
    stopping_ = true;
    for (auto& [id, abort] : aborters_) abort();
    aborters_.clear();
    cv_.wait(lock, [&] { return threads_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, std::function<void()>> aborters_;
  int threads_ = 0;
  bool stopping_ = false;
};

// What every connection of one Serve() call shares; read-only once serving.
struct ServeContext {
  ServerOptions options;
  std::shared_ptr<const Handler> handler;
  std::shared_ptr<Tracker> tracker;
};

// One HTTP connection, served on a thread of its own until it closes or is taken over by a
// WebSocket. Everything here runs on that thread, except the tracker's abort (a shutdown
// of the descriptor, which is safe from any thread).
class Connection final : public Sink {
 public:
  Connection(tcp::socket socket, std::shared_ptr<const ServeContext> ctx)
      : socket_(std::move(socket)), ctx_(std::move(ctx)) {}

  // Serves requests until the connection closes.
  void run();
  bool writeAll(std::initializer_list<std::string_view> pieces) override;
  // Hands the socket to a WebSocket (from the handler, during run()).
  Result<std::shared_ptr<WebSocket>> upgrade(const UpgradeOptions& options);

 private:
  void sendPlain(int status, std::string_view text);
  void lingerClose();
  void serve();

  tcp::socket socket_;
  std::shared_ptr<const ServeContext> ctx_;
  std::uint64_t id_ = 0;
  std::string remote_;
  bool trusted_ = false;
  // The request being handled, for upgrade(); null between requests.
  ConnWriter* writer_ = nullptr;
  const BeastRequest* request_ = nullptr;
  bool hijacked_ = false;
};

// Completes the handshake of req on the released socket fd and starts the WebSocket's own
// thread. fd is the WebSocket's from here on, whatever the outcome.
Result<std::shared_ptr<WebSocket>> startWebSocket(int fd, const tcp& protocol,
                                                  const BeastRequest& req,
                                                  const UpgradeOptions& options,
                                                  std::shared_ptr<Tracker> tracker);

}  // namespace orvex::http::detail
