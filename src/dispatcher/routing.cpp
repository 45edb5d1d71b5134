// The routing decisions: what an event means, which slot a piece of work goes to, when it
// waits in the queue, which slot a stop or a drain concerns. Pure functions of the table.
#include "dispatcher/routing.h"

#include <algorithm>

#include "base/format.h"
#include "base/strings.h"
#include "matrix/matrix.h"

namespace kolta {

const char* const kDefaultIntent = "(no specific instructions)";

namespace {

// Index of the first "/claude" in any letter case, or npos. ASCII folding is enough: no
// other character folds to one of these letters.
size_t findClaude(std::string_view text) {
  static constexpr std::string_view kWord = "/claude";
  auto at = std::search(text.begin(), text.end(), kWord.begin(), kWord.end(), [](char c, char w) {
    return (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) == w;
  });
  return at == text.end() ? std::string::npos : static_cast<size_t>(at - text.begin());
}

bool sameRepo(const std::string& a, const std::string& b) { return equalsIgnoreCase(a, b); }

EventDecision ignore(std::string reason) {
  EventDecision d;
  d.reason = std::move(reason);
  return d;
}

EventDecision otherRepo(const WakeupEvent& evt, const RoutingScope& scope) {
  return ignore(strf("ignoring %s for repository %s: this dispatcher serves %s", evt.event.c_str(),
                     quote(evt.repo).c_str(), scope.repo.c_str()));
}

}  // namespace

ClaudeCommand parseClaudeCommand(const std::string& text) {
  ClaudeCommand cmd;
  size_t at = findClaude(text);
  if (at == std::string::npos) return cmd;
  cmd.isCommand = true;
  std::string rest = trimSpace(std::string_view(text).substr(at + 7));
  size_t nl = rest.find('\n');
  if (nl != std::string::npos) rest = rest.substr(0, nl);
  cmd.intent = trimSpace(rest);
  std::string lower = toLower(cmd.intent);
  cmd.isStop = lower == "stop" || lower == "cancel";
  return cmd;
}

EventDecision decideEvent(const WakeupEvent& evt, const RoutingScope& scope) {
  EventDecision d;
  if (evt.event == "matrix_message") {
    // No repository to check: the sender's homeserver decides, whatever path the event took.
    const std::string server = matrixServerName(evt.user);
    if (scope.ownMatrixServer.empty() || server != scope.ownMatrixServer) {
      return ignore(strf("ignoring !claude from %s in %s: not a user of this homeserver", evt.user.c_str(),
                         evt.matrixRoomId.c_str()));
    }
    d.kind = EventDecision::Kind::kDispatch;
    d.intent = trimSpace(evt.comment);
    if (d.intent.empty()) d.intent = kDefaultIntent;
    return d;
  }
  const bool known = evt.event == "issue_comment" || evt.event == "pull_request_closed" || evt.event == "action_run";
  if (!known) return ignore("ignoring event type " + quote(evt.event));
  if (!sameRepo(evt.repo, scope.repo)) return otherRepo(evt, scope);
  if (evt.event == "pull_request_closed") {
    d.kind = EventDecision::Kind::kStopClosedPr;
    return d;
  }
  if (evt.event == "action_run") {
    d.kind = EventDecision::Kind::kLogRun;
    return d;
  }
  ClaudeCommand cmd = parseClaudeCommand(evt.comment);
  if (!cmd.isCommand) return d;  // an ordinary comment: nothing to say about it
  d.needsPermission = true;
  if (cmd.isStop) {
    d.kind = EventDecision::Kind::kStop;
  } else {
    d.kind = EventDecision::Kind::kDispatch;
    d.intent = cmd.intent.empty() ? kDefaultIntent : cmd.intent;
  }
  return d;
}

RouteDecision decideRoute(const SlotTable& slots, const WorkQueue& queue, const WakeupEvent& evt) {
  RouteDecision d;
  for (const auto& [name, s] : slots) {
    if (s.isBusyWith(evt.repo, evt.issue)) {
      d.kind = RouteDecision::Kind::kFollowUp;
      d.slot = name;
      return d;
    }
  }
  // A drain handing this issue to a slot right now: the command waits for the hand-over and
  // then follows the work there, instead of starting it again on another slot.
  for (const auto& [name, s] : slots) {
    if (s.handout && s.handout->work.evt.repo == evt.repo && s.handout->work.evt.issue == evt.issue) {
      d.kind = RouteDecision::Kind::kHoldForDrain;
      d.slot = name;
      return d;
    }
  }
  if (evt.issue != 0) {
    for (const auto& [name, s] : slots) {
      if (s.isFree() && s.openedPr == evt.issue) {
        d.kind = RouteDecision::Kind::kAssignPrOwner;
        d.slot = name;
        return d;
      }
    }
  }
  for (const auto& [name, s] : slots) {
    if (s.isFree()) d.candidates.push_back(name);
  }
  if (d.candidates.empty()) return decideUnplaced(queue, evt);
  d.kind = RouteDecision::Kind::kAssign;
  return d;
}

RouteDecision decideUnplaced(const WorkQueue& queue, const WakeupEvent& evt) {
  RouteDecision d;
  if (queuedIndex(queue, evt)) {
    d.kind = RouteDecision::Kind::kUpdateQueued;
  } else {
    d.kind = queue.size() >= kMaxQueue ? RouteDecision::Kind::kQueueFull : RouteDecision::Kind::kQueue;
  }
  return d;
}

std::string decideStop(const SlotTable& slots, const std::string& repo, int64_t issue) {
  for (const auto& [name, s] : slots) {
    if (s.isBusyWith(repo, issue)) return name;
  }
  return "";
}

std::string decideDrain(const SlotTable& slots, const WorkQueue& queue) {
  if (queue.empty()) return "";
  for (const auto& [name, s] : slots) {
    if (s.isFree()) return name;
  }
  return "";
}

PutBackDecision decidePutBack(const Handout& handout) {
  PutBackDecision d;
  d.item = handout.work;
  if (!handout.heldFollowUps.empty()) {
    d.item.evt = handout.heldFollowUps.back().evt;
    d.item.intent = handout.heldFollowUps.back().intent;
  }
  d.updates = handout.heldFollowUps;
  return d;
}

SlotReportDecision decideSlotReport(const SlotTable& slots, const SlotReport& report) {
  SlotReportDecision d;
  if (slots.find(report.slot) == slots.end()) return d;
  d.kind = report.kind == SlotReport::Kind::kFree ? SlotReportDecision::Kind::kFree
                                                  : SlotReportDecision::Kind::kRecordOpenedPr;
  return d;
}

std::optional<size_t> queuedIndex(const WorkQueue& queue, const WakeupEvent& evt) {
  for (size_t i = 0; i < queue.size(); ++i) {
    if (queue[i].evt.repo == evt.repo && queue[i].evt.issue == evt.issue) return i;
  }
  return std::nullopt;
}

}  // namespace kolta
