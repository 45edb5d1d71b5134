// The dispatcher's records: the event that reaches it, a configured slot and its live state,
// a piece of queued work, and the named changes a routing makes to a slot. Plain data, so the
// routing decisions over them are tested without sockets.
#pragma once

#include <cstdint>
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

struct SlotState {
  SlotConfig config;
  SlotStatus status = SlotStatus::kFree;
  int64_t assignedIssue = 0;
  std::string assignedRepo;
  Time assignedAt;  // zero when never assigned and after /slot/free
  int64_t openedPr = 0;
  // Held by a queue drain while it probes and posts to this free slot, so that no other
  // search hands the slot a second piece of work in that window.
  bool reserved = false;
  QueuedWork draining;                    // the work that drain is handing over
  std::vector<QueuedWork> heldFollowUps;  // commands for that issue arriving meanwhile

  bool isFree() const { return status == SlotStatus::kFree && !reserved; }
  bool isBusyWith(const std::string& repo, int64_t issue) const {
    return status == SlotStatus::kBusy && assignedRepo == repo && assignedIssue == issue;
  }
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

}  // namespace kolta
