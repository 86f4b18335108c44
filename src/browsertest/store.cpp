#include <openssl/rand.h>

#include <algorithm>

#include "base/paths.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "browsertest/browsertest.h"
#include "browsertest/browsertest_internal.h"

namespace orvex::browsertest {

bool randomHex(std::size_t n, std::string& out) {
  std::string bytes(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n)) != 1) {
    return false;
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  out.clear();
  out.reserve(2 * n);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0xf];
  }
  return true;
}

namespace {

std::string newID() {
  std::string id;
  // Ids only need to differ from each other; a failing source is not worth a refusal.
  if (!randomHex(8, id)) {
    id = fmt::format("{:016x}", static_cast<std::uint64_t>(
                                    Clock::now().time_since_epoch().count()));
  }
  return id;
}

}  // namespace

std::string cutText(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  std::string_view head = text.substr(0, max);
  head.remove_suffix(strings::IncompleteRuneSuffix(head));
  return std::string(head) + "…";
}

// Session

BrowserTestSession::BrowserTestSession(std::string id, std::string url, std::string title,
                                       std::shared_ptr<PageConn> conn,
                                       Clock::time_point connectedAt,
                                       std::chrono::milliseconds replyTimeout)
    : id_(std::move(id)),
      connectedAt_(connectedAt),
      replyTimeout_(replyTimeout),
      url_(cutText(url, kMaxText)),
      title_(cutText(title, kMaxText)),
      conn_(std::move(conn)) {}

std::string BrowserTestSession::URL() const {
  std::lock_guard lock(mu_);
  return url_;
}

std::string BrowserTestSession::Title() const {
  std::lock_guard lock(mu_);
  return title_;
}

void BrowserTestSession::SetURL(std::string_view url) {
  std::string cut = cutText(url, kMaxText);
  std::lock_guard lock(mu_);
  url_ = std::move(cut);
}

Result<std::string> BrowserTestSession::Send(std::string_view action, const json::Json& params,
                                             std::stop_token stop) {
  std::string id = newID();
  auto s = std::make_shared<slot>();
  {
    std::lock_guard lock(pendingMu_);
    pending_[id] = s;
  }
  auto forget = [&] {
    std::lock_guard lock(pendingMu_);
    pending_.erase(id);
  };
  json::Json command{{"action", std::string(action)}, {"id", id}, {"params", params}};
  if (!Write(json::Encode(command, json::kCompact))) {
    forget();
    return Errorf("write: {}", "connection closed");
  }
  std::unique_lock lock(pendingMu_);
  bool done = pendingCv_.wait_for(lock, stop, replyTimeout_,
                                  [&] { return s->reply.has_value() || closed_; });
  pending_.erase(id);
  if (s->reply) return std::move(*s->reply);
  if (done) return Error(ErrorKind::kUnavailable, "browser session closed");
  if (stop.stop_requested()) return Error("cancelled");
  auto secs = std::chrono::duration_cast<std::chrono::milliseconds>(replyTimeout_);
  std::string d = secs.count() % 1000 == 0 ? fmt::format("{}s", secs.count() / 1000)
                                           : fmt::format("{}ms", secs.count());
  return Error(ErrorKind::kUnavailable, "browser session did not reply within " + d);
}

bool BrowserTestSession::Deliver(std::string_view id, std::string data) {
  std::lock_guard lock(pendingMu_);
  auto it = pending_.find(id);
  // A second reply to the same command is dropped like a late one.
  if (it == pending_.end() || it->second->reply) return false;
  it->second->reply = std::move(data);
  pendingCv_.notify_all();
  return true;
}

std::size_t BrowserTestSession::PendingCount() const {
  std::lock_guard lock(pendingMu_);
  return pending_.size();
}

bool BrowserTestSession::Write(std::string message) {
  std::lock_guard lock(writeMu_);
  return conn_ && conn_->Send(std::move(message));
}

void BrowserTestSession::Close() {
  // Not under writeMu_: a writer held back by a page that stopped reading must not keep
  // the page from being closed.
  if (conn_) conn_->Close();
  // Commands still waiting end now rather than at their time limit.
  std::lock_guard lock(pendingMu_);
  closed_ = true;
  pendingCv_.notify_all();
}

void BrowserTestSession::AppendConsole(std::string_view level, std::string_view text) {
  ConsoleEntry e{cutText(level, kMaxLevel), cutText(text, kMaxText), {}};
  // A chatty page logs many lines a second: the time text is made once per second.
  auto second = std::chrono::time_point_cast<std::chrono::seconds>(Clock::now());
  std::lock_guard lock(mu_);
  if (second != timeSecond_) {
    timeSecond_ = second;
    timeText_ = timeutil::FormatRFC3339(second);
  }
  e.Time = timeText_;
  console_.push_back(std::move(e));
  ++appended_;
  while (console_.size() > kMaxConsole) console_.pop_front();
}

std::vector<ConsoleEntry> BrowserTestSession::SnapshotConsole() const {
  std::lock_guard lock(mu_);
  return {console_.begin(), console_.end()};
}

std::uint64_t BrowserTestSession::ConsoleMark() const {
  std::lock_guard lock(mu_);
  return appended_;
}

std::vector<ConsoleEntry> BrowserTestSession::ConsoleSince(std::uint64_t mark) const {
  std::lock_guard lock(mu_);
  std::uint64_t fresh = appended_ > mark ? appended_ - mark : 0;
  std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(fresh, console_.size()));
  return {console_.end() - static_cast<std::ptrdiff_t>(n), console_.end()};
}

// Store

BrowserTestStore::BrowserTestStore(StoreOptions options) : options_(std::move(options)) {}

BrowserTestStore::~BrowserTestStore() {
  std::unique_lock lock(mu_);
  for (auto& [id, e] : sessions_) e.session->Close();
}

std::string BrowserTestStore::IssueToken() {
  std::string token;
  if (!randomHex(16, token)) {
    token = fmt::format("fallback-{}", std::chrono::duration_cast<std::chrono::nanoseconds>(
                                           Clock::now().time_since_epoch())
                                           .count());
  }
  Clock::time_point now = options_.now();
  std::lock_guard lock(tokensMu_);
  std::erase_if(tokens_, [&](const auto& t) { return now - t.second > kTokenIdle; });
  tokens_[token] = now;
  return token;
}

bool BrowserTestStore::ConsumeToken(std::string_view token) {
  Clock::time_point now = options_.now();
  std::lock_guard lock(tokensMu_);
  auto it = tokens_.find(token);
  if (it == tokens_.end()) return false;
  if (now - it->second > kTokenIdle) {
    tokens_.erase(it);
    return false;
  }
  it->second = now;
  return true;
}

std::size_t BrowserTestStore::TokenCount() const {
  std::lock_guard lock(tokensMu_);
  return tokens_.size();
}

std::shared_ptr<BrowserTestSession> BrowserTestStore::NewSession(
    std::string_view url, std::string_view title, std::shared_ptr<PageConn> conn) const {
  return std::make_shared<BrowserTestSession>(newID(), std::string(url), std::string(title),
                                              std::move(conn), options_.now(),
                                              options_.replyTimeout);
}

void BrowserTestStore::Register(std::shared_ptr<BrowserTestSession> session) {
  std::vector<std::shared_ptr<BrowserTestSession>> evicted;
  {
    std::unique_lock lock(mu_);
    std::string id = session->ID();
    sessions_[id] = entry{std::move(session), nextSeq_++};
    while (sessions_.size() > kMaxSessions) {
      auto oldest = std::min_element(sessions_.begin(), sessions_.end(), [](auto& a, auto& b) {
        return std::pair(a.second.session->ConnectedAt(), a.second.seq) <
               std::pair(b.second.session->ConnectedAt(), b.second.seq);
      });
      evicted.push_back(std::move(oldest->second.session));
      sessions_.erase(oldest);
    }
  }
  // Closed outside the list's lock: a close may wait for the page's write lock.
  for (auto& s : evicted) s->Close();
}

void BrowserTestStore::Remove(std::string_view id) {
  std::shared_ptr<BrowserTestSession> gone;
  {
    std::unique_lock lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return;
    gone = std::move(it->second.session);
    sessions_.erase(it);
  }
  gone->Close();
}

std::shared_ptr<BrowserTestSession> BrowserTestStore::Get(std::string_view id) const {
  std::shared_lock lock(mu_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second.session;
}

std::vector<SessionInfo> BrowserTestStore::List() const {
  std::vector<entry> all;
  {
    std::shared_lock lock(mu_);
    for (const auto& [id, e] : sessions_) all.push_back(e);
  }
  std::sort(all.begin(), all.end(), [](const entry& a, const entry& b) {
    return std::pair(a.session->ConnectedAt(), a.seq) < std::pair(b.session->ConnectedAt(), b.seq);
  });
  std::vector<SessionInfo> out;
  for (const auto& e : all) {
    out.push_back({e.session->ID(), e.session->URL(), e.session->Title(),
                   timeutil::FormatRFC3339(e.session->ConnectedAt())});
  }
  return out;
}

std::shared_ptr<BrowserTestSession> BrowserTestStore::Pick(std::string_view id) const {
  if (!id.empty()) return Get(id);
  std::shared_lock lock(mu_);
  const entry* latest = nullptr;
  for (const auto& [key, e] : sessions_) {
    if (latest == nullptr || std::pair(e.session->ConnectedAt(), e.seq) >
                                 std::pair(latest->session->ConnectedAt(), latest->seq)) {
      latest = &e;
    }
  }
  return latest ? latest->session : nullptr;
}

bool BrowserTestStore::HasSessions() const {
  std::shared_lock lock(mu_);
  return !sessions_.empty();
}

std::string BrowserTestStore::ScreenshotDir() const {
  if (!options_.screenshotDir.empty()) return options_.screenshotDir;
  auto home = paths::HomeDir();
  return (home ? *home : std::string(".")) + "/.orvex/screenshots";
}

}  // namespace orvex::browsertest
