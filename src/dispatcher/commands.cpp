/*
 * Defines the dispatcher's run and broadcast commands, with the parsing of slots and slot tokens.
 * attachDispatcher() ties each flag to a shared struct that the command's action later reads. For
 * run, the flags are checked, the tokens, lock and port are secured and the saved state is loaded;
 * a set of callbacks then goes to service::runService(), which starts, serves and shuts down
 * through them. For broadcast, one request goes to a running dispatcher, and slots it could not
 * reach become an error of the command.
 */
#include "dispatcher/commands.h"

#include <signal.h>

#include <cstdio>
#include <system_error>
#include <thread>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "cli/families.h"
#include "config/credentials.h"
#include "config/defaults.h"
#include "config/slot.h"
#include "dispatcher/api.h"
#include "dispatcher/control.h"
#include "dispatcher/matrix_intake.h"
#include "dispatcher/periodic_drain.h"
#include "dispatcher/startup_check.h"
#include "net/http_client.h"
#include "net/http_server.h"
#include "net/url.h"
#include "service/lifecycle.h"
#include "service/service_key.h"

namespace kolta {

namespace {

// Holds the flags as given: slots and slotTokens are still raw name=value strings, parsed in
// runDispatcher(). A port of 0 asks for a free one, known once the server is bound.
struct RunFlags {
  std::string repo;
  std::string relay;
  int port = 18081;
  std::vector<std::string> slots;
  std::vector<std::string> slotTokens;
  std::string forgejoUrl;
  std::string forgejoToken;
  std::string matrixBotToken;
  std::string matrixSyncToken;
  std::string matrixHomeserver;
  std::string stateFile;
  std::string slotTokenFile;
  std::string url;  // the base URL it advertises; "" for its LAN address
  int drainInterval = kDefaultDrainIntervalSeconds;
  bool relayCall = false;   // hidden: make the relay call read from standard input, and exit
  bool checkSlots = false;  // hidden: ask the slots read from standard input, and exit
};

struct BroadcastFlags {
  std::string dispatcherUrl;
  int dispatcherPort = 18081;
  std::string message;
  std::string event;
};

// The longest a shutdown waits for the Matrix loop and for queue drains in flight.
constexpr auto kShutdownWait = std::chrono::milliseconds(25000);

// The bot token forwarded with chat work: the flag, MATRIX_BOT_TOKEN, or the private file
// ~/.config/kolta/matrix-bot-token ("" when none is there; a file that is not the user's own
// and private is refused).
Result<std::string> matrixBotToken(const RunFlags& f) {
  if (!f.matrixBotToken.empty()) return f.matrixBotToken;
  std::string env = getEnv("MATRIX_BOT_TOKEN");
  if (!env.empty()) return env;
  const std::string path = getEnv("HOME") + "/.config/kolta/matrix-bot-token";
  auto text = readPrivateFile(path, 64 * 1024);
  if (text.ok()) return trimSpace(text.value);
  // Only a missing file means that there is no token. Another read error goes back to
  // runDispatcher() and ends the start.
  if (text.err.is(Error::kNotExist)) return std::string();
  return wrap("reading the Matrix bot token", text.err);
}

// Tries the flag, then MATRIX_SYNC_TOKEN, then the kolta-dispatcher entry of the stored
// credentials. An empty result leaves the Matrix loop off. Credentials that cannot be read give an
// empty result too and do not stop the dispatcher.
std::string matrixSyncToken(const RunFlags& f) {
  if (!f.matrixSyncToken.empty()) return f.matrixSyncToken;
  std::string env = getEnv("MATRIX_SYNC_TOKEN");
  if (!env.empty()) return env;
  auto creds = loadAllCredentials();
  if (!creds.ok()) return "";
  auto it = creds.value.find("kolta-dispatcher");
  if (it == creds.value.end() || it->second.matrixToken.empty()) return "";
  logf("dispatcher: matrix sync token auto-discovered from credentials.json (kolta-dispatcher)");
  return it->second.matrixToken;
}

// Goes from cheap to lasting steps: flag checks, tokens and key, the state file's lock, the port,
// and then loading the state. No thread is started before runService(), so an early return has
// nothing to stop or join. The two hidden modes return before the checks, since they are run
// without slots.
Error runDispatcher(const RunFlags& f) {
  if (f.relayCall) {
    cli::writeOut(service::runRelayCallChild());
    return Error();
  }
  if (f.checkSlots) {
    runStartupCheckChild();
    return Error();
  }
  if (Error err = service::checkServicePort("port", f.port)) return err;
  auto parsed = parseSlotFlags(f.slots);
  if (!parsed.ok()) return parsed.err;
  std::vector<SlotConfig> slots = parsed.value;
  if (slots.empty()) return errorf("at least one --slot is required");
  // The file is applied before the --slot-token values so that these win: with slot-1=a in the
  // file and --slot-token slot-1=b, the slot ends up with b.
  if (!f.slotTokenFile.empty()) {
    if (Error err = applySlotTokenFile(slots, f.slotTokenFile)) return err;
  }
  // Refuses 0 and negative values before the number becomes the interval of the periodic drain.
  if (f.drainInterval < 1) return errorf("--drain-interval must be at least 1 second");
  if (!f.url.empty()) {
    if (Error err = checkBaseUrl("url", f.url)) return err;
  }
  if (Error err = applySlotTokens(slots, f.slotTokens)) return err;

  std::string token = f.forgejoToken;
  if (token.empty()) {
    std::string host = f.forgejoUrl;
    if (startsWith(host, "https://")) host = host.substr(8);
    if (startsWith(host, "http://")) host = host.substr(7);
    auto resolved = resolveToken(host);
    if (!resolved.ok()) {
      return wrapWith(
          "no Forgejo token: " + resolved.err.message() + " (set --forgejo-token or FORGEJO_TOKEN, or configure tea)",
          resolved.err);
    }
    token = resolved.value;
  }
  const Result<std::string>& key = service::processServiceKey();
  // An error stops the start, but an empty key does not: the dispatcher then registers its plain
  // URL, and noKeyWarning below tells what that means.
  if (!key.ok()) return key.err;

  // One dispatcher per state file, for as long as it runs.
  HeldLock stateLock;
  // The lock is on a file beside the state file, and stateLock is a local of this function, so it
  // is held until runService() has returned and the cleanup is done. An empty --state-file means
  // that nothing is saved and no lock is taken.
  if (!f.stateFile.empty()) {
    if (Error err = stateLock.tryLock(f.stateFile + ".lock")) {
      // Only a lock held elsewhere means another dispatcher; a read-only or missing directory
      // says so itself.
      const bool held = err.message().find("held by another process") != std::string::npos;
      return wrap("state file " + f.stateFile + (held ? " (is another dispatcher running on it?)" : ""), err);
    }
  }
  // Bound before anything starts: a taken port ends the start here, and --port 0 learns its port.
  Result<service::BoundServer> bound = service::bindServer(f.port);
  if (!bound.ok()) return bound.err;
  const int port = bound.value.port;

  // Trailing slashes are cut because /wakeup is appended below. Without --url the result is empty,
  // and the LAN address with the port really bound takes its place.
  std::string selfUrl = service::withBoundPort(trimRight(f.url, "/"), port);
  if (selfUrl.empty()) {
    auto ip = lanIp();
    if (!ip.ok()) return wrap("detecting LAN IP", ip.err);
    selfUrl = strf("http://%s:%d", ip.value.c_str(), port);
  }
  const std::string wakeupUrl = selfUrl + "/wakeup";

  DispatcherOptions options;
  options.repo = f.repo;
  options.selfUrl = selfUrl;
  auto botToken = matrixBotToken(f);
  if (!botToken.ok()) return botToken.err;
  options.matrixBotToken = botToken.value;
  options.slots = slots;
  options.stateFile = f.stateFile;
  options.forgejo = ForgejoAccess{f.forgejoUrl, token, std::make_shared<net::HttpClient>(10000)};

  service::ServiceSpec definition;
  // A reference into definition, so what is set through life goes along when definition is moved
  // into runService().
  service::Lifecycle::Options& life = definition.life;
  life.helperCommand = {"dispatcher", "run"};
  life.relay = f.relay;
  // The key is added to the registered URL alone. The log lines below use wakeupUrl, which does
  // not carry it.
  life.registration = {f.repo, 0, "", key.value.empty() ? wakeupUrl : service::withKey(wakeupUrl, key.value)};
  life.key = key.value;
  life.shuttingDown = [] { logf("dispatcher: shutting down..."); };
  const std::string shownRelay = net::redactedUrl(f.relay);
  // Called with an empty Error when the refresh worked. It captures its strings by value, the
  // relay's in redacted form.
  life.refreshed = [shownRelay, wakeupUrl](const Error& err) {
    if (err) {
      logf("dispatcher: relay re-register failed: %s", outside(err.message()).c_str());
    } else {
      logf("dispatcher: relay registration refreshed relay=%s url=%s", shownRelay.c_str(), wakeupUrl.c_str());
    }
  };
  life.deregistered = [](const Error& err) {
    if (err) logf("dispatcher: deregister failed: %s", outside(err.message()).c_str());
  };
  definition.bound = bound.value;
  definition.log = [](const std::string& line) { logf("dispatcher: %s", line.c_str()); };

  // options is given away here. The started callback below uses the local slots, which is a
  // separate copy.
  auto d = newDispatcher(std::move(options));
  // A state file or journal that cannot be read stops the start before anything is served.
  if (Error err = d->load()) return wrap("dispatcher", err);
  // These locals link the callbacks: started and registered fill them, and cleanup stops and joins
  // them. The callbacks hold them by reference, which works because runService() returns before
  // this function does.
  std::thread startupCheck;
  std::thread periodicDrain;
  auto drainStop = std::make_shared<CancelSignal>();
  std::shared_ptr<MatrixIntake> matrix;
  definition.started = [&] {
    ::signal(SIGPIPE, SIG_IGN);  // a peer that hangs up must not end the service
    // Gives work read back by load() a chance to be handed out right away, without waiting for a
    // new event or the first periodic drain.
    d->startDrain();
    startupCheck = startStartupCheck(slots, {"dispatcher", "run"});
    try {
      // The thread holds its own shared pointers to the dispatcher and the stop signal, and a
      // plain copy of the interval.
      periodicDrain = std::thread(
          [d, drainStop, every = std::chrono::seconds(f.drainInterval)] { runPeriodicDrain(*d, *drainStop, every); });
    } catch (const std::system_error&) {
      // The service carries on without the periodic drain. periodicDrain then stays not joinable,
      // which the cleanup allows for.
      logf("dispatcher: periodic queue drain not started: no thread could be started for it");
    }
  };
  definition.routes = [&d](net::HttpServer& server) { router(d, server); };
  definition.registeredLine =
      "registered wildcard with relay relay=" + shownRelay + " repo=" + outside(f.repo) + " url=" + wakeupUrl;
  definition.registered = [&] {
    // Chat intake begins only after the registration with the relay. With no sync token, matrix
    // stays null and cleanup skips it.
    const std::string syncToken = matrixSyncToken(f);
    if (syncToken.empty()) return;
    // The Matrix loop gets a path of its own, the state file's with ".matrix" added, or an empty
    // one when saving is turned off.
    matrix = startMatrixIntake(d, f.matrixHomeserver, syncToken, f.stateFile.empty() ? "" : f.stateFile + ".matrix");
    logf("dispatcher: matrix sync started homeserver=%s", net::redactedUrl(f.matrixHomeserver).c_str());
  };
  definition.noKeyWarning = strf(
      "warning: no service key (KOLTA_SERVICE_KEY or ~/.config/kolta/service-key): anyone who can reach port %d can "
      "post events, free slots and read the slots and queue",
      port);
  definition.readyLine = strf("listening on :%d", port);
  // The Matrix loop and the drains end with the service: before the command returns, calls
  // they have in flight are let finish (each is bounded by its client's time-out), so the
  // process never exits under a request in progress.
  definition.cleanup = [&] {
    // The stop signal comes first, so that the periodic loop can end while the other waits run.
    // Those two follow one another with up to 25 seconds each, so together they can take 50
    // seconds before the joins.
    drainStop->cancel();
    if (matrix) matrix->stop(kShutdownWait);
    d->waitBackground(kShutdownWait);
    for (std::thread* t : {&startupCheck, &periodicDrain}) {
      // join() throws on a thread that was never started, hence the check.
      if (t->joinable()) t->join();  // each call it may be making ends within its client's time-out
    }
  };
  return service::runService(std::move(definition));
}

// Fails in three ways: the request does not get through, the answer has a status of 300 or more,
// or the answer lists slots that were not reached. The last comes with a 200, so the status alone
// is not enough.
Error runBroadcast(cli::Command& cmd, const BroadcastFlags& f) {
  auto base = dispatcherBase(cmd, f.dispatcherUrl, f.dispatcherPort);
  if (!base.ok()) return base.err;
  const Result<std::string>& key = service::processServiceKey();
  if (!key.ok()) return key.err;
  OrderedJson body = OrderedJson::object();
  body["event"] = f.event;
  body["message"] = f.message;
  net::Headers headers = {{"Content-Type", "application/json"}};
  for (auto& h : service::serviceKeyHeaders()) headers.push_back(std::move(h));
  net::HttpClient client;  // no time-out
  auto res = client.post(base.value + "/broadcast", jsonText(body), headers);
  if (!res.ok()) return wrap("posting to dispatcher", res.err);
  std::string text = trimSpace(res.value.body);
  if (res.value.status >= 300) return errorf(strf("dispatcher returned HTTP %d: %s", res.value.status, text.c_str()));
  // Printed before the list of failures is looked at, so the counts are shown even when the
  // command then fails.
  cli::writeOut(text + "\n");
  // The answer names the slots it could not reach; any of them makes the command fail.
  auto answer = parseJson(text);
  // Stays null unless the answer is an object with that key, and then the command succeeds. With
  // {"failed":1,"failed_slots":["slot-b"],"sent":1} it points at the list, and the error says that
  // the broadcast did not reach slot-b.
  const Json* missed = answer.ok() && answer.value.is_object() && answer.value.contains("failed_slots")
                           ? &answer.value["failed_slots"]
                           : nullptr;
  if (missed && missed->is_array() && !missed->empty()) {
    std::string names;
    for (const Json& n : *missed)
      names += (names.empty() ? "" : ", ") + (n.is_string() ? n.get<std::string>() : n.dump());
    return errorf("the broadcast did not reach " + names);
  }
  return Error();
}

}  // namespace

// Splits each value at its first "=", so a URL may have more of them: "a=u?x=1" gives the name a
// and the URL u?x=1. Without "=", or with nothing on one side of it, the value is refused and ends
// the parsing. Tokens stay empty here and are filled in by the functions below.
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

// Writes each token into the slot of that name and can be called repeatedly, a later value
// replacing an earlier one. The map holds pointers into slots, so the vector must not grow or
// shrink while this runs. On an error, tokens already applied stay set, and the callers give up
// the start.
Error applySlotTokens(std::vector<SlotConfig>& slots, const std::vector<std::string>& values) {
  std::map<std::string, SlotConfig*> byName;
  for (SlotConfig& s : slots) byName[s.name] = &s;  // a repeated name: its last occurrence
  for (const std::string& v : values) {
    size_t eq = v.find('=');
    // Only the part before "=" is ever put into an error message. A value without "=" might be a
    // bare token, so its name is left empty and the message shows none of it.
    std::string name = eq == std::string::npos ? "" : v.substr(0, eq);
    if (eq == std::string::npos || eq == 0 || eq + 1 == v.size()) {
      return errorf("invalid --slot-token " + quote(name) + ": expected name=token");
    }
    auto it = byName.find(name);
    if (it == byName.end()) return errorf("--slot-token " + quote(name) + ": no --slot named " + quote(name));
    it->second->token = v.substr(eq + 1);
  }
  return Error();
}

// Passes the lines one by one to applySlotTokens(), so the same rules hold as for the flag and an
// error can name its line. The file must pass readPrivateFile() and its limit of 1,048,576 bytes.
Error applySlotTokenFile(std::vector<SlotConfig>& slots, const std::string& path) {
  Result<std::string> text = readPrivateFile(path, 1 << 20);
  if (!text.ok()) return wrap("--slot-token-file", text.err);
  int lineNo = 0;
  for (const std::string& raw : split(text.value, "\n")) {
    // Counted before blank lines and comments are skipped, so the number in an error matches the
    // line in an editor.
    ++lineNo;
    std::string line = trimSpace(raw);
    // A "#" starts a comment only at the beginning of a line; further on it is part of the token.
    if (line.empty() || line[0] == '#') continue;
    size_t eq = line.find('=');
    // Spaces around the "=" are dropped, so "slot-1 = abc" becomes "slot-1=abc". A line without
    // "=" is passed on as it is and refused there.
    if (eq != std::string::npos) line = trimSpace(line.substr(0, eq)) + "=" + trimSpace(line.substr(eq + 1));
    if (Error err = applySlotTokens(slots, {line})) {
      return errorf(strf("--slot-token-file %s line %d: ", path.c_str(), lineNo) + err.message());
    }
  }
  return Error();
}

void attachDispatcher(cli::Command& group) {
  auto* run = group.add("run", "Start the dispatcher: register with the relay and route events to slots");
  run->longHelp =
      "Registers a wildcard listener with the webhook relay for the given repo,\n"
      "then routes incoming events to configured Claude agent slots.\n\n"
      "On receiving a Forgejo comment containing /claude <intent>, the dispatcher:\n"
      "  1. Finds a free slot whose wakeup listener is reachable.\n"
      "  2. POSTs a dispatch message to that slot's /wakeup endpoint.\n"
      "  3. Posts an acknowledgement comment on the Forgejo issue/PR.\n\n"
      "On /claude stop, the dispatcher signals the working slot and marks it free.\n\n"
      "Slots are specified as --slot name=http://127.0.0.1:PORT pairs.\n\n"
      "The dispatcher tells the relay and its slots where it is reached: at its LAN\n"
      "address on --port, or at --url when that address is not the one they can reach\n"
      "(behind a proxy, a forwarded port or a name).\n\n"
      "Examples:\n"
      "  kolta dispatcher run \\\n"
      "    --repo " +
      defaultRepo() +
      " \\\n"
      "    --slot slot-1=http://127.0.0.1:19999 \\\n"
      "    --slot slot-2=http://127.0.0.1:20000 \\\n"
      "    --forgejo-token $TOKEN";
  // The flags keep raw pointers into this struct and are filled in after this function has
  // returned. The action's copy of the shared pointer keeps the struct alive until then.
  auto runOpts = std::make_shared<RunFlags>();
  auto& rf = run->flags();
  rf.addString("repo", &runOpts->repo, defaultRepo(), "Forgejo repo in owner/name form");
  rf.addString("relay", &runOpts->relay, defaultRelayUrl(), "Relay base URL");
  rf.addInt("port", &runOpts->port, 18081, "Local port for the dispatcher HTTP server");
  rf.addString("url", &runOpts->url, "",
               "Base URL the dispatcher is reached at, registered with the relay (with /wakeup appended) and "
               "sent to slots as dispatcher_url (default: http://<LAN address>:<port>)");
  rf.addStringArray("slot", &runOpts->slots, "Slot in name=URL form (repeatable)");
  rf.addStringArray("slot-token", &runOpts->slotTokens,
                    "Per-slot Forgejo token in name=token form (repeatable); overrides --forgejo-token for that "
                    "slot's ack comments. Other users can see it in the process list: --slot-token-file keeps "
                    "tokens off the command line");
  rf.addString("slot-token-file", &runOpts->slotTokenFile, "",
               "File of per-slot Forgejo tokens, one name=token per line, readable by its owner only "
               "(--slot-token values win over it)");
  rf.addString("forgejo-url", &runOpts->forgejoUrl, defaultForgejoUrl(), "Forgejo base URL");
  rf.addString("forgejo-token", &runOpts->forgejoToken, "", "Forgejo API token (or set FORGEJO_TOKEN)");
  rf.addString("matrix-bot-token", &runOpts->matrixBotToken, "",
               "Matrix bot access token forwarded to agents in Matrix dispatch messages (or set MATRIX_BOT_TOKEN)");
  rf.addString("matrix-sync-token", &runOpts->matrixSyncToken, "",
               "Matrix access token for the dispatcher's embedded sync loop (or set MATRIX_SYNC_TOKEN); enables "
               "retiring the external matrix-bot");
  rf.addString("matrix-homeserver", &runOpts->matrixHomeserver, defaultMatrixHomeserver(),
               "Matrix homeserver URL for the embedded sync loop");
  // An empty value turns off more than the saving: the lock beside the file and the Matrix loop's
  // own file go with it.
  rf.addString("state-file", &runOpts->stateFile, "/tmp/kolta-dispatcher-state.json",
               "Path to persist slot/queue state across restarts (empty string disables)");
  rf.markFilePath("state-file");
  rf.addInt("drain-interval", &runOpts->drainInterval, kDefaultDrainIntervalSeconds,
            "Seconds between queue drain attempts while work is queued");
  // Each of the two hidden flags turns run into a helper that does one job from standard input and
  // returns before the other flags are checked.
  rf.addBool("relay-call", &runOpts->relayCall, false, "make the relay call read from standard input, and exit");
  rf.find("relay-call")->hidden = true;
  rf.addBool("check-slots", &runOpts->checkSlots, false, "ask the slots read from standard input, and exit");
  rf.find("check-slots")->hidden = true;
  run->action = [runOpts](cli::Command&, const std::vector<std::string>&) { return runDispatcher(*runOpts); };

  auto* bc = group.add("broadcast", "Send a message to all slot wakeup listeners via the dispatcher");
  bc->longHelp =
      "POSTs a JSON message to POST /broadcast on the dispatcher (--dispatcher-url, or\n"
      "--dispatcher-port for one on this machine), which fans\n"
      "it out to every configured slot's /wakeup endpoint. Each slot prints a WAKEUP\n"
      "line to stdout, so any armed Monitor in that session sees it immediately.\n\n"
      "Example \u2014 ask all agents to restart their wakeup listener after a brew upgrade:\n"
      "  kolta dispatcher broadcast --message \"Please restart your wakeup listener: brew reinstall kolta, "
      "then run kolta agent wakeup ...\"";
  // Kept alive by the action's copy, as with the flags of run.
  auto broadcastOpts = std::make_shared<BroadcastFlags>();
  auto& bf = bc->flags();
  bf.addString("dispatcher-url", &broadcastOpts->dispatcherUrl, defaultDispatcherUrl(), "dispatcher base URL");
  bf.addInt("dispatcher-port", &broadcastOpts->dispatcherPort, 18081,
            "Port of a dispatcher on this machine (instead of --dispatcher-url)");
  bf.addString("message", &broadcastOpts->message, "", "Human-readable message to include in the broadcast");
  // The event is sent even when it has its default value, and the dispatcher passes on the event
  // it is given.
  bf.addString("event", &broadcastOpts->event, "broadcast", "Event type to set in the broadcast payload");
  bc->action = [broadcastOpts](cli::Command& c, const std::vector<std::string>&) {
    return runBroadcast(c, *broadcastOpts);
  };

  attachControl(group);
}

}  // namespace kolta
