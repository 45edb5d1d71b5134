// kolta: the operator's toolkit for a team of coding agents on a Forgejo server.
// Builds the command tree, runs it over the arguments, and turns the outcome into the exit
// status: a failure is reported by the framework, then its message alone, and exits 1.
#include <cstdio>
#include <string>
#include <vector>

#include "cli/families.h"
#include "cli/man.h"
#include "config/defaults.h"
#include "service/metrics.h"

namespace kolta {

// Stamped by the build (packaging/version.cmake): project(VERSION) and `git describe`.
const char* buildVersion();
const char* buildGitDescribe();  // "" outside a git checkout

namespace {

std::string versionLine() {
  std::string line = std::string("kolta ") + buildVersion();
  if (*buildGitDescribe() != '\0') line += std::string(" (git ") + buildGitDescribe() + ")";
  return line + "\n";
}

// What the root manual page says beyond the command tree: where settings come from.
cli::ManOptions manOptions() {
  cli::ManOptions o;
  o.version = buildVersion();
  o.rootSections = {
      {"Configuration",
       "Deployment defaults (the servers and the repository) come, in this order, from the flags,\n"
       "the KOLTA_DEFAULT_* environment variables, ~/.config/kolta/config.yml,\n"
       "/etc/kolta/config.yml and the values compiled in. The files are YAML, one\n"
       "\"key: value\" line per default:\n"
       "\n"
       "  forgejo_host: git.example.org:3000      # KOLTA_DEFAULT_FORGEJO_HOST\n"
       "  repo: team/app                          # KOLTA_DEFAULT_REPO\n"
       "  relay_url: https://relay.example.org    # KOLTA_DEFAULT_RELAY_URL\n"
       "  matrix_homeserver: https://matrix.example.org  # KOLTA_DEFAULT_MATRIX_HOMESERVER\n"
       "  matrix_domain: example.org              # KOLTA_DEFAULT_MATRIX_DOMAIN\n"
       "  sourcebot_host: sourcebot.example.org   # KOLTA_DEFAULT_SOURCEBOT_HOST\n"
       "  email_domain: example.org               # KOLTA_DEFAULT_EMAIL_DOMAIN\n"
       "  dispatcher_url: http://10.0.0.5:18081   # KOLTA_DEFAULT_DISPATCHER_URL\n"
       "  relay_state: /var/lib/kolta-relay/relay.db  # KOLTA_DEFAULT_RELAY_STATE\n"
       "\n"
       "A Forgejo host is written as host, host:port, https://host[:port] or\n"
       "http://host[:port]; a bare host is reached over HTTPS. Help shows the effective defaults;\n"
       "kolta config view shows each one's value and where it came from."},
      {"Environment",
       "FORGEJO_TOKEN, MATRIX_TOKEN, MATRIX_BOT_TOKEN, MATRIX_SYNC_TOKEN and SOURCEBOT_TOKEN\n"
       "give the tokens; KOLTA_CREDENTIALS_PATH moves the credentials file; KOLTA_SERVICE_KEY\n"
       "is the key the dispatcher and the wakeup listeners share; SSL_CERT_FILE and\n"
       "SSL_CERT_DIR set the certificates outgoing HTTPS trusts."},
      {"Files",
       "~/.config/kolta/config.yml, /etc/kolta/config.yml: deployment defaults.\n\n"
       "~/.config/kolta/credentials.json: per-slot tokens written by the provision commands.\n\n"
       "~/.config/kolta/service-key: the service key when KOLTA_SERVICE_KEY is not set.\n\n"
       "~/.config/tea/config.yml: tea logins, a source of Forgejo tokens.\n\n"
       "/tmp/kolta-dispatcher-state.json: the dispatcher's slots and queue (--state-file).\n\n"
       "/tmp/wakeup-<slot>.log: a wakeup listener's WAKEUP lines.\n\n"
       "The deployment guide, deploy.md in share/doc/kolta (docs/ in the source tree),\n"
       "describes the services, the relay, the systemd units and the tokens each command needs."},
  };
  return o;
}

cli::Command& rootOf(cli::Command& cmd) {
  cli::Command* c = &cmd;
  while (c->parent() != nullptr) c = c->parent();
  return *c;
}

}  // namespace

// Invocations that neither use nor show a deployment default leave the configuration files
// unread (completion requests stay as quick as they can be); the manual pages describe the
// build, not the builder's own environment and files.
bool showsNoDefaults(const std::vector<std::string>& args) {
  if (args.empty()) return false;
  const std::string& first = args[0];
  return first == "__manpages" || first == "__complete" || first == "__completeNoDesc" || first == "completion" ||
         first == "version" || (first == "agent" && args.size() > 1 && args[1] == "slot-info");
}

// Help, `config` and `doctor` must work while a configuration file is being mended: they
// skip a broken file (with one warning line, or as a failed check for `doctor`).
bool toleratesBrokenConfig(const std::vector<std::string>& args) {
  if (args.empty()) return true;
  if (args[0] == "config" || args[0] == "doctor" || args[0] == "help") return true;
  for (const auto& a : args) {
    if (a == "--") break;
    if (a == "--help" || a == "-h") return true;
  }
  return false;
}

// Shown in the root's help; main answers --version before the tree runs.
static bool showVersion = false;

std::unique_ptr<cli::Command> buildCommandTree() {
  auto root = std::make_unique<cli::Command>("kolta", "QRVL kolta monorepo toolkit");
  root->flags().addBool("version", &showVersion, false, "version for kolta");
  // The groups that more than one family fills.
  cli::Command* agent = root->add("agent", "Agent session utilities (relay registration, wakeup listener)");
  cli::Command* ci = root->add("ci", "Interact with Forgejo Actions CI");
  cli::Command* dispatcher =
      root->add("dispatcher", "Non-LLM dispatcher that routes Forgejo events to Claude agent slots");
  cli::Command* forgejo = root->add("forgejo", "Manage Forgejo resources (users, tokens, etc.)");
  cli::Command* matrix = root->add("matrix", "Manage Matrix resources (users, tokens, etc.)");
  cli::Command* relay =
      root->add("relay", "Webhook relay that turns Forgejo webhooks into events for the dispatcher and slots");

  // The command table: every family, and the parent its commands hang under.
  const struct {
    cli::Command* parent;
    void (*attach)(cli::Command&);
  } table[] = {
      {agent, attachAgent},
      {agent, attachWakeup},
      {ci, attachCiLogs},
      {ci, attachCiWorkflow},
      {root.get(), attachComment},
      {root.get(), attachCodesearch},
      {root.get(), attachConfig},
      {dispatcher, attachDispatcher},
      {dispatcher, attachDispatcherStatus},
      {root.get(), attachDoctor},
      {forgejo, attachForgejoHook},
      {forgejo, attachForgejoMirror},
      {forgejo, attachForgejoProvision},
      {root.get(), attachIssue},
      {root.get(), attachKeycloak},
      {root.get(), attachMatrixMessaging},
      {matrix, attachMatrixProvision},
      {root.get(), attachPr},
      {relay, attachRelay},
  };
  for (const auto& row : table) row.attach(*row.parent);

  cli::Command* version = root->add("version", "Print the version of kolta");
  version->args = cli::ArgRule::noArgs();
  version->action = [](cli::Command&, const std::vector<std::string>&) {
    cli::writeOut(versionLine());
    return Error();
  };
  // The build writes the manual pages with this (kolta __manpages <dir>).
  cli::Command* man = root->add("__manpages <dir>", "Write the manual pages into a directory");
  man->hidden = true;
  man->args = cli::ArgRule::exactly(1);
  man->action = [](cli::Command& cmd, const std::vector<std::string>& args) {
    return cli::writeManPages(rootOf(cmd), manOptions(), args[0]);
  };
  return root;
}

}  // namespace kolta

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "--version") {
    kolta::cli::writeOut(kolta::versionLine());
    return 0;
  }
  if (kolta::showsNoDefaults(args)) kolta::useCompiledInDefaults();
  kolta::setMetricsBuildVersion(kolta::buildVersion());
  if (kolta::toleratesBrokenConfig(args)) kolta::tolerateBrokenConfigFiles();
  auto root = kolta::buildCommandTree();
  if (args.empty() || args[0] != "doctor") {
    for (const auto& ignored : kolta::ignoredConfigFiles()) {
      std::string line = kolta::ignoredConfigWarning(ignored) + "\n";
      fwrite(line.data(), 1, line.size(), stderr);
    }
  }
  if (kolta::Error err = kolta::deploymentConfigError()) {
    std::string line = err.message() + "\n";
    fwrite(line.data(), 1, line.size(), stderr);
    return 1;
  }
  kolta::Error err = root->execute(args);
  if (err) {
    std::string line = err.message() + "\n";
    fwrite(line.data(), 1, line.size(), stderr);
    return 1;
  }
  return 0;
}
