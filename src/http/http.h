// The HTTP transport: request and response types, the router and the listener.
// Handlers are plain synchronous functions; they never see the networking library.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace orvex::http {

namespace detail {
class Connection;
}

// Header fields, looked up without regard to case. Names are stored in canonical form
// ("content-type" becomes "Content-Type"); several fields may share a name.
class Headers {
 public:
  using Entry = std::pair<std::string, std::string>;

  // The first value of the field, or "" when absent.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // True when a comma-separated field (Connection, Accept-Encoding...) lists token.
  bool HasToken(std::string_view name, std::string_view token) const;

  const std::vector<Entry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }
  void clear() { entries_.clear(); }

 private:
  std::vector<Entry> entries_;
};

// "content-type" -> "Content-Type".
std::string CanonicalHeaderKey(std::string_view name);

// One request as the handler sees it.
class Request {
 public:
  Request() = default;
  // target is the request target as sent: path and optional query ("/api/x?a=1").
  Request(std::string method, std::string target, std::string body = {});

  const std::string& method() const { return method_; }
  const std::string& target() const { return target_; }
  // The decoded path without the query.
  const std::string& path() const { return path_; }
  const std::string& raw_query() const { return raw_query_; }
  // The first value of a query parameter ("" when absent).
  std::string Query(std::string_view key) const;
  std::vector<std::string> QueryValues(std::string_view key) const;
  bool HasQuery(std::string_view key) const;

  const Headers& headers() const { return headers_; }
  Headers& headers() { return headers_; }
  std::string Header(std::string_view name) const { return headers_.Get(name); }
  std::string host() const { return headers_.Get("Host"); }

  const std::string& body() const { return body_; }
  void set_body(std::string body) { body_ = std::move(body); }
  // "127.0.0.1:54321".
  const std::string& remote_addr() const { return remote_addr_; }
  void set_remote_addr(std::string addr) { remote_addr_ = std::move(addr); }
  // This side's end of the connection, "127.0.0.1:8080" ("" outside a live connection).
  const std::string& local_addr() const { return local_addr_; }
  void set_local_addr(std::string addr) { local_addr_ = std::move(addr); }
  // Replaces the decoded path (the target and query stay as they were).
  void set_path(std::string path) { path_ = std::move(path); }
  // HTTP/1.<minor>.
  int proto_minor() const { return proto_minor_; }
  void set_proto_minor(int minor) { proto_minor_ = minor; }
  // True when the server's peer check vouched for the connection this request came on
  // (always false when no check is installed).
  bool trusted_peer() const { return trusted_peer_; }
  void set_trusted_peer(bool trusted) { trusted_peer_ = trusted; }

 private:
  std::string method_;
  std::string target_;
  std::string path_;
  std::string raw_query_;
  std::vector<std::pair<std::string, std::string>> query_;
  Headers headers_;
  std::string body_;
  std::string remote_addr_;
  std::string local_addr_;
  int proto_minor_ = 1;
  bool trusted_peer_ = false;
};

// Where a handler writes its answer.
//
// The status and headers go out with the first flush, or when the handler returns. Until
// then the body is buffered and sent with a Content-Length. After Flush() the response
// streams (chunked), which is how server-sent events work. A write to a client that went
// away returns false; the handler may keep going.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The headers to send; changes after WriteHeader have no effect.
  virtual Headers& Header() = 0;
  void SetHeader(std::string_view name, std::string_view value) { Header().Set(name, value); }
  void AddHeader(std::string_view name, std::string_view value) { Header().Add(name, value); }
  // Sets the status; only the first call counts. Write without it means 200.
  virtual void WriteHeader(int status) = 0;
  virtual bool Write(std::string_view data) = 0;
  // Sends everything written so far; from then on the response streams.
  virtual bool Flush() = 0;
  virtual bool CanFlush() const = 0;
  // The status given so far (0 before WriteHeader or Write).
  virtual int StatusCode() const = 0;
  // Drops the status, headers and body not yet sent. False when part of the response has
  // already gone out.
  virtual bool Reset() = 0;

  // The connection behind a live response (used by Upgrade); null elsewhere.
  virtual detail::Connection* connection() { return nullptr; }
};

using Handler = std::function<void(const Request&, ResponseWriter&)>;

// Writes an error answer in the application's format. The transport calls it for the errors
// it answers itself (a handler that threw, a Host that is not local); a null one means
// PlainError.
using ErrorWriter = std::function<void(ResponseWriter& w, std::string_view message, int status)>;

// A ResponseWriter that records the answer in memory, for handler tests. Safe to read
// from another thread while the handler writes.
class ResponseRecorder : public ResponseWriter {
 public:
  ResponseRecorder() = default;
  ResponseRecorder(const ResponseRecorder& other);
  ResponseRecorder& operator=(const ResponseRecorder& other);

  Headers& Header() override { return header_; }
  void WriteHeader(int status) override;
  bool Write(std::string_view data) override;
  bool Flush() override;
  bool CanFlush() const override { return true; }
  int StatusCode() const override;
  bool Reset() override;

  // The status sent (200 when the handler wrote without one).
  int status() const;
  // The headers as they were when the status was written.
  Headers headers() const;
  std::string body() const;
  int flushes() const;

 private:
  mutable std::mutex mu_;
  Headers header_;
  Headers sent_;
  int status_ = 0;
  std::string body_;
  int flushes_ = 0;
};

// Calls handler; an exception that escapes becomes a 500 "internal error: <what>" written by
// error. Returns false when the exception came after part of the answer had gone out (the
// response is then broken and the connection must be dropped).
bool CallHandler(const Handler& handler, const Request& req, ResponseWriter& w,
                 const ErrorWriter& error = nullptr);

// A plain-text answer: "text/plain; charset=utf-8", the status and text + "\n".
void PlainError(ResponseWriter& w, std::string_view text, int status);
// Text made safe inside HTML elements and quoted attributes.
std::string HTMLEscape(std::string_view s);
// 404 "404 page not found".
void NotFound(ResponseWriter& w);
// 301/302... with a Location header and a short HTML body for GET.
void Redirect(const Request& req, ResponseWriter& w, std::string_view location, int status);

// "Not Found" for 404; "" for unknown codes.
std::string_view StatusText(int status);

// IMF-fixdate, as used by Date and Last-Modified: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string FormatHTTPDate(std::chrono::system_clock::time_point t);
bool ParseHTTPDate(std::string_view text, std::chrono::system_clock::time_point& out);

// Host header check: true when the host names 127.0.0.1, localhost or [::1] (in any case),
// with or without a port.
bool IsLocalHost(std::string_view host);
// Origin check: true for http or https origins whose host is exactly 127.0.0.1, localhost
// or [::1] (any port). False for an empty origin.
bool IsLocalOrigin(std::string_view origin);
// True when origin is the one of a page this server served on port: http://127.0.0.1:<port>,
// http://localhost:<port> or http://[::1]:<port>. Pages on the machine's other ports are
// other programs' (any of them can be opened in the user's browser), so they are not ours.
bool IsServerOrigin(std::string_view origin, int port);
// True when origin is one of listed, compared without regard to case and to a trailing "/"
// in the listed text.
bool OriginListed(std::string_view origin, const std::vector<std::string>& listed);

// Routes by path: "/api/info" matches only itself; a pattern ending in "/" matches every
// path below it. The longest matching pattern wins; no match gives 404. Register all
// patterns before serving; matching is then safe from any thread.
class Router {
 public:
  // False (and no change) when the pattern is empty, does not start with "/" or is taken.
  bool Handle(std::string pattern, Handler handler);
  // The handler for a path and the pattern it matched; null when none.
  const Handler* Match(std::string_view path, std::string* pattern = nullptr) const;
  // Dispatches: unclean paths and subtree roots without their slash are redirected.
  void ServeHTTP(const Request& req, ResponseWriter& w) const;
  // The patterns in registration order.
  std::vector<std::string> Patterns() const;
  // A handler that dispatches through this router (which must outlive it).
  Handler AsHandler() const;

 private:
  struct Route {
    std::string pattern;
    Handler handler;
  };
  std::vector<Route> routes_;
};

// The two ends of an accepted TCP connection, as "127.0.0.1:8080" / "[::1]:54321".
struct PeerInfo {
  std::string local_addr;
  std::string remote_addr;
};

struct ServerOptions {
  // Refuse (403) requests whose Host does not name the local machine.
  bool check_host = true;
  // Larger request bodies get 413.
  std::size_t max_body_bytes = 64u << 20;
  std::size_t max_header_bytes = 1u << 20;
  // The body of the errors the transport answers itself; null: plain text.
  ErrorWriter error_writer;
  // Asked once per connection as it is accepted; the answer is given to
  // every request of that connection as Request::trusted_peer(). Null: never trusted.
  // It runs on the accepting thread, so it must answer at once (a kernel lookup, not a
  // network call).
  std::function<bool(const PeerInfo&)> peer_check;

  // The gate, asked about every request as soon as its head has come and before any of its
  // body is read: true lets the request go on; false means admit has written the answer
  // (a refusal, a redirect), which is sent with "Connection: close" before the connection
  // closes, the body unread. Runs on an I/O thread with a Request that has no body, so it
  // must answer from memory. Null: every request goes on.
  std::function<bool(const Request& head, ResponseWriter& w)> admit;
  // Told of each request the transport refuses itself (a Host that is not local, two Host
  // fields), with the status and a short reason. Runs on an I/O thread: it must not block.
  std::function<void(const Request& head, int status, std::string_view reason)> refused;

  // Marks the requests whose handler answers from memory at once: those run on the I/O
  // thread that read them, the others on a handler thread of their own. A quick handler
  // must never block (no disk beyond a glance, no processes, no outside calls, no
  // streaming). Null: every handler runs on a handler thread.
  std::function<bool(const Request&)> quick;

  // Deadlines. A connection is closed when its request headers have not all come within
  // header_timeout (counted from the connection, or from the first byte of a later
  // request), when a request body or a response stalls for body_timeout or write_timeout
  // with no byte moving, or when it waits idle between requests for idle_timeout.
  // WebSockets keep their own rules.
  std::chrono::milliseconds header_timeout = std::chrono::seconds(10);
  std::chrono::milliseconds body_timeout = std::chrono::seconds(10);
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(60);
  std::chrono::milliseconds write_timeout = std::chrono::seconds(60);

  // Open connections (WebSockets included). A new connection past the cap takes the place
  // of the one that has waited longest for a request head (never one with a request under
  // way, nor a WebSocket), so that a crowd of idle or half-open sockets cannot lock the
  // user out; only when every connection is busy is it answered 503 "too many
  // connections" and closed.
  std::size_t max_connections = 1024;
  // With a gate (admit), connections whose peer the peer check did not vouch for and that
  // have not yet had a request admitted count against a cap of their own, with the same
  // rule past it, and must bring their first request head within gate_timeout.
  std::size_t max_ungated = 64;
  std::chrono::milliseconds gate_timeout = std::chrono::seconds(5);
  // Threads that drive the sockets; 0: one per core, at most 4.
  unsigned io_threads = 0;
  // Handler threads at most (past it a request waits for a free one); idle ones leave
  // after handler_idle.
  std::size_t max_handler_threads = 1024;
  std::chrono::milliseconds handler_idle = std::chrono::seconds(30);
};

// The listener. Sockets are served asynchronously by a few I/O threads, so an idle or slow
// connection costs no thread. A quick handler (ServerOptions::quick) runs on the I/O
// thread; any other runs on a handler thread, so it may block for as long as it needs
// without holding up any other request.
class Server {
 public:
  explicit Server(ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds host:port (port 0: the system chooses) and returns the bound port. The error
  // text is the system's reason ("address already in use"); callers add "bind <addr>: ".
  Result<int> Listen(std::string_view host, int port);
  // Serves connections until Stop(). Call once, after Listen.
  Status Serve(Handler handler);
  // Stops accepting, breaks every open connection and WebSocket, waits for the running
  // handlers to return, and then for Serve() to end. Safe from any thread but the server's
  // own (its I/O and handler threads).
  void Stop();

  struct State;  // opaque

 private:
  std::shared_ptr<State> state_;
};

// Sockets open now (connections and WebSockets, not those being refused) in every Server
// of this process.
std::size_t OpenConnections();

}  // namespace orvex::http
