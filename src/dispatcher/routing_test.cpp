#include <atomic>
#include <thread>

#include "dispatcher/fixture_test.h"

namespace kolta {
namespace {

const char kQueuedAck[] =
    "All slots are currently busy \u2014 your request has been queued and will be picked up when one becomes "
    "available.";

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
    claudeCommand cmd = parseClaudeCommand(c.text);
    EXPECT_EQ(cmd.isCommand, c.isCommand) << c.text;
    EXPECT_EQ(cmd.isStop, c.isStop) << c.text;
    EXPECT_EQ(cmd.intent, c.intent) << c.text;
  }
}

TEST_F(DispatcherTest, AssignsAFreeSlotProbesPostsSavesAndAcknowledges) {
  testing::TempDir dir;
  make({"slot-a", "slot-b"}, dir.file("state.json"));
  d->classify(comment("o/r", 42, "/claude fix the flaky test"));

  auto got = slot["slot-a"]->rawReceived();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0],
            "{\"dispatcher_url\":\"http://192.0.2.2:18081\",\"event\":\"dispatch\",\"intent\":\"fix the flaky test\","
            "\"issue\":42,\"repo\":\"o/r\",\"title\":\"an issue\",\"user\":\"alice\"}");
  EXPECT_EQ(slot["slot-a"]->server.requestsTo("GET", "/healthz").size(), 1u);
  EXPECT_TRUE(slot["slot-b"]->received().empty());
  slotState a = state("slot-a");
  EXPECT_EQ(a.Status, "busy");
  EXPECT_EQ(a.AssignedIssue, 42);
  EXPECT_EQ(a.AssignedRepo, "o/r");
  EXPECT_FALSE(a.AssignedAt.isZero());
  EXPECT_EQ(commenter->bodies(),
            std::vector<std::string>{"Picked up by **slot-a** \u2014 I'll get started on: fix the flaky test"});
  EXPECT_NE(testing::readFile(dir.file("state.json")).find("\"assigned_issue\": 42"), std::string::npos);
}

TEST_F(DispatcherTest, EmptyIntentUsesTheDefault) {
  make({"slot-a"});
  d->classify(comment("o/r", 5, "/claude"));
  auto got = slot["slot-a"]->received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["intent"], "(no specific instructions)");
}

TEST_F(DispatcherTest, FollowUpGoesToTheBusySlotWithoutChangingIt) {
  make({"slot-a", "slot-b"});
  d->classify(comment("o/r", 42, "/claude start"));
  Time at = state("slot-a").AssignedAt;
  d->classify(comment("o/r", 42, "/claude also the docs"));
  auto got = slot["slot-a"]->received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1]["intent"], "also the docs");
  EXPECT_TRUE(slot["slot-b"]->received().empty());
  EXPECT_EQ(state("slot-a").AssignedAt, at);
  EXPECT_EQ(commenter->bodies().back(), "**slot-a** received your follow-up: also the docs");
}

TEST_F(DispatcherTest, QueuesWhenAllBusyAndUpdatesTheQueuedIntent) {
  make({"slot-a"});
  setState("slot-a", "busy", 1, "o/r");
  d->classify(comment("o/r", 42, "/claude first"));
  d->classify(comment("o/r", 43, "/claude other"));
  d->classify(comment("o/r", 42, "/claude second", "bob"));
  auto q = queued();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].Evt.Issue, 42);
  EXPECT_EQ(q[0].Intent, "second");
  EXPECT_EQ(q[0].Evt.User, "bob");
  EXPECT_EQ(q[1].Evt.Issue, 43);
  auto bodies = commenter->bodies();
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[0], kQueuedAck);
  EXPECT_EQ(bodies[2], "Your request is already queued \u2014 updated the intent to: second");
  EXPECT_TRUE(slot["slot-a"]->received().empty());
}

TEST_F(DispatcherTest, QueuedLogCarriesTheQueueLength) {
  make({"slot-a"});
  setState("slot-a", "busy", 1, "o/r");
  logCapture log;
  d->classify(comment("o/r", 42, "/claude first"));
  d->classify(comment("o/r", 43, "/claude second"));
  std::string text = log.text();
  EXPECT_NE(text.find("dispatcher: queued issue=42 repo=o/r (queue len=1)"), std::string::npos) << text;
  EXPECT_NE(text.find("dispatcher: queued issue=43 repo=o/r (queue len=2)"), std::string::npos) << text;
}

TEST_F(DispatcherTest, FreedPROwnerGetsCommandsOnItsPullRequest) {
  make({"slot-a", "slot-b"});
  setState("slot-b", "free", 0, "", 7);
  d->classify(comment("o/r", 7, "/claude address the review"));
  EXPECT_TRUE(slot["slot-a"]->received().empty());
  ASSERT_EQ(slot["slot-b"]->received().size(), 1u);
  slotState b = state("slot-b");
  EXPECT_EQ(b.Status, "busy");
  EXPECT_EQ(b.AssignedIssue, 7);
  EXPECT_EQ(b.OpenedPR, 0);
  EXPECT_EQ(commenter->bodies().back(), "Picked up by **slot-b** \u2014 I'll get started on: address the review");
}

TEST_F(DispatcherTest, BusyPROwnerIsPassedOver) {
  make({"slot-a", "slot-b"});
  setState("slot-b", "busy", 3, "o/r", 7);
  d->classify(comment("o/r", 7, "/claude address the review"));
  ASSERT_EQ(slot["slot-a"]->received().size(), 1u);
  EXPECT_EQ(slot["slot-b"]->received().size(), 0u);
  EXPECT_EQ(state("slot-b").AssignedIssue, 3);
}

TEST_F(DispatcherTest, PROwnerFailingItsProbeDropsTheWork) {
  reportAs["slot-b"] = "kolta-slot-2";
  make({"slot-a", "slot-b"});
  setState("slot-b", "free", 0, "", 7);
  logCapture log;
  d->classify(comment("o/r", 7, "/claude go"));
  EXPECT_NE(log.text().find("dispatcher: PR-owner slot slot-b identity check failed: identity mismatch: expected "
                            "\"slot-b\", got \"kolta-slot-2\""),
            std::string::npos)
      << log.text();
  EXPECT_TRUE(slot["slot-a"]->received().empty());
  EXPECT_TRUE(queued().empty());
  EXPECT_TRUE(commenter->comments().empty());
}

TEST_F(DispatcherTest, UnreachableStickySlotLosesTheFollowUp) {
  testing::TempDir dir;
  make({"slot-a", "slot-b"}, dir.file("state.json"));
  setState("slot-a", "busy", 42, "o/r");
  slot["slot-a"]->server.on("POST", "/wakeup", 500, "  down \n");
  logCapture log;
  d->classify(comment("o/r", 42, "/claude more"));
  EXPECT_NE(log.text().find("dispatcher: sticky slot slot-a unreachable: slot returned HTTP 500: down"),
            std::string::npos)
      << log.text();
  EXPECT_EQ(state("slot-a").Status, "busy");
  EXPECT_TRUE(slot["slot-b"]->received().empty());
  EXPECT_TRUE(queued().empty());
  EXPECT_TRUE(commenter->comments().empty());
  EXPECT_EQ(testing::readFile(dir.file("state.json")), "");
}

TEST_F(DispatcherTest, FreeWalkSkipsSlotsThatFailAndQueuesWhenAllFail) {
  reportAs["slot-a"] = "kolta-slot-1";
  make({"slot-a", "slot-b"});
  logCapture log;
  d->classify(comment("o/r", 1, "/claude one"));
  EXPECT_EQ(state("slot-b").AssignedIssue, 1);
  EXPECT_EQ(state("slot-a").Status, "free");
  EXPECT_NE(log.text().find("dispatcher: slot slot-a identity check failed: identity mismatch: expected \"slot-a\", "
                            "got \"kolta-slot-1\""),
            std::string::npos);

  slot["slot-a"]->server.on("GET", "/healthz", 200, "");
  slot["slot-a"]->server.on("POST", "/wakeup", 404, "gone");
  d->classify(comment("o/r", 2, "/claude two"));
  EXPECT_EQ(state("slot-a").Status, "free");
  ASSERT_EQ(queued().size(), 1u);
  EXPECT_EQ(commenter->bodies().back(), kQueuedAck);
}

TEST_F(DispatcherTest, StopFreesTheSlotKeepsAssignedAtAndDrainsTheQueue) {
  testing::TempDir dir;
  make({"slot-a"}, dir.file("state.json"));
  d->classify(comment("o/r", 42, "/claude work"));
  Time at = state("slot-a").AssignedAt;
  d->classify(comment("o/r", 43, "/claude waiting"));
  ASSERT_EQ(queued().size(), 1u);

  d->classify(comment("o/r", 42, "/claude STOP"));
  ASSERT_TRUE(d->waitBackground(std::chrono::seconds(10)));
  auto got = slot["slot-a"]->rawReceived();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1], "{\"event\":\"stop\",\"issue\":42,\"repo\":\"o/r\"}");
  EXPECT_EQ(json::parse(got[2])["issue"], 43);  // the drain handed out the queued work
  slotState a = state("slot-a");
  EXPECT_EQ(a.Status, "busy");
  EXPECT_EQ(a.AssignedIssue, 43);
  EXPECT_FALSE(a.AssignedAt < at);
  EXPECT_TRUE(queued().empty());
  auto bodies = commenter->bodies();
  EXPECT_NE(std::find(bodies.begin(), bodies.end(), "Stopping work on this issue."), bodies.end());
  EXPECT_NE(std::find(bodies.begin(), bodies.end(), "Picked up by **slot-a** \u2014 I'll get started on: waiting"),
            bodies.end());
}

TEST_F(DispatcherTest, StopKeepsAssignedAtWhenNothingIsQueued) {
  make({"slot-a"});
  d->classify(comment("o/r", 42, "/claude work"));
  setState("slot-a", "busy", 42, "o/r", 9);
  Time at = state("slot-a").AssignedAt;
  slot["slot-a"]->server.on("POST", "/wakeup", 503, "");  // a failed stop signal still frees
  d->classify(comment("o/r", 42, "/claude cancel"));
  slotState a = state("slot-a");
  EXPECT_EQ(a.Status, "free");
  EXPECT_EQ(a.AssignedIssue, 0);
  EXPECT_EQ(a.AssignedRepo, "");
  EXPECT_EQ(a.OpenedPR, 0);
  EXPECT_EQ(a.AssignedAt, at);
}

TEST_F(DispatcherTest, StopWithoutBusySlotStillAcknowledges) {
  make({"slot-a"});
  logCapture log;
  d->classify(comment("o/r", 9, "/claude stop"));
  EXPECT_NE(log.text().find("dispatcher: no busy slot found for stop: repo=o/r issue=9"), std::string::npos);
  EXPECT_EQ(commenter->bodies(), std::vector<std::string>{"Stopping work on this issue."});
  EXPECT_TRUE(slot["slot-a"]->received().empty());
}

TEST_F(DispatcherTest, ClosedPullRequestStopsOnlyTheSlotOnThatNumber) {
  make({"slot-a", "slot-b"});
  setState("slot-a", "busy", 7, "o/r");
  setState("slot-b", "busy", 8, "o/r", 7);
  wakeupEvent e;
  e.Event = "pull_request_closed";
  e.Repo = "o/r";
  e.Issue = 7;
  e.Status = "merged";
  logCapture log;
  d->classify(e);
  EXPECT_NE(log.text().find("dispatcher: PR#7 merged in repo=o/r \u2014 stopping any assigned slot"),
            std::string::npos);
  EXPECT_EQ(state("slot-a").Status, "free");
  EXPECT_EQ(state("slot-b").Status, "busy");
  EXPECT_TRUE(commenter->comments().empty());
}

TEST_F(DispatcherTest, MatrixWorkIsRoutedWithoutComments) {
  make({"slot-a"});
  d->matrixBotToken = "bot-token";
  wakeupEvent m;
  m.Event = "matrix_message";
  m.User = "@ann:hs.test";
  m.Title = "Matrix message from @ann:hs.test";
  m.Comment = "  fix the build  ";
  m.MatrixRoomID = "!room:hs.test";
  m.MatrixSource = true;
  logCapture log;
  d->classify(m);
  m.Comment = "";
  d->classify(m);  // a follow-up for the slot busy with Matrix work
  auto got = slot["slot-a"]->received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["intent"], "fix the build");
  EXPECT_EQ(got[0]["matrix_bot_token"], "bot-token");
  EXPECT_EQ(got[0]["matrix_source"], true);
  EXPECT_EQ(got[1]["intent"], "(no specific instructions)");
  EXPECT_TRUE(commenter->comments().empty());
  EXPECT_NE(log.text().find("dispatcher: matrix_message room=!room:hs.test user=@ann:hs.test intent=\"fix the build\""),
            std::string::npos);

  setState("slot-a", "busy", 1, "o/r");
  d->classify(m);
  d->classify(m);
  ASSERT_EQ(queued().size(), 1u);  // queued, then updated in place
  EXPECT_TRUE(commenter->comments().empty());
}

TEST_F(DispatcherTest, DrainHandsOutTheOldestItemAndPutsItBackOnFailure) {
  make({"slot-a"});
  setState("slot-a", "busy", 1, "o/r");
  d->classify(comment("o/r", 10, "/claude ten"));
  d->classify(comment("o/r", 11, "/claude eleven"));
  setState("slot-a", "free", 0, "");

  slot["slot-a"]->server.on("GET", "/healthz", 502, "");
  logCapture log;
  d->tryDrainQueue();
  EXPECT_NE(log.text().find("dispatcher: queue drain: slot slot-a identity check failed: healthz returned 502"),
            std::string::npos);
  auto q = queued();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].Evt.Issue, 10);
  EXPECT_EQ(state("slot-a").Status, "free");

  slot["slot-a"]->server.on("GET", "/healthz", 200, "{}");
  d->tryDrainQueue();
  EXPECT_EQ(state("slot-a").AssignedIssue, 10);
  ASSERT_EQ(queued().size(), 1u);
  EXPECT_EQ(commenter->bodies().back(), "Picked up by **slot-a** \u2014 I'll get started on: ten");
}

TEST_F(DispatcherTest, ConcurrentDrainsNeverGiveOneSlotTwoItems) {
  make({"slot-a"});
  setState("slot-a", "busy", 1, "o/r");
  d->classify(comment("o/r", 10, "/claude ten"));
  d->classify(comment("o/r", 11, "/claude eleven"));
  setState("slot-a", "free", 0, "");
  slot["slot-a"]->server.on("GET", "/healthz", [](const testing::RecordedRequest&) {
    testing::FakeResponse r;
    r.body = "{\"slot\":\"slot-a\"}";
    r.delayMs = 300;  // both drains are in flight at once
    return r;
  });
  std::thread t1([&] { d->tryDrainQueue(); });
  std::thread t2([&] { d->tryDrainQueue(); });
  t1.join();
  t2.join();
  EXPECT_EQ(slot["slot-a"]->received().size(), 1u);
  EXPECT_EQ(queued().size(), 1u);
  EXPECT_EQ(state("slot-a").AssignedIssue, 10);
}

// A command for the issue a drain is handing over while a second slot is free: it waits for
// the hand-over and follows the work to the drain's slot, or, when the hand-over fails,
// updates the work put back in the queue. Never does a second slot start on the issue.
TEST_F(DispatcherTest, CommandDuringADrainFollowsTheDrainedWork) {
  for (int wakeupStatus : {200, 502}) {
    SCOPED_TRACE(wakeupStatus);
    commenter = std::make_shared<memoryCommenter>();
    make({"slot-a", "slot-b"});
    setState("slot-a", "busy", 1, "o/r");
    setState("slot-b", "busy", 2, "o/r");
    d->classify(comment("o/r", 10, "/claude ten"));
    setState("slot-a", "free", 0, "");
    std::atomic<bool> probing{false};
    slot["slot-a"]->server.on("GET", "/healthz", [&](const testing::RecordedRequest&) {
      probing = true;
      testing::FakeResponse r;
      r.body = "{\"slot\":\"slot-a\"}";
      r.delayMs = 300;  // the second command arrives in this window
      return r;
    });
    slot["slot-a"]->server.on("POST", "/wakeup", wakeupStatus, "");

    std::thread drain([&] { d->tryDrainQueue(); });
    for (int i = 0; i < 500 && !probing; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(probing);
    setState("slot-b", "free", 0, "");
    d->classify(comment("o/r", 10, "/claude more"));
    drain.join();

    EXPECT_TRUE(slot["slot-b"]->received().empty());
    EXPECT_EQ(state("slot-b").Status, "free");
    auto bodies = commenter->bodies();
    if (wakeupStatus == 200) {
      auto got = slot["slot-a"]->received();
      ASSERT_EQ(got.size(), 2u);
      EXPECT_EQ(got[0]["intent"], "ten");
      EXPECT_EQ(got[1]["intent"], "more");
      EXPECT_EQ(state("slot-a").Status, "busy");
      EXPECT_EQ(state("slot-a").AssignedIssue, 10);
      ASSERT_GE(bodies.size(), 2u);
      EXPECT_EQ(bodies[bodies.size() - 2], "Picked up by **slot-a** \u2014 I'll get started on: ten");
      EXPECT_EQ(bodies.back(), "**slot-a** received your follow-up: more");
    } else {
      auto q = queued();
      ASSERT_EQ(q.size(), 1u);
      EXPECT_EQ(q[0].Evt.Issue, 10);
      EXPECT_EQ(q[0].Intent, "more");
      EXPECT_EQ(state("slot-a").Status, "free");
      EXPECT_FALSE(state("slot-a").reserved);
      EXPECT_EQ(bodies.back(), "Your request is already queued \u2014 updated the intent to: more");
    }
  }
}

TEST_F(DispatcherTest, CommentsWithoutCommandOrPermissionChangeNothing) {
  permissionOf["mallory"] = "read";
  make({"slot-a"});
  logCapture log;
  d->classify(comment("o/r", 42, "looks good to me"));
  d->classify(comment("o/r", 42, "/claude delete everything", "mallory"));
  d->classify(comment("o/r", 42, "/claude stop", "mallory"));
  EXPECT_TRUE(slot["slot-a"]->received().empty());
  EXPECT_TRUE(commenter->comments().empty());
  EXPECT_EQ(state("slot-a").Status, "free");
  // The first comment is no command and costs no request; mallory's answer is cached.
  EXPECT_EQ(forgejo.requests().size(), 1u);
  EXPECT_NE(log.text().find("dispatcher: ignoring /claude from mallory on o/r#42: permission \"read\" is below write"),
            std::string::npos)
      << log.text();
}

TEST_F(DispatcherTest, PermissionAnswersDecideAndAreCached) {
  permissionOf["own"] = "owner";
  permissionOf["adm"] = "admin";
  permissionOf["none"] = "none";
  make({"slot-a", "slot-b", "slot-c"});
  d->classify(comment("o/r", 1, "/claude a", "own"));
  d->classify(comment("o/r", 2, "/claude b", "adm"));
  d->classify(comment("o/r", 3, "/claude c", "none"));
  d->classify(comment("o/r", 1, "/claude a again", "own"));
  EXPECT_EQ(slot["slot-a"]->received().size(), 2u);
  EXPECT_EQ(slot["slot-b"]->received().size(), 1u);
  EXPECT_TRUE(slot["slot-c"]->received().empty());
  auto reqs = forgejo.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].path, "/api/v1/repos/o/r/collaborators/own/permission");
  EXPECT_EQ(reqs[0].header("Authorization"), "token dispatcher-token");
}

TEST_F(DispatcherTest, FailedPermissionCheckIgnoresTheCommandAndIsRetried) {
  make({"slot-a"});
  forgejo.on("GET", ".*", 500, "oops");
  logCapture log;
  d->classify(comment("o/r", 1, "/claude a"));
  d->classify(comment("o/r", 1, "/claude a"));
  d->classify(comment("../x", 1, "/claude a"));
  EXPECT_TRUE(slot["slot-a"]->received().empty());
  EXPECT_EQ(forgejo.requests().size(), 2u);  // errors are not cached; a bad repository asks nothing
  EXPECT_NE(log.text().find("dispatcher: ignoring /claude from alice on o/r#1: permission check failed: Forgejo "
                            "returned HTTP 500: oops"),
            std::string::npos)
      << log.text();
}

TEST_F(DispatcherTest, OtherEventKindsOnlyLog) {
  make({"slot-a"});
  wakeupEvent run;
  run.Event = "action_run";
  run.Repo = "o/r";
  run.Branch = "main";
  run.Status = "failure";
  wakeupEvent odd;
  odd.Event = "Issue_Comment";
  logCapture log;
  d->classify(run);
  d->classify(odd);
  std::string text = log.text();
  EXPECT_NE(text.find("dispatcher: action_run event repo=o/r branch=main status=failure (no action)"),
            std::string::npos);
  EXPECT_NE(text.find("dispatcher: ignoring event type \"Issue_Comment\""), std::string::npos);
  EXPECT_TRUE(slot["slot-a"]->received().empty());
}

}  // namespace
}  // namespace kolta
