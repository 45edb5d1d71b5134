// `kolta relay run` on loopback. First: signed, Forgejo-shaped webhooks posted one after
// another, delivered to one wildcard and ten issue targets: webhooks accepted per second and
// webhook-to-delivery p50 and p99 (fsync included). Then: events queued for a target that
// is down: the relay's RSS and its database's size, then the rate at which the target catches
// up once it is back. Signatures are made here with libcrypto's HMAC.
// With "kills": the relay killed (SIGKILL) at 20 random points of 500 signed webhooks, one
// of two wildcard targets down half the time; every webhook answered 200 must reach both
// targets once (by its delivery id, as receivers count) and in order.
// Usage: relay <kolta> [webhooks] [queued]    relay <kolta> kills
#include <openssl/hmac.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>

#include "loopback_fakes.h"

using Clock = std::chrono::steady_clock;
using bench::Fake;

namespace {

// main writes this same text to the file passed as --secret-file, so the signatures made here and
// the relay's check of them rest on one key.
const char* const kSecret = "bench-hook-secret";

// Each digest byte becomes two lowercase hex digits, high half first: 0xa7 gives "a7", so the 32
// bytes of SHA-256 give 64 characters.
std::string hmacHex(const std::string& body) {
  unsigned char md[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), kSecret, static_cast<int>(strlen(kSecret)), reinterpret_cast<const unsigned char*>(body.data()),
       body.size(), md, &len);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

// The JSON is put together by hand and repo goes in unescaped, so callers must pass a name that
// needs no escaping. The issue number decides which issue target is addressed, and a different id
// makes each body, and so its signature, different.
std::string comment(const std::string& repo, int issue, int id) {
  return "{\n  \"action\": \"created\",\n  \"issue\": {\n    \"number\": " + std::to_string(issue) +
         ",\n    \"title\": \"Flaky test\"\n  },\n  \"comment\": {\n    \"id\": " + std::to_string(id) +
         ",\n    \"body\": \"/claude fix the flaky test\",\n    \"user\": {\n      \"login\": \"alice\"\n    }\n  },\n"
         "  \"repository\": {\n    \"full_name\": \"" +
         repo + "\"\n  },\n  \"is_pull\": false\n}";
}

// The signature covers exactly the bytes that are posted, so body must not be reformatted between
// signing and sending. A transport failure leaves the result empty and counts as not accepted,
// like a status other than 200.
bool postWebhook(httplib::Client& c, const std::string& delivery, const std::string& body) {
  httplib::Headers h = {{"X-Forgejo-Event-Type", "issue_comment"},
                        {"X-Forgejo-Delivery", delivery},
                        {"X-Forgejo-Signature", hmacHex(body)}};
  auto r = c.Post("/forgejo", h, body, "application/json");
  return r && r->status == 200;
}

// Arrival times by delivery id, over every target.
struct Arrivals {
  // Guards at and total, which the targets' server threads fill together. Code that reads at
  // directly, as main does for the percentiles, must hold it too.
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::vector<Clock::time_point>> at;
  size_t total = 0;
  // The search text is 12 characters long, so p + 12 is the first character of the id. In
  // {"delivery":"w-3"} it is found at 1, the id starts at 13, the closing quote is at 16, and the
  // id is w-3. The match needs compact JSON, with no space after the colon; a body without it is
  // not counted.
  void record(const std::string& body) {
    size_t p = body.find("\"delivery\":\"");
    if (p == std::string::npos) return;
    p += 12;
    std::string id = body.substr(p, body.find('"', p) - p);
    // Taken before the lock, so that waiting for another target's thread does not add to the
    // measured latency.
    auto now = Clock::now();
    {
      std::lock_guard<std::mutex> lock(mu);
      at[id].push_back(now);
      ++total;
    }
    cv.notify_all();
  }
  // Counts arrivals over all targets, not distinct ids: a webhook that goes to two targets adds
  // two. Returns false when the limit passes first.
  bool waitFor(size_t n, std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, limit, [&] { return total >= n; });
  }
};

// The order in which a target first saw each delivery id, and how many it saw again.
struct Receiver {
  // Guards firsts, seen and repeats. down is atomic instead, because the handler reads it without
  // this lock while the posting loop changes it.
  std::mutex mu;
  std::vector<std::string> firsts;
  std::map<std::string, int> seen;
  int repeats = 0;
  std::atomic<bool> down{false};
  void take(const std::string& body) {
    size_t p = body.find("\"delivery\":\"");
    if (p == std::string::npos) return;
    p += 12;
    std::string id = body.substr(p, body.find('"', p) - p);
    std::lock_guard<std::mutex> lock(mu);
    // The old count is 0 the first time an id is seen. Arrivals k-1, k-2, k-1 leave firsts as k-1,
    // k-2 and repeats at 1.
    if (seen[id]++ == 0) {
      firsts.push_back(id);
    } else {
      ++repeats;
    }
  }
};

// Port, database and secret are the same in every round, so a restarted relay carries on from the
// state the killed one left. The round number goes into the log's name alone, which keeps one log
// per start.
pid_t startRelay(const std::string& kolta, int port, const std::string& dir, int round) {
  return bench::spawn({kolta, "relay", "run", "--port", std::to_string(port), "--state", dir + "/relay.db",
                       "--secret-file", dir + "/secret", "--max-backoff", "200ms"},
                      dir + "/relay-" + std::to_string(round) + ".log");
}

int kills(const std::string& kolta, const std::string& dir) {
  const int webhooks = 500;
  const int killCount = 20;
  // Declared before fakes and so destroyed after them: the servers' handlers hold references to
  // these objects.
  Receiver receivers[2];
  std::vector<std::unique_ptr<Fake>> fakes;
  for (Receiver& r : receivers) {
    auto f = std::make_unique<Fake>();
    f->server.Post("/wakeup", [&r](const httplib::Request& req, httplib::Response& res) {
      // Answered before take is reached, so a delivery turned away here is not recorded and has to
      // come again to count.
      if (r.down) {
        res.status = 503;
        return;
      }
      r.take(req.body);
      res.status = 200;
    });
    f->start();
    fakes.push_back(std::move(f));
  }
  const int port = bench::freePort();
  int round = 0;
  pid_t pid = startRelay(kolta, port, dir, round);
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(1, 0);
  if (!bench::waitForHealthz(client, pid, dir + "/relay-0.log")) return 1;
  // Registered once, before the first kill. The later relays are not told again, so the
  // registrations must come back from the database as well as the queued events.
  for (const auto& f : fakes) {
    client.Post("/register", "{\"repo\":\"o/r\",\"url\":\"http://127.0.0.1:" + std::to_string(f->port) + "/wakeup\"}",
                "application/json");
  }
  // A fixed seed gives the same kill points on each run with the same C library.
  std::srand(42);
  std::vector<int> killAt;
  while (static_cast<int>(killAt.size()) < killCount) {
    int at = std::rand() % webhooks;
    // A point drawn twice is dropped and drawn again, so the loop ends with 20 different webhooks
    // to kill at.
    if (std::find(killAt.begin(), killAt.end(), at) == killAt.end()) killAt.push_back(at);
  }
  std::vector<std::string> answered;
  int refused = 0;
  for (int i = 0; i < webhooks; ++i) {
    // The first pass already flips it: down for 0 to 24, up for 25 to 49, down for 50 to 74, and
    // so on, which makes 250 of the 500 webhooks.
    if (i % 25 == 0) receivers[1].down = !receivers[1].down;  // down half the time
    const std::string id = "k-" + std::to_string(i);
    if (std::find(killAt.begin(), killAt.end(), i) != killAt.end()) {
      // Killed while this webhook may be in flight: answered or not, as a crash would have it.
      std::thread killer([pid] {
        // A wait of 0 to 2999 microseconds on its own thread lets the kill land before, during or
        // after the request that is posted meanwhile.
        std::this_thread::sleep_for(std::chrono::microseconds(std::rand() % 3000));
        kill(pid, SIGKILL);
      });
      // An id counts as owed to the targets only when its 200 came back. One that got no answer at
      // a kill point is left out of answered and of refused.
      if (postWebhook(client, id, comment("o/r", i % 7 + 1, i + 1))) answered.push_back(id);
      killer.join();
      int status = 0;
      // The killed relay is reaped before the next one starts, so the old process is gone when the
      // new one takes the same port and database.
      waitpid(pid, &status, 0);
      pid = startRelay(kolta, port, dir, ++round);
      httplib::Client fresh("127.0.0.1", port);
      if (!bench::waitForHealthz(fresh, pid, dir + "/relay-" + std::to_string(round) + ".log")) return 1;
      continue;
    }
    if (postWebhook(client, id, comment("o/r", i % 7 + 1, i + 1))) {
      answered.push_back(id);
    } else {
      ++refused;
    }
  }
  receivers[1].down = false;
  bool complete = false;
  // Up to 6000 checks with 10 ms between them, so at least a minute for the relay to work off what
  // the down target missed. Each check starts from true, and one answered id missing at either
  // target turns it false.
  for (int t = 0; t < 6000 && !complete; ++t) {
    complete = true;
    for (Receiver& r : receivers) {
      std::lock_guard<std::mutex> lock(r.mu);
      for (const auto& id : answered) complete = complete && r.seen.count(id) > 0;
    }
    if (!complete) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  bool ordered = true;
  // Summed over both targets, so one id without a 200 that reaches both adds 2.
  int extra = 0;
  for (Receiver& r : receivers) {
    std::lock_guard<std::mutex> lock(r.mu);
    int last = -1;
    for (const auto& id : r.firsts) {
      int n = std::stoi(id.substr(2));
      // The number after "k-" must grow strictly. Gaps are fine, since a webhook lost at a kill
      // may never arrive: 3, 5, 6 is in order, while 3, 5, 4 fails at 4. Repeats do not matter, as
      // firsts holds each id once.
      ordered = ordered && n > last;
      last = n;
    }
    // Ids no 200 was given for may arrive too (stored just before a kill): never fewer.
    extra += static_cast<int>(r.firsts.size()) - static_cast<int>(answered.size());
  }
  printf("relay killed %d times during %d signed webhooks, one of two targets down half the time:\n", killCount,
         webhooks);
  printf("  %zu answered 200 (%d refused outside the kills); every one at both targets: %s; in order: %s\n",
         answered.size(), refused, complete ? "yes" : "NO", ordered ? "yes" : "NO");
  printf("  repeats the receivers dropped by id: %d and %d; ids delivered without a 200 seen: %d\n",
         receivers[0].repeats, receivers[1].repeats, extra);
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  return complete && ordered ? 0 : 1;
}

// A file that does not exist counts as 0, so a database without a -wal file beside it can be
// summed the same way. Part of a KiB is dropped: 2047 bytes give 1.
long fileKiB(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size / 1024) : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s <kolta> [webhooks] [queued]\n", argv[0]);
    return 2;
  }
  const std::string kolta = argv[1];
  // The second argument is either the word "kills" or a number. Anything else makes std::stoi
  // throw, or be read up to its first non-digit.
  const bool killing = argc > 2 && std::string(argv[2]) == "kills";
  const int webhooks = argc > 2 && !killing ? std::stoi(argv[2]) : 2000;
  const int queued = argc > 3 ? std::stoi(argv[3]) : 100000;

  // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char dirTemplate[] = "/tmp/kolta-bench-relay-XXXXXX";
  const std::string dir = mkdtemp(dirTemplate);
  {
    FILE* f = fopen((dir + "/secret").c_str(), "w");
    fprintf(f, "%s\n", kSecret);
    fclose(f);
    chmod((dir + "/secret").c_str(), 0600);
  }
  if (killing) {
    int rc = kills(kolta, dir);
    std::system(("rm -rf " + dir).c_str());
    return rc;
  }
  const int port = bench::freePort();
  const std::string db = dir + "/relay.db";
  const pid_t pid = bench::spawn({kolta, "relay", "run", "--port", std::to_string(port), "--state", db, "--secret-file",
                                  dir + "/secret", "--max-backoff", "1s"},
                                 dir + "/relay.log");
  httplib::Client client("127.0.0.1", port);
  // One connection is kept for all the webhooks and small writes are sent at once, so the figures
  // do not include connection set-up or the kernel's holding back of short packets.
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);
  if (!bench::waitForHealthz(client, pid, dir + "/relay.log")) return 1;

  // One wildcard and ten issue targets.
  Arrivals arrivals;
  std::vector<std::unique_ptr<Fake>> targets;
  // Target 0 registers without an issue and is the wildcard; 1 to 10 name theirs. The webhooks
  // below use issues i % 10 + 1, which is 1 to 10, so each one is due at the wildcard and at one
  // issue target.
  for (int i = 0; i <= 10; ++i) {
    auto f = std::make_unique<Fake>();
    f->server.Post("/wakeup", [&arrivals](const httplib::Request& req, httplib::Response& res) {
      arrivals.record(req.body);
      res.status = 200;
    });
    f->start();
    std::string reg = "{\"repo\":\"o/r\"," + (i == 0 ? std::string() : "\"issue\":" + std::to_string(i) + ",") +
                      "\"url\":\"http://127.0.0.1:" + std::to_string(f->port) + "/wakeup\"}";
    client.Post("/register", reg, "application/json");
    targets.push_back(std::move(f));
  }
  std::vector<Clock::time_point> sentAt(static_cast<size_t>(webhooks));
  const auto start = Clock::now();
  for (int i = 0; i < webhooks; ++i) {
    // Set before the body is built and signed, so the latency covers the signing and the whole way
    // through the relay. The index matches the number in the id "w-<i>".
    sentAt[static_cast<size_t>(i)] = Clock::now();
    if (!postWebhook(client, "w-" + std::to_string(i), comment("o/r", i % 10 + 1, i + 1))) {
      fprintf(stderr, "webhook %d not accepted\n", i);
      kill(pid, SIGKILL);
      return 1;
    }
  }
  const double acceptSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Two deliveries per webhook: 2000 webhooks need 4000 arrivals. A time-out is reported but does
  // not end the run; the percentiles then cover what did arrive.
  if (!arrivals.waitFor(static_cast<size_t>(webhooks) * 2, std::chrono::seconds(120))) {
    fprintf(stderr, "not every delivery arrived\n");
  }
  std::vector<double> ms;
  {
    std::lock_guard<std::mutex> lock(arrivals.mu);
    for (int i = 0; i < webhooks; ++i) {
      for (const auto& t : arrivals.at["w-" + std::to_string(i)]) {
        ms.push_back(std::chrono::duration<double, std::milli>(t - sentAt[static_cast<size_t>(i)]).count());
      }
    }
  }
  printf("relay, %d signed webhooks one after another, 1 wildcard + 10 issue targets:\n", webhooks);
  printf("  accepted %.0f webhooks/s; webhook -> delivery p50 %.3f ms  p99 %.3f ms  max %.3f ms over %zu deliveries\n",
         webhooks / acceptSeconds, bench::percentile(ms, 0.5), bench::percentile(ms, 0.99), bench::percentile(ms, 1.0),
         ms.size());
  printf("  (bar: p50 <= 5 ms, p99 <= 20 ms)\n");

  // A target that is down.
  const int downPort = bench::freePort();
  client.Post("/register", "{\"repo\":\"o/down\",\"url\":\"http://127.0.0.1:" + std::to_string(downPort) + "/wakeup\"}",
              "application/json");
  const long idleRss = bench::rssKiB(pid);
  std::atomic<int> next{0};
  std::vector<std::thread> posters;
  const auto queueStart = Clock::now();
  for (int t = 0; t < 8; ++t) {
    posters.emplace_back([&] {
      httplib::Client c("127.0.0.1", port);
      c.set_keep_alive(true);
      // The shared counter gives each number to one poster. A poster stops when it draws a number
      // that is not below queued, so the eight need no split of the work beforehand.
      for (int i; (i = next++) < queued;) {
        if (!postWebhook(c, "q-" + std::to_string(i), comment("o/down", 1, 1000000 + i))) fprintf(stderr, "q-%d\n", i);
      }
    });
  }
  for (auto& t : posters) t.join();
  const double queueSeconds = std::chrono::duration<double>(Clock::now() - queueStart).count();
  const long queuedRss = bench::rssKiB(pid);
  // The -wal file is SQLite's write-ahead log: pages written lately may still be there and not in
  // the main file, so both are counted.
  const long dbKiB = fileKiB(db) + fileKiB(db + "-wal");
  printf("relay, %d events queued for a target that is down (8 posters): %.0f webhooks/s\n", queued,
         queued / queueSeconds);
  printf("  RSS idle %.1f MiB, with the queue %.1f MiB (bar: within 64 MiB); database %.1f MiB\n", idleRss / 1024.0,
         queuedRss / 1024.0, dbKiB / 1024.0);

  // A new record, so its total starts at 0 and the deliveries of the first part are not counted
  // again.
  Arrivals caught;
  Fake back;
  back.server.Post("/wakeup", [&caught](const httplib::Request& req, httplib::Response& res) {
    caught.record(req.body);
    res.status = 200;
  });
  back.server.set_tcp_nodelay(true);
  back.server.new_task_queue = [] { return new httplib::ThreadPool(8); };
  // Fake's own start is not used, because the server has to take the port registered earlier.
  // Binding happens here, before the thread starts, so the clock below starts with the port
  // already taken.
  back.server.bind_to_port("127.0.0.1", downPort);
  back.thread = std::thread([&back] { back.server.listen_after_bind(); });
  // The time from here includes what is left of the relay's wait before its next try, which
  // --max-backoff was set to hold to 1s.
  const auto backAt = Clock::now();
  bool all = caught.waitFor(static_cast<size_t>(queued), std::chrono::seconds(1800));
  const double catchSeconds = std::chrono::duration<double>(Clock::now() - backAt).count();
  printf("  back up: %s %d events in %.1f s, %.0f events/s; RSS after %.1f MiB\n", all ? "caught up on" : "NOT all of",
         queued, catchSeconds, queued / catchSeconds, bench::rssKiB(pid) / 1024.0);

  kill(pid, SIGTERM);
  int status = 0;
  // Waiting for the relay to end keeps it from writing into the directory while that is removed.
  waitpid(pid, &status, 0);
  std::system(("rm -rf " + dir).c_str());
  return all ? 0 : 1;
}
