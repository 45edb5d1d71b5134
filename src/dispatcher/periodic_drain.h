// No work left waiting: a queue drain otherwise starts only at start-up and when a slot is
// freed, so an item whose drain failed (its slot's listener was down) could wait beside a
// free slot long after the listener came back. While the queue is not empty, drains are
// tried at a fixed interval until they stop handing out work.
#pragma once

#include <chrono>

#include "base/cancel.h"
#include "dispatcher/dispatcher.h"

namespace kolta {

// The default of `dispatcher run --drain-interval`, in seconds.
constexpr int kDefaultDrainIntervalSeconds = 30;

// Every interval until cancelled: while work is queued, drains one item after another for
// as long as each drain hands one out.
void runPeriodicDrain(Dispatcher& d, const CancelSignal& stop, std::chrono::milliseconds interval);

}  // namespace kolta
