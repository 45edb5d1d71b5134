// The routing decisions: what an event means, which slot a piece of work goes to, when it
// waits in the queue, which slot a stop or a drain concerns. Pure functions of the table.
#include "dispatcher/routing.h"

#include <algorithm>

#include "base/format.h"
#include "base/strings.h"
#include "dispatcher/matrix_intake.h"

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

EventDecision otherRepo(const wakeupEvent& evt, const RoutingScope& scope) {
  return ignore(strf("ignoring %s for repository %s: this dispatcher serves %s", evt.Event.c_str(),
                     quote(evt.Repo).c_str(), scope.repo.c_str()));
}

}  // namespace

claudeCommand parseClaudeCommand(const std::string& text) {
  claudeCommand cmd;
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

EventDecision decideEvent(const wakeupEvent& evt, const RoutingScope& scope) {
  EventDecision d;
  if (evt.Event == "matrix_message") {
    // No repository to check: the sender's homeserver decides, whatever path the event took.
    const std::string server = matrixServerName(evt.User);
    if (scope.ownMatrixServer.empty() || server != scope.ownMatrixServer) {
      return ignore(strf("ignoring !claude from %s in %s: not a user of this homeserver", evt.User.c_str(),
                         evt.MatrixRoomID.c_str()));
    }
    d.kind = EventDecision::Kind::Dispatch;
    d.intent = trimSpace(evt.Comment);
    if (d.intent.empty()) d.intent = kDefaultIntent;
    return d;
  }
  const bool known = evt.Event == "issue_comment" || evt.Event == "pull_request_closed" || evt.Event == "action_run";
  if (!known) return ignore("ignoring event type " + quote(evt.Event));
  if (!sameRepo(evt.Repo, scope.repo)) return otherRepo(evt, scope);
  if (evt.Event == "pull_request_closed") {
    d.kind = EventDecision::Kind::StopClosedPR;
    return d;
  }
  if (evt.Event == "action_run") {
    d.kind = EventDecision::Kind::LogRun;
    return d;
  }
  claudeCommand cmd = parseClaudeCommand(evt.Comment);
  if (!cmd.isCommand) return d;  // an ordinary comment: nothing to say about it
  d.needsPermission = true;
  if (cmd.isStop) {
    d.kind = EventDecision::Kind::Stop;
  } else {
    d.kind = EventDecision::Kind::Dispatch;
    d.intent = cmd.intent.empty() ? kDefaultIntent : cmd.intent;
  }
  return d;
}

RouteDecision decideRoute(const SlotTable& slots, const WorkQueue& queue, const wakeupEvent& evt) {
  RouteDecision d;
  for (const auto& [name, s] : slots) {
    if (s.isBusyWith(evt.Repo, evt.Issue)) {
      d.kind = RouteDecision::Kind::FollowUp;
      d.slot = name;
      return d;
    }
  }
  // A drain handing this issue to a slot right now: the command waits for the hand-over and
  // then follows the work there, instead of starting it again on another slot.
  for (const auto& [name, s] : slots) {
    if (s.reserved && s.draining.Evt.Repo == evt.Repo && s.draining.Evt.Issue == evt.Issue) {
      d.kind = RouteDecision::Kind::HoldForDrain;
      d.slot = name;
      return d;
    }
  }
  if (evt.Issue != 0) {
    for (const auto& [name, s] : slots) {
      if (s.isFree() && s.OpenedPR == evt.Issue) {
        d.kind = RouteDecision::Kind::AssignPROwner;
        d.slot = name;
        return d;
      }
    }
  }
  for (const auto& [name, s] : slots) {
    if (s.isFree()) d.candidates.push_back(name);
  }
  if (d.candidates.empty()) return decideQueueing(queue, evt);
  d.kind = RouteDecision::Kind::Assign;
  return d;
}

RouteDecision decideQueueing(const WorkQueue& queue, const wakeupEvent& evt) {
  RouteDecision d;
  if (queuedIndex(queue, evt)) {
    d.kind = RouteDecision::Kind::UpdateQueued;
  } else {
    d.kind = queue.size() >= kMaxQueue ? RouteDecision::Kind::QueueFull : RouteDecision::Kind::Queue;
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

std::optional<size_t> queuedIndex(const WorkQueue& queue, const wakeupEvent& evt) {
  for (size_t i = 0; i < queue.size(); ++i) {
    if (queue[i].Evt.Repo == evt.Repo && queue[i].Evt.Issue == evt.Issue) return i;
  }
  return std::nullopt;
}

}  // namespace kolta
