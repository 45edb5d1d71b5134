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
    kFollowUp,       // `slot` is busy with this issue: post the command there
    kHoldForDrain,   // a drain is handing this issue to `slot`: the command follows it there
    kAssignPrOwner,  // `slot` is free and opened this pull request: it takes the work
    kAssign,         // try the free `candidates` in order; the first that answers takes it
    kQueue,          // nobody can take it: appended to the queue
    kUpdateQueued,   // already queued: the queued item takes the new command
    kQueueFull,      // nobody can take it and the queue is full: refused
  };
  Kind kind = Kind::kQueue;
  std::string slot;
  std::vector<std::string> candidates;
};

RouteDecision decideRoute(const SlotTable& slots, const WorkQueue& queue, const WakeupEvent& evt);
// The decision once no free slot took the work (every candidate failed its probe or post):
// update the queued item, queue it, or refuse it when the queue is full.
RouteDecision decideUnplaced(const WorkQueue& queue, const WakeupEvent& evt);

// The slot busy with repo#issue, or "" when none is.
std::string decideStop(const SlotTable& slots, const std::string& repo, int64_t issue);

// The slot a queue drain hands the oldest item to, or "" when the queue is empty or no slot
// is free.
std::string decideDrain(const SlotTable& slots, const WorkQueue& queue);

// A drain's slot did not take its item: the item goes back to the head of the queue,
// carrying the newest of the commands held for it meanwhile (as a queued item takes the
// newest intent); each held command is then acknowledged as a queue update.
struct PutBackDecision {
  QueuedWork item;
  std::vector<QueuedWork> updates;
};
PutBackDecision decidePutBack(const Handout& handout);

// What an agent reports about its slot.
struct SlotReport {
  enum class Kind {
    kFree,      // its work is done
    kOpenedPr,  // it opened pull request `pr`
  };
  Kind kind = Kind::kFree;
  std::string slot;
  int64_t pr = 0;
};

struct SlotReportDecision {
  enum class Kind {
    kUnknownSlot,     // no configured slot has the name: nothing changes
    kFree,            // free the slot, keeping the pull request it opened
    kRecordOpenedPr,  // record the pull request, whatever the slot's status
  };
  Kind kind = Kind::kUnknownSlot;
};
SlotReportDecision decideSlotReport(const SlotTable& slots, const SlotReport& report);

// Where the queued item for the event's repo#issue stands, if one is queued.
std::optional<size_t> queuedIndex(const WorkQueue& queue, const WakeupEvent& evt);

}  // namespace kolta
