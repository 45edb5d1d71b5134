/*
 * Accounts for each decision in two places: counters in the shared metrics registry, and a bounded
 * in-memory ring that recent() and jsonText() read. The constructor declares the metric families,
 * and the recording methods then add to them by name. A decision is counted before the ring's lock
 * is taken, so a reader can briefly see a count whose decision is not listed yet. Counts stay when
 * old entries leave the ring.
 */
#include "dispatcher/decision_log.h"

#include <algorithm>

namespace kolta {

// Without a default label, a compiler that checks switches over enums can warn when an outcome has
// no name; "unknown" is left for values outside the enumerators. The names are also metric label
// values, so changing one starts a new series.
const char* outcomeName(DecisionOutcome o) {
  switch (o) {
    case DecisionOutcome::kAssigned:
      return "assigned";
    case DecisionOutcome::kPrFollowUp:
      return "pr-follow-up";
    case DecisionOutcome::kFollowUp:
      return "follow-up";
    case DecisionOutcome::kQueued:
      return "queued";
    case DecisionOutcome::kUpdated:
      return "updated";
    case DecisionOutcome::kHeld:
      return "held";
    case DecisionOutcome::kHeldFull:
      return "held_full";
    case DecisionOutcome::kQueueFull:
      return "queue-full";
    case DecisionOutcome::kDrained:
      return "drained";
    case DecisionOutcome::kDrainFailed:
      return "drain-failed";
    case DecisionOutcome::kStopped:
      return "stopped";
    case DecisionOutcome::kFreed:
      return "freed";
    case DecisionOutcome::kCordoned:
      return "cordoned";
    case DecisionOutcome::kUncordoned:
      return "uncordoned";
    case DecisionOutcome::kCancelled:
      return "cancelled";
    case DecisionOutcome::kRefused:
      return "refused";
    case DecisionOutcome::kUnchecked:
      return "unchecked";
    case DecisionOutcome::kIgnored:
      return "ignored";
    case DecisionOutcome::kNotSaved:
      return "not-saved";
  }
  return "unknown";
}

// Insertion order is the key order of the output, so moving a line changes the document. An empty
// repo or slot is still written, as an empty string.
OrderedJson decisionJson(const RoutingDecision& d) {
  OrderedJson o = OrderedJson::object();
  o["at"] = formatRfc3339Nano(d.at);
  o["event"] = d.event;
  o["repo"] = d.repo;
  if (d.issue != 0) o["issue"] = d.issue;
  o["outcome"] = outcomeName(d.outcome);
  o["slot"] = d.slot;
  o["reason"] = d.reason;
  return o;
}

namespace {
const char* const kDispatchSeconds = "kolta_dispatcher_dispatch_seconds";
const char* const kQueueWaitSeconds = "kolta_dispatcher_queue_wait_seconds";
const char* const kForgejoSeconds = "kolta_forgejo_request_seconds";

// kOther shares the final return with any value outside the enumerators, so the label is never
// empty.
const char* forgejoKindName(ForgejoRequestKind kind) {
  switch (kind) {
    case ForgejoRequestKind::kPermission:
      return "permission";
    case ForgejoRequestKind::kComment:
      return "comment";
    case ForgejoRequestKind::kOther:
      break;
  }
  return "other";
}

// Declares the latency histograms; the Forgejo one's kinds are there from the start, so a
// rule over them has series to read before the first request.
Metrics& withLatencies(Metrics& metrics) {
  metrics.histogram(kDispatchSeconds,
                    "Seconds from an event's arrival to its work being taken by a slot (new work and "
                    "follow-ups sent straight to a slot; queued work is in the queue wait).");
  metrics.histogram(kQueueWaitSeconds, "Seconds a queued item waited before a queue drain handed it to a slot.");
  metrics.histogram(kForgejoSeconds,
                    "Seconds the dispatcher's requests to Forgejo took, by kind: permission checks, comments, "
                    "other.",
                    {"kind"});
  // Looking a sample up is enough to create its series at zero, so the returned handles are
  // dropped.
  for (auto kind : {ForgejoRequestKind::kPermission, ForgejoRequestKind::kComment, ForgejoRequestKind::kOther}) {
    forgejoRequestTimes(metrics, kind);
  }
  // Handing the registry back lets the constructor declare the histograms inside its initializer
  // list.
  return metrics;
}
}  // namespace

MetricHistogram forgejoRequestTimes(Metrics& metrics, ForgejoRequestKind kind) {
  return metrics.histogramSample(kForgejoSeconds, {{"kind", forgejoKindName(kind)}});
}

// Members are initialized in the order the class declares them. metrics_ comes first and its
// initializer declares the histograms, so the two samples after it are looked up in families that
// exist. Moving metrics_ below them in the class would break this.
DecisionLog::DecisionLog(Metrics& metrics, size_t kept)
    : metrics_(withLatencies(metrics)),
      dispatchSeconds_(metrics.histogramSample(kDispatchSeconds)),
      queueWaitSeconds_(metrics.histogramSample(kQueueWaitSeconds)),
      kept_(kept) {
  // The recording methods repeat these family and label names as strings, so a name changed here
  // has to change there too.
  metrics_.counter("kolta_dispatcher_events_received_total", "Events taken in for routing, by kind.", {"kind"});
  metrics_.counter("kolta_dispatcher_decisions_total", "Routing decisions, by outcome.", {"outcome"});
  metrics_.counter(
      "kolta_dispatcher_dispatches_total",
      "Work handed to a free slot: by the free-slot walk, to the pull request's owner, or by a queue drain.", {"via"});
  metrics_.counter("kolta_dispatcher_follow_ups_total",
                   "Commands delivered to the slot already busy with their issue.");
  metrics_.counter("kolta_dispatcher_queued_total", "Work appended to the queue because no slot could take it.");
  metrics_.counter("kolta_dispatcher_drains_total", "Queue drains that took an item, by result.", {"result"});
  metrics_.counter("kolta_dispatcher_comment_failures_total", "Comments that Forgejo did not take.");
  metrics_.counter("kolta_dispatcher_permission_refusals_total",
                   "/claude commands refused by the permission check, by reason.", {"reason"});
}

// Takes the decision by value, so it can stamp the time and move the strings into the ring without
// touching the caller's copy.
void DecisionLog::record(RoutingDecision d) {
  if (d.at.isZero()) d.at = timeNow();
  const char* name = outcomeName(d.outcome);
  metrics_.add("kolta_dispatcher_decisions_total", {{"outcome", name}});
  // Some outcomes count in further families besides the one by outcome. A kDrained decision adds
  // three in all: outcome "drained", a dispatch via "queue_drain" and a drain with result
  // "assigned".
  switch (d.outcome) {
    case DecisionOutcome::kAssigned:
      metrics_.add("kolta_dispatcher_dispatches_total", {{"via", "free_slot"}});
      break;
    case DecisionOutcome::kPrFollowUp:
      metrics_.add("kolta_dispatcher_dispatches_total", {{"via", "pr_owner"}});
      break;
    case DecisionOutcome::kDrained:
      metrics_.add("kolta_dispatcher_dispatches_total", {{"via", "queue_drain"}});
      metrics_.add("kolta_dispatcher_drains_total", {{"result", "assigned"}});
      break;
    case DecisionOutcome::kDrainFailed:
      metrics_.add("kolta_dispatcher_drains_total", {{"result", "failed"}});
      break;
    case DecisionOutcome::kFollowUp:
      metrics_.add("kolta_dispatcher_follow_ups_total");
      break;
    case DecisionOutcome::kQueued:
      metrics_.add("kolta_dispatcher_queued_total");
      break;
    // Outcomes such as kHeld or kRefused are counted by outcome alone. A new outcome lands here
    // without a compiler warning, so one that needs its own family must be given a case.
    default:
      break;
  }
  std::lock_guard<std::mutex> lock(mu_);
  // Appends first and trims after: with kept_ at 3, the fourth decision makes four entries and the
  // oldest is dropped. With kept_ at 0 the ring ends up empty.
  ring_.push_back(std::move(d));
  while (ring_.size() > kept_) ring_.pop_front();
}

void DecisionLog::eventReceived(const std::string& kind) {
  // Kinds come from outside: the ones the dispatcher knows by name, the rest as "other", so
  // that no sender can grow the label set without bound.
  static const char* const kKnown[] = {"issue_comment", "pull_request_closed", "action_run", "matrix_message"};
  std::string label = "other";
  for (const char* k : kKnown) {
    if (kind == k) label = k;
  }
  metrics_.add("kolta_dispatcher_events_received_total", {{"kind", label}});
}

void DecisionLog::commentFailed() { metrics_.add("kolta_dispatcher_comment_failures_total"); }

void DecisionLog::slotAnswered(std::chrono::steady_clock::time_point received) {
  // Uses the monotonic clock, which a change of the system time does not move. Such a time means
  // nothing after a restart, so queue waits are measured on the wall clock instead.
  dispatchSeconds_.observeSince(received);
}

void DecisionLog::handedOutFromQueue(const Time& queuedAt) {
  // A zero time means the queueing time is unknown; measuring from it would record an absurdly
  // long wait.
  if (queuedAt.isZero()) return;
  // A wall-clock time (it survives restarts); a clock set back reads as no wait at all.
  queueWaitSeconds_.observe(std::max(0.0, secondsBetween(queuedAt, timeNow())));
}

std::vector<RoutingDecision> DecisionLog::recent() const {
  std::lock_guard<std::mutex> lock(mu_);
  // Copied while the lock is held, so the caller can walk its own list while record() goes on. New
  // entries go in at the back, hence the reverse iterators for newest first.
  return {ring_.rbegin(), ring_.rend()};
}

std::string DecisionLog::jsonText() const {
  OrderedJson out = OrderedJson::array();
  // recent() takes and releases mu_ itself. This method must not hold the mutex around the call,
  // since std::mutex cannot be locked twice by one thread.
  for (const RoutingDecision& d : recent()) out.push_back(decisionJson(d));
  // The qualifier is needed: inside the class, plain jsonText finds this member, which takes no
  // argument.
  return kolta::jsonText(out) + "\n";
}

}  // namespace kolta
