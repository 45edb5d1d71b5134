#include "provision/matrix_provision.h"

#include <locale.h>
#include <wctype.h>

#include <cstdio>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "cli/families.h"
#include "config/credentials.h"
#include "config/defaults.h"
#include "config/slot.h"
#include "net/url.h"
#include "provision/forgejo_provision.h"
#include "system/process.h"

namespace kolta {

namespace {

const char kMasDeployment[] = "deployment/matrix-matrix-authentication-service";
// The prefix MAS puts on compatibility access tokens; compatTokenPattern matches it.
const char kCompatTokenPrefix[] = "mct_";
const char kDispatcherKey[] = "kolta-dispatcher";

}  // namespace

std::string upperText(const std::string& s) {
  // C.UTF-8 carries the Unicode case tables; without it only ASCII letters change.
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t n = decodeRune(s, i, r);
    bool invalid = (r == 0xFFFD && n == 1 && static_cast<unsigned char>(s[i]) >= 0x80);
    if (invalid) {
      out.push_back(s[i]);  // keep bytes that are not UTF-8 as they are
    } else if (r < 0x80) {
      out.push_back(static_cast<char>(r >= 'a' && r <= 'z' ? r - 'a' + 'A' : r));
    } else {
      char32_t u = utf8 ? static_cast<char32_t>(towupper_l(static_cast<wint_t>(r), utf8)) : r;
      appendRune(out, u);
    }
    i += n;
  }
  return out;
}

std::string matrixDisplayName(const std::string& operatorName, const std::string& slot) {
  std::smatch m;
  if (!operatorName.empty() && std::regex_search(slot, m, slotNumberPattern())) {
    return "Claude " + upperText(operatorName) + "-" + m[1].str();
  }
  return "Claude (" + slot + ")";
}

std::string dispatcherDisplayName(const std::string& operatorName) {
  return "Claude " + upperText(operatorName) + " Dispatcher";
}

std::string homeserverDomain(const std::string& homeserver) {
  // A URL names the server by its host, and its port unless it is the scheme's own.
  Result<net::URL> u = net::parseUrl(homeserver);
  if (!u.ok() || (u.value.scheme != "https" && u.value.scheme != "http") || u.value.host.empty()) return homeserver;
  std::string host = u.value.host.find(':') == std::string::npos ? u.value.host : "[" + u.value.host + "]";
  const std::string defaultPort = u.value.scheme == "https" ? "443" : "80";
  if (u.value.port.empty() || u.value.port == defaultPort) return host;
  return host + ":" + u.value.port;
}

MasOutput masExec(const std::string& ns, const std::vector<std::string>& args) {
  std::vector<std::string> full = {"exec", "-n", ns, kMasDeployment, "--", "mas-cli", "manage"};
  full.insert(full.end(), args.begin(), args.end());
  ProcessResult r = kubectlExec(full, OutputMode::kCombined);
  return {std::move(r.output), std::move(r.err)};
}

Result<bool> masRegisterUser(const std::string& ns, const std::string& username, const std::string& displayName) {
  MasOutput r = masExec(ns, {"register-user", "--yes", "--no-admin", "--display-name", displayName, username});
  if (!r.err) return true;
  if (r.output.find("User already exists") != std::string::npos) return false;
  return wrapWith(
      strf("register-user %s: %s\n%s", quote(username).c_str(), r.err.message().c_str(), trimSpace(r.output).c_str()),
      r.err);
}

std::string findCompatToken(const std::string& text) {
  std::smatch m;
  if (std::regex_search(text, m, compatTokenPattern())) return m[0].str();
  return "";
}

Result<std::string> masIssueToken(const std::string& ns, const std::string& username) {
  MasOutput r = masExec(ns, {"issue-compatibility-token", username});
  if (r.err) {
    return wrapWith(strf("issue-compatibility-token %s: %s\n%s", quote(username).c_str(), r.err.message().c_str(),
                         trimSpace(r.output).c_str()),
                    r.err);
  }
  std::string token = findCompatToken(r.output);
  if (token.empty()) {
    return errorf(strf("issue-compatibility-token %s: no %s token in output:\n%s", quote(username).c_str(),
                       kCompatTokenPrefix, trimSpace(r.output).c_str()));
  }
  return token;
}

static Result<MatrixProvisionResult> provisionAccount(const MatrixProvisionPlan& plan, const std::string& key,
                                                      const std::string& username, const std::string& displayName,
                                                      const std::function<void(const std::string&)>& warn) {
  std::string mxid = "@" + username + ":" + plan.domain;
  auto created = masRegisterUser(plan.ns, username, displayName);
  if (!created.ok()) return wrap("register " + quote(username), created.err);
  auto token = masIssueToken(plan.ns, username);
  if (!token.ok()) return wrap("issue token for " + quote(username), token.err);
  if (plan.save) {
    if (Error err = saveSlotCredentials(key, "", "", token.value, mxid)) {
      warn(strf("warning: could not save credentials for %s: %s\n", key.c_str(), err.message().c_str()));
    }
  }
  return MatrixProvisionResult{key, username, mxid, token.value, created.value};
}

Result<std::vector<MatrixProvisionResult>> provisionMatrixAccounts(
    const MatrixProvisionPlan& plan, const std::function<void(const std::string&)>& warn) {
  std::vector<MatrixProvisionResult> results;
  for (const auto& slot : plan.slots) {
    auto r = provisionAccount(plan, slot, slotUsername(plan.operatorName, slot),
                              matrixDisplayName(plan.operatorName, slot), warn);
    if (!r.ok()) return wrap("slot " + slot, r.err);
    results.push_back(std::move(r.value));
  }
  if (plan.dispatcher) {
    auto r = provisionAccount(plan, kDispatcherKey, "claude-" + plan.operatorName + "-dispatcher",
                              dispatcherDisplayName(plan.operatorName), warn);
    if (!r.ok()) return wrap("dispatcher", r.err);
    results.push_back(std::move(r.value));
  }
  return results;
}

std::string formatMatrixResults(const std::vector<MatrixProvisionResult>& results, const std::string& format) {
  if (format == "json") {
    OrderedJson arr = OrderedJson::array();
    for (const auto& r : results) {
      OrderedJson o;
      o["slot"] = r.slot;
      o["username"] = r.username;
      o["mxid"] = r.mxid;
      o["token"] = r.token;
      o["created"] = r.created;
      arr.push_back(std::move(o));
    }
    return jsonText(arr, 2) + "\n";
  }
  auto row = [](const std::string& a, const std::string& b, const std::string& c, const std::string& d,
                const std::string& e) {
    return padRight(a, 20) + " " + padRight(b, 20) + " " + padRight(c, 8) + " " + padRight(d, 45) + " " + e + "\n";
  };
  std::string out = row("SLOT", "USERNAME", "CREATED", "MXID", "TOKEN");
  out += std::string(120, '-') + "\n";
  for (const auto& r : results) {
    out += row(r.slot, r.username, r.created ? "yes" : "no", r.mxid, r.token);
  }
  return out;
}

// --- command ---

namespace {

struct MatrixFlags {
  std::string ns;
  std::string homeserver;
  std::vector<std::string> slots;
  std::string operatorName;
  bool dispatcher = false;
  std::string format;
  bool save = false;
};

Error runProvision(const MatrixFlags& f) {
  if (f.slots.empty() && !f.dispatcher) return errorf("at least one --slot or --dispatcher is required");
  if (f.dispatcher && f.operatorName.empty()) return errorf("--dispatcher requires --operator");

  MatrixProvisionPlan plan{f.ns, homeserverDomain(f.homeserver), f.slots, f.operatorName, f.dispatcher, f.save};
  auto results = provisionMatrixAccounts(plan, [](const std::string& text) { std::fputs(text.c_str(), stderr); });
  if (!results.ok()) return results.err;
  std::string out = formatMatrixResults(results.value, f.format);
  cli::writeOut(out);
  return {};
}

const char kLongHelp[] =
    "Creates a Matrix user for each named slot (via mas-cli in the MAS pod) and\n"
    "issues a new compatibility access token for each.\n"
    "\n"
    "Usernames follow the pattern claude-<operator>-<N>, where N is the slot number\n"
    "(e.g. --operator alice --slot kolta-slot-3 gives claude-alice-3).\n"
    "Without --operator, falls back to <slot>-bot (legacy).\n"
    "\n"
    "With --dispatcher, also provisions an account named claude-<operator>-dispatcher.\n"
    "Its token is saved under the key \"kolta-dispatcher\" in credentials.json and is\n"
    "picked up automatically by 'kolta dispatcher run'.\n"
    "\n"
    "Existing users are left untouched; only a new token is issued.\n"
    "\n"
    "Use --save to write tokens to ~/.config/kolta/credentials.json so that kolta\n"
    "subcommands (matrix-send, matrix-read, dispatcher run, ...) discover them\n"
    "automatically.\n"
    "\n"
    "Requires kubectl access to the cluster with exec permissions on the matrix namespace.\n"
    "\n"
    "Examples:\n"
    "  kolta matrix provision --operator alice --dispatcher \\\n"
    "    --slot kolta-slot-1 --slot kolta-slot-2 --slot kolta-slot-3 --slot kolta-slot-4 \\\n"
    "    --save\n"
    "\n"
    "  kolta matrix provision --slot kolta-slot-1 --format json";

}  // namespace

void attachMatrixProvision(cli::Command& matrix) {
  auto* cmd = matrix.add("provision", "Declaratively provision per-slot Matrix accounts and access tokens");
  cmd->longHelp = kLongHelp;
  auto f = std::make_shared<MatrixFlags>();
  cmd->action = [f](cli::Command&, const std::vector<std::string>&) { return runProvision(*f); };
  cli::FlagSet& fs = cmd->flags();
  fs.addString("namespace", &f->ns, "matrix", "Kubernetes namespace where the MAS pod runs");
  fs.addString("homeserver", &f->homeserver, defaultMatrixDomain(),
               "Matrix homeserver domain (used to construct MXIDs)");
  fs.addStringArray("slot", &f->slots, "Slot name to provision (repeatable, e.g. kolta-slot-1)");
  fs.addString("operator", &f->operatorName, "",
               "Operator prefix for username derivation (e.g. alice → claude-alice-N)");
  fs.addBool("dispatcher", &f->dispatcher, false,
             "Also provision a dispatcher Matrix account (claude-<operator>-dispatcher), saved as kolta-dispatcher");
  fs.addString("format", &f->format, "table", "Output format: table, json");
  fs.setChoices("format", {"table", "json"});
  fs.addBool("save", &f->save, false, "Save tokens to ~/.config/kolta/credentials.json");
}

}  // namespace kolta
