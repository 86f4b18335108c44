/*
 * Wraps a synchronous Beast WebSocket stream: Connect opens the socket and does the handshake,
 * then Send and Read block on the calling thread. A second thread, started by Connect, shuts the
 * socket down when the time limit passes, which makes a blocked call return with an error. The
 * calls leave their outcome in the shared Impl, where the accessors read it.
 */
#include "support/ws_client.h"

#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace orvex::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

struct WSClient::Impl {
  explicit Impl(std::chrono::seconds limit) : watchdog(limit) {}

  bool fail(const beast::error_code& ec) {
    error = ec.message();
    return false;
  }

  std::chrono::seconds watchdog;
  asio::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};
  int status = 0;
  bool text = false;
  bool closed = false;
  std::string error;
  // The watchdog's.
  std::thread dog;
  // Guards done, which the destructor sets and the watchdog thread waits for.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

WSClient::WSClient(std::chrono::seconds watchdog) : impl_(std::make_unique<Impl>(watchdog)) {}

WSClient::~WSClient() {
  {
    // Setting done under the lock means the watchdog cannot miss it between testing the flag and
    // going to sleep.
    std::lock_guard lock(impl_->mu);
    impl_->done = true;
  }
  impl_->cv.notify_all();
  // The thread holds a reference to Impl, so it must end before impl_ is freed. It was never
  // started if the TCP connection failed.
  if (impl_->dog.joinable()) impl_->dog.join();
}

bool WSClient::Connect(int port, std::string_view target, std::string_view origin) {
  Impl& c = *impl_;
  beast::error_code ec;
  c.ws.next_layer().connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), ec);
  if (ec) return c.fail(ec);
  int fd = c.ws.next_layer().native_handle();
  // The limit runs once from here and covers the handshake and everything after it, not each call
  // separately.
  c.dog = std::thread([&c, fd] {
    std::unique_lock lock(c.mu);
    if (!c.cv.wait_for(lock, c.watchdog, [&] { return c.done; })) ::shutdown(fd, SHUT_RDWR);
  });
  if (!origin.empty()) {
    c.ws.set_option(websocket::stream_base::decorator(
        [o = std::string(origin)](websocket::request_type& req) {
          req.set(beast::http::field::origin, o);
        }));
  }
  // Accepts messages of up to 64 MiB (64 * 2^20 bytes); a larger one makes Read fail.
  c.ws.read_message_max(64u << 20);
  websocket::response_type res;
  c.ws.handshake(res, "127.0.0.1:" + std::to_string(port), std::string(target), ec);
  // Taken before the error check, because a refused upgrade sets ec although the server did
  // answer, for example with 403.
  c.status = static_cast<int>(res.result_int());
  if (ec) return c.fail(ec);
  c.error.clear();
  return true;
}

int WSClient::status() const { return impl_->status; }

bool WSClient::Send(std::string_view text) {
  beast::error_code ec;
  impl_->ws.text(true);
  impl_->ws.write(asio::buffer(text.data(), text.size()), ec);
  if (ec) return impl_->fail(ec);
  impl_->error.clear();
  return true;
}

std::optional<std::string> WSClient::Read() {
  Impl& c = *impl_;
  beast::flat_buffer buf;
  beast::error_code ec;
  c.ws.read(buf, ec);
  // True only for a close frame. A dropped connection or a watchdog shutdown also ends Read, but
  // leaves this false.
  c.closed = ec == websocket::error::closed;
  if (ec) {
    c.fail(ec);
    return std::nullopt;
  }
  c.error.clear();
  c.text = c.ws.got_text();
  return beast::buffers_to_string(buf.data());
}

bool WSClient::gotText() const { return impl_->text; }
const std::string& WSClient::error() const { return impl_->error; }
bool WSClient::closedByPeer() const { return impl_->closed; }
std::uint16_t WSClient::closeCode() const { return impl_->ws.reason().code; }
std::string WSClient::closeReason() const { return impl_->ws.reason().reason.c_str(); }

void WSClient::Close(std::uint16_t code) {
  beast::error_code ec;
  impl_->ws.close(static_cast<websocket::close_code>(code), ec);
}

void WSClient::Vanish() {
  beast::error_code ec;
  impl_->ws.next_layer().close(ec);
}

}  // namespace orvex::testing
