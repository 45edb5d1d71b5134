#include "dispatcher/delivery_ids.h"

#include <future>
#include <thread>

#include "dispatcher/fixture_test.h"

namespace kolta {
namespace {

// An accepted id is known across a restart; a refused one (answered 503) leaves none, so its
// re-send is acted on; a repeat that arrives while the first is in flight waits for its
// outcome.
TEST(DeliveryIds, AcceptedIdsAreKeptRefusedOnesLeaveNone) {
  testing::TempDir dir;
  const std::string path = dir.file("state.json.ids");
  {
    DeliveryIds ids(path);
    ASSERT_FALSE(ids.load());
    EXPECT_FALSE(ids.begin("a"));
    EXPECT_TRUE(ids.finish("a", true));
    EXPECT_FALSE(ids.begin("b"));
    EXPECT_TRUE(ids.finish("b", false));
    EXPECT_TRUE(ids.begin("a"));
    EXPECT_FALSE(ids.begin("b"));  // tried again, and this time in flight
    auto repeat = std::async(std::launch::async, [&] { return ids.begin("b"); });
    EXPECT_EQ(repeat.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    EXPECT_TRUE(ids.finish("b", true));
    EXPECT_TRUE(repeat.get());
  }
  DeliveryIds again(path);
  ASSERT_FALSE(again.load());
  EXPECT_EQ(again.size(), 2u);
  EXPECT_TRUE(again.begin("a"));
  EXPECT_TRUE(again.begin("b"));
}

TEST(DeliveryIds, OldIdsAreForgottenAndABadLineStopsTheStart) {
  testing::TempDir dir;
  const int64_t now = timeNowUtc().unixSeconds;
  const std::string old = "{\"id\":\"old\",\"at\":" + std::to_string(now - 8 * 24 * 3600) + "}\n";
  const std::string fresh = "{\"id\":\"fresh\",\"at\":" + std::to_string(now) + "}\n";
  dir.write("ids", old + fresh + "{\"id\":\"torn");
  DeliveryIds ids(dir.file("ids"));
  ASSERT_FALSE(ids.load());
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_FALSE(ids.begin("old"));
  EXPECT_TRUE(ids.begin("fresh"));
  EXPECT_EQ(testing::readFile(dir.file("ids")), fresh);  // rewritten without the torn line

  dir.write("bad", fresh + "not json\n" + fresh);
  DeliveryIds bad(dir.file("bad"));
  Error err = bad.load();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "ids " + dir.file("bad") +
                               ": line 2 cannot be read; to start without it, move it aside (mv " + dir.file("bad") +
                               " " + dir.file("bad") + ".bad)");
}

// A repeated event is answered as the first was and acted on once; with no state file the
// ids are kept in memory.
TEST_F(DispatcherTest, ARepeatedEventIsActedOnOnce) {
  testing::TempDir dir;
  make({"slot-a", "slot-b"}, dir.file("state.json"));
  WakeupEvent e = comment("o/r", 5, "/claude five");
  e.delivery = "d-1";
  ASSERT_TRUE(d->handleEvent(e));
  ASSERT_TRUE(d->handleEvent(e));
  EXPECT_EQ(slot["slot-a"]->rawReceived().size() + slot["slot-b"]->rawReceived().size(), 1u);
  EXPECT_EQ(commenter->comments().size(), 1u);
  EXPECT_EQ(jsonText(eventJson(e)).substr(jsonText(eventJson(e)).size() - 18), ",\"delivery\":\"d-1\"}");

  d.reset();
  slot.clear();
  make({"slot-a", "slot-b"}, dir.file("state.json"));
  ASSERT_FALSE(d->load());
  ASSERT_TRUE(d->handleEvent(e));  // after a restart too
  EXPECT_TRUE(slot["slot-a"]->rawReceived().empty());
  EXPECT_TRUE(slot["slot-b"]->rawReceived().empty());
}

}  // namespace
}  // namespace kolta
