// `kolta agent wakeup`: start-up (scope, slot detection, log file, relay registration,
// Matrix loop), serving until SIGINT, SIGTERM or SIGHUP, and the orderly exit that withdraws
// the registration (service/lifecycle). The HTTP API and the WAKEUP output live in
// wakeup_listener.cpp.
#include <stdio.h>
#include <unistd.h>

#include <iostream>
#include <system_error>
#include <thread>

#include "agent/relay.h"
#include "agent/wakeup_listener.h"
#include "base/cancel.h"
#include "base/file.h"
#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "cli/families.h"
#include "config/credentials.h"
#include "config/defaults.h"
#include "config/slot.h"
#include "matrix/matrix_sync.h"
#include "net/http_server.h"
#include "net/url.h"
#include "service/lifecycle.h"
#include "service/service_key.h"

namespace kolta {

namespace {

struct WakeupFlags {
  RelayFlags relay;
  int port = 19999;
  std::string slot;
  std::string logFile;
  std::string dispatcherUrl;  // accepted for compatibility; the exit sequence does not use it
  std::string events;
  bool relayCall = false;  // hidden: make the relay call read from standard input, and exit
};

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

// Progress lines go to standard error through the logger, in order with the event lines.
void say(const std::string& line) { logPlain(line); }

// Matrix for the slot's own account, when the credentials file holds a token for it. The
// loop's health shows in /metrics.
void startMatrix(const std::shared_ptr<WakeupListener>& listener, const std::shared_ptr<CancelSignal>& ctx,
                 const std::string& slot, const std::string& statePath) {
  Result<std::map<std::string, SlotCredentials>> all = loadAllCredentials();
  if (!all.ok()) return;
  auto entry = all.value.find(slot);
  if (entry == all.value.end() || entry->second.matrixToken.empty()) return;

  auto client = std::make_shared<MatrixSyncClient>();
  client->homeserver = trimRight(defaultMatrixHomeserver(), "/");
  client->token = entry->second.matrixToken;
  auto syncer = std::make_shared<MatrixSyncer>();
  syncer->client = client;
  syncer->mxid = entry->second.matrixMxid;
  syncer->watchAll = false;
  syncer->statePath = statePath;
  std::weak_ptr<WakeupListener> weak = listener;
  syncer->onMessage = [weak](const std::string& room, const std::string& sender, const std::string& body,
                             const std::string& eventId) {
    if (auto l = weak.lock()) l->onMatrixMessage(room, sender, body, eventId);
  };
  syncer->logf = [](const std::string& line) { say(line); };
  listener->metrics.gauge("kolta_matrix_sync_up", "1 while the Matrix loop's last exchange succeeded, else 0.");
  listener->metrics.counter("kolta_matrix_sync_failures_total", "Failed requests of the Matrix loop, each retried.");
  syncer->onState = [weak](bool up) {
    if (auto l = weak.lock()) {
      l->metrics.set("kolta_matrix_sync_up", {}, up ? 1 : 0);
      if (!up) l->metrics.add("kolta_matrix_sync_failures_total");
    }
  };
  listener->syncer = syncer;

  try {
    std::thread([ctx, syncer] { syncer->run(*ctx); }).detach();
  } catch (const std::system_error&) {
    say("matrix sync exited: no thread for it");
    return;
  }
  say("matrix sync started as " + entry->second.matrixMxid);
}

Error runWakeup(cli::Command& cmd, const WakeupFlags& f) {
  if (f.relayCall) {
    cli::writeOut(service::runRelayCallChild());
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
  if (Error err = service::checkServicePort("port", port)) return err;
  const Result<std::string>& key = service::processServiceKey();
  if (!key.ok()) return key.err;

  std::string logPath = f.logFile;
  if (!cmd.changed("log-file") && !slot.empty()) logPath = "/tmp/wakeup-" + slot + ".log";

  // The log records dispatch messages that carry tokens, and often lives in /tmp: only a
  // regular file of this user, owner-only, never through a link someone planted.
  int logFd = -1;
  if (!logPath.empty()) {
    Result<int> fd = openOwnedForAppend(logPath);
    if (!fd.ok()) return wrap("opening log file " + logPath, fd.err);
    logFd = fd.value;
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

  auto listener = std::make_shared<WakeupListener>();
  // The ids taken live beside the log, so a restarted listener still knows a repeat.
  if (!logPath.empty()) {
    const std::string idsPath = logPath + ".ids";
    Result<std::unique_ptr<ListenerMemory>> memory =
        ListenerMemory::open(idsPath, [](const std::string& line) { say(line); });
    if (!memory.ok()) {
      closeLog();
      return wrap("opening ids file " + idsPath, memory.err);
    }
    listener->memory = std::move(memory.value);
  }

  // Bound before anything is registered; with --port 0 the system picks the port.
  Result<service::BoundServer> bound = service::bindServer(port);
  if (!bound.ok()) {
    closeLog();
    return bound.err;
  }
  port = bound.value.port;

  std::string wakeupUrl = service::withBoundPort(f.relay.url, port);
  if (wakeupUrl.empty()) {
    Result<std::string> ip = lanIp();
    if (!ip.ok()) {
      closeLog();
      return wrap("auto-detecting LAN IP", ip.err);
    }
    wakeupUrl = strf("http://%s:%d/wakeup", ip.value.c_str(), port);
  }

  listener->slot = slot;
  if (!f.events.empty()) listener->filter = parseEventFilter(f.events);
  auto ctx = std::make_shared<CancelSignal>();  // cancelled at shutdown; ends the Matrix loop
  service::ServiceSpec definition;
  service::Lifecycle::Options& life = definition.life;
  life.helperCommand = {"agent", "wakeup"};
  life.relay = f.relay.relay;
  life.registration = {f.relay.repo, f.relay.issue, f.relay.branch,
                       key.value.empty() ? wakeupUrl : service::withKey(wakeupUrl, key.value)};
  life.key = key.value;
  // One line per event: written one by one, they cost a busy listener a fifth of its time.
  life.batchLogLines = true;
  life.shuttingDown = [ctx] {
    say("shutting down...");
    ctx->cancel();
  };
  life.refreshed = [](const Error& err) {
    say(err ? "warning: relay re-register failed: " + outside(err.message()) : "relay registration refreshed");
  };
  life.deregistered = [](const Error& err) {
    say(err ? "warning: deregister failed: " + outside(err.message()) : "deregistered");
  };
  definition.bound = bound.value;
  definition.log = [](const std::string& line) { say(line); };
  definition.routes = [&listener](net::HttpServer& server) { routeWakeupListener(server, listener); };
  definition.registeredLine = strf("registered: relay=%s repo=%s url=%s", net::redactedUrl(f.relay.relay).c_str(),
                                   f.relay.repo.c_str(), net::redactedUrl(wakeupUrl).c_str());
  definition.registered = [&] {
    if (!f.events.empty()) say("event filter: " + eventFilterText(listener->filter));
    // The Matrix loop's position, beside the log (or in the user's state directory).
    startMatrix(listener, ctx, slot, logPath.empty() ? defaultListenerMatrixStatePath(slot) : logPath + ".matrix");
  };
  definition.noKeyWarning = strf(
      "warning: no service key (KOLTA_SERVICE_KEY or ~/.config/kolta/service-key): anyone who can reach "
      "port %d can post events and read /pending",
      port);
  definition.readyLine = strf("wakeup listener ready on :%d", port);
  definition.cleanup = [&] {
    ctx->cancel();
    closeLog();
  };
  return service::runService(std::move(definition));
}

}  // namespace

void attachWakeup(cli::Command& agent) {
  auto* cmd = agent.add("wakeup", "Start a local wakeup listener, register with the relay, and deregister on exit");
  cmd->longHelp = kLongHelp;
  auto flags = std::make_shared<WakeupFlags>();
  WakeupFlags& f = *flags;
  addRelayFlags(*cmd, f.relay);
  cli::FlagSet& fs = cmd->flags();
  fs.addInt("port", &f.port, 19999, "local port for the wakeup listener (default: auto-detected from worktree path)");
  fs.addString("slot", &f.slot, "", "slot name (default: auto-detected from worktree path)");
  fs.addString("log-file", &f.logFile, "",
               "path to write WAKEUP output (default: /tmp/wakeup-<slot>.log when slot is known)");
  fs.addString("dispatcher-url", &f.dispatcherUrl, defaultDispatcherUrl(),
               "accepted for older scripts and not used: the listener never calls the dispatcher");
  fs.addString("events", &f.events, "",
               "comma-separated event types to emit as WAKEUP lines (default: all); e.g. dispatch,action_run");
  fs.setChoices(
      "events",
      {"action_run", "broadcast", "dispatch", "issue_comment", "matrix_message", "pull_request_closed", "stop"}, true);
  fs.markFilePath("log-file");
  fs.addBool("relay-call", &f.relayCall, false, "make the relay call read from standard input, and exit");
  fs.find("relay-call")->hidden = true;
  cmd->action = [flags](cli::Command& c, const std::vector<std::string>&) { return runWakeup(c, *flags); };
}

}  // namespace kolta
