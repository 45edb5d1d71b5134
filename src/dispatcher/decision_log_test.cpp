/*
 * Checks the decision log's ring, counters, JSON text and histograms through the public methods.
 * The tests build their own Metrics registry, so counts start at zero and no test depends on
 * another. Counters are read with value(), while histograms are checked as lines of the rendered
 * metrics text.
 */
#include "dispatcher/decision_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace kolta {
namespace {

// Leaves the time at zero so that record() stamps it; a test that needs a fixed time sets it
// afterwards.
RoutingDecision decision(int64_t issue, DecisionOutcome outcome, const std::string& slot = "") {
  RoutingDecision d;
  d.event = "issue_comment";
  d.repo = "o/r";
  d.issue = issue;
  d.outcome = outcome;
  d.slot = slot;
  d.reason = "because";
  return d;
}

TEST(DecisionLog, KeepsTheNewestDecisionsNewestFirst) {
  Metrics m;
  DecisionLog log(m, 3);
  // Five decisions go into a ring of three: issues 1 and 2 fall out and 5, 4, 3 remain, so index 2
  // is the oldest one kept.
  for (int i = 1; i <= 5; ++i) log.record(decision(i, DecisionOutcome::kQueued));
  auto recent = log.recent();
  ASSERT_EQ(recent.size(), 3u);
  EXPECT_EQ(recent[0].issue, 5);
  EXPECT_EQ(recent[2].issue, 3);
  EXPECT_FALSE(recent[0].at.isZero());                     // stamped when recorded
  EXPECT_EQ(m.value("kolta_dispatcher_queued_total"), 5);  // counted even when no longer kept
}

// A row checks one family beside the count by outcome. kDrained has two rows because one such
// decision counts both as a dispatch and as a drain.
TEST(DecisionLog, CountsEachOutcomeInItsFamilies) {
  struct Case {
    DecisionOutcome outcome;
    const char* family;
    MetricLabels labels;
  } cases[] = {
      {DecisionOutcome::kAssigned, "kolta_dispatcher_dispatches_total", {{"via", "free_slot"}}},
      {DecisionOutcome::kPrFollowUp, "kolta_dispatcher_dispatches_total", {{"via", "pr_owner"}}},
      {DecisionOutcome::kDrained, "kolta_dispatcher_dispatches_total", {{"via", "queue_drain"}}},
      {DecisionOutcome::kDrained, "kolta_dispatcher_drains_total", {{"result", "assigned"}}},
      {DecisionOutcome::kDrainFailed, "kolta_dispatcher_drains_total", {{"result", "failed"}}},
      {DecisionOutcome::kFollowUp, "kolta_dispatcher_follow_ups_total", {}},
      {DecisionOutcome::kQueued, "kolta_dispatcher_queued_total", {}},
      {DecisionOutcome::kRefused, "kolta_dispatcher_decisions_total", {{"outcome", "refused"}}},
  };
  for (const Case& c : cases) {
    // A new registry for each row keeps the expected counts at 0 and then 1. With a shared one,
    // the second kDrained row would find 2 under outcome "drained".
    Metrics m;
    DecisionLog log(m);
    // A labelled series that nothing was added to reads as 0.
    EXPECT_EQ(m.value(c.family, c.labels), 0) << c.family;
    log.record(decision(1, c.outcome, "slot-1"));
    EXPECT_EQ(m.value(c.family, c.labels), 1) << c.family << " " << outcomeName(c.outcome);
    EXPECT_EQ(m.value("kolta_dispatcher_decisions_total", {{"outcome", outcomeName(c.outcome)}}), 1);
  }
}

TEST(DecisionLog, EventKindsFromOutsideAreBoundedAndCommentFailuresCounted) {
  Metrics m;
  DecisionLog log(m);
  log.eventReceived("issue_comment");
  log.eventReceived("issue_comment");
  log.eventReceived("made-up-kind-1");
  log.eventReceived("made-up-kind-2");
  log.commentFailed();
  EXPECT_EQ(m.value("kolta_dispatcher_events_received_total", {{"kind", "issue_comment"}}), 2);
  // Two different unknown kinds share one series, which is why this reads 2.
  EXPECT_EQ(m.value("kolta_dispatcher_events_received_total", {{"kind", "other"}}), 2);
  // The sender's word must not appear anywhere in the output, which the count alone would not
  // show.
  EXPECT_EQ(m.render().find("made-up"), std::string::npos);
  EXPECT_EQ(m.value("kolta_dispatcher_comment_failures_total"), 1);
}

TEST(DecisionLog, JsonEscapesOutsideTextAndLeavesOutIssueZero) {
  Metrics m;
  DecisionLog log(m);
  // Issue 0 has to drop the key altogether, while the empty repo set below must still appear as
  // "".
  RoutingDecision d = decision(0, DecisionOutcome::kAssigned, "slot-1");
  d.at = parseRfc3339("2025-01-31T14:05:09Z").value;
  d.event = "matrix_message";
  d.repo = "";
  d.reason = "intent <script>";
  log.record(d);
  EXPECT_EQ(log.jsonText(),
            "[{\"at\":\"2025-01-31T14:05:09Z\",\"event\":\"matrix_message\",\"repo\":\"\",\"outcome\":\"assigned\","
            "\"slot\":\"slot-1\",\"reason\":\"intent \\u003cscript\\u003e\"}]\n");
}

// Queue waits are read from the item's wall-clock time: an hour's wait lands past every
// bucket, an item without a time is left out, and a clock set back reads as no wait. The
// Forgejo kinds are there before the first request.
TEST(DecisionLog, LatenciesLandInTheirHistograms) {
  Metrics m;
  DecisionLog log(m);
  Time hourAgo = timeNow();
  hourAgo.unixSeconds -= 3600;
  Time hourAhead = timeNow();
  hourAhead.unixSeconds += 3600;
  // Of these three calls two are observed. The hour ahead becomes 0 and falls in every bucket; the
  // hour ago is beyond 10 seconds and shows up in +Inf alone. As buckets are cumulative, le="10"
  // reads 1 and +Inf reads 2.
  log.handedOutFromQueue(hourAgo);
  log.handedOutFromQueue(Time());
  log.handedOutFromQueue(hourAhead);
  // Three seconds lies between the 2.5 and 5 second bounds, which leaves a slow run almost two
  // seconds before the expected bucket changes.
  log.slotAnswered(std::chrono::steady_clock::now() - std::chrono::seconds(3));
  const std::string text = m.render();
  for (const std::string line : {
           "kolta_dispatcher_queue_wait_seconds_bucket{le=\"0.005\"} 1",
           "kolta_dispatcher_queue_wait_seconds_bucket{le=\"10\"} 1",
           "kolta_dispatcher_queue_wait_seconds_bucket{le=\"+Inf\"} 2",
           "kolta_dispatcher_queue_wait_seconds_count 2",
           "kolta_dispatcher_dispatch_seconds_bucket{le=\"2.5\"} 0",
           "kolta_dispatcher_dispatch_seconds_bucket{le=\"5\"} 1",
           "kolta_forgejo_request_seconds_count{kind=\"permission\"} 0",
           "kolta_forgejo_request_seconds_count{kind=\"comment\"} 0",
           "kolta_forgejo_request_seconds_count{kind=\"other\"} 0",
       }) {
    // The line feeds on both sides force a whole-line match; without the last one, an expected
    // value of 1 would also be found at the start of 12.
    EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << line << "\n" << text;
  }
}

}  // namespace
}  // namespace kolta
