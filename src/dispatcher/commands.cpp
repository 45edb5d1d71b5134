#include "dispatcher/commands.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include "agent/relay.h"
#include "config/defaults.h"
#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "cli/families.h"
#include "dispatcher/matrix_intake.h"
#include "dispatcher/periodic_drain.h"
#include "dispatcher/startup_check.h"
#include "dispatcher/status.h"
#include "net/http_client.h"
#include "net/http_server.h"
#include "config/credentials.h"
#include "config/slot.h"

namespace kolta {

namespace {

struct runFlags {
  std::string repo;
  std::string relay;
  int port = 18081;
  std::vector<std::string> slots;
  std::vector<std::string> slotTokens;
  std::string forgejoURL;
  std::string forgejoToken;
  std::string matrixBotToken;
  std::string matrixSyncToken;
  std::string matrixHomeserver;
  std::string stateFile;
  int drainInterval = kDefaultDrainIntervalSeconds;
  std::string relayCall;     // hidden: make one relay call (POST or DELETE) and exit
  std::string relayCallURL;  // hidden: the wakeup URL of that call
} runOpts;

struct broadcastFlags {
  int dispatcherPort = 18081;
  std::string message;
  std::string event;
} broadcastOpts;

constexpr auto kRelayRefresh = std::chrono::hours(12);
// The longest a shutdown waits for the Matrix loop and for queue drains in flight.
constexpr auto kShutdownWait = std::chrono::milliseconds(25000);

// SIGINT and SIGTERM are blocked in every thread of `dispatcher run` and read from a
// signalfd by one watcher thread, so no handler runs at an arbitrary point. Until the
// service is armed a signal ends the process as it would by default; once armed, the
// watcher runs the orderly shutdown.
class signalWatch {
 public:
  // Call before any other thread exists, so that all of them inherit the blocked set.
  Error start() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
    sfd_ = ::signalfd(-1, &set_, SFD_CLOEXEC | SFD_NONBLOCK);
    if (sfd_ < 0 || ::pipe2(quit_, O_CLOEXEC) != 0) {
      Error err = errorf(strf("watching signals: %s", strerror(errno)));
      pthread_sigmask(SIG_SETMASK, &old_, nullptr);
      return err;
    }
    thread_ = std::thread([this] { watch(); });
    return Error();
  }
  // From now on a signal runs onStop on the watcher thread.
  void arm(std::function<void()> onStop) {
    std::lock_guard<std::mutex> lock(mu_);
    onStop_ = std::move(onStop);
  }
  bool signalled() const { return signalled_; }
  // Ends the watcher (if no signal came), drops signals still pending and unblocks them.
  void finish() {
    if (thread_.joinable()) {
      char c = 'q';
      ssize_t ignored = ::write(quit_[1], &c, 1);
      (void)ignored;
      thread_.join();
    }
    struct timespec zero = {0, 0};
    while (sigtimedwait(&set_, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    for (int fd : {sfd_, quit_[0], quit_[1]}) {
      if (fd >= 0) ::close(fd);
    }
    sfd_ = quit_[0] = quit_[1] = -1;
  }

 private:
  void watch() {
    for (;;) {
      struct pollfd p[2] = {{sfd_, POLLIN, 0}, {quit_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[1].revents != 0) return;
      struct signalfd_siginfo info;
      if (::read(sfd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
      std::function<void()> stop;
      {
        std::lock_guard<std::mutex> lock(mu_);
        stop = onStop_;
      }
      if (!stop) {
        int sig = static_cast<int>(info.ssi_signo);
        ::signal(sig, SIG_DFL);
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, sig);
        pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
        ::raise(sig);  // the default action: the process ends
        return;
      }
      signalled_ = true;
      stop();
      return;
    }
  }

  sigset_t set_ = {};
  sigset_t old_ = {};
  int sfd_ = -1;
  int quit_[2] = {-1, -1};
  std::thread thread_;
  std::mutex mu_;
  std::function<void()> onStop_;
  std::atomic<bool> signalled_{false};
};

std::string readTrimmedFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return "";
  return trimSpace(ss.str());
}

std::string matrixBotToken(const runFlags& f) {
  if (!f.matrixBotToken.empty()) return f.matrixBotToken;
  std::string env = getEnv("MATRIX_BOT_TOKEN");
  if (!env.empty()) return env;
  return readTrimmedFile(getEnv("HOME") + "/.config/kolta/matrix-bot-token");
}

std::string matrixSyncToken(const runFlags& f) {
  if (!f.matrixSyncToken.empty()) return f.matrixSyncToken;
  std::string env = getEnv("MATRIX_SYNC_TOKEN");
  if (!env.empty()) return env;
  auto creds = loadAllCredentials();
  if (!creds.ok()) return "";
  auto it = creds.value.find("kolta-dispatcher");
  if (it == creds.value.end() || it->second.MatrixToken.empty()) return "";
  logf("dispatcher: matrix sync token auto-discovered from credentials.json (kolta-dispatcher)");
  return it->second.MatrixToken;
}

// One relay call with the dispatcher's wildcard registration, made by a child (see
// relayCallInChild): an idle dispatcher never maps libcurl; the first routed event loads it.
Error relayCallInChild(const std::string& method, const std::string& relay, const std::string& repo,
                       const std::string& wakeupURL) {
  return ::kolta::relayCallInChild(std::vector<std::string>{"dispatcher", "run", "--relay-call", method, "--relay", relay, "--repo", repo,
                           "--relay-call-url", wakeupURL});
}

Error runDispatcher(signalWatch& signals) {
  const runFlags& f = runOpts;
  auto parsed = parseSlotFlags(f.slots);
  if (!parsed.ok()) return parsed.err;
  std::vector<SlotConfig> slots = parsed.value;
  if (slots.empty()) return errorf("at least one --slot is required");
  if (f.drainInterval < 1) return errorf("--drain-interval must be at least 1 second");
  if (Error err = applySlotTokens(slots, f.slotTokens)) return err;

  std::string token = f.forgejoToken;
  if (token.empty()) {
    std::string host = f.forgejoURL;
    if (startsWith(host, "https://")) host = host.substr(8);
    if (startsWith(host, "http://")) host = host.substr(7);
    auto resolved = resolveToken(host);
    if (!resolved.ok()) {
      return wrapWith("no Forgejo token: " + resolved.err.message() +
                          " (set --forgejo-token or FORGEJO_TOKEN, or configure tea)",
                      resolved.err);
    }
    token = resolved.value;
  }

  auto ip = lanIP();
  if (!ip.ok()) return wrap("detecting LAN IP", ip.err);
  const std::string selfURL = strf("http://%s:%d", ip.value.c_str(), f.port);
  const std::string wakeupURL = selfURL + "/wakeup";

  auto forgejoClient = std::make_shared<net::HttpClient>(10000);
  auto commenter = std::make_shared<HTTPCommenter>(f.forgejoURL, token, forgejoClient);
  const std::string botToken = matrixBotToken(f);

  auto d = NewDispatcher(f.repo, selfURL, f.relay, botToken, slots, commenter, f.stateFile);
  d->load();
  ::signal(SIGPIPE, SIG_IGN);  // a peer that hangs up must not end the service
  d->startDrain();
  std::thread startupCheck = startStartupCheck(slots);
  auto drainStop = std::make_shared<CancelSignal>();
  std::thread periodicDrain;
  try {
    periodicDrain = std::thread([d, drainStop, every = std::chrono::seconds(f.drainInterval)] {
      runPeriodicDrain(*d, *drainStop, every);
    });
  } catch (const std::system_error&) {
    logf("dispatcher: periodic queue drain not started: no thread could be started for it");
  }

  auto registerOnce = [relay = f.relay, repo = f.repo, wakeupURL] {
    return relayCallInChild("POST", relay, repo, wakeupURL);
  };
  auto refreshStop = std::make_shared<CancelSignal>();
  std::shared_ptr<matrixIntake> matrix;
  // The refresh, the Matrix loop and the drains end with the service: before the command
  // returns, calls they have in flight are let finish (each is bounded by its client's
  // time-out), so the process never exits under a request in progress.
  auto settle = [&] {
    refreshStop->cancel();
    drainStop->cancel();
    if (matrix) matrix->stop(kShutdownWait);
    d->waitBackground(kShutdownWait);
    for (std::thread* t : {&startupCheck, &periodicDrain}) {
      if (t->joinable()) t->join();  // each call it may be making ends within its client's time-out
    }
  };

  if (Error err = registerOnce()) {
    settle();
    return wrap("registering with relay", err);
  }
  logf("dispatcher: registered wildcard with relay relay=%s repo=%s url=%s", f.relay.c_str(), f.repo.c_str(),
       wakeupURL.c_str());
  auto deregister = [relay = f.relay, repo = f.repo, wakeupURL] {
    if (Error err = relayCallInChild("DELETE", relay, repo, wakeupURL)) {
      logf("dispatcher: deregister failed: %s", err.message().c_str());
    }
  };

  std::thread([refreshStop, relay = f.relay, wakeupURL, registerOnce] {
    relayRefreshLoop(*refreshStop, kRelayRefresh, relay, wakeupURL, registerOnce);
  }).detach();

  auto server = net::newHttpServer();
  if (!server.ok()) {
    deregister();
    settle();
    return server.err;
  }
  Router(d, *server.value);
  // Bound before serving so that a taken port ends the command before the registration
  // is left behind at the relay pointing at someone else's port.
  if (Error err = server.value->bind("0.0.0.0", f.port)) {
    deregister();
    settle();
    return err;
  }

  std::shared_ptr<net::HttpServer> srv = server.value;
  signals.arm([srv, deregister] {
    logf("dispatcher: shutting down...");
    deregister();
    srv->stop(0);
  });

  const std::string syncToken = matrixSyncToken(f);
  if (!syncToken.empty()) {
    matrix = startMatrixIntake(d, f.matrixHomeserver, syncToken);
    logf("dispatcher: matrix sync started homeserver=%s", f.matrixHomeserver.c_str());
  }

  logf("dispatcher: listening on :%d", f.port);
  Error err = srv->serve();
  bool bySignal = signals.signalled();
  if (!bySignal && !err) {
    // serve() can only end without error through stop(), which only the watcher calls.
    bySignal = true;
  }
  settle();
  if (bySignal) return Error();
  return err;
}

Error runDispatcherCommand(cli::Command& cmd, const std::vector<std::string>&) {
  if (cmd.changed("relay-call")) {
    // The child side of relayCallInChild: the outcome goes to standard output.
    const runFlags& f = runOpts;
    if (Error err = relayCall(f.relayCall, f.relay + "/register", f.repo, 0, "", f.relayCallURL)) {
      fputs(err.message().c_str(), stdout);
    }
    fflush(stdout);
    return Error();
  }
  signalWatch signals;
  if (Error err = signals.start()) return err;
  Error err = runDispatcher(signals);
  signals.finish();  // after a signal: waits for the watcher's deregistration to end
  return err;
}

Error runBroadcast(cli::Command&, const std::vector<std::string>&) {
  ordered_json body = ordered_json::object();
  body["event"] = broadcastOpts.event;
  body["message"] = broadcastOpts.message;
  net::HttpClient client;  // no time-out
  auto res = client.post(strf("http://127.0.0.1:%d/broadcast", broadcastOpts.dispatcherPort), jsonText(body),
                         {{"Content-Type", "application/json"}});
  if (!res.ok()) return wrap("posting to dispatcher", res.err);
  std::string text = trimSpace(res.value.body);
  if (res.value.status >= 300) return errorf(strf("dispatcher returned HTTP %d: %s", res.value.status, text.c_str()));
  printf("%s\n", text.c_str());
  fflush(stdout);
  return Error();
}

}  // namespace

Result<std::vector<SlotConfig>> parseSlotFlags(const std::vector<std::string>& values) {
  std::vector<SlotConfig> out;
  for (const std::string& v : values) {
    size_t eq = v.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == v.size()) {
      return errorf("invalid --slot " + quote(v) + ": expected name=URL");
    }
    out.push_back(SlotConfig{v.substr(0, eq), v.substr(eq + 1), ""});
  }
  return out;
}

Error applySlotTokens(std::vector<SlotConfig>& slots, const std::vector<std::string>& values) {
  std::map<std::string, SlotConfig*> byName;
  for (SlotConfig& s : slots) byName[s.Name] = &s;  // a repeated name: its last occurrence
  for (const std::string& v : values) {
    size_t eq = v.find('=');
    std::string name = eq == std::string::npos ? "" : v.substr(0, eq);
    if (eq == std::string::npos || eq == 0 || eq + 1 == v.size()) {
      return errorf("invalid --slot-token " + quote(name) + ": expected name=token");
    }
    auto it = byName.find(name);
    if (it == byName.end()) return errorf("--slot-token " + quote(name) + ": no --slot named " + quote(name));
    it->second->Token = v.substr(eq + 1);
  }
  return Error();
}

void relayRefreshLoop(const CancelSignal& cancel, std::chrono::milliseconds interval, const std::string& relayURL,
                      const std::string& wakeupURL, const std::function<Error()>& send) {
  while (!cancel.waitFor(interval)) {
    if (Error err = send()) {
      logf("dispatcher: relay re-register failed: %s", err.message().c_str());
    } else {
      logf("dispatcher: relay registration refreshed relay=%s url=%s", relayURL.c_str(), wakeupURL.c_str());
    }
  }
}

void attachDispatcher(cli::Command& root) {
  auto* group = root.add("dispatcher", "Non-LLM dispatcher that routes Forgejo events to Claude agent slots");

  auto* run = group->add("run", "Start the dispatcher: register with the relay and route events to slots");
  run->longHelp =
      "Registers a wildcard listener with the webhook relay for the given repo,\n"
      "then routes incoming events to configured Claude agent slots.\n\n"
      "On receiving a Forgejo comment containing /claude <intent>, the dispatcher:\n"
      "  1. Finds a free slot whose wakeup listener is reachable.\n"
      "  2. POSTs a dispatch message to that slot's /wakeup endpoint.\n"
      "  3. Posts an acknowledgement comment on the Forgejo issue/PR.\n\n"
      "On /claude stop, the dispatcher signals the working slot and marks it free.\n\n"
      "Slots are specified as --slot name=http://127.0.0.1:PORT pairs.\n\n"
      "Examples:\n"
      "  kolta dispatcher run \\\n"
      "    --repo " + defaultRepo() + " \\\n"
      "    --slot slot-1=http://127.0.0.1:19999 \\\n"
      "    --slot slot-2=http://127.0.0.1:20000 \\\n"
      "    --forgejo-token $TOKEN";
  auto& rf = run->flags();
  rf.addString("repo", &runOpts.repo, defaultRepo(), "Forgejo repo in owner/name form");
  rf.addString("relay", &runOpts.relay, defaultRelayURL(), "Relay base URL");
  rf.addInt("port", &runOpts.port, 18081, "Local port for the dispatcher HTTP server");
  rf.addStringArray("slot", &runOpts.slots, "Slot in name=URL form (repeatable)");
  rf.addStringArray("slot-token", &runOpts.slotTokens,
                    "Per-slot Forgejo token in name=token form (repeatable); overrides --forgejo-token for that "
                    "slot's ack comments");
  rf.addString("forgejo-url", &runOpts.forgejoURL, defaultForgejoURL(), "Forgejo base URL");
  rf.addString("forgejo-token", &runOpts.forgejoToken, "", "Forgejo API token (or set FORGEJO_TOKEN)");
  rf.addString("matrix-bot-token", &runOpts.matrixBotToken, "",
               "Matrix bot access token forwarded to agents in Matrix dispatch messages (or set MATRIX_BOT_TOKEN)");
  rf.addString("matrix-sync-token", &runOpts.matrixSyncToken, "",
               "Matrix access token for the dispatcher's embedded sync loop (or set MATRIX_SYNC_TOKEN); enables "
               "retiring the external matrix-bot");
  rf.addString("matrix-homeserver", &runOpts.matrixHomeserver, defaultMatrixHomeserver(),
               "Matrix homeserver URL for the embedded sync loop");
  rf.addString("state-file", &runOpts.stateFile, "/tmp/kolta-dispatcher-state.json",
               "Path to persist slot/queue state across restarts (empty string disables)");
  rf.addInt("drain-interval", &runOpts.drainInterval, kDefaultDrainIntervalSeconds,
            "Seconds between queue drain attempts while work is queued");
  rf.addString("relay-call", &runOpts.relayCall, "", "make one relay call (POST or DELETE) and exit");
  rf.find("relay-call")->hidden = true;
  rf.addString("relay-call-url", &runOpts.relayCallURL, "", "wakeup URL of the relay call");
  rf.find("relay-call-url")->hidden = true;
  run->action = runDispatcherCommand;

  auto* bc = group->add("broadcast", "Send a message to all slot wakeup listeners via the local dispatcher");
  bc->longHelp =
      "POSTs a JSON message to POST /broadcast on the local dispatcher, which fans\n"
      "it out to every configured slot's /wakeup endpoint. Each slot prints a WAKEUP\n"
      "line to stdout, so any armed Monitor in that session sees it immediately.\n\n"
      "Example \u2014 ask all agents to restart their wakeup listener after a brew upgrade:\n"
      "  kolta dispatcher broadcast --message \"Please restart your wakeup listener: brew reinstall kolta, "
      "then run kolta agent wakeup ...\"";
  auto& bf = bc->flags();
  bf.addInt("dispatcher-port", &broadcastOpts.dispatcherPort, 18081, "Local dispatcher port");
  bf.addString("message", &broadcastOpts.message, "", "Human-readable message to include in the broadcast");
  bf.addString("event", &broadcastOpts.event, "broadcast", "Event type to set in the broadcast payload");
  bc->action = runBroadcast;

  attachDispatcherStatus(*group);
}

}  // namespace kolta
