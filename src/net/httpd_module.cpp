// The kolta-httpd module: HttpServer over cpp-httplib. Kept out of the executable so that
// commands which serve nothing start without the server library and its TLS dependencies.
#include <arpa/inet.h>
#include <httplib.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "net/httpd_support.h"
#include "net/http_server.h"

namespace kolta::net {
namespace {

// Headers the server library adds to each request for its own bookkeeping.
bool isBookkeepingHeader(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

std::string hostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

// A plain SO_REUSEADDR listener: a port another process listens on must fail to bind
// (the library's default would also set SO_REUSEPORT and share it silently).
void listenerOptions(socket_t sock) {
  int yes = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

// Why host:port cannot be bound, found by trying it; "" when it can.
std::string bindFailure(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) return std::string("lookup ") + host + ": " + gai_strerror(rc);
  std::string reason;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    listenerOptions(fd);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      reason = std::string("bind: ") + std::strerror(errno);
    } else if (::listen(fd, 1) != 0) {
      reason = std::string("listen: ") + std::strerror(errno);
    } else {
      reason.clear();
      close(fd);
      break;
    }
    close(fd);
  }
  freeaddrinfo(res);
  if (!reason.empty()) {
    size_t colon = reason.find(": ");
    if (colon != std::string::npos && colon + 2 < reason.size()) {
      char& c = reason[colon + 2];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return reason;
}

class HttplibServer : public HttpServer {
 public:
  HttplibServer() {
    server_.new_task_queue = [] { return new GrowingPool(4); };
    server_.set_socket_options(listenerOptions);
    server_.set_tcp_nodelay(true);  // an answer written in parts must not wait for delayed ACKs
    server_.set_keep_alive_max_count(100000);
    // An idle keep-alive connection holds a stop until this runs out (the library checks
    // for a stop only between requests), so it stays short.
    server_.set_keep_alive_timeout(2);
    server_.set_read_timeout(60, 0);
    server_.set_payload_max_length(64u << 20);  // handlers apply their own, smaller limits
    server_.set_write_timeout(60, 0);
    auto route = [this](const httplib::Request& req, httplib::Response& res) { dispatch(req, res); };
    server_.Get(".*", route);
    server_.Post(".*", route);
    server_.Put(".*", route);
    server_.Patch(".*", route);
    server_.Delete(".*", route);
    server_.Options(".*", route);
  }

  // Whoever runs serve() must have seen it return before the server is destroyed; this
  // waits for that.
  ~HttplibServer() override {
    stop(0);
    std::unique_lock<std::mutex> lock(stateMu_);
    stateCv_.wait(lock, [this] { return !serving_; });
  }

  void handle(const std::string& path, Handler h) override {
    std::unique_lock<std::shared_mutex> lock(routesMu_);
    routes_[path] = std::move(h);
  }

  Error bind(const std::string& host, int port) override {
    if (!server_.bind_to_port(host, port)) {
      std::string reason = bindFailure(host, port);
      if (reason.empty()) reason = "bind: address already in use";
      return Error::make("listen tcp " + hostPort(host, port) + ": " + reason);
    }
    server_.widenBacklog();
    bound_ = true;
    return Error();
  }

  Error serve() override {
    if (!bound_) return Error::make("serve: the server is not bound");
    {
      std::lock_guard<std::mutex> lock(stateMu_);
      if (stopRequested_) return Error();
      serving_ = true;
    }
    bool ok = server_.listen_after_bind();
    bool stopped;
    {
      std::lock_guard<std::mutex> lock(stateMu_);
      serving_ = false;
      finished_ = true;
      stopped = stopRequested_;
    }
    stateCv_.notify_all();
    if (!ok && !stopped) return Error::make("serve: accepting connections failed");
    return Error();
  }

  void stop(long timeoutMs) override {
    std::unique_lock<std::mutex> lock(stateMu_);
    stopRequested_ = true;
    if (!serving_) return;
    // The library ignores a stop until its accept loop runs, which follows serving_ by
    // moments: repeat until it took effect, then give requests in flight their time.
    while (!stopIssued_ && !finished_) {
      if (server_.is_running()) {
        server_.stop();
        stopIssued_ = true;
      } else {
        stateCv_.wait_for(lock, std::chrono::milliseconds(1));
      }
    }
    stateCv_.wait_for(lock, std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0), [this] { return finished_; });
  }

 private:
  void dispatch(const httplib::Request& req, httplib::Response& res) {
    Handler h;
    {
      std::shared_lock<std::shared_mutex> lock(routesMu_);
      auto it = routes_.find(req.path);
      if (it != routes_.end()) h = it->second;
    }
    if (!h) {
      res.status = 404;
      res.set_header("X-Content-Type-Options", "nosniff");
      res.set_content("404 page not found\n", "text/plain; charset=utf-8");
      return;
    }
    ServerRequest in;
    in.method = req.method;
    in.path = req.path;
    in.body = req.body;
    for (const auto& [name, value] : req.headers) {
      if (!isBookkeepingHeader(name)) in.headers.emplace_back(name, value);
    }
    in.remoteAddr = hostPort(req.remote_addr, req.remote_port);
    ServerResponse out;
    h(in, out);
    res.status = out.status;
    for (const auto& [name, value] : out.headers) res.set_header(name, value);
    // An answer without a body carries no Content-Type unless the handler set one itself.
    if (!out.contentType.empty() && !out.body.empty()) {
      res.set_content(out.body, out.contentType);
    } else {
      res.body = std::move(out.body);
    }
  }

  WideBacklog<httplib::Server> server_;
  std::shared_mutex routesMu_;  // guards routes_ (written while setting up, read per request)
  std::unordered_map<std::string, Handler> routes_;
  std::mutex stateMu_;  // guards the serving state below
  std::condition_variable stateCv_;
  bool bound_ = false;
  bool serving_ = false;
  bool finished_ = false;
  bool stopRequested_ = false;
  bool stopIssued_ = false;
};

}  // namespace
}  // namespace kolta::net

extern "C" __attribute__((visibility("default"))) kolta::net::HttpServer* kolta_httpd_new_server() {
  return new kolta::net::HttplibServer();
}
