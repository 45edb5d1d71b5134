// Loopback stand-ins and process helpers shared by the benchmarks: an instant HTTP server on
// an ephemeral 127.0.0.1 port, a free port, a process's resident memory, percentiles.
#pragma once

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace bench {

// Listens again with a long backlog on this process's socket listening on the port: kolta
// opens a connection per request, and a server that listens with a backlog of 5 drops the
// SYNs of a burst, which then wait a second to be sent again.
inline void raiseListenBacklog(int port) {
  for (int fd = 3; fd < 4096; ++fd) {
    int listening = 0;
    socklen_t size = sizeof listening;
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening != 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 && addr.sin_family == AF_INET &&
        ntohs(addr.sin_port) == port) {
      listen(fd, 4096);
      return;
    }
  }
}

struct Fake {
  httplib::Server server;
  int port = 0;
  std::thread thread;
  void start() {
    server.set_tcp_nodelay(true);  // instant: no answer waits for a delayed ACK
    // Connections as a real server takes them: kept alive without a cap on their requests, a
    // thread for each, and a long listen backlog. With the library's defaults (5 requests,
    // 8 threads, a backlog of 5) the figures would measure the stand-in.
    server.set_keep_alive_max_count(1000000);
    server.set_keep_alive_timeout(60);
    server.new_task_queue = [] { return new httplib::ThreadPool(64); };
    port = server.bind_to_any_port("127.0.0.1");
    raiseListenBacklog(port);
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Fake() {
    server.stop();
    if (thread.joinable()) thread.join();
  }
};

inline long rssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// The value at fraction p (0 to 1) of the sorted samples; 0 without any.
inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

inline int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// An instant relay (registrations accepted) and Forgejo (write permission for everyone,
// comments accepted) on one server.
inline void serveRelayAndForgejo(Fake& outside) {
  outside.server.Post("/register", [](const httplib::Request&, httplib::Response& res) { res.status = 201; });
  outside.server.Delete("/register", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  outside.server.Get(R"(/api/v1/repos/.*/permission)", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{\"permission\":\"write\"}", "application/json");
  });
  outside.server.Post(R"(/api/v1/repos/.*/comments)", [](const httplib::Request&, httplib::Response& res) {
    res.status = 201;
    res.set_content("{}", "application/json");
  });
}

// A slot stand-in's /healthz: it answers as the slot `name`.
inline void answerHealthzAs(Fake& slot, const std::string& name) {
  slot.server.Get("/healthz", [name](const httplib::Request&, httplib::Response& res) {
    res.set_content("{\"slot\":\"" + name + "\",\"status\":\"ok\"}", "application/json");
  });
}

// `kolta dispatcher run` for o/r on port, with the relay and Forgejo stand-in at base, its
// state in stateFile, and one slot per port, named slot-1, slot-2, ...
inline std::vector<std::string> dispatcherCommand(const std::string& kolta, int port, const std::string& base,
                                                  const std::string& stateFile, const std::vector<int>& slotPorts) {
  std::vector<std::string> args = {kolta,
                                   "dispatcher",
                                   "run",
                                   "--repo",
                                   "o/r",
                                   "--relay",
                                   base,
                                   "--port",
                                   std::to_string(port),
                                   "--forgejo-url",
                                   base,
                                   "--forgejo-token",
                                   "bench",
                                   "--state-file",
                                   stateFile};
  for (size_t i = 0; i < slotPorts.size(); ++i) {
    args.push_back("--slot");
    args.push_back("slot-" + std::to_string(i + 1) + "=http://127.0.0.1:" + std::to_string(slotPorts[i]));
  }
  return args;
}

// Starts argv[0] with these arguments, its standard error into logPath.
inline pid_t spawn(std::vector<std::string> args, const std::string& logPath) {
  pid_t pid = fork();
  if (pid == 0) {
    FILE* log = fopen(logPath.c_str(), "w");
    dup2(fileno(log), 2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// Waits until the service answers (for up to 10 s); on failure prints its log and kills it.
inline bool waitUntilServing(const std::function<bool()>& answers, pid_t pid, const std::string& logPath) {
  for (int i = 0;; ++i) {
    if (answers()) return true;
    int status = 0;
    if (i == 1000 || waitpid(pid, &status, WNOHANG) == pid) {
      fprintf(stderr, "the service did not start; see its log:\n");
      std::ifstream in(logPath);
      std::stringstream ss;
      ss << in.rdbuf();
      fprintf(stderr, "%s", ss.str().c_str());
      kill(pid, SIGKILL);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Waits until the service behind client answers /healthz with 200.
inline bool waitForHealthz(httplib::Client& client, pid_t pid, const std::string& logPath) {
  return waitUntilServing(
      [&client] {
        auto r = client.Get("/healthz");
        return r && r->status == 200;
      },
      pid, logPath);
}

}  // namespace bench
