#include "dispatcher/state.h"

namespace kolta {

const char* slotStatusText(SlotStatus s) { return s == SlotStatus::Busy ? "busy" : "free"; }

SlotStatus slotStatusFromText(std::string_view text) {
  return text == "busy" ? SlotStatus::Busy : SlotStatus::Free;
}

void markBusy(slotState& s, const std::string& repo, int64_t issue) {
  s.Status = SlotStatus::Busy;
  s.AssignedIssue = issue;
  s.AssignedRepo = repo;
  s.AssignedAt = timeNow();
}

void markBusyOnItsPR(slotState& s, const std::string& repo, int64_t issue) {
  markBusy(s, repo, issue);
  s.OpenedPR = 0;
}

void markFreeKeepingPR(slotState& s) {
  s.Status = SlotStatus::Free;
  s.AssignedIssue = 0;
  s.AssignedRepo.clear();
  s.AssignedAt = Time();
}

void markStopped(slotState& s) {
  s.Status = SlotStatus::Free;
  s.AssignedIssue = 0;
  s.AssignedRepo.clear();
  s.OpenedPR = 0;
}

}  // namespace kolta
