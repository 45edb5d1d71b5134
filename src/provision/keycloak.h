// Pre-registration of Google SSO users in Keycloak: a two-step kcadm.sh script (log in with
// the admin password from the pod's environment, then create the user) run by bash inside
// the Keycloak workload through kubectl exec. Every flag value enters the script quoted.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kolta {

// One shell word: '' for empty, else the value in single quotes with each ' as '\''.
std::string shellQuote(std::string_view value);

struct KeycloakUser {
  std::string email;
  std::string firstName;
  std::string lastName;
  std::string realm;
};

// "<login> && <create>", as bash -c runs it in the pod.
std::string keycloakAddUserScript(const KeycloakUser& user);

// kubectl arguments: -n <ns> exec <workload> -- bash -c <script>.
std::vector<std::string> keycloakExecArgs(const std::string& ns, const std::string& workload,
                                          const std::string& script);

}  // namespace kolta
