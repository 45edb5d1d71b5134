#include "dispatcher/commands.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace kolta {
namespace {

TEST(ParseSlotFlags, SplitsAtTheFirstEquals) {
  auto slots = parseSlotFlags({"slot-1=http://127.0.0.1:19999", "b=http://h/?x=y"});
  ASSERT_TRUE(slots.ok());
  ASSERT_EQ(slots.value.size(), 2u);
  EXPECT_EQ(slots.value[0].Name, "slot-1");
  EXPECT_EQ(slots.value[0].URL, "http://127.0.0.1:19999");
  EXPECT_EQ(slots.value[1].URL, "http://h/?x=y");
  for (const char* bad : {"slot-1", "=http://127.0.0.1:19999", "slot-1="}) {
    auto r = parseSlotFlags({bad});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.err.message(), std::string("invalid --slot \"") + bad + "\": expected name=URL");
  }
}

TEST(ApplySlotTokens, NamesOnlyTheSlotNeverTheToken) {
  std::vector<SlotConfig> slots = {{"a", "http://a", ""}, {"b", "http://b", ""}};
  ASSERT_FALSE(applySlotTokens(slots, {"a=t1", "b=t2", "a=t3"}));
  EXPECT_EQ(slots[0].Token, "t3");
  EXPECT_EQ(slots[1].Token, "t2");
  struct Case {
    const char* value;
    const char* message;
  } cases[] = {
      {"c=secret", "--slot-token \"c\": no --slot named \"c\""},
      {"secret", "invalid --slot-token \"\": expected name=token"},
      {"a=", "invalid --slot-token \"a\": expected name=token"},
      {"=secret", "invalid --slot-token \"\": expected name=token"},
  };
  for (const Case& c : cases) {
    Error err = applySlotTokens(slots, {c.value});
    ASSERT_TRUE(err) << c.value;
    EXPECT_EQ(err.message(), c.message);
  }
}

TEST(RelayRefreshLoop, ResendsEachIntervalUntilCancelled) {
  CancelSignal cancel;
  std::atomic<int> sent{0};
  ::testing::internal::CaptureStderr();
  std::thread t([&] {
    relayRefreshLoop(cancel, std::chrono::milliseconds(20), "https://relay", "http://h:1/wakeup", [&] {
      return ++sent == 2 ? errorf("relay returned HTTP 502: bad gateway") : Error();
    });
  });
  while (sent < 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  cancel.cancel();
  t.join();
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("dispatcher: relay registration refreshed relay=https://relay url=http://h:1/wakeup"),
            std::string::npos);
  EXPECT_NE(log.find("dispatcher: relay re-register failed: relay returned HTTP 502: bad gateway"), std::string::npos);
}

}  // namespace
}  // namespace kolta
