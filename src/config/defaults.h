// Deployment defaults: the flags' defaults for the servers and the repository of one
// deployment. Flags beat the KOLTA_DEFAULT_* environment variables, which beat the user's
// configuration file, then the system's (config_file.h), then the values compiled in.
// Help texts show the effective value.
#pragma once

#include <string>

#include "base/error.h"

namespace kolta {

std::string defaultForgejoHost();       // KOLTA_DEFAULT_FORGEJO_HOST, forgejo_host: host[:port] or a base URL
std::string defaultForgejoUrl();        // forgejoBaseUrl(defaultForgejoHost())
std::string defaultRepo();              // KOLTA_DEFAULT_REPO, repo
std::string defaultRelayUrl();          // KOLTA_DEFAULT_RELAY_URL, relay_url
std::string defaultMatrixHomeserver();  // KOLTA_DEFAULT_MATRIX_HOMESERVER, matrix_homeserver
std::string defaultMatrixDomain();      // KOLTA_DEFAULT_MATRIX_DOMAIN, matrix_domain
std::string defaultSourcebotHost();     // KOLTA_DEFAULT_SOURCEBOT_HOST, sourcebot_host
std::string defaultEmailDomain();       // KOLTA_DEFAULT_EMAIL_DOMAIN, email_domain

// A Forgejo address as self-hosters write it, made a base URL: a value with an http:// or
// https:// scheme stands as written, a bare host or host:port is served over HTTPS; either
// way without trailing "/", so API paths join cleanly.
std::string forgejoBaseUrl(const std::string& hostOrUrl);

// Why the configuration files could not be read, once a default has needed them; no error
// before that or when they read cleanly.
Error deploymentConfigError();

// From now on every default is the compiled-in value: neither the environment nor the files
// are consulted (pages generated at build time must not show the builder's settings).
void useCompiledInDefaults();

}  // namespace kolta
