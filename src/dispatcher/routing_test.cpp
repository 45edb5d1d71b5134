#include <gtest/gtest.h>

#include "dispatcher/routing.h"

namespace kolta {
namespace {

TEST(ParseClaudeCommand, RecognisesTheCommandTable) {
  struct Case {
    const char* text;
    bool isCommand;
    bool isStop;
    const char* intent;
  } cases[] = {
      {"Thanks! /claude please rebase", true, false, "please rebase"},
      {"/CLAUDE Stop", true, true, "Stop"},
      {"/claude cancel", true, true, "cancel"},
      {"/claude stop now", true, false, "stop now"},
      {"/claude fix A\nand B", true, false, "fix A"},
      {"/claude fix A\r\nand B", true, false, "fix A"},
      {"/claude", true, false, ""},
      {"/claude   \n  second line", true, false, "second line"},
      {"/claudefix this", true, false, "fix this"},
      {"please take a look", false, false, ""},
      {"/clau de", false, false, ""},
      {"x /claude one /claude two", true, false, "one /claude two"},
      {"\u00c4rger /Claude Fix \u00dcber", true, false, "Fix \u00dcber"},
  };
  for (const Case& c : cases) {
    ClaudeCommand cmd = parseClaudeCommand(c.text);
    EXPECT_EQ(cmd.isCommand, c.isCommand) << c.text;
    EXPECT_EQ(cmd.isStop, c.isStop) << c.text;
    EXPECT_EQ(cmd.intent, c.intent) << c.text;
  }
}

WakeupEvent event(const std::string& kind, const std::string& repo, int64_t issue, const std::string& comment = "",
                  const std::string& user = "alice") {
  WakeupEvent e;
  e.event = kind;
  e.repo = repo;
  e.issue = issue;
  e.comment = comment;
  e.user = user;
  return e;
}

TEST(DecideEvent, TheEventKindRepositoryAndSenderDecide) {
  using K = EventDecision::Kind;
  const RoutingScope scope{"Owner/Repo", "hs.test"};
  struct Case {
    WakeupEvent evt;
    K kind;
    const char* intent;
    bool permission;
    const char* reason;
  } cases[] = {
      {event("issue_comment", "owner/repo", 1, "/claude fix it"), K::kDispatch, "fix it", true, ""},
      {event("issue_comment", "OWNER/REPO", 1, "/claude"), K::kDispatch, "(no specific instructions)", true, ""},
      {event("issue_comment", "owner/repo", 1, "/claude stop"), K::kStop, "", true, ""},
      {event("issue_comment", "owner/repo", 1, "nice work"), K::kIgnore, "", false, ""},
      {event("issue_comment", "other/repo", 1, "/claude fix it"), K::kIgnore, "", false,
       "ignoring issue_comment for repository \"other/repo\": this dispatcher serves Owner/Repo"},
      {event("pull_request_closed", "owner/repo", 7), K::kStopClosedPr, "", false, ""},
      {event("pull_request_closed", "owner/repo2", 7), K::kIgnore, "", false,
       "ignoring pull_request_closed for repository \"owner/repo2\": this dispatcher serves Owner/Repo"},
      {event("action_run", "owner/repo", 0), K::kLogRun, "", false, ""},
      {event("push", "owner/repo", 0), K::kIgnore, "", false, "ignoring event type \"push\""},
      {event("matrix_message", "", 0, " go ", "@ann:hs.test"), K::kDispatch, "go", false, ""},
      {event("matrix_message", "other/repo", 0, "", "@ann:hs.test"), K::kDispatch, "(no specific instructions)", false,
       ""},
      {event("matrix_message", "", 0, "go", "@eve:evil.test"), K::kIgnore, "", false,
       "ignoring !claude from @eve:evil.test in : not a user of this homeserver"},
      {event("matrix_message", "", 0, "go", "@eve:hs.test.evil"), K::kIgnore, "", false,
       "ignoring !claude from @eve:hs.test.evil in : not a user of this homeserver"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.evt.event + " " + c.evt.repo + " " + c.evt.comment + " " + c.evt.user);
    EventDecision d = decideEvent(c.evt, scope);
    EXPECT_EQ(d.kind, c.kind);
    EXPECT_EQ(d.intent, c.intent);
    EXPECT_EQ(d.needsPermission, c.permission);
    EXPECT_EQ(d.reason, c.reason);
  }
  // Without a known homeserver of its own the dispatcher takes no chat command at all.
  EXPECT_EQ(decideEvent(event("matrix_message", "", 0, "go", "@ann:hs.test"), RoutingScope{"o/r", ""}).kind,
            K::kIgnore);
}

TEST(DecideRoute, StickyThenDrainThenPrOwnerThenFreeSlotsThenTheQueue) {
  using K = RouteDecision::Kind;
  auto slotIn = [](const char* status, int64_t issue, int64_t pr = 0) {
    SlotState s;
    s.status = slotStatusFromText(status);
    s.assignedRepo = issue ? "o/r" : "";
    s.assignedIssue = issue;
    s.openedPr = pr;
    return s;
  };
  SlotTable slots{
      {"a", slotIn("busy", 5)}, {"b", slotIn("free", 0, 9)}, {"c", slotIn("free", 0)}, {"d", slotIn("free", 0)}};
  slots["d"].handout = Handout{QueuedWork{event("issue_comment", "o/r", 6), "six", Time()}, {}};
  WorkQueue queue;
  queue.push_back(QueuedWork{event("issue_comment", "o/r", 8), "x", Time()});
  struct Case {
    int64_t issue;
    K kind;
    const char* slot;
    std::vector<std::string> candidates;
  } cases[] = {
      {5, K::kFollowUp, "a", {}},        // busy with it
      {6, K::kHoldForDrain, "d", {}},    // a drain is handing it over
      {9, K::kAssignPrOwner, "b", {}},   // b opened pull request 9
      {10, K::kAssign, "", {"b", "c"}},  // free, unreserved slots in name order
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.issue);
    RouteDecision d = decideRoute(slots, queue, event("issue_comment", "o/r", c.issue));
    EXPECT_EQ(d.kind, c.kind);
    EXPECT_EQ(d.slot, c.slot);
    EXPECT_EQ(d.candidates, c.candidates);
  }
  // The same issue in another repository is other work.
  EXPECT_EQ(decideRoute(slots, queue, event("issue_comment", "o/other", 5)).kind, K::kAssign);

  slots["b"].status = SlotStatus::kBusy;
  slots["c"].status = SlotStatus::kBusy;
  EXPECT_EQ(decideRoute(slots, queue, event("issue_comment", "o/r", 8)).kind, K::kUpdateQueued);
  EXPECT_EQ(decideRoute(slots, queue, event("issue_comment", "o/r", 11)).kind, K::kQueue);
  while (queue.size() < kMaxQueue)
    queue.push_back(QueuedWork{event("issue_comment", "o/r", 1000 + queue.size()), "", Time()});
  EXPECT_EQ(decideRoute(slots, queue, event("issue_comment", "o/r", 11)).kind, K::kQueueFull);
  EXPECT_EQ(decideRoute(slots, queue, event("issue_comment", "o/r", 8)).kind, K::kUpdateQueued);  // still updated

  EXPECT_EQ(decideStop(slots, "o/r", 5), "a");
  EXPECT_EQ(decideStop(slots, "o/r", 6), "");  // being handed over, not yet busy
  EXPECT_EQ(decideDrain(slots, queue), "");    // nothing free
  slots["c"].status = SlotStatus::kFree;
  EXPECT_EQ(decideDrain(slots, queue), "c");
  EXPECT_EQ(decideDrain(slots, WorkQueue()), "");
}

TEST(DecideUnplaced, UpdatesQueuesOrRefuses) {
  using K = RouteDecision::Kind;
  WorkQueue queue;
  queue.push_back(QueuedWork{event("issue_comment", "o/r", 8), "x", Time()});
  struct Case {
    const char* repo;
    int64_t issue;
    size_t fill;  // queue length before the decision
    K kind;
  } cases[] = {
      {"o/r", 8, 1, K::kUpdateQueued},
      {"o/other", 8, 1, K::kQueue},  // another repository's issue 8 is other work
      {"o/r", 9, 1, K::kQueue},
      {"o/r", 9, kMaxQueue, K::kQueueFull},
      {"o/r", 8, kMaxQueue, K::kUpdateQueued},  // a queued item is still updated when the queue is full
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.repo) + "#" + std::to_string(c.issue) + " at " + std::to_string(c.fill));
    WorkQueue q = queue;
    while (q.size() < c.fill) q.push_back(QueuedWork{event("issue_comment", "o/r", 1000 + q.size()), "", Time()});
    EXPECT_EQ(decideUnplaced(q, event("issue_comment", c.repo, c.issue)).kind, c.kind);
  }
}

TEST(DecidePutBack, TheItemReturnsWithTheNewestHeldCommand) {
  const QueuedWork item{event("issue_comment", "o/r", 10, "/claude ten"), "ten", Time()};
  const QueuedWork more{event("issue_comment", "o/r", 10, "/claude more", "bob"), "more", Time()};
  const QueuedWork last{event("issue_comment", "o/r", 10, "/claude last", "carol"), "last", Time()};
  struct Case {
    std::vector<QueuedWork> held;
    const char* intent;
    const char* user;
  } cases[] = {
      {{}, "ten", "alice"},
      {{more}, "more", "bob"},
      {{more, last}, "last", "carol"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.intent);
    PutBackDecision d = decidePutBack(Handout{item, c.held});
    EXPECT_EQ(d.item.intent, c.intent);
    EXPECT_EQ(d.item.evt.user, c.user);
    EXPECT_EQ(d.item.queuedAt, item.queuedAt);  // it keeps its place and its age
    EXPECT_EQ(d.updates, c.held);               // each held command is acknowledged as an update
  }
}

TEST(DecideSlotReport, KnownSlotsAreFreedOrRecordTheirPullRequest) {
  using K = SlotReportDecision::Kind;
  SlotTable slots;
  slots["a"].status = SlotStatus::kBusy;
  slots["b"];
  struct Case {
    SlotReport report;
    K kind;
  } cases[] = {
      {{SlotReport::Kind::kFree, "a", 0}, K::kFree},
      {{SlotReport::Kind::kFree, "b", 0}, K::kFree},  // whatever its status
      {{SlotReport::Kind::kOpenedPr, "a", 7}, K::kRecordOpenedPr},
      {{SlotReport::Kind::kFree, "nope", 0}, K::kUnknownSlot},
      {{SlotReport::Kind::kOpenedPr, "A", 7}, K::kUnknownSlot},  // names match exactly
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.report.slot);
    EXPECT_EQ(decideSlotReport(slots, c.report).kind, c.kind);
  }
}

}  // namespace
}  // namespace kolta
