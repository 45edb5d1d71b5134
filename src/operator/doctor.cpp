/*
 * Probes a deployment and turns what it finds into rows with a name, a verdict, a detail and, for
 * a failure, a step that mends it. runDoctor drives the work: local files and the service key
 * first, then Forgejo, the dispatcher, the slots and the relay, with one HTTP client shared by the
 * network checks. The slot list links them: dispatcherChecks fills it, and slotCheck and
 * relayChecks work from it, so the dispatcher has to be asked before those two. A failed check
 * does not stop the later ones. doctorText and doctorJson render the finished rows without
 * contacting anything again.
 */
#include "operator/doctor.h"

#include "base/format.h"
#include "base/strings.h"
#include "base/time.h"
#include "config/config_file.h"
#include "config/credentials.h"
#include "config/defaults.h"
#include "dispatcher/startup_check.h"
#include "net/http_client.h"
#include "net/url.h"
#include "service/service_key.h"

namespace kolta {
namespace {

// Every request of a check gives up after this long: a part that hangs is a failed check.
constexpr long kRequestTimeoutMs = 5000;

// A new random key in a file only its user can read, on an account that may have no
// ~/.config yet (the README and docs/deploy.md give the same line).
constexpr const char* kServiceKeyRecipe =
    "(umask 077 && mkdir -p ~/.config/kolta && head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \\n' > "
    "~/.config/kolta/service-key)";

// A passing row has an empty fix, and doctorText prints a bare "ok" when the detail is empty too.
DoctorCheck passed(std::string name, std::string detail = "") { return {std::move(name), true, std::move(detail), ""}; }
DoctorCheck failed(std::string name, std::string detail, std::string fix) {
  return {std::move(name), false, std::move(detail), std::move(fix)};
}

// Without trailing slashes, a path such as "/healthz" can be appended without doubling the slash.
std::string base(const std::string& url) { return trimRight(url, "/"); }

// Makes a server's reply fit on one report line: control characters inside it, such as newlines
// and tabs, become spaces, and at most 200 bytes are kept.
std::string bodyLine(const std::string& body) {
  std::string line = trimSpace(body);
  for (char& c : line) {
    // The cast matters where char is signed: bytes of 0x80 and above would compare as negative and
    // be blanked, which would destroy UTF-8 text.
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  return line.size() > 200 ? line.substr(0, 200) : line;
}

// Gives one failed row for each file that cannot be read or parsed, or a single passing row when
// neither reports an error. Two broken files therefore give two rows, and the passing row never
// appears beside a failure.
std::vector<DoctorCheck> configChecks() {
  std::vector<DoctorCheck> out;
  for (const std::string& path : {userConfigPath(), systemConfigPath()}) {
    // An empty path means there is no such file to look for here.
    if (path.empty()) continue;
    auto values = readConfigFile(path);
    if (values.ok()) continue;
    out.push_back(failed("configuration file " + path, values.err.message(),
                         "edit " + path + " (kolta config view shows the settings in force)"));
  }
  if (out.empty()) out.push_back(passed("configuration files"));
  return out;
}

// Tells a key that cannot be loaded from one that is not set: the first shows the loader's own
// message, the second is a successful load with an empty value and gets the recipe for making a
// key.
DoctorCheck serviceKeyCheck() {
  auto key = service::loadServiceKey();
  if (!key.ok()) {
    return failed("service key", key.err.message(),
                  "chmod 600 ~/.config/kolta/service-key, or set KOLTA_SERVICE_KEY to a key of at least " +
                      std::to_string(service::kMinKeyLength) + " characters");
  }
  if (key.value.empty()) {
    return failed("service key", "not set: anyone who can reach the services' ports can use them", kServiceKeyRecipe);
  }
  return passed("service key");
}

// Narrows the cause step by step, so that the fix fits: no token, no answer, token refused, some
// other status, and last a 200 reply that does not look like Forgejo's. The first that applies is
// returned.
DoctorCheck forgejoCheck(const net::HttpClient& client, const std::string& host) {
  const std::string name = "forgejo token";
  auto token = resolveForgejoToken(host);
  if (!token.ok()) return failed(name, token.err.message(), "export FORGEJO_TOKEN=<a token of the slot's user>");
  std::string url = forgejoBaseUrl(host) + "/api/v1/user";
  auto r = client.get(url, {{"Authorization", "token " + token.value}, {"Accept", "application/json"}});
  if (!r.ok()) {
    return failed(name, "Forgejo does not answer: " + r.err.message(),
                  "check forgejo_host (kolta config view) and that Forgejo runs");
  }
  // Taken before the general status test below, because here the host is right and the token is
  // what needs replacing.
  if (r.value.status == 401 || r.value.status == 403) {
    return failed(name, strf("Forgejo refuses the token (HTTP %d)", r.value.status),
                  "kolta forgejo provision --save, or export FORGEJO_TOKEN=<a valid token>");
  }
  if (r.value.status != 200) {
    return failed(name,
                  strf("GET %s returned HTTP %d: %s", url.c_str(), r.value.status, bodyLine(r.value.body).c_str()),
                  "check forgejo_host (kolta config view)");
  }
  // A 200 alone proves little, since another web server may answer any path that way. Invalid
  // JSON, a non-object, and a missing or non-string login all leave login empty and end in the
  // same failure.
  auto user = parseJson(r.value.body);
  std::string login;
  if (user.ok() && user.value.is_object()) {
    auto it = user.value.find("login");
    if (it != user.value.end() && it->is_string()) login = it->get<std::string>();
  }
  if (login.empty()) {
    return failed(name, "GET " + url + " gave no login: is forgejo_host a Forgejo server?",
                  "check forgejo_host (kolta config view)");
  }
  return passed(name, "login " + login);
}

// The dispatcher's checks; fills slots with what its /slots lists.
std::vector<DoctorCheck> dispatcherChecks(const net::HttpClient& client, const std::string& url,
                                          std::vector<SlotConfig>& slots) {
  const std::string name = "dispatcher";
  const std::string start =
      "sudo systemctl start kolta-dispatcher (its settings: /etc/kolta/dispatcher.env), or set dispatcher_url "
      "(kolta config view)";
  // Asked without the key, so a service that is down or a wrong URL is reported as such before the
  // key can come into question.
  auto health = client.get(url + "/healthz");
  if (!health.ok()) {
    return {failed(name, "no answer at " + url + ": " + health.err.message(), start)};
  }
  if (health.value.status != 200) {
    return {failed(name, strf("GET %s/healthz returned HTTP %d", url.c_str(), health.value.status),
                   "set dispatcher_url to the dispatcher's base URL (kolta config view)")};
  }
  auto r = client.get(url + "/slots", service::serviceKeyHeaders());
  if (!r.ok()) return {failed(name, "GET " + url + "/slots: " + r.err.message(), start)};
  // Must come before the general status test, which would advise starting a service that has just
  // answered.
  if (r.value.status == 401 || r.value.status == 429) {
    return {failed(name, strf("the dispatcher refuses the service key (HTTP %d)", r.value.status),
                   "give this user the dispatcher's key: KOLTA_SERVICE_KEY or ~/.config/kolta/service-key")};
  }
  // Something healthy answered /healthz but has no /slots, so the URL is at fault and the fix
  // changes the setting, not the service.
  if (r.value.status == 404) {
    return {failed(name, "the service at " + url + " is not a dispatcher (GET /slots returned 404)",
                   "set dispatcher_url to the dispatcher's base URL (kolta config view)")};
  }
  if (r.value.status != 200) {
    return {failed(name, strf("GET %s/slots returned HTTP %d", url.c_str(), r.value.status), start)};
  }
  auto doc = parseJson(r.value.body);
  const Json* members = nullptr;
  if (doc.ok() && doc.value.is_object()) {
    auto found = doc.value.find("slots");
    // Points into doc, which therefore has to stay alive and unchanged until the loop below is
    // done.
    if (found != doc.value.end() && found->is_object()) members = &*found;
  }
  if (members == nullptr) {
    return {failed(name, "GET " + url + "/slots gave no slots object", "set dispatcher_url (kolta config view)")};
  }
  // The member's key is the slot's name. An entry without a usable Config.URL is still listed,
  // with an empty url, so that slotCheck can report it instead of the slot silently vanishing from
  // the report.
  for (auto it = members->begin(); it != members->end(); ++it) {
    SlotConfig slot;
    slot.name = it.key();
    if (it->is_object()) {
      auto config = it->find("Config");
      if (config != it->end() && config->is_object()) {
        auto u = config->find("URL");
        if (u != config->end() && u->is_string()) slot.url = u->get<std::string>();
      }
    }
    slots.push_back(slot);
  }
  return {passed(name, url + ", " + std::to_string(slots.size()) + " slots")};
}

// How to start a slot's listener: its user unit where the name gives the slot's number.
std::string startListener(const std::string& slot) {
  const std::string prefix = "kolta-slot-";
  std::string n = startsWith(slot, prefix) ? slot.substr(prefix.size()) : "";
  // Only one to five digits count as a slot number, since n is pasted into a shell command and a
  // directory name. "kolta-slot-12" gives kolta-wakeup@12, while "kolta-slot-", "kolta-slot-1a"
  // and "kolta-slot-123456" get the general advice.
  const bool numbered = !n.empty() && n.size() < 6 && n.find_first_not_of("0123456789") == std::string::npos;
  if (!numbered) return "start its listener: kolta agent wakeup --all, in the slot's directory";
  return "start its listener on the slot's machine: systemctl --user start kolta-wakeup@" + n +
         " (or kolta agent wakeup --all in ~/kolta-slot-" + n + ")";
}

// Turns askSlot's answer into a row. What matters is who answers, not just that something does: a
// listener under another name or a dispatcher at the slot's URL is a wiring mistake, so those
// fixes point at the --slot flag, while a silent or nameless listener gets the start command.
DoctorCheck slotCheck(const net::HttpClient& client, const SlotConfig& slot) {
  const std::string name = "slot " + slot.name;
  const std::string start = startListener(slot.name);
  if (slot.url.empty())
    return failed(name, "the dispatcher lists no URL for it", "check the dispatcher's --slot flags");
  SlotAnswer a = askSlot(client, slot);
  switch (a.kind) {
    case SlotAnswer::kAsItsName:
      return passed(name, slot.url);
    case SlotAnswer::kAsOtherName:
      return failed(name, "the listener at " + slot.url + " answers as " + quote(a.reported),
                    "make the dispatcher's --slot name and the slot's directory agree");
    case SlotAnswer::kWithoutName:
      return failed(name, "the listener at " + slot.url + " gives no name", start);
    case SlotAnswer::kDispatcher:
      return failed(name, "a dispatcher answers at " + slot.url, "point the dispatcher's --slot at the listener's URL");
    // Both kinds leave the switch for the shared failure below, where a.error tells them apart.
    case SlotAnswer::kBadStatus:
    case SlotAnswer::kUnreachable:
      break;
  }
  return failed(name, "no listener at " + slot.url + ": " + a.error, start);
}

// A URL's port, the scheme's own when it names none.
std::string portOf(const net::URL& u) { return !u.port.empty() ? u.port : u.scheme == "https" ? "443" : "80"; }

// Whether one of the relay's registrations sends to the service at base: the same host and
// port, or for the dispatcher (which registers the address it advertises, often not the one
// an operator uses) a wildcard registration on the same port with the dispatcher's /wakeup.
bool registeredFor(const Json& registrations, const std::string& base, bool anyHost) {
  // A base URL that does not parse matches nothing, so the caller reports the registration as
  // absent.
  auto want = net::parseUrl(base);
  if (!want.ok()) return false;
  for (const Json& r : registrations) {
    auto u = r.find("url");
    if (u == r.end() || !u->is_string()) continue;
    auto got = net::parseUrl(u->get<std::string>());
    // Ports are compared after filling in the scheme's default, so an https URL without a port
    // matches one that spells out 443. The schemes themselves are not compared.
    if (!got.ok() || portOf(got.value) != portOf(want.value)) continue;
    // With anyHost the path stands in for the host: a base path of "/kolta/" asks for
    // "/kolta/wakeup", and an empty one or "/" asks for "/wakeup". Without anyHost the host
    // decides and the path is ignored.
    if (anyHost ? got.value.path == trimRight(want.value.path, "/") + "/wakeup" : got.value.host == want.value.host) {
      return true;
    }
  }
  return false;
}

// The relay answers, holds the dispatcher's and each listed slot's registrations, and has no
// event waiting long for a target.
std::vector<DoctorCheck> relayChecks(const net::HttpClient& client, const std::string& url,
                                     const std::string& dispatcherUrl, const std::vector<SlotConfig>& slots) {
  // Failures up to the registrations list return at once with a single row, because the later
  // tests have nothing to read without it. After that, rows accumulate: one relay can pass as a
  // service and still lack registrations or hold old events.
  const std::string name = "relay";
  const std::string start =
      "sudo systemctl start kolta-relay, or set relay_url to the relay's base URL (kolta config view)";
  auto health = client.get(url + "/healthz");
  if (!health.ok()) return {failed(name, "no answer at " + url + ": " + health.err.message(), start)};
  auto r = client.get(url + "/registrations", service::serviceKeyHeaders());
  if (!r.ok()) return {failed(name, "GET " + url + "/registrations: " + r.err.message(), start)};
  if (r.value.status == 401 || r.value.status == 429) {
    return {failed(name, strf("the relay refuses the service key (HTTP %d)", r.value.status),
                   "give this user the relay's key: KOLTA_SERVICE_KEY or ~/.config/kolta/service-key")};
  }
  auto doc = parseJson(r.value.body);
  // A wrong status, a body that is not JSON and JSON that is not an array all lead to the same
  // conclusion, that something else is listening at this URL.
  if (r.value.status != 200 || !doc.ok() || !doc.value.is_array()) {
    return {
        failed(name,
               strf("the service at %s is not kolta's relay (GET /registrations returned HTTP %d)", url.c_str(),
                    r.value.status),
               "run kolta relay run (sudo systemctl start kolta-relay) and set relay_url to it (kolta config view)")};
  }
  std::vector<DoctorCheck> out{
      passed(name, strf("%s, %d registrations", url.c_str(), static_cast<int>(doc.value.size())))};
  // An empty dispatcherUrl means the caller wants this test left out; runDoctor passes that when
  // it has no slots.
  if (!dispatcherUrl.empty() && !registeredFor(doc.value, dispatcherUrl, true)) {
    out.push_back(failed("relay registration of the dispatcher", "none sends to " + dispatcherUrl,
                         "sudo systemctl restart kolta-dispatcher (it registers at start)"));
  }
  for (const SlotConfig& slot : slots) {
    // A slot without a URL has already failed in slotCheck and has nothing to match here.
    if (slot.url.empty() || registeredFor(doc.value, base(slot.url), false)) continue;
    out.push_back(failed("relay registration of slot " + slot.name, "none sends to " + base(slot.url),
                         startListener(slot.name) + " (a listener registers at start)"));
  }
  // The oldest event still waiting for any target.
  constexpr int64_t kLongWaitSeconds = 600;
  const Time now = timeNow();
  for (const Json& reg : doc.value) {
    auto oldest = reg.find("oldest_at");
    // A registration without a readable oldest_at is passed over, not reported.
    if (oldest == reg.end() || !oldest->is_string()) continue;
    auto at = parseRfc3339(oldest->get<std::string>());
    if (!at.ok()) continue;
    const int64_t waited = now.unixSeconds - at.value.unixSeconds;
    // Exactly 600 seconds is already reported, 599 is not. A time stamp ahead of this machine's
    // clock gives a negative wait and is skipped as well.
    if (waited < kLongWaitSeconds) continue;
    const std::string target = reg.value("url", std::string());
    out.push_back(
        failed("relay outbox",
               strf("an event for %s has waited %lld s (last result: %s)", target.c_str(),
                    static_cast<long long>(waited), bodyLine(reg.value("last_result", std::string())).c_str()),
               "make the target answer; the relay's log: journalctl -u kolta-relay"));
  }
  return out;
}

}  // namespace

// The order of the rows is the order of the calls, and both output forms keep it.
std::vector<DoctorCheck> runDoctor(const DoctorTargets& targets) {
  const net::HttpClient client(kRequestTimeoutMs);
  std::vector<DoctorCheck> checks = configChecks();
  checks.push_back(serviceKeyCheck());
  checks.push_back(forgejoCheck(client, targets.forgejoHost));
  std::vector<SlotConfig> slots;
  // The call runs once, before the first pass of the loop, so slots is complete when the next
  // lines read it.
  for (auto& c : dispatcherChecks(client, base(targets.dispatcherUrl), slots)) checks.push_back(std::move(c));
  for (const auto& slot : slots) checks.push_back(slotCheck(client, slot));
  // With no slots, because the dispatcher failed or lists none, the dispatcher's URL is withheld
  // and its registration is not tested. The relay itself is still checked.
  for (auto& c : relayChecks(client, base(targets.relayUrl), slots.empty() ? "" : base(targets.dispatcherUrl), slots)) {
    checks.push_back(std::move(c));
  }
  return checks;
}

std::string doctorText(const std::vector<DoctorCheck>& checks) {
  std::string out;
  for (const auto& c : checks) {
    out += c.name + ": ";
    if (c.ok) {
      out += c.detail.empty() ? "ok" : "ok (" + c.detail + ")";
    } else {
      out += c.detail + "; to mend: " + c.fix;
    }
    out += "\n";
  }
  return out;
}

// Builds an array even for no checks, so the output is then [] and not null. The "fix" key is
// present only on failed rows, while "detail" is written even when empty.
OrderedJson doctorJson(const std::vector<DoctorCheck>& checks) {
  OrderedJson list = OrderedJson::array();
  for (const auto& c : checks) {
    OrderedJson o;
    o["check"] = c.name;
    o["ok"] = c.ok;
    o["detail"] = c.detail;
    if (!c.ok) o["fix"] = c.fix;
    list.push_back(o);
  }
  return list;
}

}  // namespace kolta
