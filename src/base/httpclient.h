// HTTP client: one call per request, safe to use from any number of threads at once.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvex::httpclient {

struct Header {
  std::string name;
  std::string value;
};

// Response headers in the order received; names are matched without regard to case.
class Headers {
 public:
  void Add(std::string name, std::string value);
  // The first value of the header, or "" when absent.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::vector<Header>& All() const { return list_; }
  void Clear() { list_.clear(); }

 private:
  std::vector<Header> list_;
};

struct Response {
  int status = 0;
  Headers headers;
  std::string body;        // empty when the body was streamed through on_data
  bool truncated = false;  // the body was not read to its end (size cap or on_data stop)
  std::string url;         // the final URL after redirects
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;  // sent in this order; a "User-Agent" replaces the default
  std::string body;
  std::chrono::milliseconds timeout{0};          // whole exchange including the body; 0: none
  std::chrono::milliseconds connect_timeout{0};  // 0: the library's default
  bool follow_redirects = true;                  // at most 10 redirects
  // Body size cap (0: none). Beyond it reading stops; with truncate_body the first
  // max_body_bytes are kept and Response::truncated is set, otherwise the call fails.
  size_t max_body_bytes = 0;
  bool truncate_body = false;
  // Called once with status and headers before the first body bytes; false stops reading.
  std::function<bool(const Response&)> on_response;
  // Receives the body as it arrives instead of Response::body; false stops reading (the
  // call still succeeds, with truncated set).
  std::function<bool(std::string_view)> on_data;
  // Cancellation: the call ends at once with a "context canceled" error.
  std::stop_token stop;
  // Asked before every connection is opened (the first, each redirect's, each address tried)
  // with the address about to be connected to, after name resolution; an error refuses it:
  // nothing is sent there, and when no address was accepted the call fails with that error's
  // text. While set, no proxy is used, so that the address checked is the one reached.
  std::function<Status(const sockaddr* addr, socklen_t len)> check_address;
  // "host:port:address[,address...]" entries answered instead of name resolution, also for
  // redirects.
  std::vector<std::string> resolve;
};

// Do performs the request. Any HTTP status is a response; errors are transport failures,
// worded `Post "http://host/path": <reason>`. A time-out carries std::errc::timed_out, a
// cancellation std::errc::operation_canceled, an exceeded body cap std::errc::message_size,
// and connection failures the system's errno code (e.g. std::errc::connection_refused).
// A header name or value with CR, LF or NUL is refused (kInvalid) before anything is sent.
Result<Response> Do(const Request& req);

}  // namespace orvex::httpclient
