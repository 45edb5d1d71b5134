// The dispatcher's account of its work for the operator: every routing decision with its
// reason, the last 100 kept in memory for the status page and GET /decisions, and each
// counted in the service's metrics together with the events received and the comments that
// failed. Routing calls record(); nothing here changes what the dispatcher does.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "service/metrics.h"

namespace kolta {

// What became of a piece of work or of a slot.
enum class DecisionOutcome {
  kAssigned,     // handed to a free slot found by the free-slot walk
  kPrFollowUp,   // handed to the free slot that opened the pull request
  kFollowUp,     // delivered to the slot already busy with the issue
  kQueued,       // no slot could take it: appended to the queue
  kUpdated,      // already queued: the queued intent was replaced
  kHeld,         // held for its busy slot, which does not answer, until it is back
  kHeldFull,     // its busy slot does not answer and holds as many follow-ups as it may: not kept
  kQueueFull,    // no slot could take it and the queue is full: refused
  kDrained,      // a queue drain handed the oldest item to a free slot
  kDrainFailed,  // a queue drain's slot did not take the item; it is back at the head
  kStopped,      // a stop freed the slot working on the issue
  kFreed,        // the slot's agent reported done, or the operator freed it
  kCordoned,     // the operator took the slot out of rotation
  kUncordoned,   // the operator put the slot back in rotation
  kCancelled,    // the operator removed the item from the queue
  kRefused,      // the commenter may not command the dispatcher
  kUnchecked,    // Forgejo could not be asked whether the commenter may: answered 503
  kIgnored,      // not for the dispatcher (another repository, an event kind it does not route)
  kNotSaved,     // its change could not be saved: answered 503, nothing acknowledged
};

// The outcome's name as the log, /decisions and the metrics write it ("assigned", "pr-follow-up", ...).
const char* outcomeName(DecisionOutcome o);

struct RoutingDecision {
  Time at;            // set by record() when left zero
  std::string event;  // the event kind that led to it ("issue_comment", "slot_free", "queue_drain", ...)
  std::string repo;   // empty for Matrix work
  int64_t issue = 0;
  DecisionOutcome outcome = DecisionOutcome::kIgnored;
  std::string slot;    // the slot it concerns, or empty
  std::string reason;  // why, in a line
};

// {"at", "event", "repo", "issue", "outcome", "slot", "reason"}; issue left out when 0.
OrderedJson decisionJson(const RoutingDecision& d);

// What the dispatcher asks of Forgejo, for kolta_forgejo_request_seconds{kind}.
enum class ForgejoRequestKind { kPermission, kComment, kOther };

// The histogram sample that times the dispatcher's requests of that kind to Forgejo (the
// family is declared by DecisionLog; each call looks the sample up under the registry's lock,
// which a request to Forgejo far outlasts).
MetricHistogram forgejoRequestTimes(Metrics& metrics, ForgejoRequestKind kind);

class DecisionLog {
 public:
  static constexpr size_t kKept = 100;

  // Declares the dispatcher's metric families in `metrics`, which must outlive the log.
  explicit DecisionLog(Metrics& metrics, size_t kept = kKept);

  // Keeps the decision (the oldest gives way beyond `kept`) and counts it.
  void record(RoutingDecision d);
  // An event taken in for routing, by kind; kinds the dispatcher does not know count as "other".
  void eventReceived(const std::string& kind);
  // An acknowledgement or other comment that Forgejo did not take.
  void commentFailed();
  // Work for an event received at `received` went out to a slot (new work or a follow-up):
  // observed in kolta_dispatcher_dispatch_seconds.
  void slotAnswered(std::chrono::steady_clock::time_point received);
  // A queued item (queued at `queuedAt`) went out to a slot: observed in
  // kolta_dispatcher_queue_wait_seconds. Items from a file that kept no time are left out.
  void handedOutFromQueue(const Time& queuedAt);

  // The decisions kept, newest first.
  std::vector<RoutingDecision> recent() const;
  // The /decisions answer: a JSON array of recent(), compact, with a line feed.
  std::string jsonText() const;

 private:
  Metrics& metrics_;
  MetricHistogram dispatchSeconds_;
  MetricHistogram queueWaitSeconds_;
  size_t kept_;
  mutable std::mutex mu_;  // guards ring_ only
  std::deque<RoutingDecision> ring_;
};

}  // namespace kolta
