#include "http/worker_pool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace orvex::http::detail {

struct WorkerPool::State {
  // One idle thread, waiting for a task handed to it alone.
  struct Worker {
    std::condition_variable cv;
    std::function<void()> task;
    bool woken = false;
  };

  State(std::size_t max, std::chrono::milliseconds idle)
      : max_threads(std::max<std::size_t>(max, 1)), idle_retire(idle) {}

  const std::size_t max_threads;
  const std::chrono::milliseconds idle_retire;

  // Under mu.
  std::mutex mu;
  std::condition_variable all_gone;
  // Last in, first out: the most recently busy thread is the warmest, and the others are
  // left idle long enough to retire.
  std::vector<Worker*> idle;
  std::deque<std::function<void()>> queue;
  std::size_t threads = 0;
  std::size_t busy = 0;
  bool closing = false;
};

namespace {

using State = WorkerPool::State;

void runTask(std::function<void()>& task) {
  try {
    task();
  } catch (...) {
    // A task reports its own failures; the thread must survive them.
  }
  task = nullptr;  // its captures go now, outside the lock
}

void workerMain(const std::shared_ptr<State>& s) {
  State::Worker me;
  std::unique_lock lock(s->mu);
  for (;;) {
    std::function<void()> task;
    if (!s->queue.empty()) {
      task = std::move(s->queue.front());
      s->queue.pop_front();
    } else if (s->closing) {
      break;
    } else {
      me.woken = false;
      s->idle.push_back(&me);
      if (!me.cv.wait_for(lock, s->idle_retire, [&] { return me.woken; })) {
        std::erase(s->idle, &me);
        break;
      }
      if (!me.task) break;  // shutting down
      task = std::move(me.task);
      me.task = nullptr;
    }
    ++s->busy;
    lock.unlock();
    runTask(task);
    lock.lock();
    --s->busy;
  }
  if (--s->threads == 0) s->all_gone.notify_all();
}

}  // namespace

WorkerPool::WorkerPool(std::size_t max_threads, std::chrono::milliseconds idle_retire)
    : s_(std::make_shared<State>(max_threads, idle_retire)) {}

WorkerPool::~WorkerPool() { shutdown(); }

bool WorkerPool::submit(std::function<void()> task) {
  std::unique_lock lock(s_->mu);
  if (s_->closing) return false;
  if (!s_->idle.empty()) {
    State::Worker* w = s_->idle.back();
    s_->idle.pop_back();
    w->task = std::move(task);
    w->woken = true;
    w->cv.notify_one();
    return true;
  }
  s_->queue.push_back(std::move(task));
  if (s_->threads >= s_->max_threads) return true;  // at the cap: the next free thread
  ++s_->threads;
  try {
    // The new thread takes the task from the queue (or a thread that frees up first does).
    std::thread([s = s_] { workerMain(s); }).detach();
  } catch (...) {
    if (--s_->threads == 0) {
      s_->queue.pop_back();
      return false;
    }
  }
  return true;
}

void WorkerPool::shutdown() {
  std::unique_lock lock(s_->mu);
  s_->closing = true;
  for (State::Worker* w : s_->idle) {
    w->woken = true;
    w->cv.notify_one();
  }
  s_->idle.clear();
  s_->all_gone.wait(lock, [&] { return s_->threads == 0; });
}

std::size_t WorkerPool::threads() const {
  std::lock_guard lock(s_->mu);
  return s_->threads;
}

std::size_t WorkerPool::busy() const {
  std::lock_guard lock(s_->mu);
  return s_->busy;
}

}  // namespace orvex::http::detail
