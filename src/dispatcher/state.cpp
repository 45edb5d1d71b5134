// The records' one JSON form and the named state changes.
#include "dispatcher/state.h"

#include <algorithm>

namespace kolta {

const char* slotStatusText(SlotStatus s) { return s == SlotStatus::kBusy ? "busy" : "free"; }

// Anything but the exact text "busy" reads as free, including an empty or missing status and
// "BUSY".
SlotStatus slotStatusFromText(std::string_view text) { return text == "busy" ? SlotStatus::kBusy : SlotStatus::kFree; }

OrderedJson queuedWorkJson(const QueuedWork& q) {
  OrderedJson o = OrderedJson::object();
  o["evt"] = eventJson(q.evt);
  o["intent"] = q.intent;
  o["queued_at"] = formatRfc3339Nano(q.queuedAt);
  return o;
}

// A null gives a default item and no error. A field of the wrong type fails the whole item, and
// the error is passed up unchanged.
Result<QueuedWork> queuedWorkFromJson(const Json& v) {
  QueuedWork q;
  if (v.is_null()) return q;
  if (!v.is_object()) return unmarshalError(v, "queuedWork");
  auto evt = v.find("evt");
  if (evt != v.end()) {
    auto e = eventFromJson(*evt);
    if (!e.ok()) return e.err;
    q.evt = e.value;
  }
  if (Error err = readString(v, "intent", q.intent)) return err;
  // Items saved before the time was recorded show no age.
  if (Error err = readTime(v, "queued_at", q.queuedAt)) return err;
  return q;
}

// Zero, empty and false fields are left out, so a reader must take a missing key as the default;
// status and assigned_at are always written. The kApi form adds the configuration, the
// reachability and the last contact. The steady-clock times, the failure count and a handout under
// way appear in neither form.
OrderedJson slotJson(const SlotState& s, SlotForm form) {
  OrderedJson o = OrderedJson::object();
  if (form == SlotForm::kApi) {
    OrderedJson cfg = OrderedJson::object();
    cfg["Name"] = s.config.name;
    cfg["URL"] = s.config.url;
    o["Config"] = cfg;
  }
  o["status"] = slotStatusText(s.status);
  if (s.assignedIssue != 0) o["assigned_issue"] = s.assignedIssue;
  if (!s.assignedRepo.empty()) o["assigned_repo"] = s.assignedRepo;
  if (!s.assignedIntent.empty()) o["assigned_intent"] = s.assignedIntent;
  o["assigned_at"] = formatRfc3339Nano(s.assignedAt);
  if (s.openedPr != 0) o["opened_pr"] = s.openedPr;
  if (s.deliveryUnconfirmed) o["delivery_unconfirmed"] = true;
  if (!s.held.empty()) {
    OrderedJson held = OrderedJson::array();
    for (const QueuedWork& q : s.held) held.push_back(queuedWorkJson(q));
    o["held"] = held;
  }
  if (s.cordoned) o["cordoned"] = true;
  if (form == SlotForm::kApi && s.unreachable) o["unreachable"] = true;
  if (form == SlotForm::kApi && !s.lastContactAt.isZero()) {
    o["last_contact"] = OrderedJson{{"at", formatRfc3339Nano(s.lastContactAt)}, {"result", s.lastContact}};
  }
  return o;
}

// Reads both forms, since Config may be missing. The first bad field ends the reading with its
// error, and one bad held item rejects the whole slot. A last_contact is not read back.
Result<SlotState> slotFromJson(const Json& v) {
  SlotState s;
  if (v.is_null()) return s;
  if (!v.is_object()) return unmarshalError(v, "slotState");
  Error err;
  auto cfg = v.find("Config");
  if (cfg != v.end() && !cfg->is_null()) {
    if (!cfg->is_object()) return unmarshalError(*cfg, "field Config");
    if ((err = readString(*cfg, "Name", s.config.name))) return err;
    if ((err = readString(*cfg, "URL", s.config.url))) return err;
  }
  std::string status;
  if ((err = readString(v, "status", status))) return err;
  s.status = slotStatusFromText(status);
  if ((err = readInt(v, "assigned_issue", s.assignedIssue))) return err;
  if ((err = readString(v, "assigned_repo", s.assignedRepo))) return err;
  if ((err = readString(v, "assigned_intent", s.assignedIntent))) return err;
  if ((err = readTime(v, "assigned_at", s.assignedAt))) return err;
  if ((err = readInt(v, "opened_pr", s.openedPr))) return err;
  if ((err = readBool(v, "delivery_unconfirmed", s.deliveryUnconfirmed))) return err;
  if ((err = readBool(v, "unreachable", s.unreachable))) return err;
  if ((err = readBool(v, "cordoned", s.cordoned))) return err;
  auto held = v.find("held");
  if (held != v.end() && !held->is_null()) {
    if (!held->is_array()) return unmarshalError(*held, "field held");
    for (const Json& item : *held) {
      auto q = queuedWorkFromJson(item);
      if (!q.ok()) return q.err;
      s.held.push_back(q.value);
    }
  }
  return s;
}

// Sets the assignment but leaves openedPr and held as they were. It also clears
// deliveryUnconfirmed, so a caller that wants the flag set must do so afterwards.
void markBusy(SlotState& s, const QueuedWork& work) {
  s.status = SlotStatus::kBusy;
  s.assignedIssue = work.evt.issue;
  s.assignedRepo = work.evt.repo;
  s.assignedIntent = work.intent;
  s.assignedAt = timeNow();
  // Two clocks are kept: assignedAt is wall time for the JSON, while lastAssigned is steady time
  // for choosing the least recently assigned slot, which a change of the system clock must not
  // upset.
  s.lastAssigned = std::chrono::steady_clock::now();
  s.deliveryUnconfirmed = false;
  s.handedOut.reset();
  s.handedOutSeq = 0;
}

// The pull request becomes the slot's current work, so the slot no longer counts as its idle
// owner. The clearing can come last because markBusy does not touch openedPr.
void markBusyOnItsPr(SlotState& s, const QueuedWork& work) {
  markBusy(s, work);
  s.openedPr = 0;
}

// openedPr survives, so later work on that pull request is offered to this slot first. Held items
// survive too, and a caller that frees a slot has to deal with them.
void markFreeKeepingPr(SlotState& s) {
  s.status = SlotStatus::kFree;
  s.assignedIssue = 0;
  s.assignedRepo.clear();
  s.assignedIntent.clear();
  s.assignedAt = Time();
  s.deliveryUnconfirmed = false;
  s.handedOut.reset();
  s.handedOutSeq = 0;
}

// Unlike markFreeKeepingPr, this gives up the pull request and drops the held items, so nothing of
// the stopped work draws later events to this slot.
void markStopped(SlotState& s) {
  s.status = SlotStatus::kFree;
  s.assignedIssue = 0;
  s.assignedRepo.clear();
  s.assignedIntent.clear();
  s.openedPr = 0;
  s.deliveryUnconfirmed = false;
  s.handedOut.reset();
  s.handedOutSeq = 0;
  s.held.clear();  // follow-ups for work that was stopped
}

// Only records the time and a text for display. Reachability and the set-aside time change in
// markAnswering and markNotAnswering.
void markContact(SlotState& s, Delivery delivery) {
  s.lastContactAt = timeNow();
  switch (delivery) {
    case Delivery::kDelivered:
      s.lastContact = "answered";
      break;
    case Delivery::kUnconfirmed:
      s.lastContact = "no answer in time";
      break;
    case Delivery::kNotSent:
      s.lastContact = "unreachable";
      break;
  }
}

void markAnswering(SlotState& s) {
  s.unreachable = false;
  s.failures = 0;
  // The zero time lies in the past, so the slot can be tried again at once.
  s.setAsideUntil = SteadyTime();
}

void markNotAnswering(SlotState& s, SteadyTime now) {
  s.unreachable = true;
  // Counted before the wait is computed, so the first failure asks setAsideFor(1) and later ones
  // get longer waits.
  ++s.failures;
  s.setAsideUntil = now + setAsideFor(s.failures);
}

// Copies the saved assignment onto a slot and makes it busy whatever status was saved. The slot's
// own configuration, openedPr, cordon and reachability are left alone, and assignedAt stays the
// original time instead of now.
void markRestored(SlotState& s, const SlotState& saved) {
  s.status = SlotStatus::kBusy;
  s.assignedIssue = saved.assignedIssue;
  s.assignedRepo = saved.assignedRepo;
  s.assignedIntent = saved.assignedIntent;
  s.assignedAt = saved.assignedAt;
  s.deliveryUnconfirmed = saved.deliveryUnconfirmed;
  s.handedOut = saved.handedOut;
  s.handedOutSeq = saved.handedOutSeq;
  s.held = saved.held;
}

std::chrono::milliseconds setAsideFor(int failures) {
  std::chrono::milliseconds d = kFirstSetAside;
  // The loop stops once the cap is reached, so a large failure count cannot overflow the duration.
  // A count of 1 or less skips it and gives the first wait. The last doubling can overshoot, from
  // 32 to 64 seconds for the sixth failure, which is why the result is still cut to the cap.
  for (int i = 1; i < failures && d < kLongestSetAside; ++i) d *= 2;
  return std::min(d, kLongestSetAside);
}

}  // namespace kolta
