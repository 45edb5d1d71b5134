// What the test servers add to cpp-httplib: the services' task pool and a wider listen
// backlog.
#pragma once

#include <httplib.h>
#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <memory>

#include "net/task_pool.h"

namespace kolta::testing {

// The library listens with a backlog of 5, so a burst of new connections meets dropped
// SYNs and a one-second retry; widenBacklog() after binding raises it.
template <class Base>
class WideBacklog : public Base {
 public:
  using Base::Base;
  void widenBacklog() { ::listen(this->svr_sock_, SOMAXCONN); }
};

// The library's task queue over a TaskPool that may grow to thousands of threads, so a
// stand-in holding a request open never starves the others. A connection the pool refuses
// is served on the accepting thread rather than dropped.
class GrowingTaskQueue : public httplib::TaskQueue {
 public:
  explicit GrowingTaskQueue(size_t keep) : pool_(net::PoolLimits{keep, 4096, SIZE_MAX, std::chrono::seconds(5)}) {}
  void enqueue(std::function<void()> fn) override {
    auto task = std::make_shared<std::function<void()>>(std::move(fn));
    if (pool_.submit([task] { (*task)(); })) (*task)();
  }
  void shutdown() override { pool_.shutdown(); }

 private:
  net::TaskPool pool_;
};

}  // namespace kolta::testing
