/*
 * Answers the relay's HTTP routes and keeps stored events moving towards their targets. A webhook
 * is checked, translated and stored, and only then are its targets woken in the deliverer; a
 * registration likewise goes through key check, parsing, repository check, store and wake. The
 * store carries events and registrations between these paths, while this class itself changes only
 * its record of logged refusals, under a mutex. Housekeeping sweeps the store and wakes targets
 * again, so a lost wake delays an event instead of stranding it.
 */
#include "relay/api.h"

#include <algorithm>

#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/time.h"
#include "net/url.h"
#include "relay/signature.h"
#include "relay/webhook.h"
#include "service/service_key.h"

namespace kolta::relay {
namespace {

constexpr auto kRefusalLogEvery = std::chrono::minutes(1);
constexpr size_t kMaxRememberedAddresses = 4096;

// Returns void so that handlers can write "return answer(...)" to reply and stop in one statement.
void answer(net::ServerResponse& res, int status, std::string body) {
  res.status = status;
  res.body = std::move(body);
  res.contentType = "text/plain; charset=utf-8";
}

// Splits milliseconds into seconds and nanoseconds: 1500 becomes 1 s and 500000000 ns.
std::string timeText(int64_t ms) {
  Time t;
  t.unixSeconds = ms / 1000;
  t.nanos = static_cast<int32_t>((ms % 1000) * 1000000);
  return formatRfc3339Nano(t);
}

// The signature Forgejo sent: its own header, else the "sha256=" form.
std::string signatureOf(const net::ServerRequest& req) {
  std::string sig = forgejoHeader(req, "Signature");
  if (!sig.empty()) return sig;
  for (const auto& [name, value] : req.headers) {
    // Cuts the seven characters of "sha256=", so both header forms yield the bare signature:
    // "sha256=ab12" gives "ab12".
    if (equalsIgnoreCase(name, "X-Hub-Signature-256") && startsWith(value, "sha256=")) return value.substr(7);
  }
  return "";
}

}  // namespace

// The metric and label names declared here must match those passed to add() elsewhere in this
// class. The gauge callbacks capture this, so the object must outlive any scrape that runs them.
// The log and now functions in the options must be set, because they are called without a check.
RelayApi::RelayApi(std::shared_ptr<Store> store, std::shared_ptr<Deliverer> deliverer, std::shared_ptr<Metrics> metrics,
                   RelayOptions options)
    : store_(std::move(store)),
      deliverer_(std::move(deliverer)),
      metrics_(std::move(metrics)),
      options_(std::move(options)) {
  metrics_->counter("kolta_relay_webhooks_total", "Webhooks received, by event type and what became of them.",
                    {"event", "result"});
  metrics_->counter("kolta_relay_deliveries_total",
                    "Delivery attempts and their outcomes (delivered, retried, dropped, expired).", {"result"});
  metrics_->gauge("kolta_relay_outbox_events", "Events waiting for each target.",
                  [this] { return backlogSamples(false); });
  metrics_->gauge("kolta_relay_outbox_oldest_seconds", "Age of the oldest event waiting for each target.",
                  [this] { return backlogSamples(true); });
  // The bounds are in seconds and run from 1 ms to 86400 s, the 24 hours after which housekeeping
  // reports undelivered events as dropped.
  metrics_->histogram(
      "kolta_relay_delivery_seconds", "Time from a webhook's arrival to its delivery to a target.", {},
      {0.001, 0.0025, 0.005, 0.01, 0.02, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 300, 1800, 3600, 21600, 86400});
}

// The handlers capture this, so the server must stop calling them before this object is destroyed.
void RelayApi::routes(net::HttpServer& server) {
  server.handle("/forgejo",
                [this](const net::ServerRequest& req, net::ServerResponse& res) { handleWebhook(req, res); });
  server.handle("/register",
                [this](const net::ServerRequest& req, net::ServerResponse& res) { handleRegister(req, res); });
  server.handle("/registrations",
                [this](const net::ServerRequest& req, net::ServerResponse& res) { handleRegistrations(req, res); });
  server.handle("/metrics",
                [this](const net::ServerRequest& req, net::ServerResponse& res) { serveMetrics(*metrics_, req, res); });
  // Touches neither store nor deliverer, so it still answers "ok" while the database cannot be
  // read.
  server.handle(
      "/healthz",
      [](const net::ServerRequest& req, net::ServerResponse& res) {
        if (req.method != "GET") return answer(res, 405, "method not allowed\n");
        res.contentType = "application/json";
        res.body = "{\"status\":\"ok\"}\n";
      },
      net::RouteOptions{1u << 20, true});
}

// The event type is a request header and is counted even when the signature is bad. Folding
// unknown types into "other" keeps a sender from creating new label values at will.
void RelayApi::countWebhook(const std::string& eventType, const char* result) {
  const auto& known = knownEventTypes();
  const bool isKnown = std::find(known.begin(), known.end(), eventType) != known.end();
  metrics_->add("kolta_relay_webhooks_total", {{"event", isKnown ? eventType : "other"}, {"result", result}});
}

// Webhook and registration refusals share this record, so one logged refusal silences both kinds
// from that address for a minute.
bool RelayApi::logRefusal(const std::string& remoteAddr) {
  const std::string addr = service::addressOf(remoteAddr);
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(logMu_);
  // Bounds the memory used. Forgetting all addresses at once costs at most some refusals logged
  // again before their minute is over.
  if (lastRefusalLog_.size() >= kMaxRememberedAddresses) lastRefusalLog_.clear();
  auto it = lastRefusalLog_.find(addr);
  if (it != lastRefusalLog_.end() && now - it->second < kRefusalLogEvery) return false;
  // The time is stored only when a line is logged. A steady stream of refusals therefore logs
  // about once a minute, instead of pushing the next line back forever.
  lastRefusalLog_[addr] = now;
  return true;
}

void RelayApi::badSignature(const net::ServerRequest& req, const std::string& eventType) {
  countWebhook(eventType, "bad_signature");
  if (!logRefusal(req.remoteAddr)) return;
  options_.log("webhook from " + outside(service::addressOf(req.remoteAddr)) +
               " refused: bad or missing signature (further ones from this address are not logged for a minute)");
}

// Both sides go through repoKey, so names are compared in that form and not as written. An empty
// list admits every repository.
bool RelayApi::repoAllowed(const std::string& repo) const {
  if (options_.repos.empty()) return true;
  const std::string key = repoKey(repo);
  for (const std::string& r : options_.repos) {
    if (repoKey(r) == key) return true;
  }
  return false;
}

void RelayApi::handleWebhook(const net::ServerRequest& req, net::ServerResponse& res) {
  if (req.method != "POST") return answer(res, 405, "method not allowed\n");
  const std::string eventType = forgejoHeader(req, "Event-Type");
  // Nothing of the body is read before its signature is known to be good.
  if (!signatureMatches(options_.secret, req.body, signatureOf(req))) {
    badSignature(req, eventType);
    return answer(res, 401, "bad signature\n");
  }
  if (eventType.empty()) return answer(res, 400, "missing X-Forgejo-Event-Type\n");
  const std::string delivery = forgejoHeader(req, "Delivery");
  if (delivery.empty()) return answer(res, 400, "missing X-Forgejo-Delivery\n");
  Translation t = translateWebhook(eventType, delivery, req.body);
  if (t.outcome == Translation::Outcome::kInvalid) {
    countWebhook(eventType, "invalid");
    return answer(res, 400, "invalid webhook: " + t.reason + "\n");
  }
  // An event for a repository outside the list gets the same 200 as an ignored type: it was
  // received properly, there is just nothing to relay.
  if (t.outcome == Translation::Outcome::kIgnored || !repoAllowed(t.event.repo)) {
    countWebhook(eventType, "ignored");
    return answer(res, 200, "ignored\n");
  }
  // Storing comes before the wake and the 200, so a sender told "accepted" has its event in the
  // store even if the process stops right after. On failure the 503 says that nothing was taken
  // over.
  Result<Store::Accepted> stored = store_->accept(t.event, t.replayKey, options_.now());
  if (!stored.ok()) {
    options_.log("webhook " + outside(delivery) + " not stored: " + outside(stored.err.message()));
    return answer(res, 503, "not stored\n");
  }
  // A repeat is answered with 200 but wakes nobody, as the first arrival already did.
  if (stored.value.duplicate) {
    countWebhook(eventType, "duplicate");
    return answer(res, 200, "duplicate\n");
  }
  countWebhook(eventType, "accepted");
  for (const std::string& url : stored.value.targets) deliverer_->wake(url);
  answer(res, 200, "accepted\n");
}

// Serves both registering and deregistering, which share the checks for key, body and repository.
// With a key configured, a request is refused only when neither the request itself nor the URL in
// its body carries it.
void RelayApi::handleRegister(const net::ServerRequest& req, net::ServerResponse& res) {
  if (req.method != "POST" && req.method != "DELETE") return answer(res, 405, "method not allowed\n");
  // The services register as they always have: the key inside the URL they give.
  if (!options_.key.empty() && !service::carriesKey(req, options_.key) && !registersWithKey(req.body, options_.key)) {
    if (logRefusal(req.remoteAddr)) {
      options_.log("registration from " + outside(service::addressOf(req.remoteAddr)) +
                   " refused: no service key (further ones from this address are not logged for a minute)");
    }
    res.headers.push_back({"WWW-Authenticate", "Bearer"});
    return answer(res, 401, "unauthorized\n");
  }
  Result<Registration> reg = parseRegistration(req.body);
  if (!reg.ok()) return answer(res, 400, "invalid registration: " + reg.err.message() + "\n");
  const Registration& r = reg.value;
  if (!repoAllowed(r.repo)) return answer(res, 403, "repository not relayed here\n");
  // Issue 0 means that the registration names no issue. Issue 12 without a branch gives "
  // issue=12".
  std::string scope = r.issue != 0 ? " issue=" + std::to_string(r.issue) : "";
  if (!r.branch.empty()) scope += " branch=" + outside(r.branch);
  // The registered URL may contain the service key, so only this redacted form goes to the log.
  // The store and the deliverer get the full URL.
  const std::string shown = outside(net::redactedUrl(r.url)).text();
  if (req.method == "DELETE") {
    Result<bool> removed = store_->remove(r);
    if (!removed.ok()) {
      options_.log("deregistration not stored: " + outside(removed.err.message()));
      return answer(res, 503, "not stored\n");
    }
    if (!removed.value) return answer(res, 404, "not registered\n");
    options_.log("deregistered repo=" + outside(r.repo) + scope + " url=" + shown);
    return answer(res, 200, "deregistered\n");
  }
  Result<Store::Registered> added = store_->add(r, options_.now());
  if (!added.ok()) {
    options_.log("registration not stored: " + outside(added.err.message()));
    return answer(res, 503, "not stored\n");
  }
  // Only new registrations are logged; refreshes recur for as long as a service lives and would
  // flood the log.
  if (added.value.created) {
    std::string line = "registered repo=" + outside(r.repo) + scope + " url=" + shown;
    if (added.value.queued > 0) line += " (" + std::to_string(added.value.queued) + " kept events queued for it)";
    options_.log(line);
  }
  // Done after a refresh too, so events already waiting for this URL are tried now that its
  // service has shown itself alive.
  deliverer_->wake(r.url);
  answer(res, 200, added.value.created ? "registered\n" : "refreshed\n");
}

void RelayApi::handleRegistrations(const net::ServerRequest& req, net::ServerResponse& res) {
  if (req.method != "GET") return answer(res, 405, "method not allowed\n");
  Result<std::vector<Store::RegistrationRow>> rows = store_->registrations();
  Result<std::vector<Store::Backlog>> backlog = store_->backlog();
  if (!rows.ok() || !backlog.ok()) return answer(res, 503, "database not readable\n");
  std::map<std::string, Store::Backlog> byUrl;
  // Backlog is looked up by URL, so registrations that share a URL each show the same outbox
  // figures; adding them up would count events twice.
  for (const Store::Backlog& b : backlog.value) byUrl[b.url] = b;
  OrderedJson out = OrderedJson::array();
  for (const Store::RegistrationRow& row : rows.value) {
    const Registration& r = row.registration;
    OrderedJson o = OrderedJson::object();
    o["repo"] = r.repo;
    o["issue"] = r.issue;
    o["branch"] = r.branch;
    o["url"] = net::redactedUrl(r.url);
    o["registered_at"] = timeText(row.registeredAt);
    o["refreshed_at"] = timeText(row.refreshedAt);
    auto b = byUrl.find(r.url);
    o["outbox"] = b == byUrl.end() ? 0 : b->second.events;
    // Null marks an empty queue, which a zero time would not show clearly.
    o["oldest_at"] = b == byUrl.end() ? OrderedJson(nullptr) : OrderedJson(timeText(b->second.oldest));
    o["last_result"] = deliverer_->lastResult(r.url);
    out.push_back(std::move(o));
  }
  res.contentType = "application/json";
  res.body = jsonText(out) + "\n";
}

// Feeds both backlog gauges: ages picks seconds waited instead of event counts. When the store
// cannot be read it returns no samples, so a failure does not look like an empty queue.
MetricSamples RelayApi::backlogSamples(bool ages) {
  Result<std::vector<Store::Backlog>> backlog = store_->backlog();
  MetricSamples out;
  if (!backlog.ok()) return out;
  std::vector<Store::Backlog>& rows = backlog.value;
  // The largest queues keep their own label.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const Store::Backlog& a, const Store::Backlog& b) { return a.events > b.events; });
  // One reading of the clock serves all rows, so their ages are comparable.
  const int64_t now = options_.now();
  double otherEvents = 0;
  double otherAge = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    // Clamped at 0 in case the clock was set back after an event was stored; 2500 ms gives 2.5.
    const double age = static_cast<double>(std::max<int64_t>(0, now - rows[i].oldest)) / 1000.0;
    const double value = ages ? age : static_cast<double>(rows[i].events);
    if (i < options_.maxLabelledTargets) {
      out.push_back({{{"target", net::redactedUrl(rows[i].url)}}, value});
    } else {
      // Counts add up but ages take the maximum. Two targets past the limit with 3 and 2 events,
      // aged 10 s and 40 s, show as 5 events and 40 s.
      otherEvents += static_cast<double>(rows[i].events);
      otherAge = std::max(otherAge, age);
    }
  }
  if (rows.size() > options_.maxLabelledTargets) out.push_back({{{"target", "other"}}, ages ? otherAge : otherEvents});
  return out;
}

void RelayApi::housekeeping() {
  const int64_t now = options_.now();
  // Sweeping first keeps events that are dropped here from causing a wake below. A failed sweep is
  // logged and does not stop the wakes.
  Result<Store::Swept> swept = store_->sweep(now);
  if (!swept.ok()) {
    options_.log("housekeeping: " + outside(swept.err.message()));
  } else {
    for (const Store::RegistrationRow& row : swept.value.expired) {
      options_.log("registration expired (not refreshed for 36 hours): repo=" + outside(row.registration.repo) +
                   " url=" + outside(net::redactedUrl(row.registration.url)));
    }
    // Each entry pairs one target with one event, so the counter rises once per lost delivery.
    for (const auto& [url, id] : swept.value.dropped) {
      metrics_->add("kolta_relay_deliveries_total", {{"result", "expired"}});
      options_.log("event " + std::to_string(id) + " for " + outside(net::redactedUrl(url)) +
                   " dropped: undelivered for 24 hours");
    }
  }
  Result<std::vector<std::string>> targets = store_->deliverable(now);
  if (!targets.ok()) return;
  for (const std::string& url : targets.value) deliverer_->wake(url);
}

}  // namespace kolta::relay
