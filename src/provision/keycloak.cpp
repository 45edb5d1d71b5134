#include "provision/keycloak.h"

#include <cstdio>

#include "base/format.h"
#include "cli/families.h"
#include "system/process.h"

namespace kolta {

namespace {

// Layout of the Keycloak image the cluster runs.
const char kKcadmPath[] = "/opt/bitnami/keycloak/bin/kcadm.sh";
const char kKcadmConfig[] = "/tmp/kcadm.config";

}  // namespace

std::string shellQuote(std::string_view value) {
  if (value.empty()) return "''";
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

std::string keycloakAddUserScript(const KeycloakUser& user) {
  // The admin password stays in the pod: its shell expands the variable.
  std::string login = strf(
      "%s config credentials --config %s --server http://localhost:8080 --realm master "
      "--user keycloak --password \"$KEYCLOAK_ADMIN_PASSWORD\"",
      kKcadmPath, kKcadmConfig);
  std::string email = shellQuote(user.email);
  std::string create = strf(
      "%s create users --config %s -r %s -s email=%s -s username=%s -s enabled=true "
      "-s emailVerified=true -s firstName=%s -s lastName=%s",
      kKcadmPath, kKcadmConfig, shellQuote(user.realm).c_str(), email.c_str(), email.c_str(),
      shellQuote(user.firstName).c_str(), shellQuote(user.lastName).c_str());
  return login + " && " + create;
}

std::vector<std::string> keycloakExecArgs(const std::string& ns, const std::string& workload,
                                          const std::string& script) {
  return {"-n", ns, "exec", workload, "--", "bash", "-c", script};
}

// --- command ---

namespace {

struct KeycloakFlags {
  std::string email;
  std::string firstName;
  std::string lastName;
  std::string realm;
  std::string ns;
  std::string workload;
};

Error runAddUser(const KeycloakFlags& f) {
  if (f.email.empty()) return errorf("--email is required");
  std::string script = keycloakAddUserScript({f.email, f.firstName, f.lastName, f.realm});
  ProcessResult r = kubectlExec(keycloakExecArgs(f.ns, f.workload, script), OutputMode::kPassThrough);
  if (r.err) return wrap("kubectl exec failed", r.err);
  cli::writeOut(strf("user %s created in realm %s\n", f.email.c_str(), f.realm.c_str()));
  return {};
}

const char kLongHelp[] =
    "Creates a Keycloak user with the given email address, enabling them to log in\n"
    "via Google SSO. The user is created with emailVerified=true and no password —\n"
    "they authenticate exclusively through Google.\n"
    "\n"
    "Runs kcadm.sh inside the Keycloak pod via kubectl exec, so no local credentials\n"
    "or port-forwarding are required.\n"
    "\n"
    "Example:\n"
    "  kolta keycloak add-user --email jane.doe@gmail.com\n"
    "  kolta keycloak add-user --email jane.doe@gmail.com --first-name Jane --last-name Doe";

}  // namespace

void attachKeycloak(cli::Command& root) {
  auto* group = root.add("keycloak", "Keycloak administration utilities");
  auto* cmd = group->add("add-user", "Pre-register a Google account in Keycloak so it can log in via Google SSO");
  cmd->longHelp = kLongHelp;
  auto f = std::make_shared<KeycloakFlags>();
  cmd->action = [f](cli::Command&, const std::vector<std::string>&) { return runAddUser(*f); };
  cli::FlagSet& fs = cmd->flags();
  fs.addString("email", &f->email, "", "Google account email address (required)");
  fs.addString("first-name", &f->firstName, "", "First name (optional)");
  fs.addString("last-name", &f->lastName, "", "Last name (optional)");
  fs.addString("realm", &f->realm, "kube", "Keycloak realm to add the user to");
  fs.addString("namespace", &f->ns, "authentication", "Kubernetes namespace of the Keycloak pod");
  fs.addString("workload", &f->workload, "statefulset/keycloak",
               "Workload to exec into (e.g. statefulset/keycloak, pod/keycloak-0)");
}

}  // namespace kolta
