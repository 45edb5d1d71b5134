// What the server module and the test servers add to cpp-httplib: a task queue that grows
// and a wider listen backlog. Only they include this.
#pragma once

#include <httplib.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace kolta::net {

// The library listens with a backlog of 5, so a burst of new connections meets dropped
// SYNs and a one-second retry; widenBacklog() after binding raises it.
template <class Base>
class WideBacklog : public Base {
 public:
  using Base::Base;
  void widenBacklog() { ::listen(this->svr_sock_, SOMAXCONN); }
};

// The task queue: a few threads wait for work and one more is started whenever a request
// finds none idle, so a handler that blocks (or a client keeping an idle keep-alive
// connection) never starves the other requests. Threads beyond the kept few leave after
// a while without work.
class GrowingPool : public httplib::TaskQueue {
 public:
  explicit GrowingPool(size_t keep = 4, size_t max = 4096, std::chrono::seconds idleExit = std::chrono::seconds(30))
      : keep_(keep), max_(max), idleExit_(idleExit) {}
  ~GrowingPool() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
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

  // Runs the queued work to its end, then joins every thread.
  void shutdown() override {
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

 private:
  void run() {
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
  void reapLocked() {
    for (const auto& id : finished_) {
      auto it = threads_.find(id);
      if (it != threads_.end()) {
        it->second.join();
        threads_.erase(it);
      }
    }
    finished_.clear();
  }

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
