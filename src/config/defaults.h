// Deployment defaults: the flags' defaults for the servers and the repository of one
// deployment. Flags beat the KOLTA_DEFAULT_* environment variables, which beat the user's
// configuration file, then the system's (config_file.h), then the values compiled in.
// Help texts show the effective value.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "config/config_file.h"

namespace kolta {

std::string defaultForgejoHost();       // KOLTA_DEFAULT_FORGEJO_HOST, forgejo_host: host[:port] or a base URL
std::string defaultForgejoUrl();        // forgejoBaseUrl(defaultForgejoHost())
std::string defaultRepo();              // KOLTA_DEFAULT_REPO, repo
std::string defaultRelayUrl();          // KOLTA_DEFAULT_RELAY_URL, relay_url
std::string defaultMatrixHomeserver();  // KOLTA_DEFAULT_MATRIX_HOMESERVER, matrix_homeserver
std::string defaultMatrixDomain();      // KOLTA_DEFAULT_MATRIX_DOMAIN, matrix_domain
std::string defaultSourcebotHost();     // KOLTA_DEFAULT_SOURCEBOT_HOST, sourcebot_host
std::string defaultEmailDomain();       // KOLTA_DEFAULT_EMAIL_DOMAIN, email_domain
std::string defaultDispatcherUrl();     // KOLTA_DEFAULT_DISPATCHER_URL, dispatcher_url

// The repository a deployment chose (KOLTA_DEFAULT_REPO or a file's repo); "" when only the
// compiled-in value is there, so commands that can infer one from git do not pretend to.
std::string configuredRepo();

// Where a setting's effective value comes from, strongest first.
enum class Origin { kFlag, kEnvironment, kUserFile, kSystemFile, kCompiledIn, kUnset };
std::string originName(Origin origin);  // "flag", "environment", "user file", ..., "none"

// One deployment default as the commands see it, before any flag.
struct DefaultSetting {
  std::string key;      // the files' key: "repo"
  std::string envName;  // "KOLTA_DEFAULT_REPO"
  std::string value;
  Origin origin = Origin::kCompiledIn;
};

// The rule behind every default, as data: the environment's value, else the user's file's,
// else the system's (nullptr: a file that is skipped), else the compiled-in value.
DefaultSetting chooseDefault(const std::string& key, const std::string& envName, const std::string& envValue,
                             const ConfigValues* user, const ConfigValues* system, const std::string& builtin);

// Every deployment default, in configKeys() order (this reads the files).
std::vector<DefaultSetting> effectiveDefaults();

// A Forgejo address as self-hosters write it, made a base URL: a value with an http:// or
// https:// scheme stands as written, a bare host or host:port is served over HTTPS; either
// way without trailing "/", so API paths join cleanly.
std::string forgejoBaseUrl(const std::string& hostOrUrl);

// Why the configuration files could not be read, once a default has needed them; no error
// before that or when they read cleanly.
Error deploymentConfigError();

// Commands that must work while a file is being mended (help, `config`, `doctor`) skip a
// broken file instead of failing: its keys come from the next source down, and
// deploymentConfigError() stays empty.
void tolerateBrokenConfigFiles();

// The files skipped so far: path and why (only once the files have been read).
struct IgnoredConfigFile {
  std::string path;
  Error err;
};
std::vector<IgnoredConfigFile> ignoredConfigFiles();

// "warning: ignoring <path>: <what is wrong>" for one skipped file.
std::string ignoredConfigWarning(const IgnoredConfigFile& file);

// From now on every default is the compiled-in value: neither the environment nor the files
// are consulted (pages generated at build time must not show the builder's settings).
void useCompiledInDefaults();

}  // namespace kolta
