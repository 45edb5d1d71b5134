// A cancellation signal shared between an owner and the tasks it starts: cancel() once,
// tasks poll cancelled() or sleep with waitFor(), which wakes early on cancellation.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kolta {

class CancelSignal {
 public:
  void cancel() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      cancelled_ = true;
    }
    cv_.notify_all();
  }
  bool cancelled() const {
    std::lock_guard<std::mutex> lock(mu_);
    return cancelled_;
  }
  // Sleeps up to d; returns true when cancelled (at once or during the wait).
  template <class Rep, class Period>
  bool waitFor(std::chrono::duration<Rep, Period> d) const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, d, [this] { return cancelled_; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool cancelled_ = false;
};

}  // namespace kolta
