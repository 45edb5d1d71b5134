#include "provision/forgejo_provision.h"

#include <cstdio>
#include <ctime>
#include <iostream>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "cli/families.h"
#include "config/credentials.h"
#include "config/defaults.h"
#include "config/slot.h"
#include "provision/password.h"

namespace kolta {

std::string slotUsername(const std::string& operatorName, const std::string& slot) {
  if (operatorName.empty()) return slot + "-bot";
  std::smatch m;
  if (std::regex_search(slot, m, slotNumberPattern())) {
    return "claude-" + operatorName + "-" + m[1].str();
  }
  return "claude-" + operatorName + "-" + slot;
}

static bool badSegment(const std::string& s) { return s.empty() || s == "." || s == ".."; }

Result<std::vector<RepoGrant>> parseRepoGrants(const std::vector<std::string>& values) {
  std::vector<RepoGrant> grants;
  for (const auto& v : values) {
    size_t slash = v.find('/');
    if (slash == std::string::npos) {
      return errorf(strf("--repo %s must be in owner/repo format", quote(v).c_str()));
    }
    RepoGrant g{v.substr(0, slash), v.substr(slash + 1)};
    // Each part becomes one path segment of the collaborator request.
    if (badSegment(g.owner) || badSegment(g.name)) {
      return errorf(strf("--repo %s must be in owner/repo format", quote(v).c_str()));
    }
    grants.push_back(std::move(g));
  }
  return grants;
}

// --- forgejoAdminClient ---

namespace {

// "<what>: HTTP <status>: <trimmed reply>" unless the status is one of those accepted.
StatusCheck acceptOnly(std::initializer_list<int> accepted, std::string what) {
  std::vector<int> ok(accepted);
  return [ok, what](int status, const std::string& body) {
    for (int s : ok) {
      if (s == status) return Error();
    }
    return errorf(strf("%s: HTTP %d: %s", what.c_str(), status, trimSpace(body).c_str()));
  };
}

}  // namespace

ForgejoAdminClient::ForgejoAdminClient(const std::string& host, std::string adminToken)
    : api_(trimRight(forgejoBaseUrl(host), "/"), std::move(adminToken), 15000) {
  api_.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
}

Result<bool> ForgejoAdminClient::userExists(const std::string& username) const {
  // The account itself, by name: Forgejo matches user names without regard to case, so an
  // account whose name differs only in case is found (a create would be refused for it).
  PathPart user = seg(username, "user");
  auto reply = api_.send({.path = {"users", user}});
  if (!reply.ok()) return reply.err;
  if (reply.value.status == 200) return true;
  if (reply.value.status == 404) return false;
  return errorf(strf("GET users/%s returned HTTP %d", user.text().c_str(), reply.value.status));
}

Error ForgejoAdminClient::createUser(const std::string& username, const std::string& email) const {
  auto password = generatePassword();
  if (!password.ok()) return wrap("generating password", password.err);
  Json body = {
      {"email", email},       {"login_name", username}, {"must_change_password", false}, {"password", password.value},
      {"send_notify", false}, {"source_id", 0},         {"username", username}};
  ForgejoRequest req{.method = "POST", .path = {"admin/users"}, .body = jsonText(body)};
  wipeSecret(password.value);
  wipeSecret(body["password"].get_ref<std::string&>());
  Error err = api_.fetch(req, acceptOnly({201}, "create user " + quote(username))).err;
  wipeSecret(*req.body);
  return err;
}

Error ForgejoAdminClient::setPassword(const std::string& username, const std::string& password) const {
  Json body = {{"login_name", username}, {"password", password}, {"source_id", 0}};
  ForgejoRequest req{.method = "PATCH", .path = {"admin/users", seg(username, "user")}, .body = jsonText(body)};
  wipeSecret(body["password"].get_ref<std::string&>());
  Error err = api_.fetch(req, acceptOnly({200}, "set password for " + quote(username))).err;
  wipeSecret(*req.body);
  return err;
}

Result<std::string> ForgejoAdminClient::generateToken(const std::string& username, const std::string& password) const {
  Json body = {{"name", "kolta-slot-" + std::to_string(static_cast<long long>(std::time(nullptr)))},
               {"scopes", {"write:repository", "write:issue", "read:user"}}};
  ForgejoRequest req{.method = "POST",
                     .path = {"users", seg(username, "user"), "tokens"},
                     .body = jsonText(body),
                     .basicUser = username,
                     .basicPassword = password};
  auto reply = api_.fetch(req, acceptOnly({201}, "generate token for " + quote(username)));
  wipeSecret(req.basicPassword);
  if (!reply.ok()) return reply.err;
  auto parsed = parseJson(reply.value);
  if (!parsed.ok()) return wrap("parse token response", parsed.err);
  if (Error err = checkObject(parsed.value, "object")) return wrap("parse token response", err);
  std::string sha1;
  if (Error err = readString(parsed.value, "sha1", sha1)) return wrap("parse token response", err);
  if (sha1.empty()) {
    return errorf(strf("generate token for %s: response missing sha1 field", quote(username).c_str()));
  }
  return sha1;
}

Error ForgejoAdminClient::addCollaborator(const std::string& owner, const std::string& repo,
                                          const std::string& username) const {
  Json body = {{"permission", "write"}};
  // 422: the user already holds access to the repository.
  return api_
      .fetch(
          {.method = "PUT",
           .path = {"repos", seg(owner, "owner"), seg(repo, "repository name"), "collaborators", seg(username, "user")},
           .body = jsonText(body)},
          acceptOnly({204, 422},
                     strf("add collaborator %s to %s/%s", quote(username).c_str(), owner.c_str(), repo.c_str())))
      .err;
}

// --- provisioning ---

Result<std::vector<ProvisionResult>> provisionForgejoSlots(const ForgejoAdminClient& client,
                                                           const ForgejoProvisionPlan& plan,
                                                           const std::function<void(const std::string&)>& warn) {
  std::vector<ProvisionResult> results;
  for (const auto& slot : plan.slots) {
    std::string username = slotUsername(plan.operatorName, slot);
    std::string email = username + "@" + plan.emailDomain;
    const std::string q = quote(username);

    auto exists = client.userExists(username);
    if (!exists.ok()) return wrap("checking user " + q, exists.err);

    bool created = false;
    if (!exists.value) {
      if (Error err = client.createUser(username, email)) {
        return wrap("creating user " + q, err);
      }
      created = true;
    }

    // Every run resets the password: it is needed to mint the token and is kept nowhere.
    auto password = generatePassword();
    if (!password.ok()) {
      return wrap("setting password for " + q, password.err);
    }
    if (Error err = client.setPassword(username, password.value)) {
      wipeSecret(password.value);
      return wrap("setting password for " + q, err);
    }
    auto token = client.generateToken(username, password.value);
    wipeSecret(password.value);
    if (!token.ok()) {
      return wrap("generating token for " + q, token.err);
    }

    for (const auto& g : plan.grants) {
      if (Error err = client.addCollaborator(g.owner, g.name, username)) {
        return wrap(strf("granting %s access to %s/%s", q.c_str(), g.owner.c_str(), g.name.c_str()), err);
      }
    }

    results.push_back({slot, username, token.value, created});

    if (plan.save) {
      if (Error err = saveSlotCredentials(slot, token.value, username, "", "")) {
        warn(strf("warning: could not save credentials for %s: %s\n", slot.c_str(), err.message().c_str()));
      }
    }
  }
  return results;
}

std::string formatForgejoResults(const std::vector<ProvisionResult>& results, const std::string& format) {
  std::string out;
  if (format == "json") {
    OrderedJson arr = OrderedJson::array();
    for (const auto& r : results) {
      OrderedJson o;
      o["Slot"] = r.slot;
      o["Username"] = r.username;
      o["Token"] = r.token;
      o["Created"] = r.created;
      arr.push_back(std::move(o));
    }
    return jsonText(arr, 2) + "\n";
  }
  if (format == "shell") {
    for (const auto& r : results) out += "--slot-token " + r.slot + "=" + r.token + "\n";
    return out;
  }
  auto row = [](const std::string& a, const std::string& b, const std::string& c, const std::string& d) {
    return padRight(a, 20) + " " + padRight(b, 30) + " " + padRight(c, 8) + " " + d + "\n";
  };
  out += row("SLOT", "USERNAME", "CREATED", "TOKEN");
  out += std::string(90, '-') + "\n";
  for (const auto& r : results) out += row(r.slot, r.username, r.created ? "yes" : "no", r.token);
  return out;
}

// --- command ---

namespace {

struct ProvisionFlags {
  std::string host;
  std::string adminToken;
  std::vector<std::string> slots;
  std::string operatorName;
  std::vector<std::string> repos;
  std::string emailDomain;
  std::string format;
  bool save = false;
};

Error runProvision(const ProvisionFlags& f) {
  if (f.slots.empty()) return errorf("at least one --slot is required");

  std::string token = f.adminToken;
  if (token.empty()) {
    auto resolved = resolveToken(f.host);
    if (!resolved.ok()) {
      return wrapWith(strf("no Forgejo token: %s (set --admin-token or FORGEJO_TOKEN, or configure tea)",
                           resolved.err.message().c_str()),
                      resolved.err);
    }
    token = resolved.value;
  }

  ForgejoAdminClient client(f.host, token);

  auto grants = parseRepoGrants(f.repos);
  if (!grants.ok()) return grants.err;

  ForgejoProvisionPlan plan{f.slots, f.operatorName, f.emailDomain, grants.value, f.save};
  auto results = provisionForgejoSlots(client, plan, [](const std::string& text) { std::fputs(text.c_str(), stderr); });
  if (!results.ok()) return results.err;

  std::string out = formatForgejoResults(results.value, f.format);
  cli::writeOut(out);
  return {};
}

std::string provisionLongHelp() {
  return "Creates a Forgejo user for each named slot (if it does not already exist),\n"
         "generates a new API token for it, and optionally grants write access to\n"
         "repositories.\n"
         "\n"
         "Usernames follow the pattern claude-<operator>-<N>, where N is the slot number\n"
         "(e.g. --operator alice --slot kolta-slot-3 gives claude-alice-3).\n"
         "Without --operator, falls back to <slot>-bot (legacy).\n"
         "\n"
         "Existing users are left untouched; only a new token is generated.\n"
         "\n"
         "Use --repo to grant write collaborator access to a repository (repeatable).\n"
         "\n"
         "Use --save to write tokens to ~/.config/kolta/credentials.json so that\n"
         "kolta subcommands discover them automatically.\n"
         "\n"
         "Examples:\n"
         "  kolta forgejo provision --operator alice \\\n"
         "    --slot kolta-slot-1 --slot kolta-slot-2 --slot kolta-slot-3 --slot kolta-slot-4 \\\n"
         "    --repo " +
         defaultRepo() +
         " --save\n"
         "\n"
         "  kolta forgejo provision --slot kolta-slot-1 --format shell";
}

}  // namespace

void attachForgejoProvision(cli::Command& forgejo) {
  auto* cmd = forgejo.add("provision", "Declaratively provision per-slot Forgejo accounts and API tokens");
  cmd->longHelp = provisionLongHelp();
  auto f = std::make_shared<ProvisionFlags>();
  cmd->action = [f](cli::Command&, const std::vector<std::string>&) { return runProvision(*f); };
  cli::FlagSet& fs = cmd->flags();
  fs.addString("host", &f->host, defaultForgejoHost(), "Forgejo hostname");
  fs.addString("admin-token", &f->adminToken, "", "Forgejo admin token (or set FORGEJO_TOKEN / tea config)");
  fs.addStringArray("slot", &f->slots, "Slot name to provision (repeatable, e.g. kolta-slot-1)");
  fs.addString("operator", &f->operatorName, "",
               "Operator prefix for username derivation (e.g. alice → claude-alice-N)");
  fs.addStringArray("repo", &f->repos, "Grant write access to this repo (repeatable, format: owner/repo)");
  fs.addString("email-domain", &f->emailDomain, defaultEmailDomain(), "Domain for bot account email addresses");
  fs.addString("format", &f->format, "table", "Output format: table, shell, json");
  fs.setChoices("format", {"table", "shell", "json"});
  fs.addBool("save", &f->save, false, "Save tokens to ~/.config/kolta/credentials.json");
}

}  // namespace kolta
