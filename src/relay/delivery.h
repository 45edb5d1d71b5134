// Delivery: one worker per target URL posts the target's outbox in order, one event at a
// time, with the relay's service key as a Bearer header. 2xx is done; refused, timed out,
// 5xx, 401, 403, 408 and 429 are tried again after a back-off from 1 s doubling to a
// ceiling (Retry-After honoured); any other answer drops the event. One target's failures
// never hold up another's: each waits on its own thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "net/http_client.h"
#include "relay/store.h"
#include "service/metrics.h"

namespace kolta::relay {

// What one answer means for the event it carried.
enum class Verdict { kDelivered, kRetry, kDrop };
Verdict verdictFor(int status);

// The wait before the attempt after `failures` failed ones (1 s, 2 s, 4 s, ... at most
// ceiling), or Retry-After's seconds when the answer gave them (also at most an hour).
std::chrono::milliseconds backoff(int failures, std::chrono::milliseconds ceiling, std::optional<long> retryAfter);

// Retry-After as seconds to wait; nullopt when absent or not a number (a date is not honoured).
std::optional<long> retryAfterSeconds(const std::string& value);

struct DeliveryOptions {
  std::string key;  // the service key sent to targets; "" sends none
  std::chrono::milliseconds maxBackoff = std::chrono::minutes(5);
  long timeoutMs = 5000;
  std::function<void(const std::string&)> log;
  std::shared_ptr<Metrics> metrics;  // counts deliveries and times them
  // The clock for event ages and registration liveness (ms since the epoch).
  std::function<int64_t()> now;
};

class Deliverer {
 public:
  Deliverer(std::shared_ptr<Store> store, DeliveryOptions options);
  ~Deliverer();  // stop()
  Deliverer(const Deliverer&) = delete;
  Deliverer& operator=(const Deliverer&) = delete;

  // The target may have work: its worker starts, or looks again once it is free.
  void wake(const std::string& url);
  // Ends every worker: an attempt in flight is let finish (bounded by the time-out).
  void stop();
  // The outcome of the target's last attempt ("" before any): "200", "503", "refused: ...".
  std::string lastResult(const std::string& url) const;

 private:
  struct Worker {
    std::thread thread;
    bool running = false;
    bool woken = false;
    std::string lastResult;
  };
  void run(const std::string& url);
  // Waits d unless stopping; false when stopping.
  bool pause(std::chrono::milliseconds d);

  const std::shared_ptr<Store> store_;
  const DeliveryOptions options_;
  const net::HttpClient client_;
  mutable std::mutex mu_;  // guards workers_ and stopping_
  std::condition_variable cv_;
  std::map<std::string, Worker> workers_;
  bool stopping_ = false;
};

}  // namespace kolta::relay
