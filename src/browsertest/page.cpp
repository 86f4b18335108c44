// The page's WebSocket: greeting, then replies, console lines, navigations and pings.
#include <condition_variable>
#include <functional>
#include <mutex>

#include "browsertest/browsertest.h"
#include "browsertest/browsertest_internal.h"
#include "http/websocket.h"

namespace orvex::browsertest {

namespace {

// What may wait in a page's send queue. A page that stops reading gets no more commands
// instead of holding the writer: with the socket's own limit far above it, Send never
// blocks, so no thread ever waits inside the session's write lock.
constexpr std::size_t kSendBacklog = kMaxMessage;
constexpr std::size_t kSendQueueLimit = 64u << 20;

class wsConn : public PageConn {
 public:
  explicit wsConn(std::shared_ptr<http::WebSocket> ws) : ws_(std::move(ws)) {}
  bool Send(std::string message) override {
    if (ws_->QueuedBytes() > kSendBacklog) return false;
    return ws_->Send(std::move(message));
  }
  void Close() override { ws_->Close(); }

 private:
  std::shared_ptr<http::WebSocket> ws_;
};

// The first message, or nullopt when the read failed or none came within timeout (then
// timedOut is set and the read is still pending: closing the socket ends it).
std::optional<std::string> readFirst(http::WebSocket& ws, std::chrono::milliseconds timeout) {
  struct state {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool ok = false;
    std::string message;
  };
  auto st = std::make_shared<state>();
  bool started = ws.AsyncRead([st](bool ok, std::string message) {
    std::lock_guard lock(st->mu);
    st->done = true;
    st->ok = ok;
    st->message = std::move(message);
    st->cv.notify_all();
  });
  if (!started) return std::nullopt;
  std::unique_lock lock(st->mu);
  if (!st->cv.wait_for(lock, timeout, [&] { return st->done; }) || !st->ok) return std::nullopt;
  return std::move(st->message);
}

std::string textField(const json::OJson& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

const std::string kExpectedHello =
    json::Encode(json::Json{{"type", "error"}, {"message", "expected hello"}}, json::kCompact);
const std::string kPong = json::Encode(json::Json{{"type", "pong"}}, json::kCompact);

}  // namespace

void handlePageMessage(BrowserTestSession& session, std::string_view message) {
  auto parsed = json::ParseOrdered(message);
  if (!parsed || !parsed->is_object()) return;
  const json::OJson& m = *parsed;
  // A text field of another type spoils the whole message; a missing one is empty.
  for (const char* key : {"type", "id", "url", "title", "level", "text"}) {
    auto it = m.find(key);
    if (it != m.end() && !it->is_string() && !it->is_null()) return;
  }
  std::string type = textField(m, "type");
  if (type == "reply") {
    auto data = m.find("data");
    std::string raw = data == m.end() ? "null" : json::Encode(*data, json::kCompact);
    session.Deliver(textField(m, "id"), std::move(raw));
  } else if (type == "console") {
    session.AppendConsole(textField(m, "level"), textField(m, "text"));
  } else if (type == "url_change") {
    session.SetURL(textField(m, "url"));
  } else if (type == "ping") {
    session.Write(kPong);
  }
}

void ServeBrowserTestWS(BrowserTestStore& store, const http::Request& r,
                        http::ResponseWriter& w) {
  http::UpgradeOptions opt;
  // The page under test is on an origin of its own; the token was the admission.
  opt.check_origin = http::AnyOriginPolicy;
  opt.max_message_size = kMaxMessage;
  opt.send_queue_limit = kSendQueueLimit;
  auto up = http::Upgrade(r, w, opt);
  if (!up) return;
  std::shared_ptr<http::WebSocket> ws = std::move(*up);

  auto first = readFirst(*ws, store.Options().helloTimeout);
  std::optional<json::OJson> hello;
  if (first) {
    auto parsed = json::ParseOrdered(*first);
    if (parsed && parsed->is_object() && textField(*parsed, "type") == "hello") {
      hello = std::move(*parsed);
    }
  }
  if (!hello) {
    ws->Send(kExpectedHello);
    ws->Close(http::kClosePolicyViolation, "expected hello");
    return;
  }
  ws->ClearReadDeadline();

  auto session =
      store.NewSession(textField(*hello, "url"), textField(*hello, "title"),
                       std::make_shared<wsConn>(ws));
  hello.reset();
  store.Register(session);
  session->Write(json::Encode(
      json::Json{{"type", "registered"}, {"session_id", session->ID()}}, json::kCompact));

  // The page's messages are handled on the socket's executor as they come: each takes a
  // short lock at most and never waits, and a page that logs a thousand lines a second
  // then costs no thread hop per line.
  auto next = std::make_shared<std::function<void(bool, std::string)>>();
  *next = [ws, session, weak = std::weak_ptr(next)](bool ok, std::string message) {
    if (!ok) return;
    handlePageMessage(*session, message);
    if (auto self = weak.lock()) ws->AsyncRead(*self);
  };
  if (ws->AsyncRead(*next)) ws->Wait();
  store.Remove(session->ID());
  ws->Close();
}

}  // namespace orvex::browsertest
