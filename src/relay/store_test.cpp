/*
 * Exercises the relay's store through its public methods on a real SQLite file in a temporary
 * directory. A test registers targets, accepts events and then drains a target, which repeats next
 * and finish until nothing is left, so the bodies compared are what a receiver would get, in
 * order. Time is passed in as an offset from one fixed instant, so limits are checked to the
 * millisecond without waiting. Steps within a test build on each other, because rows, seen ids and
 * registrations stay in the store between calls.
 */
#include "relay/store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "support/kolta_runner.h"

namespace kolta::relay {
namespace {

constexpr int64_t kT0 = 1800000000000;  // an instant in 2027

// Only the issue and the delivery id vary, so the same pair gives the same event and a test can
// rebuild the body it expects.
RelayEvent comment(int64_t issue, const std::string& delivery) {
  return {.event = "issue_comment",
          .repo = "team/app",
          .issue = issue,
          .title = "t",
          .user = "alice",
          .comment = "/claude go",
          .delivery = delivery};
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }
  void reopen() {
    // The old store goes first, so its connection is closed before the same file is opened again
    // and what the new one knows comes from disk.
    store.reset();
    auto s = Store::open(dir.file("relay.db"));
    ASSERT_TRUE(s.ok()) << s.err.message();
    store = std::move(s.value);
  }
  // The ids of the target's events, in the order it would get them, each taken as delivered.
  std::vector<std::string> drain(const std::string& url, int64_t now = kT0) {
    // Draining uses the events up: a second drain of the same target gives nothing new. The target
    // needs a registration that is live at now, or the list is empty.
    std::vector<std::string> bodies;
    for (;;) {
      auto next = store->next(url, now);
      EXPECT_TRUE(next.ok());
      if (!next.ok() || !next.value) return bodies;
      bodies.push_back(next.value->body);
      // An Error tests true when it holds a failure, so false here means success. The row must go
      // before the next round, since next returns the oldest undelivered event.
      EXPECT_FALSE(store->finish(url, next.value->id, true));
    }
  }
  static std::string body(int64_t issue, const std::string& delivery) {
    return relayEventJson(comment(issue, delivery));
  }

  // Declared before store, so it is destroyed after it: the database is closed while the directory
  // object still exists.
  testing::TempDir dir;
  std::unique_ptr<Store> store;
};

TEST_F(StoreTest, QueuesAnEventForEveryMatchingTargetInOrder) {
  ASSERT_TRUE(store->add({"team/app", 0, "", "http://d/wakeup"}, kT0).ok());
  // Issue 0 above stands for the whole repository, 42 for that issue alone. The different case
  // must still match events of team/app.
  ASSERT_TRUE(store->add({"Team/App", 42, "", "http://s1/wakeup"}, kT0).ok());
  ASSERT_TRUE(store->add({"team/app", 43, "", "http://s2/wakeup"}, kT0).ok());
  auto a = store->accept(comment(42, "a"), "comment:1:created", kT0);
  auto b = store->accept(comment(43, "b"), "comment:2:created", kT0);
  auto c = store->accept(comment(42, "c"), "comment:3:created", kT0);
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  EXPECT_EQ(a.value.targets, (std::vector<std::string>{"http://d/wakeup", "http://s1/wakeup"}));
  EXPECT_EQ(drain("http://d/wakeup"), (std::vector<std::string>{body(42, "a"), body(43, "b"), body(42, "c")}));
  EXPECT_EQ(drain("http://s1/wakeup"), (std::vector<std::string>{body(42, "a"), body(42, "c")}));
  EXPECT_EQ(drain("http://s2/wakeup"), (std::vector<std::string>{body(43, "b")}));
}

TEST_F(StoreTest, ARepeatedDeliveryOrAReplayUnderANewIdIsOneEvent) {
  ASSERT_TRUE(store->add({"team/app", 0, "", "http://d/wakeup"}, kT0).ok());
  const struct {
    const char* delivery;
    const char* replayKey;
    bool duplicate;
  } steps[] = {
      {"a", "comment:1:created", false}, {"a", "comment:1:created", true},  // Forgejo sent it twice
      {"b", "comment:1:created", true},                                     // the web UI's replay: a new id
      {"c", "comment:1:edited", false},  // another action on the comment is another event
      {"a", "comment:9:created", true},  // an id already seen
  };
  // The order of the steps matters, as each is judged against the ids the earlier ones left. The
  // last has a new replay key but a known delivery id: either one is enough to make a duplicate.
  for (const auto& s : steps) {
    auto r = store->accept(comment(42, s.delivery), s.replayKey, kT0);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value.duplicate, s.duplicate) << s.delivery << " " << s.replayKey;
  }
  EXPECT_EQ(drain("http://d/wakeup").size(), 2u);
  // Ids are forgotten after a week, not before.
  ASSERT_TRUE(store->sweep(kT0 + kSeenLifeMs - 1).ok());
  // The empty replay key leaves the decision to the delivery id alone.
  EXPECT_TRUE(store->accept(comment(42, "a"), "", kT0 + kSeenLifeMs - 1).value.duplicate);
  ASSERT_TRUE(store->sweep(kT0 + kSeenLifeMs + 1).ok());
  // The duplicate seen two milliseconds earlier did not renew the id: its week still counts from
  // kT0.
  EXPECT_FALSE(store->accept(comment(42, "a"), "", kT0 + kSeenLifeMs + 1).value.duplicate);
}

TEST_F(StoreTest, WebhooksArrivingTogetherAreEachStoredOnce) {
  ASSERT_TRUE(store->add({"team/app", 0, "", "http://d/wakeup"}, kT0).ok());
  // Eight senders at once, every delivery id sent by two of them.
  std::atomic<int> accepted{0};
  std::atomic<int> duplicates{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 8; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        // t / 2 pairs the threads: 6 and 7 both send "3-0" to "3-24". That makes 4 prefixes times
        // 25, or 100 ids in 200 calls, so 100 are accepted and 100 are duplicates whichever thread
        // comes first.
        const std::string id = std::to_string(t / 2) + "-" + std::to_string(i);
        auto r = store->accept(comment(i + 1, id), "", kT0);
        ASSERT_TRUE(r.ok()) << r.err.message();
        (r.value.duplicate ? duplicates : accepted)++;
      }
    });
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(accepted, 100);
  EXPECT_EQ(duplicates, 100);
  std::vector<std::string> got = drain("http://d/wakeup");
  EXPECT_EQ(got.size(), 100u);
  // Each body carries its delivery id, so 100 different bodies show that no event was queued twice
  // in place of a lost one.
  std::set<std::string> distinct(got.begin(), got.end());
  EXPECT_EQ(distinct.size(), 100u);
}

TEST_F(StoreTest, KeepsWhatMatchedNobodyForARegistrationThatAppears) {
  ASSERT_TRUE(store->accept(comment(42, "a"), "", kT0).ok());
  ASSERT_TRUE(store->accept(comment(43, "b"), "", kT0).ok());
  auto s1 = store->add({"team/app", 42, "", "http://s1/wakeup"}, kT0 + 1000);
  ASSERT_TRUE(s1.ok());
  EXPECT_TRUE(s1.value.created);
  EXPECT_EQ(s1.value.queued, 1u);
  auto d = store->add({"team/app", 0, "", "http://d/wakeup"}, kT0 + 2000);
  ASSERT_TRUE(d.ok());
  // The slot holds 42: the dispatcher is given only what no live target holds.
  EXPECT_EQ(d.value.queued, 1u);
  EXPECT_EQ(drain("http://d/wakeup"), (std::vector<std::string>{body(43, "b")}));
  EXPECT_EQ(drain("http://s1/wakeup"), (std::vector<std::string>{body(42, "a")}));
  // A refresh is not a new registration; what was taken is never given again.
  auto again = store->add({"team/app", 0, "", "http://d/wakeup"}, kT0 + 3000);
  EXPECT_FALSE(again.value.created);
  ASSERT_TRUE(store->remove({"team/app", 0, "", "http://d/wakeup"}).value);
  // Both kept events have been taken by now, 42 by s1 and 43 by d, so even a newly created
  // registration is given nothing.
  EXPECT_EQ(store->add({"team/app", 0, "", "http://d/wakeup"}, kT0 + 4000).value.queued, 0u);
  // Past a day nothing is kept for a newcomer.
  ASSERT_TRUE(store->remove({"team/app", 0, "", "http://d/wakeup"}).value);
  ASSERT_TRUE(store->accept(comment(44, "c"), "", kT0).ok());
  EXPECT_TRUE(store->accept(comment(45, "e"), "", kT0 + kEventLifeMs).value.targets.empty());
  // No sweep runs in this test, so add itself must apply the age limit: event 44 is a day and 1 ms
  // old and is left out, while event 45 is 1 ms old and is given.
  EXPECT_EQ(store->add({"team/app", 44, "", "http://s3/wakeup"}, kT0 + kEventLifeMs + 1).value.queued, 0u);
  EXPECT_EQ(store->add({"team/app", 45, "", "http://s4/wakeup"}, kT0 + kEventLifeMs + 1).value.queued, 1u);
}

TEST_F(StoreTest, AWithdrawnTargetKeepsItsEventsUntilItComesBack) {
  const Registration slot{"team/app", 42, "", "http://s1/wakeup"};
  ASSERT_TRUE(store->add(slot, kT0).ok());
  ASSERT_TRUE(store->accept(comment(42, "a"), "", kT0).ok());
  ASSERT_TRUE(store->remove(slot).value);
  EXPECT_FALSE(store->remove(slot).value);
  // The row for "a" is still there, but next gives nothing without a live registration.
  EXPECT_FALSE(store->next(slot.url, kT0).value.has_value());
  ASSERT_TRUE(store->accept(comment(42, "b"), "", kT0).ok());  // matches nobody now
  ASSERT_TRUE(store->add(slot, kT0 + 1000).ok());
  // "a" waited in the outbox and "b" among the kept events. Coming back joins them in order of
  // arrival, and "a" is not queued a second time.
  EXPECT_EQ(drain(slot.url), (std::vector<std::string>{body(42, "a"), body(42, "b")}));
}

TEST_F(StoreTest, OutboxAndRegistrationsSurviveAReopen) {
  ASSERT_TRUE(store->add({"team/app", 0, "", "http://d/wakeup"}, kT0).ok());
  ASSERT_TRUE(store->accept(comment(42, "a"), "", kT0).ok());
  ASSERT_TRUE(store->accept(comment(43, "b"), "", kT0).ok());
  auto first = store->next("http://d/wakeup", kT0);
  ASSERT_TRUE(first.ok() && first.value);
  // Finished before the reopen, so the removal of the row has to survive as well as the row of
  // "b".
  ASSERT_FALSE(store->finish("http://d/wakeup", first.value->id, true));
  reopen();
  EXPECT_EQ(drain("http://d/wakeup"), (std::vector<std::string>{body(43, "b")}));
  EXPECT_TRUE(store->accept(comment(42, "a"), "", kT0).value.duplicate);
  auto regs = store->registrations();
  ASSERT_TRUE(regs.ok());
  ASSERT_EQ(regs.value.size(), 1u);
  EXPECT_EQ(regs.value[0].registeredAt, kT0);
}

TEST_F(StoreTest, SweepExpiresRegistrationsAndDropsDayOldEvents) {
  ASSERT_TRUE(store->add({"team/app", 0, "", "http://d/wakeup"}, kT0).ok());
  ASSERT_TRUE(store->add({"team/app", 42, "", "http://s1/wakeup"}, kT0).ok());
  ASSERT_TRUE(store->accept(comment(42, "a"), "", kT0).ok());
  // The refresh moves the end of s1 from hour 36 to hour 56, while d still ends at hour 36.
  ASSERT_TRUE(store->add({"team/app", 42, "", "http://s1/wakeup"}, kT0 + 20 * kHourMs).ok());  // refreshed
  ASSERT_TRUE(store->accept(comment(43, "b"), "", kT0 + 20 * kHourMs).ok());

  // At 24 hours and 1 ms "a" is too old, but "b" is only 4 hours old and both registrations are
  // within their 36 hours.
  auto swept = store->sweep(kT0 + kEventLifeMs + 1);
  ASSERT_TRUE(swept.ok());
  EXPECT_TRUE(swept.value.expired.empty());
  // One event queued for two targets is dropped once per target, under the same event id.
  EXPECT_EQ(swept.value.dropped,
            (std::vector<std::pair<std::string, int64_t>>{{"http://d/wakeup", 1}, {"http://s1/wakeup", 1}}));
  // Now d is 1 ms past its life, s1 was refreshed 16 hours ago, and "b", queued for d alone, is 16
  // hours old and stays.
  swept = store->sweep(kT0 + kRegistrationLifeMs + 1);
  ASSERT_TRUE(swept.ok());
  ASSERT_EQ(swept.value.expired.size(), 1u);
  EXPECT_EQ(swept.value.expired[0].registration.url, "http://d/wakeup");
  // An expired registration gets nothing more, but its undelivered events stay their day.
  EXPECT_FALSE(store->next("http://d/wakeup", kT0 + kRegistrationLifeMs + 1).value.has_value());
  auto backlog = store->backlog();
  ASSERT_TRUE(backlog.ok());
  ASSERT_EQ(backlog.value.size(), 1u);
  EXPECT_EQ(backlog.value[0].url, "http://d/wakeup");
  EXPECT_EQ(backlog.value[0].events, 1);
  EXPECT_EQ(backlog.value[0].oldest, kT0 + 20 * kHourMs);
}

}  // namespace
}  // namespace kolta::relay
