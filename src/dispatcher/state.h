// The dispatcher's records: the event that reaches it, a configured slot and its live state,
// a piece of queued work, and the named changes a routing makes to a slot. Plain data with
// one JSON form each, used alike by the state file, /slots, /queue, `dispatcher status` and
// the status page, so the routing decisions over them are tested without sockets.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace kolta {

// The one event record of the system, as the relay, the dispatcher and the listeners send it.
struct WakeupEvent {
  std::string event;
  std::string repo;
  int64_t issue = 0;
  std::string title;
  std::string user;
  std::string comment;
  std::string branch;
  std::string status;
  std::string matrixRoomId;
  bool matrixSource = false;
  std::string delivery;  // the sender's id for this event, the same on every re-send; may be empty

  bool operator==(const WakeupEvent&) const = default;
};

OrderedJson eventJson(const WakeupEvent& e);
// Reads an event object; a wrong JSON type in a known field is an error.
Result<WakeupEvent> eventFromJson(const Json& v);

// One configured slot. Name must equal what the slot's listener reports on /healthz.
struct SlotConfig {
  std::string name;
  std::string url;    // base URL; "/healthz" and "/wakeup" are appended as is
  std::string token;  // the slot's own Forgejo token, or empty
};

// Written as "free" and "busy" in the state file and the API.
enum class SlotStatus { kFree, kBusy };
const char* slotStatusText(SlotStatus s);
// "busy" is Busy; anything else (including an unknown word in an old file) is Free.
SlotStatus slotStatusFromText(std::string_view text);

struct QueuedWork {
  WakeupEvent evt;
  std::string intent;
  Time queuedAt;  // zero for items read from a file written before the time was kept

  bool operator==(const QueuedWork&) const = default;
};

// {"evt", "intent", "queued_at"}: the state file's and /queue's item.
OrderedJson queuedWorkJson(const QueuedWork& q);
Result<QueuedWork> queuedWorkFromJson(const Json& v);

// Work being posted to a slot right now. The slot is reserved for it until the outcome is
// recorded: no other search chooses it, and a stop, a report or a command that concerns the
// same slot or issue waits for that outcome.
struct Handout {
  enum class Kind {
    kNewWork,   // a free slot found for a command
    kDrain,     // a free slot found for the queue's item (which stays queued until then)
    kFollowUp,  // a command for the issue the busy slot works on
    kHeld,      // follow-ups held for the busy slot, delivered now that it may answer
  };
  Kind kind = Kind::kNewWork;
  uint64_t seq = 0;  // its journal record's, for new work and drains
  QueuedWork work;
  Time at;               // when it was handed out: names it (handoutId), and is the work's assigned_at
  bool onItsPr = false;  // new work for the free slot that opened this pull request
};

using SteadyTime = std::chrono::steady_clock::time_point;

// What became of a post to a slot: taken (a status below 300); sent whole with no answer in
// time, so the slot may have it ("delivery unconfirmed": it counts as delivered, is never
// sent elsewhere, and is sent again to that slot until it answers); or not sent (refused,
// unreachable, an error status, a redirect).
enum class Delivery { kDelivered, kUnconfirmed, kNotSent };

// The one slot record.
struct SlotState {
  SlotConfig config;
  SlotStatus status = SlotStatus::kFree;
  int64_t assignedIssue = 0;
  std::string assignedRepo;
  std::string assignedIntent;  // what it was asked to do when the work was handed to it
  Time assignedAt;             // zero when never assigned and after /slot/free
  int64_t openedPr = 0;
  // Its work was posted and no answer came in time: it counts as delivered.
  bool deliveryUnconfirmed = false;
  // Follow-ups for its work that it did not take, oldest first, delivered when it answers.
  std::vector<QueuedWork> held;
  // Taken out of rotation by the operator: it keeps its work and follow-ups to it, and takes
  // no new work, not even its own pull request's.
  bool cordoned = false;

  // In memory only.
  std::optional<Handout> handout;  // set while the slot is probed and posted to
  bool unreachable = false;        // its last probe or post did not reach it
  int failures = 0;                // probes and posts that failed in a row
  SteadyTime setAsideUntil;        // no new work is tried on it before this
  SteadyTime lastAssigned;         // free slots are tried least recently assigned first
  Time lastContactAt;              // when it was last probed or posted to (zero: not yet)
  std::string lastContact;         // how that went: "answered", "no answer in time" or "unreachable"
  // While its delivery is unconfirmed: the whole item handed out and the journal record that
  // holds it; it is sent again from these until the slot answers.
  std::optional<QueuedWork> handedOut;
  uint64_t handedOutSeq = 0;

  bool isFree() const { return status == SlotStatus::kFree && !handout; }
  bool isBusyWith(const std::string& repo, int64_t issue) const {
    return status == SlotStatus::kBusy && assignedRepo == repo && assignedIssue == issue;
  }
};

// The slot's JSON form: with its configuration ("Config": {"Name", "URL"}; never the token)
// for /slots, without it for the state file; then "status", "assigned_issue",
// "assigned_repo", "assigned_intent", "assigned_at", "opened_pr", "delivery_unconfirmed",
// "held" (items), "cordoned", the issue, repository, intent, pull request, flags and list left
// out when empty; /slots adds "unreachable" when the slot did not answer its last probe or
// post, and "last_contact" ({"at", "result"}) once it was probed or posted to.
enum class SlotForm { kStateFile, kApi };
OrderedJson slotJson(const SlotState& s, SlotForm form);
// Reads either form; a missing Config leaves the configuration empty.
Result<SlotState> slotFromJson(const Json& v);

// The state file's document: the slots by name, the queue oldest first, and the last
// journal record the file covers ("journal_seq", left out when 0).
struct DispatcherState {
  std::map<std::string, SlotState> slots;
  std::vector<QueuedWork> queue;
  uint64_t journalSeq = 0;
};

// The named state changes.
// Work handed over: busy with its repo#issue and intent since now; a pull request it opened
// stays recorded.
void markBusy(SlotState& s, const QueuedWork& work);
// Work on the slot's own pull request: as markBusy, and the pull request is the work now.
void markBusyOnItsPr(SlotState& s, const QueuedWork& work);
// The agent reported done: free, assignment and its time cleared, opened PR kept.
void markFreeKeepingPr(SlotState& s);
// How its last probe or post went, and when.
void markContact(SlotState& s, Delivery delivery);
// It answered: its failures are forgotten.
void markAnswering(SlotState& s);
// It did not answer: set aside for a time that grows with each failure in a row.
void markNotAnswering(SlotState& s, SteadyTime now);
// Stopped by a command or a closed pull request: free, opened PR cleared, time kept.
void markStopped(SlotState& s);
// Restored from the state file: the saved assignment, its delivery and held follow-ups.
// (The cordon mark is restored whatever the status.)
void markRestored(SlotState& s, const SlotState& saved);

// How long a slot is set aside after `failures` failed probes or posts in a row: 2 s,
// doubling with each further failure, at most 60 s.
constexpr std::chrono::milliseconds kFirstSetAside{2000};
constexpr std::chrono::milliseconds kLongestSetAside{60000};
std::chrono::milliseconds setAsideFor(int failures);

}  // namespace kolta
