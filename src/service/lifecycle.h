// The life of a long-running service (the dispatcher, a wakeup listener), one way for both:
// bound before it registers with the relay (a taken port leaves nothing registered), the
// registration re-sent every 12 hours, and on SIGINT, SIGTERM or SIGHUP: serving stops
// first, then the registration is withdrawn. Relay calls run as children (service/relay.h).
#pragma once

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "net/http_server.h"
#include "service/relay.h"

namespace kolta::service {

// A port flag's value must be 1 to 65535.
Error checkPort(const std::string& flag, int port);
// A service's own port flag may also be 0: the system picks a free port, and the service
// names it in its ready line.
Error checkServicePort(const std::string& flag, int port);

// Binds all local addresses at port: the dual-stack wildcard, or IPv4 alone where IPv6 is off.
Error bindAllAddresses(net::HttpServer& server, int port);

// The server a service answers on, bound before the service starts anything else: a taken
// port fails here, before the relay hears of the service, and port 0 becomes the port the
// system picked.
struct BoundServer {
  std::shared_ptr<net::HttpServer> server;
  int port = 0;  // the port bound
};
Result<BoundServer> bindServer(int port);

// url with port in place of a port 0 in its authority ("http://h:0/wakeup"), so that a URL
// given beside --port 0 names the port the service took; any other url is kept as it is.
std::string withBoundPort(const std::string& url, int port);

// Re-sends a registration every interval until cancelled, reporting each outcome.
void refreshLoop(const CancelSignal& cancel, std::chrono::milliseconds interval, const std::function<Error()>& send,
                 const std::function<void(const Error&)>& report);

class Lifecycle {
 public:
  struct Options {
    std::vector<std::string> helperCommand;  // the command whose --relay-call mode calls the relay
    std::string relay;                       // relay base URL; "" for a service that registers nowhere
    AgentRegistration registration;          // its URL already carries the service key, if any
    std::string key;                         // the service key: masked in relay errors
    std::chrono::milliseconds refreshEvery = std::chrono::hours(12);
    long stopWaitMs = 5000;  // how long requests in flight may take once serving stops
    // Log lines written in batches while serving (startLogBatching): for a service that logs
    // a line per request. All are written before serve returns.
    bool batchLogLines = false;
    // How the service words its steps; each may be empty.
    std::function<void()> shuttingDown;              // on the signal, before serving stops
    std::function<void(const Error&)> refreshed;     // err: the re-registration failed
    std::function<void(const Error&)> deregistered;  // err: the withdrawal failed
  };

  explicit Lifecycle(Options options);
  ~Lifecycle();  // ends the refresh and the signal watcher
  Lifecycle(const Lifecycle&) = delete;
  Lifecycle& operator=(const Lifecycle&) = delete;

  // Blocks SIGINT, SIGTERM and SIGHUP in this thread (and so in every thread it starts
  // later) and takes them on a watcher thread. Until registered, a signal ends the process
  // as it would by default. Call before any other thread starts.
  Error watchSignals();

  // The first registration. Once it succeeded, a signal stops the service in order.
  Error registerWithRelay();

  void startRefresh();

  // Serves on the bound server until a signal (or a failure of serving), then stops serving,
  // withdraws the registration and returns: success after a signal, else serving's failure.
  Error serve(const std::shared_ptr<net::HttpServer>& server);

 private:
  Error call(const std::string& method) const;
  void watch();
  void onSignal();
  void stopRefresh();

  const Options options_;
  // The signal watcher.
  sigset_t signals_{};
  sigset_t oldMask_{};
  int signalFd_ = -1;
  int quitPipe_[2] = {-1, -1};
  std::thread watcher_;
  // The refresh task.
  CancelSignal refreshStop_;
  std::thread refresher_;
  // The end of serving, shared with the watcher and the serving thread.
  struct Ending {
    std::mutex mu;  // guards everything below
    std::condition_variable cv;
    bool armed = false;     // registered: a signal stops in order
    bool stopping = false;  // a signal came
    bool served = false;    // serve() returned
    Error serveErr;
  };
  std::shared_ptr<Ending> ending_ = std::make_shared<Ending>();
};

// What a service is, for the one start-up both run (runService).
struct ServiceSpec {
  Lifecycle::Options life;  // the relay, the registration, the service key and the step lines
  BoundServer bound;        // from bindServer: the lines and the registration name its port
  // A line in the service's own log (its prefix added).
  std::function<void(const std::string&)> log;
  // Starts what the service runs beside serving; called once signals are taken, so every
  // thread it starts leaves them to the watcher. May be empty.
  std::function<void()> started;
  std::function<void(net::HttpServer&)> routes;  // the service's routes, behind the key
  // Routes that prove their callers on their own (a signed webhook): the key is not asked.
  std::vector<std::string> keyFreeRoutes;
  std::string registeredLine;        // logged once the relay has the registration
  std::function<void()> registered;  // starts what needs the registration; may be empty
  std::string noKeyWarning;          // logged when no service key is set
  std::string readyLine;             // logged when serving starts
  // Runs once, however runService returns: ends what `started` and `registered` began.
  std::function<void()> cleanup;
};

// The one start-up of a service, on the server bindServer bound: signals taken, `started`,
// the key guard put in front of the service's routes, registered, the refresh started,
// `registered`, the ready line, and serving until a signal; then serving stops, the
// registration is withdrawn and `cleanup` runs.
Error runService(ServiceSpec definition);

}  // namespace kolta::service
