#include "terminal/registry.h"

#include <poll.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <fmt/format.h>

namespace orvex::terminal {

// outputRing

outputRing::outputRing(size_t capacity) : cap_(std::max<size_t>(capacity, 1)) {}

void outputRing::append(std::string_view bytes) {
  if (bytes.size() >= cap_) {
    dropped_ += buf_.size() + (bytes.size() - cap_);
    buf_.assign(bytes.substr(bytes.size() - cap_));
    head_ = 0;
    return;
  }
  // Grow until full (a quiet shell never costs the whole capacity)...
  size_t room = cap_ - buf_.size();
  size_t grow = std::min(room, bytes.size());
  buf_.append(bytes.substr(0, grow));
  bytes.remove_prefix(grow);
  // ...then overwrite the oldest bytes.
  while (!bytes.empty()) {
    size_t n = std::min(bytes.size(), cap_ - head_);
    buf_.replace(head_, n, bytes.substr(0, n));
    dropped_ += n;
    head_ = (head_ + n) % cap_;
    bytes.remove_prefix(n);
  }
}

std::string outputRing::contents() const {
  std::string out;
  out.reserve(buf_.size());
  out.append(buf_, head_, std::string::npos);
  out.append(buf_, 0, head_);
  if (dropped_ > 0) {
    size_t skip = 0;
    while (skip < 3 && skip < out.size() && (static_cast<unsigned char>(out[skip]) & 0xC0) == 0x80)
      ++skip;
    out.erase(0, skip);
  }
  return out;
}

// keptSession

keptSession::keptSession(std::string id, std::shared_ptr<termSession> sess, size_t ringBytes,
                         std::chrono::milliseconds grace)
    : ring(ringBytes), id_(std::move(id)), grace_(grace), sess_(std::move(sess)) {}

// Ids

Result<std::string> newSessionId() {
  unsigned char raw[kSessionIdLength / 2];
  size_t got = 0;
  while (got < sizeof raw) {
    ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("getrandom", errno);
    }
    got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(kSessionIdLength);
  for (unsigned char c : raw) {
    id.push_back(kHex[c >> 4]);
    id.push_back(kHex[c & 15]);
  }
  return id;
}

bool validSessionId(std::string_view id) {
  return id.size() == kSessionIdLength && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// sessionRegistry

namespace {

// Closes a session and reaps its child (a hung-up shell may take a moment to end).
void finish(const std::shared_ptr<termSession>& s) {
  if (!s) return;
  (void)s->Close();
  (void)s->Wait();
}

}  // namespace

sessionRegistry::sessionRegistry(std::function<Clock::time_point()> now, bool keeper)
    : now_(std::move(now)) {
  auto p = process::MakePipe(true);
  if (p) wake_ = std::move(*p);
  if (keeper && wake_.read.valid()) keeper_ = std::thread([this] { keep(); });
}

sessionRegistry::~sessionRegistry() {
  std::map<std::string, std::shared_ptr<keptSession>, std::less<>> all;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    all.swap(kept_);
  }
  wake();
  if (keeper_.joinable()) keeper_.join();
  for (auto& [id, k] : all) finish(k->sess_);
}

void sessionRegistry::wake() {
  char b = 1;
  if (wake_.write.valid()) (void)!::write(wake_.write.get(), &b, 1);
}

attachment sessionRegistry::add(std::shared_ptr<termSession> sess, size_t ringBytes,
                                std::chrono::milliseconds grace,
                                std::function<void()> onEvicted) {
  std::string id;
  std::lock_guard lock(mu_);
  // Ids come from the random source; a collision (or a failing source) falls back on a
  // counter so that no two sessions ever share one.
  for (;;) {
    auto r = newSessionId();
    id = r ? *r : fmt::format("{:032x}", nextGen_);
    if (!kept_.contains(id)) break;
    if (!r) ++nextGen_;
  }
  auto k = std::make_shared<keptSession>(id, std::move(sess), ringBytes, grace);
  uint64_t gen = nextGen_++;
  k->owner_ = gen;
  k->evict_ = std::move(onEvicted);
  kept_.emplace(id, k);
  return attachment{k, k->sess_, gen, {}, 0, false};
}

Result<attachment> sessionRegistry::attach(std::string_view id,
                                           std::function<void()> onEvicted) {
  if (!validSessionId(id)) return Invalid("invalid terminal session id");
  std::function<void()> evicted;
  attachment a;
  {
    std::lock_guard lock(mu_);
    auto it = kept_.find(id);
    if (it == kept_.end()) {
      return NotFound("terminal session not found: it ended, expired or the server restarted");
    }
    a.kept = it->second;
    keptSession& k = *a.kept;
    a.sess = k.sess_;
    a.gen = nextGen_++;
    evicted = std::move(k.evict_);
    k.evict_ = std::move(onEvicted);
    // The keeper reads under readMu and only while nobody owns the session: once the owner
    // is set here, the ring taken here is followed exactly by what the new owner reads.
    std::lock_guard read(k.readMu);
    k.owner_ = a.gen;
    a.ring = k.ring.contents();
    a.dropped = k.ring.dropped();
    a.ended = k.ended;
  }
  if (evicted) evicted();
  return a;
}

void sessionRegistry::detach(const std::shared_ptr<keptSession>& kept, uint64_t gen) {
  {
    std::lock_guard lock(mu_);
    if (stopping_ || kept->owner_.load() != gen || !kept_.contains(kept->id_)) return;
    kept->evict_ = nullptr;
    kept->detachedAt_ = now_();
    std::lock_guard read(kept->readMu);
    kept->owner_ = 0;
  }
  wake();
}

void sessionRegistry::end(const std::shared_ptr<keptSession>& kept) {
  std::shared_ptr<termSession> s;
  {
    std::lock_guard lock(mu_);
    auto it = kept_.find(kept->id_);
    if (it != kept_.end() && it->second == kept) kept_.erase(it);
    s = std::move(kept->sess_);
    kept->evict_ = nullptr;
  }
  wake();
  finish(s);
}

size_t sessionRegistry::expireDue() {
  std::vector<std::shared_ptr<termSession>> ended;
  {
    std::lock_guard lock(mu_);
    auto now = now_();
    for (auto it = kept_.begin(); it != kept_.end();) {
      keptSession& k = *it->second;
      if (k.owner_.load() == 0 && now - k.detachedAt_ >= k.grace_) {
        ended.push_back(std::move(k.sess_));
        it = kept_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& s : ended) finish(s);
  return ended.size();
}

size_t sessionRegistry::size() const {
  std::lock_guard lock(mu_);
  return kept_.size();
}

bool sessionRegistry::drain(keptSession& k, termSession& s) {
  char buf[16384];
  std::lock_guard read(k.readMu);
  if (k.owner_.load() != 0 || k.ended) return true;
  for (;;) {
    auto n = s.TryRead(buf, sizeof buf);
    if (n) {
      k.ring.append(std::string_view(buf, *n));
      continue;
    }
    if (Is(n.error(), std::errc::resource_unavailable_try_again)) return true;
    k.ended = true;
    return false;
  }
}

// The keeper: one thread for every detached session. It reads their output into the
// rings (a shell that prints while nobody watches must not block on a full terminal),
// reaps those whose shell ended, and ends those whose grace period is over.
void sessionRegistry::keep() {
  using namespace std::chrono;
  for (;;) {
    std::vector<std::shared_ptr<keptSession>> watched;
    std::vector<std::shared_ptr<termSession>> sessions;
    std::vector<pollfd> fds{{wake_.read.get(), POLLIN, 0}};
    milliseconds timeout{1000};
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      auto now = now_();
      for (auto& [id, k] : kept_) {
        if (k->owner_.load() != 0) continue;
        auto left = duration_cast<milliseconds>(k->detachedAt_ + k->grace_ - now);
        timeout = std::clamp(left + 1ms, 0ms, timeout);
        if (!k->sess_) continue;
        watched.push_back(k);
        sessions.push_back(k->sess_);
        fds.push_back({k->sess_->ReadyFd(), POLLIN, 0});
      }
    }
    int r = ::poll(fds.data(), fds.size(), static_cast<int>(timeout.count()));
    if (r < 0 && errno != EINTR) std::this_thread::sleep_for(10ms);
    if (r > 0 && (fds[0].revents & POLLIN)) {
      char b[64];
      while (::read(wake_.read.get(), b, sizeof b) > 0) {
      }
    }
    for (size_t i = 0; i < watched.size(); ++i) {
      if (r <= 0 || fds[i + 1].revents == 0) continue;
      if (drain(*watched[i], *sessions[i])) continue;
      // Its shell has ended: reap it now; the ring stays for the grace period.
      std::shared_ptr<termSession> s;
      {
        std::lock_guard lock(mu_);
        if (watched[i]->owner_.load() == 0) s = std::move(watched[i]->sess_);
      }
      sessions[i].reset();
      finish(s);
    }
    sessions.clear();
    watched.clear();
    expireDue();
  }
}

sessionRegistry& keptSessions() {
  // Never destroyed: connections may still use it while the process exits.
  static sessionRegistry* registry = new sessionRegistry();
  return *registry;
}

}  // namespace orvex::terminal
