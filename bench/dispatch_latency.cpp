// Dispatch latency and idle memory of `kolta dispatcher run` with 8 slots on loopback.
// Instant fakes stand in for the relay, Forgejo and the slots' wakeup listeners. Each round
// posts a /claude comment to the dispatcher's /wakeup and takes the time until a slot's
// /wakeup receives the dispatch message; /slot/free then makes the slot free for the next.
// Usage: dispatch_latency <kolta> [rounds]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loopback_fakes.h"

using Clock = std::chrono::steady_clock;
using bench::Fake;
using bench::freePort;
using bench::percentile;
using bench::rssKiB;

namespace {

// Written by the slots' handler threads and read by main, all under mu. One set of fields is
// enough because main posts the next comment only after it has taken this round's dispatch.
std::mutex mu;
std::condition_variable cv;
Clock::time_point receivedAt;
std::string receivedBy;
bool received = false;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s <kolta> [rounds]\n", argv[0]);
    return 2;
  }
  const std::string kolta = argv[1];
  const int rounds = argc > 2 ? std::stoi(argv[2]) : 2000;
  // These rounds take the same path but leave no sample: with the default 2000 rounds, 2100
  // comments are posted and the first 100 are dropped.
  const int warmup = 100;

  std::vector<std::unique_ptr<Fake>> slots;
  for (int i = 1; i <= 8; ++i) {
    auto f = std::make_unique<Fake>();
    const std::string name = "slot-" + std::to_string(i);
    bench::answerHealthzAs(*f, name);
    f->server.Post("/wakeup", [name](const httplib::Request&, httplib::Response& res) {
      // Taken before the lock, so that waiting for mu does not count as latency.
      auto now = Clock::now();
      {
        std::lock_guard<std::mutex> lock(mu);
        receivedAt = now;
        receivedBy = name;
        received = true;
      }
      cv.notify_all();
      res.status = 200;
    });
    f->start();
    slots.push_back(std::move(f));
  }
  Fake outside;  // relay and Forgejo
  bench::serveRelayAndForgejo(outside);
  outside.start();

  char dirTemplate[] = "/tmp/kolta-bench-XXXXXX";
  // mkdtemp writes the chosen name over the X's, hence the writable array.
  const std::string dir = mkdtemp(dirTemplate);
  const int port = freePort();
  const std::string base = "http://127.0.0.1:" + std::to_string(outside.port);
  std::vector<int> slotPorts;
  for (const auto& f : slots) slotPorts.push_back(f->port);
  const std::vector<std::string> args = bench::dispatcherCommand(kolta, port, base, dir + "/state.json", slotPorts);
  const std::string logPath = dir + "/dispatcher.log";
  const pid_t pid = bench::spawn(args, logPath);
  httplib::Client client("127.0.0.1", port);
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);
  if (!bench::waitForHealthz(client, pid, logPath)) return 1;
  // Lets start-up activity die down; the idle figure has to be read before the first comment is
  // posted.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long idleRss = rssKiB(pid);

  std::vector<double> ms;
  for (int i = 0; i < warmup + rounds; ++i) {
    {
      // Must come before the post: the dispatch can arrive while Post is still waiting for its
      // answer, and a later reset would wipe it out and run into the time-out.
      std::lock_guard<std::mutex> lock(mu);
      received = false;
    }
    const std::string body = "{\"event\":\"issue_comment\",\"repo\":\"o/r\",\"issue\":" + std::to_string(i + 1) +
                             ",\"title\":\"t\",\"user\":\"alice\",\"comment\":\"/claude fix the flaky test\"}";
    auto t0 = Clock::now();
    auto r = client.Post("/wakeup", body, "application/json");
    std::string by;
    {
      std::unique_lock<std::mutex> lock(mu);
      // The predicate is checked before sleeping, so a dispatch that came during Post is not
      // missed. r only words the error message.
      if (!cv.wait_for(lock, std::chrono::seconds(10), [] { return received; })) {
        fprintf(stderr, "round %d: no dispatch arrived (%s)\n", i, r ? "answered" : "no answer");
        kill(pid, SIGKILL);
        return 1;
      }
      // Uses the handler's time stamp, not the present time, so neither the answer to Post nor
      // main's wake-up is counted.
      if (i >= warmup) ms.push_back(std::chrono::duration<double, std::milli>(receivedAt - t0).count());
      by = receivedBy;
    }
    // Done in warm-up rounds too, as otherwise the eight slots would be used up after eight
    // rounds.
    client.Post("/slot/free", "{\"slot\":\"" + by + "\"}", "application/json");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long afterRss = rssKiB(pid);

  kill(pid, SIGTERM);
  int status = 0;
  // Waits for the exit first, so the dispatcher can't write its files again while they are
  // removed; rmdir needs the directory empty.
  waitpid(pid, &status, 0);
  std::remove((dir + "/state.json").c_str());
  std::remove((dir + "/dispatcher.log").c_str());
  rmdir(dir.c_str());

  printf("dispatch latency (/wakeup comment -> slot receives dispatch), %d rounds:\n", rounds);
  printf("  median %.3f ms   p99 %.3f ms   max %.3f ms   (bar: median < 1 ms, p99 < 5 ms)\n", percentile(ms, 0.5),
         percentile(ms, 0.99), percentile(ms, 1.0));
  // rssKiB counts in KiB, so 8192 prints as 8.00 MiB.
  printf("idle RSS with 8 slots: %.2f MiB (bar: < 10 MiB); after the rounds: %.2f MiB\n", idleRss / 1024.0,
         afterRss / 1024.0);
  return 0;
}
