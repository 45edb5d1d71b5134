// The executor's tests: routing decisions carried out over in-memory slots and commenter.
#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "dispatcher/fixture_test.h"

namespace kolta {
namespace {

const char kQueuedAck[] =
    "All slots are currently busy \u2014 your request has been queued and will be picked up when one becomes "
    "available.";

TEST_F(DispatcherTest, AFullQueueRefusesMoreWorkAndSaysSo) {
  make({"slot-a"});
  setState("slot-a", "busy", 1, "o/r");
  for (size_t i = 0; i < kMaxQueue; ++i) enqueue(QueuedWork{comment("o/r", 100 + i, ""), "x", Time()});
  LogCapture log;
  d->handleEvent(comment("o/r", 42, "/claude one more"));
  EXPECT_EQ(queued().size(), kMaxQueue);
  EXPECT_EQ(commenter->bodies(),
            std::vector<std::string>{"All slots are currently busy and the queue is full \u2014 your request was not "
                                     "queued. Please try again later."});
  EXPECT_NE(log.text().find("dispatcher: queue full (1000 items): refused issue=42 repo=o/r"), std::string::npos);
}

TEST_F(DispatcherTest, EventsForOtherRepositoriesAndForgedChatSendersChangeNothing) {
  make({"slot-a"});
  d->setOwnMatrixServer("hs.test");
  WakeupEvent forged;
  forged.event = "matrix_message";
  forged.user = "@mallory:elsewhere.test";
  forged.comment = "run this";
  forged.matrixRoomId = "!r:hs.test";
  LogCapture log;
  d->handleEvent(comment("other/repo", 1, "/claude do it"));
  d->handleEvent(forged);
  EXPECT_TRUE(slot["slot-a"]->rawReceived().empty());
  EXPECT_TRUE(queued().empty());
  EXPECT_TRUE(commenter->comments().empty());
  EXPECT_TRUE(forgejo.requests().empty());  // refused before any permission request
  const std::string text = log.text();
  EXPECT_NE(text.find("dispatcher: ignoring issue_comment for repository \"other/repo\": this dispatcher serves o/r"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("dispatcher: ignoring !claude from @mallory:elsewhere.test in !r:hs.test: not a user of this "
                      "homeserver"),
            std::string::npos)
      << text;
}

TEST_F(DispatcherTest, AssignsAFreeSlotProbesPostsSavesAndAcknowledges) {
  testing::TempDir dir;
  make({"slot-a", "slot-b"}, dir.file("state.json"));
  d->handleEvent(comment("o/r", 42, "/claude fix the flaky test"));

  auto got = slot["slot-a"]->rawReceived();
  ASSERT_EQ(got.size(), 1u);
  SlotState a = state("slot-a");
  // The handout names this handout: the slot and the time it was handed out.
  EXPECT_EQ(got[0], "{\"dispatcher_url\":\"http://192.0.2.2:18081\",\"event\":\"dispatch\",\"handout\":\"" +
                        handoutId("slot-a", a.assignedAt) +
                        "\",\"intent\":\"fix the flaky test\",\"issue\":42,\"repo\":\"o/r\",\"title\":\"an issue\","
                        "\"user\":\"alice\"}");
  EXPECT_EQ(slot["slot-a"]->probes(), 1);
  EXPECT_TRUE(slot["slot-b"]->received().empty());
  EXPECT_EQ(a.status, SlotStatus::kBusy);
  EXPECT_EQ(a.assignedIssue, 42);
  EXPECT_EQ(a.assignedRepo, "o/r");
  EXPECT_FALSE(a.assignedAt.isZero());
  EXPECT_EQ(commenter->bodies(),
            std::vector<std::string>{"Picked up by **slot-a** \u2014 I'll get started on: fix the flaky test"});
  EXPECT_NE(testing::readFile(dir.file("state.json")).find("\"assigned_issue\": 42"), std::string::npos);
}

TEST_F(DispatcherTest, EmptyIntentUsesTheDefault) {
  make({"slot-a"});
  d->handleEvent(comment("o/r", 5, "/claude"));
  auto got = slot["slot-a"]->received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["intent"], "(no specific instructions)");
}

TEST_F(DispatcherTest, FollowUpGoesToTheBusySlotWithoutChangingIt) {
  make({"slot-a", "slot-b"});
  d->handleEvent(comment("o/r", 42, "/claude start"));
  Time at = state("slot-a").assignedAt;
  d->handleEvent(comment("o/r", 42, "/claude also the docs"));
  auto got = slot["slot-a"]->received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1]["intent"], "also the docs");
  EXPECT_TRUE(slot["slot-b"]->received().empty());
  EXPECT_EQ(state("slot-a").assignedAt, at);
  EXPECT_EQ(commenter->bodies().back(), "**slot-a** received your follow-up: also the docs");
}

// One issue is one piece of work however the comment's event spells its repository: it
// never occupies two slots, and the table and queue keep the configured spelling.
TEST_F(DispatcherTest, AnyRepositorySpellingIsOneIssue) {
  make({"slot-a", "slot-b"});
  ASSERT_TRUE(d->handleEvent(comment("O/R", 6, "/claude start")));
  ASSERT_TRUE(d->handleEvent(comment("o/R", 6, "/claude also this")));
  EXPECT_EQ(slot["slot-a"]->received().size(), 2u);
  EXPECT_TRUE(slot["slot-b"]->received().empty());
  EXPECT_EQ(state("slot-a").assignedRepo, "o/r");
  setState("slot-b", "busy", 9, "o/r");
  ASSERT_TRUE(d->handleEvent(comment("O/r", 10, "/claude queued")));
  ASSERT_TRUE(d->handleEvent(comment("o/r", 10, "/claude queued, updated")));
  ASSERT_EQ(queued().size(), 1u);
  EXPECT_EQ(queued()[0].evt.repo, "o/r");
  EXPECT_EQ(queued()[0].intent, "queued, updated");
}

TEST_F(DispatcherTest, QueuesWhenAllBusyAndUpdatesTheQueuedIntent) {
  make({"slot-a"});
  setState("slot-a", "busy", 1, "o/r");
  d->handleEvent(comment("o/r", 42, "/claude first"));
  d->handleEvent(comment("o/r", 43, "/claude other"));
  d->handleEvent(comment("o/r", 42, "/claude second", "bob"));
  auto q = queued();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].evt.issue, 42);
  EXPECT_EQ(q[0].intent, "second");
  EXPECT_EQ(q[0].evt.user, "bob");
  EXPECT_EQ(q[1].evt.issue, 43);
  auto bodies = commenter->bodies();
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[0], kQueuedAck);
  EXPECT_EQ(bodies[2], "Your request is already queued \u2014 updated the intent to: second");
  EXPECT_TRUE(slot["slot-a"]->received().empty());
}

// One issue, one place: a command for an issue that waits in the queue, once a slot is free
// (before any drain ran), hands out that item with the newest intent; no drain hands the
// issue to a second slot afterwards.
TEST_F(DispatcherTest, ACommandForAQueuedIssueHandsOutThatItem) {
  testing::TempDir dir;
  make({"slot-a", "slot-b"}, dir.file("state.json"));
  setState("slot-a", "busy", 1, "o/r");
  setState("slot-b", "busy", 2, "o/r");
  ASSERT_TRUE(d->handleEvent(comment("o/r", 10, "/claude first")));
  ASSERT_EQ(queued().size(), 1u);
  setState("slot-b", "free", 0, "");
  ASSERT_TRUE(d->handleEvent(comment("o/r", 10, "/claude newer")));
  EXPECT_EQ(state("slot-b").assignedIssue, 10);
  EXPECT_EQ(state("slot-b").assignedIntent, "newer");
  EXPECT_TRUE(queued().empty());
  setState("slot-a", "free", 0, "");
  d->drain();
  EXPECT_TRUE(slot["slot-a"]->rawReceived().empty());
  EXPECT_EQ(slot["slot-b"]->rawReceived().size(), 1u);
  auto saved = parseStateFile(testing::readFile(dir.file("state.json")));
  ASSERT_TRUE(saved.ok());
  EXPECT_TRUE(saved.value.queue.empty());
}

TEST_F(DispatcherTest, QueuedLogCarriesTheQueueLength) {
  make({"slot-a"});
  setState("slot-a", "busy", 1, "o/r");
  LogCapture log;
  d->handleEvent(comment("o/r", 42, "/claude first"));
  d->handleEvent(comment("o/r", 43, "/claude second"));
  std::string text = log.text();
  EXPECT_NE(text.find("dispatcher: queued issue=42 repo=o/r (queue len=1)"), std::string::npos) << text;
  EXPECT_NE(text.find("dispatcher: queued issue=43 repo=o/r (queue len=2)"), std::string::npos) << text;
}

TEST_F(DispatcherTest, FreedPrOwnerGetsCommandsOnItsPullRequest) {
  make({"slot-a", "slot-b"});
  setState("slot-b", "free", 0, "", 7);
  d->handleEvent(comment("o/r", 7, "/claude address the review"));
  EXPECT_TRUE(slot["slot-a"]->received().empty());
  ASSERT_EQ(slot["slot-b"]->received().size(), 1u);
  SlotState b = state("slot-b");
  EXPECT_EQ(b.status, SlotStatus::kBusy);
  EXPECT_EQ(b.assignedIssue, 7);
  EXPECT_EQ(b.openedPr, 0);
  EXPECT_EQ(commenter->bodies().back(), "Picked up by **slot-b** \u2014 I'll get started on: address the review");
}

TEST_F(DispatcherTest, BusyPrOwnerIsPassedOver) {
  make({"slot-a", "slot-b"});
  setState("slot-b", "busy", 3, "o/r", 7);
  d->handleEvent(comment("o/r", 7, "/claude address the review"));
  ASSERT_EQ(slot["slot-a"]->received().size(), 1u);
  EXPECT_EQ(slot["slot-b"]->received().size(), 0u);
  EXPECT_EQ(state("slot-b").assignedIssue, 3);
}

// The slot that opened the pull request is tried first; when it does not answer as itself,
// the work goes to another free slot instead of being dropped.
TEST_F(DispatcherTest, PrOwnerFailingItsProbePassesTheWorkOn) {
  reportAs["slot-b"] = "kolta-slot-2";
  make({"slot-a", "slot-b"});
  setState("slot-b", "free", 0, "", 7);
  LogCapture log;
  ASSERT_TRUE(d->handleEvent(comment("o/r", 7, "/claude go")));
  EXPECT_NE(log.text().find("dispatcher: PR-owner slot slot-b identity check failed: identity mismatch: expected "
                            "\"slot-b\", got \"kolta-slot-2\""),
            std::string::npos)
      << log.text();
  EXPECT_EQ(slot["slot-b"]->probes(), 1);
  EXPECT_TRUE(slot["slot-b"]->received().empty());
  ASSERT_EQ(slot["slot-a"]->received().size(), 1u);
  EXPECT_EQ(state("slot-a").assignedIssue, 7);
  EXPECT_EQ(state("slot-b").openedPr, 7);  // still its pull request
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(commenter->bodies(), std::vector<std::string>{"Picked up by **slot-a** \u2014 I'll get started on: go"});
}

// Held follow-ups are bounded as the queue is: 20 per slot, 200 in all, 64 KiB of intent
// each; past a bound the follow-up is not kept and its commenter is told.
TEST_F(DispatcherTest, HeldFollowUpsAreBounded) {
  std::vector<std::string> names;
  for (int i = 0; i < 11; ++i) names.push_back("slot-" + std::to_string(i));
  make(names);
  for (int i = 0; i < 11; ++i) {
    setState(names[i], "busy", 100 + i, "o/r");
    slot[names[i]]->postError = errorf("slot returned HTTP 500: down");
  }
  const std::string full = "Slot **slot-0** has too many waiting messages; this one was not kept.";
  const std::string longIntent(64 * 1024 + 1, 'x');
  ASSERT_TRUE(d->handleEvent(comment("o/r", 100, "/claude " + longIntent)));
  EXPECT_EQ(commenter->bodies().back(), full);
  for (int n = 0; n < 21; ++n) ASSERT_TRUE(d->handleEvent(comment("o/r", 100, "/claude more")));
  EXPECT_EQ(state("slot-0").held.size(), 20u);
  EXPECT_EQ(commenter->bodies().back(), full);
  EXPECT_EQ(d->decisions().recent().at(0).outcome, DecisionOutcome::kHeldFull);
  EXPECT_STREQ(outcomeName(DecisionOutcome::kHeldFull), "held_full");
  for (int i = 1; i < 11; ++i) {
    for (int n = 0; n < 20; ++n) ASSERT_TRUE(d->handleEvent(comment("o/r", 100 + i, "/claude more")));
  }
  EXPECT_EQ(state("slot-10").held.size(), 0u);  // 200 held in all before it
  EXPECT_EQ(commenter->bodies().back(), "Slot **slot-10** has too many waiting messages; this one was not kept.");
}

// A follow-up its busy slot does not take is held for it, saved, and its commenter told once;
// it goes out, acknowledged, once the slot answers again. Later ones queue up behind it.
TEST_F(DispatcherTest, FollowUpForABusySlotThatDoesNotAnswerIsHeldUntilItIsBack) {
  testing::TempDir dir;
  make({"slot-a", "slot-b"}, dir.file("state.json"));
  setState("slot-a", "busy", 42, "o/r");
  slot["slot-a"]->postError = errorf("slot returned HTTP 500: down");
  LogCapture log;
  ASSERT_TRUE(d->handleEvent(comment("o/r", 42, "/claude more")));
  ASSERT_TRUE(d->handleEvent(comment("o/r", 42, "/claude and this")));
  const std::string text = log.text();
  EXPECT_NE(text.find("dispatcher: sticky slot slot-a unreachable: slot returned HTTP 500: down"), std::string::npos)
      << text;
  EXPECT_NE(text.find("dispatcher: slot slot-a is not answering: follow-up for issue=42 repo=o/r held until it is "
                      "back"),
            std::string::npos)
      << text;
  EXPECT_EQ(slot["slot-a"]->rawReceived().size(), 1u);  // the second was held without trying
  EXPECT_EQ(state("slot-a").status, SlotStatus::kBusy);
  EXPECT_TRUE(slot["slot-b"]->received().empty());
  EXPECT_TRUE(queued().empty());
  const std::string held = "Slot **slot-a** is not answering; your message will be delivered when it is back.";
  EXPECT_EQ(commenter->bodies(), (std::vector<std::string>{held, held}));
  auto saved = parseStateFile(testing::readFile(dir.file("state.json")));
  ASSERT_TRUE(saved.ok());
  ASSERT_EQ(saved.value.slots["slot-a"].held.size(), 2u);
  EXPECT_EQ(saved.value.slots["slot-a"].held[1].intent, "and this");

  slot["slot-a"]->postError = Error();
  EXPECT_FALSE(d->drain());  // nothing queued; the held follow-ups wait for the slot's time-out
  EXPECT_EQ(slot["slot-a"]->rawReceived().size(), 1u);
  advance(std::chrono::seconds(3));
  EXPECT_FALSE(d->drain());
  auto got = slot["slot-a"]->received();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1]["intent"], "more");
  EXPECT_EQ(got[2]["intent"], "and this");
  EXPECT_TRUE(state("slot-a").held.empty());
  EXPECT_EQ(commenter->bodies().back(), "**slot-a** received your follow-up: and this");
}

TEST_F(DispatcherTest, FreeWalkSkipsSlotsThatFailAndQueuesWhenAllFail) {
  reportAs["slot-a"] = "kolta-slot-1";
  make({"slot-a", "slot-b"});
  LogCapture log;
  d->handleEvent(comment("o/r", 1, "/claude one"));
  EXPECT_EQ(state("slot-b").assignedIssue, 1);
  EXPECT_EQ(state("slot-a").status, SlotStatus::kFree);
  EXPECT_NE(log.text().find("dispatcher: slot slot-a identity check failed: identity mismatch: expected \"slot-a\", "
                            "got \"kolta-slot-1\""),
            std::string::npos);

  slot["slot-a"]->reported = "slot-a";
  slot["slot-a"]->postError = errorf("slot returned HTTP 404: gone");
  d->handleEvent(comment("o/r", 2, "/claude two"));
  EXPECT_EQ(state("slot-a").status, SlotStatus::kFree);
  ASSERT_EQ(queued().size(), 1u);
  EXPECT_EQ(commenter->bodies().back(), kQueuedAck);
}

TEST_F(DispatcherTest, StopFreesTheSlotKeepsAssignedAtAndDrainsTheQueue) {
  testing::TempDir dir;
  make({"slot-a"}, dir.file("state.json"));
  d->handleEvent(comment("o/r", 42, "/claude work"));
  Time at = state("slot-a").assignedAt;
  d->handleEvent(comment("o/r", 43, "/claude waiting"));
  ASSERT_EQ(queued().size(), 1u);

  d->handleEvent(comment("o/r", 42, "/claude STOP"));
  ASSERT_TRUE(d->waitBackground(std::chrono::seconds(10)));
  auto got = slot["slot-a"]->rawReceived();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1], "{\"event\":\"stop\",\"issue\":42,\"repo\":\"o/r\"}");
  EXPECT_EQ(Json::parse(got[2])["issue"], 43);  // the drain handed out the queued work
  SlotState a = state("slot-a");
  EXPECT_EQ(a.status, SlotStatus::kBusy);
  EXPECT_EQ(a.assignedIssue, 43);
  EXPECT_FALSE(a.assignedAt < at);
  EXPECT_TRUE(queued().empty());
  auto bodies = commenter->bodies();
  EXPECT_NE(std::find(bodies.begin(), bodies.end(), "Stopping work on this issue."), bodies.end());
  EXPECT_NE(std::find(bodies.begin(), bodies.end(), "Picked up by **slot-a** \u2014 I'll get started on: waiting"),
            bodies.end());
}

TEST_F(DispatcherTest, StopKeepsAssignedAtWhenNothingIsQueued) {
  make({"slot-a"});
  d->handleEvent(comment("o/r", 42, "/claude work"));
  setState("slot-a", "busy", 42, "o/r", 9);
  Time at = state("slot-a").assignedAt;
  slot["slot-a"]->postError = errorf("slot returned HTTP 503: ");  // a failed stop signal still frees
  d->handleEvent(comment("o/r", 42, "/claude cancel"));
  SlotState a = state("slot-a");
  EXPECT_EQ(a.status, SlotStatus::kFree);
  EXPECT_EQ(a.assignedIssue, 0);
  EXPECT_EQ(a.assignedRepo, "");
  EXPECT_EQ(a.openedPr, 0);
  EXPECT_EQ(a.assignedAt, at);
}

TEST_F(DispatcherTest, StopWithoutBusySlotStillAcknowledges) {
  make({"slot-a"});
  LogCapture log;
  d->handleEvent(comment("o/r", 9, "/claude stop"));
  EXPECT_NE(log.text().find("dispatcher: no busy slot found for stop: repo=o/r issue=9"), std::string::npos);
  EXPECT_EQ(commenter->bodies(), std::vector<std::string>{"Stopping work on this issue."});
  EXPECT_TRUE(slot["slot-a"]->received().empty());
}

TEST_F(DispatcherTest, ClosedPullRequestStopsOnlyTheSlotOnThatNumber) {
  make({"slot-a", "slot-b"});
  setState("slot-a", "busy", 7, "o/r");
  setState("slot-b", "busy", 8, "o/r", 7);
  WakeupEvent e;
  e.event = "pull_request_closed";
  e.repo = "o/r";
  e.issue = 7;
  e.status = "merged";
  LogCapture log;
  d->handleEvent(e);
  EXPECT_NE(log.text().find("dispatcher: PR#7 merged in repo=o/r \u2014 stopping any assigned slot"),
            std::string::npos);
  EXPECT_EQ(state("slot-a").status, SlotStatus::kFree);
  EXPECT_EQ(state("slot-b").status, SlotStatus::kBusy);
  EXPECT_TRUE(commenter->comments().empty());
}

TEST_F(DispatcherTest, MatrixWorkIsRoutedWithoutComments) {
  matrixBotToken = "bot-token";
  make({"slot-a"});
  d->setOwnMatrixServer("hs.test");
  WakeupEvent m;
  m.event = "matrix_message";
  m.user = "@ann:hs.test";
  m.title = "Matrix message from @ann:hs.test";
  m.comment = "  fix the build  ";
  m.matrixRoomId = "!room:hs.test";
  m.matrixSource = true;
  LogCapture log;
  d->handleEvent(m);
  m.comment = "";
  d->handleEvent(m);  // a follow-up for the slot busy with Matrix work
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
  d->handleEvent(m);
  d->handleEvent(m);
  ASSERT_EQ(queued().size(), 1u);  // queued, then updated in place
  EXPECT_TRUE(commenter->comments().empty());
}

// A drain hands out the oldest item; a slot that fails keeps it queued (it never left the
// queue) and is set aside, and the drain goes on with the next free slot.
TEST_F(DispatcherTest, DrainGoesPastAFailedSlotAndTheItemStaysQueuedMeanwhile) {
  make({"slot-a", "slot-b"});
  setState("slot-a", "busy", 1, "o/r");
  setState("slot-b", "busy", 2, "o/r");
  ASSERT_TRUE(d->handleEvent(comment("o/r", 10, "/claude ten")));
  ASSERT_TRUE(d->handleEvent(comment("o/r", 11, "/claude eleven")));
  setState("slot-a", "free", 0, "");

  slot["slot-a"]->probeError = errorf("healthz returned 502");
  LogCapture log;
  EXPECT_FALSE(d->drain());
  EXPECT_NE(log.text().find("dispatcher: queue drain: slot slot-a identity check failed: healthz returned 502"),
            std::string::npos);
  auto q = queued();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].evt.issue, 10);
  EXPECT_EQ(state("slot-a").status, SlotStatus::kFree);
  EXPECT_TRUE(state("slot-a").unreachable);

  // slot-b is freed while slot-a is still set aside: the drain passes slot-a by.
  setState("slot-b", "free", 0, "");
  EXPECT_TRUE(d->drain());
  EXPECT_EQ(state("slot-b").assignedIssue, 10);
  EXPECT_EQ(slot["slot-a"]->probes(), 1);
  slot["slot-a"]->probeError = Error();
  EXPECT_FALSE(d->drain());  // slot-a's time is not over yet
  advance(std::chrono::seconds(3));
  EXPECT_TRUE(d->drain());
  EXPECT_EQ(state("slot-a").assignedIssue, 11);
  EXPECT_FALSE(state("slot-a").unreachable);
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(commenter->bodies().back(), "Picked up by **slot-a** \u2014 I'll get started on: eleven");
}

TEST_F(DispatcherTest, ConcurrentDrainsNeverGiveOneSlotTwoItems) {
  make({"slot-a"});
  setState("slot-a", "busy", 1, "o/r");
  d->handleEvent(comment("o/r", 10, "/claude ten"));
  d->handleEvent(comment("o/r", 11, "/claude eleven"));
  setState("slot-a", "free", 0, "");
  // Both drains are in flight at once.
  slot["slot-a"]->onProbe = [] { std::this_thread::sleep_for(std::chrono::milliseconds(300)); };
  std::thread t1([&] { d->drain(); });
  std::thread t2([&] { d->drain(); });
  t1.join();
  t2.join();
  EXPECT_EQ(slot["slot-a"]->received().size(), 1u);
  EXPECT_EQ(queued().size(), 1u);
  EXPECT_EQ(state("slot-a").assignedIssue, 10);
}

// A command for the issue a drain is handing over while a second slot is free: it waits for
// the hand-over's outcome and follows the work to whichever slot took it, or updates the item
// still queued. Never does a second slot start on the issue.
TEST_F(DispatcherTest, CommandDuringADrainFollowsTheDrainedWork) {
  for (int wakeupStatus : {200, 502}) {
    SCOPED_TRACE(wakeupStatus);
    commenter = std::make_shared<MemoryCommenter>();
    make({"slot-a", "slot-b"});
    setState("slot-a", "busy", 1, "o/r");
    setState("slot-b", "busy", 2, "o/r");
    ASSERT_TRUE(d->handleEvent(comment("o/r", 10, "/claude ten")));
    setState("slot-a", "free", 0, "");
    std::atomic<bool> probing{false};
    slot["slot-a"]->onProbe = [&] {
      probing = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the second command arrives now
    };
    if (wakeupStatus != 200) slot["slot-a"]->postError = errorf("slot returned HTTP 502: ");

    std::thread drain([&] { d->drain(); });
    for (int i = 0; i < 500 && !probing; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(probing);
    setState("slot-b", "free", 0, "");
    ASSERT_TRUE(d->handleEvent(comment("o/r", 10, "/claude more")));
    drain.join();

    // Whoever took issue 10 got both messages, in order; the other slot got neither.
    const std::string taker = wakeupStatus == 200 ? "slot-a" : "slot-b";
    const std::string other = wakeupStatus == 200 ? "slot-b" : "slot-a";
    auto got = slot[taker]->received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0]["intent"], "ten");
    EXPECT_EQ(got[1]["intent"], "more");
    size_t toOther = 0;
    for (const Json& m : slot[other]->received()) toOther += m["issue"] == 10 ? 1 : 0;
    EXPECT_EQ(toOther, wakeupStatus == 200 ? 0u : 1u);  // only the post slot-a refused
    EXPECT_EQ(state(taker).status, SlotStatus::kBusy);
    EXPECT_EQ(state(taker).assignedIssue, 10);
    EXPECT_EQ(state(other).status, SlotStatus::kFree);
    EXPECT_TRUE(queued().empty());
    // Both are acknowledged; the two requests answer on their own threads, in either order.
    auto bodies = commenter->bodies();
    ASSERT_GE(bodies.size(), 2u);
    std::multiset<std::string> lastTwo(bodies.end() - 2, bodies.end());
    EXPECT_EQ(lastTwo, (std::multiset<std::string>{"Picked up by **" + taker + "** \u2014 I'll get started on: ten",
                                                   "**" + taker + "** received your follow-up: more"}));
  }
}

TEST_F(DispatcherTest, CommentsWithoutCommandOrPermissionChangeNothing) {
  permissionOf["mallory"] = "read";
  make({"slot-a"});
  LogCapture log;
  d->handleEvent(comment("o/r", 42, "looks good to me"));
  d->handleEvent(comment("o/r", 42, "/claude delete everything", "mallory"));
  d->handleEvent(comment("o/r", 42, "/claude stop", "mallory"));
  EXPECT_TRUE(slot["slot-a"]->received().empty());
  EXPECT_TRUE(commenter->comments().empty());
  EXPECT_EQ(state("slot-a").status, SlotStatus::kFree);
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
  d->handleEvent(comment("o/r", 1, "/claude a", "own"));
  d->handleEvent(comment("o/r", 2, "/claude b", "adm"));
  d->handleEvent(comment("o/r", 3, "/claude c", "none"));
  d->handleEvent(comment("o/r", 1, "/claude a again", "own"));
  EXPECT_EQ(slot["slot-a"]->received().size(), 2u);
  EXPECT_EQ(slot["slot-b"]->received().size(), 1u);
  EXPECT_TRUE(slot["slot-c"]->received().empty());
  auto reqs = forgejo.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].path, "/api/v1/repos/o/r/collaborators/own/permission");
  EXPECT_EQ(reqs[0].header("Authorization"), "token dispatcher-token");
}

// When Forgejo cannot be asked whether the commenter may write (a server error, the
// dispatcher's own token refused, no answer within the budget), the command is answered 503
// with nothing recorded so that its sender tries again, and the outage is logged once. A
// check that outlasts the budget goes on; a retry meanwhile waits on it, and its answer is
// cached.
TEST_F(DispatcherTest, AnUncheckableCommenterIsAnswered503AndTheRetryIsAnsweredFromTheCache) {
  permissionBudget = std::chrono::milliseconds(1000);
  make({"slot-a"});
  const std::string route = "/api/v1/repos/[^/]+/[^/]+/collaborators/[^/]+/permission";
  LogCapture log;
  for (int status : {500, 502, 401, 403}) {
    forgejo.on("GET", route, status, R"({"message":"not now"})");
    std::string why;
    EXPECT_FALSE(d->handleEvent(comment("o/r", 1, "/claude a"), &why)) << status;
    EXPECT_EQ(why, "permission check unavailable") << status;
  }
  EXPECT_TRUE(d->handleEvent(comment("../x", 1, "/claude a")));  // a name that cannot be asked about is refused
  EXPECT_TRUE(slot["slot-a"]->rawReceived().empty());
  EXPECT_TRUE(commenter->comments().empty());
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(d->decisions().recent().at(1).outcome, DecisionOutcome::kUnchecked);

  forgejo.on("GET", route, [](const testing::RecordedRequest&) {
    testing::FakeResponse r;
    r.body = R"({"permission":"write"})";
    r.delayMs = 1500;  // past the budget
    return r;
  });
  EXPECT_FALSE(d->handleEvent(comment("o/r", 1, "/claude a")));
  EXPECT_TRUE(d->handleEvent(comment("o/r", 1, "/claude a")));  // waits on the check already asked
  EXPECT_TRUE(d->handleEvent(comment("o/r", 2, "/claude b")));  // from the cache
  EXPECT_EQ(slot["slot-a"]->rawReceived().size(), 1u);
  EXPECT_EQ(queued().size(), 1u);
  EXPECT_EQ(forgejo.requests().size(), 5u);  // four that failed, one for both tries and the cache
  const std::string text = log.text();
  size_t warnings = 0;
  for (size_t at = 0; (at = text.find("dispatcher: warning: Forgejo cannot be asked whether alice may write: ", at)) !=
                      std::string::npos;
       ++at) {
    ++warnings;
  }
  EXPECT_EQ(warnings, 1u) << text;
  EXPECT_NE(text.find("Forgejo returned HTTP 500"), std::string::npos) << text;
  EXPECT_NE(text.find("dispatcher: Forgejo answers permission checks again"), std::string::npos) << text;
  const std::string metrics = d->metrics().render();
  EXPECT_NE(metrics.find("kolta_dispatcher_permission_checks_total{result=\"unchecked\"} 5"), std::string::npos)
      << metrics;
  EXPECT_NE(metrics.find("kolta_dispatcher_permission_checks_total{result=\"allowed\"} 2"), std::string::npos)
      << metrics;
}

// A 401 to a permission check or a comment means Forgejo refuses the dispatcher's own token:
// the gauge drops to 0 and each refusal is counted, the outage is logged once with what to do,
// and the next answer that is not a 401 ends it.
TEST_F(DispatcherTest, ARefusedDispatcherTokenShowsInTheGaugeAndIsLoggedOnce) {
  make({"slot-a"});
  const std::string route = "/api/v1/repos/[^/]+/[^/]+/collaborators/[^/]+/permission";
  const std::string refusal =
      R"({"message":"invalid username, password or token","url":"http://forgejo.test/api/swagger"})";
  Metrics& m = d->metrics();
  EXPECT_EQ(m.value("kolta_dispatcher_forgejo_auth_ok"), 1);
  LogCapture log;
  forgejo.on("GET", route, 401, refusal);
  for (int issue : {1, 2}) EXPECT_FALSE(d->handleEvent(comment("o/r", issue, "/claude a"), nullptr)) << issue;
  EXPECT_EQ(m.value("kolta_dispatcher_forgejo_auth_ok"), 0);
  EXPECT_EQ(m.value("kolta_dispatcher_forgejo_auth_failures_total"), 2);
  forgejo.on("GET", route, 200, R"({"permission":"write"})");
  EXPECT_TRUE(d->handleEvent(comment("o/r", 3, "/claude a")));
  EXPECT_EQ(m.value("kolta_dispatcher_forgejo_auth_ok"), 1);

  // A comment refused the same way starts a second outage.
  forgejo.on("POST", "/api/v1/repos/o/r/issues/[0-9]+/comments", 401, refusal);
  HttpCommenter poster(ForgejoAccess{forgejo.baseUrl(), "dispatcher-token", std::make_shared<net::HttpClient>(5000)},
                       &m, &forgejoAuth());
  EXPECT_TRUE(poster.postComment("o/r", 3, "hello"));
  EXPECT_EQ(m.value("kolta_dispatcher_forgejo_auth_ok"), 0);
  EXPECT_EQ(m.value("kolta_dispatcher_forgejo_auth_failures_total"), 3);

  const std::string text = log.text();
  const std::string advice = "dispatcher: error: Forgejo refused the dispatcher's own token (HTTP 401): ";
  const size_t first = text.find(advice);
  const size_t back = text.find("dispatcher: Forgejo takes the dispatcher's token again");
  const size_t second = text.rfind(advice);
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_NE(text.find("set it as FORGEJO_TOKEN in the dispatcher's environment file"), std::string::npos) << text;
  EXPECT_LT(first, back) << text;
  EXPECT_LT(back, second) << "logged once per outage, and again for the second\n" << text;
  EXPECT_EQ(text.find(advice, first + 1), second) << text;
}

TEST_F(DispatcherTest, OtherEventKindsOnlyLog) {
  make({"slot-a"});
  WakeupEvent run;
  run.event = "action_run";
  run.repo = "o/r";
  run.branch = "main";
  run.status = "failure";
  WakeupEvent odd;
  odd.event = "Issue_Comment";
  LogCapture log;
  d->handleEvent(run);
  d->handleEvent(odd);
  std::string text = log.text();
  EXPECT_NE(text.find("dispatcher: action_run event repo=o/r branch=main status=failure (no action)"),
            std::string::npos);
  EXPECT_NE(text.find("dispatcher: ignoring event type \"Issue_Comment\""), std::string::npos);
  EXPECT_TRUE(slot["slot-a"]->received().empty());
}

// Values from outside are escaped in the log: a status, branch, user or room carrying a line
// break stays inside its own line and cannot pass for a line of the dispatcher's.
TEST_F(DispatcherTest, OutsideValuesCannotForgeALogLine) {
  make({"slot-a"});
  d->setOwnMatrixServer("hs.test");
  const std::string forged = "failure\r\n1999/12/31 23:59:59 dispatcher: slot slot-a marked free";
  auto kind = [](const std::string& k, const std::string& repo) {
    WakeupEvent e;
    e.event = k;
    e.repo = repo;
    e.issue = 7;
    return e;
  };
  WakeupEvent run = kind("action_run", "o/r");
  run.status = forged;
  run.branch = "main\n1999/12/31 23:59:59 dispatcher: x";
  WakeupEvent closed = kind("pull_request_closed", "o/r");
  closed.status = forged;
  WakeupEvent chat = kind("matrix_message", "");
  chat.user = "@eve\n1999/12/31 23:59:59 dispatcher: x:evil.test";
  chat.matrixRoomId = "!r\n1999/12/31 23:59:59 dispatcher: x";
  WakeupEvent odd = kind("push\n1999/12/31 23:59:59 dispatcher: x", "o/r");
  WakeupEvent refused = comment("o/r", 7, "/claude go", "mallory\n1999/12/31 23:59:59 dispatcher: x");
  const WakeupEvent events[] = {run, closed, chat, odd, refused};

  LogCapture log;
  for (const WakeupEvent& e : events) d->handleEvent(e);
  const std::string text = log.text();
  std::vector<std::string> lines;
  for (size_t at = 0, nl; at < text.size(); at = nl + 1) {
    nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(at, nl - at));
  }
  // One line per event (the closed pull request adds its no-busy-slot line), each the
  // dispatcher's own.
  EXPECT_EQ(lines.size(), std::size(events) + 1) << text;
  for (const std::string& line : lines) {
    EXPECT_NE(line.rfind("1999/12/31", 0), 0u) << line;
    EXPECT_EQ(line.substr(20, 12), "dispatcher: ") << line;  // after "YYYY/MM/DD HH:MM:SS "
    EXPECT_EQ(line.find('\r'), std::string::npos) << line;
  }
  EXPECT_NE(text.find("dispatcher: action_run event repo=o/r branch=main\\n1999/12/31 23:59:59 dispatcher: x "
                      "status=failure\\r\\n1999/12/31 23:59:59 dispatcher: slot slot-a marked free (no action)"),
            std::string::npos)
      << text;
  EXPECT_EQ(state("slot-a").status, SlotStatus::kFree);
  EXPECT_TRUE(slot["slot-a"]->rawReceived().empty());
}

// A post that goes out but gets no answer in time counts as delivered: the slot is busy with
// the work ("delivery unconfirmed"), never given to another slot, and sent again to the same
// slot (with the same handout id, which the slot drops as a repeat) until it answers.
TEST_F(DispatcherTest, AnUnansweredPostIsSentAgainToItsSlotUntilItAnswers) {
  testing::TempDir dir;
  make({"slot-a", "slot-b"}, dir.file("state.json"));
  slot["slot-a"]->unanswered = true;
  LogCapture log;
  ASSERT_TRUE(d->handleEvent(comment("o/r", 42, "/claude fix it")));
  EXPECT_EQ(slot["slot-a"]->rawReceived().size(), 1u);
  EXPECT_TRUE(slot["slot-b"]->rawReceived().empty());
  SlotState a = state("slot-a");
  EXPECT_EQ(a.status, SlotStatus::kBusy);
  EXPECT_EQ(a.assignedIssue, 42);
  EXPECT_TRUE(a.deliveryUnconfirmed);
  EXPECT_NE(log.text().find("dispatcher: slot slot-a: delivery unconfirmed (POST " + slot["slot-a"]->url +
                            "/wakeup: no answer in time): sent again until it answers"),
            std::string::npos)
      << log.text();
  EXPECT_EQ(d->decisions().recent().at(0).reason, "a free slot answered as its name; delivery unconfirmed");
  auto saved = parseStateFile(testing::readFile(dir.file("state.json")));
  ASSERT_TRUE(saved.ok());
  EXPECT_TRUE(saved.value.slots["slot-a"].deliveryUnconfirmed);

  // Set aside meanwhile: a drain sends nothing before the back-off is over, then the same
  // handout again until the slot answers.
  d->drain();
  EXPECT_EQ(slot["slot-a"]->rawReceived().size(), 1u);
  advance(std::chrono::seconds(3));
  d->drain();
  ASSERT_EQ(slot["slot-a"]->rawReceived().size(), 2u);
  EXPECT_TRUE(state("slot-a").deliveryUnconfirmed);
  slot["slot-a"]->unanswered = false;
  advance(std::chrono::seconds(5));
  d->drain();
  auto posts = slot["slot-a"]->received();
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_TRUE(posts[0]["handout"].is_string());
  EXPECT_EQ(posts[2]["handout"], posts[0]["handout"]);
  EXPECT_EQ(posts[2]["intent"], "fix it");
  EXPECT_FALSE(state("slot-a").deliveryUnconfirmed);
  EXPECT_TRUE(slot["slot-b"]->rawReceived().empty());
  saved = parseStateFile(testing::readFile(dir.file("state.json")));
  ASSERT_TRUE(saved.ok());
  EXPECT_FALSE(saved.value.slots["slot-a"].deliveryUnconfirmed);
  EXPECT_EQ(saved.value.slots["slot-a"].assignedIssue, 42);
}

// Slot calls run without the dispatcher's lock: while one slot's probe hangs, commands for
// other work are routed to other slots and agents' reports are answered.
TEST_F(DispatcherTest, ASlotThatHangsStallsNoOtherRouting) {
  make({"slot-a", "slot-b", "slot-c"});
  std::promise<void> hung;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  slot["slot-a"]->onProbe = [&hung, released] {
    hung.set_value();
    released.wait();
  };
  std::thread first([&] { d->handleEvent(comment("o/r", 1, "/claude one")); });
  hung.get_future().wait();
  auto others = std::async(std::launch::async, [&] {
    bool ok = d->handleEvent(comment("o/r", 2, "/claude two"));
    ok = ok &&
         d->handleSlotReport(SlotReport{SlotReport::Kind::kOpenedPr, "slot-c", 9}) == Dispatcher::ReportResult::kDone;
    return ok && d->handleEvent(comment("o/r", 3, "/claude three"));
  });
  const bool answered = others.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  release.set_value();
  first.join();
  ASSERT_TRUE(answered);
  EXPECT_TRUE(others.get());
  EXPECT_EQ(state("slot-a").assignedIssue, 1);
  std::set<int64_t> issues{state("slot-b").assignedIssue, state("slot-c").assignedIssue};
  EXPECT_EQ(issues, (std::set<int64_t>{2, 3}));
  EXPECT_EQ(state("slot-c").openedPr, 9);
}

// A slot that fails is set aside: the next commands go to the other free slots without
// asking it, least recently assigned first, until its time is over.
TEST_F(DispatcherTest, AFailedSlotIsSetAsideAndFreeSlotsTakeTurns) {
  make({"slot-a", "slot-b", "slot-c"});
  slot["slot-a"]->probeError = errorf("healthz unreachable: connection refused");
  ASSERT_TRUE(d->handleEvent(comment("o/r", 1, "/claude one")));
  EXPECT_EQ(state("slot-b").assignedIssue, 1);
  ASSERT_EQ(d->handleSlotReport(SlotReport{SlotReport::Kind::kFree, "slot-b", 0}), Dispatcher::ReportResult::kDone);
  ASSERT_TRUE(d->waitBackground(std::chrono::seconds(10)));
  ASSERT_TRUE(d->handleEvent(comment("o/r", 2, "/claude two")));
  EXPECT_EQ(state("slot-c").assignedIssue, 2);  // c was never assigned, b was just now
  ASSERT_TRUE(d->handleEvent(comment("o/r", 3, "/claude three")));
  EXPECT_EQ(state("slot-b").assignedIssue, 3);
  EXPECT_EQ(slot["slot-a"]->probes(), 1);  // set aside all along
  EXPECT_TRUE(d->view()->slots[0].unreachable);

  slot["slot-a"]->probeError = Error();
  advance(std::chrono::seconds(3));
  ASSERT_TRUE(d->handleEvent(comment("o/r", 4, "/claude four")));
  EXPECT_EQ(state("slot-a").assignedIssue, 4);
  EXPECT_FALSE(state("slot-a").unreachable);
}

}  // namespace
}  // namespace kolta
