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

void Dispatcher::note(DecisionOutcome outcome, const wakeupEvent& evt, const std::string& slot, std::string reason) {
  decisions.record(RoutingDecision{Time(), evt.Event, evt.Repo, evt.Issue, outcome, slot, std::move(reason)});
}

void Dispatcher::postComment(ForgejoCommenter& by, const wakeupEvent& evt, const std::string& body, const char* what) {
  if (evt.Repo.empty()) return;  // chat work has no issue to comment on
  if (Error err = by.PostComment(evt.Repo, evt.Issue, body)) {
    decisions.commentFailed();
    logf("dispatcher: post %s failed: %s", what, err.message().c_str());
  }
}

void Dispatcher::classify(const wakeupEvent& evt) {
  EventDecision dec = decideEvent(evt, scope());
  using K = EventDecision::Kind;
  if (dec.kind == K::Ignore) {
    if (!dec.reason.empty()) {
      logf("dispatcher: %s", dec.reason.c_str());
      note(DecisionOutcome::kIgnored, evt, "", dec.reason);
    }
    return;
  }
  if (dec.needsPermission) {
    std::string reason;
    if (!permissions.allowed(evt.Repo, evt.User, reason)) {
      logf("dispatcher: ignoring /claude from %s on %s#%lld: %s", evt.User.c_str(), evt.Repo.c_str(), ll(evt.Issue),
           reason.c_str());
      note(DecisionOutcome::kRefused, evt, "", evt.User + ": " + reason);
      return;
    }
  }
  switch (dec.kind) {
    case K::Dispatch:
      if (evt.Event == "matrix_message") {
        logf("dispatcher: matrix_message room=%s user=%s intent=%s", evt.MatrixRoomID.c_str(), evt.User.c_str(),
             quote(dec.intent).c_str());
      }
      dispatchIssue(dec.intent, evt);
      break;
    case K::Stop:
      stopSlotForIssue(evt);
      postComment(*commenter, evt, "Stopping work on this issue.", "stop-ack comment");
      break;
    case K::StopClosedPR:
      logf("dispatcher: PR#%lld %s in repo=%s \u2014 stopping any assigned slot", ll(evt.Issue), evt.Status.c_str(),
           evt.Repo.c_str());
      stopSlotForIssue(evt);
      break;
    case K::LogRun:
      logf("dispatcher: action_run event repo=%s branch=%s status=%s (no action)", evt.Repo.c_str(),
           evt.Branch.c_str(), evt.Status.c_str());
      break;
    case K::Ignore:
      break;
  }
}

std::string Dispatcher::assignToFirstAnswering(const std::vector<std::string>& candidates, const std::string& intent,
                                               const wakeupEvent& evt) {
  for (const std::string& name : candidates) {
    slotState& s = slots.at(name);
    if (Error err = verifySlotIdentity(s)) {
      logf("dispatcher: slot %s identity check failed: %s", name.c_str(), err.message().c_str());
      continue;
    }
    if (Error err = postToSlot(s, dispatchMsg(intent, name, evt))) {
      logf("dispatcher: slot %s unreachable: %s", name.c_str(), err.message().c_str());
      continue;
    }
    markBusy(s, evt.Repo, evt.Issue);
    return name;
  }
  return "";
}

void Dispatcher::dispatchIssue(const std::string& intent, const wakeupEvent& evt) {
  using K = RouteDecision::Kind;
  const queuedWork work{evt, intent, timeNow()};
  std::optional<K> outcome;  // none: the work was dropped (logged, with why)
  std::string dropped;
  std::string slotName;
  size_t queueLen = 0;
  {
    std::lock_guard<std::mutex> lock(mu);
    RouteDecision dec = decideRoute(slots, queue, evt);
    slotName = dec.slot;
    switch (dec.kind) {
      case K::FollowUp:
        if (Error err = postToSlot(slots.at(slotName), dispatchMsg(intent, slotName, evt))) {
          logf("dispatcher: sticky slot %s unreachable: %s", slotName.c_str(), err.message().c_str());
          dropped = "sticky slot unreachable: " + err.message();
        } else {
          outcome = K::FollowUp;
        }
        break;
      case K::HoldForDrain:
        slots.at(slotName).heldFollowUps.push_back(work);
        outcome = K::HoldForDrain;
        break;
      case K::AssignPROwner: {
        slotState& owner = slots.at(slotName);
        if (Error err = verifySlotIdentity(owner)) {
          logf("dispatcher: PR-owner slot %s identity check failed: %s", slotName.c_str(), err.message().c_str());
          dropped = "PR-owner slot identity check failed: " + err.message();
        } else if (Error err = postToSlot(owner, dispatchMsg(intent, slotName, evt))) {
          logf("dispatcher: PR-owner slot %s unreachable: %s", slotName.c_str(), err.message().c_str());
          dropped = "PR-owner slot unreachable: " + err.message();
        } else {
          markBusyOnItsPR(owner, evt.Repo, evt.Issue);
          outcome = K::AssignPROwner;
        }
        break;
      }
      case K::Assign:
        slotName = assignToFirstAnswering(dec.candidates, intent, evt);
        if (!slotName.empty()) {
          outcome = K::Assign;
          break;
        }
        dec = decideQueueing(queue, evt);
        [[fallthrough]];
      case K::Queue:
      case K::UpdateQueued:
      case K::QueueFull:
        outcome = dec.kind;
        if (dec.kind == K::Queue) {
          queue.push_back(work);
        } else if (dec.kind == K::UpdateQueued) {
          queuedWork& q = queue[*queuedIndex(queue, evt)];
          q.Evt = evt;
          q.Intent = intent;
        }
        queueLen = queue.size();
        break;
    }
    if (outcome && *outcome != K::QueueFull) publishLocked();
  }
  if (!outcome) {
    note(DecisionOutcome::kDropped, evt, slotName, dropped);
    return;
  }
  if (*outcome == K::HoldForDrain) {
    logf("dispatcher: holding follow-up for issue=%lld repo=%s until the queue drain hands it to slot=%s",
         ll(evt.Issue), evt.Repo.c_str(), slotName.c_str());
    note(DecisionOutcome::kHeld, evt, slotName, "a queue drain is handing this issue to the slot");
    return;
  }
  if (*outcome != K::QueueFull) save();
  acknowledge(*outcome, slotName, work, queueLen);
}

void Dispatcher::acknowledge(RouteDecision::Kind outcome, const std::string& slotName, const queuedWork& work,
                             size_t queueLen) {
  using K = RouteDecision::Kind;
  const wakeupEvent& evt = work.Evt;
  const char* repo = evt.Repo.c_str();
  auto post = [&](ForgejoCommenter& by, const std::string& body, const char* what) {
    postComment(by, evt, body, what);
  };
  switch (outcome) {
    case K::FollowUp:
      note(DecisionOutcome::kFollowUp, evt, slotName, "the slot is already working on this issue");
      reportFollowUp(slotName, work);
      break;
    case K::AssignPROwner:
      note(DecisionOutcome::kPRFollowUp, evt, slotName, "the free slot that opened this pull request");
      logf("dispatcher: routed PR follow-up for issue=%lld repo=%s to PR-owner slot=%s", ll(evt.Issue), repo,
           slotName.c_str());
      post(commenterFor(slotName), strf(kPickedUp, slotName.c_str(), work.Intent.c_str()), "PR-owner ack comment");
      break;
    case K::Assign:
      note(DecisionOutcome::kAssigned, evt, slotName, "a free slot answered as its name");
      logf("dispatcher: assigned issue=%lld repo=%s to slot=%s", ll(evt.Issue), repo, slotName.c_str());
      post(commenterFor(slotName), strf(kPickedUp, slotName.c_str(), work.Intent.c_str()), "ack comment");
      break;
    case K::Queue:
      note(DecisionOutcome::kQueued, evt, "", strf("no free slot answered; queue length %d", static_cast<int>(queueLen)));
      logf("dispatcher: queued issue=%lld repo=%s (queue len=%d)", ll(evt.Issue), repo, static_cast<int>(queueLen));
      post(*commenter, kQueuedAck, "queued-ack comment");
      break;
    case K::UpdateQueued:
      note(DecisionOutcome::kUpdated, evt, "", "already queued: the intent was replaced");
      reportQueueUpdate(work);
      break;
    case K::QueueFull:
      note(DecisionOutcome::kQueueFull, evt, "", strf("the queue holds %d items", static_cast<int>(queueLen)));
      logf("dispatcher: queue full (%d items): refused issue=%lld repo=%s", static_cast<int>(queueLen), ll(evt.Issue),
           repo);
      post(*commenter, kQueueFullAck, "queue-full comment");
      break;
    case K::HoldForDrain:
      break;
  }
}

void Dispatcher::tryDrainQueue() {
  queuedWork item;
  slotState* slot = nullptr;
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
  const std::string name = slot->Config.Name;
  slotState probe;
  probe.Config = slot->Config;
  // The work goes back to the head of the queue, carrying the newest of the commands held
  // for it meanwhile (as a queued item takes the newest intent).
  auto putBack = [&] {
    std::vector<queuedWork> held;
    {
      std::lock_guard<std::mutex> lock(mu);
      slot->reserved = false;
      held.swap(slot->heldFollowUps);
      if (!held.empty()) {
        item.Evt = held.back().Evt;
        item.Intent = held.back().Intent;
      }
      queue.push_front(item);
      publishLocked();
    }
    if (!held.empty()) save();
    for (const queuedWork& h : held) reportQueueUpdate(h);
  };
  if (Error err = verifySlotIdentity(probe)) {
    logf("dispatcher: queue drain: slot %s identity check failed: %s", name.c_str(), err.message().c_str());
    note(DecisionOutcome::kDrainFailed, item.Evt, name, "identity check failed: " + err.message());
    putBack();
    return;
  }
  if (Error err = postToSlot(probe, dispatchMsg(item.Intent, name, item.Evt))) {
    logf("dispatcher: queue drain: slot %s unreachable: %s", name.c_str(), err.message().c_str());
    note(DecisionOutcome::kDrainFailed, item.Evt, name, "slot unreachable: " + err.message());
    putBack();
    return;
  }
  // Commands held for this issue follow the work, in their order, before the slot turns
  // busy (from then on new ones reach it directly).
  std::vector<queuedWork> delivered;
  for (;;) {
    std::vector<queuedWork> held;
    {
      std::lock_guard<std::mutex> lock(mu);
      held.swap(slot->heldFollowUps);
      if (held.empty()) {
        slot->reserved = false;
        markBusy(*slot, item.Evt.Repo, item.Evt.Issue);
        publishLocked();
        break;
      }
    }
    for (const queuedWork& h : held) {
      if (Error err = postToSlot(probe, dispatchMsg(h.Intent, name, h.Evt))) {
        logf("dispatcher: sticky slot %s unreachable: %s", name.c_str(), err.message().c_str());
      } else {
        delivered.push_back(h);
      }
    }
  }
  save();
  logf("dispatcher: queue drain: assigned issue=%lld repo=%s to slot=%s", ll(item.Evt.Issue), item.Evt.Repo.c_str(),
       name.c_str());
  note(DecisionOutcome::kDrained, item.Evt, name, "the oldest queued item went to a free slot");
  postComment(commenterFor(name), item.Evt, strf(kPickedUp, name.c_str(), item.Intent.c_str()), "queue-drain ack");
  for (const queuedWork& h : delivered) reportFollowUp(name, h);
}

void Dispatcher::reportFollowUp(const std::string& slotName, const queuedWork& work) {
  logf("dispatcher: routed follow-up for issue=%lld repo=%s to existing slot=%s", ll(work.Evt.Issue),
       work.Evt.Repo.c_str(), slotName.c_str());
  postComment(commenterFor(slotName), work.Evt, strf(kFollowUpAck, slotName.c_str(), work.Intent.c_str()),
              "follow-up ack comment");
}

void Dispatcher::reportQueueUpdate(const queuedWork& work) {
  logf("dispatcher: updated queued intent for issue=%lld repo=%s", ll(work.Evt.Issue), work.Evt.Repo.c_str());
  postComment(*commenter, work.Evt, strf(kQueueUpdated, work.Intent.c_str()), "queue-update-ack comment");
}

void Dispatcher::stopSlotForIssue(const wakeupEvent& evt) {
  const std::string& repo = evt.Repo;
  const int64_t issue = evt.Issue;
  bool freed = false;
  {
    std::lock_guard<std::mutex> lock(mu);
    const std::string name = decideStop(slots, repo, issue);
    if (!name.empty()) {
      slotState& s = slots.at(name);
      if (Error err = postToSlot(s, stopMsg(repo, issue))) {
        logf("dispatcher: stop signal to slot %s failed: %s", name.c_str(), err.message().c_str());
      }
      markStopped(s);
      publishLocked();
      logf("dispatcher: slot %s marked free after stop", name.c_str());
      note(DecisionOutcome::kStopped, evt, name, evt.Event == "pull_request_closed" ? "its pull request was closed"
                                                                                    : "stopped by a command");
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
