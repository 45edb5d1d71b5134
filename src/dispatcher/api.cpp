// The dispatcher's HTTP API: events from the relay, reports from the agents, views of the
// state for the operator, and the broadcast to every slot.
#include "base/format.h"
#include "base/log.h"
#include "dispatcher/dispatcher.h"
#include "dispatcher/status_page.h"
#include "service/metrics.h"

namespace kolta {
namespace {

constexpr size_t kMaxBody = 65536;

void fail(net::ServerResponse& resp, int status, const std::string& message) {
  resp.status = status;
  resp.contentType = "text/plain; charset=utf-8";
  resp.headers.push_back({"X-Content-Type-Options", "nosniff"});
  resp.body = message + "\n";
}

bool requireMethod(const net::ServerRequest& req, net::ServerResponse& resp, const char* method) {
  if (req.method == method) return true;
  fail(resp, 405, "method not allowed");
  return false;
}

void okEmpty(net::ServerResponse& resp) {
  resp.status = 200;
  resp.body.clear();
  resp.contentType.clear();  // an empty reply carries no content type
}

template <class J>
void replyJson(net::ServerResponse& resp, const J& v) {
  resp.status = 200;
  resp.contentType = "application/json";
  resp.body = jsonText(v) + "\n";
}

// Every number as a double-precision value, as a generic JSON decoder would hold it.
void numbersToDouble(Json& v) {
  if (v.is_number()) {
    v = v.get<double>();
  } else if (v.is_object() || v.is_array()) {
    for (auto& e : v) numbersToDouble(e);
  }
}

}  // namespace

void Dispatcher::handleWakeup(const net::ServerRequest& req, net::ServerResponse& resp) {
  if (!requireMethod(req, resp, "POST")) return;
  auto parsed = parseJson(std::string_view(req.body).substr(0, kMaxBody));
  if (!parsed.ok()) return fail(resp, 400, "invalid JSON");
  auto evt = eventFromJson(parsed.value);
  if (!evt.ok()) return fail(resp, 400, "invalid JSON");
  decisions.eventReceived(evt.value.event);
  classify(evt.value);
  okEmpty(resp);
}

void Dispatcher::handleSlotFree(const net::ServerRequest& req, net::ServerResponse& resp) {
  if (!requireMethod(req, resp, "POST")) return;
  std::string name;
  auto parsed = parseFirstJson(req.body);
  if (!parsed.ok() || !(parsed.value.is_object() || parsed.value.is_null()) ||
      (parsed.value.is_object() && readString(parsed.value, "slot", name)) || name.empty()) {
    return fail(resp, 400, "slot is required");
  }
  bool known = false;
  RoutingDecision freed;
  {
    std::lock_guard<std::mutex> lock(mu);
    auto it = slots.find(name);
    if (it != slots.end()) {
      known = true;
      SlotState& s = it->second;
      freed.repo = s.assignedRepo;
      freed.issue = s.assignedIssue;
      markFreeKeepingPr(s);
      publishLocked();
    }
  }
  if (!known) return fail(resp, 404, "unknown slot");
  save();
  logf("dispatcher: slot %s marked free", name.c_str());
  freed.event = "slot_free";
  freed.outcome = DecisionOutcome::kFreed;
  freed.slot = name;
  freed.reason = "the agent reported done";
  decisions.record(freed);
  okEmpty(resp);
  // The drain runs after the reply in a task of its own; starting the task here is enough,
  // it takes mu only after this handler has returned or waits for it.
  startDrain();
}

void Dispatcher::handleSlotOpenedPr(const net::ServerRequest& req, net::ServerResponse& resp) {
  if (!requireMethod(req, resp, "POST")) return;
  std::string name;
  int64_t pr = 0;
  auto parsed = parseFirstJson(req.body);
  bool bad = !parsed.ok() || !(parsed.value.is_object() || parsed.value.is_null());
  if (!bad && parsed.value.is_object()) {
    bad = readString(parsed.value, "slot", name) || readInt(parsed.value, "pr", pr);
  }
  if (bad || name.empty() || pr <= 0) return fail(resp, 400, "slot and pr are required");
  bool known = false;
  {
    std::lock_guard<std::mutex> lock(mu);
    auto it = slots.find(name);
    if (it != slots.end()) {
      known = true;
      it->second.openedPr = pr;
      publishLocked();
    }
  }
  if (!known) return fail(resp, 404, "unknown slot");
  save();
  logf("dispatcher: slot %s recorded opened PR #%lld", name.c_str(), static_cast<long long>(pr));
  okEmpty(resp);
}

void Dispatcher::handleSlots(const net::ServerRequest& req, net::ServerResponse& resp) {
  if (!requireMethod(req, resp, "GET")) return;
  auto v = view();
  OrderedJson members = OrderedJson::object();
  for (const SlotState& s : v->slots) members[s.config.name] = slotStateJson(s);  // in name order
  OrderedJson out = OrderedJson::object();
  out["queue_length"] = v->queue.size();
  out["slots"] = members;
  replyJson(resp, out);
}

void Dispatcher::handleQueue(const net::ServerRequest& req, net::ServerResponse& resp) {
  if (!requireMethod(req, resp, "GET")) return;
  auto v = view();
  OrderedJson out = OrderedJson::array();
  for (const QueuedWork& q : v->queue) out.push_back(queuedWorkJson(q));
  replyJson(resp, out);
}

void Dispatcher::handleBroadcast(const net::ServerRequest& req, net::ServerResponse& resp) {
  if (!requireMethod(req, resp, "POST")) return;
  auto parsed = parseJson(std::string_view(req.body).substr(0, kMaxBody));
  // A body of null holds no object to add "event" to: refused like any other non-object.
  if (!parsed.ok() || !parsed.value.is_object()) return fail(resp, 400, "invalid JSON");
  Json msg = std::move(parsed.value);
  if (!msg.contains("event")) msg["event"] = "broadcast";
  numbersToDouble(msg);
  const std::string body = jsonText(msg);

  int sent = 0;
  int failed = 0;
  auto v = view();
  for (const SlotState& s : v->slots) {
    if (Error err = postToSlot(s, body)) {
      logf("dispatcher: broadcast to slot %s failed: %s", s.config.name.c_str(), escapeForLog(err.message()).c_str());
      ++failed;
    } else {
      ++sent;
    }
  }
  logf("dispatcher: broadcast sent=%d failed=%d", sent, failed);
  Json out = Json::object();
  out["failed"] = failed;
  out["sent"] = sent;
  replyJson(resp, out);
}

void Dispatcher::handleDecisions(const net::ServerRequest& req, net::ServerResponse& resp) {
  if (!requireMethod(req, resp, "GET")) return;
  resp.status = 200;
  resp.contentType = "application/json";
  resp.body = decisions.jsonText();
}

namespace {

// Queue length and slots by status for /metrics, from the published snapshot: a scrape
// never waits behind a routing.
void addStateGauges(Dispatcher& d) {
  // The Dispatcher owns the registry that holds these readers, so &d outlives them.
  d.metrics.gauge("kolta_dispatcher_queue_length", "Work waiting in the queue.", [&d] {
    return MetricSamples{{{}, static_cast<double>(d.view()->queue.size())}};
  });
  d.metrics.gauge("kolta_dispatcher_slots", "Configured slots, by status.", [&d] {
    double busy = 0;
    double free = 0;
    for (const SlotState& s : d.view()->slots) (s.status == SlotStatus::kBusy ? busy : free) += 1;
    return MetricSamples{{{{"status", "busy"}}, busy}, {{{"status", "free"}}, free}};
  });
}

}  // namespace

void router(const std::shared_ptr<Dispatcher>& d, net::HttpServer& server) {
  addStateGauges(*d);
  std::shared_ptr<Metrics> metrics(d, &d->metrics);  // shares the dispatcher's lifetime
  // The read-only views answer from the published snapshot and never wait on a routing, so
  // they run on the polling thread; the routes that route or save go to the worker pool.
  const net::RouteOptions inlineRoute{.inlineHandler = true};
  auto handle = [&](const std::string& path, net::Handler h, net::RouteOptions options = {}) {
    server.handle(path, countRequests(metrics, path, std::move(h)), options);
  };
  auto route = [&](const std::string& path,
                   void (Dispatcher::*handler)(const net::ServerRequest&, net::ServerResponse&),
                   net::RouteOptions options = {}) {
    handle(
        path, [d, handler](const net::ServerRequest& q, net::ServerResponse& r) { ((*d).*handler)(q, r); }, options);
  };
  route("/wakeup", &Dispatcher::handleWakeup);
  route("/slot/free", &Dispatcher::handleSlotFree);
  route("/slot/opened-pr", &Dispatcher::handleSlotOpenedPr);
  route("/slots", &Dispatcher::handleSlots, inlineRoute);
  route("/queue", &Dispatcher::handleQueue, inlineRoute);
  route("/broadcast", &Dispatcher::handleBroadcast);
  route("/decisions", &Dispatcher::handleDecisions, inlineRoute);
  handle(
      "/metrics", [metrics](const net::ServerRequest& q, net::ServerResponse& r) { serveMetrics(*metrics, q, r); },
      inlineRoute);
  handle("/", serveStatusPage, inlineRoute);
  // Names the service, so that a --slot URL pointing at a dispatcher is told from a listener.
  handle(
      "/healthz",
      [](const net::ServerRequest&, net::ServerResponse& r) {
        r.status = 200;
        r.contentType = "application/json";
        r.body = "{\"service\":\"dispatcher\",\"status\":\"ok\"}\n";
      },
      inlineRoute);
}

}  // namespace kolta
