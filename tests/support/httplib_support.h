// What the test servers add to cpp-httplib: the services' growing task pool and a wider
// listen backlog.
#pragma once

#include <httplib.h>
#include <sys/socket.h>

#include <functional>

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

// The library's task queue over GrowingPool, so a stand-in holding a request open never
// starves the others.
class GrowingTaskQueue : public httplib::TaskQueue {
 public:
  explicit GrowingTaskQueue(size_t keep) : pool_(keep, 4096, std::chrono::seconds(5)) {}
  void enqueue(std::function<void()> fn) override { pool_.enqueue(std::move(fn)); }
  void shutdown() override { pool_.shutdown(); }

 private:
  net::GrowingPool pool_;
};

}  // namespace kolta::testing
