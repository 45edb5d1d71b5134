// `kolta relay run`: the webhook relay as a service (one service start-up with the other
// two: signals, the key guard, metrics and the log), and `kolta relay backup`, a safe copy
// of its live database.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "base/cancel.h"
#include "base/file.h"
#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "cli/families.h"
#include "config/defaults.h"
#include "relay/api.h"
#include "relay/delivery.h"
#include "relay/duration.h"
#include "relay/signature.h"
#include "relay/sqlite.h"
#include "relay/store.h"
#include "service/lifecycle.h"
#include "service/metrics.h"
#include "service/service_key.h"

namespace kolta {
namespace {

// The flag parser writes straight into these fields. The defaults of port and maxBackoff are given
// again where attachRelay adds the flags, so the two places have to change together.
struct RunFlags {
  int port = 18080;
  std::string state;
  std::string secretFile;
  std::vector<std::string> repos;
  std::string maxBackoff = "5m";
};

struct BackupFlags {
  std::string state;
};

// The deployment's relay_state (KOLTA_DEFAULT_RELAY_STATE, a configuration file), else
// $XDG_STATE_HOME/kolta/relay.db, else ~/.local/state/kolta/relay.db.
std::string defaultStatePath() {
  // A setting that is present but empty counts as not set, and the search goes on to the
  // environment.
  for (const DefaultSetting& d : effectiveDefaults()) {
    if (d.key == "relay_state" && !d.value.empty()) return d.value;
  }
  std::string base = getEnv("XDG_STATE_HOME");
  if (base.empty()) {
    // Without a home directory the database lands in the working directory.
    std::string home = homeDir();
    if (home.empty()) return "relay.db";
    base = home + "/.local/state";
  }
  return base + "/kolta/relay.db";
}

// Wall-clock time, not a steady clock: the store keeps these stamps on disk and compares them
// after a restart, when a steady clock may count from another origin.
int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The directories above path, made owner-only where they are new.
Error makeParents(const std::string& path) {
  // The search starts at index 1, so the root slash of an absolute path does not yield an empty
  // name. For /var/lib/kolta/relay.db it makes /var, /var/lib and /var/lib/kolta in turn; the part
  // after the last slash is the file and is left alone.
  for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
    std::string dir = path.substr(0, at);
    // EEXIST is the usual case. It also comes back for a plain file of that name, and then the
    // failure shows at the next step that needs a directory there.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return pathError("mkdir", dir, errno);
  }
  return Error();
}

Result<std::string> readSecret(const std::string& path) {
  Result<std::string> data = readPrivateFile(path, 65536);
  if (!data.ok()) return wrap("hook secret", data.err);
  // Without a newline find gives npos and substr takes the whole content, so a file of one
  // unterminated line works.
  std::string secret = trimSpace(data.value.substr(0, data.value.find('\n')));
  if (secret.empty()) return errorf("hook secret: the first line of " + path + " is empty");
  return secret;
}

// The line is an argument of %s and not the format itself, so a percent sign in a URL or an error
// text is printed as it stands.
void say(const std::string& line) { logf("relay: %s", line.c_str()); }

// Flags, secret, service key and libraries are checked before the state's directories and database
// are made, so a wrong setting leaves no new database behind. Then the store, the deliverer and
// the API are built on top of one another, the port is bound, and the service runner gets a set of
// callbacks. Several of these capture locals of this function by reference, so they must not be
// called after it returns.
Error runRelay(const RunFlags& f) {
  if (Error err = service::checkServicePort("port", f.port)) return err;
  if (f.secretFile.empty()) return errorf("--secret-file is required: the hook's secret, the same as in Forgejo");
  Result<std::chrono::milliseconds> maxBackoff = relay::parseDuration(f.maxBackoff);
  if (!maxBackoff.ok()) return wrap("invalid --max-backoff", maxBackoff.err);
  if (maxBackoff.value.count() <= 0) return errorf("invalid --max-backoff: it must be more than 0");
  Result<std::string> secret = readSecret(f.secretFile);
  if (!secret.ok()) return secret.err;
  const Result<std::string>& key = service::processServiceKey();
  if (!key.ok()) return key.err;
  // Loaded here, so that no other command's start-up pays for them.
  if (!relay::sqliteLoadError().empty()) return errorf(relay::sqliteLoadError());
  if (!relay::cryptoLoadError().empty()) return errorf(relay::cryptoLoadError());
  const std::string state = f.state.empty() ? defaultStatePath() : f.state;
  if (Error err = makeParents(state)) return wrap("state", err);
  Result<std::unique_ptr<relay::Store>> opened = relay::Store::open(state);
  if (!opened.ok()) return wrap("state", opened.err);
  // Sole ownership becomes shared here, because the deliverer and the API are both handed the
  // store.
  std::shared_ptr<relay::Store> store = std::move(opened.value);

  auto metrics = std::make_shared<Metrics>();
  relay::DeliveryOptions delivery;
  delivery.key = key.value;
  delivery.maxBackoff = maxBackoff.value;
  delivery.log = say;
  delivery.metrics = metrics;
  delivery.now = nowMs;
  auto deliverer = std::make_shared<relay::Deliverer>(store, delivery);
  relay::RelayOptions options;
  options.secret = secret.value;
  // The deliverer, the API and the life cycle are given the same key value, so a change to where
  // it comes from has to reach all three.
  options.key = key.value;
  options.repos = f.repos;
  options.log = say;
  options.now = nowMs;
  auto api = std::make_shared<relay::RelayApi>(store, deliverer, metrics, options);

  // Bound before anything is served; with --port 0 the system picks the port.
  Result<service::BoundServer> bound = service::bindServer(f.port);
  if (!bound.ok()) return bound.err;
  // Taken from the bound server and not from the flag: with --port 0 the two differ, and the
  // warning and the ready line have to name the real port.
  const int port = bound.value.port;

  // Shared by the housekeeping thread and cleanup: cancelling it ends the wait between two rounds,
  // so that stopping does not take up to a minute.
  auto stop = std::make_shared<CancelSignal>();
  // Declared outside the callbacks because started assigns it and cleanup joins it. A std::thread
  // that is still joinable when it is destroyed ends the process.
  std::thread housekeeping;
  service::ServiceSpec definition;
  definition.bound = bound.value;
  service::Lifecycle::Options& life = definition.life;
  life.helperCommand = {"relay", "run"};
  life.key = key.value;
  life.shuttingDown = [] { say("shutting down..."); };
  definition.log = say;
  definition.started = [&] {
    ::signal(SIGPIPE, SIG_IGN);  // a target that hangs up must not end the relay
    try {
      // At once (what a restart left in the outbox goes out), then every minute.
      housekeeping = std::thread([api, stop] {
        // api and stop are captured by value, so the thread holds its own share of both while a
        // round runs.
        do {
          api->housekeeping();
        } while (!stop->waitFor(std::chrono::minutes(1)));
      });
    } catch (const std::system_error&) {
      // The failure is not passed on, so the start goes on without the thread; it stays unjoinable
      // and cleanup skips the join.
      say("housekeeping not started: no thread could be started for it");
    }
  };
  definition.routes = [&](net::HttpServer& server) {
    api->routes(server);
    countAnswers(metrics, server);
  };
  // The webhook proves itself by its signature; a registration by the key in its URL.
  definition.keyFreeRoutes = {"/forgejo", "/register"};
  definition.noKeyWarning = strf(
      "warning: no service key (KOLTA_SERVICE_KEY or ~/.config/kolta/service-key): anyone who can reach port %d can "
      "register URLs and read the registrations",
      port);
  definition.readyLine = strf("listening on :%d state=%s", port, outside(state).c_str());
  // The order matters: cancelling first lets the join return after the round in progress, and the
  // deliverer is stopped only when no housekeeping round is running any more.
  definition.cleanup = [&] {
    stop->cancel();
    if (housekeeping.joinable()) housekeeping.join();
    deliverer->stop();
  };
  return service::runService(std::move(definition));
}

// Reserves target as an empty file and then lets SQLite fill it, since SQLite takes an empty file
// as a new database. O_EXCL turns an existing target into an error, so an earlier backup is not
// overwritten.
Error runBackup(const BackupFlags& f, const std::string& target) {
  const std::string state = f.state.empty() ? defaultStatePath() : f.state;
  struct stat st;
  // Needed because Database::open creates a missing file: without this check a mistyped --state
  // would produce an empty database and a backup of nothing.
  if (::stat(state.c_str(), &st) != 0) return pathError("stat", state, errno);
  if (!relay::sqliteLoadError().empty()) return errorf(relay::sqliteLoadError());
  // The copy holds what the database holds: the owner's alone from its first byte.
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return errorf(target + " already exists: a backup goes to a new file");
    return pathError("create", target, errno);
  }
  ::close(fd);
  // A second connection to the live file, apart from the running relay's; SQLite's file locks
  // coordinate the two.
  Result<std::unique_ptr<relay::Database>> db = relay::Database::open(state);
  Error err = db.ok() ? db.value->backupTo(target) : db.err;
  // The file made above is removed on failure, so a partial copy is not mistaken for a backup and
  // the same command can be run again without meeting "already exists".
  if (err) {
    (void)::unlink(target.c_str());
    return wrap("backing up " + state, err);
  }
  cli::writeOut("backed up " + state + " to " + target + "\n");
  return Error();
}

}  // namespace

// Adds the two subcommands. Their flag values live in shared_ptrs that the actions capture by
// value, because parsing and running happen after this function has returned and plain locals
// would be gone.
void attachRelay(cli::Command& group) {
  auto* run = group.add("run", "Receive Forgejo's webhooks and deliver them to the registered services");
  run->longHelp =
      "Receives Forgejo's webhooks at POST /forgejo (signed with the hook's secret), turns\n"
      "each into an event, and delivers it to every service registered for it (the\n"
      "dispatcher and the wakeup listeners register at POST /register). Events are kept\n"
      "in a SQLite database until each target took them: a target that is down gets them\n"
      "in order once it is back, and a restart loses nothing. Forgejo is answered only\n"
      "once the event is stored.\n\n"
      "Make the repository's hook with kolta forgejo hook create.\n\n"
      "Examples:\n"
      "  kolta relay run --secret-file /etc/kolta/hook-secret\n"
      "  kolta relay run --port 18080 --repo team/app --secret-file ~/.config/kolta/hook-secret";
  auto rf = std::make_shared<RunFlags>();
  cli::FlagSet& fs = run->flags();
  fs.addInt("port", &rf->port, 18080, "Local port for the relay's HTTP server");
  // The default is worked out while the commands are set up, so the environment and the settings
  // are read at that moment.
  fs.addString("state", &rf->state, defaultStatePath(), "SQLite database of registrations and undelivered events");
  fs.markFilePath("state");
  fs.addString("secret-file", &rf->secretFile, "",
               "File whose first line is the hook's secret, readable by its owner only (required)");
  fs.markFilePath("secret-file");
  fs.addStringArray("repo", &rf->repos,
                    "Only this repository, in owner/name form (repeatable; default: any a registration names)");
  fs.addString("max-backoff", &rf->maxBackoff, "5m", "Longest wait between attempts to deliver to a target");
  run->action = [rf](cli::Command&, const std::vector<std::string>&) { return runRelay(*rf); };

  auto* backup = group.add("backup <file>", "Copy the relay's live database to a new file");
  backup->longHelp =
      "Copies the relay's database safely while the relay runs (a database in WAL mode is\n"
      "not copied with cp). The copy is a database of its own: stop the relay and put it\n"
      "in place of --state to restore.\n\n"
      "Examples:\n"
      "  kolta relay backup /var/backups/kolta-relay.db --state /var/lib/kolta-relay/relay.db";
  // The action reads args[0] without a check and relies on this rule.
  backup->args = cli::ArgRule::exactly(1);
  auto bf = std::make_shared<BackupFlags>();
  backup->flags().addString("state", &bf->state, defaultStatePath(), "The relay's SQLite database");
  backup->flags().markFilePath("state");
  backup->action = [bf](cli::Command&, const std::vector<std::string>& args) { return runBackup(*bf, args[0]); };
}

}  // namespace kolta
