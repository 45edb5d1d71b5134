// Routing as data: pure functions that read the slot table and the queue and decide what an
// event does (follow up, assign, queue, stop, ignore with a reason) without touching a socket.
// The dispatcher's executor (executor.cpp) carries a decision out through its SlotMessenger
// and ForgejoCommenter, then saves and acknowledges.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "dispatcher/state.h"

namespace kolta {

// The queue never grows beyond this many items; beyond, the commenter is told it is full.
constexpr size_t kMaxQueue = 1000;
// Follow-ups held for busy slots that do not answer: per slot, in all, and the longest
// intent kept; beyond, the follow-up is not kept and its commenter is told.
constexpr size_t kMaxHeldPerSlot = 20;
constexpr size_t kMaxHeld = 200;
constexpr size_t kMaxHeldIntentBytes = 64 * 1024;

// Command recognition in comment text: the intent of the first "/claude" (rest of its line).
struct ClaudeCommand {
  bool isCommand = false;
  bool isStop = false;
  std::string intent;
};
ClaudeCommand parseClaudeCommand(const std::string& text);

extern const char* const kDefaultIntent;  // "(no specific instructions)"

// What an incoming event asks for, before any slot is looked at.
struct EventDecision {
  enum class Kind {
    kIgnore,        // nothing to do; `reason` says why (logged when not empty)
    kDispatch,      // hand `intent` to a slot (a /claude comment or a chat command)
    kStop,          // "/claude stop": stop the slot on that issue and acknowledge
    kStopClosedPr,  // a closed pull request: stop the slot on that number, no comment
    kLogRun,        // an action_run: only logged
  };
  Kind kind = Kind::kIgnore;
  std::string intent;
  std::string reason;
  bool needsPermission = false;  // a Forgejo comment: the commenter's permission decides first
};

// Where the dispatcher stands: its repository and, when its Matrix loop knows it, the server
// name of its own homeserver (chat commands are taken only from users of that server).
struct RoutingScope {
  std::string repo;
  std::string ownMatrixServer;
};

EventDecision decideEvent(const WakeupEvent& evt, const RoutingScope& scope);

using SlotTable = std::map<std::string, SlotState>;
using WorkQueue = std::deque<QueuedWork>;

// What a piece of work does to the slot table and the queue.
struct RouteDecision {
  enum class Kind {
    kFollowUp,        // `slot` is busy with this issue: post the command there
    kHoldForSlot,     // `slot` is busy with this issue but does not answer: held for it
    kWaitForHandout,  // work for this issue (or `slot`) is being posted: decide again after
    kAssignPrOwner,   // `slot`, free, opened this pull request: tried first, then the others
    kAssign,          // the free `candidates`, in order; the first that takes the post has it
    kQueue,           // nobody can take it: appended to the queue
    kUpdateQueued,    // already queued: the queued item takes the new command
    kQueueFull,       // nobody can take it and the queue is full: refused
  };
  Kind kind = Kind::kQueue;
  std::string slot;
  std::vector<std::string> candidates;  // for kAssignPrOwner the owner comes first
};

// Free slots that may be tried for new work now (none reserved, cordoned or set aside), least
// recently assigned first, by name among equals.
std::vector<std::string> freeCandidates(const SlotTable& slots, SteadyTime now);

RouteDecision decideRoute(const SlotTable& slots, const WorkQueue& queue, const WakeupEvent& evt, SteadyTime now);
// The decision once no free slot took the work (every candidate failed its probe or post):
// update the queued item, queue it, or refuse it when the queue is full.
RouteDecision decideUnplaced(const WorkQueue& queue, const WakeupEvent& evt);

// The slot a stop of repo#issue frees ("" when none is busy with it), or wait: that work is
// being posted right now.
struct StopDecision {
  std::string slot;
  bool wait = false;
};
StopDecision decideStop(const SlotTable& slots, const std::string& repo, int64_t issue);

// The queue's oldest item not being handed out, and the free slot to try with it; no slot
// when the queue holds nothing to hand out or no slot can be tried now.
struct DrainDecision {
  std::string slot;
  size_t index = 0;  // of the item in the queue
};
DrainDecision decideDrain(const SlotTable& slots, const WorkQueue& queue, SteadyTime now);

// The busy slots whose held follow-ups may be tried again: not reserved, no longer set aside.
std::vector<std::string> decideHeldDeliveries(const SlotTable& slots, SteadyTime now);

// What a handout's outcome does. A failed probe, like a post that was not sent, means the
// work was not delivered: new work is tried on another slot, a drain's item stays queued, a
// follow-up is held for its busy slot. A post sent without an answer in time counts as
// delivered ("delivery unconfirmed"): never sent elsewhere, and the slot is set aside while
// the handout is sent again to it until it answers.
struct HandoutOutcome {
  enum class Then {
    kDone,            // delivered (taken or unconfirmed)
    kTryAnotherSlot,  // new work: decided again without this slot
    kStaysQueued,     // a drain's item: it waits in the queue for another slot
    kHold,            // a follow-up: held for its slot
  };
  Then then = Then::kDone;
  bool unconfirmed = false;
  bool setAside = false;  // the slot did not answer: set aside for a while
};
HandoutOutcome decideHandoutOutcome(Handout::Kind kind, Delivery delivery);

// What an agent reports about its slot, or what the operator does to it.
struct SlotReport {
  enum class Kind {
    kFree,      // its work is done (or the operator frees it)
    kOpenedPr,  // it opened pull request `pr`
    kCordon,    // the operator takes it out of rotation
    kUncordon,  // the operator puts it back
  };
  Kind kind = Kind::kFree;
  std::string slot;
  int64_t pr = 0;
  bool byOperator = false;
};

struct SlotReportDecision {
  enum class Kind {
    kUnknownSlot,     // no configured slot has the name: nothing changes
    kWaitForHandout,  // the slot is being posted to: decided again after the outcome
    kBeingHandedOut,  // the slot is being posted to and the operator is told so: nothing changes
    kFree,            // free the slot, keeping the pull request it opened
    kRecordOpenedPr,  // record the pull request, whatever the slot's status
    kSetCordon,       // set or clear the cordon mark
  };
  Kind kind = Kind::kUnknownSlot;
};
// An agent's report waits for a handout to its slot; the operator is answered at once.
SlotReportDecision decideSlotReport(const SlotTable& slots, const SlotReport& report);

// What the operator's cancel of a queued repo#issue does.
struct CancelDecision {
  enum class Kind {
    kNotQueued,       // nothing is queued for it
    kBeingHandedOut,  // a drain is posting it to a slot right now
    kRemove,          // the item at `index` leaves the queue
  };
  Kind kind = Kind::kNotQueued;
  size_t index = 0;
};
CancelDecision decideCancel(const SlotTable& slots, const WorkQueue& queue, const std::string& repo, int64_t issue);

// Where the queued item for the event's repo#issue stands, if one is queued.
std::optional<size_t> queuedIndex(const WorkQueue& queue, const WakeupEvent& evt);

}  // namespace kolta
