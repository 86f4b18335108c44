// Internal to the http module: what the listener, the connections and the WebSockets share.
// Only listener.cpp, connection.cpp and websocket.cpp include this (and so Boost.Asio and
// Boost.Beast); the public headers stay free of them.
#pragma once

#include <sys/socket.h>

#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "http/conn_writer.h"
#include "http/http.h"
#include "http/websocket.h"
#include "http/worker_pool.h"

namespace orvex::http::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using IoContext = asio::io_context;
using SteadyClock = std::chrono::steady_clock;
// Sockets and timers bound to one io_context's own executor: cheaper than the type-erased
// default, and every connection stays on the one I/O thread that runs its context.
using Socket = asio::basic_stream_socket<tcp, IoContext::executor_type>;
using Timer = asio::basic_waitable_timer<SteadyClock, asio::wait_traits<SteadyClock>,
                                         IoContext::executor_type>;
using BeastRequest = boost::beast::http::request<boost::beast::http::string_body>;

// The system's text for a socket error ("address already in use").
Error socketError(const boost::system::error_code& ec);
// "127.0.0.1:8080" / "[::1]:54321".
std::string endpointText(const tcp::endpoint& ep);

// The live connections and WebSockets of one server, so that Stop() can break them and
// wait for them (and so for their handlers) to end.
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
  // A connection or WebSocket begins or ends.
  void enter() {
    std::lock_guard lock(mu_);
    ++live_;
  }
  void leave() {
    std::lock_guard lock(mu_);
    if (--live_ == 0) cv_.notify_all();
  }
  void stop() {
    std::unique_lock lock(mu_);
    stopping_ = true;
    for (auto& [id, abort] : aborters_) abort();
    aborters_.clear();
    cv_.wait(lock, [&] { return live_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, std::function<void()>> aborters_;
  int live_ = 0;
  bool stopping_ = false;
};

// Counts one unit in a Tracker for as long as it lives.
class TrackedUnit {
 public:
  explicit TrackedUnit(std::shared_ptr<Tracker> tracker) : tracker_(std::move(tracker)) {
    tracker_->enter();
  }
  ~TrackedUnit() { tracker_->leave(); }
  TrackedUnit(const TrackedUnit&) = delete;
  TrackedUnit& operator=(const TrackedUnit&) = delete;

 private:
  std::shared_ptr<Tracker> tracker_;
};

// The sockets open in every server of the process (OpenConnections()).
std::atomic<std::size_t>& processOpenSockets();

// One open socket counted against ServerOptions::max_connections for as long as it lives;
// it passes from the connection to the WebSocket that takes the socket over.
class ConnSlot {
 public:
  explicit ConnSlot(std::shared_ptr<std::atomic<std::size_t>> open) : open_(std::move(open)) {
    ++*open_;
    ++processOpenSockets();
  }
  ~ConnSlot() {
    --*open_;
    --processOpenSockets();
  }
  ConnSlot(const ConnSlot&) = delete;
  ConnSlot& operator=(const ConnSlot&) = delete;

 private:
  std::shared_ptr<std::atomic<std::size_t>> open_;
};

// The connections waiting for a request head (new ones, idle ones between requests and the
// ones still sending a head), oldest first, so that a new connection past a cap can take
// the place of the one that has waited longest. A connection leaves the list before it
// closes its socket, and an eviction shuts the socket down under the same lock, so a
// descriptor is never touched once it may have been reused.
class WaitList {
 public:
  // A connection starts waiting; the key is for leave(). ungated: it has not passed the gate.
  std::uint64_t enter(int fd, bool ungated) {
    std::lock_guard lock(mu_);
    std::uint64_t key = ++next_;
    entries_.emplace(key, Entry{fd, ungated});
    return key;
  }
  // Safe to call for a key already evicted (or 0).
  void leave(std::uint64_t key) {
    if (key == 0) return;
    std::lock_guard lock(mu_);
    entries_.erase(key);
  }
  // Breaks the socket of the connection that has waited longest (among the ungated ones
  // only, when asked); it sees the end of its stream and closes. False when none waits.
  bool evictOldest(bool ungated_only) {
    std::lock_guard lock(mu_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (ungated_only && !it->second.ungated) continue;
      ::shutdown(it->second.fd, SHUT_RDWR);
      entries_.erase(it);
      return true;
    }
    return false;
  }

 private:
  struct Entry {
    int fd;
    bool ungated;
  };
  std::mutex mu_;
  std::uint64_t next_ = 0;
  std::map<std::uint64_t, Entry> entries_;  // keys grow, so the first waited longest
};

// What every connection of one Serve() call shares; read-only once serving.
struct ServeContext {
  ServerOptions options;
  std::shared_ptr<const Handler> handler;
  std::shared_ptr<Tracker> tracker;
  std::shared_ptr<WorkerPool> pool;
  // Sockets open (connections and WebSockets), and refused ones still being answered.
  std::shared_ptr<std::atomic<std::size_t>> open = std::make_shared<std::atomic<std::size_t>>(0);
  std::shared_ptr<std::atomic<std::size_t>> refusing =
      std::make_shared<std::atomic<std::size_t>>(0);
  // Connections that have not passed the gate yet.
  std::shared_ptr<std::atomic<std::size_t>> ungated = std::make_shared<std::atomic<std::size_t>>(0);
  // Connections draining the rest of a request after an early answer.
  std::shared_ptr<std::atomic<std::size_t>> lingering =
      std::make_shared<std::atomic<std::size_t>>(0);
  std::shared_ptr<WaitList> waiting = std::make_shared<WaitList>();
};

// One HTTP connection, driven by the I/O thread of its io_context until it closes or a
// WebSocket takes it over. Reading, parsing, the deadlines and the writes of quick answers
// happen there, without blocking. A handler that is not quick runs on a handler thread;
// while it does, the I/O thread leaves the connection alone (no read is pending and no
// deadline runs), and the handler thread writes the answer to the socket itself. The
// tracker's abort (a shutdown of the descriptor) is safe from any thread.
class Connection final : public Sink, public std::enable_shared_from_this<Connection> {
 public:
  // slot is null for a connection that is over the cap and only gets refused. trusted is
  // the peer check's answer; ungated is the place of a connection that must still pass the
  // gate (null when it need not).
  Connection(std::shared_ptr<IoContext> io, Socket socket, std::shared_ptr<const ServeContext> ctx,
             std::shared_ptr<ConnSlot> slot, bool trusted, std::shared_ptr<ConnSlot> ungated);
  ~Connection() override;

  // On the I/O thread: serves requests until the connection closes.
  void start();
  // On the I/O thread: answers 503 "too many connections" and closes.
  void refuse();

  // From the handler: inline, the bytes are queued for the I/O thread; on a handler thread
  // they are written at once, waiting for room as long as the peer keeps reading.
  bool writeAll(std::initializer_list<std::string_view> pieces) override;
  // Hands the socket to a WebSocket (from the handler).
  Result<std::shared_ptr<WebSocket>> upgrade(const UpgradeOptions& options);

 private:
  using Parser = boost::beast::http::request_parser<boost::beast::http::string_body>;
  enum class Phase { Idle, Header, Body, Handling, Writing, Lingering };
  // What follows a write of out_.
  enum class Then { NextRequest, Close, Linger, Drain, Parse };

  void newParser();
  void readMore();
  void onRead(const boost::system::error_code& ec, std::size_t n);
  void parse();
  bool onHeaderDone();
  bool buildHead();
  bool admitHead();
  void answerHead(int status, std::string_view message, std::string_view reason);
  void parseError(const boost::system::error_code& ec);
  void dispatch();
  void runInline(const Request& req);
  void runOnPool(const Request& req);
  void afterHandler(bool keep_alive, bool hijacked);
  void nextRequest();
  void sendPlain(int status, std::string_view reason, std::string_view body, Then then);
  void flushOut(Then then);
  void afterFlush(Then then);
  void lingerClose(std::size_t max_bytes, std::chrono::milliseconds max_time);
  void lingerRead();
  void startWaiting();
  void stopWaiting();
  SteadyClock::time_point headDeadline() const;
  void closeNow();
  void setDeadline(SteadyClock::time_point t);
  void armTimer(SteadyClock::time_point t);
  void onTimer(unsigned gen, const boost::system::error_code& ec);
  bool blockingWrite(std::initializer_list<std::string_view> pieces);

  // Fixed at construction. The context is declared first so that it outlives the socket
  // and the timer; the tracked unit ends after them, so Stop() never sees a socket still
  // registered once the count is zero.
  std::shared_ptr<IoContext> io_;
  std::shared_ptr<const ServeContext> ctx_;
  TrackedUnit unit_;
  Socket socket_;
  Timer timer_;
  int fd_ = -1;
  SteadyClock::time_point accepted_;

  // I/O thread only.
  std::uint64_t id_ = 0;
  std::string remote_;
  boost::beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  Phase phase_ = Phase::Header;
  SteadyClock::time_point header_start_;
  SteadyClock::time_point deadline_ = SteadyClock::time_point::max();
  SteadyClock::time_point timer_expiry_;
  unsigned timer_gen_ = 0;
  bool timer_armed_ = false;
  std::string out_;  // bytes to write
  std::size_t out_off_ = 0;
  std::size_t lingered_ = 0;
  std::size_t linger_limit_ = 0;
  bool closed_ = false;
  bool trusted_ = false;
  bool refusal_ = false;
  bool lingering_ = false;             // counted in ctx_->lingering
  std::uint64_t wait_key_ = 0;         // in ctx_->waiting while non-zero
  std::shared_ptr<ConnSlot> ungated_;  // held until a request passes the gate
  std::shared_ptr<Request> head_;      // the request being read, from its head on

  // The thread that runs the handler: the I/O thread for a quick one, else a handler thread
  // (the I/O thread hands the connection over and takes it back through the pool's queue
  // and a post, which order the accesses).
  std::shared_ptr<ConnSlot> slot_;
  bool inline_ = true;  // writeAll queues into out_
  BeastRequest message_;
  ConnWriter* writer_ = nullptr;
};

// Completes the handshake of req on the released socket fd and starts the WebSocket on io.
// fd is the WebSocket's from here on, whatever the outcome; so is slot.
Result<std::shared_ptr<WebSocket>> startWebSocket(std::shared_ptr<IoContext> io, int fd,
                                                  const tcp& protocol, const BeastRequest& req,
                                                  const UpgradeOptions& options,
                                                  std::shared_ptr<Tracker> tracker,
                                                  std::shared_ptr<ConnSlot> slot);

}  // namespace orvex::http::detail
