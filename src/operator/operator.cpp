// The operator's own commands: `config view` and `config path` (where settings come from)
// and `doctor` (whether the deployment's parts answer).
#include <map>
#include <memory>

#include "cli/families.h"
#include "config/config_file.h"
#include "config/defaults.h"
#include "operator/config_view.h"
#include "operator/doctor.h"

namespace kolta {
namespace {

// Storage the flag parser writes into and the view action reads afterwards.
struct ConfigViewFlags {
  bool json = false;
  std::map<std::string, std::string> values;  // by configuration key, bound to --<key-with-dashes>
};

// Turns a key into its flag's name, "forgejo_host" into "forgejo-host". Registration and the later
// changed() lookup both go through here, so the two spellings cannot drift apart.
std::string flagName(std::string key) {
  for (char& c : key) {
    if (c == '_') c = '-';
  }
  return key;
}

struct DoctorFlags {
  bool json = false;
  std::string dispatcherUrl;
  std::string forgejoHost;
  std::string relayUrl;
};

}  // namespace

void attachConfig(cli::Command& root) {
  cli::Command* config = root.add("config", "Show the settings in force and where they come from");

  // Static because the flags keep pointers into it and the action reads it after attachConfig has
  // returned; a plain local would be gone by then.
  static ConfigViewFlags viewFlags;
  cli::Command* view = config->add("view", "Print every setting, its value and where the value comes from");
  view->longHelp =
      "Print every setting, its effective value and its origin: flag, environment, user file\n"
      "(~/.config/kolta/config.yml), system file (/etc/kolta/config.yml) or compiled in.\n"
      "Secrets (the service key and the tokens) show only \"set\" or \"unset\", never their value.\n"
      "A flag shows what a command given that flag would use. A broken configuration file is\n"
      "skipped (one line on standard error says so), so this works while the file is being\n"
      "mended.";
  view->args = cli::ArgRule::noArgs();
  view->flags().addBool("json", &viewFlags.json, false, "Print one JSON document instead of the table");
  // Creates every entry first, with an empty value, so that the loop below can bind each flag to
  // its own string. A key added to configKeys() gets its flag with no change here.
  for (const std::string& key : configKeys()) {
    viewFlags.values[key];  // the map's nodes stay put: the flags can point at them
  }
  for (auto& [key, value] : viewFlags.values) {
    view->flags().addString(flagName(key), &value, "", "show this value for " + key + " as given by a flag");
  }
  view->action = [](cli::Command& cmd, const std::vector<std::string>&) {
    std::map<std::string, std::string> given;
    for (const auto& [key, value] : viewFlags.values) {
      // Asks whether the flag was given, not whether its value is empty, so a flag explicitly set
      // to "" still counts as an override and an untouched one does not hide the value from a file
      // or the environment.
      if (cmd.changed(flagName(key))) given[key] = value;
    }
    auto rows = settingRows(given);
    // Only the JSON form gets a newline added here; the table is written as settingsTable returns
    // it.
    cli::writeOut(viewFlags.json ? jsonText(settingsJson(rows), 2) + "\n" : settingsTable(rows));
    return Error();
  };

  cli::Command* path = config->add("path", "Print the configuration files kolta reads, strongest first");
  path->args = cli::ArgRule::noArgs();
  path->action = [](cli::Command&, const std::vector<std::string>&) {
    std::string out;
    // User file before system file, which is the "strongest first" order the help promises. Empty
    // paths are left out, and no test is made here of whether a file exists.
    for (const std::string& p : {userConfigPath(), systemConfigPath()}) {
      if (!p.empty()) out += p + "\n";
    }
    cli::writeOut(out);
    return Error();
  };
}

void attachDoctor(cli::Command& root) {
  // Static for the same reason as viewFlags: the flags and the action use it after this function
  // returns.
  static DoctorFlags flags;
  cli::Command* doctor = root.add("doctor", "Check that the deployment's parts answer and accept kolta's keys");
  doctor->longHelp =
      "Check, one line each: the configuration files parse; the service key is set and follows\n"
      "the key rules; the Forgejo token resolves and Forgejo accepts it; the dispatcher answers\n"
      "at --dispatcher-url and accepts the key; each slot it lists answers as its name; the relay\n"
      "answers at its base URL, accepts the key, holds the dispatcher's and each slot's\n"
      "registration, and has no event waiting 10 minutes or more for a target. A failed check\n"
      "names what is wrong and the command that mends it, and the exit status is 1. Only the\n"
      "configured servers are contacted.";
  doctor->args = cli::ArgRule::noArgs();
  doctor->reportsOwnErrors = true;  // the failed checks are the report
  // The defaults are looked up when the command is attached, so a run without flags checks the
  // servers the settings name, and a flag replaces one target for that run.
  doctor->flags().addString("dispatcher-url", &flags.dispatcherUrl, defaultDispatcherUrl(), "dispatcher base URL");
  doctor->flags().addString("host", &flags.forgejoHost, defaultForgejoHost(), "Forgejo host[:port] or base URL");
  doctor->flags().addString("relay", &flags.relayUrl, defaultRelayUrl(), "relay base URL");
  doctor->flags().addBool("json", &flags.json, false, "Print one JSON document instead of the lines");
  doctor->action = [](cli::Command&, const std::vector<std::string>&) {
    // Filled by position in DoctorTargets' field order, which differs from DoctorFlags'. All three
    // are strings, so a swapped pair would compile and probe the wrong servers.
    auto checks = runDoctor({flags.forgejoHost, flags.dispatcherUrl, flags.relayUrl});
    // Written before the failures are counted, so the full report comes out whether or not the
    // command then returns an error.
    cli::writeOut(flags.json ? jsonText(doctorJson(checks), 2) + "\n" : doctorText(checks));
    size_t failures = 0;
    for (const auto& c : checks) failures += c.ok ? 0 : 1;
    if (failures == 0) return Error();
    // The error is what makes the command fail; with 2 bad rows out of 7 it reads "2 of 7 checks
    // failed".
    return errorf(std::to_string(failures) + " of " + std::to_string(checks.size()) + " checks failed");
  };
}

}  // namespace kolta
