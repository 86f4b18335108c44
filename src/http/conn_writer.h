// Internal to the http module: the response writer of a live connection, kept apart from
// the socket code so that its framing rules compile (and can be read) without Boost.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "http/http.h"

namespace orvex::http::detail {

// Splits a request target into its decoded path and raw query. False when the target
// is not origin-form ("/...") or its path holds a bad escape.
bool splitTarget(std::string_view target, std::string& path, std::string& raw_query);

// Where a connection's response bytes go.
class Sink {
 public:
  virtual ~Sink() = default;
  // Writes the pieces in order; false when the peer is gone.
  virtual bool writeAll(std::initializer_list<std::string_view> pieces) = 0;
};

// Statuses that never carry a body (1xx, 204, 304).
bool bodyAllowed(int status);

class ConnWriter final : public ResponseWriter {
 public:
  // Bodies larger than this start streaming before the handler returns.
  static constexpr std::size_t kBufferLimit = 1u << 20;

  ConnWriter(Sink& sink, const Request& req, Connection* conn);

  Headers& Header() override { return header_; }
  void WriteHeader(int status) override;
  bool Write(std::string_view data) override;
  bool Flush() override;
  bool CanFlush() const override { return !hijacked_; }
  int StatusCode() const override { return status_; }
  bool Reset() override;
  Connection* connection() override { return conn_; }

  // Sends what is left once the handler has returned. True when the connection can carry
  // another request.
  bool finish();
  // The response cannot be completed (e.g. the handler failed mid-stream): the connection
  // must be dropped without ending the body.
  void abort() {
    keep_alive_ = false;
    aborted_ = true;
  }
  bool headersSent() const { return head_sent_; }
  void markHijacked() { hijacked_ = true; }
  bool hijacked() const { return hijacked_; }

 private:
  std::string buildHead(std::string_view content_length);
  void startStreaming();
  bool sendBody(std::string_view data);

  Sink& sink_;
  Connection* conn_;
  bool head_request_;
  int proto_minor_;
  bool keep_alive_;
  Headers header_;
  Headers sent_;
  int status_ = 0;
  std::string buf_;
  bool head_sent_ = false;
  bool streaming_ = false;
  bool chunked_ = false;
  bool has_length_ = false;
  std::uint64_t declared_length_ = 0;
  std::uint64_t written_ = 0;
  bool broken_ = false;
  bool hijacked_ = false;
  bool aborted_ = false;
};

}  // namespace orvex::http::detail
