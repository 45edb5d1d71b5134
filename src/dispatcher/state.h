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
struct wakeupEvent {
  std::string Event;
  std::string Repo;
  int64_t Issue = 0;
  std::string Title;
  std::string User;
  std::string Comment;
  std::string Branch;
  std::string Status;
  std::string MatrixRoomID;
  bool MatrixSource = false;
};

ordered_json eventJSON(const wakeupEvent& e);
// Reads an event object; a wrong JSON type in a known field is an error.
Result<wakeupEvent> eventFromJSON(const json& v);

// One configured slot. Name must equal what the slot's listener reports on /healthz.
struct SlotConfig {
  std::string Name;
  std::string URL;    // base URL; "/healthz" and "/wakeup" are appended as is
  std::string Token;  // the slot's own Forgejo token, or empty
};

// Written as "free" and "busy" in the state file and the API.
enum class SlotStatus { Free, Busy };
const char* slotStatusText(SlotStatus s);
// "busy" is Busy; anything else (including an unknown word in an old file) is Free.
SlotStatus slotStatusFromText(std::string_view text);

struct queuedWork {
  wakeupEvent Evt;
  std::string Intent;
  Time QueuedAt;  // zero for items read from a file written before the time was kept
};

struct slotState {
  SlotConfig Config;
  SlotStatus Status = SlotStatus::Free;
  int64_t AssignedIssue = 0;
  std::string AssignedRepo;
  Time AssignedAt;  // zero when never assigned and after /slot/free
  int64_t OpenedPR = 0;
  // Held by a queue drain while it probes and posts to this free slot, so that no other
  // search hands the slot a second piece of work in that window.
  bool reserved = false;
  queuedWork draining;                    // the work that drain is handing over
  std::vector<queuedWork> heldFollowUps;  // commands for that issue arriving meanwhile

  bool isFree() const { return Status == SlotStatus::Free && !reserved; }
  bool isBusyWith(const std::string& repo, int64_t issue) const {
    return Status == SlotStatus::Busy && AssignedRepo == repo && AssignedIssue == issue;
  }
};

// The named state changes.
// Work handed over: busy with repo#issue since now; a pull request it opened stays recorded.
void markBusy(slotState& s, const std::string& repo, int64_t issue);
// Work on the slot's own pull request: as markBusy, and the pull request is the work now.
void markBusyOnItsPR(slotState& s, const std::string& repo, int64_t issue);
// The agent reported done: free, assignment and its time cleared, opened PR kept.
void markFreeKeepingPR(slotState& s);
// Stopped by a command or a closed pull request: free, opened PR cleared, time kept.
void markStopped(slotState& s);

}  // namespace kolta
