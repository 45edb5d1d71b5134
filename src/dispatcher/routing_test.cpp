/*
 * Checks the routing decisions as pure functions: a test builds slots, a queue or an event by
 * hand, calls one decide function and compares the value that comes back. No slot is contacted and
 * no clock is read, since functions that depend on time are passed one fixed instant or an offset
 * from it. Most tests are tables of cases run by a loop, with the row's input attached to a
 * failure. Within a test the slot table is shared and changed between checks, so later
 * expectations build on earlier edits and the order of statements matters.
 */
#include <gtest/gtest.h>

#include "dispatcher/routing.h"

namespace kolta {
namespace {

// Builds a handout in flight for placing on a slot or in a decision's input. Fields not passed
// here keep Handout's defaults. The tests give seq 1 to new work and drains, and 0 to follow-ups
// and held deliveries.
Handout handoutOf(Handout::Kind kind, uint64_t seq, QueuedWork work) {
  Handout h;
  h.kind = kind;
  h.seq = seq;
  h.work = std::move(work);
  return h;
}

// The rows fix the parser's edges. The command is found anywhere in the text and in any letter
// case, and the first one wins, so a second "/claude" stays part of the intent. Only an intent
// that is exactly "stop" or "cancel" is a stop: "stop now" is ordinary work. Whitespace after the
// command, line breaks included, is skipped before the intent is cut at the end of its line, which
// is why "/claude   \n  second line" yields "second line".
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
  // The row with multi-byte letters before and after the command guards the offsets: the intent
  // must come from the original text with its case and bytes intact, even though the match ignores
  // case.
  for (const Case& c : cases) {
    ClaudeCommand cmd = parseClaudeCommand(c.text);
    EXPECT_EQ(cmd.isCommand, c.isCommand) << c.text;
    EXPECT_EQ(cmd.isStop, c.isStop) << c.text;
    EXPECT_EQ(cmd.intent, c.intent) << c.text;
  }
}

// The defaults suit events without text, such as a closed pull request. Chat rows put the message
// in comment and a full "@name:server" id in user, and may leave repo empty and issue 0.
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

// Comment commands must come from the served repository and need a permission check, a stop
// included. Chat messages are judged by the sender's homeserver instead: they need no permission,
// and one that names another repository is still dispatched. A dispatch without text gets the
// placeholder intent, while an ordinary comment is ignored with an empty reason.
TEST(DecideEvent, TheEventKindRepositoryAndSenderDecide) {
  using K = EventDecision::Kind;
  // The mixed case is deliberate input: "owner/repo" and "OWNER/REPO" both match it, and refusals
  // print the scope's own spelling. The homeserver must equal the whole server part of the user
  // id, so "@eve:hs.test.evil" is refused although it starts with "hs.test".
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
  // The reason is compared as well as the kind, so a changed wording of an ignore message fails
  // here.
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

// Issue 0 means no assignment, and the repository is then left empty too, so a free slot cannot
// match an event by repository. A pr other than 0 makes the slot the owner of that pull request in
// o/r.
SlotState slotIn(const char* status, int64_t issue, int64_t pr = 0) {
  SlotState s;
  s.status = slotStatusFromText(status);
  s.assignedRepo = issue ? "o/r" : "";
  s.assignedIssue = issue;
  s.openedPr = pr;
  return s;
}

// A fixed instant keeps the results independent of the real clock. One hour past the zero time
// leaves room to subtract minutes, and puts a zero setAsideUntil in the past, which means not set
// aside.
const SteadyTime kNow = SteadyTime() + std::chrono::hours(1);

// One table holds a slot for each rule, so each case also shows that the other slots do not
// interfere. An event goes first to the slot that already has its issue, then to the slot that
// opened its pull request, then to free slots, and to the queue when none can take it.
TEST(DecideRoute, HandoutsThenStickyThenPrOwnerThenFreeSlotsThenTheQueue) {
  using K = RouteDecision::Kind;
  SlotTable slots{{"a", slotIn("busy", 5)},     {"b", slotIn("free", 0, 9)}, {"c", slotIn("free", 0)},
                  {"d", slotIn("free", 0)},     {"e", slotIn("busy", 7)},    {"f", slotIn("busy", 8)},
                  {"g", slotIn("free", 0, 12)}, {"h", slotIn("busy", 13)}};
  // A handout reserves d although its status is still free: issue 6 must wait for the outcome, and
  // d must not appear as a candidate for other work.
  slots["d"].handout = handoutOf(Handout::Kind::kDrain, 1, QueuedWork{event("issue_comment", "o/r", 6), "six", Time()});
  slots["e"].setAsideUntil = kNow + std::chrono::seconds(1);  // did not answer a moment ago
  // An earlier follow-up is still held for f, so a new one for issue 8 has to be held behind it
  // instead of being posted ahead of it.
  slots["f"].held.push_back(QueuedWork{event("issue_comment", "o/r", 8), "earlier", Time()});
  slots["g"].setAsideUntil = kNow + std::chrono::seconds(1);  // owner of 12, but set aside
  slots["h"].handout =
      handoutOf(Handout::Kind::kFollowUp, 0, QueuedWork{event("issue_comment", "o/r", 13), "", Time()});
  // c was assigned long ago, b never: b comes first although c's name sorts later anyway;
  // the order is by the time of the last assignment, not by name.
  slots["c"].lastAssigned = kNow - std::chrono::minutes(5);
  // One minute ago is later than c's five minutes ago, so the free slots are tried as c, then b,
  // against the order of their names.
  slots["b"].lastAssigned = kNow - std::chrono::minutes(1);
  WorkQueue queue;
  // Issue 20 matters only in the last checks, once no free slot can take work and the queue is
  // consulted.
  queue.push_back(QueuedWork{event("issue_comment", "o/r", 20), "x", Time()});
  struct Case {
    int64_t issue;
    K kind;
    const char* slot;
    std::vector<std::string> candidates;
  } cases[] = {
      {5, K::kFollowUp, "a", {}},               // busy with it
      {6, K::kWaitForHandout, "d", {}},         // being handed to d right now
      {7, K::kHoldForSlot, "e", {}},            // busy with it, set aside
      {8, K::kHoldForSlot, "f", {}},            // busy with it, earlier follow-ups held
      {13, K::kWaitForHandout, "h", {}},        // a follow-up is on its way to h
      {9, K::kAssignPrOwner, "b", {"b", "c"}},  // b opened pull request 9: first, then the others
      {12, K::kAssign, "", {"c", "b"}},         // its owner g is set aside: the others take it
      {10, K::kAssign, "", {"c", "b"}},         // least recently assigned first; d reserved, g set aside
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.issue);
    // Issues 9 and 12 differ in their owner's state. b can take work, so it leads and gives {"b",
    // "c"}. g is set aside for another second, so 12 falls back to the plain order {"c", "b"} with
    // no slot named.
    RouteDecision d = decideRoute(slots, queue, event("issue_comment", "o/r", c.issue), kNow);
    EXPECT_EQ(d.kind, c.kind);
    EXPECT_EQ(d.slot, c.slot);
    EXPECT_EQ(d.candidates, c.candidates);
  }
  // The same issue in another repository is other work.
  EXPECT_EQ(decideRoute(slots, queue, event("issue_comment", "o/other", 5), kNow).kind, K::kAssign);
  // Once its time is over, a set-aside slot is tried again.
  EXPECT_EQ(decideRoute(slots, queue, event("issue_comment", "o/r", 12), kNow + std::chrono::seconds(2)).kind,
            K::kAssignPrOwner);

  // With b and c busy no candidate is left, since d is reserved and g is set aside at kNow. Issue
  // 20 then updates its queued item, while 11, which is not queued, is added.
  slots["b"].status = SlotStatus::kBusy;
  slots["c"].status = SlotStatus::kBusy;
  EXPECT_EQ(decideRoute(slots, queue, event("issue_comment", "o/r", 20), kNow).kind, K::kUpdateQueued);
  EXPECT_EQ(decideRoute(slots, queue, event("issue_comment", "o/r", 11), kNow).kind, K::kQueue);
}

// A stop looks for the slot that has the issue, and a drain for a free slot and a queued item to
// pair. Both must respect b, which is free by status but has issue 6 on its way to it.
TEST(DecideStopAndDrain, WaitForHandoutsAndSkipWhatIsBeingHandedOut) {
  SlotTable slots{{"a", slotIn("busy", 5)}, {"b", slotIn("free", 0)}, {"c", slotIn("free", 0)}};
  slots["b"].handout = handoutOf(Handout::Kind::kDrain, 1, QueuedWork{event("issue_comment", "o/r", 6), "", Time()});
  StopDecision stop = decideStop(slots, "o/r", 5);
  EXPECT_EQ(stop.slot, "a");
  EXPECT_FALSE(stop.wait);
  EXPECT_TRUE(decideStop(slots, "o/r", 6).wait);  // its outcome decides what the stop frees
  // No slot has issue 7 and none is being handed it, so the answer is an empty slot name without a
  // wait.
  EXPECT_EQ(decideStop(slots, "o/r", 7).slot, "");
  EXPECT_FALSE(decideStop(slots, "o/r", 7).wait);

  WorkQueue queue;
  // Issue 6 is at index 0 and 7 at index 1. An item being drained stays in the queue while it is
  // posted, so the decision has to skip 6 or it would go out twice.
  for (int64_t issue : {6, 7}) queue.push_back(QueuedWork{event("issue_comment", "o/r", issue), "", Time()});
  DrainDecision drain = decideDrain(slots, queue, kNow);
  EXPECT_EQ(drain.slot, "c");  // b is reserved
  EXPECT_EQ(drain.index, 1u);  // the oldest item, 6, is being handed out
  // Now no slot can take the item: a is busy, b is reserved and c is set aside. An empty slot name
  // means there is nothing to drain.
  slots["c"].setAsideUntil = kNow + std::chrono::seconds(1);
  EXPECT_EQ(decideDrain(slots, queue, kNow).slot, "");
  EXPECT_EQ(decideDrain(slots, WorkQueue(), kNow).slot, "");
}

// Four slots hold the same item and differ only in what should block delivery: b is set aside, c
// has a handout under way and d is not busy. Only a is left.
TEST(DecideHeldDeliveries, BusySlotsWithHeldWorkOnceTheirTimeIsOver) {
  SlotTable slots{
      {"a", slotIn("busy", 5)}, {"b", slotIn("busy", 6)}, {"c", slotIn("busy", 7)}, {"d", slotIn("free", 0)}};
  const QueuedWork held{event("issue_comment", "o/r", 5), "more", Time()};
  for (const char* name : {"a", "b", "c", "d"}) slots[name].held.push_back(held);
  slots["b"].setAsideUntil = kNow + std::chrono::seconds(1);
  slots["c"].handout = handoutOf(Handout::Kind::kHeld, 0, held);
  EXPECT_EQ(decideHeldDeliveries(slots, kNow), std::vector<std::string>{"a"});
}

TEST(SetAsideFor, DoublesFromTwoSecondsToAMinute) {
  // The wait is 2000 ms doubled once for each failure after the first: the fifth gives 2000 * 16 =
  // 32000, and the sixth would give 64000 but is cut to 60000. The row with 40 shows that a long
  // run of failures stays at the cap.
  const std::pair<int, int> cases[] = {{1, 2000}, {2, 4000}, {3, 8000}, {5, 32000}, {6, 60000}, {40, 60000}};
  for (auto [failures, ms] : cases) EXPECT_EQ(setAsideFor(failures).count(), ms) << failures;
  // Two failures at the same instant set the slot aside for 4 seconds from that instant, not for 2
  // + 4: each failure replaces the earlier end time. One answer then clears the count, so the next
  // failure starts at 2 seconds again.
  SlotState s;
  markNotAnswering(s, kNow);
  markNotAnswering(s, kNow);
  EXPECT_EQ(s.setAsideUntil, kNow + std::chrono::seconds(4));
  EXPECT_TRUE(s.unreachable);
  markAnswering(s);
  EXPECT_EQ(s.failures, 0);
  EXPECT_FALSE(s.unreachable);
}

// An unconfirmed post counts as done, because the slot may have the message and a second post
// could start the work twice. Only a post that was not sent leaves work to place, and the
// handout's kind says where: new work tries another slot, a drained item stays queued, and
// follow-ups and held items are held for their slot.
TEST(DecideHandoutOutcome, OneRuleForEveryDelivery) {
  using Then = HandoutOutcome::Then;
  using HK = Handout::Kind;
  struct Case {
    HK kind;
    Delivery delivery;
    Then then;
    bool unconfirmed;
    bool setAside;
  } cases[] = {
      {HK::kNewWork, Delivery::kDelivered, Then::kDone, false, false},
      {HK::kNewWork, Delivery::kUnconfirmed, Then::kDone, true, true},
      {HK::kNewWork, Delivery::kNotSent, Then::kTryAnotherSlot, false, true},
      {HK::kDrain, Delivery::kUnconfirmed, Then::kDone, true, true},
      {HK::kDrain, Delivery::kNotSent, Then::kStaysQueued, false, true},
      {HK::kFollowUp, Delivery::kUnconfirmed, Then::kDone, true, true},
      {HK::kFollowUp, Delivery::kNotSent, Then::kHold, false, true},
      {HK::kHeld, Delivery::kDelivered, Then::kDone, false, false},
      {HK::kHeld, Delivery::kNotSent, Then::kHold, false, true},
  };
  for (const Case& c : cases) {
    // The trace is a number, the kind times ten plus the delivery, which is enough to tell the
    // rows apart.
    SCOPED_TRACE(static_cast<int>(c.kind) * 10 + static_cast<int>(c.delivery));
    HandoutOutcome o = decideHandoutOutcome(c.kind, c.delivery);
    EXPECT_EQ(o.then, c.then);
    EXPECT_EQ(o.unconfirmed, c.unconfirmed);
    EXPECT_EQ(o.setAside, c.setAside);
  }
}

// Covers work that no slot took. A queued item for the same repository and issue is looked for
// before the length is checked, so an update succeeds even at kMaxQueue, where new work is
// refused.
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
    // Each case fills its own copy of the queue, so the rows stay independent. The filler issues
    // start at 1001 and cannot collide with 8 or 9, and a fill of 1 adds nothing.
    WorkQueue q = queue;
    while (q.size() < c.fill) q.push_back(QueuedWork{event("issue_comment", "o/r", 1000 + q.size()), "", Time()});
    EXPECT_EQ(decideUnplaced(q, event("issue_comment", c.repo, c.issue)).kind, c.kind);
  }
}

// A report is matched to a slot by exact name first. An unknown name is refused whatever it
// reports, and a slot with a handout under way makes a free report wait, because the report may
// concern the work before the handout.
TEST(DecideSlotReport, KnownSlotsAreFreedOrRecordTheirPullRequest) {
  using K = SlotReportDecision::Kind;
  SlotTable slots;
  slots["a"].status = SlotStatus::kBusy;
  // Indexing alone creates the entry, so b is a known slot in its default state.
  slots["b"];
  slots["c"].handout = handoutOf(Handout::Kind::kNewWork, 1, QueuedWork{});
  struct Case {
    SlotReport report;
    K kind;
  } cases[] = {
      {{SlotReport::Kind::kFree, "a", 0}, K::kFree},
      {{SlotReport::Kind::kFree, "b", 0}, K::kFree},  // whatever its status
      {{SlotReport::Kind::kOpenedPr, "a", 7}, K::kRecordOpenedPr},
      {{SlotReport::Kind::kFree, "nope", 0}, K::kUnknownSlot},
      {{SlotReport::Kind::kOpenedPr, "A", 7}, K::kUnknownSlot},  // names match exactly
      {{SlotReport::Kind::kFree, "c", 0}, K::kWaitForHandout},   // being posted to
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.report.slot);
    EXPECT_EQ(decideSlotReport(slots, c.report).kind, c.kind);
  }
}

}  // namespace
}  // namespace kolta
