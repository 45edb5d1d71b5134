// The life of both services through the built binary: the signals that stop them, the order
// of the stop, relay calls that are bounded in time and die with the service, port ranges.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_server.h"
#include "support/kolta_runner.h"

namespace kt = kolta::testing;

namespace {

using Clock = std::chrono::steady_clock;

// Whether something accepts connections on 127.0.0.1:port.
bool accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// The processes whose parent is pid and whose arguments contain text.
std::vector<int> childrenWith(int pid, const std::string& text) {
  std::vector<int> out;
  for (int child : kt::childPids(pid)) {
    std::string cmdline = kt::readFile("/proc/" + std::to_string(child) + "/cmdline");
    if (cmdline.find(text) != std::string::npos) out.push_back(child);
  }
  return out;
}

// Gone: no such process, or only its exit status is left.
bool gone(int pid) {
  std::string stat = kt::readFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return true;
  return stat[close + 2] == 'Z' || stat[close + 2] == 'X';
}

// The status of GET path asked from source on a new connection; 0 when no answer came
// within timeoutMs.
int statusFrom(const std::string& source, int port, const std::string& path, int timeoutMs) {
  int fd = kt::dialFrom(source, port);
  if (fd < 0) return 0;
  timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  char buf[64] = {};
  ssize_t n = recv(fd, buf, sizeof buf - 1, MSG_WAITALL);
  close(fd);
  if (n < 12 || std::string(buf, 9) != "HTTP/1.1 ") return 0;
  return std::atoi(buf + 9);
}

// One of the two services, started against a relay stand-in on loopback.
struct ServiceCase {
  std::string name;
  std::vector<std::string> (*args)(const std::string& relay, int port, const kt::TempDir& dir,
                                   const std::string& slotUrl);
  std::string readyLine;  // followed by the port
};

const ServiceCase kServices[] = {
    {"listener",
     [](const std::string& relay, int port, const kt::TempDir& dir, const std::string&) {
       return kt::listenerArgs(relay, port, dir.file("wakeup.log"));
     },
     "wakeup listener ready on :"},
    {"dispatcher",
     [](const std::string& relay, int port, const kt::TempDir& dir, const std::string& slotUrl) {
       return kt::dispatcherArgs(relay, port, "http://127.0.0.1:1", dir.file("state.json"),
                                 {"kolta-slot-1=" + slotUrl});
     },
     "dispatcher: listening on :"},
};

class ServiceLifecycle : public ::testing::Test {
 protected:
  ServiceLifecycle() { slot.on("GET", "/healthz", 200, R"({"slot":"kolta-slot-1","status":"ok"})"); }

  std::unique_ptr<kt::KoltaProcess> start(const ServiceCase& s, const std::string& relayUrl, int port) {
    kt::RunOptions o;
    o.args = s.args(relayUrl, port, dir, slot.baseUrl());
    return std::make_unique<kt::KoltaProcess>(o);
  }

  kt::TempDir dir;
  kt::FakeServer slot;
};

TEST_F(ServiceLifecycle, SighupStopsServingThenWithdrawsTheRegistration) {
  for (const ServiceCase& s : kServices) {
    std::atomic<int> servingAtWithdrawal{-1};  // outlives the relay and its handler
    kt::FakeServer relay;
    const int port = kt::freePort();
    relay.on("POST", "/register", 201, "");
    relay.on("DELETE", "/register", [&](const kt::RecordedRequest&) {
      servingAtWithdrawal = accepts(port) ? 1 : 0;
      kt::FakeResponse r;
      r.status = 204;
      return r;
    });
    auto p = start(s, relay.baseUrl(), port);
    ASSERT_TRUE(p->waitForErr(s.readyLine + std::to_string(port), 20000)) << s.name << ": " << p->err();
    p->signal(SIGHUP);
    EXPECT_EQ(p->wait(20000), 0) << s.name << ": " << p->err();
    auto posts = relay.requestsTo("POST", "/register");
    auto deletes = relay.requestsTo("DELETE", "/register");
    ASSERT_EQ(posts.size(), 1u) << s.name;
    ASSERT_EQ(deletes.size(), 1u) << s.name;
    EXPECT_EQ(deletes[0].body, posts[0].body) << s.name;
    EXPECT_EQ(servingAtWithdrawal.load(), 0) << s.name << ": still accepting when it withdrew";
    EXPECT_NE(p->err().find("shutting down..."), std::string::npos) << s.name;
  }
}

// --port 0: each service takes a port the system picks, names it in its ready line, answers
// on it, and registers a --url given with port 0 under that port.
TEST_F(ServiceLifecycle, PortZeroIsOneTheSystemPicksNamedInTheReadyLineAndRegistered) {
  for (const ServiceCase& s : kServices) {
    kt::FakeServer relay;
    relay.on("POST", "/register", 201, "");
    relay.on("DELETE", "/register", 204, "");
    kt::RunOptions o;
    o.args = s.args(relay.baseUrl(), 0, dir, slot.baseUrl());
    if (s.name == "dispatcher") o.args.insert(o.args.end(), {"--url", "http://127.0.0.1:0"});
    kt::KoltaProcess p(o);
    const int port = kt::readyPort(p, s.readyLine);
    ASSERT_GT(port, 0) << s.name << ": " << p.err();
    auto reg = relay.requestsTo("POST", "/register");
    ASSERT_EQ(reg.size(), 1u) << s.name;
    EXPECT_NE(reg[0].body.find("\"url\":\"http://127.0.0.1:" + std::to_string(port) + "/wakeup\""), std::string::npos)
        << s.name << ": " << reg[0].body;
    EXPECT_EQ(statusFrom("127.0.0.1", port, "/healthz", 5000), 200) << s.name;
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(20000), 0) << s.name << ": " << p.err();
  }
}

// The relay takes the registration, then never answers the withdrawal.
TEST_F(ServiceLifecycle, ARelayThatNeverAnswersDelaysTheExitByItsTimeOutOnly) {
  for (const ServiceCase& s : kServices) {
    std::atomic<bool> release{false};  // outlives the relay, whose handler may still be reading it
    kt::FakeServer relay;
    relay.on("POST", "/register", 201, "");
    relay.on("DELETE", "/register", [&](const kt::RecordedRequest&) {
      for (int i = 0; i < 600 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return kt::FakeResponse{};
    });
    const int port = kt::freePort();
    auto p = start(s, relay.baseUrl(), port);
    ASSERT_TRUE(p->waitForErr(s.readyLine + std::to_string(port), 20000)) << s.name << ": " << p->err();
    auto t0 = Clock::now();
    p->signal(SIGTERM);
    ASSERT_TRUE(relay.waitForRequests(2, std::chrono::seconds(20))) << s.name;
    std::vector<int> helpers = childrenWith(p->pid(), "--relay-call");
    auto status = p->wait(30000);
    double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    release = true;
    ASSERT_TRUE(status.has_value()) << s.name;
    EXPECT_EQ(*status, 0) << s.name << ": " << p->err();
    EXPECT_LT(seconds, 16.0) << s.name;  // the 10 s time-out, and no second wait on top of it
    EXPECT_NE(p->err().find("deregister failed: "), std::string::npos) << s.name << ": " << p->err();
    EXPECT_EQ(helpers.size(), 1u) << s.name;
    for (int pid : helpers) EXPECT_TRUE(gone(pid)) << s.name << ": relay call " << pid << " outlived the service";
  }
}

// Killed outright while its registration hangs at the relay, a service leaves no relay call
// running behind it.
TEST_F(ServiceLifecycle, ARelayCallDiesWithItsService) {
  for (const ServiceCase& s : kServices) {
    std::atomic<bool> release{false};  // outlives the relay, whose handler may still be reading it
    kt::FakeServer relay;
    relay.on("POST", "/register", [&](const kt::RecordedRequest&) {
      for (int i = 0; i < 600 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return kt::FakeResponse{};
    });
    auto p = start(s, relay.baseUrl(), kt::freePort());
    ASSERT_TRUE(relay.waitForRequests(1, std::chrono::seconds(20))) << s.name << ": " << p->err();
    std::vector<int> helpers = childrenWith(p->pid(), "--relay-call");
    ASSERT_EQ(helpers.size(), 1u) << s.name;
    p->signal(SIGKILL);
    p->wait(10000);
    // Well within the call's own 10 s: the child went with its parent.
    bool allGone = false;
    for (int i = 0; i < 100 && !allGone; ++i) {
      allGone = gone(helpers[0]);
      if (!allGone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    release = true;
    EXPECT_TRUE(allGone) << s.name << ": relay call " << helpers[0] << " still running";
  }
}

// More connections than the service takes in all (512), from more addresses than fit under
// it at 32 each, held and then closed: the service takes what fits, refuses the rest, and
// answers at once afterwards. Both services share the server, but each is tried.
TEST_F(ServiceLifecycle, ConnectionsPastTheCapFromManyAddressesLeaveTheServiceAnswering) {
  // The flood's client ports are below the ephemeral range (10000 and up), so they never take
  // a port that a service of this or another test is about to bind on the wildcard address.
  kt::FakeServer relay;
  relay.on("POST", "/register", 201, "");
  relay.on("DELETE", "/register", 204, "");
  std::unique_ptr<kt::KoltaProcess> running[2];
  int ports[2] = {};
  for (size_t k = 0; k < 2; ++k) {
    ports[k] = kt::freePort();
    running[k] = start(kServices[k], relay.baseUrl(), ports[k]);
    ASSERT_TRUE(running[k]->waitForErr(kServices[k].readyLine + std::to_string(ports[k]), 20000))
        << kServices[k].name << ": " << running[k]->err();
  }
  for (size_t k = 0; k < 2; ++k) {
    const std::string& name = kServices[k].name;
    const int port = ports[k];
    std::vector<int> held;
    for (int a = 11; a <= 28; ++a) {
      for (int i = 0; i < 32; ++i) {
        int fd =
            kt::dialFrom("127.0.0." + std::to_string(a), port, 10000 + 1000 * static_cast<int>(k) + 32 * (a - 11) + i);
        if (fd >= 0) held.push_back(fd);
      }
    }
    EXPECT_GT(held.size(), 512u) << name << ": the kernel takes connections the service refuses later";
    std::this_thread::sleep_for(std::chrono::seconds(1));
    for (int fd : held) close(fd);
    // The service sees the closes as they come; a refusal while it still counts them is
    // answered by an immediate close, so a few tries within a second are allowed.
    int status = 0;
    for (auto until = Clock::now() + std::chrono::seconds(1); status == 0 && Clock::now() < until;) {
      status = statusFrom("127.0.0.2", port, "/healthz", 5000);
      if (status == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(status, 200) << name << " stopped answering: " << running[k]->err();
  }
  for (auto& p : running) {
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait(20000), 0) << p->err();
  }
}

// A service's own --port may also be 0 (the system picks one); other port flags may not.
TEST(ServicePorts, APortBeyond65535IsRefusedBeforeAnythingStarts) {
  kt::FakeServer relay;
  const std::string servicePort = "a port is a number from 1 to 65535, or 0 for one the system picks";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"agent", "wakeup", "--all", "--relay", relay.baseUrl(), "--url", "http://127.0.0.1:1/wakeup", "--port",
        "70000"},
       "invalid --port 70000: " + servicePort},
      {{"agent", "wakeup", "--all", "--relay", relay.baseUrl(), "--url", "http://127.0.0.1:1/wakeup", "--port=-1"},
       "invalid --port -1: " + servicePort},
      {{"dispatcher", "run", "--relay", relay.baseUrl(), "--port", "70000", "--slot", "a=http://127.0.0.1:1",
        "--forgejo-token", "t"},
       "invalid --port 70000: " + servicePort},
      {{"dispatcher", "broadcast", "--dispatcher-port", "70000"},
       "invalid --dispatcher-port 70000: a port is a number from 1 to 65535"},
      {{"dispatcher", "broadcast", "--dispatcher-port", "0"},
       "invalid --dispatcher-port 0: a port is a number from 1 to 65535"},
  };
  for (const Case& c : cases) {
    kt::RunOptions o;
    o.args = c.args;
    kt::RunResult r = kt::runKolta(o);
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_NE(r.err.find("Error: " + c.message + "\n"), std::string::npos) << r.err;
  }
  EXPECT_TRUE(relay.requests().empty());
}

}  // namespace
