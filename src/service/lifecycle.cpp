#include "service/lifecycle.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/file.h"
#include "base/format.h"
#include "base/log.h"
#include "service/service_key.h"

namespace kolta::service {

Error checkPort(const std::string& flag, int port) {
  if (port >= 1 && port <= 65535) return Error();
  return errorf(strf("invalid --%s %d: a port is a number from 1 to 65535", flag.c_str(), port));
}

Error checkServicePort(const std::string& flag, int port) {
  if (port >= 0 && port <= 65535) return Error();
  return errorf(
      strf("invalid --%s %d: a port is a number from 1 to 65535, or 0 for one the system picks", flag.c_str(), port));
}

Error bindAllAddresses(net::HttpServer& server, int port) {
  Error err = server.bind("::", port);
  if (err) err = server.bind("0.0.0.0", port);
  return err;
}

Result<BoundServer> bindServer(int port) {
  auto created = net::newHttpServer();
  if (!created.ok()) return created.err;
  if (Error err = bindAllAddresses(*created.value, port)) return err;
  return BoundServer{created.value, created.value->boundPort()};
}

std::string withBoundPort(const std::string& url, int port) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const size_t start = scheme + 3;
  const size_t end = std::min(url.find_first_of("/?#", start), url.size());
  // The port follows the last colon of the authority, past an IPv6 address's bracket.
  const size_t colon = url.rfind(':', end - 1);
  if (colon == std::string::npos || colon < start || url.find(']', colon) < end) return url;
  if (url.compare(colon + 1, end - colon - 1, "0") != 0) return url;
  return url.substr(0, colon + 1) + std::to_string(port) + url.substr(end);
}

void refreshLoop(const CancelSignal& cancel, std::chrono::milliseconds interval, const std::function<Error()>& send,
                 const std::function<void(const Error&)>& report) {
  while (!cancel.waitFor(interval)) {
    Error err = send();
    if (report) report(err);
  }
}

Lifecycle::Lifecycle(Options options) : options_(std::move(options)) {}

Lifecycle::~Lifecycle() {
  stopRefresh();
  if (watcher_.joinable()) {
    char c = 'q';
    ssize_t ignored = ::write(quitPipe_[1], &c, 1);
    (void)ignored;
    watcher_.join();
  }
  if (signalFd_ >= 0) {
    // Signals that came after the stop have done their work: drop them, then unblock.
    struct timespec zero = {0, 0};
    while (sigtimedwait(&signals_, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
  }
  for (int fd : {signalFd_, quitPipe_[0], quitPipe_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

Error Lifecycle::watchSignals() {
  sigemptyset(&signals_);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&signals_, sig);
  pthread_sigmask(SIG_BLOCK, &signals_, &oldMask_);
  signalFd_ = ::signalfd(-1, &signals_, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signalFd_ < 0 || ::pipe2(quitPipe_, O_CLOEXEC) != 0) {
    Error err = errorf(strf("watching signals: %s", osErrorText(errno).c_str()));
    pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
    return err;
  }
  try {
    watcher_ = std::thread([this] { watch(); });
  } catch (const std::system_error& e) {
    pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
    return errorf(std::string("watching signals: ") + e.what());
  }
  return Error();
}

void Lifecycle::watch() {
  for (;;) {
    struct pollfd p[2] = {{signalFd_, POLLIN, 0}, {quitPipe_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents != 0) return;
    struct signalfd_siginfo info;
    if (::read(signalFd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
    bool armed;
    {
      std::lock_guard<std::mutex> lock(ending_->mu);
      armed = ending_->armed;
    }
    if (!armed) {
      // Nothing registered yet: the signal's default effect, the process ends.
      int sig = static_cast<int>(info.ssi_signo);
      ::signal(sig, SIG_DFL);
      sigset_t one;
      sigemptyset(&one);
      sigaddset(&one, sig);
      pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
      ::raise(sig);
      return;
    }
    // Later signals stay blocked and pending: they have no further effect.
    onSignal();
    return;
  }
}

void Lifecycle::onSignal() {
  // Said (and the service's loops told) before serve() goes on to stop serving.
  if (options_.shuttingDown) options_.shuttingDown();
  {
    std::lock_guard<std::mutex> lock(ending_->mu);
    ending_->stopping = true;
  }
  ending_->cv.notify_all();
}

Error Lifecycle::call(const std::string& method) const {
  if (options_.relay.empty()) return Error();
  Error err = relayCallInChild(options_.helperCommand, method, options_.relay + "/register", options_.registration);
  // A relay may quote the registration back in its refusal.
  if (err && !options_.key.empty()) return errorf(maskKey(err.message(), options_.key));
  return err;
}

Error Lifecycle::registerWithRelay() {
  if (Error err = call("POST")) return err;
  std::lock_guard<std::mutex> lock(ending_->mu);
  ending_->armed = true;
  return Error();
}

void Lifecycle::startRefresh() {
  if (options_.relay.empty()) return;
  refresher_ = std::thread([this] {
    refreshLoop(
        refreshStop_, options_.refreshEvery, [this] { return call("POST"); }, options_.refreshed);
  });
}

void Lifecycle::stopRefresh() {
  // A re-registration in flight ends before the withdrawal, so it cannot undo it.
  refreshStop_.cancel();
  if (refresher_.joinable()) refresher_.join();
}

Error Lifecycle::serve(const std::shared_ptr<net::HttpServer>& server) {
  std::shared_ptr<Ending> ending = ending_;
  struct Batching {
    bool on;
    explicit Batching(bool wanted) : on(wanted) {
      if (on) startLogBatching();
    }
    ~Batching() {
      if (on) stopLogBatching();
    }
  } batching(options_.batchLogLines);
  // Serving runs on a thread of its own, so that once it is stopped the withdrawal goes
  // ahead even if a request in flight outlasts stopWaitMs.
  try {
    std::thread([ending, server] {
      Error err = server->serve();
      {
        std::lock_guard<std::mutex> lock(ending->mu);
        ending->served = true;
        ending->serveErr = err;
      }
      ending->cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    std::lock_guard<std::mutex> lock(ending->mu);
    ending->served = true;
    ending->serveErr = errorf(std::string("serving: ") + e.what());
  }
  bool stopping;
  {
    std::unique_lock<std::mutex> lock(ending->mu);
    ending->cv.wait(lock, [&] { return ending->stopping || ending->served; });
    stopping = ending->stopping;
  }
  Error result;
  if (stopping) {
    // No new connection from here on; requests in flight get until the deadline. serve()
    // returning is what shows that the port no longer accepts.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options_.stopWaitMs);
    server->stop(options_.stopWaitMs);
    std::unique_lock<std::mutex> lock(ending->mu);
    ending->cv.wait_until(lock, deadline, [&] { return ending->served; });
  } else {
    std::lock_guard<std::mutex> lock(ending->mu);
    result = ending->serveErr;
  }
  stopRefresh();
  Error err = call("DELETE");
  if (options_.deregistered) options_.deregistered(err);
  return result;
}

Error runService(ServiceSpec definition) {
  const std::string key = definition.life.key;
  Lifecycle lifecycle(std::move(definition.life));
  // Declared after the lifecycle, so it runs first: the signal watcher still holds the
  // signals while what the service started winds down.
  struct Cleanup {
    std::function<void()> run;
    ~Cleanup() {
      if (run) run();
    }
  } cleanup{std::move(definition.cleanup)};
  if (!definition.bound.server) return errorf("serving: the server was not bound");
  // Before the service's first thread, so that every thread leaves the signals to the watcher.
  if (Error err = lifecycle.watchSignals()) return err;
  if (definition.started) definition.started();

  std::shared_ptr<net::HttpServer> server =
      guardWithKey(definition.bound.server, key, definition.log, definition.keyFreeRoutes);
  if (definition.routes) definition.routes(*server);
  if (Error err = lifecycle.registerWithRelay()) return wrap("registering with relay", err);
  if (!definition.registeredLine.empty()) definition.log(definition.registeredLine);
  lifecycle.startRefresh();
  if (definition.registered) definition.registered();
  if (key.empty() && !definition.noKeyWarning.empty()) definition.log(definition.noKeyWarning);
  definition.log(definition.readyLine);
  return lifecycle.serve(server);
}

}  // namespace kolta::service
