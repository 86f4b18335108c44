// A raw-socket HTTP/1.1 client and a background server, for tests that need the bytes on the
// wire.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "http/http.h"

namespace orvex::testing {

struct RawResponse {
  bool ok = false;  // a complete response was read
  int status = 0;
  http::Headers headers;
  std::string body;
  std::vector<std::string> chunks;  // the chunks when the body was chunked
};

// One client connection to 127.0.0.1. Every read gives up after the receive time-out.
class RawConn {
 public:
  explicit RawConn(int port, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  ~RawConn();
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  bool Send(std::string_view data);
  // Sends "<method> <target> HTTP/1.1" with a local Host and the extra header lines.
  bool SendRequest(std::string_view method, std::string_view target,
                   const std::vector<std::string>& headers = {}, std::string_view body = {});

  // Reads the status line and headers.
  bool ReadHead(RawResponse& r);
  // Reads one chunk of a chunked body ("" at the last chunk). False on error.
  bool ReadChunk(std::string& chunk);
  // A whole response (head and body, by Content-Length, chunks or close).
  RawResponse ReadResponse(bool head_request = false);
  // True when the server closes the connection before the time-out (no more bytes).
  bool WaitClosed();
  void Close();

 private:
  bool fill();
  bool readLine(std::string& line);
  bool readN(std::size_t n, std::string& out);

  int fd_ = -1;
  std::string buf_;
};

// GET on a fresh connection.
RawResponse Get(int port, std::string_view target, const std::vector<std::string>& headers = {});

// A Server on an ephemeral port of 127.0.0.1, serving on a background thread.
class TestServer {
 public:
  explicit TestServer(http::Handler handler, http::ServerOptions options = {});
  ~TestServer();
  int port() const { return port_; }
  http::Server& server() { return server_; }

 private:
  http::Server server_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace orvex::testing
