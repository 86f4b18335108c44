// How handlers answer: JSON values and records, errors, server-sent events, and the
// decoding of request bodies.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/json.h"
#include "http/http.h"

namespace orvex::api {

// Writes status and {"error":"<message>"} followed by a line feed.
void writeError(http::ResponseWriter& w, std::string_view message, int status);

// The one mapping of an error's kind to an answer's status.
int statusFor(ErrorKind kind);
// Writes the error's message with the status its kind maps to.
void writeError(http::ResponseWriter& w, const Error& err);

// Writes one JSON value followed by a line feed: map-shaped answers as json::Json (keys
// ascending), records through their field tables (keys in declaration order).
void writeJSON(http::ResponseWriter& w, const json::Json& value, int status = 200);
void writeJSON(http::ResponseWriter& w, const json::OJson& value, int status = 200);
// A map-shaped answer whose values may be records: keys ascending, each record's fields
// in declaration order (a json::Json would sort the records' keys too).
using Fields = std::map<std::string, json::OJson>;
void writeJSON(http::ResponseWriter& w, const Fields& fields, int status = 200);
template <rec::Described T>
void writeJSON(http::ResponseWriter& w, const T& record, int status = 200) {
  writeJSON(w, json::ToJson(record), status);
}
// A map-shaped answer whose values are JSON texts already encoded (a long list its owner
// keeps encoded between requests): keys ascending, each text written as it is.
using EncodedFields = std::map<std::string, std::string>;
void writeEncodedJSON(http::ResponseWriter& w, const EncodedFields& fields, int status = 200);

// The request body decoded into T; otherwise 400 with the decoder's text and nullopt.
template <class T>
std::optional<T> decodeBody(const http::Request& r, http::ResponseWriter& w) {
  auto v = json::Decode<T>(r.body());
  if (!v) {
    writeError(w, v.error().message(), 400);
    return std::nullopt;
  }
  return std::move(*v);
}

// Event-stream headers and status 200; called once before the first event.
void SetupSSEHeaders(http::ResponseWriter& w);

// Writes "data: <json>\n\n" events; a client that went away simply gets nothing more.
class SSEWriter {
 public:
  explicit SSEWriter(http::ResponseWriter& w) : w_(&w), flusher_(w.CanFlush()) {}
  void Write(const json::Json& event);
  // An event whose members are given in ascending order and whose values are records
  // (their fields stay in declaration order).
  void Write(const json::OJson& event);

 private:
  http::ResponseWriter* w_;
  bool flusher_;
};

// How runWatchingClient looks for a client that went away.
struct ClientWatch {
  std::chrono::milliseconds quiet{2000};  // answers sooner go out as usual
  std::chrono::milliseconds every{1000};  // then one probe per period
};

// Runs work (on a thread of its own) for a JSON answer of status 200 and requests work's
// stop once the client has gone away. A client is only seen to be gone when a write to it
// fails: when work has not returned after watch.quiet, the status and headers go out
// (Content-Type application/json) and a space, which JSON readers skip, is written every
// watch.every until a write fails or work returns. The answer is then written after those
// spaces. Returns once work has returned (rethrowing what it threw); only this thread
// touches the writer.
void runWatchingClient(http::ResponseWriter& w, const std::function<void(std::stop_token)>& work,
                       ClientWatch watch = {});

}  // namespace orvex::api
