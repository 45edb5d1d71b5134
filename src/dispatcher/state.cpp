#include "dispatcher/state.h"

namespace kolta {

const char* slotStatusText(SlotStatus s) { return s == SlotStatus::kBusy ? "busy" : "free"; }

SlotStatus slotStatusFromText(std::string_view text) { return text == "busy" ? SlotStatus::kBusy : SlotStatus::kFree; }

void markBusy(SlotState& s, const std::string& repo, int64_t issue) {
  s.status = SlotStatus::kBusy;
  s.assignedIssue = issue;
  s.assignedRepo = repo;
  s.assignedAt = timeNow();
}

void markBusyOnItsPr(SlotState& s, const std::string& repo, int64_t issue) {
  markBusy(s, repo, issue);
  s.openedPr = 0;
}

void markFreeKeepingPr(SlotState& s) {
  s.status = SlotStatus::kFree;
  s.assignedIssue = 0;
  s.assignedRepo.clear();
  s.assignedAt = Time();
}

void markStopped(SlotState& s) {
  s.status = SlotStatus::kFree;
  s.assignedIssue = 0;
  s.assignedRepo.clear();
  s.openedPr = 0;
}

}  // namespace kolta
