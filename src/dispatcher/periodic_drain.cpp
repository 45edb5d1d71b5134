#include "dispatcher/periodic_drain.h"

namespace kolta {
namespace {

size_t queueLength(Dispatcher& d) {
  std::lock_guard<std::mutex> lock(d.mu);
  return d.queue.size();
}

}  // namespace

void runPeriodicDrain(Dispatcher& d, const CancelSignal& stop, std::chrono::milliseconds interval) {
  while (!stop.waitFor(interval)) {
    // A drain hands out at most one item; the next is tried only if that one went out, so a
    // round ends at the first slot that does not take its item.
    for (size_t before = queueLength(d); before > 0 && !stop.cancelled();) {
      d.tryDrainQueue();
      size_t after = queueLength(d);
      if (after >= before) break;
      before = after;
    }
  }
}

}  // namespace kolta
