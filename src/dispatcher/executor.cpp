// The executor: carries routing decisions out. Under `mu_` it reserves the slot a decision
// names; without the lock it records the handout in the journal, probes and posts through
// the messenger; under `mu_` again it applies the outcome routing decides, ends the
// reservation and publishes the view; then it saves and, only once saved, acknowledges on the
// Forgejo issue. Every value from outside (users, rooms, repositories, statuses, branches,
// slot answers) reaches the log through outside() (base/log.h).
#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "dispatcher/dispatcher.h"

namespace kolta {
namespace {

// A strf pattern: the slot name fills the first %s and the intent the second, so the placeholders
// must keep this order in step with the calls in acknowledge and drain.
const char* const kPickedUp = "Picked up by **%s** \u2014 I'll get started on: %s";
const char* const kFollowUpAck = "**%s** received your follow-up: %s";
const char* const kQueueUpdated = "Your request is already queued \u2014 updated the intent to: %s";
const char* const kQueuedAck =
    "All slots are currently busy \u2014 your request has been queued and will be picked up when one becomes "
    "available.";
const char* const kHeldAck = "Slot **%s** is not answering; your message will be delivered when it is back.";
const char* const kHeldFullAck = "Slot **%s** has too many waiting messages; this one was not kept.";
const char* const kQueueFullAck =
    "All slots are currently busy and the queue is full \u2014 your request was not queued. Please try again "
    "later.";

// int64_t is a plain long on some platforms; the cast makes it match %lld on all of them.
long long ll(int64_t v) { return static_cast<long long>(v); }

// Leaves the handout time unset, so handOut chooses it. A caller that needs a certain time, or the
// pull request flag, sets it on the result.
Handout handoutOf(Handout::Kind kind, const QueuedWork& work) {
  Handout h;
  h.kind = kind;
  h.work = work;
  return h;
}

}  // namespace

// Callers pass an empty slot name for outcomes that involve no slot, such as ignored, refused,
// queued or not saved.
void Dispatcher::note(DecisionOutcome outcome, const WakeupEvent& evt, const std::string& slot, std::string reason) {
  decisions_.record(RoutingDecision{Time(), evt.event, evt.repo, evt.issue, outcome, slot, std::move(reason)});
}

// A failed comment is counted and logged but not returned, because the decision it reports stands
// either way. Callers run this without mu_ held, so a slow Forgejo does not stall routing.
void Dispatcher::postComment(ForgejoCommenter& by, const WakeupEvent& evt, const std::string& body, const char* what) {
  if (evt.repo.empty()) return;  // chat work has no issue to comment on
  if (Error err = by.postComment(evt.repo, evt.issue, body)) {
    decisions_.commentFailed();
    logf("dispatcher: post %s failed: %s", what, outside(err.message()).c_str());
  }
}

// True means the event is settled, even when it was ignored or refused; false asks the sender to
// try again. An event with no delivery id skips the check for repeats.
bool Dispatcher::handleEvent(const WakeupEvent& incoming, std::string* why) {
  if (incoming.delivery.empty()) return routeEvent(incoming, why);
  if (ids_.begin(incoming.delivery)) {
    logf("dispatcher: event %s was taken before: answered as then", quote(incoming.delivery).c_str());
    return true;
  }
  // The id is finished with the outcome of the routing, so a failed attempt is reported as failed
  // and not as taken.
  const bool done = routeEvent(incoming, why);
  if (!ids_.finish(incoming.delivery, done) && done) {
    // The work itself is durable: a re-send is decided again, and finds the issue in its place.
    logf("dispatcher: the id of event %s could not be kept", quote(incoming.delivery).c_str());
  }
  return done;
}

// Decides what the event asks for, checks the sender's permission where the decision needs it,
// then carries the decision out. Nothing is dispatched or stopped before the permission answer is
// in.
bool Dispatcher::routeEvent(const WakeupEvent& incoming, std::string* why) {
  // Taken before the permission check, so the time handed to slotAnswered includes the wait for
  // Forgejo.
  const auto received = std::chrono::steady_clock::now();
  // One issue is one piece of work however its repository is spelled: the configured spelling
  // is the one kept in the slot table and the queue.
  WakeupEvent evt = incoming;
  evt.repo = oneSpelling(incoming.repo);
  decisions_.eventReceived(evt.event);
  EventDecision dec = decideEvent(evt, scope());
  using K = EventDecision::Kind;
  if (dec.kind == K::kIgnore) {
    if (!dec.reason.empty()) {
      logf("dispatcher: %s", outside(dec.reason).c_str());
      note(DecisionOutcome::kIgnored, evt, "", dec.reason);
    }
    return true;
  }
  // The default for the false returns further down, which all mean a failed save or journal write.
  // The unchecked permission case replaces it with its own text.
  if (why != nullptr) *why = "state not saved";
  if (dec.needsPermission) {
    std::string reason;
    switch (permissions_.check(evt.repo, evt.user, reason)) {
      case PermissionCheck::Answer::kAllowed:
        break;
      case PermissionCheck::Answer::kRefused:
        logf("dispatcher: ignoring /claude from %s on %s#%lld: %s", outside(evt.user).c_str(),
             outside(evt.repo).c_str(), ll(evt.issue), outside(reason).c_str());
        note(DecisionOutcome::kRefused, evt, "", evt.user + ": " + reason);
        // A refusal is a final answer, so it returns true and the sender has no cause to repeat
        // the command.
        return true;
      case PermissionCheck::Answer::kUnchecked:
        // Nothing is recorded: the sender tries again, and is answered from the cache once
        // the check lands.
        note(DecisionOutcome::kUnchecked, evt, "", reason);
        if (why != nullptr) *why = "permission check unavailable";
        return false;
    }
  }
  switch (dec.kind) {
    case K::kDispatch:
      if (evt.event == "matrix_message") {
        logf("dispatcher: matrix_message room=%s user=%s intent=%s", outside(evt.matrixRoomId).c_str(),
             outside(evt.user).c_str(), quote(dec.intent).c_str());
      }
      return dispatchIssue(dec.intent, evt, received);
    case K::kStop:
      // The acknowledgement waits for a saved stop. With a failed save the sender tries again, and
      // the comment is posted by the attempt that succeeds.
      if (!stopSlotForIssue(evt)) return false;
      postComment(*commenter_, evt, "Stopping work on this issue.", "stop-ack comment");
      return true;
    case K::kStopClosedPr:
      logf("dispatcher: PR#%lld %s in repo=%s \u2014 stopping any assigned slot", ll(evt.issue),
           outside(evt.status).c_str(), outside(evt.repo).c_str());
      return stopSlotForIssue(evt);
    case K::kLogRun:
      logf("dispatcher: action_run event repo=%s branch=%s status=%s (no action)", outside(evt.repo).c_str(),
           outside(evt.branch).c_str(), outside(evt.status).c_str());
      return true;
    // Ignored events have returned above; the case is here so that the switch names each kind.
    case K::kIgnore:
      break;
  }
  return true;
}

// Takes the lock held and returns with it held, but drops it for the journal write, the probe and
// the post. The reservation in slot.handout is still set on return: the caller applies the outcome
// and then ends it with endHandout or releaseHandout, or commands waiting on the slot stay
// blocked.
Dispatcher::PostResult Dispatcher::handOut(std::unique_lock<std::mutex>& lock, const std::string& slotName,
                                           Handout handout, bool probe) {
  SlotState& slot = slots_.at(slotName);
  // These two kinds give a slot new work, which a restart has to know about. Follow-ups and held
  // messages go to a slot that is already busy, so its assignment does not change.
  const bool journaled = handout.kind == Handout::Kind::kNewWork || handout.kind == Handout::Kind::kDrain;
  // A follow-up or held message uses the time it was queued, so each further try carries the same
  // time and hence the same handout id. New work gets the current time unless the caller has set
  // one.
  if (handout.at.isZero()) handout.at = journaled ? timeNow() : handout.work.queuedAt;
  if (journaled) {
    // What a restart must hold until the outcome is recorded: the slot busy with the work,
    // its delivery unconfirmed, and the whole item for sending it again.
    JournalRecord rec;
    rec.kind = JournalRecord::Kind::kSlot;
    rec.slot = slotName;
    rec.state = slot;
    // The busy mark goes on the copy in the record. The live slot stays as it was until the
    // outcome is known, so a failed handout has nothing to roll back in memory.
    handout.onItsPr ? markBusyOnItsPr(rec.state, handout.work) : markBusy(rec.state, handout.work);
    rec.state.assignedAt = handout.at;
    rec.state.deliveryUnconfirmed = true;
    rec.state.handedOut = handout.work;
    // Staged under mu_, so that its place among the records follows the order of the state
    // changes; the slow commit comes after the unlock.
    handout.seq = storage_.stage(std::move(rec));
  }
  // From here the slot is reserved. Another command that depends on it waits for handoutEnded_ and
  // does not act on a state that is about to change.
  slot.handout = handout;
  publishLocked();
  const SlotConfig config = slot.config;  // never changes; the table never gains or loses slots
  const std::string body = dispatchMessageFor(slotName, handout.work, handout.at);
  lock.unlock();
  PostResult r;
  r.at = handout.at;
  // The record has to be written before anything is posted. Otherwise a restart after the post
  // could find the slot free and give the same issue to a second one.
  if (journaled && !storage_.commit(handout.seq)) {
    lock.lock();
    // Never written, or undone by the record after it: a restart finds the slot as it is.
    storage_.withdraw(handout.seq);
    recordSlotLocked(slotName);
    logf("dispatcher: journal not written: nothing posted to slot %s", slotName.c_str());
    r.delivery = Delivery::kNotSent;
    r.notRecorded = true;
    r.error = "the journal could not be written";
    return r;
  }
  Error err;
  if (probe) {
    err = messenger_->probe(config);
    r.probeFailed = static_cast<bool>(err);
  }
  // A failed probe means the work was certainly not sent, so it may go to another slot. A post
  // without an answer gives no such certainty and is judged by deliveryOf.
  if (!err) {
    err = messenger_->post(config, body);
    r.delivery = deliveryOf(err);
  } else {
    r.delivery = Delivery::kNotSent;
  }
  if (err) r.error = err.message();
  lock.lock();
  // Looked up again under the lock, as other threads may have changed the slot's state during the
  // calls.
  markContact(slots_.at(slotName), r.delivery);
  return r;
}

// Needs mu_ held and the reservation still in place, since the record number is read from
// slot.handout; it therefore has to run before endHandout.
void Dispatcher::applyHandedOut(SlotState& slot, const QueuedWork& work, const PostResult& r, bool onItsPr) {
  onItsPr ? markBusyOnItsPr(slot, work) : markBusy(slot, work);
  // The same time that was journaled and sent to the slot. resendUnconfirmed reuses it, which is
  // what keeps the handout id equal between the first post and its repeats.
  slot.assignedAt = r.at;
  if (r.delivery == Delivery::kUnconfirmed) {
    // The handout's own record says so already, and keeps the item for the re-sends.
    slot.deliveryUnconfirmed = true;
    slot.handedOut = work;
    slot.handedOutSeq = slot.handout ? slot.handout->seq : 0;
  } else {
    // The handout's record calls the delivery unconfirmed. Recording the live slot after it puts
    // the confirmed state in the journal.
    recordSlotLocked(slot.config.name);
  }
  // One issue, one place: the queued item for it (a drain's, or one a command found) goes.
  if (auto at = queuedIndex(queue_, work.evt)) {
    // Looked up by event and not by an index kept from earlier, because the queue may have shifted
    // while the lock was dropped.
    queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(*at));
    recordDequeuedLocked(work.evt);
  }
}

// Call this after the slot's new state is applied: waiting commands decide again as soon as the
// lock is free and must see the result, not the state before it.
void Dispatcher::endHandout(SlotState& slot, const HandoutOutcome& outcome) {
  if (outcome.setAside) {
    markNotAnswering(slot, now());
  } else {
    markAnswering(slot);
  }
  releaseHandout(slot);
}

// Used alone when the journal write failed: the slot was not contacted then, so its answering mark
// must not change. All waiters are woken because they share one condition and may be waiting on
// different slots.
void Dispatcher::releaseHandout(SlotState& slot) {
  slot.handout.reset();
  publishLocked();
  handoutEnded_.notify_all();
}

// Posts no comment. Each caller returns false afterwards, so the sender tries again and the
// acknowledgement is left to an attempt that is saved.
void Dispatcher::notSaved(const WakeupEvent& evt, const std::string& what) {
  logf("dispatcher: state not saved: %s for issue=%lld repo=%s is not acknowledged", what.c_str(), ll(evt.issue),
       outside(evt.repo).c_str());
  note(DecisionOutcome::kNotSaved, evt, "", what + ": the state file could not be written");
}

// Takes the lock held and returns with it released. A follow-up past one of the bounds is answered
// with a comment and true, since sending it again at once would meet the same bound.
bool Dispatcher::holdForSlot(std::unique_lock<std::mutex>& lock, const std::string& slotName, const QueuedWork& work) {
  size_t heldInAll = 0;
  for (const auto& [name, s] : slots_) heldInAll += s.held.size();
  if (slots_.at(slotName).held.size() >= kMaxHeldPerSlot || heldInAll >= kMaxHeld ||
      work.intent.size() > kMaxHeldIntentBytes) {
    // Bounded as the queue is, so the state file stays small while a listener is down.
    lock.unlock();
    logf(
        "dispatcher: slot %s is not answering and holds %d follow-ups (%d in all): follow-up for issue=%lld "
        "repo=%s not kept",
        slotName.c_str(), static_cast<int>(slots_.at(slotName).held.size()), static_cast<int>(heldInAll),
        ll(work.evt.issue), outside(work.evt.repo).c_str());
    note(DecisionOutcome::kHeldFull, work.evt, slotName, "too many follow-ups wait for the slot; not kept");
    postComment(*commenter_, work.evt, strf(kHeldFullAck, slotName.c_str()), "held-full comment");
    return true;
  }
  // Added at the back, because deliverHeld sends from the front: messages reach the slot in the
  // order they came.
  slots_.at(slotName).held.push_back(work);
  recordSlotLocked(slotName);
  publishLocked();
  lock.unlock();
  const WakeupEvent& evt = work.evt;
  logf("dispatcher: slot %s is not answering: follow-up for issue=%lld repo=%s held until it is back", slotName.c_str(),
       ll(evt.issue), outside(evt.repo).c_str());
  if (!save()) {
    notSaved(evt, "a held follow-up");
    return false;
  }
  note(DecisionOutcome::kHeld, evt, slotName, "the slot is not answering; delivered when it is back");
  postComment(*commenter_, evt, strf(kHeldAck, slotName.c_str()), "held follow-up comment");
  return true;
}

// Decides and acts in a loop, starting over after a wait or a failed slot because either may
// change the answer. With slot-a and slot-b free and slot-a failing its probe, the first pass sets
// slot-a aside and the second picks slot-b. When no free slot is left to try, the decision becomes
// one of the queue outcomes.
bool Dispatcher::dispatchIssue(const std::string& intent, const WakeupEvent& evt, SteadyTime received) {
  using K = RouteDecision::Kind;
  using Then = HandoutOutcome::Then;
  // Built once, before any waiting, so the queue time is that of the command and not of a later
  // pass.
  const QueuedWork work{evt, intent, timeNow()};
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    RouteDecision dec = decideRoute(slots_, queue_, evt, now());
    switch (dec.kind) {
      case K::kWaitForHandout:
        // The wait releases mu_. Waking up proves nothing about this slot, so the route is decided
        // afresh.
        handoutEnded_.wait(lock);
        continue;
      case K::kHoldForSlot:
        return holdForSlot(lock, dec.slot, work);
      case K::kFollowUp: {
        // No probe here: the message belongs to the slot that already has the issue, and no other
        // slot could take it instead.
        PostResult r = handOut(lock, dec.slot, handoutOf(Handout::Kind::kFollowUp, work), false);
        const HandoutOutcome o = decideHandoutOutcome(Handout::Kind::kFollowUp, r.delivery);
        // The reservation ends before the follow-up is held, but the lock is kept, so no other
        // thread can get in between the two steps.
        endHandout(slots_.at(dec.slot), o);
        if (o.then == Then::kHold) {
          logf("dispatcher: sticky slot %s unreachable: %s", dec.slot.c_str(), outside(r.error).c_str());
          return holdForSlot(lock, dec.slot, work);
        }
        decisions_.slotAnswered(received);
        lock.unlock();
        if (o.unconfirmed) {
          logf("dispatcher: slot %s: follow-up delivery unconfirmed (%s): counted as delivered", dec.slot.c_str(),
               outside(r.error).c_str());
        }
        acknowledge(K::kFollowUp, dec.slot, work, 0, o.unconfirmed);
        return true;
      }
      case K::kAssignPrOwner:
      case K::kAssign: {
        const std::string name = dec.candidates.front();
        // True just when the pull request's own slot is the one being tried. If that slot fails, a
        // later pass with another candidate counts as a plain assignment.
        const bool owner = dec.kind == K::kAssignPrOwner && name == dec.slot;
        // A command for an issue that waits in the queue hands out that item, now with the
        // newest intent: one issue is never both queued and on a slot.
        if (auto at = queuedIndex(queue_, evt)) {
          // Updated before the handout, so that if each slot fails, the item left in the queue
          // already has the newest intent.
          queue_[*at].evt = evt;
          queue_[*at].intent = intent;
          recordQueuedLocked(queue_[*at]);
        }
        Handout h = handoutOf(Handout::Kind::kNewWork, work);
        h.onItsPr = owner;
        PostResult r = handOut(lock, name, h, true);
        SlotState& s = slots_.at(name);
        if (r.notRecorded) {
          // Not endHandout: the slot was not asked anything, so it must not be marked as answering
          // or set aside.
          releaseHandout(s);
          lock.unlock();
          save();  // marks the writes failing and starts their retries
          notSaved(evt, "new work");
          return false;
        }
        const HandoutOutcome o = decideHandoutOutcome(Handout::Kind::kNewWork, r.delivery);
        // Reached when the work surely did not arrive. An unconfirmed post counts as an assignment
        // instead, because the slot may have started on it.
        if (o.then == Then::kTryAnotherSlot) {
          const char* who = owner ? "PR-owner slot" : "slot";
          logf("dispatcher: %s %s %s: %s", who, name.c_str(), r.probeFailed ? "identity check failed" : "unreachable",
               outside(r.error).c_str());
          recordSlotLocked(name);  // undoes the handout's record
          endHandout(s, o);
          continue;  // decided again: this slot is set aside now
        }
        decisions_.slotAnswered(received);
        // The slot is marked busy and the queued item removed before the reservation ends. In the
        // other order a waiting command could see the slot as free.
        applyHandedOut(s, work, r, owner);
        endHandout(s, o);
        lock.unlock();
        if (o.unconfirmed) {
          logf("dispatcher: slot %s: delivery unconfirmed (%s): sent again until it answers", name.c_str(),
               outside(r.error).c_str());
        }
        // The slot already has the work at this point. After a failed save the sender repeats the
        // command, and routing then finds the issue on its slot.
        if (!save()) {
          notSaved(evt, "an assignment");
          return false;
        }
        acknowledge(owner ? K::kAssignPrOwner : K::kAssign, name, work, 0, o.unconfirmed);
        return true;
      }
      case K::kQueue:
      case K::kUpdateQueued:
      case K::kQueueFull: {
        if (dec.kind == K::kQueue) {
          queue_.push_back(work);
          recordQueuedLocked(work);
        } else if (dec.kind == K::kUpdateQueued) {
          // The index is there because the decision was made under this same lock. The item keeps
          // its position and queue time: with issues 42 and 43 waiting, a new command for 42
          // leaves it first in line.
          QueuedWork& q = queue_[*queuedIndex(queue_, evt)];
          q.evt = evt;
          q.intent = intent;
          recordQueuedLocked(q);
        }
        // Read under the lock and after the push, so the count includes this item: the first one
        // queued reports a length of 1.
        const size_t queueLen = queue_.size();
        if (dec.kind != K::kQueueFull) publishLocked();
        lock.unlock();
        // A full queue changed nothing, so there is nothing to save and the refusal goes out
        // directly.
        if (dec.kind != K::kQueueFull && !save()) {
          notSaved(evt, "queued work");
          return false;
        }
        acknowledge(dec.kind, "", work, queueLen);
        return true;
      }
    }
  }
}

// Runs without mu_, after any save the outcome needs. When a slot took the work, the comment goes
// out through that slot's commenter; queue outcomes use the dispatcher's own. queueLen matters for
// kQueue and kQueueFull alone.
void Dispatcher::acknowledge(RouteDecision::Kind outcome, const std::string& slotName, const QueuedWork& work,
                             size_t queueLen, bool unconfirmed) {
  using K = RouteDecision::Kind;
  const WakeupEvent& evt = work.evt;
  const Outside repo = outside(evt.repo);
  switch (outcome) {
    case K::kFollowUp:
      note(DecisionOutcome::kFollowUp, evt, slotName,
           unconfirmed ? "the slot is already working on this issue; delivery unconfirmed"
                       : "the slot is already working on this issue");
      reportFollowUp(slotName, work);
      break;
    case K::kAssignPrOwner:
      note(DecisionOutcome::kPrFollowUp, evt, slotName,
           unconfirmed ? "the free slot that opened this pull request; delivery unconfirmed"
                       : "the free slot that opened this pull request");
      logf("dispatcher: routed PR follow-up for issue=%lld repo=%s to PR-owner slot=%s", ll(evt.issue), repo.c_str(),
           slotName.c_str());
      postComment(commenterFor(slotName), evt, strf(kPickedUp, slotName.c_str(), work.intent.c_str()),
                  "PR-owner ack comment");
      break;
    case K::kAssign:
      note(DecisionOutcome::kAssigned, evt, slotName,
           unconfirmed ? "a free slot answered as its name; delivery unconfirmed" : "a free slot answered as its name");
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
    // dispatchIssue deals with these two itself: holdForSlot writes its own comment, and a wait
    // leads to another decision.
    case K::kHoldForSlot:
    case K::kWaitForHandout:
      break;
  }
}

// Sends waiting follow-ups to slots that may be tried again. A slot's messages go out one by one
// and are recorded and saved as a batch, and their comments follow only if that save worked.
void Dispatcher::deliverHeld() {
  std::unique_lock<std::mutex> lock(mu_);
  for (const std::string& name : decideHeldDeliveries(slots_, now())) {
    SlotState& s = slots_.at(name);
    // The list of names was made before the lock was dropped for earlier slots, so each slot is
    // checked again here.
    if (s.held.empty() || s.handout) continue;
    // One held message at a time, oldest first, for as long as the slot takes them.
    std::vector<QueuedWork> delivered;
    for (;;) {
      const QueuedWork next = s.held.front();
      PostResult r = handOut(lock, name, handoutOf(Handout::Kind::kHeld, next), false);
      const HandoutOutcome o = decideHandoutOutcome(Handout::Kind::kHeld, r.delivery);
      if (o.then == HandoutOutcome::Then::kHold) {
        logf("dispatcher: slot %s still not answering: %s", name.c_str(), outside(r.error).c_str());
        // The undelivered message stays at the front and the rest behind it. Going on to the next
        // one would break their order.
        endHandout(s, o);
        break;
      }
      s.held.erase(s.held.begin());
      delivered.push_back(next);
      endHandout(s, o);
      // The slot may have been freed while the post ran without the lock; what is still held is
      // then not sent on in this pass.
      if (s.held.empty() || s.status != SlotStatus::kBusy) break;
    }
    if (delivered.empty()) continue;
    recordSlotLocked(name);
    lock.unlock();
    const bool saved = save();
    for (const QueuedWork& w : delivered) {
      if (saved) {
        note(DecisionOutcome::kFollowUp, w.evt, name, "held while the slot did not answer; delivered now");
        reportFollowUp(name, w);
      }
    }
    lock.lock();
  }
}

// Repeats a handout whose first post got no answer, to the same slot and with the same id, until
// the slot answers. The loop can drop the lock between slots because the table's entries stay in
// place.
void Dispatcher::resendUnconfirmed() {
  std::unique_lock<std::mutex> lock(mu_);
  for (auto& [name, s] : slots_) {
    // Skips a slot that has nothing to repeat, is reserved by another handout, is no longer busy,
    // or is still in its back-off time.
    if (!s.deliveryUnconfirmed || !s.handedOut || s.handout || s.status != SlotStatus::kBusy ||
        s.setAsideUntil > now()) {
      continue;
    }
    const QueuedWork work = *s.handedOut;
    // Sent as kHeld so that handOut does not journal it as new work; the original record still
    // covers it.
    Handout h = handoutOf(Handout::Kind::kHeld, work);
    h.at = s.assignedAt;  // the same handout id: the slot drops a repeat of what it took
    PostResult r = handOut(lock, name, h, false);
    const bool answered = r.delivery == Delivery::kDelivered;
    // Checked again because the lock was dropped during the post: the slot may have been freed
    // since, and then there is no unconfirmed delivery left to clear.
    if (answered && s.status == SlotStatus::kBusy && s.deliveryUnconfirmed) {
      s.deliveryUnconfirmed = false;
      s.handedOut.reset();
      s.handedOutSeq = 0;
      recordSlotLocked(name);
      logf("dispatcher: slot %s answered the handout of issue=%lld repo=%s sent again", name.c_str(),
           ll(work.evt.issue), outside(work.evt.repo).c_str());
    } else if (!answered) {
      // Its record moves along with the journal, so the journal is not held back by it.
      recordSlotLocked(name);
    }
    // Another post without an answer sets the slot aside again, so the next repeat waits for a new
    // back-off.
    endHandout(s, HandoutOutcome{HandoutOutcome::Then::kDone, !answered, !answered});
    lock.unlock();
    save();
    lock.lock();
  }
}

// Messages already meant for a certain slot go first, then the queue. One call hands out at most
// one queued item and returns true if it did; false means that no item could be placed.
bool Dispatcher::drain() {
  resendUnconfirmed();
  deliverHeld();
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    DrainDecision dec = decideDrain(slots_, queue_, now());
    if (dec.slot.empty()) return false;
    // The item stays in the queue (and in every save) until its outcome is known.
    const QueuedWork item = queue_[dec.index];
    const std::string name = dec.slot;
    PostResult r = handOut(lock, name, handoutOf(Handout::Kind::kDrain, item), true);
    SlotState& s = slots_.at(name);
    // With the journal failing, another slot would fare no better, so the drain ends and the item
    // stays queued.
    if (r.notRecorded) {
      releaseHandout(s);
      return false;
    }
    const HandoutOutcome o = decideHandoutOutcome(Handout::Kind::kDrain, r.delivery);
    if (o.then == HandoutOutcome::Then::kStaysQueued) {
      logf("dispatcher: queue drain: slot %s %s: %s", name.c_str(),
           r.probeFailed ? "identity check failed" : "unreachable", outside(r.error).c_str());
      note(DecisionOutcome::kDrainFailed, item.evt, name,
           (r.probeFailed ? "identity check failed: " : "slot unreachable: ") + r.error);
      recordSlotLocked(name);  // undoes the handout's record
      endHandout(s, o);
      // The failed slot is set aside by now, so the next decision passes it over. If it was the
      // last free one, the slot name comes back empty and the drain ends.
      continue;  // the next free slot, if one may be tried
    }
    decisions_.handedOutFromQueue(item.queuedAt);
    applyHandedOut(s, item, r, false);
    endHandout(s, o);
    lock.unlock();
    if (o.unconfirmed) {
      logf("dispatcher: queue drain: slot %s: delivery unconfirmed (%s): sent again until it answers", name.c_str(),
           outside(r.error).c_str());
    }
    const bool saved = save();
    logf("dispatcher: queue drain: assigned issue=%lld repo=%s to slot=%s", ll(item.evt.issue),
         outside(item.evt.repo).c_str(), name.c_str());
    note(DecisionOutcome::kDrained, item.evt, name,
         o.unconfirmed ? "the oldest queued item went to a free slot; delivery unconfirmed"
                       : "the oldest queued item went to a free slot");
    // Acknowledged once saved; a failed save is retried, and the work is the slot's meanwhile.
    if (saved) {
      postComment(commenterFor(name), item.evt, strf(kPickedUp, name.c_str(), item.intent.c_str()), "queue-drain ack");
    }
    return true;
  }
}

void Dispatcher::reportFollowUp(const std::string& slotName, const QueuedWork& work) {
  logf("dispatcher: routed follow-up for issue=%lld repo=%s to existing slot=%s", ll(work.evt.issue),
       outside(work.evt.repo).c_str(), slotName.c_str());
  postComment(commenterFor(slotName), work.evt, strf(kFollowUpAck, slotName.c_str(), work.intent.c_str()),
              "follow-up ack comment");
}

void Dispatcher::reportQueueUpdate(const QueuedWork& work) {
  logf("dispatcher: updated queued intent for issue=%lld repo=%s", ll(work.evt.issue), outside(work.evt.repo).c_str());
  postComment(*commenter_, work.evt, strf(kQueueUpdated, work.intent.c_str()), "queue-update-ack comment");
}

// Frees the busy slot working on the issue, saves, signals the slot and starts a drain. Finding no
// such slot is a success, so a stop command is still acknowledged.
bool Dispatcher::stopSlotForIssue(const WakeupEvent& evt) {
  const std::string& repo = evt.repo;
  const int64_t issue = evt.issue;
  std::unique_lock<std::mutex> lock(mu_);
  StopDecision dec;
  for (dec = decideStop(slots_, repo, issue); dec.wait; dec = decideStop(slots_, repo, issue)) {
    handoutEnded_.wait(lock);  // the stop applies to what that handout leaves
  }
  if (dec.slot.empty()) {
    lock.unlock();
    logf("dispatcher: no busy slot found for stop: repo=%s issue=%lld", outside(repo).c_str(), ll(issue));
    return true;
  }
  SlotState& s = slots_.at(dec.slot);
  const SlotConfig config = s.config;
  // Freed before the signal is sent and not undone if that fails, so a slot that does not answer
  // cannot block a stop.
  markStopped(s);
  recordSlotLocked(dec.slot);
  publishLocked();
  lock.unlock();
  logf("dispatcher: slot %s marked free after stop", dec.slot.c_str());
  note(DecisionOutcome::kStopped, evt, dec.slot,
       evt.event == "pull_request_closed" ? "its pull request was closed" : "stopped by a command");
  const bool saved = save();
  // The stop goes out whatever the save: an agent told to stop is never the wrong outcome.
  if (Error err = messenger_->post(config, stopMessage(repo, issue))) {
    logf("dispatcher: stop signal to slot %s failed: %s", dec.slot.c_str(), outside(err.message()).c_str());
  }
  // Started after the stop message has been posted, so that work this drain gives the slot does
  // not arrive ahead of the stop.
  startDrain();
  if (!saved) notSaved(evt, "a stop");
  return saved;
}

// With "o/r" configured, "O/R" becomes "o/r". Another repository's name, or any name when none is
// configured, is returned unchanged.
std::string Dispatcher::oneSpelling(const std::string& repo) const {
  return !options_.repo.empty() && equalsIgnoreCase(repo, options_.repo) ? options_.repo : repo;
}

}  // namespace kolta
