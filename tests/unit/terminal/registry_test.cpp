// The ring of a kept session's output and the registry of kept sessions: takeovers, the
// grace period (on an injected clock) and the keeper that reads detached sessions.
#include "terminal/registry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/fd.h"

namespace orvex::terminal {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(OutputRing, KeepsTheNewestBytes) {
  struct Case {
    const char* name;
    size_t capacity;
    std::vector<std::string> appends;
    std::string want;
    uint64_t dropped;
  } cases[] = {
      {"under capacity", 8, {"ab", "cd"}, "abcd", 0},
      {"exactly full", 4, {"ab", "cd"}, "abcd", 0},
      {"wraps", 4, {"abc", "de", "f"}, "cdef", 2},
      {"wraps more than once", 3, {"ab", "cd", "ef", "gh"}, "fgh", 5},
      {"one append past capacity", 4, {"xy", "abcdefg"}, "defg", 5},
      {"one append of capacity", 4, {"xy", "abcd"}, "abcd", 2},
      // A cut through a character leaves its tail out: the euro sign lost its first byte.
      {"cut character", 4, {"a\xE2\x82\xAC", "bc"}, "bc", 2},
  };
  for (const auto& c : cases) {
    outputRing r(c.capacity);
    for (const auto& a : c.appends) r.append(a);
    EXPECT_EQ(r.contents(), c.want) << c.name;
    EXPECT_EQ(r.dropped(), c.dropped) << c.name;
    EXPECT_LE(r.size(), c.capacity) << c.name;
  }
}

// A session whose output the test writes into a pipe; closing the pipe ends it.
class fakeSession final : public termSession {
 public:
  explicit fakeSession(std::atomic<int>* closes) : closes_(closes) {
    auto p = process::MakePipe(true);
    EXPECT_TRUE(p);
    out_ = std::move(*p);
  }
  ~fakeSession() override { (void)Close(); }
  Status Close() override {
    if (!closed_.exchange(true)) ++*closes_;
    return Ok();
  }
  pid_t Pid() const override { return 1; }
  Result<size_t> Read(char*, size_t) override { return Error("not used"); }
  Status Resize(uint16_t, uint16_t) override { return Ok(); }
  Status Wait() override { return Ok(); }
  Result<size_t> Write(std::string_view d) override { return d.size(); }
  int ReadyFd() const override { return out_.read.get(); }
  Result<size_t> TryRead(char* buf, size_t len) override {
    ssize_t n = ::read(out_.read.get(), buf, len);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return Error("EOF", errEOF());
    return ErrnoError("read", errno);
  }
  int WriteFd() const override { return out_.read.get(); }
  Result<size_t> TryWrite(std::string_view d) override { return d.size(); }

  // Writes all of s; the pipe is non-blocking, so a full one waits for its reader.
  void Print(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::write(out_.write.get(), s.data(), s.size());
      if (n > 0) {
        s.remove_prefix(static_cast<size_t>(n));
      } else {
        ASSERT_EQ(errno, EAGAIN);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  }
  void Exit() { out_.write.reset(); }

 private:
  std::atomic<int>* closes_;
  std::atomic<bool> closed_{false};
  process::Pipe out_;
};

struct RegistryTest : ::testing::Test {
  Clock::time_point now = Clock::now();
  std::atomic<int> closes{0};
  std::unique_ptr<sessionRegistry> reg =
      std::make_unique<sessionRegistry>([this] { return now; }, /*keeper=*/false);

  attachment Add(std::function<void()> evicted = {}) {
    return reg->add(std::make_shared<fakeSession>(&closes), 1024, 10min, std::move(evicted));
  }
};

TEST_F(RegistryTest, IdsOfAnotherFormOrUnknownAreRefused) {
  attachment a = Add();
  ASSERT_TRUE(validSessionId(a.kept->id())) << a.kept->id();
  std::string upper = a.kept->id();
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  for (const std::string& id :
       {std::string(), std::string(10000, 'a'), a.kept->id() + "0", a.kept->id().substr(1),
        upper, std::string(31, '0') + "g", std::string("../") + std::string(29, '0')}) {
    auto r = reg->attach(id, {});
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().kind(), ErrorKind::kInvalid) << id;
  }
  auto unknown = reg->attach(std::string(kSessionIdLength, '0'), {});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), ErrorKind::kNotFound);
  EXPECT_TRUE(reg->attach(a.kept->id(), {}));
  // Two sessions never share an id.
  EXPECT_NE(Add().kept->id(), a.kept->id());
}

TEST_F(RegistryTest, TheNewerAttachmentWinsAndTheOlderIsTold) {
  int firstTold = 0, secondTold = 0;
  attachment first = Add([&] { ++firstTold; });
  auto second = reg->attach(first.kept->id(), [&] { ++secondTold; });
  ASSERT_TRUE(second);
  EXPECT_EQ(firstTold, 1);
  EXPECT_EQ(second->kept->owner(), second->gen);
  EXPECT_NE(second->gen, first.gen);
  // The older one going away leaves the newer attached: no grace period starts.
  reg->detach(first.kept, first.gen);
  EXPECT_EQ(second->kept->owner(), second->gen);
  now += 1h;
  EXPECT_EQ(reg->expireDue(), 0u);
  EXPECT_EQ(secondTold, 0);
  EXPECT_EQ(closes.load(), 0);
}

TEST_F(RegistryTest, DetachedSessionsEndWhenTheirGraceIsOver) {
  attachment a = Add();
  attachment kept = Add();
  reg->detach(a.kept, a.gen);
  reg->detach(kept.kept, kept.gen);
  now += 5min;
  // Coming back within the grace period stops its clock.
  ASSERT_TRUE(reg->attach(kept.kept->id(), {}));
  now += 5min - 1ms;
  EXPECT_EQ(reg->expireDue(), 0u);
  now += 1ms;
  EXPECT_EQ(reg->expireDue(), 1u);
  EXPECT_EQ(closes.load(), 1);
  EXPECT_EQ(reg->size(), 1u);
  auto gone = reg->attach(a.kept->id(), {});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), ErrorKind::kNotFound);
  now += 24h;
  EXPECT_EQ(reg->expireDue(), 0u);  // still attached
}

TEST_F(RegistryTest, EndingASessionClosesItAtOnce) {
  attachment a = Add();
  reg->end(a.kept);
  EXPECT_EQ(closes.load(), 1);
  EXPECT_EQ(reg->size(), 0u);
  EXPECT_FALSE(reg->attach(a.kept->id(), {}));
  reg->detach(a.kept, a.gen);  // a late detach brings nothing back
  EXPECT_EQ(reg->size(), 0u);
}

TEST_F(RegistryTest, DestroyingTheRegistryEndsWhatItKeeps) {
  Add();
  attachment d = Add();
  reg->detach(d.kept, d.gen);
  reg.reset();
  EXPECT_EQ(closes.load(), 2);
}

// Waits (a bounded time) until pred holds.
template <class P>
bool eventually(P pred) {
  auto deadline = Clock::now() + 10s;
  while (!pred()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The keeper on its own thread and the real clock.
TEST(SessionKeeper, ReadsDetachedOutputAndReapsAnEndedShell) {
  std::atomic<int> closes{0};
  sessionRegistry reg;
  auto sess = std::make_shared<fakeSession>(&closes);
  attachment a = reg.add(sess, 16, 10min, {});
  a.kept->ring.append("before;");
  reg.detach(a.kept, a.gen);
  // More than the pipe would hold if nobody read it, and more than the ring keeps.
  std::string big(100000, 'x');
  big += "-last";
  sess->Print(big);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(a.kept->readMu);
    return a.kept->ring.dropped() + a.kept->ring.size() == 7 + big.size();
  }));
  auto back = reg.attach(a.kept->id(), {});
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ring, big.substr(big.size() - 16));
  EXPECT_EQ(back->dropped, 7 + big.size() - 16);
  EXPECT_FALSE(back->ended);

  // While attached the keeper leaves the output to the connection.
  sess->Print("live");
  std::this_thread::sleep_for(50ms);
  {
    std::lock_guard lock(a.kept->readMu);
    EXPECT_EQ(a.kept->ring.contents(), big.substr(big.size() - 16));
  }

  // Its shell ends while detached: reaped at once, its last output kept.
  reg.detach(back->kept, back->gen);
  sess->Print("bye");
  sess->Exit();
  sess.reset();
  ASSERT_TRUE(eventually([&] { return closes.load() == 1; }));
  auto after = reg.attach(a.kept->id(), {});
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->ended);
  EXPECT_EQ(after->ring.substr(after->ring.size() - 7), "livebye");
  EXPECT_EQ(after->sess, nullptr);
}

TEST(SessionKeeper, ExpiresOnItsOwn) {
  std::atomic<int> closes{0};
  sessionRegistry reg;
  attachment a = reg.add(std::make_shared<fakeSession>(&closes), 16, 50ms, {});
  reg.detach(a.kept, a.gen);
  ASSERT_TRUE(eventually([&] { return reg.size() == 0; }));
  EXPECT_EQ(closes.load(), 1);
}

}  // namespace
}  // namespace orvex::terminal
