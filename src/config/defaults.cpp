#include "config/defaults.h"

#include <atomic>

#include "base/strings.h"
#include "config/config_file.h"

namespace kolta {
namespace {

std::atomic<bool> compiledInOnly{false};
std::atomic<bool> filesRead{false};

// Both files, read once at the first default that is not set in the environment.
const Result<ConfigValues>& fileValues() {
  static const Result<ConfigValues> kValues = [] {
    auto v = readConfigFiles(userConfigPath(), systemConfigPath());
    filesRead = true;
    return v;
  }();
  return kValues;
}

std::string pick(const char* key, const char* envName, const char* builtin) {
  if (compiledInOnly) return builtin;
  std::string v = getEnv(envName);
  if (!v.empty()) return v;
  const auto& files = fileValues();
  if (files.ok()) {
    auto it = files.value.find(key);
    if (it != files.value.end()) return it->second;
  }
  return builtin;
}

}  // namespace

std::string defaultForgejoHost() {
  return pick("forgejo_host", "KOLTA_DEFAULT_FORGEJO_HOST", KOLTA_BUILTIN_FORGEJO_HOST);
}
std::string defaultForgejoUrl() { return forgejoBaseUrl(defaultForgejoHost()); }
std::string defaultRepo() { return pick("repo", "KOLTA_DEFAULT_REPO", KOLTA_BUILTIN_REPO); }
std::string defaultRelayUrl() { return pick("relay_url", "KOLTA_DEFAULT_RELAY_URL", KOLTA_BUILTIN_RELAY_URL); }
std::string defaultMatrixHomeserver() {
  return pick("matrix_homeserver", "KOLTA_DEFAULT_MATRIX_HOMESERVER", KOLTA_BUILTIN_MATRIX_HOMESERVER);
}
std::string defaultMatrixDomain() {
  return pick("matrix_domain", "KOLTA_DEFAULT_MATRIX_DOMAIN", KOLTA_BUILTIN_MATRIX_DOMAIN);
}
std::string defaultSourcebotHost() {
  return pick("sourcebot_host", "KOLTA_DEFAULT_SOURCEBOT_HOST", KOLTA_BUILTIN_SOURCEBOT_HOST);
}
std::string defaultEmailDomain() {
  return pick("email_domain", "KOLTA_DEFAULT_EMAIL_DOMAIN", KOLTA_BUILTIN_EMAIL_DOMAIN);
}

std::string forgejoBaseUrl(const std::string& hostOrUrl) {
  std::string lower = toLower(hostOrUrl.substr(0, 8));
  bool hasScheme = startsWith(lower, "https://") || startsWith(lower, "http://");
  return trimRight(hasScheme ? hostOrUrl : "https://" + hostOrUrl, "/");
}

Error deploymentConfigError() { return filesRead ? fileValues().err : Error(); }

void useCompiledInDefaults() { compiledInOnly = true; }

}  // namespace kolta
