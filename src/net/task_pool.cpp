#include "net/task_pool.h"

#include <system_error>

namespace kolta::net {

Error TaskPool::submit(std::function<void()> fn) {
  std::unique_lock<std::mutex> lock(mu_);
  if (shutdown_) return Error::make("the worker pool is shut down");
  reapLocked();
  const bool canGrow = threads_.size() < limits_.maxThreads;
  if (!canGrow && waitingLocked() >= limits_.maxQueued) return full();
  jobs_.push_back(std::move(fn));
  if (idle_ >= jobs_.size() || !canGrow) {
    cv_.notify_one();
    return Error();
  }
  try {
    std::thread t([this] { run(); });
    threads_.emplace(t.get_id(), std::move(t));
  } catch (const std::system_error& e) {
    // The running threads take the task in turn, unless there are none or too many wait.
    if (threads_.empty() || waitingLocked() > limits_.maxQueued) {
      jobs_.pop_back();
      return Error::make("starting a worker thread: " + e.code().message());
    }
    cv_.notify_one();
  }
  return Error();
}

Error TaskPool::full() const {
  return Error::make("all " + std::to_string(limits_.maxThreads) + " worker threads are busy and " +
                     std::to_string(limits_.maxQueued) + " tasks wait");
}

// Tasks that no idle thread is about to take.
size_t TaskPool::waitingLocked() const { return jobs_.size() > idle_ ? jobs_.size() - idle_ : 0; }

void TaskPool::shutdown() {
  std::map<std::thread::id, std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    shutdown_ = true;
    threads.swap(threads_);
    finished_.clear();
  }
  cv_.notify_all();
  for (auto& entry : threads) {
    if (entry.second.joinable()) entry.second.join();
  }
}

size_t TaskPool::threadCount() {
  std::lock_guard<std::mutex> lock(mu_);
  return threads_.size() - finished_.size();
}

void TaskPool::run() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    ++idle_;
    bool woke = cv_.wait_for(lock, limits_.idleExit, [this] { return !jobs_.empty() || shutdown_; });
    --idle_;
    if (!jobs_.empty()) {
      std::function<void()> fn = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      fn();
      lock.lock();
      continue;
    }
    if (shutdown_) return;
    if (!woke && threads_.size() - finished_.size() > limits_.keep) break;
  }
  finished_.push_back(std::this_thread::get_id());
}

// Joins the threads that left for want of work (they are past their last use of the lock).
void TaskPool::reapLocked() {
  for (const auto& id : finished_) {
    auto it = threads_.find(id);
    if (it != threads_.end()) {
      it->second.join();
      threads_.erase(it);
    }
  }
  finished_.clear();
}

}  // namespace kolta::net
