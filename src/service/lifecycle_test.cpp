#include "service/lifecycle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace kolta::service {
namespace {

TEST(RefreshLoop, ResendsEachIntervalUntilCancelled) {
  CancelSignal cancel;
  std::atomic<int> sent{0};
  std::mutex mu;
  std::vector<std::string> reports;
  std::thread t([&] {
    refreshLoop(
        cancel, std::chrono::milliseconds(20),
        [&] { return ++sent == 2 ? errorf("relay returned HTTP 502: bad gateway") : Error(); },
        [&](const Error& err) {
          std::lock_guard<std::mutex> lock(mu);
          reports.push_back(err ? err.message() : "ok");
        });
  });
  while (sent < 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  cancel.cancel();
  t.join();
  ASSERT_GE(reports.size(), 3u);
  EXPECT_EQ(reports[0], "ok");
  EXPECT_EQ(reports[1], "relay returned HTTP 502: bad gateway");
  EXPECT_EQ(reports[2], "ok");
  EXPECT_EQ(reports.size(), static_cast<size_t>(sent.load()));
}

TEST(CheckPort, OneTo65535) {
  for (int port : {1, 18081, 65535}) EXPECT_FALSE(checkPort("port", port)) << port;
  struct Case {
    int port;
    std::string message;
  } cases[] = {
      {0, "invalid --port 0: a port is a number from 1 to 65535"},
      {-1, "invalid --port -1: a port is a number from 1 to 65535"},
      {65536, "invalid --port 65536: a port is a number from 1 to 65535"},
      {70000, "invalid --port 70000: a port is a number from 1 to 65535"},
  };
  for (const Case& c : cases) {
    Error err = checkPort("port", c.port);
    ASSERT_TRUE(err) << c.port;
    EXPECT_EQ(err.message(), c.message);
  }
}

}  // namespace
}  // namespace kolta::service
