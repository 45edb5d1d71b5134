// The services' HTTP/1.1 server, on plain sockets: an accept loop, one pool task per
// connection (keep-alive and pipelining, Content-Length and chunked bodies, Expect:
// 100-continue), exact-path routing, and a stop that closes idle connections at once and
// lets requests in flight finish.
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

#include "net/task_pool.h"

namespace kolta::net {
namespace {

constexpr size_t kMaxHead = 1u << 20;     // request line and headers
constexpr size_t kMaxBody = 64u << 20;    // handlers apply their own, smaller limits
constexpr int kReadTimeoutMs = 60000;     // for the rest of a request once it began
constexpr int kIdleTimeoutMs = 120000;    // a keep-alive connection between requests
constexpr int kWriteTimeoutSec = 60;

std::string hostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

// "bind: Address already in use" -> "bind: address already in use".
std::string syscallError(const char* call, int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return std::string(call) + ": " + text;
}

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

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path of a request target ("/p?q", or "http://host/p?q"), percent-decoded; false when
// the target or an escape in it is malformed.
bool targetPath(std::string_view target, std::string& path) {
  if (target.empty()) return false;
  if (target[0] != '/') {
    size_t scheme = target.find("://");
    if (scheme == std::string_view::npos) return target == "*" ? (path = "*", true) : false;
    size_t slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  size_t query = target.find('?');
  if (query != std::string_view::npos) target = target.substr(0, query);
  path.clear();
  path.reserve(target.size());
  for (size_t i = 0; i < target.size(); ++i) {
    if (target[i] != '%') {
      path += target[i];
      continue;
    }
    if (i + 2 >= target.size()) return false;
    int hi = hexDigit(target[i + 1]);
    int lo = hexDigit(target[i + 2]);
    if (hi < 0 || lo < 0) return false;
    path += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

// One request as read off a connection.
struct Incoming {
  ServerRequest req;
  bool keepAlive = true;
  bool head = false;  // HEAD: the answer carries no body
};

// Why a request could not be read: an HTTP status to answer with, or a connection to drop.
enum class ReadEnd { kRequest, kClosed, kFailed };

class Connection {
 public:
  Connection(int fd, int stopFd, std::string remote) : fd_(fd), stopFd_(stopFd), remote_(std::move(remote)) {}

  // Reads the next request. kClosed: the peer left, went quiet, or a stop found the
  // connection between requests; kFailed: errStatus_ says what to answer before closing.
  ReadEnd next(Incoming& in) {
    // Empty lines before a request line are tolerated.
    while (true) {
      size_t skip = 0;
      while (skip < buf_.size() && (buf_[skip] == '\r' || buf_[skip] == '\n')) ++skip;
      buf_.erase(0, skip);
      if (!buf_.empty()) break;
      if (!fill(kIdleTimeoutMs, true)) return ReadEnd::kClosed;
    }
    size_t headEnd;
    size_t bodyStart;
    while (!findHeadEnd(headEnd, bodyStart)) {
      if (buf_.size() > kMaxHead) return fail(431);
      if (!fill(kReadTimeoutMs, false)) return ReadEnd::kClosed;
    }
    if (headEnd > kMaxHead) return fail(431);
    std::string_view head(buf_.data(), headEnd);
    int status = parseHead(head, in);
    if (status != 0) return fail(status);
    buf_.erase(0, bodyStart);
    return readBody(in);
  }

  int errStatus() const { return errStatus_; }

  bool send(const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }

 private:
  ReadEnd fail(int status) {
    errStatus_ = status;
    return ReadEnd::kFailed;
  }

  // Reads more bytes. Between requests (idle) a stop ends the wait unless bytes are
  // already there. False on end of stream, error, time-out or stop.
  bool fill(int timeoutMs, bool idle) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    for (;;) {
      int rc = ::poll(fds, idle ? 2 : 1, timeoutMs);
      if (rc < 0 && errno == EINTR) continue;
      if (rc <= 0) return false;
      if (fds[0].revents == 0) return false;  // only the stop fired
      break;
    }
    char chunk[16384];
    for (;;) {
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buf_.append(chunk, static_cast<size_t>(n));
      return true;
    }
  }

  // The end of the head (its last line break) and where the body starts.
  bool findHeadEnd(size_t& headEnd, size_t& bodyStart) const {
    for (size_t i = buf_.find('\n'); i != std::string::npos; i = buf_.find('\n', i + 1)) {
      if (i + 1 < buf_.size() && buf_[i + 1] == '\n') {
        headEnd = i + 1;
        bodyStart = i + 2;
        return true;
      }
      if (i + 2 < buf_.size() && buf_[i + 1] == '\r' && buf_[i + 2] == '\n') {
        headEnd = i + 1;
        bodyStart = i + 3;
        return true;
      }
    }
    return false;
  }

  // Request line and header fields; 0, or the status to refuse the request with.
  int parseHead(std::string_view head, Incoming& in) {
    std::vector<std::string_view> lines;
    while (!head.empty()) {
      size_t nl = head.find('\n');
      std::string_view line = head.substr(0, nl);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      lines.push_back(line);
      head = nl == std::string_view::npos ? std::string_view() : head.substr(nl + 1);
    }
    if (lines.empty()) return 400;
    std::string_view line = lines[0];
    size_t sp1 = line.find(' ');
    size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) return 400;
    std::string_view method = line.substr(0, sp1);
    std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string_view version = line.substr(sp2 + 1);
    if (!isToken(method)) return 400;
    if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || version[6] != '.') return 400;
    if (version[5] != '1') return 505;
    bool http10 = version == "HTTP/1.0";
    if (!http10 && version != "HTTP/1.1") return 505;
    in.req = ServerRequest();
    in.req.method = std::string(method);
    in.req.remoteAddr = remote_;
    if (!targetPath(target, in.req.path)) return 400;
    in.head = method == "HEAD";

    bool closeAsked = false;
    bool keepAliveAsked = false;
    for (size_t i = 1; i < lines.size(); ++i) {
      std::string_view field = lines[i];
      if (field.empty()) continue;
      if (field[0] == ' ' || field[0] == '\t') return 400;  // folded lines are not accepted
      size_t colon = field.find(':');
      if (colon == std::string_view::npos) return 400;
      std::string_view name = field.substr(0, colon);
      if (!isToken(name)) return 400;
      std::string_view value = trimOWS(field.substr(colon + 1));
      for (char c : value) {
        if (c == '\r' || c == '\0') return 400;
      }
      if (iequals(name, "Connection")) {
        // A comma-separated list of options.
        std::string_view rest = value;
        while (!rest.empty()) {
          size_t comma = rest.find(',');
          std::string_view opt = trimOWS(rest.substr(0, comma));
          if (iequals(opt, "close")) closeAsked = true;
          if (iequals(opt, "keep-alive")) keepAliveAsked = true;
          rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        }
      }
      in.req.headers.emplace_back(std::string(name), std::string(value));
    }
    in.keepAlive = http10 ? keepAliveAsked && !closeAsked : !closeAsked;
    http10_ = http10;
    return 0;
  }

  const std::string* header(const Incoming& in, std::string_view name, int& count) const {
    const std::string* found = nullptr;
    count = 0;
    for (const auto& [n, v] : in.req.headers) {
      if (iequals(n, name)) {
        if (found == nullptr) found = &v;
        ++count;
      }
    }
    return found;
  }

  // Waits for n bytes in the buffer.
  bool need(size_t n) {
    while (buf_.size() < n) {
      if (!fill(kReadTimeoutMs, false)) return false;
    }
    return true;
  }

  ReadEnd readBody(Incoming& in) {
    int teCount = 0;
    int clCount = 0;
    const std::string* te = header(in, "Transfer-Encoding", teCount);
    const std::string* cl = header(in, "Content-Length", clCount);
    if (te != nullptr) {
      // A request with both could be read two ways by two servers: refuse it.
      if (cl != nullptr || teCount > 1) return fail(400);
      if (!iequals(*te, "chunked")) return fail(501);
      askContinue(in);
      return readChunked(in);
    }
    if (cl == nullptr) return ReadEnd::kRequest;
    size_t length = 0;
    if (!parseLength(*cl, length)) return fail(400);
    for (const auto& [n, v] : in.req.headers) {
      size_t other = 0;
      if (iequals(n, "Content-Length") && (!parseLength(v, other) || other != length)) return fail(400);
    }
    if (length > kMaxBody) return fail(413);
    if (length == 0) return ReadEnd::kRequest;
    if (buf_.size() < length) askContinue(in);
    if (!need(length)) return ReadEnd::kClosed;
    in.req.body.assign(buf_, 0, length);
    buf_.erase(0, length);
    return ReadEnd::kRequest;
  }

  static bool parseLength(const std::string& text, size_t& out) {
    if (text.empty() || text.size() > 18) return false;
    size_t v = 0;
    for (char c : text) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + static_cast<size_t>(c - '0');
    }
    out = v;
    return true;
  }

  // A client that waits for leave before sending its body gets it now.
  void askContinue(const Incoming& in) {
    if (http10_) return;
    int count = 0;
    const std::string* expect = header(in, "Expect", count);
    if (expect != nullptr && iequals(*expect, "100-continue")) send("HTTP/1.1 100 Continue\r\n\r\n");
  }

  // Chunk sizes in hex (extensions after ';' ignored), each chunk followed by a line break;
  // a zero-sized chunk, optional trailer fields and an empty line end the body.
  ReadEnd readChunked(Incoming& in) {
    std::string body;
    for (;;) {
      size_t nl;
      while ((nl = buf_.find('\n')) == std::string::npos) {
        if (buf_.size() > 4096) return fail(400);
        if (!fill(kReadTimeoutMs, false)) return ReadEnd::kClosed;
      }
      std::string_view line(buf_.data(), nl);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      size_t semi = line.find(';');
      std::string_view digits = trimOWS(line.substr(0, semi));
      if (digits.empty() || digits.size() > 15) return fail(400);
      size_t size = 0;
      for (char c : digits) {
        int d = hexDigit(c);
        if (d < 0) return fail(400);
        size = size * 16 + static_cast<size_t>(d);
      }
      buf_.erase(0, nl + 1);
      if (size == 0) break;
      if (body.size() + size > kMaxBody) return fail(413);
      if (!need(size + 1)) return ReadEnd::kClosed;
      body.append(buf_, 0, size);
      size_t end = size;
      if (buf_[end] == '\r') {
        if (!need(size + 2)) return ReadEnd::kClosed;
        ++end;
      }
      if (buf_[end] != '\n') return fail(400);
      buf_.erase(0, end + 1);
    }
    // Trailer fields, up to the empty line.
    for (;;) {
      size_t nl;
      while ((nl = buf_.find('\n')) == std::string::npos) {
        if (buf_.size() > kMaxHead) return fail(431);
        if (!fill(kReadTimeoutMs, false)) return ReadEnd::kClosed;
      }
      bool empty = nl == 0 || (nl == 1 && buf_[0] == '\r');
      buf_.erase(0, nl + 1);
      if (empty) break;
    }
    in.req.body = std::move(body);
    return ReadEnd::kRequest;
  }

  int fd_;
  int stopFd_;
  std::string remote_;
  std::string buf_;
  bool http10_ = false;
  int errStatus_ = 0;
};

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
    if (iequals(name, "Content-Length") || iequals(name, "Connection") || iequals(name, "Transfer-Encoding")) continue;
    if (iequals(name, "Content-Type")) typeSet = true;
    appendHeader(out, name, value);
  }
  bool body = statusHasBody(res.status);
  // An answer without a body carries no Content-Type unless the handler set one itself.
  if (body && !typeSet && !res.contentType.empty() && !res.body.empty()) appendHeader(out, "Content-Type", res.contentType);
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
    if (listenFd_ >= 0) return Error::make("listen tcp " + hostPort(host, port) + ": the server is already bound");
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    std::string service = std::to_string(port);
    int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &res);
    if (rc != 0) return Error::make("listen tcp " + hostPort(host, port) + ": lookup " + host + ": " + gai_strerror(rc));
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
    if (listenFd_ < 0) return Error::make("listen tcp " + hostPort(host, port) + ": " + reason);
    return Error();
  }

  Error serve() override {
    if (listenFd_ < 0) return Error::make("serve: the server is not bound");
    {
      std::lock_guard<std::mutex> lock(stateMu_);
      if (stopRequested_ || finished_) return Error();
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
    Connection conn(fd, stopFd_, std::move(remote));
    Incoming in;
    for (;;) {
      ReadEnd end = conn.next(in);
      if (end == ReadEnd::kClosed) break;
      if (end == ReadEnd::kFailed) {
        conn.send(responseText(refusal(conn.errStatus()), false, true));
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
