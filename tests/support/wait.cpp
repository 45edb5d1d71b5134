/*
 * Polls a condition every 5 ms on the steady clock, testing it before the deadline so that even a
 * zero timeout gives one try.
 */
#include "support/wait.h"

#include <thread>

namespace kolta::testing {

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace kolta::testing
