// The HTTP server's life: its routes, serving from a start of the library to a stop, and
// the order it winds down in. The library only knows idle time-outs, so a watch thread of
// ours enforces the head and body deadlines (http_server_deadlines.cpp); connections are
// accepted by a thread of ours too (http_server_accept.cpp). The map of the other files is
// in http_server_internal.h.
#include "net/http_server.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "base/log.h"
#include "net/http_server_internal.h"

namespace kolta::net {
namespace server_detail {

void WarningLog::write(const std::string& line) {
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

MhdServer::MhdServer(const ServerOptions& options)
    : opts_(options), pool_(PoolLimits{2, options.workers, options.queuedRequests, std::chrono::milliseconds(30000)}) {}

// Whoever runs serve() must have seen it return before the server is destroyed; this waits
// for that.
MhdServer::~MhdServer() {
  stop(0);
  {
    std::unique_lock<std::mutex> lock(stateMu_);
    stateCv_.wait(lock, [this] { return !serving_; });
  }
  if (listenFd_ >= 0) close(listenFd_);
  pool_.shutdown();
}

namespace {

void requireSetUp(bool settingUp, const char* what) {
  if (!settingUp) throw std::logic_error(std::string("http server: ") + what + " set after serving began");
}

}  // namespace

void MhdServer::handle(const std::string& path, Handler h, RouteOptions options) {
  std::lock_guard<std::mutex> lock(stateMu_);
  requireSetUp(!serving_ && !finished_, "a route");
  auto route = std::make_shared<Route>(Route{path, std::move(h), options, nullptr});
  allRoutes_.push_back(route);
  routes_[path] = std::move(route);
}

void MhdServer::checkHeads(HeadCheck check) {
  std::lock_guard<std::mutex> lock(stateMu_);
  requireSetUp(!serving_ && !finished_, "a head check");
  headCheck_ = std::make_shared<const HeadCheck>(std::move(check));
}

void MhdServer::observeAnswers(AnswerObserver observe) {
  std::lock_guard<std::mutex> lock(stateMu_);
  requireSetUp(!serving_ && !finished_, "an answer observer");
  observer_ = std::move(observe);
}

// Asks the observer for each route's count, before the first request.
void MhdServer::resolveObserver() {
  if (!observer_) return;
  for (const std::shared_ptr<Route>& route : allRoutes_) route->told = observer_(route->path);
  toldNoRoute_ = observer_("");
}

Error MhdServer::serve() {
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
  resolveObserver();
  Error err = run();
  {
    std::lock_guard<std::mutex> lock(stateMu_);
    serving_ = false;
    finished_ = true;
  }
  stateCv_.notify_all();
  return err;
}

void MhdServer::stop(long timeoutMs) {
  std::unique_lock<std::mutex> lock(stateMu_);
  stopRequested_ = true;
  stateCv_.notify_all();
  if (!serving_) return;
  stateCv_.wait_for(lock, std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0), [this] { return finished_; });
}

// Starts the library on the bound socket, serves until a stop, and winds down: new
// connections refused, requests in flight answered, then every connection closed.
Error MhdServer::run() {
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

void MhdServer::closeListener() {
  if (listenFd_ >= 0) close(listenFd_);
  listenFd_ = -1;
}

}  // namespace server_detail

Result<std::shared_ptr<HttpServer>> newHttpServer(const ServerOptions& options) {
  const server_detail::MhdApi& api = server_detail::mhd();
  if (!api.loadError.empty()) return Error::make("starting the HTTP server: " + api.loadError);
  return std::shared_ptr<HttpServer>(std::make_shared<server_detail::MhdServer>(options));
}

}  // namespace kolta::net
