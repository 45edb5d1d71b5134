// The dispatcher's records: the event that reaches it, a configured slot and its live state,
// a piece of queued work, and the named changes a routing makes to a slot. Plain data with
// one JSON form each, used alike by the state file, /slots, /queue, `dispatcher status` and
// the status page, so the routing decisions over them are tested without sockets.
#pragma once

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

// A queue drain handing one item to a slot: the slot is reserved for it until the outcome
// is known, and commands for that issue arriving meanwhile wait to follow it.
struct Handout {
  QueuedWork work;
  std::vector<QueuedWork> heldFollowUps;
};

// The one slot record.
struct SlotState {
  SlotConfig config;
  SlotStatus status = SlotStatus::kFree;
  int64_t assignedIssue = 0;
  std::string assignedRepo;
  Time assignedAt;  // zero when never assigned and after /slot/free
  int64_t openedPr = 0;
  // In memory only: set while a queue drain probes and posts to this free slot, so that no
  // other search hands the slot a second piece of work in that window.
  std::optional<Handout> handout;

  bool isFree() const { return status == SlotStatus::kFree && !handout; }
  bool isBusyWith(const std::string& repo, int64_t issue) const {
    return status == SlotStatus::kBusy && assignedRepo == repo && assignedIssue == issue;
  }
};

// The slot's JSON form: with its configuration ("Config": {"Name", "URL"}; never the token)
// for /slots, without it for the state file; then "status", "assigned_issue",
// "assigned_repo", "assigned_at", "opened_pr", the issue, repository and pull request left
// out when empty.
enum class SlotForm { kStateFile, kApi };
OrderedJson slotJson(const SlotState& s, SlotForm form);
// Reads either form; a missing Config leaves the configuration empty.
Result<SlotState> slotFromJson(const Json& v);

// The state file's document: the slots by name, and the queue oldest first.
struct DispatcherState {
  std::map<std::string, SlotState> slots;
  std::vector<QueuedWork> queue;
};

// The named state changes.
// Work handed over: busy with repo#issue since now; a pull request it opened stays recorded.
void markBusy(SlotState& s, const std::string& repo, int64_t issue);
// Work on the slot's own pull request: as markBusy, and the pull request is the work now.
void markBusyOnItsPr(SlotState& s, const std::string& repo, int64_t issue);
// The agent reported done: free, assignment and its time cleared, opened PR kept.
void markFreeKeepingPr(SlotState& s);
// Stopped by a command or a closed pull request: free, opened PR cleared, time kept.
void markStopped(SlotState& s);
// Restored from the state file: the saved assignment and opened pull request.
void markRestored(SlotState& s, const SlotState& saved);

}  // namespace kolta
