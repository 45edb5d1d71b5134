/*
 * Resolves a default by finding its row in one table, then trying the environment, the two
 * configuration files and the row's built-in value. The getters, configuredRepo() and
 * effectiveDefaults() all go through lookup(), which gathers the sources and leaves the choice to
 * chooseDefault(). Process-wide flags steer this: two are switched on by callers and never off
 * again, and a third records that the files were read. Throw a switch before asking for the
 * defaults it is to affect, since strings already returned do not change.
 */
#include "config/defaults.h"

#include <atomic>

#include "base/strings.h"
#include "config/config_file.h"

namespace kolta {
namespace {

std::atomic<bool> compiledInOnly{false};
std::atomic<bool> tolerant{false};
// Lets deploymentConfigError() and ignoredConfigFiles() ask about the files without causing a
// read, which calling fileValues() first would do.
std::atomic<bool> filesRead{false};

struct FileValues {
  std::string userPath;
  std::string systemPath;
  Result<ConfigValues> user;
  Result<ConfigValues> system;
};

// Both files, read once at the first default that is not set in the environment.
const FileValues& fileValues() {
  // A local static is initialised once even when threads race, so the first callers share one
  // read; a file edited later is not seen by this process.
  static const FileValues kValues = [] {
    FileValues v{userConfigPath(), systemConfigPath(), ConfigValues(), ConfigValues()};
    v.user = readConfigFile(v.userPath);
    v.system = readConfigFile(v.systemPath);
    // Set inside the initialiser, after both reads: a thread that sees it early still waits in
    // fileValues() until the static is complete.
    filesRead = true;
    return v;
  }();
  return kValues;
}

struct KeySource {
  const char* key;
  const char* envName;
  const char* builtin;
};

// In configKeys() order.
const KeySource kSources[] = {
    {"forgejo_host", "KOLTA_DEFAULT_FORGEJO_HOST", KOLTA_BUILTIN_FORGEJO_HOST},
    {"repo", "KOLTA_DEFAULT_REPO", KOLTA_BUILTIN_REPO},
    {"relay_url", "KOLTA_DEFAULT_RELAY_URL", KOLTA_BUILTIN_RELAY_URL},
    {"matrix_homeserver", "KOLTA_DEFAULT_MATRIX_HOMESERVER", KOLTA_BUILTIN_MATRIX_HOMESERVER},
    {"matrix_domain", "KOLTA_DEFAULT_MATRIX_DOMAIN", KOLTA_BUILTIN_MATRIX_DOMAIN},
    {"sourcebot_host", "KOLTA_DEFAULT_SOURCEBOT_HOST", KOLTA_BUILTIN_SOURCEBOT_HOST},
    {"email_domain", "KOLTA_DEFAULT_EMAIL_DOMAIN", KOLTA_BUILTIN_EMAIL_DOMAIN},
    {"dispatcher_url", "KOLTA_DEFAULT_DISPATCHER_URL", KOLTA_BUILTIN_DISPATCHER_URL},
    // The relay's database; none compiled in: `relay run` then uses the user's state directory.
    {"relay_state", "KOLTA_DEFAULT_RELAY_STATE", ""},
};

DefaultSetting lookup(const KeySource& source) {
  if (compiledInOnly) return {source.key, source.envName, source.builtin, Origin::kCompiledIn};
  std::string env = getEnv(source.envName);
  // Returns before fileValues(), so a broken file is not even opened when the environment answers.
  // An empty variable counts as unset.
  if (!env.empty()) return chooseDefault(source.key, source.envName, env, nullptr, nullptr, source.builtin);
  const FileValues& files = fileValues();
  // Strictly, a broken user file hides the system file too: the command stops anyway.
  const ConfigValues* user = files.user.ok() ? &files.user.value : nullptr;
  // With a broken user file and a system file holding repo, strict mode passes nullptr for both
  // and the built-in value results; tolerant mode uses the system's repo.
  const ConfigValues* system = files.system.ok() && (tolerant || files.user.ok()) ? &files.system.value : nullptr;
  return chooseDefault(source.key, source.envName, env, user, system, source.builtin);
}

std::string pick(const char* key) {
  for (const auto& source : kSources) {
    if (std::string(source.key) == key) return lookup(source).value;
  }
  // An unknown key gives "" and no error, so the literals in the getters below must match kSources
  // exactly.
  return "";
}

}  // namespace

std::string defaultForgejoHost() { return pick("forgejo_host"); }
std::string defaultForgejoUrl() { return forgejoBaseUrl(defaultForgejoHost()); }
std::string defaultRepo() { return pick("repo"); }
std::string defaultRelayUrl() { return pick("relay_url"); }
std::string defaultMatrixHomeserver() { return pick("matrix_homeserver"); }
std::string defaultMatrixDomain() { return pick("matrix_domain"); }
std::string defaultSourcebotHost() { return pick("sourcebot_host"); }
std::string defaultEmailDomain() { return pick("email_domain"); }
std::string defaultDispatcherUrl() { return pick("dispatcher_url"); }

std::string configuredRepo() {
  for (const auto& source : kSources) {
    if (std::string(source.key) != "repo") continue;
    DefaultSetting s = lookup(source);
    // Tests the origin, not the text: a deployment that sets the same repository as the built-in
    // one still counts as having chosen it.
    return s.origin == Origin::kCompiledIn ? "" : s.value;
  }
  return "";
}

std::string originName(Origin origin) {
  switch (origin) {
    case Origin::kFlag:
      return "flag";
    case Origin::kEnvironment:
      return "environment";
    case Origin::kUserFile:
      return "user file";
    case Origin::kSystemFile:
      return "system file";
    case Origin::kCompiledIn:
      return "compiled in";
    case Origin::kUnset:
      break;
  }
  return "none";
}

DefaultSetting chooseDefault(const std::string& key, const std::string& envName, const std::string& envValue,
                             const ConfigValues* user, const ConfigValues* system, const std::string& builtin) {
  DefaultSetting s{key, envName, builtin, Origin::kCompiledIn};
  if (!envValue.empty()) {
    s.value = envValue;
    s.origin = Origin::kEnvironment;
    return s;
  }
  // The list order is the precedence, and the first file holding the key wins. Presence decides:
  // an empty value in a file is taken, unlike an empty environment value.
  for (auto [values, origin] : {std::pair{user, Origin::kUserFile}, {system, Origin::kSystemFile}}) {
    if (values == nullptr) continue;
    auto it = values->find(key);
    if (it != values->end()) {
      s.value = it->second;
      s.origin = origin;
      return s;
    }
  }
  return s;
}

std::vector<DefaultSetting> effectiveDefaults() {
  std::vector<DefaultSetting> out;
  for (const auto& source : kSources) out.push_back(lookup(source));
  return out;
}

std::string forgejoBaseUrl(const std::string& hostOrUrl) {
  std::string lower = toLower(hostOrUrl.substr(0, 8));
  bool hasScheme = startsWith(lower, "https://") || startsWith(lower, "http://");
  return trimRight(hasScheme ? hostOrUrl : "https://" + hostOrUrl, "/");
}

Error deploymentConfigError() {
  if (!filesRead || tolerant) return Error();
  const FileValues& files = fileValues();
  // When both files are broken, only the user's error is reported.
  return files.user.ok() ? files.system.err : files.user.err;
}

// Also takes effect after the files were read: fileValues() keeps their errors, and lookup()
// checks the flag on each call.
void tolerateBrokenConfigFiles() { tolerant = true; }

std::vector<IgnoredConfigFile> ignoredConfigFiles() {
  std::vector<IgnoredConfigFile> out;
  if (!filesRead || !tolerant) return out;
  const FileValues& files = fileValues();
  if (!files.user.ok()) out.push_back({files.userPath, files.user.err});
  if (!files.system.ok()) out.push_back({files.systemPath, files.system.err});
  return out;
}

std::string ignoredConfigWarning(const IgnoredConfigFile& file) {
  // The error names the file already ("<path>:<line>: ..." or "reading <path>: ..."): say it once.
  std::string what = file.err.message();
  if (startsWith(what, file.path + ":")) {
    what = "line " + what.substr(file.path.size() + 1);
  } else if (startsWith(what, "reading " + file.path + ": ")) {
    // Ten is "reading " (8) plus ": " (2); with the 8-character path "/h/k.yml", 18 characters go.
    what = what.substr(file.path.size() + 10);
  }
  return "warning: ignoring " + file.path + ": " + what;
}

void useCompiledInDefaults() { compiledInOnly = true; }

}  // namespace kolta
