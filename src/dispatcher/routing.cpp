// The decision core: what an event means, which slot gets a piece of work, when work waits
// in the queue, how a stop is carried out, and what is said on the Forgejo issue.
#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "dispatcher/dispatcher.h"

namespace kolta {

const char* const kDefaultIntent = "(no specific instructions)";

namespace {

const char* const kPickedUp = "Picked up by **%s** \u2014 I'll get started on: %s";
const char* const kFollowUpAck = "**%s** received your follow-up: %s";
const char* const kQueueUpdated = "Your request is already queued \u2014 updated the intent to: %s";

// Index of the first "/claude" in any letter case, or npos. ASCII folding is enough: no
// other character folds to one of these letters.
size_t findClaude(const std::string& text) {
  static const char kWord[] = "/claude";
  const size_t n = sizeof kWord - 1;
  if (text.size() < n) return std::string::npos;
  for (size_t i = 0; i + n <= text.size(); ++i) {
    size_t j = 0;
    while (j < n) {
      char c = text[i + j];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != kWord[j]) break;
      ++j;
    }
    if (j == n) return i;
  }
  return std::string::npos;
}

long long ll(int64_t v) { return static_cast<long long>(v); }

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

void Dispatcher::classify(const wakeupEvent& evt) {
  if (evt.Event == "issue_comment") {
    handleIssueComment(evt);
  } else if (evt.Event == "matrix_message") {
    handleMatrixMessage(evt);
  } else if (evt.Event == "pull_request_closed") {
    handlePullRequestClosed(evt);
  } else if (evt.Event == "action_run") {
    logf("dispatcher: action_run event repo=%s branch=%s status=%s (no action)", evt.Repo.c_str(),
         evt.Branch.c_str(), evt.Status.c_str());
  } else {
    logf("dispatcher: ignoring event type %s", quote(evt.Event).c_str());
  }
}

void Dispatcher::handleIssueComment(const wakeupEvent& evt) {
  claudeCommand cmd = parseClaudeCommand(evt.Comment);
  if (!cmd.isCommand) return;
  std::string reason;
  if (!permissions.allowed(evt.Repo, evt.User, reason)) {
    logf("dispatcher: ignoring /claude from %s on %s#%lld: %s", evt.User.c_str(), evt.Repo.c_str(), ll(evt.Issue),
         reason.c_str());
    return;
  }
  if (!cmd.isStop) {
    dispatchIssue(cmd.intent.empty() ? kDefaultIntent : cmd.intent, evt);
    return;
  }
  stopSlotForIssue(evt.Repo, evt.Issue);
  if (Error err = commenter->PostComment(evt.Repo, evt.Issue, "Stopping work on this issue.")) {
    logf("dispatcher: post stop-ack comment failed: %s", err.message().c_str());
  }
}

void Dispatcher::handleMatrixMessage(const wakeupEvent& evt) {
  std::string intent = trimSpace(evt.Comment);
  if (intent.empty()) intent = kDefaultIntent;
  logf("dispatcher: matrix_message room=%s user=%s intent=%s", evt.MatrixRoomID.c_str(), evt.User.c_str(),
       quote(intent).c_str());
  dispatchIssue(intent, evt);
}

void Dispatcher::handlePullRequestClosed(const wakeupEvent& evt) {
  logf("dispatcher: PR#%lld %s in repo=%s \u2014 stopping any assigned slot", ll(evt.Issue), evt.Status.c_str(),
       evt.Repo.c_str());
  stopSlotForIssue(evt.Repo, evt.Issue);
}

void Dispatcher::dispatchIssue(const std::string& intent, const wakeupEvent& evt) {
  enum Outcome { kDropped, kFollowUp, kPRFollowUp, kAssigned, kQueued, kUpdated, kHeld };
  Outcome outcome = kDropped;
  std::string slotName;
  size_t queueLen = 0;
  {
    std::lock_guard<std::mutex> lock(mu);
    slotState* sticky = nullptr;
    for (auto& [name, s] : slots) {
      if (s.Status == "busy" && s.AssignedRepo == evt.Repo && s.AssignedIssue == evt.Issue) {
        sticky = &s;
        break;
      }
    }
    // A drain handing this issue to a slot right now: the command waits for the hand-over
    // and then follows the work there, instead of starting it again on another slot.
    slotState* draining = nullptr;
    if (sticky == nullptr) {
      for (auto& [name, s] : slots) {
        if (s.reserved && s.draining.Evt.Repo == evt.Repo && s.draining.Evt.Issue == evt.Issue) {
          draining = &s;
          break;
        }
      }
    }
    slotState* owner = nullptr;
    if (sticky == nullptr && draining == nullptr && evt.Issue != 0) {
      for (auto& [name, s] : slots) {
        if (s.Status == "free" && !s.reserved && s.OpenedPR == evt.Issue) {
          owner = &s;
          break;
        }
      }
    }

    if (sticky != nullptr) {
      slotName = sticky->Config.Name;
      if (Error err = postToSlot(*sticky, dispatchMsg(intent, slotName, evt))) {
        logf("dispatcher: sticky slot %s unreachable: %s", slotName.c_str(), err.message().c_str());
      } else {
        outcome = kFollowUp;
      }
    } else if (draining != nullptr) {
      draining->heldFollowUps.push_back(queuedWork{evt, intent});
      slotName = draining->Config.Name;
      outcome = kHeld;
    } else if (owner != nullptr) {
      slotName = owner->Config.Name;
      if (Error err = verifySlotIdentity(*owner)) {
        logf("dispatcher: PR-owner slot %s identity check failed: %s", slotName.c_str(), err.message().c_str());
      } else if (Error err = postToSlot(*owner, dispatchMsg(intent, slotName, evt))) {
        logf("dispatcher: PR-owner slot %s unreachable: %s", slotName.c_str(), err.message().c_str());
      } else {
        owner->Status = "busy";
        owner->AssignedIssue = evt.Issue;
        owner->AssignedRepo = evt.Repo;
        owner->AssignedAt = timeNow();
        owner->OpenedPR = 0;
        outcome = kPRFollowUp;
      }
    } else {
      for (auto& [name, s] : slots) {
        if (s.Status != "free" || s.reserved) continue;
        if (Error err = verifySlotIdentity(s)) {
          logf("dispatcher: slot %s identity check failed: %s", name.c_str(), err.message().c_str());
          continue;
        }
        if (Error err = postToSlot(s, dispatchMsg(intent, name, evt))) {
          logf("dispatcher: slot %s unreachable: %s", name.c_str(), err.message().c_str());
          continue;
        }
        s.Status = "busy";
        s.AssignedIssue = evt.Issue;
        s.AssignedRepo = evt.Repo;
        s.AssignedAt = timeNow();
        slotName = name;
        outcome = kAssigned;
        break;
      }
      if (outcome != kAssigned) {
        outcome = kQueued;
        for (queuedWork& q : queue) {
          if (q.Evt.Repo == evt.Repo && q.Evt.Issue == evt.Issue) {
            q.Evt = evt;
            q.Intent = intent;
            outcome = kUpdated;
            break;
          }
        }
        if (outcome == kQueued) queue.push_back(queuedWork{evt, intent});
        queueLen = queue.size();
      }
    }
  }
  if (outcome == kDropped) return;
  if (outcome == kHeld) {
    logf("dispatcher: holding follow-up for issue=%lld repo=%s until the queue drain hands it to slot=%s",
         ll(evt.Issue), evt.Repo.c_str(), slotName.c_str());
    return;
  }
  save();

  const bool comment = !evt.Repo.empty();
  const char* repo = evt.Repo.c_str();
  switch (outcome) {
    case kFollowUp:
      reportFollowUp(slotName, queuedWork{evt, intent});
      break;
    case kPRFollowUp:
      logf("dispatcher: routed PR follow-up for issue=%lld repo=%s to PR-owner slot=%s", ll(evt.Issue), repo,
           slotName.c_str());
      if (comment) {
        if (Error err = commenterFor(slotName).PostComment(evt.Repo, evt.Issue,
                                                           strf(kPickedUp, slotName.c_str(), intent.c_str()))) {
          logf("dispatcher: post PR-owner ack comment failed: %s", err.message().c_str());
        }
      }
      break;
    case kAssigned:
      logf("dispatcher: assigned issue=%lld repo=%s to slot=%s", ll(evt.Issue), repo, slotName.c_str());
      if (comment) {
        if (Error err = commenterFor(slotName).PostComment(evt.Repo, evt.Issue,
                                                           strf(kPickedUp, slotName.c_str(), intent.c_str()))) {
          logf("dispatcher: post ack comment failed: %s", err.message().c_str());
        }
      }
      break;
    case kQueued:
      logf("dispatcher: queued issue=%lld repo=%s (queue len=%d)", ll(evt.Issue), repo, static_cast<int>(queueLen));
      if (comment) {
        if (Error err = commenter->PostComment(evt.Repo, evt.Issue,
                                               "All slots are currently busy \u2014 your request has been queued and "
                                               "will be picked up when one becomes available.")) {
          logf("dispatcher: post queued-ack comment failed: %s", err.message().c_str());
        }
      }
      break;
    case kUpdated:
      reportQueueUpdate(queuedWork{evt, intent});
      break;
    case kDropped:
    case kHeld:
      break;
  }
}

void Dispatcher::tryDrainQueue() {
  queuedWork item;
  slotState* slot = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (queue.empty()) return;
    for (auto& [name, s] : slots) {
      if (s.Status == "free" && !s.reserved) {
        slot = &s;
        break;
      }
    }
    if (slot == nullptr) return;
    item = queue.front();
    queue.pop_front();
    slot->reserved = true;
    slot->draining = item;
  }
  // The slot's Config never changes and the map never gains or loses entries, so the pointer
  // and the Config stay valid without mu; its other fields are touched only under mu.
  const std::string name = slot->Config.Name;
  slotState probe;
  probe.Config = slot->Config;
  // The work goes back to the head of the queue, carrying the newest of the commands held
  // for it meanwhile (as a queued item takes the newest intent).
  auto putBack = [&] {
    std::vector<queuedWork> held;
    {
      std::lock_guard<std::mutex> lock(mu);
      slot->reserved = false;
      held.swap(slot->heldFollowUps);
      if (!held.empty()) item = held.back();
      queue.push_front(item);
    }
    if (!held.empty()) save();
    for (const queuedWork& h : held) reportQueueUpdate(h);
  };
  if (Error err = verifySlotIdentity(probe)) {
    logf("dispatcher: queue drain: slot %s identity check failed: %s", name.c_str(), err.message().c_str());
    putBack();
    return;
  }
  if (Error err = postToSlot(probe, dispatchMsg(item.Intent, name, item.Evt))) {
    logf("dispatcher: queue drain: slot %s unreachable: %s", name.c_str(), err.message().c_str());
    putBack();
    return;
  }
  // Commands held for this issue follow the work, in their order, before the slot turns
  // busy (from then on new ones reach it directly).
  std::vector<queuedWork> delivered;
  for (;;) {
    std::vector<queuedWork> held;
    {
      std::lock_guard<std::mutex> lock(mu);
      held.swap(slot->heldFollowUps);
      if (held.empty()) {
        slot->reserved = false;
        slot->Status = "busy";
        slot->AssignedIssue = item.Evt.Issue;
        slot->AssignedRepo = item.Evt.Repo;
        slot->AssignedAt = timeNow();
        break;
      }
    }
    for (const queuedWork& h : held) {
      if (Error err = postToSlot(probe, dispatchMsg(h.Intent, name, h.Evt))) {
        logf("dispatcher: sticky slot %s unreachable: %s", name.c_str(), err.message().c_str());
      } else {
        delivered.push_back(h);
      }
    }
  }
  save();
  logf("dispatcher: queue drain: assigned issue=%lld repo=%s to slot=%s", ll(item.Evt.Issue), item.Evt.Repo.c_str(),
       name.c_str());
  if (!item.Evt.Repo.empty()) {
    if (Error err = commenterFor(name).PostComment(item.Evt.Repo, item.Evt.Issue,
                                                   strf(kPickedUp, name.c_str(), item.Intent.c_str()))) {
      logf("dispatcher: post queue-drain ack failed: %s", err.message().c_str());
    }
  }
  for (const queuedWork& h : delivered) reportFollowUp(name, h);
}

void Dispatcher::reportFollowUp(const std::string& slotName, const queuedWork& work) {
  logf("dispatcher: routed follow-up for issue=%lld repo=%s to existing slot=%s", ll(work.Evt.Issue),
       work.Evt.Repo.c_str(), slotName.c_str());
  if (work.Evt.Repo.empty()) return;
  if (Error err = commenterFor(slotName).PostComment(work.Evt.Repo, work.Evt.Issue,
                                                     strf(kFollowUpAck, slotName.c_str(), work.Intent.c_str()))) {
    logf("dispatcher: post follow-up ack comment failed: %s", err.message().c_str());
  }
}

void Dispatcher::reportQueueUpdate(const queuedWork& work) {
  logf("dispatcher: updated queued intent for issue=%lld repo=%s", ll(work.Evt.Issue), work.Evt.Repo.c_str());
  if (work.Evt.Repo.empty()) return;
  if (Error err = commenter->PostComment(work.Evt.Repo, work.Evt.Issue, strf(kQueueUpdated, work.Intent.c_str()))) {
    logf("dispatcher: post queue-update-ack comment failed: %s", err.message().c_str());
  }
}

void Dispatcher::stopSlotForIssue(const std::string& repo, int64_t issue) {
  const std::string msg = stopMsg(repo, issue);
  bool freed = false;
  {
    std::lock_guard<std::mutex> lock(mu);
    for (auto& [name, s] : slots) {
      if (s.Status != "busy" || s.AssignedRepo != repo || s.AssignedIssue != issue) continue;
      if (Error err = postToSlot(s, msg)) {
        logf("dispatcher: stop signal to slot %s failed: %s", name.c_str(), err.message().c_str());
      }
      s.Status = "free";
      s.AssignedIssue = 0;
      s.AssignedRepo.clear();
      s.OpenedPR = 0;
      logf("dispatcher: slot %s marked free after stop", name.c_str());
      freed = true;
      break;
    }
  }
  if (freed) {
    save();
    startDrain();
  } else {
    logf("dispatcher: no busy slot found for stop: repo=%s issue=%lld", repo.c_str(), ll(issue));
  }
}

}  // namespace kolta
