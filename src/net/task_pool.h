// A pool of worker threads that grows on demand: a few threads wait for work, and one
// more starts whenever a task finds none idle, so a task that blocks (a slow handler, or a
// keep-alive connection waiting for its next request) never starves the others. Threads
// beyond the kept few leave after a while without work.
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

namespace kolta::net {

class GrowingPool {
 public:
  explicit GrowingPool(size_t keep = 4, size_t max = 4096, std::chrono::seconds idleExit = std::chrono::seconds(30))
      : keep_(keep), max_(max), idleExit_(idleExit) {}
  ~GrowingPool() { shutdown(); }
  GrowingPool(const GrowingPool&) = delete;
  GrowingPool& operator=(const GrowingPool&) = delete;

  // Runs fn on a pool thread; at the thread limit it waits for a free one.
  void enqueue(std::function<void()> fn);

  // Runs the queued work to its end, then joins every thread.
  void shutdown();

 private:
  void run();
  void reapLocked();

  const size_t keep_;
  const size_t max_;
  const std::chrono::seconds idleExit_;
  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::map<std::thread::id, std::thread> threads_;
  std::vector<std::thread::id> finished_;
  size_t idle_ = 0;
  bool shutdown_ = false;
};

}  // namespace kolta::net
