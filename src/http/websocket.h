// WebSocket connections taken over from an HTTP handler.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "http/http.h"

namespace orvex::http {

// Close codes.
inline constexpr std::uint16_t kCloseNormal = 1000;
inline constexpr std::uint16_t kCloseGoingAway = 1001;
inline constexpr std::uint16_t kCloseProtocolError = 1002;
inline constexpr std::uint16_t kClosePolicyViolation = 1008;
inline constexpr std::uint16_t kCloseTooBig = 1009;
inline constexpr std::uint16_t kCloseInternalError = 1011;

// Origin policies for UpgradeOptions::check_origin.
// Same host: no Origin, or an Origin whose host:port equals the request's Host.
bool SameOriginPolicy(const Request& req);
// Local origins (IsLocalOrigin); a request without Origin (not a browser) passes too.
bool LocalOriginPolicy(const Request& req);
// Any origin.
bool AnyOriginPolicy(const Request& req);

struct UpgradeOptions {
  // Decides whether the request's Origin is acceptable; refused requests get 403 and no
  // upgrade. Null means SameOriginPolicy.
  std::function<bool(const Request&)> check_origin;
  // Larger incoming messages close the socket with kCloseTooBig.
  std::size_t max_message_size = 1u << 20;
  // When non-zero, the first read deadline is set to now + read_timeout.
  std::chrono::milliseconds read_timeout{0};
  // Send() from a thread other than the socket's blocks while more than this many bytes
  // are queued.
  std::size_t send_queue_limit = 4u << 20;
};

class SocketExecutor;

// A server-side WebSocket: messages, close, read deadlines and back-pressure. All socket
// operations run on one executor: the I/O thread that served the connection, which other
// sockets share (an idle WebSocket costs no thread); other threads only hand it messages.
// Text frames are sent. Pings from the peer are answered while a read is waiting.
//
// Reading is for one thread at a time. Send, Close and the rest are safe from any thread.
// Dropping the last handle closes the connection.
class WebSocket {
 public:
  class Impl;
  explicit WebSocket(std::shared_ptr<Impl> impl);
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // Waits for the next message (text or binary). False when the connection closed, the
  // read deadline passed, a message exceeded the limit or another read is running.
  // Must not be called on the socket's executor.
  bool Read(std::string& message);
  // Reads the next message on the executor and hands it to cb there; cb(false, "") when the
  // read fails as Read would. Counts as the running read until cb is called, so cb may start
  // the next one. False (and cb is not called) when closed or another read is running.
  bool AsyncRead(std::function<void(bool ok, std::string message)> cb);

  // Queues a text message. From another thread it blocks while the queue holds more than
  // the limit (back-pressure); on the executor it never blocks. False when closed.
  bool Send(std::string message);
  // Bytes queued and not yet written.
  std::size_t QueuedBytes() const;
  // Runs fn on the executor once the send queue is empty (at once when it already is).
  // Dropped when the connection closes first.
  void WhenDrained(std::function<void()> fn);

  // Sends a close frame after the messages already queued, then shuts the connection.
  void Close(std::uint16_t code = kCloseNormal, std::string reason = {});

  void SetReadLimit(std::size_t bytes);
  // A read still waiting at the deadline fails and the connection is dropped.
  void SetReadDeadline(std::chrono::steady_clock::time_point deadline);
  void ClearReadDeadline();

  // The socket's executor, for waiting on descriptors of one's own beside the socket.
  SocketExecutor Executor() const;

  bool IsOpen() const;
  // Blocks until the connection is closed.
  void Wait();
  // Why the connection ended ("" while open).
  std::string CloseReason() const;

 private:
  std::shared_ptr<Impl> impl_;
};

// A handle on a WebSocket's executor, so that work of one's own runs on the socket's thread
// (the terminal relay writes a keystroke and sends its echo there, without a hop between
// threads). Copies are cheap and share the one executor; a default handle has none. Every
// call is safe from any thread. Once the connection has closed a call returns false and
// never calls back; a wait already under way gets its failure callback instead.
class SocketExecutor {
 public:
  SocketExecutor() = default;

  // Runs fn on the executor.
  bool Post(std::function<void()> fn) const;
  // Waits on the executor until fd is readable, then calls cb(true) there; cb(false) when
  // the connection closes first. fd stays the caller's: it is neither duplicated nor
  // closed. It stays registered with the executor between waits, so it must stay open (its
  // number not reused for another file) until the connection has closed.
  bool WaitReadable(int fd, std::function<void(bool ok)> cb) const;
  // The same for fd becoming writable.
  bool WaitWritable(int fd, std::function<void(bool ok)> cb) const;
  // Reads at most len bytes from fd into buf on the executor, as soon as there are some,
  // then calls cb(0, n) there: n > 0 bytes read, n == 0 the end of the file. cb(errno, 0)
  // when the read fails, cb(ECANCELED, 0) when the connection closes first. buf must stay
  // valid until cb is called. A read that finds bytes waiting costs no trip through the
  // poller; fd is registered as for WaitReadable and stays the caller's. cb is never
  // called inside this call, not even when it is made on the executor.
  bool ReadSome(int fd, char* buf, std::size_t len,
                std::function<void(int err, std::size_t n)> cb) const;
  // True on the executor's thread (the I/O thread the socket shares with others).
  bool InExecutor() const;

 private:
  friend class WebSocket;
  explicit SocketExecutor(std::shared_ptr<WebSocket::Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<WebSocket::Impl> impl_;
};

// Takes the connection over as a WebSocket after the checks: a request that is not a
// WebSocket handshake gets 400, a refused origin 403 (both already answered when the error
// returns). On success the 101 answer has been sent and the handler owns the socket.
Result<std::shared_ptr<WebSocket>> Upgrade(const Request& req, ResponseWriter& w,
                                           const UpgradeOptions& options = {});

}  // namespace orvex::http
