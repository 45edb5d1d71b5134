// Round trips to Forgejo: what `issue view --comments`, `forgejo provision` of one new account
// and a /claude comment through the dispatcher cost in connections, TLS handshakes, requests,
// round trips and milliseconds, against a TLS Forgejo stand-in reached through a delay proxy
// of this benchmark's own on loopback (each direction held `delay` ms, as a network would;
// this machine's kernel has no netem).
//
// Round trips are counted at the proxy: one for each connection (the TCP handshake, which the
// loopback kernel completes at once and the proxy makes up for by holding the connection's
// first bytes for a round trip), and one for each flight of the client's bytes that the
// server answers. A TLS 1.3 handshake with its request is two; a request on a kept
// connection is one.
// Usage: forgejo_round_trips <kolta> <cert.pem> <key.pem> [rounds] [delay-ms]
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT  // the stand-in speaks TLS
#endif
#include <fcntl.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>

#include "loopback_fakes.h"

using Clock = std::chrono::steady_clock;
using bench::freePort;
using bench::percentile;

namespace {

// A TCP proxy on 127.0.0.1 that holds every chunk `delay` before passing it on, in order, and
// counts connections and client flights.
class DelayProxy {
 public:
  DelayProxy(int upstreamPort, std::chrono::milliseconds delay) : upstream_(upstreamPort), delay_(delay) {
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listenFd_, 512);
    socklen_t len = sizeof addr;
    getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    std::thread([this] { acceptLoop(); }).detach();
  }

  int port = 0;
  std::atomic<long> connections{0};
  std::atomic<long> flights{0};

 private:
  struct Chunk {
    Clock::time_point due;
    std::string bytes;  // empty: the sender's end, passed on as a shutdown
  };
  // One direction of one connection: a reader that stamps chunks and a writer that passes
  // them on when due.
  struct Pipe {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Chunk> queue;
  };
  struct Link {
    int client = -1, server = -1;
    std::atomic<bool> awaitingAnswer{false};  // the client sent bytes the server has not answered
    std::atomic<int> open{2};                 // writers still running
    Clock::time_point notBefore;              // the client's first bytes wait out the TCP handshake
    Pipe toServer, toClient;
    ~Link() {
      close(client);
      close(server);
    }
  };

  void acceptLoop() {
    for (;;) {
      int c = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(static_cast<uint16_t>(upstream_));
      int one = 1;
      setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(c);
        close(s);
        continue;
      }
      connections++;
      auto link = std::make_shared<Link>();
      link->client = c;
      link->server = s;
      link->notBefore = Clock::now() + 2 * delay_;
      std::thread([this, link] { read(link, true); }).detach();
      std::thread([this, link] { read(link, false); }).detach();
      std::thread([this, link] { write(link, true); }).detach();
      std::thread([this, link] { write(link, false); }).detach();
    }
  }

  void read(const std::shared_ptr<Link>& link, bool fromClient) {
    Pipe& pipe = fromClient ? link->toServer : link->toClient;
    int fd = fromClient ? link->client : link->server;
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      Chunk chunk;
      Clock::time_point now = Clock::now();
      chunk.due = (fromClient ? std::max(now, link->notBefore) : now) + delay_;
      if (n > 0) {
        chunk.bytes.assign(buf, static_cast<size_t>(n));
        // A flight of the client's is a round trip once the server answers it (a closing
        // alert, which nothing answers, is none).
        if (fromClient) link->awaitingAnswer = true;
        if (!fromClient && link->awaitingAnswer.exchange(false)) flights++;
      }
      {
        std::lock_guard<std::mutex> lock(pipe.mu);
        pipe.queue.push_back(std::move(chunk));
      }
      pipe.cv.notify_one();
      if (n <= 0) return;
    }
  }

  void write(const std::shared_ptr<Link>& link, bool toServer) {
    Pipe& pipe = toServer ? link->toServer : link->toClient;
    int fd = toServer ? link->server : link->client;
    for (;;) {
      Chunk chunk;
      {
        std::unique_lock<std::mutex> lock(pipe.mu);
        pipe.cv.wait(lock, [&] { return !pipe.queue.empty(); });
        chunk = std::move(pipe.queue.front());
        pipe.queue.pop_front();
      }
      std::this_thread::sleep_until(chunk.due);
      if (chunk.bytes.empty()) {
        shutdown(fd, SHUT_WR);
        break;
      }
      size_t off = 0;
      while (off < chunk.bytes.size()) {
        ssize_t n = send(fd, chunk.bytes.data() + off, chunk.bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
    }
    link->open--;
  }

  int upstream_;
  std::chrono::milliseconds delay_;
  int listenFd_ = -1;
};

// The TLS Forgejo stand-in: requests and handshakes counted, the moment of each request kept.
std::atomic<long> requests{0};
std::atomic<long> fullHandshakes{0};
std::atomic<long> resumedHandshakes{0};
int handshakeMark = -1;  // SSL ex_data index: the handshake of this SSL is counted
std::mutex ackMu;
std::condition_variable ackCv;
long acks = 0;

void onTlsEvent(const SSL* ssl, int where, int) {
  if ((where & SSL_CB_HANDSHAKE_DONE) == 0) return;
  SSL* s = const_cast<SSL*>(ssl);
  if (SSL_get_ex_data(s, handshakeMark) != nullptr) return;  // TLS 1.3 tickets report it again
  SSL_set_ex_data(s, handshakeMark, &handshakeMark);
  (SSL_session_reused(s) ? resumedHandshakes : fullHandshakes)++;
}

struct Counts {
  long connections, flights, full, resumed, requests;
};

Counts counts(const DelayProxy& proxy) {
  return {proxy.connections.load(), proxy.flights.load(), fullHandshakes.load(), resumedHandshakes.load(),
          requests.load()};
}

Counts operator-(const Counts& a, const Counts& b) {
  return {a.connections - b.connections, a.flights - b.flights, a.full - b.full, a.resumed - b.resumed,
          a.requests - b.requests};
}

void serveForgejo(httplib::Server& s) {
  auto count = [](const httplib::Request&, httplib::Response&) {
    requests++;
    return httplib::Server::HandlerResponse::Unhandled;
  };
  s.set_pre_routing_handler(count);
  auto json = [](int status, std::string body) {
    return [status, body](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/json");
    };
  };
  s.Get("/api/v1/repos/o/n/issues/3", json(200, R"({"number":3,"title":"T","state":"open","body":"b",
        "user":{"login":"bob"},"created_at":"2026-01-02T03:04:05Z","html_url":"u"})"));
  s.Get("/api/v1/repos/o/n/issues/3/comments",
        json(200, R"([{"id":1,"body":"first","user":{"login":"carol"},"created_at":"2026-01-02T23:59:59Z"}])"));
  s.Get("/api/v1/users/.+", json(404, R"({"message":"user does not exist"})"));
  s.Get("/api/v1/admin/users", json(200, "[]"));  // the look-up of builds before GET users/{name}
  s.Post("/api/v1/admin/users", json(201, R"({"login":"claude-op-1"})"));
  s.Patch("/api/v1/admin/users/.+", json(200, "{}"));
  s.Post("/api/v1/users/.+/tokens", json(201, R"({"sha1":"t0ken"})"));
  s.Put("/api/v1/repos/o/n/collaborators/.+", json(204, ""));
  s.Get("/api/v1/repos/o/r/collaborators/.+/permission", json(200, R"({"permission":"write"})"));
  s.Post("/api/v1/repos/o/r/issues/[0-9]+/comments", [](const httplib::Request&, httplib::Response& res) {
    {
      std::lock_guard<std::mutex> lock(ackMu);
      acks++;
    }
    ackCv.notify_all();
    res.status = 201;
    res.set_content("{}", "application/json");
  });
}

// Runs kolta with these arguments to its end, its output dropped; false when it fails.
bool runKolta(const std::string& kolta, std::vector<std::string> args) {
  args.insert(args.begin(), kolta);
  const pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void report(const char* what, const std::vector<Counts>& each, const std::vector<double>& ms) {
  const Counts& c = each.front();
  bool same = true;
  for (const Counts& e : each) {
    same = same && e.connections == c.connections && e.flights == c.flights && e.full == c.full &&
           e.resumed == c.resumed && e.requests == c.requests;
  }
  printf("  %-44s %2ld conn  %2ld TLS (%ld resumed)  %2ld req  %2ld round trips  %7.1f ms median (%.1f-%.1f)%s\n", what,
         c.connections, c.full + c.resumed, c.resumed, c.requests, c.connections + c.flights, percentile(ms, 0.5),
         percentile(ms, 0), percentile(ms, 1), same ? "" : "  (counts varied between rounds)");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: %s <kolta> <cert.pem> <key.pem> [rounds] [delay-ms]\n", argv[0]);
    return 2;
  }
  const std::string kolta = argv[1];
  const int rounds = argc > 4 ? std::stoi(argv[4]) : 5;
  const auto delay = std::chrono::milliseconds(argc > 5 ? std::stoi(argv[5]) : 10);
  signal(SIGPIPE, SIG_IGN);

  httplib::SSLServer forgejo(argv[2], argv[3]);
  handshakeMark = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  SSL_CTX_set_info_callback(forgejo.ssl_context(), onTlsEvent);
  serveForgejo(forgejo);
  forgejo.set_keep_alive_max_count(1000000);
  forgejo.set_keep_alive_timeout(60);
  forgejo.set_tcp_nodelay(true);
  forgejo.new_task_queue = [] { return new httplib::ThreadPool(64); };
  const int forgejoPort = forgejo.bind_to_any_port("127.0.0.1");
  std::thread([&] { forgejo.listen_after_bind(); }).detach();
  DelayProxy proxy(forgejoPort, delay);
  const std::string host = "127.0.0.1:" + std::to_string(proxy.port);
  setenv("SSL_CERT_FILE", argv[2], 1);
  setenv("FORGEJO_TOKEN", "bench", 1);
  // The dispatcher's state in memory when the machine has it: its fsyncs are not this
  // benchmark's subject.
  char homeTemplate[] = "/dev/shm/kolta-bench-XXXXXX";
  if (access("/dev/shm", W_OK) != 0) std::memcpy(homeTemplate, "/tmp/kolta-bench-XXXXXX", 24);
  const std::string home = mkdtemp(homeTemplate);
  setenv("HOME", home.c_str(), 1);

  printf("Forgejo over TLS behind a proxy holding each direction %lld ms; %d rounds each\n",
         static_cast<long long>(delay.count()), rounds);

  // One-shot commands.
  struct Command {
    const char* what;
    std::vector<std::string> args;
  } commands[] = {
      {"issue view --comments", {"issue", "view", "--host", host, "o/n", "3", "--comments"}},
      {"forgejo provision (one new account, one repo)",
       {"forgejo", "provision", "--host", host, "--admin-token", "t", "--operator", "op", "--slot", "kolta-slot-1",
        "--repo", "o/n", "--format", "shell"}},
  };
  for (const Command& c : commands) {
    std::vector<Counts> each;
    std::vector<double> ms;
    for (int i = 0; i < rounds; i++) {
      Counts before = counts(proxy);
      auto t0 = Clock::now();
      if (!runKolta(kolta, c.args)) {
        fprintf(stderr, "%s failed\n", c.what);
        return 1;
      }
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      each.push_back(counts(proxy) - before);
    }
    report(c.what, each, ms);
  }

  // The dispatcher: a /claude comment posted to /wakeup until its acknowledgement reaches
  // Forgejo. The first event is alice's first (her permission is checked, the connection
  // made); the others come from alice again, one slot each.
  bench::Fake relay;
  relay.server.Post("/register", [](const httplib::Request&, httplib::Response& res) { res.status = 201; });
  relay.server.Delete("/register", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  relay.start();
  std::vector<std::unique_ptr<bench::Fake>> slots;
  std::vector<int> slotPorts;
  for (int i = 1; i <= rounds + 1; i++) {
    auto f = std::make_unique<bench::Fake>();
    bench::answerHealthzAs(*f, "slot-" + std::to_string(i));
    f->server.Post("/wakeup", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
    f->start();
    slotPorts.push_back(f->port);
    slots.push_back(std::move(f));
  }
  const int port = freePort();
  std::vector<std::string> args = bench::dispatcherCommand(
      kolta, port, "http://127.0.0.1:" + std::to_string(relay.port), home + "/state.json", slotPorts);
  for (size_t i = 0; i + 1 < args.size(); i++) {
    if (args[i] == "--forgejo-url") args[i + 1] = "https://" + host;
  }
  const std::string logPath = home + "/dispatcher.log";
  const pid_t pid = bench::spawn(args, logPath);
  httplib::Client client("127.0.0.1", port);
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);  // the event's body goes out with its head, not after a delayed ACK
  if (!bench::waitForHealthz(client, pid, logPath)) return 1;

  std::vector<Counts> first, later;
  std::vector<double> firstMs, laterMs;
  for (int i = 0; i <= rounds; i++) {
    long wantAcks = 0;
    {
      std::lock_guard<std::mutex> lock(ackMu);
      wantAcks = acks + 1;
    }
    const std::string body = "{\"event\":\"issue_comment\",\"repo\":\"o/r\",\"issue\":" + std::to_string(i + 1) +
                             ",\"title\":\"t\",\"user\":\"alice\",\"comment\":\"/claude fix the flaky test\"}";
    Counts before = counts(proxy);
    auto t0 = Clock::now();
    auto r = client.Post("/wakeup", body, "application/json");
    {
      std::unique_lock<std::mutex> lock(ackMu);
      if (!r || !ackCv.wait_for(lock, std::chrono::seconds(10), [&] { return acks >= wantAcks; })) {
        fprintf(stderr, "event %d: no acknowledgement reached Forgejo\n", i);
        kill(pid, SIGKILL);
        return 1;
      }
    }
    double elapsed = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    std::this_thread::sleep_for(delay * 4);  // the ack's answer back through the proxy
    (i == 0 ? first : later).push_back(counts(proxy) - before);
    (i == 0 ? firstMs : laterMs).push_back(elapsed);
  }
  report("dispatcher, first /claude (alice unchecked)", first, firstMs);
  report("dispatcher, later /claude (alice checked)", later, laterMs);
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  std::filesystem::remove_all(home);
  fflush(stdout);
  _exit(0);  // the stand-ins' threads and kept connections end with the process
}
