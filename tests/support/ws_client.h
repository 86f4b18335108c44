// A blocking WebSocket client for tests. The networking library stays in ws_client.cpp, so
// the tests that use it compile without it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace orvex::testing {

// One connection to 127.0.0.1. A watchdog breaks the socket when the client is still alive
// after the given time, so that a server that hangs fails the test instead of hanging it.
class WSClient {
 public:
  explicit WSClient(std::chrono::seconds watchdog = std::chrono::seconds(60));
  ~WSClient();
  WSClient(const WSClient&) = delete;
  WSClient& operator=(const WSClient&) = delete;

  // Connects and completes the handshake for target, with an Origin header when origin is
  // not empty. False when either fails (error() says why).
  bool Connect(int port, std::string_view target = "/", std::string_view origin = "");
  // The status of the handshake's answer: 101 once connected, 403 for a refused origin, 0
  // when none came.
  int status() const;

  // Sends a text message.
  bool Send(std::string_view text);
  // The next message; nullopt once the connection has ended.
  std::optional<std::string> Read();
  // The last message read came as a text frame.
  bool gotText() const;

  // Why the last call failed ("" when it did not).
  const std::string& error() const;
  // The last read failed because the server closed the connection with a close frame; its
  // code and reason.
  bool closedByPeer() const;
  std::uint16_t closeCode() const;
  std::string closeReason() const;

  // The close handshake.
  void Close(std::uint16_t code = 1000);
  // Drops the connection without a close frame, like a browser that vanishes.
  void Vanish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvex::testing
