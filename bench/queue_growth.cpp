// Queue growth under concurrent clients: `kolta dispatcher run` with one slot, busy after the
// first comment, takes 1,000 more /claude comments from 8 clients posting at once; each lands
// in the queue and is saved (fsynced) before it is answered. Compares the rate at which items
// 1 to 100 and items 901 to 1,000 were answered: saves that share one write (group commit)
// keep the later, larger state file from slowing the queue down.
// Usage: queue_growth <kolta>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loopback_fakes.h"

using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s <kolta>\n", argv[0]);
    return 2;
  }
  const std::string kolta = argv[1];
  const int clients = 8;
  const int items = 1000;

  bench::Fake slot;
  bench::answerHealthzAs(slot, "slot-1");
  slot.server.Post("/wakeup", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  slot.start();
  bench::Fake outside;  // relay and Forgejo
  bench::serveRelayAndForgejo(outside);
  outside.start();

  char dirTemplate[] = "/tmp/kolta-bench-XXXXXX";
  const std::string dir = mkdtemp(dirTemplate);
  const int port = bench::freePort();
  const std::string base = "http://127.0.0.1:" + std::to_string(outside.port);
  const std::string logPath = dir + "/dispatcher.log";
  const pid_t pid =
      bench::spawn(bench::dispatcherCommand(kolta, port, base, dir + "/state.json", {slot.port}), logPath);
  httplib::Client probe("127.0.0.1", port);
  if (!bench::waitForHealthz(probe, pid, logPath)) return 1;

  auto comment = [](int issue) {
    return "{\"event\":\"issue_comment\",\"repo\":\"o/r\",\"issue\":" + std::to_string(issue) +
           ",\"title\":\"t\",\"user\":\"alice\",\"comment\":\"/claude fix the flaky test\"}";
  };
  probe.Post("/wakeup", comment(1), "application/json");  // the slot turns busy: the rest queue

  std::mutex mu;
  std::vector<Clock::time_point> answered;  // in the order the answers came
  std::atomic<int> next{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      httplib::Client client("127.0.0.1", port);
      client.set_keep_alive(true);
      client.set_tcp_nodelay(true);
      for (int i = next++; i < items; i = next++) {
        auto r = client.Post("/wakeup", comment(100 + i), "application/json");
        if (!r || r->status != 200) ++failures;
        std::lock_guard<std::mutex> lock(mu);
        answered.push_back(Clock::now());
      }
    });
  }
  const auto t0 = Clock::now();
  for (auto& t : threads) t.join();
  const double total = std::chrono::duration<double>(Clock::now() - t0).count();
  auto queued = probe.Get("/slots");

  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  std::remove((dir + "/state.json").c_str());
  std::remove(logPath.c_str());
  rmdir(dir.c_str());

  auto rate = [&](int from, int to) {  // items from..to, counted from 1
    const double s = std::chrono::duration<double>(answered[to - 1] - answered[from - 1]).count();
    return (to - from) / s;
  };
  const double early = rate(1, 100);
  const double late = rate(901, 1000);
  printf("queue growth, %d clients posting %d /claude comments that all queue (%.2f s in all, %d failed):\n", clients,
         items, total, failures.load());
  printf("  items 1-100: %.0f/s   items 901-1000: %.0f/s   ratio %.2f (bar: >= 0.5)\n", early, late, late / early);
  if (queued) printf("  /slots at the end: %s", queued->body.substr(0, 20).c_str());
  printf("\n");
  return failures.load() == 0 ? 0 : 1;
}
