// `kolta agent wakeup`: start-up (scope, slot detection, log file, relay registration,
// Matrix loop), serving until SIGINT or SIGTERM, and the orderly exit that withdraws the
// registration. The HTTP API and the WAKEUP output live in wakeup_listener.cpp.
#include "agent/wakeup.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <thread>

#include "agent/relay.h"
#include "agent/wakeup_listener.h"
#include "base/cancel.h"
#include "config/defaults.h"
#include "base/file.h"
#include "base/format.h"
#include "base/strings.h"
#include "matrix/matrix_sync.h"
#include "net/http_server.h"
#include "config/credentials.h"
#include "config/slot.h"

namespace kolta {

namespace {

struct wakeupFlags {
  relayFlags relay;
  int port = 19999;
  std::string slot;
  std::string logFile;
  std::string dispatcherURL;  // accepted for compatibility; the exit sequence does not use it
  std::string events;
  std::string relayCall;  // hidden: make one relay call (POST or DELETE) and exit
};

wakeupFlags& flags() {
  static wakeupFlags f;
  return f;
}

const char* kLongHelp =
    "Starts an HTTP server that writes a WAKEUP line for each incoming notification.\n"
    "Registers with the relay on startup and deregisters on clean exit (SIGINT/SIGTERM).\n"
    "\n"
    "Inside a kolta-slot-N worktree, --slot, --port and --log-file are detected\n"
    "automatically, so the usual invocation is the one-liner:\n"
    "\n"
    "  kolta agent wakeup --all\n"
    "\n"
    "Output goes to /tmp/wakeup-<slot>.log by default. Follow it from the session with:\n"
    "\n"
    "  Monitor: tail -n 0 -f /tmp/wakeup-<slot>.log | grep --line-buffered .\n"
    "\n"
    "--events restricts which event types produce WAKEUP output; all events are still\n"
    "queued in /pending, so session recovery is unaffected. To change the filter, restart\n"
    "Monitor with a different grep; the listener and its relay registration keep running.\n"
    "\n"
    "Examples:\n"
    "  kolta agent wakeup --all\n"
    "  kolta agent wakeup --all --dispatcher-url http://127.0.0.1:18081\n"
    "  kolta agent wakeup --issue 144\n"
    "  kolta agent wakeup --branch feat/my-feature\n"
    "  kolta agent wakeup --all --events dispatch,action_run";

// Progress lines go to standard error, one write each.
void say(const std::string& line) { writeFd(2, line + "\n"); }

// SIGINT and SIGTERM are taken by one thread with sigwait, so shutdown runs as ordinary
// code. Every other thread has them blocked from birth: before the signal thread exists
// the main thread alone takes them, with their default effect of ending the process.
sigset_t shutdownSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

template <class F>
void startHelperThread(F fn) {
  sigset_t set = shutdownSignals(), old;
  pthread_sigmask(SIG_BLOCK, &set, &old);
  std::thread(std::move(fn)).detach();
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// Everything the helper threads share with the command; threads hold it by shared_ptr, so
// a thread still running when the command returns never sees it destroyed.
struct wakeupRun {
  std::string relay;     // relay base URL
  std::string repo;
  int64_t issue = 0;
  std::string branch;
  std::string wakeupURL;
  std::shared_ptr<wakeupListener> listener = std::make_shared<wakeupListener>();
  std::shared_ptr<net::HttpServer> server;
  CancelSignal ctx;          // cancelled at shutdown; ends the Matrix loop
  CancelSignal renewalStop;  // ends the renewal task once the registration is withdrawn

  // The end of serving: a stop was requested, or serve() returned on its own.
  std::mutex endMu;
  std::condition_variable endCv;
  bool stopping = false;
  bool served = false;
  Error serveErr;

  void requestStop() {
    { std::lock_guard<std::mutex> lock(endMu); stopping = true; }
    endCv.notify_all();
  }
  void servingEnded(Error err) {
    { std::lock_guard<std::mutex> lock(endMu); served = true; serveErr = std::move(err); }
    endCv.notify_all();
  }
};

// One relay call with the listener's registration, made by a child (see relayCallInChild).
Error relayCallInChild(const wakeupRun& run, const char* method) {
  return ::kolta::relayCallInChild(std::vector<std::string>{"agent", "wakeup", "--relay-call", method, "--relay", run.relay, "--repo", run.repo,
                           "--issue", std::to_string(run.issue), "--branch", run.branch, "--url", run.wakeupURL});
}

void startRenewal(const std::shared_ptr<wakeupRun>& run) {
  startHelperThread([run] {
    while (!run->renewalStop.waitFor(std::chrono::hours(12))) {
      Error err = relayCallInChild(*run, "POST");
      say(err ? "warning: relay re-register failed: " + err.message() : "relay registration refreshed");
    }
  });
}

// Matrix for the slot's own account, when the credentials file holds a token for it.
void startMatrix(const std::shared_ptr<wakeupRun>& run, const std::string& slot) {
  Result<std::map<std::string, slotCredentials>> all = loadAllCredentials();
  if (!all.ok()) return;
  auto entry = all.value.find(slot);
  if (entry == all.value.end() || entry->second.MatrixToken.empty()) return;

  auto client = std::make_shared<matrixSyncClient>();
  client->homeserver = trimRight(defaultMatrixHomeserver(), "/");
  client->token = entry->second.MatrixToken;
  auto syncer = std::make_shared<matrixSyncer>();
  syncer->client = client;
  syncer->mxid = entry->second.MatrixMXID;
  syncer->watchAll = false;
  std::weak_ptr<wakeupListener> listener = run->listener;
  syncer->onMessage = [listener](const std::string& room, const std::string& sender, const std::string& body) {
    if (auto l = listener.lock()) l->onMatrixMessage(room, sender, body);
  };
  syncer->logf = [](const std::string& line) { say(line); };
  run->listener->syncer = syncer;

  startHelperThread([run, syncer] {
    if (Error err = syncer->Run(run->ctx)) say("matrix sync exited: " + err.message());
  });
  say("matrix sync started as " + entry->second.MatrixMXID);
}

// Called at the point where the signals stop ending the process: from now on they are
// blocked in the calling (main) thread and in every thread it starts, and taken here.
void startShutdownWatcher(const std::shared_ptr<wakeupRun>& run) {
  sigset_t set = shutdownSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([run, set] {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    say("shutting down...");
    run->requestStop();
    run->ctx.cancel();
    run->server->stop(5000);
    // Later signals are taken and have no further effect.
    while (true) sigwait(&set, &sig);
  }).detach();
}

Error runWakeup(cli::Command& cmd) {
  wakeupFlags& f = flags();
  if (cmd.changed("relay-call")) {
    if (Error err = relayCall(f.relayCall, f.relay.relay + "/register", f.relay.repo, f.relay.issue,
                              f.relay.branch, f.relay.url)) {
      writeFd(1, err.message());
    }
    return Error();
  }
  if (f.relay.issue == 0 && f.relay.branch.empty() && !f.relay.all) {
    return errorf("one of --issue, --branch, or --all is required");
  }

  std::string slot = f.slot;
  int port = f.port;
  bool slotGiven = cmd.changed("slot");
  bool portGiven = cmd.changed("port");
  if (!(slotGiven && portGiven)) {
    Result<SlotInfo> info = currentSlotInfo();
    if (info.ok()) {
      if (!slotGiven) slot = info.value.name;
      if (!portGiven) port = info.value.port;
    }
  }

  std::string logPath = f.logFile;
  if (!cmd.changed("log-file") && !slot.empty()) logPath = "/tmp/wakeup-" + slot + ".log";

  // The log records dispatch messages that carry tokens: owner-only when created.
  int logFd = -1;
  if (!logPath.empty()) {
    logFd = ::open(logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (logFd < 0) {
      int e = errno;
      return errorf("opening log file " + logPath + ": " + pathError("open", logPath, e).message());
    }
    say("logging to " + logPath);
    fflush(stdout);
    std::cout.flush();
    // Standard output stays on the file after the command returns, so a request that
    // finishes during the orderly stop still lands its line in the log.
    dup2(logFd, 1);
  }
  auto closeLog = [&logFd] {
    if (logFd >= 0) ::close(logFd);
    logFd = -1;
  };

  auto run = std::make_shared<wakeupRun>();
  run->relay = f.relay.relay;
  run->repo = f.relay.repo;
  run->issue = f.relay.issue;
  run->branch = f.relay.branch;
  run->wakeupURL = f.relay.url;
  if (run->wakeupURL.empty()) {
    Result<std::string> ip = lanIP();
    if (!ip.ok()) {
      closeLog();
      return wrap("auto-detecting LAN IP", ip.err);
    }
    run->wakeupURL = strf("http://%s:%d/wakeup", ip.value.c_str(), port);
  }

  if (Error err = relayCallInChild(*run, "POST")) {
    closeLog();
    return wrap("registering with relay", err);
  }
  say(strf("registered: relay=%s repo=%s url=%s", f.relay.relay.c_str(), run->repo.c_str(), run->wakeupURL.c_str()));

  run->listener->slot = slot;
  if (!f.events.empty()) {
    run->listener->filter = parseEventFilter(f.events);
    say("event filter: " + eventFilterText(run->listener->filter));
  }

  Result<std::shared_ptr<net::HttpServer>> server = net::newHttpServer();
  if (!server.ok()) {
    closeLog();
    return server.err;
  }
  run->server = server.value;
  routeWakeupListener(*run->server, run->listener);

  startRenewal(run);
  startMatrix(run, slot);

  startShutdownWatcher(run);

  // The port is taken only now, after the ready line, as the listener has always done.
  say(strf("wakeup listener ready on :%d", port));
  // All local addresses: the dual-stack wildcard, or IPv4 alone where IPv6 is off.
  Error listenErr = run->server->bind("::", port);
  if (listenErr) listenErr = run->server->bind("0.0.0.0", port);
  if (listenErr) {
    run->ctx.cancel();
    closeLog();
    return listenErr;
  }
  // Serving runs on a thread of its own so that a stop proceeds to the deregistration at
  // once, while requests in flight (and idle keep-alive connections) are wound down.
  startHelperThread([run] { run->servingEnded(run->server->serve()); });
  {
    std::unique_lock<std::mutex> lock(run->endMu);
    run->endCv.wait(lock, [&] { return run->stopping || run->served; });
    if (!run->stopping && run->serveErr) {
      Error err = run->serveErr;
      lock.unlock();
      run->ctx.cancel();
      closeLog();
      return err;
    }
  }

  run->renewalStop.cancel();
  Error err = relayCallInChild(*run, "DELETE");
  say(err ? "warning: deregister failed: " + err.message() : "deregistered");
  run->ctx.cancel();
  closeLog();
  return Error();
}

}  // namespace

void attachWakeup(cli::Command& agent) {
  auto* cmd = agent.add("wakeup", "Start a local wakeup listener, register with the relay, and deregister on exit");
  cmd->longHelp = kLongHelp;
  wakeupFlags& f = flags();
  addRelayFlags(*cmd, f.relay);
  cli::FlagSet& fs = cmd->flags();
  fs.addInt("port", &f.port, 19999, "local port for the wakeup listener (default: auto-detected from worktree path)");
  fs.addString("slot", &f.slot, "", "slot name (default: auto-detected from worktree path)");
  fs.addString("log-file", &f.logFile, "",
               "path to write WAKEUP output (default: /tmp/wakeup-<slot>.log when slot is known)");
  fs.addString("dispatcher-url", &f.dispatcherURL, "http://127.0.0.1:18081",
               "dispatcher base URL for slot-free notification on exit");
  fs.addString("events", &f.events, "",
               "comma-separated event types to emit as WAKEUP lines (default: all); e.g. dispatch,action_run");
  fs.setChoices("events", {"action_run", "broadcast", "dispatch", "issue_comment", "matrix_message",
                           "pull_request_closed", "stop"}, true);
  fs.markFilePath("log-file");
  fs.addString("relay-call", &f.relayCall, "", "make one relay call (POST or DELETE) with the relay flags and exit");
  fs.find("relay-call")->hidden = true;
  cmd->action = [](cli::Command& c, const std::vector<std::string>&) { return runWakeup(c); };
}

}  // namespace kolta
