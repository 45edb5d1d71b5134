#include "dispatcher/periodic_drain.h"

namespace kolta {

void runPeriodicDrain(Dispatcher& d, const CancelSignal& stop, std::chrono::milliseconds interval) {
  while (!stop.waitFor(interval)) {
    // A drain hands out at most one item; the next is tried only if that one went out, so a
    // round ends at the first slot that does not take its item.
    while (!stop.cancelled() && d.drain()) {
    }
  }
}

}  // namespace kolta
