// The pool of handler threads.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "http/worker_pool.h"

namespace orvex::http::detail {
namespace {

using namespace std::chrono_literals;

// Tasks that block until released, counting how many run at once.
class Gate {
 public:
  std::function<void()> task() {
    return [this] {
      std::unique_lock lock(mu_);
      ++running_;
      ++started_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return open_; });
      --running_;
    };
  }
  // Waits (up to 10 s) until n tasks have started.
  bool waitStarted(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return started_ >= n; });
  }
  int started() {
    std::lock_guard lock(mu_);
    return started_;
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
  int started_ = 0;
  bool open_ = false;
};

bool eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 1000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(WorkerPool, GrowsSoThatNoTaskWaits) {
  WorkerPool pool(64, 30s);
  Gate gate;
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(pool.submit(gate.task()));
  // All twenty block at once: each got a thread of its own.
  EXPECT_TRUE(gate.waitStarted(20));
  EXPECT_EQ(pool.busy(), 20u);
  gate.open();
  EXPECT_TRUE(eventually([&] { return pool.busy() == 0; }));
  // Idle threads are reused, not multiplied.
  std::size_t threads = pool.threads();
  Gate again;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool.submit(again.task()));
  EXPECT_TRUE(again.waitStarted(5));
  EXPECT_EQ(pool.threads(), threads);
  again.open();
}

TEST(WorkerPool, QueuesPastTheCap) {
  WorkerPool pool(2, 30s);
  Gate gate;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.submit(gate.task()));
  ASSERT_TRUE(gate.waitStarted(2));
  EXPECT_EQ(pool.threads(), 2u);
  EXPECT_EQ(gate.started(), 2);  // the third waits for a free thread
  gate.open();
  EXPECT_TRUE(gate.waitStarted(3));
}

TEST(WorkerPool, IdleThreadsRetire) {
  WorkerPool pool(8, 50ms);
  Gate gate;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(pool.submit(gate.task()));
  ASSERT_TRUE(gate.waitStarted(4));
  gate.open();
  EXPECT_TRUE(eventually([&] { return pool.threads() == 0; }));
  // And the pool grows again afterwards.
  std::atomic<bool> ran{false};
  ASSERT_TRUE(pool.submit([&] { ran = true; }));
  EXPECT_TRUE(eventually([&] { return ran.load(); }));
}

TEST(WorkerPool, ShutdownWaitsForRunningTasksAndRefusesNewOnes) {
  WorkerPool pool(8, 30s);
  Gate gate;
  std::atomic<bool> finished{false};
  ASSERT_TRUE(pool.submit([&] {
    gate.task()();
    finished = true;
  }));
  ASSERT_TRUE(pool.submit([] { throw std::runtime_error("a task that throws"); }));
  ASSERT_TRUE(gate.waitStarted(1));
  std::thread opener([&] {
    std::this_thread::sleep_for(100ms);
    gate.open();
  });
  pool.shutdown();
  EXPECT_TRUE(finished);
  EXPECT_EQ(pool.threads(), 0u);
  EXPECT_FALSE(pool.submit([] {}));
  opener.join();
}

}  // namespace
}  // namespace orvex::http::detail
