// Faults injected into `kolta dispatcher run` on loopback, each scenario counting the
// /claude comments posted, acknowledged (200), refused (503), lost (acknowledged but on no
// slot and not queued at the end) and duplicated (handed to two slots):
//   hung:    slot-1 takes the post and never answers; the other slots' agents report done at
//            once. Also the answer time of the comments that went to healthy slots.
//   slow:    slot-1 answers each post 1.5 s late (within the post's time-out); the answer
//            time of the comments that went to the other slots.
//   kill:    comments from 4 clients while the agents report done; the dispatcher is killed
//            (SIGKILL) five times mid-burst, one slot hanging meanwhile, and restarted.
//   disk:    the state file's directory is replaced by a file for a while (writes fail).
//   full:    the state file is on a 1 MiB tmpfs (in a mount namespace of this program's
//            own; needs root) that is filled up for a while, then freed; then SIGKILL.
//   stop:    the dispatcher is stopped (SIGSTOP) for 2 s mid-burst, then continued.
//   drain:   every slot busy and work queued; slot-1 turns into a black hole (its /healthz
//            and /wakeup never answer) and is freed, then slot-2 is freed: how long the
//            queued work takes to reach slot-2; then slot-3 is freed while its listener is
//            down (/healthz 503) and comes back: how long the work takes to reach it. Both
//            against the drain interval (10 s here).
// Usage: faults <kolta> [comments per scenario]
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "loopback_fakes.h"

using Clock = std::chrono::steady_clock;
using bench::Fake;

namespace {

struct World {
  std::mutex mu;
  std::map<int, std::set<std::string>> dispatched;  // issue -> slots it was handed to
  std::atomic<int> port{0};
  std::atomic<bool> hangSlot1{false};
  std::atomic<int> slowSlot1Ms{0};          // slot-1 answers, this late (within the post's time-out)
  std::atomic<bool> holdWork{false};        // agents keep their work: no slot reports done
  std::atomic<bool> blackHoleSlot1{false};  // slot-1's /healthz and /wakeup never answer
  std::atomic<bool> slot3Down{false};       // slot-3's /healthz answers 503
  std::map<std::string, std::vector<Clock::time_point>> receivedAt;  // slot -> when each dispatch came
};

void freeSlot(int port, const std::string& name) {
  httplib::Client c("127.0.0.1", port);
  c.Post("/slot/free", "{\"slot\":\"" + name + "\"}", "application/json");
}

// A slot whose agent reports done right after each dispatch (slot-1 hangs when told to).
std::unique_ptr<Fake> slotFake(World& w, const std::string& name) {
  auto f = std::make_unique<Fake>();
  f->server.Get("/healthz", [&w, name](const httplib::Request&, httplib::Response& res) {
    if (name == "slot-1" && w.blackHoleSlot1) std::this_thread::sleep_for(std::chrono::seconds(8));
    if (name == "slot-3" && w.slot3Down) {
      res.status = 503;
      return;
    }
    res.set_content("{\"slot\":\"" + name + "\",\"status\":\"ok\"}", "application/json");
  });
  f->server.Post("/wakeup", [&w, name](const httplib::Request& req, httplib::Response& res) {
    auto at = req.body.find("\"issue\":");
    const bool dispatch = req.body.find("\"event\":\"dispatch\"") != std::string::npos;
    if (dispatch && at != std::string::npos) {
      int issue = std::atoi(req.body.c_str() + at + 8);
      std::lock_guard<std::mutex> lock(w.mu);
      w.dispatched[issue].insert(name);
      w.receivedAt[name].push_back(Clock::now());
    }
    if (name == "slot-1" && (w.hangSlot1 || w.blackHoleSlot1)) {
      std::this_thread::sleep_for(std::chrono::seconds(8));
      return;
    }
    if (name == "slot-1" && w.slowSlot1Ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(w.slowSlot1Ms));
    res.status = 200;
    if (!dispatch || w.holdWork) return;
    const int port = w.port;
    std::thread([port, name] {
      httplib::Client c("127.0.0.1", port);
      c.Post("/slot/free", "{\"slot\":\"" + name + "\"}", "application/json");
    }).detach();
  });
  f->start();
  return f;
}

struct Counts {
  int posted = 0, acknowledged = 0, refused = 0, failed = 0;
  std::vector<double> healthyMs;  // answer times of comments handed to healthy slots
};

std::string comment(int issue) {
  return "{\"event\":\"issue_comment\",\"repo\":\"o/r\",\"issue\":" + std::to_string(issue) +
         ",\"title\":\"t\",\"user\":\"alice\",\"comment\":\"/claude work\"}";
}

// Posts issues [first, first+n) from `clients` threads; records answers.
void burst(int port, int first, int n, int clients, Counts& c, std::mutex& cmu, std::set<int>& acked, World& w) {
  std::atomic<int> next{first};
  std::vector<std::thread> ts;
  for (int t = 0; t < clients; ++t) {
    ts.emplace_back([&] {
      httplib::Client client("127.0.0.1", port);
      client.set_read_timeout(30, 0);
      for (int issue = next++; issue < first + n; issue = next++) {
        auto t0 = Clock::now();
        auto r = client.Post("/wakeup", comment(issue), "application/json");
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        std::lock_guard<std::mutex> lock(cmu);
        ++c.posted;
        if (!r) {
          ++c.failed;
          continue;
        }
        if (r->status == 503) ++c.refused;
        if (r->status != 200) continue;
        ++c.acknowledged;
        acked.insert(issue);
        std::lock_guard<std::mutex> wl(w.mu);
        auto it = w.dispatched.find(issue);
        if (it != w.dispatched.end() && it->second.count("slot-1") == 0) c.healthyMs.push_back(ms);
      }
    });
  }
  for (auto& t : ts) t.join();
}

struct Run {
  std::vector<std::string> args;
  std::string log;
  pid_t pid = -1;
  httplib::Client* client = nullptr;
  bool start() {
    pid = bench::spawn(args, log);
    httplib::Client c("127.0.0.1", std::stoi(args[8]));
    return bench::waitForHealthz(c, pid, log);
  }
  void stop(int sig) {
    kill(pid, sig);
    int status = 0;
    waitpid(pid, &status, 0);
  }
};

// The numbers after each `key` in a JSON text.
std::set<int> numbersAfter(const std::string& text, const std::string& key) {
  std::set<int> out;
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
    out.insert(std::atoi(text.c_str() + at + key.size()));
  }
  return out;
}

// Issues acknowledged but on no slot (neither received by one nor assigned to one, as a
// delivery left unconfirmed by a kill is) and not queued now.
int lostOf(const std::set<int>& acked, World& w, int port) {
  httplib::Client c("127.0.0.1", port);
  std::set<int> queued;
  if (auto r = c.Get("/queue")) queued = numbersAfter(r->body, "\"issue\":");
  if (auto r = c.Get("/slots")) {
    for (int issue : numbersAfter(r->body, "\"assigned_issue\":")) queued.insert(issue);
  }
  int lost = 0;
  std::lock_guard<std::mutex> lock(w.mu);
  for (int issue : acked) lost += w.dispatched.count(issue) == 0 && queued.count(issue) == 0 ? 1 : 0;
  return lost;
}

int duplicatedOf(World& w) {
  std::lock_guard<std::mutex> lock(w.mu);
  int dup = 0;
  for (const auto& [issue, on] : w.dispatched) dup += on.size() > 1 ? 1 : 0;
  return dup;
}

void report(const char* name, const Counts& c, int lost, int dup) {
  printf("%-6s posted %4d  acknowledged %4d  refused(503) %4d  no answer %3d  lost %d  duplicated %d", name, c.posted,
         c.acknowledged, c.refused, c.failed, lost, dup);
  if (!c.healthyMs.empty()) {
    printf("  healthy-slot answers p50 %.2f ms p99 %.2f ms max %.2f ms (%zu)", bench::percentile(c.healthyMs, 0.5),
           bench::percentile(c.healthyMs, 0.99), bench::percentile(c.healthyMs, 1.0), c.healthyMs.size());
  }
  printf("\n");
}

// Seconds from `since` until `slot` received a dispatch after it (-1: none within `patience`).
double secondsUntilDispatch(World& w, const std::string& slot, Clock::time_point since, std::chrono::seconds patience) {
  for (auto until = since + patience; Clock::now() < until;) {
    {
      std::lock_guard<std::mutex> lock(w.mu);
      for (Clock::time_point at : w.receivedAt[slot]) {
        if (at >= since) return std::chrono::duration<double>(at - since).count();
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return -1;
}

// A 1 MiB tmpfs at dir, in a mount namespace of this process's own (children share it);
// false when that is not allowed (not root).
bool mountSmallTmpfs(const std::string& dir) {
  static bool own = unshare(CLONE_NEWNS) == 0 && mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  return own && mount("kolta-faults", dir.c_str(), "tmpfs", 0, "size=1m") == 0;
}

// Fills the file system of dir up with one file; returns its path.
std::string fillUp(const std::string& dir) {
  const std::string path = dir + "/filler";
  FILE* f = fopen(path.c_str(), "w");
  if (f == nullptr) return path;
  std::vector<char> block(4096, 'x');
  while (fwrite(block.data(), 1, block.size(), f) == block.size() && fflush(f) == 0) {
  }
  fclose(f);
  return path;
}

// Waits until the queue is empty (or the patience runs out).
void settle(int port) {
  httplib::Client c("127.0.0.1", port);
  for (int i = 0; i < 300; ++i) {
    auto r = c.Get("/queue");
    if (r && r->body == "[]\n") return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s <kolta> [comments]\n", argv[0]);
    return 2;
  }
  const std::string kolta = argv[1];
  const int n = argc > 2 ? std::stoi(argv[2]) : 400;
  Fake outside;
  bench::serveRelayAndForgejo(outside);
  outside.start();
  const std::string base = "http://127.0.0.1:" + std::to_string(outside.port);
  char dirTemplate[] = "/tmp/kolta-faults-XXXXXX";
  const std::string dir = mkdtemp(dirTemplate);

  for (const std::string scenario : {"hung", "slow", "kill", "disk", "full", "stop", "drain"}) {
    World w;
    std::vector<std::unique_ptr<Fake>> slots;
    std::vector<int> ports;
    for (int i = 1; i <= 4; ++i) {
      slots.push_back(slotFake(w, "slot-" + std::to_string(i)));
      ports.push_back(slots.back()->port);
    }
    const std::string stateDir = dir + "/" + scenario;
    std::filesystem::create_directories(stateDir);
    if (scenario == "full" && !mountSmallTmpfs(stateDir)) {
      printf("full   skipped: a tmpfs of its own needs root\n");
      continue;
    }
    const int port = bench::freePort();
    w.port = port;
    Run run{bench::dispatcherCommand(kolta, port, base, stateDir + "/state.json", ports),
            dir + "/" + scenario + ".log"};
    const int drainInterval = scenario == "drain" ? 10 : 1;
    run.args.push_back("--drain-interval");
    run.args.push_back(std::to_string(drainInterval));
    if (!run.start()) return 1;
    Counts c;
    std::mutex cmu;
    std::set<int> acked;
    if (scenario == "hung") {
      w.hangSlot1 = true;
      burst(port, 1, n, 8, c, cmu, acked, w);
    } else if (scenario == "slow") {
      w.slowSlot1Ms = 1500;
      burst(port, 1, n, 8, c, cmu, acked, w);
      w.slowSlot1Ms = 0;
    } else if (scenario == "kill") {
      w.hangSlot1 = true;
      for (int round = 0; round < 5; ++round) {
        std::thread b([&, round] { burst(port, 1 + round * n / 5, n / 5, 4, c, cmu, acked, w); });
        std::this_thread::sleep_for(std::chrono::milliseconds(150 + 70 * round));
        run.stop(SIGKILL);
        b.join();
        if (!run.start()) return 1;
      }
    } else if (scenario == "disk") {
      burst(port, 1, n / 2, 4, c, cmu, acked, w);
      std::filesystem::rename(stateDir, stateDir + ".away");
      FILE* f = fopen(stateDir.c_str(), "w");
      if (f) fclose(f);
      burst(port, 1 + n / 2, n / 4, 4, c, cmu, acked, w);
      std::filesystem::remove(stateDir);
      std::filesystem::rename(stateDir + ".away", stateDir);
      std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // the retried write
      burst(port, 1 + n / 2 + n / 4, n / 4, 4, c, cmu, acked, w);
      run.stop(SIGKILL);  // what is on disk must hold everything acknowledged
      if (!run.start()) return 1;
    } else if (scenario == "full") {
      burst(port, 1, n / 2, 4, c, cmu, acked, w);
      const std::string filler = fillUp(stateDir);
      burst(port, 1 + n / 2, n / 4, 4, c, cmu, acked, w);
      std::filesystem::remove(filler);
      std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // the retried write
      burst(port, 1 + n / 2 + n / 4, n / 4, 4, c, cmu, acked, w);
      run.stop(SIGKILL);  // what is on disk must hold everything acknowledged
      if (!run.start()) return 1;
    } else if (scenario == "drain") {
      w.holdWork = true;
      burst(port, 1, 4, 1, c, cmu, acked, w);  // one issue on each slot
      burst(port, 5, 6, 1, c, cmu, acked, w);  // queued
      w.blackHoleSlot1 = true;
      freeSlot(port, "slot-1");
      std::this_thread::sleep_for(std::chrono::milliseconds(200));  // its drain is probing slot-1
      Clock::time_point freed = Clock::now();
      freeSlot(port, "slot-2");
      double toSlot2 = secondsUntilDispatch(w, "slot-2", freed, std::chrono::seconds(3 * drainInterval));
      // slot-1's set-aside runs out; slot-3 is freed while down, then comes back.
      std::this_thread::sleep_for(std::chrono::seconds(8));
      w.slot3Down = true;
      freeSlot(port, "slot-3");
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      Clock::time_point back = Clock::now();
      w.slot3Down = false;
      double toSlot3 = secondsUntilDispatch(w, "slot-3", back, std::chrono::seconds(3 * drainInterval));
      printf(
          "drain  queued work reached slot-2 %.2f s after it was freed beside a black-hole slot-1; "
          "slot-3 %.2f s after its listener came back (drain interval %d s; -1: not within %d s)\n",
          toSlot2, toSlot3, drainInterval, 3 * drainInterval);
      w.holdWork = false;
      w.blackHoleSlot1 = false;
      for (const char* slot : {"slot-1", "slot-2", "slot-3", "slot-4"}) freeSlot(port, slot);
    } else {
      std::thread b([&] { burst(port, 1, n, 4, c, cmu, acked, w); });
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      kill(run.pid, SIGSTOP);
      std::this_thread::sleep_for(std::chrono::seconds(2));
      kill(run.pid, SIGCONT);
      b.join();
    }
    w.hangSlot1 = false;
    settle(port);
    report(scenario.c_str(), c, lostOf(acked, w, port), duplicatedOf(w));
    run.stop(SIGTERM);
    if (scenario == "full") umount(stateDir.c_str());
  }
  std::filesystem::remove_all(dir);
  return 0;
}
