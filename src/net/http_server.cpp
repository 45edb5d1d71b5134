// The services' HTTP/1.1 server, on plain sockets: an accept loop, one pool task per
// connection reading its requests in turn (RequestReader), exact-path routing, and a stop
// that closes idle connections at once and lets requests in flight finish.
#include "net/http_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>

#include "base/file.h"
#include "base/strings.h"
#include "net/http_request_reader.h"
#include "net/task_pool.h"

namespace kolta::net {
namespace {

constexpr int kWriteTimeoutSec = 60;

std::string hostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

// "bind: Address already in use" -> "bind: address already in use".
std::string syscallError(const char* call, int err) { return std::string(call) + ": " + osErrorText(err); }

// The peer as "ip:port" or "[ip6]:port"; IPv4 peers of a dual-stack socket appear as IPv4.
std::string peerText(const sockaddr_storage& addr) {
  char ip[INET6_ADDRSTRLEN] = "";
  int port = 0;
  if (addr.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(addr);
    inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    port = ntohs(a.sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(addr);
    if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {
      inet_ntop(AF_INET, &a.sin6_addr.s6_addr[12], ip, sizeof ip);
    } else {
      inet_ntop(AF_INET6, &a.sin6_addr, ip, sizeof ip);
    }
    port = ntohs(a.sin6_port);
  }
  return hostPort(ip, port);
}

const char* reasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

bool statusHasBody(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

void appendHeader(std::string& out, const std::string& name, const std::string& value) {
  out += name;
  out += ": ";
  // A line break in a value would start a header of the handler's choosing: drop it.
  for (char c : value) {
    if (c != '\r' && c != '\n') out += c;
  }
  out += "\r\n";
}

std::string responseText(const ServerResponse& res, bool head, bool close) {
  std::string out;
  out.reserve(160 + res.body.size());
  out += "HTTP/1.1 ";
  out += std::to_string(res.status);
  out += ' ';
  out += reasonPhrase(res.status);
  out += "\r\n";
  bool typeSet = false;
  for (const auto& [name, value] : res.headers) {
    // The framing of the answer is the server's own.
    if (equalsIgnoreCase(name, "Content-Length") || equalsIgnoreCase(name, "Connection") ||
        equalsIgnoreCase(name, "Transfer-Encoding")) {
      continue;
    }
    if (equalsIgnoreCase(name, "Content-Type")) typeSet = true;
    appendHeader(out, name, value);
  }
  bool body = statusHasBody(res.status);
  // An answer without a body carries no Content-Type unless the handler set one itself.
  if (body && !typeSet && !res.contentType.empty() && !res.body.empty()) {
    appendHeader(out, "Content-Type", res.contentType);
  }
  if (body) appendHeader(out, "Content-Length", std::to_string(res.body.size()));
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  if (body && !head) out += res.body;
  return out;
}

ServerResponse refusal(int status) {
  ServerResponse res;
  res.status = status;
  res.body = std::to_string(status) + " " + reasonPhrase(status);
  return res;
}

class SocketServer : public HttpServer {
 public:
  explicit SocketServer(int stopFd) : stopFd_(stopFd) {}

  // Whoever runs serve() must have seen it return before the server is destroyed; this
  // waits for that.
  ~SocketServer() override {
    stop(0);
    {
      std::unique_lock<std::mutex> lock(stateMu_);
      stateCv_.wait(lock, [this] { return !serving_; });
    }
    if (listenFd_ >= 0) close(listenFd_);
    close(stopFd_);
  }

  void handle(const std::string& path, Handler h) override {
    std::unique_lock<std::shared_mutex> lock(routesMu_);
    routes_[path] = std::move(h);
  }

  Error bind(const std::string& host, int port) override {
    const std::string where = "listen tcp " + hostPort(host, port) + ": ";
    if (listenFd_ >= 0) return Error::make(where + "the server is already bound");
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    std::string service = std::to_string(port);
    int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &res);
    if (rc != 0) return Error::make(where + "lookup " + host + ": " + gai_strerror(rc));
    std::string reason = "no address to listen on";
    for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
      int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
      if (fd < 0) {
        reason = syscallError("socket", errno);
        continue;
      }
      // SO_REUSEADDR alone: a port another process listens on must fail to bind.
      int yes = 1;
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      if (ai->ai_family == AF_INET6) {
        int no = 0;  // the IPv6 wildcard takes IPv4 peers too
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
      }
      if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
        reason = syscallError("bind", errno);
      } else if (::listen(fd, SOMAXCONN) != 0) {
        reason = syscallError("listen", errno);
      } else {
        listenFd_ = fd;
        break;
      }
      close(fd);
    }
    freeaddrinfo(res);
    if (listenFd_ < 0) return Error::make(where + reason);
    return Error();
  }

  Error serve() override {
    if (listenFd_ < 0) return Error::make("serve: the server is not bound");
    {
      std::lock_guard<std::mutex> lock(stateMu_);
      if (stopRequested_ || finished_) {
        // Stopped before serving began: the port stops accepting all the same.
        if (listenFd_ >= 0) close(listenFd_);
        listenFd_ = -1;
        finished_ = true;
        return Error();
      }
      serving_ = true;
    }
    Error err = acceptLoop();
    // New connections are refused from here on; the ones open wind down.
    close(listenFd_);
    listenFd_ = -1;
    pool_.shutdown();
    {
      std::lock_guard<std::mutex> lock(stateMu_);
      serving_ = false;
      finished_ = true;
    }
    stateCv_.notify_all();
    return err;
  }

  void stop(long timeoutMs) override {
    std::unique_lock<std::mutex> lock(stateMu_);
    if (!stopRequested_) {
      stopRequested_ = true;
      uint64_t one = 1;  // never read: the descriptor stays readable for every waiter
      ssize_t ignored = write(stopFd_, &one, sizeof one);
      (void)ignored;
    }
    if (!serving_) return;
    stateCv_.wait_for(lock, std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0), [this] { return finished_; });
    if (finished_) return;
    // Out of time: connections still reading a request are cut; handlers already running
    // finish and their connections close after answering.
    std::lock_guard<std::mutex> connLock(connMu_);
    for (const auto& [fd, busy] : conns_) {
      if (!busy) shutdown(fd, SHUT_RD);
    }
  }

 private:
  Error acceptLoop() {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    for (;;) {
      int rc = ::poll(fds, 2, -1);
      if (rc < 0) {
        if (errno == EINTR) continue;
        return Error::make(syscallError("poll", errno));
      }
      if (fds[1].revents != 0) return Error();
      if (fds[0].revents == 0) continue;
      sockaddr_storage addr{};
      socklen_t len = sizeof addr;
      int fd = accept4(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
      if (fd < 0) {
        int e = errno;
        if (e == EINTR || e == EAGAIN || e == ECONNABORTED || e == EPROTO) continue;
        if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
          // Out of descriptors or memory for now: wait a moment (or for a stop), then retry.
          ::poll(&fds[1], 1, 10);
          continue;
        }
        return Error::make(syscallError("accept", e));
      }
      int yes = 1;  // an answer written in parts must not wait for delayed ACKs
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
      timeval tv{kWriteTimeoutSec, 0};
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      {
        std::lock_guard<std::mutex> lock(connMu_);
        conns_[fd] = false;
      }
      std::string remote = peerText(addr);
      pool_.enqueue([this, fd, remote = std::move(remote)]() mutable { serveConnection(fd, std::move(remote)); });
    }
  }

  bool stopping() {
    std::lock_guard<std::mutex> lock(stateMu_);
    return stopRequested_;
  }

  void setBusy(int fd, bool busy) {
    std::lock_guard<std::mutex> lock(connMu_);
    conns_[fd] = busy;
  }

  void serveConnection(int fd, std::string remote) {
    RequestReader conn(fd, stopFd_, std::move(remote));
    IncomingRequest in;
    for (;;) {
      RequestReader::End end = conn.next(in);
      if (end == RequestReader::End::kClosed) break;
      if (end == RequestReader::End::kRefused) {
        conn.send(responseText(refusal(conn.refusal()), false, true));
        break;
      }
      setBusy(fd, true);
      ServerResponse res = dispatch(in.req);
      bool close = !in.keepAlive || stopping();
      bool sent = conn.send(responseText(res, in.head, close));
      setBusy(fd, false);
      if (!sent || close) break;
    }
    {
      std::lock_guard<std::mutex> lock(connMu_);
      conns_.erase(fd);
    }
    ::shutdown(fd, SHUT_WR);
    close(fd);
  }

  ServerResponse dispatch(const ServerRequest& req) {
    Handler h;
    {
      std::shared_lock<std::shared_mutex> lock(routesMu_);
      auto it = routes_.find(req.path);
      if (it != routes_.end()) h = it->second;
    }
    ServerResponse res;
    if (!h) {
      res.status = 404;
      res.headers.emplace_back("X-Content-Type-Options", "nosniff");
      res.body = "404 page not found\n";
      return res;
    }
    h(req, res);
    return res;
  }

  const int stopFd_;
  int listenFd_ = -1;
  GrowingPool pool_{4};
  std::shared_mutex routesMu_;  // guards routes_ (written while setting up, read per request)
  std::unordered_map<std::string, Handler> routes_;
  std::mutex connMu_;  // guards conns_: open connections and whether a handler is answering
  std::unordered_map<int, bool> conns_;
  std::mutex stateMu_;  // guards the serving state below
  std::condition_variable stateCv_;
  bool serving_ = false;
  bool finished_ = false;
  bool stopRequested_ = false;
};

}  // namespace

Result<std::shared_ptr<HttpServer>> newHttpServer() {
  int stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stopFd < 0) return Error::make("starting the HTTP server: " + syscallError("eventfd", errno));
  return std::shared_ptr<HttpServer>(std::make_shared<SocketServer>(stopFd));
}

}  // namespace kolta::net
