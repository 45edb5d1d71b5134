// Waiting for something a test cannot be told about directly (a file written, a request
// made, a process state): polled every few milliseconds, never a fixed sleep.
#pragma once

#include <chrono>
#include <functional>

namespace kolta::testing {

// Polls `done` until it holds (true) or `timeout` passes (false).
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

}  // namespace kolta::testing
