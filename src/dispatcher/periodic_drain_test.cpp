#include "dispatcher/periodic_drain.h"

#include <thread>

#include "dispatcher/fixture_test.h"

namespace kolta {
namespace {

class DispatcherPeriodicDrain : public DispatcherTest {};

// Items whose drains failed while the listeners were down go out, one after another, once
// they answer again, without any other event.
TEST_F(DispatcherPeriodicDrain, HandsOutQueuedWorkOnceListenersAnswer) {
  make({"slot-a", "slot-b"});
  for (const char* name : {"slot-a", "slot-b"}) slot[name]->probeError = errorf("healthz returned 503");
  d->handleEvent(comment("o/r", 1, "/claude one"));
  d->handleEvent(comment("o/r", 2, "/claude two"));
  ASSERT_EQ(queued().size(), 2u);

  CancelSignal stop;
  std::thread loop([&] { runPeriodicDrain(*d, stop, std::chrono::milliseconds(50)); });
  for (const char* name : {"slot-a", "slot-b"}) {
    std::lock_guard<std::mutex> lock(slot[name]->mu);  // the loop probes meanwhile
    slot[name]->probeError = Error();
  }
  for (int i = 0; i < 400 && !queued().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  stop.cancel();
  loop.join();

  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(state("slot-a").assignedIssue, 1);
  EXPECT_EQ(state("slot-b").assignedIssue, 2);
  EXPECT_EQ(slot["slot-a"]->received().at(0)["intent"], "one");
}

}  // namespace
}  // namespace kolta
