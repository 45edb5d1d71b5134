#include "net/task_pool.h"

#include <gtest/gtest.h>

#include <atomic>

namespace kolta::net {
namespace {

// Tasks that wait inside until released.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  bool open = false;
  std::function<void()> task(std::atomic<int>& done) {
    return [this, &done] {
      std::unique_lock<std::mutex> lock(mu);
      ++inside;
      cv.notify_all();
      cv.wait(lock, [this] { return open; });
      ++done;
    };
  }
  bool waitInside(int n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return inside == n; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(TaskPool, RefusesBeyondItsThreadsAndQueue) {
  TaskPool pool(PoolLimits{1, 2, 1, std::chrono::milliseconds(30000)});
  Gate gate;
  std::atomic<int> done{0};
  EXPECT_FALSE(pool.submit(gate.task(done)));
  EXPECT_FALSE(pool.submit(gate.task(done)));
  ASSERT_TRUE(gate.waitInside(2));
  EXPECT_FALSE(pool.submit(gate.task(done)));  // waits in the one place of the queue
  Error refused = pool.submit(gate.task(done));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused.message(), "all 2 worker threads are busy and 1 tasks wait");
  EXPECT_EQ(pool.threadCount(), 2u);
  gate.release();
  pool.shutdown();  // runs the queued task before it returns
  EXPECT_EQ(done.load(), 3);
  EXPECT_TRUE(pool.submit([] {}));
}

TEST(TaskPool, ThreadsBeyondKeepLeaveWhenIdle) {
  TaskPool pool(PoolLimits{1, 4, 0, std::chrono::milliseconds(20)});
  Gate gate;
  std::atomic<int> done{0};
  for (int i = 0; i < 4; ++i) ASSERT_FALSE(pool.submit(gate.task(done)));
  ASSERT_TRUE(gate.waitInside(4));
  EXPECT_EQ(pool.threadCount(), 4u);
  gate.release();
  for (int i = 0; i < 2000 && pool.threadCount() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(pool.threadCount(), 1u);
  EXPECT_EQ(done.load(), 4);
  // The kept thread takes new work without a queue place.
  std::atomic<bool> ran{false};
  EXPECT_FALSE(pool.submit([&] { ran = true; }));
  pool.shutdown();
  EXPECT_TRUE(ran.load());
}

}  // namespace
}  // namespace kolta::net
