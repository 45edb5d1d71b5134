// The executor: carries routing decisions out. Holding `mu_` across the slot calls of one
// routing (so dispatches stay one at a time), it probes and posts through the messenger,
// applies the named state changes, publishes the view, and after releasing `mu_` saves and
// acknowledges on the Forgejo issue. Every value from outside (users, rooms, repositories,
// statuses, branches, slot answers) reaches the log through escapeForLog.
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

// A value from outside, safe for a log line.
std::string out(const std::string& value) { return escapeForLog(value); }

}  // namespace

void Dispatcher::note(DecisionOutcome outcome, const WakeupEvent& evt, const std::string& slot, std::string reason) {
  decisions_.record(RoutingDecision{Time(), evt.event, evt.repo, evt.issue, outcome, slot, std::move(reason)});
}

void Dispatcher::postComment(ForgejoCommenter& by, const WakeupEvent& evt, const std::string& body, const char* what) {
  if (evt.repo.empty()) return;  // chat work has no issue to comment on
  if (Error err = by.postComment(evt.repo, evt.issue, body)) {
    decisions_.commentFailed();
    logf("dispatcher: post %s failed: %s", what, out(err.message()).c_str());
  }
}

void Dispatcher::handleEvent(const WakeupEvent& evt) {
  decisions_.eventReceived(evt.event);
  EventDecision dec = decideEvent(evt, scope());
  using K = EventDecision::Kind;
  if (dec.kind == K::kIgnore) {
    if (!dec.reason.empty()) {
      logf("dispatcher: %s", out(dec.reason).c_str());
      note(DecisionOutcome::kIgnored, evt, "", dec.reason);
    }
    return;
  }
  if (dec.needsPermission) {
    std::string reason;
    if (!permissions_.allowed(evt.repo, evt.user, reason)) {
      logf("dispatcher: ignoring /claude from %s on %s#%lld: %s", out(evt.user).c_str(), out(evt.repo).c_str(),
           ll(evt.issue), out(reason).c_str());
      note(DecisionOutcome::kRefused, evt, "", evt.user + ": " + reason);
      return;
    }
  }
  switch (dec.kind) {
    case K::kDispatch:
      if (evt.event == "matrix_message") {
        logf("dispatcher: matrix_message room=%s user=%s intent=%s", out(evt.matrixRoomId).c_str(),
             out(evt.user).c_str(), quote(dec.intent).c_str());
      }
      dispatchIssue(dec.intent, evt);
      break;
    case K::kStop:
      stopSlotForIssue(evt);
      postComment(*commenter_, evt, "Stopping work on this issue.", "stop-ack comment");
      break;
    case K::kStopClosedPr:
      logf("dispatcher: PR#%lld %s in repo=%s \u2014 stopping any assigned slot", ll(evt.issue),
           out(evt.status).c_str(), out(evt.repo).c_str());
      stopSlotForIssue(evt);
      break;
    case K::kLogRun:
      logf("dispatcher: action_run event repo=%s branch=%s status=%s (no action)", out(evt.repo).c_str(),
           out(evt.branch).c_str(), out(evt.status).c_str());
      break;
    case K::kIgnore:
      break;
  }
}

std::string Dispatcher::assignToFirstAnswering(const std::vector<std::string>& candidates, const QueuedWork& work) {
  for (const std::string& name : candidates) {
    SlotState& s = slots_.at(name);
    if (Error err = messenger_->probe(s.config)) {
      logf("dispatcher: slot %s identity check failed: %s", name.c_str(), out(err.message()).c_str());
      continue;
    }
    if (Error err = messenger_->post(s.config, dispatchMessageFor(name, work))) {
      logf("dispatcher: slot %s unreachable: %s", name.c_str(), out(err.message()).c_str());
      continue;
    }
    markBusy(s, work.evt.repo, work.evt.issue);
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
    std::lock_guard<std::mutex> lock(mu_);
    RouteDecision dec = decideRoute(slots_, queue_, evt);
    slotName = dec.slot;
    if (dec.kind == K::kAssign) {
      slotName = assignToFirstAnswering(dec.candidates, work);
      if (!slotName.empty()) {
        outcome = K::kAssign;
      } else {
        dec = decideUnplaced(queue_, evt);
      }
    }
    switch (dec.kind) {
      case K::kFollowUp:
        if (Error err = messenger_->post(slots_.at(slotName).config, dispatchMessageFor(slotName, work))) {
          logf("dispatcher: sticky slot %s unreachable: %s", slotName.c_str(), out(err.message()).c_str());
          dropped = "sticky slot unreachable: " + err.message();
        } else {
          outcome = K::kFollowUp;
        }
        break;
      case K::kHoldForDrain:
        slots_.at(slotName).handout->heldFollowUps.push_back(work);
        outcome = K::kHoldForDrain;
        break;
      case K::kAssignPrOwner: {
        SlotState& owner = slots_.at(slotName);
        if (Error err = messenger_->probe(owner.config)) {
          logf("dispatcher: PR-owner slot %s identity check failed: %s", slotName.c_str(), out(err.message()).c_str());
          dropped = "PR-owner slot identity check failed: " + err.message();
        } else if (Error err = messenger_->post(owner.config, dispatchMessageFor(slotName, work))) {
          logf("dispatcher: PR-owner slot %s unreachable: %s", slotName.c_str(), out(err.message()).c_str());
          dropped = "PR-owner slot unreachable: " + err.message();
        } else {
          markBusyOnItsPr(owner, evt.repo, evt.issue);
          outcome = K::kAssignPrOwner;
        }
        break;
      }
      case K::kAssign:
        break;  // carried out above
      case K::kQueue:
        queue_.push_back(work);
        outcome = dec.kind;
        queueLen = queue_.size();
        break;
      case K::kUpdateQueued: {
        QueuedWork& q = queue_[*queuedIndex(queue_, evt)];
        q.evt = evt;
        q.intent = intent;
        outcome = dec.kind;
        queueLen = queue_.size();
        break;
      }
      case K::kQueueFull:
        outcome = dec.kind;
        queueLen = queue_.size();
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
         ll(evt.issue), out(evt.repo).c_str(), slotName.c_str());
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
  const std::string repo = out(evt.repo);
  switch (outcome) {
    case K::kFollowUp:
      note(DecisionOutcome::kFollowUp, evt, slotName, "the slot is already working on this issue");
      reportFollowUp(slotName, work);
      break;
    case K::kAssignPrOwner:
      note(DecisionOutcome::kPrFollowUp, evt, slotName, "the free slot that opened this pull request");
      logf("dispatcher: routed PR follow-up for issue=%lld repo=%s to PR-owner slot=%s", ll(evt.issue), repo.c_str(),
           slotName.c_str());
      postComment(commenterFor(slotName), evt, strf(kPickedUp, slotName.c_str(), work.intent.c_str()),
                  "PR-owner ack comment");
      break;
    case K::kAssign:
      note(DecisionOutcome::kAssigned, evt, slotName, "a free slot answered as its name");
      logf("dispatcher: assigned issue=%lld repo=%s to slot=%s", ll(evt.issue), repo.c_str(), slotName.c_str());
      postComment(commenterFor(slotName), evt, strf(kPickedUp, slotName.c_str(), work.intent.c_str()), "ack comment");
      break;
    case K::kQueue:
      note(DecisionOutcome::kQueued, evt, "",
           strf("no free slot answered; queue length %d", static_cast<int>(queueLen)));
      logf("dispatcher: queued issue=%lld repo=%s (queue len=%d)", ll(evt.issue), repo.c_str(),
           static_cast<int>(queueLen));
      postComment(*commenter_, evt, kQueuedAck, "queued-ack comment");
      break;
    case K::kUpdateQueued:
      note(DecisionOutcome::kUpdated, evt, "", "already queued: the intent was replaced");
      reportQueueUpdate(work);
      break;
    case K::kQueueFull:
      note(DecisionOutcome::kQueueFull, evt, "", strf("the queue holds %d items", static_cast<int>(queueLen)));
      logf("dispatcher: queue full (%d items): refused issue=%lld repo=%s", static_cast<int>(queueLen), ll(evt.issue),
           repo.c_str());
      postComment(*commenter_, evt, kQueueFullAck, "queue-full comment");
      break;
    case K::kHoldForDrain:
      break;
  }
}

bool Dispatcher::drain() {
  QueuedWork item;
  std::string name;
  SlotConfig config;
  {
    std::lock_guard<std::mutex> lock(mu_);
    name = decideDrain(slots_, queue_);
    if (name.empty()) return false;
    item = queue_.front();
    queue_.pop_front();
    SlotState& slot = slots_.at(name);
    slot.handout = Handout{item, {}};
    config = slot.config;
    publishLocked();
  }
  // The slot's Config never changes and the table never gains or loses entries; its other
  // fields are touched only under mu_.
  auto putBack = [&] {
    PutBackDecision dec;
    {
      std::lock_guard<std::mutex> lock(mu_);
      SlotState& slot = slots_.at(name);
      dec = decidePutBack(*slot.handout);
      slot.handout.reset();
      queue_.push_front(dec.item);
      publishLocked();
    }
    if (!dec.updates.empty()) save();
    for (const QueuedWork& h : dec.updates) reportQueueUpdate(h);
  };
  if (Error err = messenger_->probe(config)) {
    logf("dispatcher: queue drain: slot %s identity check failed: %s", name.c_str(), out(err.message()).c_str());
    note(DecisionOutcome::kDrainFailed, item.evt, name, "identity check failed: " + err.message());
    putBack();
    return false;
  }
  if (Error err = messenger_->post(config, dispatchMessageFor(name, item))) {
    logf("dispatcher: queue drain: slot %s unreachable: %s", name.c_str(), out(err.message()).c_str());
    note(DecisionOutcome::kDrainFailed, item.evt, name, "slot unreachable: " + err.message());
    putBack();
    return false;
  }
  // Commands held for this issue follow the work, in their order, before the slot turns
  // busy (from then on new ones reach it directly).
  std::vector<QueuedWork> delivered;
  for (;;) {
    std::vector<QueuedWork> held;
    {
      std::lock_guard<std::mutex> lock(mu_);
      SlotState& slot = slots_.at(name);
      held.swap(slot.handout->heldFollowUps);
      if (held.empty()) {
        slot.handout.reset();
        markBusy(slot, item.evt.repo, item.evt.issue);
        publishLocked();
        break;
      }
    }
    for (const QueuedWork& h : held) {
      if (Error err = messenger_->post(config, dispatchMessageFor(name, h))) {
        logf("dispatcher: sticky slot %s unreachable: %s", name.c_str(), out(err.message()).c_str());
      } else {
        delivered.push_back(h);
      }
    }
  }
  save();
  logf("dispatcher: queue drain: assigned issue=%lld repo=%s to slot=%s", ll(item.evt.issue),
       out(item.evt.repo).c_str(), name.c_str());
  note(DecisionOutcome::kDrained, item.evt, name, "the oldest queued item went to a free slot");
  postComment(commenterFor(name), item.evt, strf(kPickedUp, name.c_str(), item.intent.c_str()), "queue-drain ack");
  for (const QueuedWork& h : delivered) reportFollowUp(name, h);
  return true;
}

void Dispatcher::reportFollowUp(const std::string& slotName, const QueuedWork& work) {
  logf("dispatcher: routed follow-up for issue=%lld repo=%s to existing slot=%s", ll(work.evt.issue),
       out(work.evt.repo).c_str(), slotName.c_str());
  postComment(commenterFor(slotName), work.evt, strf(kFollowUpAck, slotName.c_str(), work.intent.c_str()),
              "follow-up ack comment");
}

void Dispatcher::reportQueueUpdate(const QueuedWork& work) {
  logf("dispatcher: updated queued intent for issue=%lld repo=%s", ll(work.evt.issue), out(work.evt.repo).c_str());
  postComment(*commenter_, work.evt, strf(kQueueUpdated, work.intent.c_str()), "queue-update-ack comment");
}

void Dispatcher::stopSlotForIssue(const WakeupEvent& evt) {
  const std::string& repo = evt.repo;
  const int64_t issue = evt.issue;
  bool freed = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const std::string name = decideStop(slots_, repo, issue);
    if (!name.empty()) {
      SlotState& s = slots_.at(name);
      if (Error err = messenger_->post(s.config, stopMessage(repo, issue))) {
        logf("dispatcher: stop signal to slot %s failed: %s", name.c_str(), out(err.message()).c_str());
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
    logf("dispatcher: no busy slot found for stop: repo=%s issue=%lld", out(repo).c_str(), ll(issue));
  }
}

bool Dispatcher::handleSlotReport(const SlotReport& report) {
  using K = SlotReportDecision::Kind;
  SlotReportDecision dec;
  RoutingDecision freed;
  {
    std::lock_guard<std::mutex> lock(mu_);
    dec = decideSlotReport(slots_, report);
    if (dec.kind == K::kUnknownSlot) return false;
    SlotState& s = slots_.at(report.slot);
    if (dec.kind == K::kFree) {
      freed.repo = s.assignedRepo;
      freed.issue = s.assignedIssue;
      markFreeKeepingPr(s);
    } else {
      s.openedPr = report.pr;
    }
    publishLocked();
  }
  save();
  if (dec.kind == K::kRecordOpenedPr) {
    logf("dispatcher: slot %s recorded opened PR #%lld", report.slot.c_str(), ll(report.pr));
    return true;
  }
  logf("dispatcher: slot %s marked free", report.slot.c_str());
  freed.event = "slot_free";
  freed.outcome = DecisionOutcome::kFreed;
  freed.slot = report.slot;
  freed.reason = "the agent reported done";
  decisions_.record(freed);
  // The drain runs in a task of its own: the agent's report is answered without waiting.
  startDrain();
  return true;
}

std::pair<int, int> Dispatcher::broadcast(const std::string& body) {
  int sent = 0;
  int failed = 0;
  for (const SlotState& s : view()->slots) {
    if (Error err = messenger_->post(s.config, body)) {
      logf("dispatcher: broadcast to slot %s failed: %s", s.config.name.c_str(), out(err.message()).c_str());
      ++failed;
    } else {
      ++sent;
    }
  }
  logf("dispatcher: broadcast sent=%d failed=%d", sent, failed);
  return {sent, failed};
}

}  // namespace kolta
