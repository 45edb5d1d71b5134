// The services' HTTP server on libmicrohttpd in its epoll mode. The library owns the
// connections and reads every request; handlers run on a bounded TaskPool while their
// connection is suspended, so a slow handler never holds a polling thread. The library only
// knows idle time-outs, so a watch thread of ours enforces the head and body deadlines: it
// answers 408 on the socket itself and shuts it down, which the library then closes.
#include "net/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>  // types and constants only: the library is loaded with dlopen
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "base/file.h"
#include "base/log.h"
#include "base/strings.h"
#include "net/shared_library.h"
#include "net/task_pool.h"

namespace kolta::net {
namespace {

using Clock = std::chrono::steady_clock;

// The libmicrohttpd entry points, resolved when the first server is made.
struct MhdApi {
  decltype(&MHD_start_daemon) startDaemon = nullptr;
  decltype(&MHD_stop_daemon) stopDaemon = nullptr;
  decltype(&MHD_get_connection_info) connectionInfo = nullptr;
  decltype(&MHD_get_connection_values) connectionValues = nullptr;
  decltype(&MHD_get_connection_values_n) connectionValuesN = nullptr;
  decltype(&MHD_lookup_connection_value) lookupValue = nullptr;
  decltype(&MHD_create_response_from_buffer_with_free_callback_cls) newResponse = nullptr;
  decltype(&MHD_add_response_header) addHeader = nullptr;
  decltype(&MHD_queue_response) queueResponse = nullptr;
  decltype(&MHD_destroy_response) destroyResponse = nullptr;
  decltype(&MHD_suspend_connection) suspend = nullptr;
  decltype(&MHD_resume_connection) resume = nullptr;
  decltype(&MHD_add_connection) addConnection = nullptr;
  std::string loadError;  // non-empty when the library could not be loaded
};

const MhdApi& mhd() {
  static MhdApi api;
  static std::once_flag once;
  std::call_once(once, [] {
    SharedLibrary lib("libmicrohttpd", "libmicrohttpd.so.12");
    lib.resolve("MHD_start_daemon", api.startDaemon);
    lib.resolve("MHD_stop_daemon", api.stopDaemon);
    lib.resolve("MHD_get_connection_info", api.connectionInfo);
    lib.resolve("MHD_get_connection_values", api.connectionValues);
    lib.resolve("MHD_get_connection_values_n", api.connectionValuesN);
    lib.resolve("MHD_lookup_connection_value", api.lookupValue);
    lib.resolve("MHD_create_response_from_buffer_with_free_callback_cls", api.newResponse);
    lib.resolve("MHD_add_response_header", api.addHeader);
    lib.resolve("MHD_queue_response", api.queueResponse);
    lib.resolve("MHD_destroy_response", api.destroyResponse);
    lib.resolve("MHD_suspend_connection", api.suspend);
    lib.resolve("MHD_resume_connection", api.resume);
    lib.resolve("MHD_add_connection", api.addConnection);
    api.loadError = lib.error();
  });
  return api;
}

std::string hostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

// "bind: Address already in use" -> "bind: address already in use".
std::string syscallError(const char* call, int err) { return std::string(call) + ": " + osErrorText(err); }

// The peer's address without its port, as the per-address cap counts it; IPv4 peers of a
// dual-stack socket appear as IPv4.
std::string clientAddress(const sockaddr* addr) {
  char ip[INET6_ADDRSTRLEN] = "";
  if (addr == nullptr) return "";
  if (addr->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, ip, sizeof ip);
  } else if (addr->sa_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(addr);
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], ip, sizeof ip);
    } else {
      inet_ntop(AF_INET6, &a->sin6_addr, ip, sizeof ip);
    }
  }
  return ip;
}

// The peer as "ip:port" or "[ip6]:port".
std::string peerText(const sockaddr* addr) {
  if (addr == nullptr) return "";
  int port = 0;
  if (addr->sa_family == AF_INET) port = ntohs(reinterpret_cast<const sockaddr_in*>(addr)->sin_port);
  if (addr->sa_family == AF_INET6) port = ntohs(reinterpret_cast<const sockaddr_in6*>(addr)->sin6_port);
  return hostPort(clientAddress(addr), port);
}

// The refusals this server makes itself, answered as "<status> <reason>".
ServerResponse refusal(int status) {
  const char* reason = "";
  switch (status) {
    case 400:
      reason = "Bad Request";
      break;
    case 408:
      reason = "Request Timeout";
      break;
    case 413:
      reason = "Content Too Large";
      break;
    case 414:
      reason = "URI Too Long";
      break;
    case 431:
      reason = "Request Header Fields Too Large";
      break;
    case 500:
      reason = "Internal Server Error";
      break;
    case 501:
      reason = "Not Implemented";
      break;
    case 503:
      reason = "Service Unavailable";
      break;
  }
  ServerResponse res;
  res.status = status;
  res.body = std::to_string(status) + " " + reason;
  return res;
}

// A refusal written straight to a socket, for answers the library is not asked to send.
std::string rawRefusal(int status) {
  ServerResponse res = refusal(status);
  return "HTTP/1.1 " + res.body +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(res.body.size()) +
         "\r\nConnection: close\r\n\r\n" + res.body;
}

// The status of an error answer the library sends itself, from the line it logs as it does
// ("Error processing request (HTTP response code is 431 (...)). Closing connection"); 0 for
// other lines.
int libraryAnswerStatus(const std::string& text) {
  static const std::string kMark = "HTTP response code is ";
  size_t at = text.find(kMark);
  if (at == std::string::npos) return 0;
  int status = 0;
  for (at += kMark.size(); at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])) != 0; ++at) {
    status = status * 10 + (text[at] - '0');
    if (status > 999) return 0;
  }
  return status >= 100 ? status : 0;
}

// Set on a polling thread when the server answered a head the library was refusing, so that
// the library's following line about its own answer is not told a second time.
thread_local bool refusedForTheLibrary = false;

bool statusHasBody(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Warnings about refused clients, at most one line each 10 s: a flood of hostile
// connections must not become a flood of log lines.
class WarningLog {
 public:
  void write(const std::string& line) {
    size_t leftOut;
    {
      std::lock_guard<std::mutex> lock(mu_);
      Clock::time_point now = Clock::now();
      if (now < quietUntil_) {
        ++leftOut_;
        return;
      }
      quietUntil_ = now + std::chrono::seconds(10);
      leftOut = leftOut_;
      leftOut_ = 0;
    }
    if (leftOut == 0) {
      logLine(line);
    } else {
      logLine(line + " (and " + std::to_string(leftOut) + " more server warnings left out before it)");
    }
  }

 private:
  std::mutex mu_;  // guards the two fields below
  Clock::time_point quietUntil_{};
  size_t leftOut_ = 0;
};

struct Route {
  std::string path;
  Handler handler;
  RouteOptions options;
};

// Where a connection stands, for the deadline watch. kWaiting, kHead and kBody have a
// deadline; whoever moves a connection out of them first (the polling thread onward, the
// watch to kExpired) owns what happens next.
enum Phase : int {
  kWaiting,    // between requests, or nothing read yet
  kHead,       // the request line arrived, header fields still coming
  kBody,       // the head is complete, the body is coming
  kAnswering,  // a handler runs or the answer is being sent: the idle time-out applies
  kExpired,    // the watch answered 408 and shut the socket down
};

// One connection, made when the library accepts it and deleted when the library closes it.
struct Conn {
  int fd = -1;
  MHD_Connection* library = nullptr;
  std::atomic<std::thread::id> pollingThread{};  // the one that reads its requests, once one began
  std::string remote;
  std::string client;  // the peer's address without its port: what the per-address cap counts
  std::atomic<int> phase{kWaiting};
  std::atomic<int64_t> deadline{0};  // steady-clock nanoseconds
  std::atomic<bool> answeredOne{false};

  // The request being read: the polling thread's, and a worker's while the connection is
  // suspended.
  enum class Stage { kHead, kBody, kSuspended } stage = Stage::kHead;
  std::string rawTarget;
  std::shared_ptr<const Route> route;  // null: no such path (404 once the body is read)
  // The same route for the deadline watch, which may answer 408 while the request is read;
  // a route lives as long as the server (allRoutes_).
  std::atomic<const Route*> routeSeen{nullptr};
  size_t maxBody = 0;
  size_t reserved = 0;  // bytes of the body budget held for this request
  std::string body;
  bool counted = false;   // counted in the requests in flight until it completes
  ServerResponse answer;  // written by the worker before answerReady
  std::atomic<bool> answerReady{false};
};

constexpr size_t kDefaultMaxBody = RouteOptions().maxBody;
constexpr size_t kMaxRequestTarget = 8u << 10;  // longer: 414
constexpr size_t kMaxQueryParameters = 256;     // more: 414

// Whether name is an HTTP token (the characters a header field's name may have).
bool isToken(std::string_view name) {
  if (name.empty()) return false;
  for (char ch : name) {
    if (std::isalnum(static_cast<unsigned char>(ch)) == 0 && std::strchr("!#$%&'*+-.^_`|~", ch) == nullptr) {
      return false;
    }
  }
  return true;
}

class MhdServer : public HttpServer {
 public:
  explicit MhdServer(const ServerOptions& options)
      : opts_(options),
        pool_(PoolLimits{2, options.workers, options.queuedRequests, std::chrono::milliseconds(30000)}) {}

  // Whoever runs serve() must have seen it return before the server is destroyed; this
  // waits for that.
  ~MhdServer() override {
    stop(0);
    {
      std::unique_lock<std::mutex> lock(stateMu_);
      stateCv_.wait(lock, [this] { return !serving_; });
    }
    if (listenFd_ >= 0) close(listenFd_);
    pool_.shutdown();
  }

  void handle(const std::string& path, Handler h, RouteOptions options) override {
    auto route = std::make_shared<const Route>(Route{path, std::move(h), options});
    std::unique_lock<std::shared_mutex> lock(routesMu_);
    allRoutes_.push_back(route);
    routes_[path] = std::move(route);
  }

  void checkHeads(HeadCheck check) override {
    std::unique_lock<std::shared_mutex> lock(routesMu_);
    headCheck_ = std::make_shared<const HeadCheck>(std::move(check));
  }

  void observeAnswers(AnswerObserver observe) override { observer_ = std::move(observe); }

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
      // Non-blocking: the accept thread takes every waiting connection, then polls again.
      int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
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
        closeListener();
        finished_ = true;
        return Error();
      }
      serving_ = true;
    }
    Error err = run();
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
    stopRequested_ = true;
    stateCv_.notify_all();
    if (!serving_) return;
    stateCv_.wait_for(lock, std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0), [this] { return finished_; });
  }

 private:
  // Starts the library on the bound socket, serves until a stop, and winds down: new
  // connections refused, requests in flight answered, then every connection closed.
  Error run() {
    const MhdApi& api = mhd();
    try {
      watch_ = std::thread([this] { watchDeadlines(); });
    } catch (const std::system_error& e) {
      closeListener();
      return Error::make("starting the HTTP server: starting its deadline thread: " + std::string(e.code().message()));
    }
    // Connections are accepted here, not by the library: its polling threads each watch the
    // listening socket and the first one awake takes a whole burst of connections, so that
    // under load one thread served every connection while the others idled. Handed over with
    // MHD_add_connection, connections are spread over the polling threads. The caps (in all
    // and per address) are ours, applied before the hand-over: the library's own limit path
    // for added connections can leave one of its locks held and wedge every polling thread,
    // so its limits are set where ours keep it from ever reaching them.
    if (::pipe2(acceptStop_, O_CLOEXEC) != 0) {
      int e = errno;
      stopWatch();
      closeListener();
      return Error::make("starting the HTTP server: " + syscallError("pipe", e));
    }
    unsigned flags = MHD_USE_EPOLL_INTERNAL_THREAD | MHD_USE_NO_LISTEN_SOCKET | MHD_USE_ITC | MHD_ALLOW_SUSPEND_RESUME |
                     MHD_USE_ERROR_LOG;
    startThread_ = std::this_thread::get_id();
    MHD_Daemon* daemon = api.startDaemon(
        flags, 0, &MhdServer::onAcceptCb, this, &MhdServer::onAccessCb, this, MHD_OPTION_EXTERNAL_LOGGER,
        &MhdServer::onLibraryMessage, this, MHD_OPTION_THREAD_POOL_SIZE,
        static_cast<unsigned>(opts_.pollingThreads > 1 ? opts_.pollingThreads : 0), MHD_OPTION_CONNECTION_LIMIT,
        libraryConnectionLimit(), MHD_OPTION_PER_IP_CONNECTION_LIMIT, libraryPerAddressLimit(),
        // Room for the largest head allowed plus the library's records of its fields (about
        // 300 of them); heads between maxHead and this are refused by the size check, larger
        // ones, or ones of more fields, by the library (both 431). The library zeroes this
        // much at every request, so it is kept close to the head limit.
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<size_t>(opts_.maxHead + (16u << 10)),
        MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(opts_.idleTimeoutSec), MHD_OPTION_NOTIFY_CONNECTION,
        &MhdServer::onConnectionCb, this, MHD_OPTION_NOTIFY_COMPLETED, &MhdServer::onCompletedCb, this,
        MHD_OPTION_URI_LOG_CALLBACK, &MhdServer::onRequestLineCb, this, MHD_OPTION_END);
    startThread_ = std::thread::id();
    if (daemon == nullptr) {
      stopWatch();
      closeAcceptStop();
      closeListener();
      std::string why = startMessage_.empty() ? "libmicrohttpd refused to start" : startMessage_;
      return Error::make("starting the HTTP server: " + why);
    }
    try {
      acceptor_ = std::thread([this, daemon] { acceptConnections(daemon); });
    } catch (const std::system_error& e) {
      api.stopDaemon(daemon);
      stopWatch();
      closeAcceptStop();
      closeListener();
      return Error::make("starting the HTTP server: starting its accept thread: " + std::string(e.code().message()));
    }
    {
      std::unique_lock<std::mutex> lock(stateMu_);
      stateCv_.wait(lock, [this] { return stopRequested_; });
    }
    // New connections are closed as they come from here on, and answers tell their clients
    // to close. (The library's own way to stop listening races with its polling threads.)
    stopping_ = true;
    {
      std::unique_lock<std::mutex> lock(stateMu_);
      stateCv_.wait(lock, [this] { return inFlight_ == 0; });
      closed_ = true;  // no request is dispatched any more, so none stays suspended
    }
    stopAccepting();
    api.stopDaemon(daemon);
    closeListener();
    stopWatch();
    return Error();
  }

  void closeListener() {
    if (listenFd_ >= 0) close(listenFd_);
    listenFd_ = -1;
  }

  // The accept thread: takes each connection off the listening socket and gives it to the
  // library, until stopAccepting. When the process is out of descriptors or memory it
  // pauses a little rather than spin on a connection it cannot take.
  void acceptConnections(MHD_Daemon* daemon) {
    const MhdApi& api = mhd();
    bool pausing = false;  // after a refusal for want of descriptors or memory: the stop alone, 100 ms
    for (;;) {
      pollfd p[2] = {{acceptStop_[0], POLLIN, 0}, {listenFd_, POLLIN, 0}};
      if (::poll(p, pausing ? 1 : 2, pausing ? 100 : -1) < 0) {
        if (errno != EINTR) {
          warnings_.write("http server: waiting for connections: " + osErrorText(errno));
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        continue;
      }
      if (p[0].revents != 0) return;
      pausing = false;
      for (;;) {
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
          if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            warnings_.write("http server: cannot accept a connection: " + osErrorText(errno));
            pausing = true;
          }
          break;  // EAGAIN, or a connection that went away before it was taken
        }
        std::string client = clientAddress(reinterpret_cast<const sockaddr*>(&addr));
        if (stopping_ || !admit(client)) {
          ::close(fd);
          continue;
        }
        // A connection the library refuses here is closed by it and never reported, so it
        // leaves the count at once; one it takes leaves it when the library reports it closed.
        if (api.addConnection(daemon, fd, reinterpret_cast<sockaddr*>(&addr), len) != MHD_YES) release(client);
      }
    }
  }

  void stopAccepting() {
    if (acceptStop_[1] >= 0) {
      char one = 1;
      (void)!::write(acceptStop_[1], &one, 1);
    }
    if (acceptor_.joinable()) acceptor_.join();
    closeAcceptStop();
  }

  // The library's limits sit above ours, with room for connections it has reported closed
  // but not yet cleaned up (it counts those until then). It shares its limit out between its
  // polling threads and hands a connection to one of them by its descriptor's number, so
  // each thread's share must hold all of ours.
  static constexpr unsigned kLibraryRoom = 64;
  unsigned pollingThreadCount() const { return opts_.pollingThreads > 1 ? opts_.pollingThreads : 1; }
  unsigned libraryConnectionLimit() const { return pollingThreadCount() * (opts_.maxConnections + kLibraryRoom); }
  unsigned libraryPerAddressLimit() const { return opts_.maxPerAddress + pollingThreadCount() * kLibraryRoom; }

  // Counts a new connection from client; false (nothing counted) when it is over a cap. At a
  // cap, connections whose peers have gone are shut down (see closeAbandoned), at most every
  // 20 ms, so that their places free up for the next client; the accept thread never waits.
  bool admit(const std::string& client) {
    std::unique_lock<std::mutex> lock(countMu_);
    std::string overCap = capReached(client);
    if (!overCap.empty()) {
      Clock::time_point now = Clock::now();
      if (now >= nextSweep_) {
        nextSweep_ = now + std::chrono::milliseconds(20);
        lock.unlock();
        closeAbandoned();
        lock.lock();
        overCap = capReached(client);
      }
    }
    if (!overCap.empty()) {
      warnings_.write("http server: refused a connection from " + client + ": " + overCap);
      return false;
    }
    ++perAddress_[client];
    ++openConnections_;
    return true;
  }

  // Which cap a new connection from client would pass ("" when none); countMu_ held.
  std::string capReached(const std::string& client) const {
    if (openConnections_ >= opts_.maxConnections) return std::to_string(opts_.maxConnections) + " connections are open";
    auto it = perAddress_.find(client);
    if (it != perAddress_.end() && it->second >= opts_.maxPerAddress) {
      return "it has " + std::to_string(opts_.maxPerAddress) + " connections open";
    }
    return "";
  }

  void release(const std::string& client) {
    std::lock_guard<std::mutex> lock(countMu_);
    auto it = perAddress_.find(client);
    if (it == perAddress_.end()) return;
    if (--it->second == 0) perAddress_.erase(it);
    --openConnections_;
  }

  void closeAcceptStop() {
    for (int& fd : acceptStop_) {
      if (fd >= 0) close(fd);
      fd = -1;
    }
  }

  // ---- the library's callbacks (all on polling threads, but the library's messages)

  static void onLibraryMessage(void* cls, const char* fmt, va_list ap) {
    auto* self = static_cast<MhdServer*>(cls);
    char buf[512];
    vsnprintf(buf, sizeof buf, fmt, ap);
    std::string text = trimRight(buf, "\n. ");
    if (std::this_thread::get_id() == self->startThread_) {  // the reason a start failed
      self->startMessage_ = text;
      return;
    }
    // The library's own refusals of a head it cannot frame go out with their status line
    // twice: the connection is answered here instead, before the library writes a byte.
    bool refused = false;
    if (text.find("Content-Length") != std::string::npos || text.find("`Host'") != std::string::npos) {
      refused = self->refuseHeadBeingRead(400, "its head is malformed");
    }
    // The library's own error answers (a head too large for its memory, ...) are told here;
    // one the server has given in its place is told already.
    if (int status = libraryAnswerStatus(text)) {
      if (!refused && !refusedForTheLibrary) self->tell(nullptr, status);
      refusedForTheLibrary = false;
    } else if (refused) {
      refusedForTheLibrary = true;  // the library's line about its own answer follows
    }
    self->warnings_.write("http server: " + text);
  }

  static MHD_Result onAcceptCb(void* cls, const sockaddr*, socklen_t) {
    return static_cast<MhdServer*>(cls)->stopping_ ? MHD_NO : MHD_YES;
  }

  static void onConnectionCb(void* cls, MHD_Connection* c, void** socketContext, MHD_ConnectionNotificationCode code) {
    auto* self = static_cast<MhdServer*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      auto* conn = new Conn;
      conn->library = c;
      const MhdApi& api = mhd();
      if (const MHD_ConnectionInfo* info = api.connectionInfo(c, MHD_CONNECTION_INFO_CONNECTION_FD))
        conn->fd = info->connect_fd;
      if (const MHD_ConnectionInfo* info = api.connectionInfo(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS)) {
        conn->remote = peerText(info->client_addr);
        conn->client = clientAddress(info->client_addr);
      }
      *socketContext = conn;
      self->watchFrom(conn, kWaiting, self->opts_.headDeadline, true);
    } else if (*socketContext != nullptr) {
      auto* conn = static_cast<Conn*>(*socketContext);
      {
        // The library closes the socket only after this returns, so the watch, which
        // holds this lock while it writes, never writes to a reused descriptor.
        std::lock_guard<std::mutex> lock(self->watchMu_);
        self->conns_.erase(conn);
      }
      self->release(conn->client);
      delete conn;
      *socketContext = nullptr;
    }
  }

  // The request line has arrived: the request's context is its connection.
  static void* onRequestLineCb(void* cls, const char* uri, MHD_Connection* c) {
    const MHD_ConnectionInfo* info = mhd().connectionInfo(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    if (info == nullptr || info->socket_context == nullptr) return nullptr;
    auto* conn = static_cast<Conn*>(info->socket_context);
    auto* self = static_cast<MhdServer*>(cls);
    conn->pollingThread.store(std::this_thread::get_id());
    conn->stage = Conn::Stage::kHead;
    conn->rawTarget = uri;
    int expected = kWaiting;
    conn->phase.compare_exchange_strong(expected, kHead);
    // The library keeps a record of each query parameter in the connection's memory, and
    // when they do not fit it never answers: a target that long, or of that many
    // parameters, is refused here, before the library reads them.
    size_t params = 0;
    size_t q = conn->rawTarget.find('?');
    if (q != std::string::npos) params = 1 + std::count(conn->rawTarget.begin() + q, conn->rawTarget.end(), '&');
    if (conn->rawTarget.size() > kMaxRequestTarget || params > kMaxQueryParameters) {
      self->refuseOnSocket(conn, 414, "its request target is too long");
    } else if (std::strncmp(uri + conn->rawTarget.size() + 1, "HTTP/", 5) != 0) {
      // The target the library gives ends at a NUL byte: the rest of the line follows it.
      // (The library has put the line in its memory as "target\0HTTP/x.y\0".)
      self->refuseOnSocket(conn, 400, "a NUL byte in its request line");
    }
    return conn;
  }

  static MHD_Result onAccessCb(void* cls, MHD_Connection* c, const char* url, const char* method, const char*,
                               const char* upload, size_t* uploadSize, void** reqCls) {
    auto* self = static_cast<MhdServer*>(cls);
    auto* conn = static_cast<Conn*>(*reqCls);
    if (conn == nullptr) return MHD_NO;
    switch (conn->stage) {
      case Conn::Stage::kHead:
        return self->onHead(c, conn, url, method);
      case Conn::Stage::kBody:
        if (*uploadSize > 0) return self->onBodyPart(conn, upload, uploadSize);
        return self->onRequest(c, conn, url, method);
      case Conn::Stage::kSuspended:
        // Resumed by the worker that answered.
        if (!conn->answerReady.load(std::memory_order_acquire)) return MHD_YES;
        return self->answer(c, conn, conn->answer);
    }
    return MHD_NO;
  }

  static void onCompletedCb(void* cls, MHD_Connection*, void** reqCls, MHD_RequestTerminationCode code) {
    auto* self = static_cast<MhdServer*>(cls);
    auto* conn = static_cast<Conn*>(*reqCls);
    if (conn == nullptr) return;
    if (conn->counted) {
      conn->counted = false;
      std::lock_guard<std::mutex> lock(self->stateMu_);
      if (--self->inFlight_ == 0) self->stateCv_.notify_all();
    }
    self->releaseBody(conn);
    conn->routeSeen.store(nullptr);
    conn->route.reset();
    conn->answer = ServerResponse();
    conn->answerReady.store(false, std::memory_order_relaxed);
    std::string().swap(conn->body);
    if (code == MHD_REQUEST_TERMINATED_COMPLETED_OK) conn->answeredOne = true;
    self->watchFrom(conn, kWaiting, self->opts_.headDeadline, false);
  }

  // ---- one request

  // The head is complete: its size, the head check, its route and its announced body length
  // are checked before any of the body is read.
  MHD_Result onHead(MHD_Connection* c, Conn* conn, const char* url, const char* method) {
    std::shared_ptr<const HeadCheck> check;
    {
      std::shared_lock<std::shared_mutex> lock(routesMu_);
      auto it = routes_.find(url);
      conn->route = it == routes_.end() ? nullptr : it->second;
      check = headCheck_;
    }
    conn->routeSeen.store(conn->route.get());
    if (!watchFrom(conn, kBody, opts_.bodyDeadline, false)) return MHD_NO;  // already answered 408
    const MhdApi& api = mhd();
    const MHD_ConnectionInfo* size = api.connectionInfo(c, MHD_CONNECTION_INFO_REQUEST_HEADER_SIZE);
    if (size != nullptr && size->header_size > opts_.maxHead) return answer(c, conn, refusal(431));
    // A field whose name is not a token (such as "Transfer-Encoding " before its colon) or
    // whose value holds a NUL byte would be read one way here and another elsewhere.
    bool wellFormed = true;
    api.connectionValuesN(c, MHD_HEADER_KIND, &MhdServer::checkFieldCb, &wellFormed);
    if (!wellFormed) return answer(c, conn, refusal(400), true);
    if (check) {
      ServerRequest head = requestOf(c, conn, url, method);
      std::optional<ServerResponse> refused = (*check)(head);
      if (refused) return answer(c, conn, *refused, true);
    }
    conn->maxBody = conn->route ? conn->route->options.maxBody : kDefaultMaxBody;
    // A body whose length could be read two ways is refused rather than guessed at.
    Framing framing;
    api.connectionValues(c, MHD_HEADER_KIND, &MhdServer::addFramingCb, &framing);
    if (!framing.codings.empty() && !framing.lengths.empty()) return answer(c, conn, refusal(400));
    for (const std::string& coding : framing.codings) {
      if (!equalsIgnoreCase(trimSpace(coding), "chunked")) return answer(c, conn, refusal(501));
    }
    for (const std::string& length : framing.lengths) {
      if (length != framing.lengths[0]) return answer(c, conn, refusal(400));
    }
    if (!framing.lengths.empty()) {
      std::optional<int64_t> n = parseInt(framing.lengths[0]);
      if (!n || *n < 0 || static_cast<uint64_t>(*n) > conn->maxBody) return answer(c, conn, refusal(413));
      if (!reserveBody(conn, static_cast<size_t>(*n))) {
        warnings_.write("http server: refused a request from " + conn->remote + " (503): the bodies held at once " +
                        "would pass " + std::to_string(opts_.bodyBudget) + " bytes, or " +
                        std::to_string(opts_.bodyBudgetPerAddress) + " from its address");
        return answer(c, conn, refusal(503));
      }
    }
    conn->stage = Conn::Stage::kBody;
    return MHD_YES;
  }

  struct Framing {
    std::vector<std::string> lengths;  // each Content-Length value
    std::vector<std::string> codings;  // each Transfer-Encoding value
  };

  static MHD_Result checkFieldCb(void* cls, MHD_ValueKind, const char* key, size_t keySize, const char* value,
                                 size_t valueSize) {
    bool ok = key != nullptr && std::strlen(key) == keySize && isToken(std::string_view(key, keySize)) &&
              (value == nullptr || std::strlen(value) == valueSize);
    if (!ok) *static_cast<bool*>(cls) = false;
    return ok ? MHD_YES : MHD_NO;
  }

  static MHD_Result addFramingCb(void* cls, MHD_ValueKind, const char* key, const char* value) {
    auto* framing = static_cast<Framing*>(cls);
    if (equalsIgnoreCase(key, MHD_HTTP_HEADER_CONTENT_LENGTH)) framing->lengths.emplace_back(value ? value : "");
    if (equalsIgnoreCase(key, MHD_HTTP_HEADER_TRANSFER_ENCODING)) framing->codings.emplace_back(value ? value : "");
    return MHD_YES;
  }

  MHD_Result onBodyPart(Conn* conn, const char* data, size_t* size) {
    // Only a chunked body can grow past the limit here; the library allows no answer in the
    // middle of a body, so the connection is closed.
    size_t need = conn->body.size() + *size;
    if (need > conn->maxBody) {
      warnings_.write("http server: closed a connection from " + conn->remote + ": body over " +
                      std::to_string(conn->maxBody) + " bytes");
      return MHD_NO;
    }
    if (need > conn->reserved && !reserveBody(conn, need - conn->reserved)) {
      warnings_.write("http server: closed a connection from " + conn->remote + ": the bodies held at once " +
                      "would pass " + std::to_string(opts_.bodyBudget) + " bytes, or " +
                      std::to_string(opts_.bodyBudgetPerAddress) + " from its address");
      return MHD_NO;
    }
    conn->body.append(data, *size);
    *size = 0;
    return MHD_YES;
  }

  MHD_Result onRequest(MHD_Connection* c, Conn* conn, const char* url, const char* method) {
    int expected = kBody;
    if (!conn->phase.compare_exchange_strong(expected, kAnswering)) return MHD_NO;  // already answered 408
    if (!conn->route) {
      ServerResponse res;
      res.status = 404;
      res.headers.emplace_back("X-Content-Type-Options", "nosniff");
      res.body = "404 page not found\n";
      return answer(c, conn, res);
    }
    ServerRequest req = requestOf(c, conn, url, method);
    req.body = std::move(conn->body);
    std::shared_ptr<const Route> route = conn->route;
    if (route->options.inlineHandler) {
      ServerResponse res;
      runHandler(*route, req, res);
      return answer(c, conn, res);
    }
    {
      std::lock_guard<std::mutex> lock(stateMu_);
      if (closed_) return MHD_NO;
      ++inFlight_;
    }
    conn->counted = true;
    conn->stage = Conn::Stage::kSuspended;
    const MhdApi& api = mhd();
    api.suspend(c);
    Error refused = pool_.submit([this, c, conn, route, req = std::move(req)] {
      ServerResponse res;
      runHandler(*route, req, res);
      conn->answer = std::move(res);
      conn->answerReady.store(true, std::memory_order_release);
      mhd().resume(c);  // the connection may be gone once this returns
    });
    if (refused) {
      warnings_.write("http server: refused a request from " + conn->remote + " (503): " + refused.message());
      conn->answer = refusal(503);
      conn->answerReady.store(true, std::memory_order_release);
      api.resume(c);
    }
    return MHD_YES;
  }

  // The request on conn as a handler sees it, without its body.
  static ServerRequest requestOf(MHD_Connection* c, Conn* conn, const char* url, const char* method) {
    ServerRequest req;
    req.method = method;
    req.path = url;
    size_t q = conn->rawTarget.find('?');
    if (q != std::string::npos) req.query = conn->rawTarget.substr(q + 1);
    mhd().connectionValues(c, MHD_HEADER_KIND, &MhdServer::addHeaderCb, &req.headers);
    req.remoteAddr = conn->remote;
    return req;
  }

  // Takes n bytes of the budget for bodies held at once, in all and from conn's address;
  // false when either would run out.
  bool reserveBody(Conn* conn, size_t n) {
    std::lock_guard<std::mutex> lock(bodyMu_);
    size_t& fromClient = bodyByAddress_[conn->client];
    if (bodyBytes_ + n > opts_.bodyBudget || fromClient + n > opts_.bodyBudgetPerAddress) {
      if (fromClient == 0) bodyByAddress_.erase(conn->client);
      return false;
    }
    bodyBytes_ += n;
    fromClient += n;
    conn->reserved += n;
    return true;
  }

  void releaseBody(Conn* conn) {
    if (conn->reserved == 0) return;
    std::lock_guard<std::mutex> lock(bodyMu_);
    bodyBytes_ -= conn->reserved;
    auto it = bodyByAddress_.find(conn->client);
    if (it != bodyByAddress_.end() && (it->second -= conn->reserved) == 0) bodyByAddress_.erase(it);
    conn->reserved = 0;
  }

  static MHD_Result addHeaderCb(void* cls, MHD_ValueKind, const char* key, const char* value) {
    static_cast<std::vector<std::pair<std::string, std::string>>*>(cls)->emplace_back(key, value ? value : "");
    return MHD_YES;
  }

  void runHandler(const Route& route, const ServerRequest& req, ServerResponse& res) {
    try {
      route.handler(req, res);
    } catch (const std::exception& e) {
      logLine("http server: handler for " + req.path + " failed: " + e.what());
      res = refusal(500);
    }
  }

  // Queues res on the connection (from the polling thread); with close, the connection is
  // closed once it is sent.
  MHD_Result answer(MHD_Connection* c, Conn* conn, const ServerResponse& res, bool close = false) {
    int phase = conn->phase.load();
    do {
      if (phase == kExpired) return MHD_NO;
    } while (!conn->phase.compare_exchange_weak(phase, kAnswering));
    const MhdApi& api = mhd();
    auto* text = new std::string(res.body);
    MHD_Response* r = api.newResponse(
        text->size(), text->data(), [](void* p) { delete static_cast<std::string*>(p); }, text);
    if (r == nullptr) {
      delete text;
      return MHD_NO;
    }
    bool typeSet = false;
    for (const auto& [name, value] : res.headers) {
      // The framing of the answer is the server's own.
      if (equalsIgnoreCase(name, "Content-Length") || equalsIgnoreCase(name, "Connection") ||
          equalsIgnoreCase(name, "Transfer-Encoding")) {
        continue;
      }
      if (equalsIgnoreCase(name, "Content-Type")) typeSet = true;
      // A line break in a value would start a header of the handler's choosing: drop it.
      std::string clean;
      for (char ch : value) {
        if (ch != '\r' && ch != '\n') clean += ch;
      }
      api.addHeader(r, name.c_str(), clean.c_str());
    }
    // An answer without a body carries no Content-Type unless the handler set one itself.
    if (statusHasBody(res.status) && !typeSet && !res.contentType.empty() && !res.body.empty()) {
      api.addHeader(r, MHD_HTTP_HEADER_CONTENT_TYPE, res.contentType.c_str());
    }
    if (close || stopping_) api.addHeader(r, MHD_HTTP_HEADER_CONNECTION, "close");
    MHD_Result queued = api.queueResponse(c, static_cast<unsigned>(res.status), r);
    api.destroyResponse(r);
    if (queued == MHD_YES) tell(conn->route.get(), res.status);
    return queued;
  }

  // Answers status on conn's socket itself and shuts it down, so that the library, which
  // has not answered this request, never writes to it; nothing (false) when the watch expired
  // it first. Only from the polling thread that reads conn.
  bool refuseOnSocket(Conn* conn, int status, const std::string& why) {
    int phase = conn->phase.load();
    do {
      if (phase == kExpired || phase == kAnswering) return false;
    } while (!conn->phase.compare_exchange_weak(phase, kExpired));
    std::string text = rawRefusal(status);
    ssize_t sent = ::send(conn->fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)sent;
    ::shutdown(conn->fd, SHUT_RDWR);
    tell(nullptr, status);  // refused before its path was read
    warnings_.write("http server: refused a request from " + conn->remote + " (" + std::to_string(status) +
                    "): " + why);
    return true;
  }

  // The connection of this polling thread whose head the library has read in full but not
  // yet handed over (it is refusing it), answered with status; false when there was none.
  bool refuseHeadBeingRead(int status, const std::string& why) {
    Conn* found = nullptr;
    {
      std::lock_guard<std::mutex> lock(watchMu_);
      for (Conn* conn : conns_) {
        // Another thread's connections are left alone: only this one may ask the library
        // about them.
        if (conn->pollingThread.load() != std::this_thread::get_id() || conn->phase.load() != kHead) continue;
        // The library tells a head's size only once the head is complete.
        const MHD_ConnectionInfo* size = mhd().connectionInfo(conn->library, MHD_CONNECTION_INFO_REQUEST_HEADER_SIZE);
        if (size != nullptr && size->header_size > 0) {
          found = conn;
          break;
        }
      }
    }
    return found != nullptr && refuseOnSocket(found, status, why);
  }

  // Tells the observer of an answer; route is null when the request named none (or its path
  // was not read yet).
  void tell(const Route* route, int status) const {
    static const std::string kNoRoute;
    if (observer_) observer_(route != nullptr ? route->path : kNoRoute, status);
  }

  // ---- deadlines

  // Moves conn into phase (from any phase but kExpired) with a deadline after now; false
  // when the watch expired it first. The watch is woken when it would sleep past the new
  // deadline.
  bool watchFrom(Conn* conn, Phase phase, std::chrono::milliseconds after, bool first) {
    int64_t deadline = nowNs() + std::chrono::duration_cast<std::chrono::nanoseconds>(after).count();
    conn->deadline.store(deadline);
    int current = conn->phase.load();
    do {
      if (current == kExpired) return false;
    } while (!conn->phase.compare_exchange_weak(current, phase));
    if (first) {
      std::lock_guard<std::mutex> lock(watchMu_);
      conns_.insert(conn);
      if (deadline < watchNext_.load()) watchCv_.notify_one();
    } else if (deadline < watchNext_.load()) {
      std::lock_guard<std::mutex> lock(watchMu_);
      watchCv_.notify_one();
    }
    return true;
  }

  // The watch thread: expires connections whose head or body is late, and sleeps until the
  // next deadline. While it scans, watchNext_ reads "never", so a deadline set meanwhile
  // wakes it again.
  void watchDeadlines() {
    std::vector<std::string> notes;
    std::vector<const Route*> answered;  // the routes of the requests answered 408
    std::unique_lock<std::mutex> lock(watchMu_);
    while (!watchStop_) {
      watchNext_.store(INT64_MAX);
      int64_t now = nowNs();
      int64_t next = INT64_MAX;
      for (Conn* conn : conns_) {
        int phase = conn->phase.load();
        if (phase != kWaiting && phase != kHead && phase != kBody) continue;
        int64_t deadline = conn->deadline.load();
        if (deadline > now) {
          next = std::min(next, deadline);
          continue;
        }
        if (!conn->phase.compare_exchange_strong(phase, kExpired)) continue;
        // A connection that never sent a byte of its next request is closed quietly.
        bool idle = phase == kWaiting && conn->answeredOne;
        if (!idle) {
          static const std::string k408 = rawRefusal(408);
          ssize_t sent = ::send(conn->fd, k408.data(), k408.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
          (void)sent;
          answered.push_back(phase == kBody ? conn->routeSeen.load() : nullptr);
          notes.push_back("http server: closed a connection from " + conn->remote + " (408): its request " +
                          (phase == kBody ? "body" : "head") + " was not complete in time");
        }
        ::shutdown(conn->fd, SHUT_RDWR);
      }
      watchNext_.store(next);
      if (!notes.empty()) {
        lock.unlock();
        for (const Route* route : answered) tell(route, 408);
        answered.clear();
        for (const std::string& note : notes) warnings_.write(note);
        notes.clear();
        lock.lock();
        continue;  // connections may have changed while the lock was free
      }
      if (watchStop_) break;
      if (next == INT64_MAX) {
        watchCv_.wait(lock);
      } else {
        watchCv_.wait_until(lock, Clock::time_point(std::chrono::nanoseconds(next)));
      }
    }
  }

  // Shuts down connections waiting for a request whose peers have closed without sending
  // anything. The library misses some of these closes (idle connections it was handed stay
  // open until their deadline), which at a cap would keep new clients out for that long; a
  // shutdown of our own is an event it does see. Nothing is lost: only connections with no
  // unread byte are touched. Holds watchMu_, so no descriptor is closed under it.
  void closeAbandoned() {
    std::lock_guard<std::mutex> lock(watchMu_);
    std::vector<pollfd> waiting;
    waiting.reserve(conns_.size());
    for (Conn* conn : conns_) {
      if (conn->phase.load() == kWaiting) waiting.push_back({conn->fd, POLLRDHUP, 0});
    }
    if (waiting.empty() || ::poll(waiting.data(), waiting.size(), 0) <= 0) return;
    for (const pollfd& p : waiting) {
      if ((p.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0) continue;
      char byte;
      if (::recv(p.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0) ::shutdown(p.fd, SHUT_RDWR);
    }
  }

  void stopWatch() {
    {
      std::lock_guard<std::mutex> lock(watchMu_);
      watchStop_ = true;
    }
    watchCv_.notify_all();
    if (watch_.joinable()) watch_.join();
  }

  const ServerOptions opts_;
  int listenFd_ = -1;
  TaskPool pool_;
  WarningLog warnings_;
  std::atomic<std::thread::id> startThread_{};  // the thread starting the library, while it does
  std::string startMessage_;                    // the library's last message while it started (that thread's)
  std::atomic<bool> stopping_{false};

  std::mutex bodyMu_;     // guards the two below
  size_t bodyBytes_ = 0;  // bytes of bodies reserved by the requests being read or handled
  std::unordered_map<std::string, size_t> bodyByAddress_;  // the same, by client address

  std::shared_mutex routesMu_;  // guards routes_ (written while setting up, read per request)
  std::unordered_map<std::string, std::shared_ptr<const Route>> routes_;
  std::shared_ptr<const HeadCheck> headCheck_;           // none: every head goes on
  std::vector<std::shared_ptr<const Route>> allRoutes_;  // every route ever set, replaced ones too
  AnswerObserver observer_;                              // set before serve(), read only after

  std::mutex stateMu_;  // guards the serving state below
  std::condition_variable stateCv_;
  bool serving_ = false;
  bool finished_ = false;
  bool stopRequested_ = false;
  bool closed_ = false;
  size_t inFlight_ = 0;  // requests handed to the pool and not yet completed

  std::mutex countMu_;             // guards the counts below: the accept thread adds, polling threads take away
  Clock::time_point nextSweep_{};  // the accept thread's: closeAbandoned runs at most this often
  unsigned openConnections_ = 0;
  std::unordered_map<std::string, unsigned> perAddress_;  // open connections by client address

  std::thread acceptor_;
  int acceptStop_[2] = {-1, -1};  // written once to end the accept thread

  std::thread watch_;
  std::mutex watchMu_;  // guards conns_ and watchStop_; held while the watch writes to a socket
  std::condition_variable watchCv_;
  std::unordered_set<Conn*> conns_;
  std::atomic<int64_t> watchNext_{INT64_MAX};
  bool watchStop_ = false;
};

}  // namespace

Result<std::shared_ptr<HttpServer>> newHttpServer(const ServerOptions& options) {
  const MhdApi& api = mhd();
  if (!api.loadError.empty()) return Error::make("starting the HTTP server: " + api.loadError);
  return std::shared_ptr<HttpServer>(std::make_shared<MhdServer>(options));
}

}  // namespace kolta::net
