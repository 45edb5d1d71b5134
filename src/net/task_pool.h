// A bounded pool of worker threads: threads start on demand up to a limit and leave after a
// while without work, and tasks beyond the free threads wait in a queue of bounded length.
// submit() refuses a task, with the reason, when the queue is full or when no thread is left
// to run it and the system refuses a new one (a task limit): the caller answers for it
// instead of the process ending.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/error.h"

namespace kolta::net {

struct PoolLimits {
  size_t keep = 2;                            // threads that stay when there is no work
  size_t maxThreads = 16;                     // threads at most
  size_t maxQueued = 256;                     // tasks waiting while every thread is busy, at most
  std::chrono::milliseconds idleExit{30000};  // how long a thread beyond keep waits for work
};

class TaskPool {
 public:
  explicit TaskPool(PoolLimits limits = {}) : limits_(limits) {}
  ~TaskPool() { shutdown(); }
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Queues fn for a pool thread, starting one if none is free. An error says why fn was
  // refused (it will never run); a thread that could not start while others run is no
  // refusal: they take the task in turn.
  Error submit(std::function<void()> fn);

  // Runs the queued tasks to their end, then joins every thread; later submits are refused.
  void shutdown();

  size_t threadCount();

 private:
  void run();
  void reapLocked();
  size_t waitingLocked() const;
  Error full() const;

  const PoolLimits limits_;
  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::map<std::thread::id, std::thread> threads_;
  std::vector<std::thread::id> finished_;  // threads that left and wait to be joined
  size_t idle_ = 0;
  bool shutdown_ = false;
};

}  // namespace kolta::net
