#include "dispatcher/api.h"

#include "base/format.h"
#include "base/log.h"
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

void answerReport(net::ServerResponse& resp, Dispatcher::ReportResult result) {
  switch (result) {
    case Dispatcher::ReportResult::kDone:
      return okEmpty(resp);
    case Dispatcher::ReportResult::kUnknownSlot:
      return fail(resp, 404, "unknown slot");
    case Dispatcher::ReportResult::kBeingHandedOut:
      return fail(resp, 409, "being handed out");
    case Dispatcher::ReportResult::kNotSaved:
      return fail(resp, 503, "state not saved");
    // Nothing was wrong and nothing changed: said in the same plain form, answered 200.
    case Dispatcher::ReportResult::kAlreadyCordoned:
      return fail(resp, 200, "already cordoned");
    case Dispatcher::ReportResult::kNotCordoned:
      return fail(resp, 200, "not cordoned");
    case Dispatcher::ReportResult::kAlreadyFree:
      return fail(resp, 200, "already free");
  }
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

void handleWakeup(Dispatcher& d, const net::ServerRequest& req, net::ServerResponse& resp) {
  if (!requireMethod(req, resp, "POST")) return;
  auto parsed = parseJson(std::string_view(req.body).substr(0, kMaxBody));
  if (!parsed.ok()) return fail(resp, 400, "invalid JSON");
  auto evt = eventFromJson(parsed.value);
  if (!evt.ok()) return fail(resp, 400, "invalid JSON");
  if (evt.value.issue < 0) return fail(resp, 400, "invalid issue number");  // 0 is chat work's
  // Answered 503 when nothing was done for it (its change could not be saved, or the
  // commenter's permission could not be checked): the relay sends the event again.
  std::string why;
  if (!d.handleEvent(evt.value, &why)) return fail(resp, 503, why);
  okEmpty(resp);
}

namespace {

// The slot a report names, and who sends it: {"slot": NAME} from its agent, {"slot": NAME,
// "by": "operator"} from the operator. False (answered 400) when the slot is missing or "by"
// names anyone else.
bool readSlotReport(const net::ServerRequest& req, net::ServerResponse& resp, SlotReport& report) {
  std::string by;
  auto parsed = parseFirstJson(req.body);
  if (!parsed.ok() || !(parsed.value.is_object() || parsed.value.is_null()) ||
      (parsed.value.is_object() && readString(parsed.value, "slot", report.slot)) || report.slot.empty()) {
    fail(resp, 400, "slot is required");
    return false;
  }
  if (parsed.value.is_object() && (readString(parsed.value, "by", by) || !(by.empty() || by == "operator"))) {
    fail(resp, 400, "by must be \"operator\" when given");
    return false;
  }
  report.byOperator = report.byOperator || by == "operator";  // cordons come from the operator alone
  return true;
}

void handleSlotChange(Dispatcher& d, const net::ServerRequest& req, net::ServerResponse& resp, SlotReport report) {
  if (!requireMethod(req, resp, "POST") || !readSlotReport(req, resp, report)) return;
  answerReport(resp, d.handleSlotReport(report));
}

}  // namespace

void handleSlotFree(Dispatcher& d, const net::ServerRequest& req, net::ServerResponse& resp) {
  handleSlotChange(d, req, resp, SlotReport{SlotReport::Kind::kFree, "", 0, false});
}

void handleSlotCordon(Dispatcher& d, const net::ServerRequest& req, net::ServerResponse& resp) {
  handleSlotChange(d, req, resp, SlotReport{SlotReport::Kind::kCordon, "", 0, true});
}

void handleSlotUncordon(Dispatcher& d, const net::ServerRequest& req, net::ServerResponse& resp) {
  handleSlotChange(d, req, resp, SlotReport{SlotReport::Kind::kUncordon, "", 0, true});
}

void handleQueueCancel(Dispatcher& d, const net::ServerRequest& req, net::ServerResponse& resp) {
  if (!requireMethod(req, resp, "POST")) return;
  // {"repo": "owner/name", "issue": N}; chat work, which has neither, is {"repo": "", "issue": 0}.
  std::string repo;
  int64_t issue = -1;
  auto parsed = parseFirstJson(req.body);
  if (!parsed.ok() || !parsed.value.is_object() || !parsed.value.contains("repo") || !parsed.value.contains("issue") ||
      readString(parsed.value, "repo", repo) || readInt(parsed.value, "issue", issue) || issue < 0) {
    return fail(resp, 400, "repo and issue are required");
  }
  switch (d.cancelQueued(repo, issue)) {
    case Dispatcher::CancelResult::kDone:
      return okEmpty(resp);
    case Dispatcher::CancelResult::kNotQueued:
      return fail(resp, 404, "not queued");
    case Dispatcher::CancelResult::kBeingHandedOut:
      return fail(resp, 409, "being handed out");
    case Dispatcher::CancelResult::kNotSaved:
      return fail(resp, 503, "state not saved");
  }
}

void handleSlotOpenedPr(Dispatcher& d, const net::ServerRequest& req, net::ServerResponse& resp) {
  if (!requireMethod(req, resp, "POST")) return;
  std::string name;
  int64_t pr = 0;
  auto parsed = parseFirstJson(req.body);
  bool bad = !parsed.ok() || !(parsed.value.is_object() || parsed.value.is_null());
  if (!bad && parsed.value.is_object()) {
    bad = readString(parsed.value, "slot", name) || readInt(parsed.value, "pr", pr);
  }
  if (bad || name.empty() || pr <= 0) return fail(resp, 400, "slot and pr are required");
  answerReport(resp, d.handleSlotReport(SlotReport{SlotReport::Kind::kOpenedPr, name, pr}));
}

void handleSlots(Dispatcher& d, const net::ServerRequest& req, net::ServerResponse& resp) {
  if (!requireMethod(req, resp, "GET")) return;
  auto v = d.view();
  OrderedJson members = OrderedJson::object();
  for (const SlotState& s : v->slots) members[s.config.name] = slotJson(s, SlotForm::kApi);  // in name order
  OrderedJson out = OrderedJson::object();
  out["queue_length"] = v->queue.size();
  out["slots"] = members;
  if (d.stateWritesFailing()) out["state_writes_failing"] = true;
  // For the status page's links: the repository served and Forgejo's web address.
  if (!d.repo().empty()) out["repo"] = d.repo();
  if (!d.forgejoUrl().empty()) out["forgejo_url"] = d.forgejoUrl();
  replyJson(resp, out);
}

void handleQueue(Dispatcher& d, const net::ServerRequest& req, net::ServerResponse& resp) {
  if (!requireMethod(req, resp, "GET")) return;
  auto v = d.view();
  OrderedJson out = OrderedJson::array();
  for (const QueuedWork& q : v->queue) out.push_back(queuedWorkJson(q));
  replyJson(resp, out);
}

void handleBroadcast(Dispatcher& d, const net::ServerRequest& req, net::ServerResponse& resp) {
  if (!requireMethod(req, resp, "POST")) return;
  auto parsed = parseJson(std::string_view(req.body).substr(0, kMaxBody));
  // A body of null holds no object to add "event" to: refused like any other non-object.
  if (!parsed.ok() || !parsed.value.is_object()) return fail(resp, 400, "invalid JSON");
  Json msg = std::move(parsed.value);
  if (!msg.contains("event")) msg["event"] = "broadcast";
  numbersToDouble(msg);
  Dispatcher::BroadcastResult sent = d.broadcast(jsonText(msg));
  Json out = Json::object();
  out["failed"] = sent.failedSlots.size();
  out["failed_slots"] = sent.failedSlots;
  out["sent"] = sent.sent;
  replyJson(resp, out);
}

void handleDecisions(Dispatcher& d, const net::ServerRequest& req, net::ServerResponse& resp) {
  if (!requireMethod(req, resp, "GET")) return;
  resp.status = 200;
  resp.contentType = "application/json";
  resp.body = d.decisions().jsonText();
}

namespace {

// Queue length and slots by status for /metrics, from the published snapshot: a scrape
// never waits behind a routing.
void addStateGauges(Dispatcher& d) {
  // The Dispatcher owns the registry that holds these readers, so &d outlives them.
  d.metrics().gauge("kolta_dispatcher_queue_length", "Work waiting in the queue.", [&d] {
    return MetricSamples{{{}, static_cast<double>(d.view()->queue.size())}};
  });
  d.metrics().gauge("kolta_dispatcher_slots", "Configured slots, by status.", [&d] {
    double busy = 0;
    double free = 0;
    for (const SlotState& s : d.view()->slots) (s.status == SlotStatus::kBusy ? busy : free) += 1;
    return MetricSamples{{{{"status", "busy"}}, busy}, {{{"status", "free"}}, free}};
  });
}

}  // namespace

void router(const std::shared_ptr<Dispatcher>& d, net::HttpServer& server) {
  addStateGauges(*d);
  std::shared_ptr<Metrics> metrics(d, &d->metrics());  // shares the dispatcher's lifetime
  countAnswers(metrics, server);
  // The read-only views answer from the published snapshot and never wait on a routing, so
  // they run on the polling thread; the routes that route or save go to the worker pool.
  const net::RouteOptions inlineRoute{.inlineHandler = true};
  auto handle = [&](const std::string& path, net::Handler h, net::RouteOptions options = {}) {
    server.handle(path, std::move(h), options);
  };
  using Api = void (*)(Dispatcher&, const net::ServerRequest&, net::ServerResponse&);
  auto route = [&](const std::string& path, Api handler, net::RouteOptions options = {}) {
    handle(
        path, [d, handler](const net::ServerRequest& q, net::ServerResponse& r) { handler(*d, q, r); }, options);
  };
  route("/wakeup", handleWakeup);
  route("/slot/free", handleSlotFree);
  route("/slot/opened-pr", handleSlotOpenedPr);
  route("/slot/cordon", handleSlotCordon);
  route("/slot/uncordon", handleSlotUncordon);
  route("/queue/cancel", handleQueueCancel);
  route("/slots", handleSlots, inlineRoute);
  route("/queue", handleQueue, inlineRoute);
  route("/broadcast", handleBroadcast);
  route("/decisions", handleDecisions, inlineRoute);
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
