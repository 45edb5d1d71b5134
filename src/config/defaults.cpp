#include "config/defaults.h"

#include "base/strings.h"

namespace kolta {
namespace {

std::string pick(const char* envName, const char* builtin) {
  std::string v = getEnv(envName);
  return v.empty() ? std::string(builtin) : v;
}

}  // namespace

std::string defaultForgejoHost() { return pick("KOLTA_DEFAULT_FORGEJO_HOST", KOLTA_BUILTIN_FORGEJO_HOST); }
std::string defaultForgejoURL() { return "https://" + defaultForgejoHost(); }
std::string defaultRepo() { return pick("KOLTA_DEFAULT_REPO", KOLTA_BUILTIN_REPO); }
std::string defaultRelayURL() { return pick("KOLTA_DEFAULT_RELAY_URL", KOLTA_BUILTIN_RELAY_URL); }
std::string defaultMatrixHomeserver() {
  return pick("KOLTA_DEFAULT_MATRIX_HOMESERVER", KOLTA_BUILTIN_MATRIX_HOMESERVER);
}
std::string defaultMatrixDomain() { return pick("KOLTA_DEFAULT_MATRIX_DOMAIN", KOLTA_BUILTIN_MATRIX_DOMAIN); }
std::string defaultSourcebotHost() { return pick("KOLTA_DEFAULT_SOURCEBOT_HOST", KOLTA_BUILTIN_SOURCEBOT_HOST); }
std::string defaultEmailDomain() { return pick("KOLTA_DEFAULT_EMAIL_DOMAIN", KOLTA_BUILTIN_EMAIL_DOMAIN); }

}  // namespace kolta
