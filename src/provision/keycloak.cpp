#include "cli/families.h"

namespace kolta {

static Error notImplemented(cli::Command&, const std::vector<std::string>&) {
  return errorf("not implemented yet");
}

void attachKeycloak(cli::Command& root) {
  auto* k = root.add("keycloak", "Keycloak administration utilities");
  k->add("add-user", "Pre-register a Google account in Keycloak so it can log in via Google SSO")->action = notImplemented;
}

}  // namespace kolta
