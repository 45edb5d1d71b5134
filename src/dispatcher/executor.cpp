// The executor: carries routing decisions out. Holding `mu` across the slot calls of one
// routing (so dispatches stay one at a time), it probes and posts through the messenger,
// applies the named state changes, publishes the view, and after releasing `mu` saves and
// acknowledges on the Forgejo issue.
#include "base/format.h"
#include "base/log.h"
#include "dispatcher/dispatcher.h"

namespace kolta {
namespace {

const char* const kPickedUp = "Picked up by **%s** \u2014 I'll get started on: %s";
const char* const kFollowUpAck = "**%s** received your follow-up: %s";
const char* const kQueueUpdated = "Your request is already queued \u2014 updated the intent to: %s";
const char* const kQueuedAck =
    "All slots are currently busy \u2014 your request has been queued and will be picked up when one becomes "
    "available.";
const char* const kQueueFullAck =
    "All slots are currently busy and the queue is full \u2014 your request was not queued. Please try again "
    "later.";

long long ll(int64_t v) { return static_cast<long long>(v); }

}  // namespace

void Dispatcher::note(DecisionOutcome outcome, const WakeupEvent& evt, const std::string& slot, std::string reason) {
  decisions.record(RoutingDecision{Time(), evt.event, evt.repo, evt.issue, outcome, slot, std::move(reason)});
}

void Dispatcher::postComment(ForgejoCommenter& by, const WakeupEvent& evt, const std::string& body, const char* what) {
  if (evt.repo.empty()) return;  // chat work has no issue to comment on
  if (Error err = by.postComment(evt.repo, evt.issue, body)) {
    decisions.commentFailed();
    logf("dispatcher: post %s failed: %s", what, err.message().c_str());
  }
}

void Dispatcher::classify(const WakeupEvent& evt) {
  EventDecision dec = decideEvent(evt, scope());
  using K = EventDecision::Kind;
  if (dec.kind == K::kIgnore) {
    if (!dec.reason.empty()) {
      logf("dispatcher: %s", dec.reason.c_str());
      note(DecisionOutcome::kIgnored, evt, "", dec.reason);
    }
    return;
  }
  if (dec.needsPermission) {
    std::string reason;
    if (!permissions.allowed(evt.repo, evt.user, reason)) {
      logf("dispatcher: ignoring /claude from %s on %s#%lld: %s", evt.user.c_str(), evt.repo.c_str(), ll(evt.issue),
           reason.c_str());
      note(DecisionOutcome::kRefused, evt, "", evt.user + ": " + reason);
      return;
    }
  }
  switch (dec.kind) {
    case K::kDispatch:
      if (evt.event == "matrix_message") {
        logf("dispatcher: matrix_message room=%s user=%s intent=%s", evt.matrixRoomId.c_str(), evt.user.c_str(),
             quote(dec.intent).c_str());
      }
      dispatchIssue(dec.intent, evt);
      break;
    case K::kStop:
      stopSlotForIssue(evt);
      postComment(*commenter, evt, "Stopping work on this issue.", "stop-ack comment");
      break;
    case K::kStopClosedPr:
      logf("dispatcher: PR#%lld %s in repo=%s \u2014 stopping any assigned slot", ll(evt.issue), evt.status.c_str(),
           evt.repo.c_str());
      stopSlotForIssue(evt);
      break;
    case K::kLogRun:
      logf("dispatcher: action_run event repo=%s branch=%s status=%s (no action)", evt.repo.c_str(), evt.branch.c_str(),
           evt.status.c_str());
      break;
    case K::kIgnore:
      break;
  }
}

std::string Dispatcher::assignToFirstAnswering(const std::vector<std::string>& candidates, const std::string& intent,
                                               const WakeupEvent& evt) {
  for (const std::string& name : candidates) {
    SlotState& s = slots.at(name);
    if (Error err = verifySlotIdentity(s)) {
      logf("dispatcher: slot %s identity check failed: %s", name.c_str(), err.message().c_str());
      continue;
    }
    if (Error err = postToSlot(s, dispatchMsg(intent, name, evt))) {
      logf("dispatcher: slot %s unreachable: %s", name.c_str(), err.message().c_str());
      continue;
    }
    markBusy(s, evt.repo, evt.issue);
    return name;
  }
  return "";
}

void Dispatcher::dispatchIssue(const std::string& intent, const WakeupEvent& evt) {
  using K = RouteDecision::Kind;
  const QueuedWork work{evt, intent, timeNow()};
  std::optional<K> outcome;  // none: the work was dropped (logged, with why)
  std::string dropped;
  std::string slotName;
  size_t queueLen = 0;
  {
    std::lock_guard<std::mutex> lock(mu);
    RouteDecision dec = decideRoute(slots, queue, evt);
    slotName = dec.slot;
    switch (dec.kind) {
      case K::kFollowUp:
        if (Error err = postToSlot(slots.at(slotName), dispatchMsg(intent, slotName, evt))) {
          logf("dispatcher: sticky slot %s unreachable: %s", slotName.c_str(), err.message().c_str());
          dropped = "sticky slot unreachable: " + err.message();
        } else {
          outcome = K::kFollowUp;
        }
        break;
      case K::kHoldForDrain:
        slots.at(slotName).heldFollowUps.push_back(work);
        outcome = K::kHoldForDrain;
        break;
      case K::kAssignPrOwner: {
        SlotState& owner = slots.at(slotName);
        if (Error err = verifySlotIdentity(owner)) {
          logf("dispatcher: PR-owner slot %s identity check failed: %s", slotName.c_str(), err.message().c_str());
          dropped = "PR-owner slot identity check failed: " + err.message();
        } else if (Error err = postToSlot(owner, dispatchMsg(intent, slotName, evt))) {
          logf("dispatcher: PR-owner slot %s unreachable: %s", slotName.c_str(), err.message().c_str());
          dropped = "PR-owner slot unreachable: " + err.message();
        } else {
          markBusyOnItsPr(owner, evt.repo, evt.issue);
          outcome = K::kAssignPrOwner;
        }
        break;
      }
      case K::kAssign:
        slotName = assignToFirstAnswering(dec.candidates, intent, evt);
        if (!slotName.empty()) {
          outcome = K::kAssign;
          break;
        }
        dec = decideQueueing(queue, evt);
        [[fallthrough]];
      case K::kQueue:
      case K::kUpdateQueued:
      case K::kQueueFull:
        outcome = dec.kind;
        if (dec.kind == K::kQueue) {
          queue.push_back(work);
        } else if (dec.kind == K::kUpdateQueued) {
          QueuedWork& q = queue[*queuedIndex(queue, evt)];
          q.evt = evt;
          q.intent = intent;
        }
        queueLen = queue.size();
        break;
    }
    if (outcome && *outcome != K::kQueueFull) publishLocked();
  }
  if (!outcome) {
    note(DecisionOutcome::kDropped, evt, slotName, dropped);
    return;
  }
  if (*outcome == K::kHoldForDrain) {
    logf("dispatcher: holding follow-up for issue=%lld repo=%s until the queue drain hands it to slot=%s",
         ll(evt.issue), evt.repo.c_str(), slotName.c_str());
    note(DecisionOutcome::kHeld, evt, slotName, "a queue drain is handing this issue to the slot");
    return;
  }
  if (*outcome != K::kQueueFull) save();
  acknowledge(*outcome, slotName, work, queueLen);
}

void Dispatcher::acknowledge(RouteDecision::Kind outcome, const std::string& slotName, const QueuedWork& work,
                             size_t queueLen) {
  using K = RouteDecision::Kind;
  const WakeupEvent& evt = work.evt;
  const char* repo = evt.repo.c_str();
  auto post = [&](ForgejoCommenter& by, const std::string& body, const char* what) {
    postComment(by, evt, body, what);
  };
  switch (outcome) {
    case K::kFollowUp:
      note(DecisionOutcome::kFollowUp, evt, slotName, "the slot is already working on this issue");
      reportFollowUp(slotName, work);
      break;
    case K::kAssignPrOwner:
      note(DecisionOutcome::kPrFollowUp, evt, slotName, "the free slot that opened this pull request");
      logf("dispatcher: routed PR follow-up for issue=%lld repo=%s to PR-owner slot=%s", ll(evt.issue), repo,
           slotName.c_str());
      post(commenterFor(slotName), strf(kPickedUp, slotName.c_str(), work.intent.c_str()), "PR-owner ack comment");
      break;
    case K::kAssign:
      note(DecisionOutcome::kAssigned, evt, slotName, "a free slot answered as its name");
      logf("dispatcher: assigned issue=%lld repo=%s to slot=%s", ll(evt.issue), repo, slotName.c_str());
      post(commenterFor(slotName), strf(kPickedUp, slotName.c_str(), work.intent.c_str()), "ack comment");
      break;
    case K::kQueue:
      note(DecisionOutcome::kQueued, evt, "",
           strf("no free slot answered; queue length %d", static_cast<int>(queueLen)));
      logf("dispatcher: queued issue=%lld repo=%s (queue len=%d)", ll(evt.issue), repo, static_cast<int>(queueLen));
      post(*commenter, kQueuedAck, "queued-ack comment");
      break;
    case K::kUpdateQueued:
      note(DecisionOutcome::kUpdated, evt, "", "already queued: the intent was replaced");
      reportQueueUpdate(work);
      break;
    case K::kQueueFull:
      note(DecisionOutcome::kQueueFull, evt, "", strf("the queue holds %d items", static_cast<int>(queueLen)));
      logf("dispatcher: queue full (%d items): refused issue=%lld repo=%s", static_cast<int>(queueLen), ll(evt.issue),
           repo);
      post(*commenter, kQueueFullAck, "queue-full comment");
      break;
    case K::kHoldForDrain:
      break;
  }
}

void Dispatcher::tryDrainQueue() {
  QueuedWork item;
  SlotState* slot = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu);
    const std::string name = decideDrain(slots, queue);
    if (name.empty()) return;
    slot = &slots.at(name);
    item = queue.front();
    queue.pop_front();
    slot->reserved = true;
    slot->draining = item;
    publishLocked();
  }
  // The slot's Config never changes and the map never gains or loses entries, so the pointer
  // and the Config stay valid without mu; its other fields are touched only under mu.
  const std::string name = slot->config.name;
  SlotState probe;
  probe.config = slot->config;
  // The work goes back to the head of the queue, carrying the newest of the commands held
  // for it meanwhile (as a queued item takes the newest intent).
  auto putBack = [&] {
    std::vector<QueuedWork> held;
    {
      std::lock_guard<std::mutex> lock(mu);
      slot->reserved = false;
      held.swap(slot->heldFollowUps);
      if (!held.empty()) {
        item.evt = held.back().evt;
        item.intent = held.back().intent;
      }
      queue.push_front(item);
      publishLocked();
    }
    if (!held.empty()) save();
    for (const QueuedWork& h : held) reportQueueUpdate(h);
  };
  if (Error err = verifySlotIdentity(probe)) {
    logf("dispatcher: queue drain: slot %s identity check failed: %s", name.c_str(), err.message().c_str());
    note(DecisionOutcome::kDrainFailed, item.evt, name, "identity check failed: " + err.message());
    putBack();
    return;
  }
  if (Error err = postToSlot(probe, dispatchMsg(item.intent, name, item.evt))) {
    logf("dispatcher: queue drain: slot %s unreachable: %s", name.c_str(), err.message().c_str());
    note(DecisionOutcome::kDrainFailed, item.evt, name, "slot unreachable: " + err.message());
    putBack();
    return;
  }
  // Commands held for this issue follow the work, in their order, before the slot turns
  // busy (from then on new ones reach it directly).
  std::vector<QueuedWork> delivered;
  for (;;) {
    std::vector<QueuedWork> held;
    {
      std::lock_guard<std::mutex> lock(mu);
      held.swap(slot->heldFollowUps);
      if (held.empty()) {
        slot->reserved = false;
        markBusy(*slot, item.evt.repo, item.evt.issue);
        publishLocked();
        break;
      }
    }
    for (const QueuedWork& h : held) {
      if (Error err = postToSlot(probe, dispatchMsg(h.intent, name, h.evt))) {
        logf("dispatcher: sticky slot %s unreachable: %s", name.c_str(), err.message().c_str());
      } else {
        delivered.push_back(h);
      }
    }
  }
  save();
  logf("dispatcher: queue drain: assigned issue=%lld repo=%s to slot=%s", ll(item.evt.issue), item.evt.repo.c_str(),
       name.c_str());
  note(DecisionOutcome::kDrained, item.evt, name, "the oldest queued item went to a free slot");
  postComment(commenterFor(name), item.evt, strf(kPickedUp, name.c_str(), item.intent.c_str()), "queue-drain ack");
  for (const QueuedWork& h : delivered) reportFollowUp(name, h);
}

void Dispatcher::reportFollowUp(const std::string& slotName, const QueuedWork& work) {
  logf("dispatcher: routed follow-up for issue=%lld repo=%s to existing slot=%s", ll(work.evt.issue),
       work.evt.repo.c_str(), slotName.c_str());
  postComment(commenterFor(slotName), work.evt, strf(kFollowUpAck, slotName.c_str(), work.intent.c_str()),
              "follow-up ack comment");
}

void Dispatcher::reportQueueUpdate(const QueuedWork& work) {
  logf("dispatcher: updated queued intent for issue=%lld repo=%s", ll(work.evt.issue), work.evt.repo.c_str());
  postComment(*commenter, work.evt, strf(kQueueUpdated, work.intent.c_str()), "queue-update-ack comment");
}

void Dispatcher::stopSlotForIssue(const WakeupEvent& evt) {
  const std::string& repo = evt.repo;
  const int64_t issue = evt.issue;
  bool freed = false;
  {
    std::lock_guard<std::mutex> lock(mu);
    const std::string name = decideStop(slots, repo, issue);
    if (!name.empty()) {
      SlotState& s = slots.at(name);
      if (Error err = postToSlot(s, stopMsg(repo, issue))) {
        logf("dispatcher: stop signal to slot %s failed: %s", name.c_str(), err.message().c_str());
      }
      markStopped(s);
      publishLocked();
      logf("dispatcher: slot %s marked free after stop", name.c_str());
      note(DecisionOutcome::kStopped, evt, name,
           evt.event == "pull_request_closed" ? "its pull request was closed" : "stopped by a command");
      freed = true;
    }
  }
  if (freed) {
    save();
    startDrain();
  } else {
    logf("dispatcher: no busy slot found for stop: repo=%s issue=%lld", repo.c_str(), ll(issue));
  }
}

}  // namespace kolta
