// JSON-RPC 2.0 with a server that runs as our child and speaks on its standard streams:
// the framing of messages on the pipe (lines for MCP, Content-Length headers for LSP), and
// a session that sends requests and notifications and hands each answer to its caller.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "base/child.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/json.h"

namespace orvex::jsonrpc {

using Clock = std::chrono::steady_clock;

// Why a session call failed, for callers that word the failure themselves: Is(err, code).
enum class Errc {
  kTimedOut = 1,  // the deadline passed first
  kCancelled,     // the stop was requested
  kClosed,        // the server closed its output
  kInputClosed,   // the server's input cannot be written any more
  kBadMessage,    // what the server wrote is not a JSON-RPC message
  kTooLarge,      // a message or the whole output is over its cap
  kRemote,        // the server answered with an error
};
std::error_code MakeErrorCode(Errc e);
// Whether err or a cause of it failed for that reason (found by argument lookup).
inline bool Is(const Error& err, Errc e) { return orvex::Is(err, MakeErrorCode(e)); }
using orvex::Is;

// The start of a text a server wrote, for an error text: its first n bytes made valid
// UTF-8, "..." when cut, quoted.
std::string Excerpt(std::string_view s, size_t n = 160);

// How messages are cut out of the bytes the server writes and written for it. Frame may be
// called from several threads at once; Feed, Next and Decode by one thread at a time.
class Framer {
 public:
  virtual ~Framer() = default;
  // The bytes that carry one message body.
  virtual std::string Frame(std::string_view body) const = 0;
  virtual void Feed(std::string_view bytes) = 0;
  // true and the body when a whole message is buffered; false when more bytes are needed.
  // An error (of code kTooLarge or kBadMessage) is final.
  virtual Result<bool> Next(std::string& body) = 0;
  // The message in a body: a JSON object, else an error of code kBadMessage.
  virtual Result<json::Json> Decode(std::string_view body) const = 0;
};

// One message a line (MCP's stdio): blank lines are skipped, a line longer than maxLine is
// "server message longer than <maxLine> bytes", and what is not a JSON object is "server
// wrote something that is not a JSON-RPC message: <the start of it, quoted>".
class LineFramer final : public Framer {
 public:
  explicit LineFramer(size_t maxLine) : maxLine_(maxLine) {}
  std::string Frame(std::string_view body) const override;
  void Feed(std::string_view bytes) override { buf_.append(bytes); }
  Result<bool> Next(std::string& body) override;
  Result<json::Json> Decode(std::string_view body) const override;

 private:
  size_t maxLine_;
  std::string buf_;     // lines before head_ are taken
  size_t head_ = 0;     // the start of the first line not taken
  size_t scanned_ = 0;  // no line feed in [head_, scanned_)
};

// "Content-Length: N" headers, a blank line, then N bytes (LSP's base protocol). Errors:
// "header larger than 8 KiB", "malformed header line", "message without Content-Length",
// "bad Content-Length <value quoted>", "message larger than 4 MiB", and for a body that is
// not a JSON object "invalid JSON from the server: <reason>".
class ContentLengthFramer final : public Framer {
 public:
  static constexpr size_t kMaxHeader = 8 << 10;
  static constexpr size_t kMaxBody = 4 << 20;

  std::string Frame(std::string_view body) const override;
  void Feed(std::string_view bytes) override { buf_.append(bytes); }
  Result<bool> Next(std::string& body) override;
  Result<json::Json> Decode(std::string_view body) const override;
  size_t Buffered() const { return buf_.size(); }

 private:
  std::string buf_;
  size_t bodyLen_ = 0;
  bool inBody_ = false;
};

// The text of an error answer's "error" member: its message ("error" when it has none) and
// " (code N)" when it has a code.
std::string ErrorText(const json::Json& error);

struct SessionOptions {
  std::unique_ptr<Framer> framer;
  // The most the server may write to its output in all; 0: no cap. Past it the session
  // fails with "server wrote more than <maxTotal> bytes".
  size_t maxTotal = 0;
  // Called on the session's reader thread for each notification of the server's.
  std::function<void(const std::string& method, const json::Json& params)> onNotification;
};

// Each call may bring its own deadline and stop, on top of the session's (the child's).
struct CallOptions {
  std::optional<Clock::time_point> deadline{};
  std::stop_token stop{};
  // Receives the request's id, so that a caller whose wait ended early can tell the server
  // which request it gave up on.
  int64_t* id = nullptr;
};

// A session with one server over its stdin and stdout. A reader thread of its own reads
// (and keeps the child's stderr tail), writes what is queued, answers the server's own
// requests ("ping" with an empty result, any other with "Method not found"), and hands each
// answer to the call that waits for its id, so that calls may come from several threads at
// once. The child's deadline and stop end the session: every call waiting then fails
// ("timed out", "cancelled"), as every call does once the session has failed (the output
// closed, a bad message, a cap passed). The output is read from the first message sent on.
// Destroying the session ends the reader, then the child (its group killed, reaped).
class Session {
 public:
  // The child must have been started with stdin_pipe and a stdout capture (Separate for
  // the stderr tail); the session takes over its stdin and stdout.
  static Result<std::unique_ptr<Session>> Start(std::unique_ptr<process::Child> child,
                                                SessionOptions opts);
  // Starts the server and a session with it: the child with stdin and stdout piped, stderr
  // kept as its tail, and every process it starts tracked and killed with it.
  static Result<std::unique_ptr<Session>> Launch(process::ChildOptions child, SessionOptions opts);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Sends a request and waits for its answer: the whole answer message, with "result" or
  // "error". Params null: none sent.
  Result<json::Json> Request(const std::string& method, json::Json params = nullptr,
                             const CallOptions& call = {});
  // The "result" of the answer; an error answer is an error of code kRemote with its
  // ErrorText, an answer without a result one of code kBadMessage.
  Result<json::Json> Call(const std::string& method, json::Json params = nullptr,
                          const CallOptions& call = {});
  // Queues a notification; an error only once the server's input is known to be closed.
  Status Notify(const std::string& method, json::Json params = nullptr);
  // Closes the server's input once what is queued before has been written.
  void CloseInput();

  // The error that ended the session; none while it runs.
  std::optional<Error> Failure() const;
  process::Child& Process() { return *child_; }

 private:
  struct pending {
    std::optional<json::Json> answer;
    std::optional<Error> error;
  };
  struct outgoing {
    std::string bytes;
    std::optional<int64_t> id;  // the request waiting on these bytes
    bool closeAfter = false;    // then close the input
  };
  Session() = default;
  void run();
  // Under mu_.
  void enqueueLocked(outgoing msg);
  void failLocked(Error err);
  // On the reader thread, under mu_: what waits to be written fails with err.
  void failInputLocked(const Error& err);
  void wake();
  // On the reader thread: writes what the input takes now.
  void writeSome();
  // On the reader thread: hands an answer to its call, answers a request, passes a
  // notification on.
  void dispatch(const json::Json& msg);

  // Set at the start, then read-only.
  std::unique_ptr<process::Child> child_;
  SessionOptions opts_;
  process::Fd wake_;  // an eventfd: something is queued, or the session ends

  std::atomic<int64_t> nextId_{1};

  // The reader thread's own.
  process::Fd in_, out_;
  std::optional<outgoing> current_;  // being written
  size_t sent_ = 0;                  // of current_
  bool wrote_ = false;               // a whole message has been written
  size_t total_ = 0;                 // bytes read from the output

  mutable std::mutex mu_;  // guards everything below
  std::condition_variable_any cv_;
  std::deque<outgoing> queue_;
  std::map<int64_t, pending> pending_;
  std::optional<Error> failure_;     // the session has ended
  std::optional<Error> inputError_;  // the input has closed
  bool stopping_ = false;

  std::thread reader_;
};

// Servers started only to be probed (MCP servers and language servers alike) share one cap.
inline constexpr size_t kMaxProbes = 4;
process::Limiter& ProbeSlots();
// The refusal past the cap: "too many probes running (limit 4)".
std::string ProbeLimitText(size_t cap = kMaxProbes);

}  // namespace orvex::jsonrpc
