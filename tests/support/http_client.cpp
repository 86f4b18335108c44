/*
 * Speaks HTTP/1.1 over a plain socket so that tests can send exact bytes and see how an answer was
 * framed. Received bytes collect in one buffer; the line and count readers take what they need
 * from its front and leave the rest for the next read, which lets several responses be read in
 * turn from one connection. Failures show as false or as a response whose ok is unset. The test
 * server here listens first and then serves on its own thread until destroyed.
 */
#include "support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace orvex::testing {

RawConn::RawConn(int port, std::chrono::milliseconds timeout) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  timeval tv{};
  // The time-out is split into seconds and microseconds: 1500 ms becomes 1 s and 500000 us.
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed connect resets the descriptor to -1, which is how connected() reports it.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Close();
}

RawConn::~RawConn() { Close(); }

void RawConn::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool RawConn::Send(std::string_view data) {
  while (!data.empty()) {
    // The kernel may take only part of the data, so the loop sends the remainder. MSG_NOSIGNAL
    // makes a closed peer an error return instead of a SIGPIPE that would end the test process.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool RawConn::SendRequest(std::string_view method, std::string_view target,
                          const std::vector<std::string>& headers, std::string_view body) {
  std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  bool has_host = false;
  // A caller's own Host line replaces the default; the match is on the exact spelling "Host:".
  for (const auto& h : headers) has_host = has_host || h.rfind("Host:", 0) == 0;
  if (!has_host) req += "Host: 127.0.0.1\r\n";
  for (const auto& h : headers) req += h + "\r\n";
  if (!body.empty()) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n";
  req += body;
  return Send(req);
}

bool RawConn::fill() {
  char tmp[65536];
  ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
  // Zero means the peer closed and a negative value an error or the time-out; callers see both as
  // no more data.
  if (n <= 0) return false;
  buf_.append(tmp, static_cast<std::size_t>(n));
  return true;
}

bool RawConn::readLine(std::string& line) {
  for (;;) {
    std::size_t eol = buf_.find("\r\n");
    if (eol != std::string::npos) {
      line = buf_.substr(0, eol);
      buf_.erase(0, eol + 2);
      return true;
    }
    if (!fill()) return false;
  }
}

bool RawConn::readN(std::size_t n, std::string& out) {
  while (buf_.size() < n)
    if (!fill()) return false;
  out = buf_.substr(0, n);
  buf_.erase(0, n);
  return true;
}

bool RawConn::ReadHead(RawResponse& r) {
  std::string line;
  if (!readLine(line)) return false;
  // "HTTP/1.1 200 OK"
  if (line.size() < 12 || line.rfind("HTTP/1.", 0) != 0) return false;
  // The code starts at offset 9, after "HTTP/1.1 "; the 12-character minimum covers that prefix
  // and three digits.
  r.status = std::atoi(line.c_str() + 9);
  for (;;) {
    if (!readLine(line)) return false;
    if (line.empty()) return true;
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) return false;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers.Add(line.substr(0, colon), value);
  }
}

bool RawConn::ReadChunk(std::string& chunk) {
  std::string line;
  if (!readLine(line)) return false;
  // Sizes are hexadecimal, so "1a" is 26 bytes, and parsing stops at a chunk extension's
  // semicolon. For the last chunk, size 0, the CRLF read below is the blank line that ends the
  // body.
  std::size_t size = std::strtoul(line.c_str(), nullptr, 16);
  if (!readN(size, chunk)) return false;
  std::string crlf;
  if (!readN(2, crlf) || crlf != "\r\n") return false;
  return true;
}

RawResponse RawConn::ReadResponse(bool head_request) {
  RawResponse r;
  if (!ReadHead(r)) return r;
  // These answers have no body whatever their headers say; waiting for the Content-Length of a
  // HEAD answer would run into the time-out.
  bool no_body = head_request || r.status == 204 || r.status == 304 || r.status / 100 == 1;
  if (no_body) {
    r.ok = true;
  } else if (r.headers.HasToken("Transfer-Encoding", "chunked")) {
    for (;;) {
      std::string chunk;
      if (!ReadChunk(chunk)) return r;
      if (chunk.empty()) break;
      r.chunks.push_back(chunk);
      r.body += chunk;
    }
    r.ok = true;
  } else if (r.headers.Has("Content-Length")) {
    r.ok = readN(std::stoull(r.headers.Get("Content-Length")), r.body);
  } else {
    // With neither framing header, the body runs until the connection closes.
    while (fill()) {
    }
    r.body.swap(buf_);
    r.ok = true;
  }
  return r;
}

bool RawConn::WaitClosed() {
  char tmp[4096];
  for (;;) {
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n == 0) return true;
    // A reset also counts as closed; a time-out gives another errno and so false.
    if (n < 0) return errno == ECONNRESET;
  }
}

RawResponse Get(int port, std::string_view target, const std::vector<std::string>& headers) {
  RawConn c(port);
  if (!c.SendRequest("GET", target, headers)) return {};
  return c.ReadResponse();
}

TestServer::TestServer(http::Handler handler, http::ServerOptions options) : server_(options) {
  auto port = server_.Listen("127.0.0.1", 0);
  if (!port) throw std::runtime_error(port.error().message());
  port_ = *port;
  thread_ = std::thread([this, h = std::move(handler)]() mutable {
    auto st = server_.Serve(std::move(h));
    (void)st;
  });
}

TestServer::~TestServer() {
  server_.Stop();
  thread_.join();
}

}  // namespace orvex::testing
