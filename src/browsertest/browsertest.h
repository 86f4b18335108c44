// The browser test bridge: pages that ran the snippet of the Tests tab connect back over a
// WebSocket with a token, register as sessions, forward their console and run the commands
// of the `browser_test` tool.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "agent/registry.h"
#include "base/error.h"
#include "base/json.h"
#include "http/http.h"

namespace orvex::browsertest {

using Clock = std::chrono::system_clock;

// Limits.
inline constexpr std::size_t kMaxSessions = 16;
inline constexpr std::size_t kMaxConsole = 200;
inline constexpr std::size_t kMaxMessage = 2u << 20;  // one incoming WebSocket message
inline constexpr std::chrono::seconds kHelloTimeout{10};
inline constexpr std::chrono::seconds kReplyTimeout{30};
inline constexpr std::chrono::hours kTokenIdle{1};
// A console line, a URL or a title longer than this is cut (with "…") before it is kept:
// without it 200 entries of a 2 MiB message each would hold 400 MiB per page.
inline constexpr std::size_t kMaxText = 8u << 10;
inline constexpr std::size_t kMaxLevel = 16;

struct ConsoleEntry {
  std::string Level;
  std::string Message;
  std::string Time;  // RFC 3339, seconds, local offset; set on arrival
  bool operator==(const ConsoleEntry&) const = default;
};
constexpr auto OrvexFields(const ConsoleEntry*) {
  using namespace orvex::rec;
  return std::make_tuple(field("level", &ConsoleEntry::Level),
                         field("message", &ConsoleEntry::Message),
                         field("time", &ConsoleEntry::Time));
}

// One line of /api/test/sessions.
struct SessionInfo {
  std::string ID;
  std::string URL;
  std::string Title;
  std::string ConnectedAt;
};
constexpr auto OrvexFields(const SessionInfo*) {
  using namespace orvex::rec;
  return std::make_tuple(field("id", &SessionInfo::ID), field("url", &SessionInfo::URL),
                         field("title", &SessionInfo::Title),
                         field("connected_at", &SessionInfo::ConnectedAt));
}

// The page's end of a session as the server writes to it: a WebSocket in the server, a
// fake in tests.
class PageConn {
 public:
  virtual ~PageConn() = default;
  // Queues one text message; false when the connection is gone.
  virtual bool Send(std::string message) = 0;
  virtual void Close() = 0;
};

// One connected page.
class BrowserTestSession {
 public:
  BrowserTestSession(std::string id, std::string url, std::string title,
                     std::shared_ptr<PageConn> conn, Clock::time_point connectedAt,
                     std::chrono::milliseconds replyTimeout = kReplyTimeout);

  const std::string& ID() const { return id_; }
  Clock::time_point ConnectedAt() const { return connectedAt_; }
  std::string URL() const;
  std::string Title() const;
  void SetURL(std::string_view url);

  // Sends {action, id, params} and waits for the page's reply (raw JSON text). Errors:
  // "write: …", "browser session did not reply within 30s", "browser session closed" when
  // the page goes first, "cancelled" when stop is requested first.
  Result<std::string> Send(std::string_view action, const json::Json& params,
                           std::stop_token stop = {});
  // Hands a reply to the command waiting under id; false (and the reply is dropped) when
  // none waits. Never blocks on the page or on a waiter.
  bool Deliver(std::string_view id, std::string data);
  // Commands waiting for a reply.
  std::size_t PendingCount() const;

  // Writes one message to the page under the session's write lock.
  bool Write(std::string message);
  void Close();

  void AppendConsole(std::string_view level, std::string_view text);
  std::vector<ConsoleEntry> SnapshotConsole() const;
  // A mark of the console as it stands: ConsoleSince(mark) gives what arrived after it
  // (only what the console still holds). Counts lines, so it keeps moving once the list
  // is full, where its length would not.
  std::uint64_t ConsoleMark() const;
  std::vector<ConsoleEntry> ConsoleSince(std::uint64_t mark) const;

 private:
  struct slot {
    std::optional<std::string> reply;
  };

  // Set at construction.
  const std::string id_;
  const Clock::time_point connectedAt_;
  const std::chrono::milliseconds replyTimeout_;

  // Guarded by mu_.
  mutable std::mutex mu_;
  std::string url_;
  std::string title_;
  std::deque<ConsoleEntry> console_;
  std::uint64_t appended_ = 0;  // lines ever appended
  std::chrono::time_point<Clock, std::chrono::seconds> timeSecond_{};
  std::string timeText_;  // timeSecond_ as RFC 3339

  // Guarded by pendingMu_; waiters sleep on pendingCv_.
  mutable std::mutex pendingMu_;
  std::condition_variable_any pendingCv_;
  std::map<std::string, std::shared_ptr<slot>, std::less<>> pending_;
  bool closed_ = false;

  // Every write to the page takes writeMu_ (closing does not).
  std::mutex writeMu_;
  const std::shared_ptr<PageConn> conn_;
};

struct StoreOptions {
  // Token ages and connection times; tests move it.
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  std::chrono::milliseconds replyTimeout = kReplyTimeout;
  std::chrono::milliseconds helloTimeout = kHelloTimeout;
  // Where screenshots go; empty: ~/.orvex/screenshots.
  std::string screenshotDir;
};

// The connected pages and the tokens issued by the snippet endpoint.
class BrowserTestStore {
 public:
  explicit BrowserTestStore(StoreOptions options = {});
  ~BrowserTestStore();

  // A new token (32 hex characters); tokens idle for more than an hour are forgotten first.
  std::string IssueToken();
  // True when token was issued and used within the last hour; its time is renewed, and it
  // stays usable (a reloaded page runs the same snippet again).
  bool ConsumeToken(std::string_view token);
  std::size_t TokenCount() const;

  // Adds a session; past kMaxSessions the one connected earliest is closed and removed.
  void Register(std::shared_ptr<BrowserTestSession> session);
  // Closes the session's connection and forgets it.
  void Remove(std::string_view id);
  std::shared_ptr<BrowserTestSession> Get(std::string_view id) const;
  // Oldest first.
  std::vector<SessionInfo> List() const;
  // With an id, that session; with none, the one connected last. Null when there is none.
  std::shared_ptr<BrowserTestSession> Pick(std::string_view id) const;
  bool HasSessions() const;

  // A session for a page that greeted: a new id, connected now.
  std::shared_ptr<BrowserTestSession> NewSession(std::string_view url, std::string_view title,
                                                 std::shared_ptr<PageConn> conn) const;

  const StoreOptions& Options() const { return options_; }
  std::string ScreenshotDir() const;

 private:
  struct entry {
    std::shared_ptr<BrowserTestSession> session;
    std::uint64_t seq;  // registration order: breaks ties between equal clock readings
  };

  // Set at construction.
  const StoreOptions options_;

  // Guarded by mu_.
  mutable std::shared_mutex mu_;
  std::map<std::string, entry, std::less<>> sessions_;
  std::uint64_t nextSeq_ = 0;

  // Guarded by tokensMu_.
  mutable std::mutex tokensMu_;
  std::map<std::string, Clock::time_point, std::less<>> tokens_;
};

// Serves /api/ws/browser-test: the token check (401 "invalid or expired token" before any
// upgrade), the greeting, then the page's messages until it goes. Any origin may connect:
// the token is the admission.
void ServeBrowserTestWS(BrowserTestStore& store, const http::Request& r,
                        http::ResponseWriter& w);

// The page script for ws_url.
std::string Snippet(std::string_view wsURL);

// Adds `browser_test` to reg; fails when the name is taken. store must outlive reg.
Status RegisterBrowserTestTool(agent::Registry& reg, BrowserTestStore& store);

}  // namespace orvex::browsertest
