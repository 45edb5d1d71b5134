#include "service/lifecycle.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

// A service whose port is taken ends before anything reaches the relay, and what it started
// is wound down once.
TEST(RunService, ATakenPortEndsItBeforeTheRelayAndCleansUpOnce) {
  int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(taken, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&addr), &len), 0);

  ServiceSpec definition;
  definition.life.helperCommand = {"agent", "wakeup"};
  definition.life.relay = "http://127.0.0.1:1";  // never reached: the bind fails first
  definition.port = ntohs(addr.sin_port);
  std::vector<std::string> steps;
  definition.log = [&](const std::string& line) { steps.push_back("log " + line); };
  definition.started = [&] { steps.push_back("started"); };
  definition.routes = [&](net::HttpServer&) { steps.push_back("routes"); };
  definition.registered = [&] { steps.push_back("registered"); };
  definition.readyLine = "ready";
  definition.cleanup = [&] { steps.push_back("cleanup"); };
  Error err = runService(std::move(definition));
  ::close(taken);
  ASSERT_TRUE(err);
  EXPECT_EQ(steps, (std::vector<std::string>{"started", "routes", "cleanup"})) << err.message();
}

}  // namespace
}  // namespace kolta::service
