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

namespace {

bool sameWork(const QueuedWork& w, const std::string& repo, int64_t issue) {
  return w.evt.repo == repo && w.evt.issue == issue;
}

// The slot posting work for repo#issue right now, or "".
std::string handingOut(const SlotTable& slots, const std::string& repo, int64_t issue) {
  for (const auto& [name, s] : slots) {
    if (s.handout && sameWork(s.handout->work, repo, issue)) return name;
  }
  return "";
}

bool setAside(const SlotState& s, SteadyTime now) { return s.setAsideUntil > now; }

}  // namespace

std::vector<std::string> freeCandidates(const SlotTable& slots, SteadyTime now) {
  std::vector<std::pair<SteadyTime, std::string>> order;
  for (const auto& [name, s] : slots) {
    if (s.isFree() && !s.cordoned && !setAside(s, now)) order.emplace_back(s.lastAssigned, name);
  }
  std::sort(order.begin(), order.end());
  std::vector<std::string> out;
  for (auto& o : order) out.push_back(std::move(o.second));
  return out;
}

RouteDecision decideRoute(const SlotTable& slots, const WorkQueue& queue, const WakeupEvent& evt, SteadyTime now) {
  using K = RouteDecision::Kind;
  RouteDecision d;
  // Work for this issue is being posted: once its outcome is known, the command follows it
  // there, or updates it in the queue, instead of starting the issue on a second slot.
  d.slot = handingOut(slots, evt.repo, evt.issue);
  if (!d.slot.empty()) {
    d.kind = K::kWaitForHandout;
    return d;
  }
  for (const auto& [name, s] : slots) {
    if (!s.isBusyWith(evt.repo, evt.issue)) continue;
    d.slot = name;
    if (s.handout) {
      d.kind = K::kWaitForHandout;  // another follow-up is posted to it: this one comes after
    } else if (!s.held.empty() || setAside(s, now)) {
      d.kind = K::kHoldForSlot;  // behind those held before it, or until it may answer again
    } else {
      d.kind = K::kFollowUp;
    }
    return d;
  }
  d.candidates = freeCandidates(slots, now);
  if (evt.issue != 0) {
    for (auto it = d.candidates.begin(); it != d.candidates.end(); ++it) {
      if (slots.at(*it).openedPr == evt.issue) {
        d.kind = K::kAssignPrOwner;
        d.slot = *it;
        std::rotate(d.candidates.begin(), it, it + 1);  // the owner first, the others in order
        return d;
      }
    }
  }
  if (d.candidates.empty()) return decideUnplaced(queue, evt);
  d.kind = K::kAssign;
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

StopDecision decideStop(const SlotTable& slots, const std::string& repo, int64_t issue) {
  StopDecision d;
  if (!handingOut(slots, repo, issue).empty()) {
    d.wait = true;
    return d;
  }
  for (const auto& [name, s] : slots) {
    if (!s.isBusyWith(repo, issue)) continue;
    d.slot = name;
    d.wait = s.handout.has_value();  // a follow-up or held message on its way to it
    return d;
  }
  return d;
}

DrainDecision decideDrain(const SlotTable& slots, const WorkQueue& queue, SteadyTime now) {
  DrainDecision d;
  for (size_t i = 0; i < queue.size(); ++i) {
    if (!handingOut(slots, queue[i].evt.repo, queue[i].evt.issue).empty()) continue;
    std::vector<std::string> free = freeCandidates(slots, now);
    if (!free.empty()) {
      d.slot = free.front();
      d.index = i;
    }
    return d;
  }
  return d;
}

std::vector<std::string> decideHeldDeliveries(const SlotTable& slots, SteadyTime now) {
  std::vector<std::string> out;
  for (const auto& [name, s] : slots) {
    if (s.status == SlotStatus::kBusy && !s.held.empty() && !s.handout && !setAside(s, now)) out.push_back(name);
  }
  return out;
}

HandoutOutcome decideHandoutOutcome(Handout::Kind kind, Delivery delivery) {
  using Then = HandoutOutcome::Then;
  HandoutOutcome o;
  if (delivery != Delivery::kNotSent) {
    // Sent without an answer: the slot's, sent again after the back-off until it answers.
    o.unconfirmed = delivery == Delivery::kUnconfirmed;
    o.setAside = o.unconfirmed;
    return o;
  }
  o.setAside = true;
  switch (kind) {
    case Handout::Kind::kNewWork:
      o.then = Then::kTryAnotherSlot;
      break;
    case Handout::Kind::kDrain:
      o.then = Then::kStaysQueued;
      break;
    case Handout::Kind::kFollowUp:
    case Handout::Kind::kHeld:
      o.then = Then::kHold;
      break;
  }
  return o;
}

SlotReportDecision decideSlotReport(const SlotTable& slots, const SlotReport& report) {
  SlotReportDecision d;
  auto it = slots.find(report.slot);
  if (it == slots.end()) return d;
  using K = SlotReportDecision::Kind;
  if (it->second.handout) {
    d.kind = report.byOperator ? K::kBeingHandedOut : K::kWaitForHandout;
    return d;
  }
  switch (report.kind) {
    case SlotReport::Kind::kFree:
      d.kind = K::kFree;
      break;
    case SlotReport::Kind::kOpenedPr:
      d.kind = K::kRecordOpenedPr;
      break;
    case SlotReport::Kind::kCordon:
    case SlotReport::Kind::kUncordon:
      d.kind = K::kSetCordon;
      break;
  }
  return d;
}

CancelDecision decideCancel(const SlotTable& slots, const WorkQueue& queue, const std::string& repo, int64_t issue) {
  CancelDecision d;
  WakeupEvent evt;
  evt.repo = repo;
  evt.issue = issue;
  auto at = queuedIndex(queue, evt);
  if (!at) return d;
  d.kind =
      handingOut(slots, repo, issue).empty() ? CancelDecision::Kind::kRemove : CancelDecision::Kind::kBeingHandedOut;
  d.index = *at;
  return d;
}

std::optional<size_t> queuedIndex(const WorkQueue& queue, const WakeupEvent& evt) {
  for (size_t i = 0; i < queue.size(); ++i) {
    if (queue[i].evt.repo == evt.repo && queue[i].evt.issue == evt.issue) return i;
  }
  return std::nullopt;
}

}  // namespace kolta
