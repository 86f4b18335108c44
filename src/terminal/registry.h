// Terminals that outlive their WebSocket: a console that asks for it gets an id for its
// session; when the socket goes without the tab having been closed (a reload, a dropped
// network), the shell keeps running for a grace period with its latest output in a bounded
// ring, and a new socket that names the id takes it over.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "base/fd.h"
#include "terminal/session.h"

namespace orvex::terminal {

inline constexpr std::chrono::seconds kDefaultDetachedGrace{600};
inline constexpr size_t kDefaultDetachedOutput = 1u << 20;
// Ids are this many lowercase hex digits (128 random bits).
inline constexpr size_t kSessionIdLength = 32;

// The newest output of a session, raw bytes; past its capacity the oldest are dropped.
class outputRing {
 public:
  explicit outputRing(size_t capacity);
  void append(std::string_view bytes);
  // What is kept, oldest first. After a drop the front may be the tail of a character or
  // of an escape sequence: the bytes that continue a cut character are left out.
  std::string contents() const;
  size_t size() const { return buf_.size(); }
  size_t capacity() const { return cap_; }
  // Bytes dropped since the start.
  uint64_t dropped() const { return dropped_; }

 private:
  std::string buf_;  // grows up to cap_, then wraps at head_
  size_t cap_;
  size_t head_ = 0;  // once full: where the oldest byte is
  uint64_t dropped_ = 0;
};

// One kept session. The shell's output is read by whoever holds it: the attached
// connection, or the registry's keeper while none is; both read under readMu and append
// to the ring before passing bytes on, so that a takeover loses nothing.
class keptSession {
 public:
  keptSession(std::string id, std::shared_ptr<termSession> sess, size_t ringBytes,
              std::chrono::milliseconds grace);

  const std::string& id() const { return id_; }
  std::chrono::milliseconds grace() const { return grace_; }
  // The attachment that may read and write now; 0 while detached.
  uint64_t owner() const { return owner_.load(); }

  std::mutex readMu;  // guards ring and ended below, and every read of the shell's output
  outputRing ring;
  bool ended = false;  // the shell's output has ended

 private:
  friend class sessionRegistry;
  std::string id_;
  std::chrono::milliseconds grace_;
  std::atomic<uint64_t> owner_{0};
  // Under the registry's lock.
  std::shared_ptr<termSession> sess_;
  std::function<void()> evict_;  // tells the attached connection it lost the session
  std::chrono::steady_clock::time_point detachedAt_{};
};

// What attach gives a new connection: the session, its generation, and the ring as it was
// at the takeover (live output follows it without a gap or a repeat).
struct attachment {
  std::shared_ptr<keptSession> kept;
  std::shared_ptr<termSession> sess;  // null once the shell has ended and been reaped
  uint64_t gen = 0;
  std::string ring;
  uint64_t dropped = 0;
  bool ended = false;
};

class sessionRegistry {
 public:
  using Clock = std::chrono::steady_clock;
  // now: the clock of the grace period (tests give their own); keeper: whether a thread
  // reads detached sessions and expires them (tests may drive expireDue themselves).
  explicit sessionRegistry(std::function<Clock::time_point()> now = Clock::now,
                           bool keeper = true);
  ~sessionRegistry();
  sessionRegistry(const sessionRegistry&) = delete;
  sessionRegistry& operator=(const sessionRegistry&) = delete;

  // Keeps a started session under a new id, attached to the caller.
  attachment add(std::shared_ptr<termSession> sess, size_t ringBytes,
                 std::chrono::milliseconds grace, std::function<void()> onEvicted);
  // Takes a kept session over. An id of another form is kInvalid; an unknown or expired
  // one kNotFound. A connection still attached is evicted (told through its callback).
  Result<attachment> attach(std::string_view id, std::function<void()> onEvicted);
  // The connection of gen has gone without closing its tab: the grace period starts. Does
  // nothing when another connection has taken over since.
  void detach(const std::shared_ptr<keptSession>& kept, uint64_t gen);
  // Ends the session now (the tab was closed, or its shell ended while attached).
  void end(const std::shared_ptr<keptSession>& kept);
  // Ends the detached sessions whose grace period is over; how many.
  size_t expireDue();
  // Sessions kept (attached or not).
  size_t size() const;

 private:
  void keep();
  void wake();
  // Reads what a detached session has written, into its ring; false at its end.
  bool drain(keptSession& k, termSession& s);
  void finishLater(std::shared_ptr<termSession> s);

  std::function<Clock::time_point()> now_;
  process::Pipe wake_;
  mutable std::mutex mu_;  // guards everything below
  std::map<std::string, std::shared_ptr<keptSession>, std::less<>> kept_;
  uint64_t nextGen_ = 1;
  bool stopping_ = false;
  std::thread keeper_;
};

// The process's registry.
sessionRegistry& keptSessions();

// A new random id, or the error of the random source.
Result<std::string> newSessionId();
bool validSessionId(std::string_view id);

}  // namespace orvex::terminal
