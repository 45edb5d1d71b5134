// Deployment defaults: compiled in, overridable by KOLTA_DEFAULT_* environment variables;
// flags beat both. Help texts show the effective value.
#pragma once

#include <string>

namespace kolta {

std::string defaultForgejoHost();      // KOLTA_DEFAULT_FORGEJO_HOST: bare host[:port]
std::string defaultForgejoURL();       // "https://" + defaultForgejoHost()
std::string defaultRepo();             // KOLTA_DEFAULT_REPO
std::string defaultRelayURL();         // KOLTA_DEFAULT_RELAY_URL
std::string defaultMatrixHomeserver(); // KOLTA_DEFAULT_MATRIX_HOMESERVER
std::string defaultMatrixDomain();     // KOLTA_DEFAULT_MATRIX_DOMAIN
std::string defaultSourcebotHost();    // KOLTA_DEFAULT_SOURCEBOT_HOST
std::string defaultEmailDomain();      // KOLTA_DEFAULT_EMAIL_DOMAIN

}  // namespace kolta
