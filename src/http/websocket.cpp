// WebSockets: each socket runs on the I/O thread of the connection it came from; other
// threads only hand it work.
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <deque>
#include <optional>

#include "http/connection.h"
#include "http/websocket.h"

namespace orvex::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using detail::ConnSlot;
using detail::IoContext;
using detail::tcp;
using detail::Tracker;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Runs a callback of the socket's owner; an exception must not stop the executor.
template <class F, class... Args>
void safeCall(F& f, Args&&... args) {
  try {
    f(std::forward<Args>(args)...);
  } catch (...) {
  }
}

}  // namespace

// WebSocket implementation

class WebSocket::Impl : public std::enable_shared_from_this<WebSocket::Impl> {
 public:
  // Takes fd over: ws_ owns the descriptor from here on and closes it when destroyed. Everything
  // set in the body must be in place before accept(), which sends the handshake answer.
  Impl(std::shared_ptr<IoContext> io, int fd, const tcp& protocol, const UpgradeOptions& options,
       std::shared_ptr<Tracker> tracker, std::shared_ptr<ConnSlot> slot)
      : io_(std::move(io)),
        ioc_(*io_),
        ws_(tcp::socket(ioc_, protocol, fd)),
        timer_(ioc_),
        close_timer_(ioc_),
        tracker_(std::move(tracker)),
        send_limit_(options.send_queue_limit),
        slot_(std::move(slot)) {
    ws_.read_message_max(options.max_message_size);
    // Each message goes out as a single frame, however long it is.
    ws_.auto_fragment(false);
    // Marks outgoing messages as text. The protocol requires text to be valid UTF-8, and a peer
    // may fail the connection over anything else.
    ws_.text(true);
    // The close handshake must not hang on a silent peer; idle connections stay open.
    websocket::stream_base::timeout t{std::chrono::seconds(10), websocket::stream_base::none(),
                                      false};
    ws_.set_option(t);
    // Takes the Server field out of the 101 answer. The decorator runs while accept() builds that
    // answer, so setting it later would have no effect.
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.erase(bhttp::field::server); }));
    // The deadline is a fixed point in time that successful reads do not move. With a read_timeout
    // of 60000 ms, messages arriving at 10 s and 20 s change nothing, and a read still waiting 60
    // s after construction fails unless the owner has set a new deadline.
    if (options.read_timeout.count() > 0) deadline_ = SteadyClock::now() + options.read_timeout;
  }

  ~Impl() {
    // Watched descriptors belong to the caller: never close them.
    for (auto& [fd, d] : watched_) d->release();
  }

  // Answers a request that has already been read and parsed, so nothing is read from the socket
  // here. It is synchronous and runs on the caller's thread, before start() makes the socket known
  // to anyone else. On failure why holds the message.
  template <class Req>
  bool accept(const Req& req, std::string& why) {
    beast::error_code ec;
    ws_.accept(req, ec);
    if (ec) why = ec.message();
    return !ec;
  }

  // Counts the socket as live until its teardown, which Stop() brings about. Until then
  // the socket keeps itself alive, so that dropping the last handle still closes it
  // properly (a close frame, then the peer's answer or the close time-out).
  void start() {
    // The tracker's callback holds only a weak pointer, so being registered does not keep the
    // socket alive; self_ alone does that, and teardown() gives it up.
    std::weak_ptr<Impl> weak = shared_from_this();
    self_ = shared_from_this();
    tracker_->enter();
    tracker_id_ = tracker_->add([weak] {
      if (auto self = weak.lock())
        asio::post(self->ioc_, [weak] {
          // teardown() touches state that belongs to the executor, so the stopping thread only
          // posts it. The second lock() covers a socket that goes away before the posted call
          // runs.
          if (auto s = weak.lock()) s->teardown("server stopped");
        });
    });
    started_ = true;
  }

  // Blocking read: claims the single read slot, starts the read on the executor and sleeps until
  // the result or the end of the connection.
  bool read(std::string& out) {
    // The result is produced on the executor, so waiting for it there would block the very thread
    // that has to deliver it.
    if (inExecutor()) return false;
    // Shared rather than a local, because the wait below can end on closed_ while the posted
    // callback has yet to fill the result in.
    auto result = std::make_shared<ReadResult>();
    {
      std::lock_guard lock(mu_);
      if (closed_ || reading_) return false;
      reading_ = true;
    }
    post([result](Impl& self) {
      self.startRead([&self, result](bool ok, std::string data) {
        {
          std::lock_guard lock(self.mu_);
          result->done = true;
          result->ok = ok;
          result->data = std::move(data);
        }
        self.cv_.notify_all();
      });
    });
    std::unique_lock lock(mu_);
    // teardown() sets closed_ before a failed read reports its result, so either condition may
    // come first. A message that was already delivered when the connection closed is still
    // returned, since done and ok are tested first below.
    cv_.wait(lock, [&] { return result->done || closed_; });
    reading_ = false;
    if (result->done && result->ok) {
      out = std::move(result->data);
      return true;
    }
    return false;
  }

  // Same slot as read(), but the outcome goes to cb on the executor. Once this has returned true,
  // a socket torn down in the meantime still gets its cb(false, "") through startRead().
  bool asyncRead(std::function<void(bool, std::string)> cb) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || reading_) return false;
      reading_ = true;
    }
    post([cb](Impl& self) mutable {
      self.startRead([&self, cb = std::move(cb)](bool ok, std::string data) mutable {
        {
          std::lock_guard lock(self.mu_);
          // The slot is freed before cb runs, so that cb can start the next read itself. The lock
          // is released first as well, since cb may call methods that take mu_.
          self.reading_ = false;
        }
        safeCall(cb, ok, std::move(data));
      });
    });
    return true;
  }

  bool send(std::string message) {
    {
      std::unique_lock lock(mu_);
      if (closed_ || close_requested_) return false;
      // Room is made by write completions, which run on the executor; waiting there would block
      // them for good, so a sender on that thread goes past the limit instead.
      if (!inExecutor() && queued_bytes_ > send_limit_) {
        ++send_waiters_;
        // The limit is tested before the message is added, so the queue can exceed it by the
        // message let through. With the default limit of 4194304 bytes and exactly that many
        // queued, a message of 1000 bytes passes and makes 4195304; the next sender off the
        // executor then waits.
        send_cv_.wait(lock, [&] { return closed_ || queued_bytes_ <= send_limit_; });
        --send_waiters_;
      }
      if (closed_) return false;
      // Counted here and not in enqueue(), so that other senders and queuedBytes() already see
      // messages still on their way to the executor. The write completion subtracts the same size.
      queued_bytes_ += message.size();
    }
    post([m = std::move(message)](Impl& self) mutable { self.enqueue(Outgoing{std::move(m)}); });
    return true;
  }

  std::size_t queuedBytes() const {
    std::lock_guard lock(mu_);
    return queued_bytes_;
  }

  // Goes through the executor even when nothing is queued, because queue_ and writing_ may only be
  // looked at there. So fn does not run inside this call.
  void whenDrained(std::function<void()> fn) {
    post([fn = std::move(fn)](Impl& self) mutable {
      if (self.torn_down_) return;
      if (!self.writing_ && self.queue_.empty()) {
        safeCall(fn);
      } else {
        self.drain_waiters_.push_back(std::move(fn));
      }
    });
  }

  void close(std::uint16_t code, std::string reason) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || close_requested_) return;
      // Set on the calling thread, so a send() that begins after this is refused even though the
      // close frame has not been queued yet. A second close() does nothing, and the first code and
      // reason stand.
      close_requested_ = true;
    }
    post([code, reason = std::move(reason)](Impl& self) {
      if (self.torn_down_) return;
      Outgoing o;
      o.close = true;
      o.reason = websocket::close_reason(static_cast<websocket::close_code>(code), reason);
      self.enqueue(std::move(o));
      // A peer that stops reading must not keep the socket (and its thread) forever.
      self.close_timer_.expires_after(std::chrono::seconds(15));
      // The 15 seconds run from the request, not from the moment the close frame is sent, so they
      // also cover messages queued ahead of it. teardown() cancels the timer, and the handler then
      // sees an error and does nothing.
      self.close_timer_.async_wait([keep = self.shared_from_this()](boost::system::error_code ec) {
        if (!ec) keep->teardown("close timed out");
      });
    });
  }

  void setReadLimit(std::size_t bytes) {
    post([bytes](Impl& self) { self.ws_.read_message_max(bytes); });
  }

  void setDeadline(std::optional<SteadyClock::time_point> d) {
    {
      std::lock_guard lock(mu_);
      // Stored before the post, so a read that starts in between already uses the new value. The
      // posted armDeadline() is for a read that is waiting now: it moves the timer or, without a
      // deadline, cancels it.
      deadline_ = d;
    }
    post([](Impl& self) { self.armDeadline(); });
  }

  // True means accepted, not run: if the connection is torn down before fn's turn comes, fn is
  // dropped without notice.
  bool postUser(std::function<void()> fn) {
    if (isClosed()) return false;
    post([fn = std::move(fn)](Impl& self) mutable {
      if (!self.torn_down_) safeCall(fn);
    });
    return true;
  }

  // The callback is handed over twice: once for the wait and once for the case where the socket is
  // gone before the posted call runs, so that cb(false) is still delivered.
  bool waitFd(int fd, asio::posix::descriptor_base::wait_type what, std::function<void(bool)> cb) {
    if (isClosed()) return false;
    post(
        [fd, what, cb](Impl& self) mutable {
          auto* d = self.watch(fd);
          if (!d) {
            safeCall(cb, false);
            return;
          }
          // torn_down_ is tested besides ec because a wait may have succeeded with its handler
          // still queued when teardown() ran; that too must count as a failure. keep holds the
          // socket so the flag can be read.
          d->async_wait(what, [keep = self.shared_from_this(), cb](boost::system::error_code ec) {
            safeCall(cb, !ec && !keep->torn_down_);
          });
        },
        [cb]() mutable { safeCall(cb, false); });
    return true;
  }

  bool readFd(int fd, char* buf, std::size_t len, std::function<void(int, std::size_t)> cb) {
    if (isClosed()) return false;
    auto start = [fd, buf, len, cb](Impl& self) mutable {
      auto* d = self.watch(fd);
      if (!d) {
        // watch() returns null for two reasons, which the caller has to tell apart: the connection
        // has ended, or fd could not be registered.
        int err = self.torn_down_ ? ECANCELED : EBADF;
        // start may be running inside the caller's own readFd() call, so the failure is posted to
        // keep the promise that cb is not called from within it.
        asio::post(self.ioc_, [cb, err]() mutable { safeCall(cb, err, std::size_t{0}); });
        return;
      }
      d->async_read_some(asio::buffer(buf, len), [keep = self.shared_from_this(), cb](
                                                     boost::system::error_code ec, std::size_t n) {
        // Tested first: once the connection is torn down the outcome is ECANCELED, even for a read
        // that had already finished.
        if (keep->torn_down_) {
          safeCall(cb, ECANCELED, std::size_t{0});
        } else if (ec == asio::error::eof) {
          // End of file is reported as error 0 with n == 0, so callers must look at n as well as
          // at err.
          safeCall(cb, 0, std::size_t{0});
        } else if (ec) {
          // Only codes of the system category are errno values. A number from another category
          // would be mistaken for an unrelated errno, so it becomes EIO.
          safeCall(cb, ec.category() == boost::system::system_category() ? ec.value() : EIO,
                   std::size_t{0});
        } else {
          safeCall(cb, 0, n);
        }
      });
    };
    // On the executor the read starts at once (its completion is still run later, never
    // inside this call).
    if (inExecutor()) {
      // torn_down_ can be read without the lock here because it belongs to the executor, which is
      // the current thread.
      if (torn_down_) return false;
      start(*this);
    } else {
      post(std::move(start), [cb]() mutable { safeCall(cb, ECANCELED, std::size_t{0}); });
    }
    return true;
  }

  // True on the thread running the shared context, so also inside a callback of another socket
  // served there. Read() refuses and Send() does not block in that case either.
  bool inExecutor() const { return ioc_.get_executor().running_in_this_thread(); }

  bool isClosed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // Must be called off the executor: closed_ is set by teardown(), which runs there and could not
  // run while this waits.
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_; });
  }

  std::string closeReason() const {
    std::lock_guard lock(mu_);
    return closed_ ? close_reason_ : std::string();
  }

 private:
  struct ReadResult {
    bool done = false;
    bool ok = false;
    std::string data;
  };
  struct Outgoing {
    std::string data;
    bool close = false;
    websocket::close_reason reason;
  };

  // The descriptor that waits on fd, registered on first use; null after teardown or when
  // fd cannot be registered. It stays registered between waits: registering it anew for
  // each wait costs two system calls, and a terminal waits once per chunk of output.
  asio::posix::stream_descriptor* watch(int fd) {
    if (torn_down_) return nullptr;
    auto& d = watched_[fd];
    if (!d) {
      d = std::make_shared<asio::posix::stream_descriptor>(ioc_);
      boost::system::error_code ec;
      d->assign(fd, ec);
      if (ec) {
        // The lookup above inserted an empty entry. Leaving it would make the loops that call
        // release() on each entry dereference null; removing it also lets a later call try again.
        watched_.erase(fd);
        return nullptr;
      }
    }
    return d.get();
  }

  // Runs fn(*this) on the executor; when the socket is already gone, runs dropped()
  // instead (possibly never, if the executor has finished: then waiters rely on closed_).
  template <class F>
  void post(F fn) {
    post(std::move(fn), [] {});
  }
  template <class F, class D>
  void post(F fn, D dropped) {
    // Queued work holds a weak pointer, so it does not prolong the socket's life. While fn runs,
    // the locked pointer keeps *self valid.
    std::weak_ptr<Impl> weak = weak_from_this();
    asio::post(ioc_, [weak, fn = std::move(fn), dropped = std::move(dropped)]() mutable {
      if (auto self = weak.lock()) {
        fn(*self);
      } else {
        dropped();
      }
    });
  }

  using ReadDone = std::function<void(bool ok, std::string data)>;

  // Starts one read; reading_, claimed by the callers, keeps a second from overlapping on rbuf_.
  // done is called exactly once for a read that completes, and at once with false after a
  // teardown.
  void startRead(ReadDone done) {
    if (torn_down_) {
      done(false, {});
      return;
    }
    // Must come before armDeadline(), which cancels the timer when no read is pending.
    read_pending_ = true;
    armDeadline();
    ws_.async_read(rbuf_, [self = shared_from_this(), done = std::move(done)](beast::error_code ec,
                                                                              std::size_t) {
      self->read_pending_ = false;
      self->timer_.cancel();
      if (ec) {
        std::string why;
        if (ec == websocket::error::closed) {
          why = "closed by peer";
        } else if (ec == websocket::error::message_too_big) {
          why = "message too big";
        } else if (ec == asio::error::operation_aborted && self->torn_down_) {
          // teardown() has already run and recorded its reason. The call below then returns at
          // once, so this string is not used.
          why = "";
        } else {
          why = ec.message();
        }
        // Before done(), so that a callback told of the failure already finds the socket closed
        // and the close reason set.
        self->teardown(why);
        done(false, {});
        return;
      }
      std::string data = beast::buffers_to_string(self->rbuf_.data());
      // async_read appends to the buffer, so without this the next message would start with the
      // bytes of this one.
      self->rbuf_.consume(self->rbuf_.size());
      done(true, std::move(data));
    });
  }

  // Brings the timer in line with deadline_ and read_pending_. It runs at the start of each read
  // and after each change of the deadline; moving the expiry cancels an earlier wait, whose
  // handler returns on the error.
  void armDeadline() {
    std::optional<SteadyClock::time_point> d;
    {
      std::lock_guard lock(mu_);
      d = deadline_;
    }
    if (!read_pending_ || !d) {
      timer_.cancel();
      return;
    }
    timer_.expires_at(*d);
    timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec || !self->read_pending_) return;
      // The deadline may have been moved or cleared after the timer fired but before this handler
      // ran, when cancelling no longer helps. Reading it again keeps the old deadline from ending
      // the connection.
      std::optional<SteadyClock::time_point> now_deadline;
      {
        std::lock_guard lock(self->mu_);
        now_deadline = self->deadline_;
      }
      if (now_deadline && SteadyClock::now() >= *now_deadline) self->teardown("i/o timeout");
    });
  }

  void enqueue(Outgoing o) {
    if (torn_down_) return;
    queue_.push_back(std::move(o));
    if (!writing_) writeNext();
  }

  // Writes the front of the queue; each completion calls this again, so at most one write is under
  // way and messages leave in queue order. An empty queue ends the chain, and the next enqueue()
  // restarts it.
  void writeNext() {
    if (torn_down_) return;
    if (queue_.empty()) {
      writing_ = false;
      std::vector<std::function<void()>> waiters;
      // Each waiter runs once. One that calls whenDrained() again is posted and looked at after
      // this loop, not added to the list being walked.
      waiters.swap(drain_waiters_);
      for (auto& fn : waiters) safeCall(fn);
      return;
    }
    writing_ = true;
    Outgoing& o = queue_.front();
    if (o.close) {
      // writing_ stays true from here to the end, so nothing is sent after the close frame.
      // Whatever the outcome of the handshake, it ends in teardown().
      ws_.async_close(o.reason, [self = shared_from_this()](beast::error_code ec) {
        self->teardown(ec ? ec.message() : "closed");
      });
      return;
    }
    // The buffer only points into o.data, so the message stays at the front of queue_ until its
    // completion removes it. Appending to a deque leaves references to its elements valid, so
    // enqueue() may add more meanwhile.
    ws_.async_write(asio::buffer(o.data),
                    [self = shared_from_this()](beast::error_code ec, std::size_t) {
                      // markClosed() has set queued_bytes_ to 0 by now; subtracting the size again
                      // would wrap the unsigned count round to a huge value.
                      if (self->torn_down_) return;
                      std::size_t size = self->queue_.front().data.size();
                      self->queue_.pop_front();
                      bool waiters;
                      {
                        std::lock_guard lock(self->mu_);
                        self->queued_bytes_ -= size;
                        waiters = self->send_waiters_ > 0;
                      }
                      // Only senders wait for this; a reader waiting on cv_ must not be
                      // woken for every message written.
                      if (waiters) self->send_cv_.notify_all();
                      if (ec) {
                        self->teardown(ec.message());
                        return;
                      }
                      self->writeNext();
                    });
  }

  void markClosed(const std::string& why) {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      // An empty reason becomes "closed", so that the reason is non-empty exactly when the
      // connection has ended.
      if (close_reason_.empty()) close_reason_ = why.empty() ? "closed" : why;
      // Messages still queued will not be written, so they no longer count as waiting.
      queued_bytes_ = 0;
    }
    cv_.notify_all();
    send_cv_.notify_all();
  }

  // Ends the connection: every pending operation completes with an error, and the server
  // stops counting the socket.
  void teardown(const std::string& why) {
    // A failed read, a failed write, either timer, the close handshake and a server stop can all
    // lead here; the first one wins and its reason is kept.
    if (torn_down_) return;
    // Set before anything is closed or cancelled: the handlers this aborts run later and use the
    // flag to tell a teardown from an ordinary error.
    torn_down_ = true;
    boost::system::error_code ec;
    beast::get_lowest_layer(ws_).close(ec);
    timer_.cancel();
    close_timer_.cancel();
    // Pending waits complete with an error; the descriptors stay open (the caller's).
    for (auto& [fd, d] : watched_) d->release();
    drain_waiters_.clear();
    // Gives up this socket's hold on the slot now rather than in the destructor, since the owner
    // may keep its handle long after the connection has ended.
    slot_.reset();
    markClosed(why);
    // Undoes what start() did, and only if it ran, so that enter() and leave() stay paired.
    if (started_) {
      tracker_->remove(tracker_id_);
      tracker_->leave();
      // Let go of the socket once this call is over.
      asio::post(ioc_, [keep = std::move(self_)] {});
    }
  }

  // The context outlives the socket and timers registered with it.
  std::shared_ptr<IoContext> io_;
  // Bound to *io_, so it has to be declared after io_ and before the stream and timers that are
  // built from it.
  IoContext& ioc_;
  websocket::stream<tcp::socket> ws_;
  asio::steady_timer timer_;
  asio::steady_timer close_timer_;
  std::shared_ptr<Tracker> tracker_;
  std::uint64_t tracker_id_ = 0;
  bool started_ = false;
  const std::size_t send_limit_;

  // Shared with other threads, under mu_.
  mutable std::mutex mu_;
  std::condition_variable cv_;       // read results and the end of the connection
  std::condition_variable send_cv_;  // room in the send queue
  int send_waiters_ = 0;
  bool closed_ = false;
  // Set by the first close() and ahead of closed_: new messages are refused while the queued ones
  // and the close frame still go out.
  bool close_requested_ = false;
  // The claim on the single read slot, taken by the calling thread. read_pending_ is the
  // executor's counterpart and is true only while async_read is outstanding.
  bool reading_ = false;
  std::string close_reason_;
  std::size_t queued_bytes_ = 0;
  std::optional<SteadyClock::time_point> deadline_;

  // Executor only.
  std::shared_ptr<Impl> self_;      // from start() to the teardown
  std::shared_ptr<ConnSlot> slot_;  // counted against the server's connection cap
  // The executor's own view of closed_, readable without mu_.
  bool torn_down_ = false;
  bool writing_ = false;
  bool read_pending_ = false;
  std::deque<Outgoing> queue_;
  beast::flat_buffer rbuf_;
  std::vector<std::function<void()>> drain_waiters_;
  // By descriptor number. Entries stay after teardown() has released them, and watch() no longer
  // hands them out.
  std::map<int, std::shared_ptr<asio::posix::stream_descriptor>> watched_;
};

WebSocket::WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocket::~WebSocket() {
  // Returns without waiting for the handshake; Impl lives on through self_ until its teardown. If
  // the connection has already closed, this does nothing.
  if (impl_) impl_->close(kCloseNormal, {});
}
bool WebSocket::Read(std::string& message) { return impl_->read(message); }
bool WebSocket::AsyncRead(std::function<void(bool ok, std::string message)> cb) {
  return impl_->asyncRead(std::move(cb));
}
bool WebSocket::Send(std::string message) { return impl_->send(std::move(message)); }
std::size_t WebSocket::QueuedBytes() const { return impl_->queuedBytes(); }
void WebSocket::WhenDrained(std::function<void()> fn) { impl_->whenDrained(std::move(fn)); }
void WebSocket::Close(std::uint16_t code, std::string reason) {
  impl_->close(code, std::move(reason));
}
void WebSocket::SetReadLimit(std::size_t bytes) { impl_->setReadLimit(bytes); }
void WebSocket::SetReadDeadline(std::chrono::steady_clock::time_point deadline) {
  impl_->setDeadline(deadline);
}
void WebSocket::ClearReadDeadline() { impl_->setDeadline(std::nullopt); }
// The handle shares Impl but does not keep the connection open: dropping the WebSocket still
// closes it, and later calls on the handle return false.
SocketExecutor WebSocket::Executor() const { return SocketExecutor(impl_); }
bool WebSocket::IsOpen() const { return !impl_->isClosed(); }
void WebSocket::Wait() { impl_->wait(); }
std::string WebSocket::CloseReason() const { return impl_->closeReason(); }

bool SocketExecutor::Post(std::function<void()> fn) const {
  // A default handle has no Impl, and its calls simply return false.
  return impl_ && impl_->postUser(std::move(fn));
}
bool SocketExecutor::WaitReadable(int fd, std::function<void(bool ok)> cb) const {
  return impl_ && impl_->waitFd(fd, asio::posix::descriptor_base::wait_read, std::move(cb));
}
bool SocketExecutor::WaitWritable(int fd, std::function<void(bool ok)> cb) const {
  return impl_ && impl_->waitFd(fd, asio::posix::descriptor_base::wait_write, std::move(cb));
}
bool SocketExecutor::ReadSome(int fd, char* buf, std::size_t len,
                              std::function<void(int err, std::size_t n)> cb) const {
  return impl_ && impl_->readFd(fd, buf, len, std::move(cb));
}
bool SocketExecutor::InExecutor() const { return impl_ && impl_->inExecutor(); }

namespace detail {

Result<std::shared_ptr<WebSocket>> startWebSocket(std::shared_ptr<IoContext> io, int fd,
                                                  const tcp& protocol, const BeastRequest& req,
                                                  const UpgradeOptions& options,
                                                  std::shared_ptr<Tracker> tracker,
                                                  std::shared_ptr<ConnSlot> slot) {
  std::shared_ptr<WebSocket::Impl> impl;
  try {
    impl = std::make_shared<WebSocket::Impl>(std::move(io), fd, protocol, options,
                                             std::move(tracker), std::move(slot));
  } catch (const std::exception& e) {
    ::close(fd);
    return Error(std::string("websocket: ") + e.what());
  }
  std::string why;
  // start() comes only after a successful handshake, so a failed one is not counted by the tracker
  // and has no self_ to hold it; impl is destroyed on return and closes the socket.
  if (!impl->accept(req, why)) return Error("websocket: handshake: " + why);
  impl->start();
  return std::make_shared<WebSocket>(std::move(impl));
}

}  // namespace detail

// Upgrade

bool SameOriginPolicy(const Request& req) {
  std::string origin = req.Header("Origin");
  if (origin.empty()) return true;
  std::size_t sep = origin.find("://");
  if (sep == std::string::npos) return false;
  std::string host = origin.substr(sep + 3);
  host = host.substr(0, host.find_first_of("/?#"));
  // Letter case is ignored but the port is compared as written: "example.com" does not equal
  // "example.com:80".
  return beast::iequals(host, req.host());
}

bool LocalOriginPolicy(const Request& req) {
  std::string origin = req.Header("Origin");
  return origin.empty() || IsLocalOrigin(origin);
}

bool AnyOriginPolicy(const Request&) { return true; }

Result<std::shared_ptr<WebSocket>> Upgrade(const Request& req, ResponseWriter& w,
                                           const UpgradeOptions& options) {
  // Sends the plain HTTP answer and builds the matching error, so the caller must not answer
  // again. All the checks come before the takeover because such an answer is only possible while
  // the connection still speaks HTTP.
  auto refuse = [&](int status, std::string_view why) -> Error {
    PlainError(w, StatusText(status), status);
    return Error("websocket: " + std::string(why));
  };
  constexpr std::string_view kNotWS = "the client is not using the websocket protocol: ";
  if (req.method() != "GET") return refuse(405, std::string(kNotWS) + "request method is not GET");
  if (!req.headers().HasToken("Connection", "upgrade"))
    return refuse(400, std::string(kNotWS) + "'upgrade' token not found in 'Connection' header");
  if (!req.headers().HasToken("Upgrade", "websocket"))
    return refuse(400, std::string(kNotWS) + "'websocket' token not found in 'Upgrade' header");
  if (req.Header("Sec-WebSocket-Version") != "13") {
    // Tells the client which version to use; it has to be set before refuse() writes the response.
    w.SetHeader("Sec-WebSocket-Version", "13");
    return refuse(400, "unsupported version: 13 not found in 'Sec-Websocket-Version' header");
  }
  // The two branches have different types, so the result is a temporary std::function, which the
  // const reference keeps alive to the end of the function.
  const auto& check = options.check_origin ? options.check_origin : SameOriginPolicy;
  if (!check(req)) return refuse(403, "request origin not allowed");
  if (req.Header("Sec-WebSocket-Key").empty())
    return refuse(400, "not a websocket handshake: 'Sec-WebSocket-Key' header is missing or blank");
  detail::Connection* conn = w.connection();
  if (conn == nullptr) return refuse(500, "the response cannot be taken over");
  return conn->upgrade(options);
}

}  // namespace orvex::http
