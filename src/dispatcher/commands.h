// The `dispatcher` command group: `run` builds and serves the dispatcher, `broadcast` asks a
// running one to message every slot. The pieces of `run` that tests call directly.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "dispatcher/dispatcher.h"

namespace kolta {

// "--slot name=URL" values, in order.
Result<std::vector<SlotConfig>> parseSlotFlags(const std::vector<std::string>& values);
// "--slot-token name=token" values applied to the named slots.
Error applySlotTokens(std::vector<SlotConfig>& slots, const std::vector<std::string>& values);

// Re-sends the relay registration every interval until cancelled, logging each outcome.
void relayRefreshLoop(const CancelSignal& cancel, std::chrono::milliseconds interval, const std::string& relayURL,
                      const std::string& wakeupURL, const std::function<Error()>& send);

}  // namespace kolta
