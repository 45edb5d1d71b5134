/*
 * Tests the parts of the service life cycle that work without a relay: the refresh loop, the port
 * checks, the rewriting of a port 0 in a URL, binding, and the early exit of runService. The
 * refresh loop runs on a real thread with a short interval, and the binding test opens real
 * sockets on ports the system picks, so no fixed port has to be free. An Error converts to true
 * when it holds a failure, which is why success is checked with EXPECT_FALSE.
 */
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

// The second of the sends fails, and the third must still happen: a failed refresh is reported and
// the loop goes on to the next interval.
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
          // Runs on the loop's thread. The checks below read the list without the lock because
          // they come after the join.
          std::lock_guard<std::mutex> lock(mu);
          reports.push_back(err ? err.message() : "ok");
        });
  });
  while (sent < 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The count reaches 3 inside send, before the third report is made. Joining lets the loop finish
  // that report, and a fourth send may slip in, hence at least 3 reports.
  cancel.cancel();
  t.join();
  ASSERT_GE(reports.size(), 3u);
  EXPECT_EQ(reports[0], "ok");
  EXPECT_EQ(reports[1], "relay returned HTTP 502: bad gateway");
  EXPECT_EQ(reports[2], "ok");
  // One report for each send, successes included.
  EXPECT_EQ(reports.size(), static_cast<size_t>(sent.load()));
}

TEST(CheckPort, OneTo65535AndAServiceMayAskForAnyFreeOne) {
  for (int port : {1, 18081, 65535}) {
    EXPECT_FALSE(checkPort("port", port)) << port;
    EXPECT_FALSE(checkServicePort("port", port)) << port;
  }
  // Port 0 is where the two checks part: it is accepted here and refused by checkPort in the first
  // row below.
  EXPECT_FALSE(checkServicePort("port", 0));
  struct Case {
    int port;
    // Picks the check: true for checkServicePort, whose message also mentions 0.
    bool service;
    std::string message;
  } cases[] = {
      {0, false, "invalid --port 0: a port is a number from 1 to 65535"},
      {-1, false, "invalid --port -1: a port is a number from 1 to 65535"},
      {65536, false, "invalid --port 65536: a port is a number from 1 to 65535"},
      {70000, false, "invalid --port 70000: a port is a number from 1 to 65535"},
      {-1, true, "invalid --port -1: a port is a number from 1 to 65535, or 0 for one the system picks"},
      {65536, true, "invalid --port 65536: a port is a number from 1 to 65535, or 0 for one the system picks"},
  };
  for (const Case& c : cases) {
    Error err = c.service ? checkServicePort("port", c.port) : checkPort("port", c.port);
    ASSERT_TRUE(err) << c.port;
    EXPECT_EQ(err.message(), c.message);
  }
}

TEST(WithBoundPort, OnlyAPortZeroInTheAuthorityIsReplaced) {
  struct Case {
    std::string url, want;
  } cases[] = {
      {"http://127.0.0.1:0/wakeup", "http://127.0.0.1:40123/wakeup"},
      {"http://127.0.0.1:0", "http://127.0.0.1:40123"},
      {"http://[::1]:0/wakeup?x=0", "http://[::1]:40123/wakeup?x=0"},
      {"http://127.0.0.1:20000/wakeup", "http://127.0.0.1:20000/wakeup"},
      {"http://host/wakeup:0", "http://host/wakeup:0"},
      {"http://[::1]/wakeup", "http://[::1]/wakeup"},
      {"http://user:0@host/x", "http://user:0@host/x"},
      {"http://host:00/x", "http://host:00/x"},
      {"not a url", "not a url"},
  };
  for (const Case& c : cases) EXPECT_EQ(withBoundPort(c.url, 40123), c.want) << c.url;
}

// A listening socket of this test on an OS-chosen port; -1 when none could be made.
int listeningSocket(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Listens on all IPv4 addresses, and sin_port is left 0 so that the system chooses the port.
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  // Filled in by getsockname, in network byte order.
  port = ntohs(addr.sin_port);
  return fd;
}

// Port 0 binds a port the system picks, and the server says which; a taken port fails before
// the service has started anything.
TEST(BindServer, PortZeroNamesThePortTakenAndATakenPortFails) {
  // The result owns the server and lives to the end of the test, which keeps the port bound for
  // the second attempt below.
  Result<BoundServer> picked = bindServer(0);
  ASSERT_TRUE(picked.ok()) << picked.err.message();
  ASSERT_GT(picked.value.port, 0);
  int taken = 0;
  int other = listeningSocket(taken);
  ASSERT_GE(other, 0);
  EXPECT_NE(picked.value.port, taken);
  // The picked port is held: nobody else can listen on it.
  Result<BoundServer> again = bindServer(picked.value.port);
  ASSERT_FALSE(again.ok());
  EXPECT_NE(again.err.message().find("address already in use"), std::string::npos) << again.err.message();
  // Tried while the other socket is still listening. bindAllAddresses falls back to IPv4 when the
  // first address fails, so an error here means that both attempts failed.
  Result<BoundServer> clash = bindServer(taken);
  ::close(other);
  ASSERT_FALSE(clash.ok());
  EXPECT_NE(clash.err.message().find("address already in use"), std::string::npos) << clash.err.message();
}

// A service whose server was not bound starts nothing and reaches no relay, and its
// clean-up still runs, once.
TEST(RunService, WithoutABoundServerItEndsBeforeTheRelayAndCleansUpOnce) {
  // The bound member keeps its null server, which runService checks before it takes signals or
  // calls a hook other than cleanup.
  ServiceSpec definition;
  definition.life.helperCommand = {"agent", "wakeup"};
  definition.life.relay = "http://127.0.0.1:1";  // never reached
  std::vector<std::string> steps;
  definition.log = [&](const std::string& line) { steps.push_back("log " + line); };
  definition.started = [&] { steps.push_back("started"); };
  definition.routes = [&](net::HttpServer&) { steps.push_back("routes"); };
  definition.registered = [&] { steps.push_back("registered"); };
  definition.readyLine = "ready";
  definition.cleanup = [&] { steps.push_back("cleanup"); };
  Error err = runService(std::move(definition));
  ASSERT_TRUE(err);
  // Comparing the whole list shows that no other hook ran, no line was logged and the cleanup ran
  // exactly once.
  EXPECT_EQ(steps, (std::vector<std::string>{"cleanup"})) << err.message();
}

}  // namespace
}  // namespace kolta::service
