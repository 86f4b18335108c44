// Internal to the http module: the threads that run handlers which may block.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace orvex::http::detail {

// A pool that grows on demand: a task goes to an idle thread when there is one, else to a
// new thread while fewer than max_threads exist, and only past that cap does it wait in a
// queue. So below the cap no task ever waits for another. A thread idle for longer than
// idle_retire leaves.
class WorkerPool {
 public:
  WorkerPool(std::size_t max_threads, std::chrono::milliseconds idle_retire);
  // Shuts down (see shutdown()).
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // False when the task cannot run: the pool is shut down, or no thread exists and none
  // can be started.
  bool submit(std::function<void()> task);
  // Refuses new tasks, lets the queued and running ones finish, and waits for every thread
  // to end.
  void shutdown();

  // Threads alive and threads running a task.
  std::size_t threads() const;
  std::size_t busy() const;

  struct State;  // opaque

 private:
  std::shared_ptr<State> s_;
};

}  // namespace orvex::http::detail
