// A service under hostile clients: one address (127.0.0.1) keeps `connections` sockets
// open that each send a request head a few bytes at a time and never finish it, reconnecting
// when the service closes them, while another address (127.0.0.2) asks /healthz on a fresh
// connection every 20 ms. Then floods from many addresses: 18 x 32 idle connections, past
// the 512 cap, held and closed, five times. Then a full house: 16, then 32 addresses x 32
// connections that re-open at once, while 127.0.0.2 sends keyed /wakeup posts and /healthz.
// Reports the /healthz latencies, how the drippers were turned away, how soon /healthz
// answered after each flood, the share of keyed requests answered within 1 s in a full house,
// and the service's peak thread count and RSS. The service runs as a child with a service
// key (which 127.0.0.2 sends), optionally as another user under a task limit (RLIMIT_NPROC),
// against instant fakes on loopback.
// Usage: hostile_clients <kolta> <wakeup|dispatcher> [seconds] [connections] [user] [task-limit]
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "loopback_fakes.h"

using bench::Fake;
using bench::freePort;
using bench::percentile;
using Clock = std::chrono::steady_clock;

namespace {

// A TCP connection from source (an address of 127.0.0.0/8; sourcePort 0 for any) to
// 127.0.0.1:port. A fixed source port may be taken again while its last connection closes.
int dialFrom(const char* source, int port, bool nonBlocking, int sourcePort = 0) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return -1;
  int yes = 1;
  if (sourcePort != 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<uint16_t>(sourcePort));
  inet_pton(AF_INET, source, &local.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 && sourcePort != 0) {
    close(fd);
    return -1;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  return fd;
}

// GET path from 127.0.0.2 on a new connection: the answer's status (0 when none came
// within 5 s) and the time to the complete answer in ms.
struct Answer {
  int status = 0;
  double ms = 0;
};

// The service key the service runs with; every request from 127.0.0.2 carries it.
const std::string kServiceKey = "bench-service-key-0123456789";

Answer ask(int port, const std::string& path, const std::string& body = "") {
  auto t0 = Clock::now();
  int fd = dialFrom("127.0.0.2", port, false);
  if (fd < 0) return {};
  const std::string req =
      (body.empty() ? "GET " : "POST ") + path +
      " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nAuthorization: Bearer " + kServiceKey +
      (body.empty() ? std::string()
                    : "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size())) +
      "\r\n\r\n" + body;
  send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string got;
  for (;;) {
    int left = 5000 - static_cast<int>(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, left) <= 0) break;
    char buf[2048];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  Answer a;
  if (got.rfind("HTTP/1.1 ", 0) == 0) a.status = std::atoi(got.c_str() + 9);
  a.ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  return a;
}

struct Peak {
  long threads = 0;
  long rssKiB = 0;
};

void sample(pid_t pid, Peak& peak) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) peak.threads = std::max(peak.threads, std::stol(line.substr(8)));
    if (line.rfind("VmRSS:", 0) == 0) peak.rssKiB = std::max(peak.rssKiB, std::stol(line.substr(6)));
  }
}

struct DripStats {
  long opened = 0;         // connections made
  long refused = 0;        // closed by the service before any answer
  long timedOut = 0;       // answered 408
  long otherAnswers = 0;   // anything else (would be a fault: the head never ends)
  long heldAtEnd = 0;      // still open and dripping when the run ended
  long longestHeldMs = 0;  // the longest a dripping connection stayed open
};

// Keeps `target` dripping connections from 127.0.0.1: three bytes of a never-ending head
// per connection each second, a closed connection replaced after a second.
DripStats drip(int port, int target, Clock::time_point end) {
  DripStats st;
  int ep = epoll_create1(EPOLL_CLOEXEC);
  struct Conn {
    Clock::time_point opened, nextDrip;
    size_t sent = 0;
  };
  std::unordered_map<int, Conn> conns;
  std::vector<Clock::time_point> reopenAt;  // when to open a connection: 4 a ms at first
  for (int i = 0; i < target; ++i) reopenAt.push_back(Clock::now() + std::chrono::microseconds(250 * i));
  static const std::string kHead = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Drip: ";
  auto finish = [&](int fd, const std::string& got) {
    if (got.rfind("HTTP/1.1 408", 0) == 0) {
      ++st.timedOut;
    } else if (got.empty()) {
      ++st.refused;
    } else {
      ++st.otherAnswers;
    }
    st.longestHeldMs =
        std::max<long>(st.longestHeldMs,
                       std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - conns[fd].opened).count());
    epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
    close(fd);
    conns.erase(fd);
    reopenAt.push_back(Clock::now() + std::chrono::seconds(1));
  };
  while (Clock::now() < end) {
    auto now = Clock::now();
    // (Re)open the connections that are due.
    std::vector<Clock::time_point> later;
    for (auto at : reopenAt) {
      if (at > now) {
        later.push_back(at);
        continue;
      }
      int fd = dialFrom("127.0.0.1", port, true);
      if (fd < 0) {
        later.push_back(now + std::chrono::seconds(1));
        continue;
      }
      ++st.opened;
      conns[fd] = Conn{now, now + std::chrono::milliseconds(rand() % 1000), 0};
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLRDHUP;
      ev.data.fd = fd;
      epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    }
    reopenAt.swap(later);
    // Drip.
    for (auto& [fd, c] : conns) {
      if (c.nextDrip > now) continue;
      std::string part = c.sent < kHead.size() ? kHead.substr(c.sent, 3) : std::string("aaa");
      if (send(fd, part.data(), part.size(), MSG_NOSIGNAL | MSG_DONTWAIT) > 0) c.sent += part.size();
      c.nextDrip = now + std::chrono::seconds(1);
    }
    // Closed or answered.
    epoll_event events[256];
    int n = epoll_wait(ep, events, 256, 20);
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      std::string got;
      char buf[1024];
      ssize_t r;
      while ((r = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) got.append(buf, static_cast<size_t>(r));
      if (r == 0 || (r < 0 && errno != EAGAIN) || !got.empty()) finish(fd, got);
    }
  }
  st.heldAtEnd = static_cast<long>(conns.size());
  for (auto& [fd, c] : conns) {
    st.longestHeldMs = std::max<long>(
        st.longestHeldMs, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - c.opened).count());
    close(fd);
  }
  close(ep);
  return st;
}

// Floods from many addresses: each round opens 32 connections from each of 127.0.0.11-28
// (576, past the 512 cap), holds them idle for holdMs, closes them all, and times how long
// /healthz from 127.0.0.2 then takes to answer (asked again every 10 ms until it does, up
// to 10 s). Client ports are fixed below the ephemeral range so a round never takes a port
// another process is about to bind.
struct FloodStats {
  std::vector<long> made;         // connections the kernel completed, per round
  std::vector<double> recoverMs;  // close of the last connection to the first 200
  long unanswered = 0;            // rounds after which /healthz did not answer within 10 s
};

FloodStats flood(int port, int rounds, int holdMs) {
  FloodStats st;
  for (int r = 0; r < rounds; ++r) {
    std::vector<int> held;
    for (int a = 11; a <= 28; ++a) {
      for (int i = 0; i < 32; ++i) {
        const std::string source = "127.0.0." + std::to_string(a);
        int fd = dialFrom(source.c_str(), port, false, 12000 + 32 * (a - 11) + i);
        if (fd < 0) continue;
        held.push_back(fd);
      }
    }
    st.made.push_back(static_cast<long>(held.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(holdMs));
    for (int fd : held) close(fd);
    auto closed = Clock::now();
    bool answered = false;
    while (Clock::now() - closed < std::chrono::seconds(10)) {
      if (ask(port, "/healthz").status == 200) {
        answered = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (answered) {
      st.recoverMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - closed).count());
    } else {
      ++st.unanswered;
    }
  }
  return st;
}

// A full house: 32 connections from each of `addresses` addresses (127.0.0.31 on) that send
// nothing, each re-opened as soon as the service closes it, past the 512 cap; meanwhile
// 127.0.0.2 sends a keyed POST /wakeup and a GET /healthz in turn, each on a new connection,
// every 20 ms. Counts the answers that came within 1 s.
struct HouseStats {
  long opened = 0;               // connections the crowd made (re-opens included)
  std::vector<double> wakeupMs;  // POST /wakeup answered 200
  std::vector<double> healthMs;  // GET /healthz answered 200
  long wakeupAsked = 0, healthAsked = 0;
};

HouseStats fullHouse(int port, int addresses, int seconds, const std::string& wakeupBody) {
  HouseStats st;
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  std::atomic<bool> crowdReady{false};
  std::thread crowd([&] {
    int ep = epoll_create1(EPOLL_CLOEXEC);
    std::unordered_map<int, std::string> source;  // fd -> its address
    auto open = [&](const std::string& from) {
      int fd = dialFrom(from.c_str(), port, true);
      if (fd < 0) return;
      ++st.opened;
      source[fd] = from;
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLRDHUP;
      ev.data.fd = fd;
      epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    };
    for (int a = 0; a < addresses; ++a) {
      for (int i = 0; i < 32; ++i) open("127.0.0." + std::to_string(31 + a));
    }
    crowdReady = true;
    epoll_event events[512];
    while (Clock::now() < end) {
      int n = epoll_wait(ep, events, 512, 20);
      for (int i = 0; i < n; ++i) {
        int fd = events[i].data.fd;
        char buf[1024];
        ssize_t r;
        while ((r = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
        }
        if (r < 0 && errno == EAGAIN && (events[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) == 0) continue;
        std::string from = source[fd];
        epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
        close(fd);
        source.erase(fd);
        open(from);  // at once
      }
    }
    for (auto& [fd, from] : source) close(fd);
    close(ep);
  });
  while (!crowdReady) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the house is full by then
  for (int i = 0; Clock::now() < end; ++i) {
    const bool wakeup = i % 2 == 0;
    Answer a = wakeup ? ask(port, "/wakeup", wakeupBody) : ask(port, "/healthz");
    ++(wakeup ? st.wakeupAsked : st.healthAsked);
    if (a.status == 200) (wakeup ? st.wakeupMs : st.healthMs).push_back(a.ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  crowd.join();
  return st;
}

void printHouse(int addresses, int seconds, const HouseStats& st) {
  auto within = [](const std::vector<double>& ms) {
    return static_cast<long>(std::count_if(ms.begin(), ms.end(), [](double v) { return v <= 1000; }));
  };
  printf(
      "  full house: %d x 32 re-opening connections from 127.0.0.31-%d, %d s, %ld connections made:\n"
      "    POST /wakeup (keyed): %ld asked, %ld answered 200 within 1 s (%.1f%%); p50 %.2f ms, p99 %.2f ms, "
      "max %.2f ms\n"
      "    GET /healthz: %ld asked, %ld answered 200 within 1 s (%.1f%%); p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
      addresses, 30 + addresses, seconds, st.opened, st.wakeupAsked, within(st.wakeupMs),
      st.wakeupAsked ? 100.0 * within(st.wakeupMs) / st.wakeupAsked : 0.0, percentile(st.wakeupMs, 0.5),
      percentile(st.wakeupMs, 0.99), percentile(st.wakeupMs, 1.0), st.healthAsked, within(st.healthMs),
      st.healthAsked ? 100.0 * within(st.healthMs) / st.healthAsked : 0.0, percentile(st.healthMs, 0.5),
      percentile(st.healthMs, 0.99), percentile(st.healthMs, 1.0));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s <kolta> <wakeup|dispatcher> [seconds] [connections] [user] [task-limit]\n", argv[0]);
    return 2;
  }
  const std::string kolta = argv[1];
  const std::string service = argv[2];
  const int seconds = argc > 3 ? std::stoi(argv[3]) : 30;
  const int connections = argc > 4 ? std::stoi(argv[4]) : 2000;
  const std::string user = argc > 5 ? argv[5] : "";
  const long taskLimit = argc > 6 ? std::stol(argv[6]) : 0;
  signal(SIGPIPE, SIG_IGN);
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);

  std::vector<std::unique_ptr<Fake>> slots;
  Fake outside;  // relay and Forgejo
  bench::serveRelayAndForgejo(outside);
  outside.start();

  char dirTemplate[] = "/tmp/kolta-hostile-XXXXXX";
  const std::string dir = mkdtemp(dirTemplate);
  const int port = freePort();
  const std::string base = "http://127.0.0.1:" + std::to_string(outside.port);
  std::vector<std::string> args;
  if (service == "wakeup") {
    args = {kolta,        "agent",
            "wakeup",     "--all",
            "--slot",     "kolta-slot-bench",
            "--port",     std::to_string(port),
            "--log-file", dir + "/wakeup.log",
            "--relay",    base,
            "--url",      "http://127.0.0.1:" + std::to_string(port) + "/wakeup"};
  } else {
    std::vector<int> slotPorts;
    for (int i = 1; i <= 8; ++i) {
      auto f = std::make_unique<Fake>();
      bench::answerHealthzAs(*f, "slot-" + std::to_string(i));
      f->start();
      slotPorts.push_back(f->port);
      slots.push_back(std::move(f));
    }
    args = bench::dispatcherCommand(kolta, port, base, dir + "/state.json", slotPorts);
  }

  uid_t uid = 0;
  gid_t gid = 0;
  if (!user.empty()) {
    passwd* pw = getpwnam(user.c_str());
    if (pw == nullptr) {
      fprintf(stderr, "no user %s\n", user.c_str());
      return 2;
    }
    uid = pw->pw_uid;
    gid = pw->pw_gid;
    if (chown(dir.c_str(), uid, gid) != 0) perror("chown");
  }
  const std::string logPath = dir + "/service.err";
  pid_t pid = fork();
  if (pid == 0) {
    FILE* log = fopen(logPath.c_str(), "w");
    dup2(fileno(log), 2);
    dup2(fileno(log), 1);
    setenv("HOME", dir.c_str(), 1);
    setenv("KOLTA_SERVICE_KEY", kServiceKey.c_str(), 1);
    if (!user.empty()) {
      if (taskLimit > 0) {
        rlimit tasks{static_cast<rlim_t>(taskLimit), static_cast<rlim_t>(taskLimit)};
        setrlimit(RLIMIT_NPROC, &tasks);
      }
      if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(126);
    }
    std::vector<char*> argv2;
    for (auto& a : args) argv2.push_back(a.data());
    argv2.push_back(nullptr);
    execv(kolta.c_str(), argv2.data());
    _exit(127);
  }

  if (!bench::waitUntilServing([port] { return ask(port, "/healthz").status == 200; }, pid, logPath)) return 1;
  Peak idle;
  sample(pid, idle);

  const auto end = Clock::now() + std::chrono::seconds(seconds);
  std::atomic<bool> running{true};
  Peak peak;
  std::thread sampler([&] {
    while (running) {
      sample(pid, peak);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  // /healthz every 20 ms; each second also a route the worker pool serves, whose answers
  // are counted by status (503 when the system refuses the pool a thread).
  const std::string poolRoute = service == "wakeup" ? "/pending" : "/slots";
  std::vector<double> ms;
  long failed = 0;
  std::map<int, long> poolAnswers;
  std::thread health([&] {
    std::this_thread::sleep_for(std::chrono::seconds(1));  // once the drippers are in place
    for (int i = 0; Clock::now() < end; ++i) {
      Answer a = ask(port, "/healthz");
      if (a.status == 200) {
        ms.push_back(a.ms);
      } else {
        ++failed;
      }
      if (i % 50 == 0) ++poolAnswers[ask(port, poolRoute).status];
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  DripStats st = drip(port, connections, end);
  health.join();
  FloodStats fl = flood(port, 5, 3000);
  // The listener takes the benchmarks' event; the dispatcher an event for a repository it
  // does not serve, which it answers at once and ignores.
  const std::string wakeupBody =
      service == "wakeup" ? "{\"event\":\"dispatch\",\"repo\":\"o/r\",\"issue\":42,\"intent\":\"x\"}"
                          : "{\"event\":\"issue_comment\",\"repo\":\"else/where\",\"issue\":1,\"user\":\"u\","
                            "\"comment\":\"/claude x\"}";
  std::vector<std::pair<int, HouseStats>> houses;
  for (int addresses : {16, 32}) houses.emplace_back(addresses, fullHouse(port, addresses, seconds, wakeupBody));
  running = false;
  sampler.join();

  int status = 0;
  bool alive = waitpid(pid, &status, WNOHANG) == 0;
  Peak after;
  if (alive) sample(pid, after);
  kill(pid, SIGTERM);
  waitpid(pid, &status, 0);
  std::ifstream in(logPath);
  std::stringstream serviceLog;
  serviceLog << in.rdbuf();
  std::string cmd = "rm -rf '" + dir + "'";
  if (system(cmd.c_str()) != 0) perror("rm");

  printf("%s, %d s, %d dripping connections from 127.0.0.1%s\n", service.c_str(), seconds, connections,
         user.empty()
             ? ""
             : (", as " + user + (taskLimit > 0 ? " with a task limit of " + std::to_string(taskLimit) : "")).c_str());
  printf("  /healthz from 127.0.0.2: %zu answered, %ld failed; p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", ms.size(),
         failed, percentile(ms, 0.5), percentile(ms, 0.99), percentile(ms, 1.0));
  printf("  %s from 127.0.0.2 (worker pool):", poolRoute.c_str());
  for (const auto& [status, count] : poolAnswers) printf(" %ld answered %d;", count, status);
  printf(" (0: no answer)\n");
  printf(
      "  drippers: %ld connections made, %ld closed unanswered (per-address cap), %ld cut with 408, "
      "%ld other answers, %ld open at the end; longest held %.1f s\n",
      st.opened, st.refused, st.timedOut, st.otherAnswers, st.heldAtEnd, st.longestHeldMs / 1000.0);
  long leastMade = fl.made.empty() ? 0 : *std::min_element(fl.made.begin(), fl.made.end());
  printf(
      "  flood: %zu rounds of 18 x 32 connections from 127.0.0.11-28 (at least %ld made), held 3 s, closed: "
      "/healthz answered %.1f ms after the close at most (median %.1f ms); %ld rounds unanswered within 10 s\n",
      fl.made.size(), leastMade, percentile(fl.recoverMs, 1.0), percentile(fl.recoverMs, 0.5), fl.unanswered);
  for (const auto& [addresses, house] : houses) printHouse(addresses, seconds, house);
  printf("  service: threads %ld idle, %ld at most; RSS %.2f MiB idle, %.2f MiB at most; %s\n", idle.threads,
         peak.threads, idle.rssKiB / 1024.0, peak.rssKiB / 1024.0, alive ? "still running at the end" : "DIED");
  // The service's own lines about refusals, to show they stay few.
  std::istringstream lines(serviceLog.str());
  std::string line;
  int shown = 0, total = 0;
  while (std::getline(lines, line)) {
    if (line.find("http server") == std::string::npos) continue;
    ++total;
    if (shown++ < 3) printf("  service log: %s\n", line.c_str());
  }
  printf("  service log: %d http server lines in all\n", total);
  return alive && fl.unanswered == 0 ? 0 : 1;
}
