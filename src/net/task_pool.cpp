#include "net/task_pool.h"

namespace kolta::net {

void GrowingPool::enqueue(std::function<void()> fn) {
  std::unique_lock<std::mutex> lock(mu_);
  jobs_.push_back(std::move(fn));
  reapLocked();
  if (idle_ >= jobs_.size() || threads_.size() >= max_) {
    cv_.notify_one();
    return;
  }
  std::thread t([this] { run(); });
  threads_.emplace(t.get_id(), std::move(t));
}

void GrowingPool::shutdown() {
  std::map<std::thread::id, std::thread> threads;
  {
    std::unique_lock<std::mutex> lock(mu_);
    shutdown_ = true;
    threads.swap(threads_);
    finished_.clear();
  }
  cv_.notify_all();
  for (auto& entry : threads) {
    if (entry.second.joinable()) entry.second.join();
  }
}

void GrowingPool::run() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    ++idle_;
    bool woke = cv_.wait_for(lock, idleExit_, [this] { return !jobs_.empty() || shutdown_; });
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
    if (!woke && threads_.size() - finished_.size() > keep_) break;
  }
  finished_.push_back(std::this_thread::get_id());
}

// Joins the threads that left for want of work (they are past their last lock use).
void GrowingPool::reapLocked() {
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
