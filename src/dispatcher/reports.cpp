// What agents and the operator do to slots and the queue: an agent's report (done, opened a
// pull request), the operator's free, cordon, uncordon and cancel, and the broadcast to every
// slot. Each change is recorded (storage.h) and saved before it is answered.
#include "base/format.h"
#include "base/log.h"
#include "dispatcher/dispatcher.h"

namespace kolta {
namespace {

// The %lld format needs a long long, while int64_t is plain long on some platforms.
long long ll(int64_t v) { return static_cast<long long>(v); }

}  // namespace

Dispatcher::ReportResult Dispatcher::handleSlotReport(const SlotReport& report) {
  using K = SlotReportDecision::Kind;
  SlotReportDecision dec;
  RoutingDecision decision;  // what /decisions records of the report
  {
    std::unique_lock<std::mutex> lock(mu_);
    // Waiting releases mu_, so the table may have changed by the time it returns and the report is
    // decided from scratch. Only an agent's report waits here; an operator's gets kBeingHandedOut
    // instead.
    for (dec = decideSlotReport(slots_, report); dec.kind == K::kWaitForHandout;
         dec = decideSlotReport(slots_, report)) {
      handoutEnded_.wait(lock);
    }
    if (dec.kind == K::kUnknownSlot) return ReportResult::kUnknownSlot;
    if (dec.kind == K::kBeingHandedOut) return ReportResult::kBeingHandedOut;
    SlotState& s = slots_.at(report.slot);
    // The mark already has the wanted value: cordoning a cordoned slot compares true with true and
    // returns without recording or saving anything.
    if (dec.kind == K::kSetCordon && s.cordoned == (report.kind == SlotReport::Kind::kCordon)) {
      return s.cordoned ? ReportResult::kAlreadyCordoned : ReportResult::kNotCordoned;
    }
    // Held follow-ups rule out this shortcut, since they still have to move to the queue. An agent
    // repeating its report does not get it either: the slot is freed and saved again.
    if (dec.kind == K::kFree && report.byOperator && s.status == SlotStatus::kFree && s.held.empty()) {
      return ReportResult::kAlreadyFree;
    }
    if (dec.kind == K::kSetCordon) {
      s.cordoned = report.kind == SlotReport::Kind::kCordon;
    } else if (dec.kind == K::kFree) {
      // Copied before the slot is marked free, for the decision recorded after the lock is
      // released.
      decision.repo = s.assignedRepo;
      decision.issue = s.assignedIssue;
      // Follow-ups the slot never received wait in the queue for whoever takes them next.
      for (const QueuedWork& w : s.held) {
        // Decided anew for each item, because the ones before it may have filled the queue. With
        // 999 queued, a follow-up for a new issue becomes the 1000th; the next one is given up if
        // its issue is not queued, but replaces the queued item if it is.
        RouteDecision q = decideUnplaced(queue_, w.evt);
        if (q.kind == RouteDecision::Kind::kQueue) {
          queue_.push_back(w);
          recordQueuedLocked(w);
        } else if (q.kind == RouteDecision::Kind::kUpdateQueued) {
          // The index exists, as decideUnplaced just found it under the same lock. The newer
          // command takes over the older one's place in line.
          queue_[*queuedIndex(queue_, w.evt)] = w;
          recordQueuedLocked(w);
        } else {
          logf("dispatcher: queue full: a follow-up held for slot %s (issue=%lld repo=%s) is given up",
               report.slot.c_str(), ll(w.evt.issue), outside(w.evt.repo).c_str());
        }
      }
      s.held.clear();
      markFreeKeepingPr(s);
    } else {
      // decideRoute later prefers this slot, when free, for work on that number.
      s.openedPr = report.pr;
    }
    recordSlotLocked(report.slot);
    publishLocked();
  }
  const char* by = report.byOperator ? " by operator" : "";
  // Runs after mu_ is released. On failure the change is not undone here, but no decision is
  // recorded and no drain starts.
  if (!save()) {
    logf("dispatcher: state not saved: the report of slot %s%s is not acknowledged", report.slot.c_str(), by);
    return ReportResult::kNotSaved;
  }
  if (dec.kind == K::kRecordOpenedPr) {
    logf("dispatcher: slot %s recorded opened PR #%lld", report.slot.c_str(), ll(report.pr));
    return ReportResult::kDone;
  }
  decision.slot = report.slot;
  if (dec.kind == K::kSetCordon) {
    const bool cordon = report.kind == SlotReport::Kind::kCordon;
    logf("dispatcher: slot %s %s by operator", report.slot.c_str(), cordon ? "cordoned" : "uncordoned");
    decision.event = cordon ? "slot_cordon" : "slot_uncordon";
    decision.outcome = cordon ? DecisionOutcome::kCordoned : DecisionOutcome::kUncordoned;
    decision.reason = cordon ? "taken out of rotation by operator" : "back in rotation by operator";
    decisions_.record(decision);
    if (!cordon) startDrain();  // it may take queued work now
    return ReportResult::kDone;
  }
  logf("dispatcher: slot %s marked free%s", report.slot.c_str(), by);
  decision.event = "slot_free";
  decision.outcome = DecisionOutcome::kFreed;
  decision.reason = report.byOperator ? "freed by operator" : "the agent reported done";
  decisions_.record(decision);
  // The drain runs in a task of its own: the report is answered without waiting.
  startDrain();
  return ReportResult::kDone;
}

Dispatcher::CancelResult Dispatcher::cancelQueued(const std::string& repo, int64_t issue) {
  QueuedWork removed;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The lookups compare repository names exactly, so the operator's spelling is normalised
    // first.
    CancelDecision dec = decideCancel(slots_, queue_, oneSpelling(repo), issue);
    if (dec.kind == CancelDecision::Kind::kNotQueued) return CancelResult::kNotQueued;
    if (dec.kind == CancelDecision::Kind::kBeingHandedOut) return CancelResult::kBeingHandedOut;
    // Copied before the erase, since the log, the decision and the comment need it after the lock
    // is gone.
    removed = queue_[dec.index];
    queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(dec.index));
    recordDequeuedLocked(removed.evt);
    publishLocked();
  }
  if (!save()) {
    logf("dispatcher: state not saved: the operator's cancel of issue=%lld repo=%s is not acknowledged",
         ll(removed.evt.issue), outside(removed.evt.repo).c_str());
    return CancelResult::kNotSaved;
  }
  logf("dispatcher: removed issue=%lld repo=%s from the queue by operator", ll(removed.evt.issue),
       outside(removed.evt.repo).c_str());
  // A copy takes the new event name, so the notice below still gets the event as it was queued.
  WakeupEvent at = removed.evt;
  at.event = "queue_cancel";
  note(DecisionOutcome::kCancelled, at, "", "removed from the queue by operator");
  postComment(*commenter_, removed.evt, "Removed from the queue by the operator.", "cancel notice");
  return CancelResult::kDone;
}

// Changes neither slots nor queue, so nothing is saved. A failed post does not end the round: with
// three slots and one failing, sent is 2 and failedSlots holds one name.
Dispatcher::BroadcastResult Dispatcher::broadcast(const std::string& body) {
  BroadcastResult out;
  for (const SlotState& s : view()->slots) {
    if (Error err = messenger_->post(s.config, body)) {
      logf("dispatcher: broadcast to slot %s failed: %s", s.config.name.c_str(), outside(err.message()).c_str());
      out.failedSlots.push_back(s.config.name);
    } else {
      ++out.sent;
    }
  }
  logf("dispatcher: broadcast sent=%d failed=%zu", out.sent, out.failedSlots.size());
  return out;
}

}  // namespace kolta
