// Pieces of the HTTP server shared between its files; what uses the server includes
// net/http_server.h only. The server is libmicrohttpd in its epoll mode: the library owns the
// connections and reads every request; handlers run on a bounded TaskPool while their
// connection is suspended, so a slow handler never holds a polling thread. Where each part
// of its behaviour lives:
//   http_server.cpp           the server's life: routes, serve, stop, starting the library
//   http_server_library.cpp   loading libmicrohttpd, and what its own log lines tell
//   http_server_accept.cpp    the listening socket, kolta's accept thread, connection caps
//                             (in all and per address), the close sweep and a connection
//                             giving way at the cap
//   http_server_deadlines.cpp the head and body deadlines (the watch thread), and refusals
//                             written straight to a socket
//   http_server_head.cpp      checks on a request before its body is read: request line,
//                             head size, field names, the head hook, framing, body budget
//   http_server_requests.cpp  one request: its body, its route's handler, the answer and
//                             its observer
#pragma once

#include <microhttpd.h>  // types and constants only: the library is loaded with dlopen
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "net/http_server.h"
#include "net/task_pool.h"

namespace kolta::net::server_detail {

using Clock = std::chrono::steady_clock;

inline int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// The libmicrohttpd entry points, resolved when the first server is made.
struct MhdApi {
  decltype(&MHD_start_daemon) startDaemon = nullptr;
  decltype(&MHD_stop_daemon) stopDaemon = nullptr;
  decltype(&MHD_get_connection_info) connectionInfo = nullptr;
  decltype(&MHD_get_connection_values) connectionValues = nullptr;
  decltype(&MHD_get_connection_values_n) connectionValuesN = nullptr;
  decltype(&MHD_create_response_from_buffer_with_free_callback_cls) newResponse = nullptr;
  decltype(&MHD_add_response_header) addHeader = nullptr;
  decltype(&MHD_queue_response) queueResponse = nullptr;
  decltype(&MHD_destroy_response) destroyResponse = nullptr;
  decltype(&MHD_suspend_connection) suspend = nullptr;
  decltype(&MHD_resume_connection) resume = nullptr;
  decltype(&MHD_add_connection) addConnection = nullptr;
  std::string loadError;  // non-empty when the library could not be loaded
};

// The library, loaded at the first call (http_server_library.cpp).
const MhdApi& mhd();

// "bind: Address already in use" -> "bind: address already in use" (http_server_accept.cpp).
std::string syscallError(const char* call, int err);

// The refusals this server makes itself, answered as "<status> <reason>"
// (http_server_requests.cpp).
ServerResponse refusal(int status);

// The same refusal as the bytes of a whole answer, for writing straight to a socket
// (http_server_deadlines.cpp).
std::string rawRefusal(int status);

// Warnings about refused clients, at most one line each 10 s: a flood of hostile
// connections must not become a flood of log lines (http_server.cpp).
class WarningLog {
 public:
  void write(const std::string& line);

 private:
  std::mutex mu_;  // guards the two fields below
  Clock::time_point quietUntil_{};
  size_t leftOut_ = 0;
};

struct Route {
  std::string path;
  Handler handler;
  RouteOptions options;
  AnswerCount told;  // the observer's count for this route, set when serving begins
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

// What one client address holds: its open connections (guarded by countMu_) and the bytes
// of its bodies being read or handled (guarded by bodyMu_). The record lives while the
// address has a connection open, so a request reaches its address's budget without a lookup.
struct AddressUse {
  unsigned connections = 0;
  unsigned givingWay = 0;  // of those, shut down to make room and not yet closed (countMu_)
  size_t bodyBytes = 0;
};

// One connection, made when the library accepts it and deleted when the library closes it.
struct Conn {
  int fd = -1;
  MHD_Connection* library = nullptr;
  std::atomic<std::thread::id> pollingThread{};  // the one that reads its requests, once one began
  std::string remote;
  std::string client;             // the peer's address without its port: what the per-address cap counts
  AddressUse* address = nullptr;  // its record, while the connection is open
  std::atomic<int> phase{kWaiting};
  std::atomic<int64_t> deadline{0};  // steady-clock nanoseconds
  std::atomic<bool> answeredOne{false};
  bool gaveWay = false;  // shut down to make room for a new connection (guarded by watchMu_)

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

// The request on conn as a handler sees it, without its body (http_server_requests.cpp).
ServerRequest requestOf(MHD_Connection* c, const Conn* conn, const char* url, const char* method);

class MhdServer : public HttpServer {
 public:
  explicit MhdServer(const ServerOptions& options);
  ~MhdServer() override;

  void handle(const std::string& path, Handler h, RouteOptions options) override;
  void checkHeads(HeadCheck check) override;
  void observeAnswers(AnswerObserver observe) override;
  Error bind(const std::string& host, int port) override;  // http_server_accept.cpp
  int boundPort() const override { return boundPort_; }
  Error serve() override;
  void stop(long timeoutMs) override;

 private:
  // ---- the server's life (http_server.cpp)
  Error run();
  void closeListener();

  // ---- the library's messages (http_server_library.cpp)
  static void onLibraryMessage(void* cls, const char* fmt, va_list ap);

  // ---- accepting (http_server_accept.cpp)
  void acceptConnections(MHD_Daemon* daemon);
  void stopAccepting();
  void closeAcceptStop();
  unsigned pollingThreadCount() const;
  unsigned libraryConnectionLimit() const;
  unsigned libraryPerAddressLimit() const;
  bool admit(const std::string& client);
  bool addressFull(const std::string& client) const;
  std::string capReached(const std::string& client) const;
  std::string makeRoom(const std::string& client);
  AddressUse* addressOf(const std::string& client);
  void release(const std::string& client, bool gaveWay = false);
  void closeAbandoned();
  static MHD_Result onAcceptCb(void* cls, const sockaddr* addr, socklen_t len);
  static void onConnectionCb(void* cls, MHD_Connection* c, void** socketContext, MHD_ConnectionNotificationCode code);

  // ---- deadlines and refusals on the socket (http_server_deadlines.cpp)
  bool watchFrom(Conn* conn, Phase phase, std::chrono::milliseconds after, bool first);
  void watchDeadlines();
  void stopWatch();
  bool refuseOnSocket(Conn* conn, int status, const std::string& why);
  bool refuseHeadBeingRead(int status, const std::string& why);

  // ---- a request's head (http_server_head.cpp)
  static void* onRequestLineCb(void* cls, const char* uri, MHD_Connection* c);
  MHD_Result onHead(MHD_Connection* c, Conn* conn, const char* url, const char* method, const char* version);
  bool reserveBody(Conn* conn, size_t n);
  void releaseBody(Conn* conn);

  // ---- one request and its answer (http_server_requests.cpp)
  static MHD_Result onAccessCb(void* cls, MHD_Connection* c, const char* url, const char* method, const char* version,
                               const char* upload, size_t* uploadSize, void** reqCls);
  static void onCompletedCb(void* cls, MHD_Connection* c, void** reqCls, MHD_RequestTerminationCode code);
  MHD_Result onBodyPart(Conn* conn, const char* data, size_t* size);
  MHD_Result onRequest(MHD_Connection* c, Conn* conn, const char* url, const char* method);
  void runHandler(const Route& route, const ServerRequest& req, ServerResponse& res);
  MHD_Result answer(MHD_Connection* c, Conn* conn, ServerResponse res, bool close = false);
  void tell(const Route* route, int status) const;
  void resolveObserver();

  const ServerOptions opts_;
  int listenFd_ = -1;
  int boundPort_ = 0;  // the listening socket's port, kept once bound
  TaskPool pool_;
  WarningLog warnings_;
  std::atomic<std::thread::id> startThread_{};  // the thread starting the library, while it does
  std::string startMessage_;                    // the library's last message while it started (that thread's)
  std::atomic<bool> stopping_{false};

  std::mutex bodyMu_;     // guards the one below and each AddressUse's bodyBytes
  size_t bodyBytes_ = 0;  // bytes of bodies reserved by the requests being read or handled

  // Set up before serve() and read without a lock from then on.
  std::unordered_map<std::string, std::shared_ptr<const Route>> routes_;
  std::shared_ptr<const HeadCheck> headCheck_;     // none: every head goes on
  std::vector<std::shared_ptr<Route>> allRoutes_;  // every route ever set, replaced ones too
  AnswerObserver observer_;
  AnswerCount toldNoRoute_;  // the observer's count for answers without a route

  std::mutex stateMu_;  // guards the serving state below
  std::condition_variable stateCv_;
  bool serving_ = false;
  bool finished_ = false;
  bool stopRequested_ = false;
  bool closed_ = false;
  size_t inFlight_ = 0;  // requests handed to the pool and not yet completed

  // Guards the counts below: the accept thread adds, polling threads take away. Where both
  // are held, it is taken inside watchMu_, never the other way round.
  std::mutex countMu_;
  Clock::time_point nextSweep_{};  // the accept thread's: closeAbandoned runs at most this often
  unsigned openConnections_ = 0;
  unsigned givingWay_ = 0;  // of those, shut down to make room and not yet closed by the library
  std::unordered_map<std::string, AddressUse> addresses_;  // by client address, while it has connections open

  std::thread acceptor_;
  int acceptStop_[2] = {-1, -1};  // written once to end the accept thread

  std::thread watch_;
  std::mutex watchMu_;  // guards conns_ and watchStop_; held while the watch writes to a socket
  std::condition_variable watchCv_;
  std::unordered_set<Conn*> conns_;
  std::atomic<int64_t> watchNext_{INT64_MAX};
  bool watchStop_ = false;
};

}  // namespace kolta::net::server_detail
