#include "relay/delivery.h"

#include <system_error>
#include <vector>

#include "base/log.h"
#include "base/strings.h"
#include "net/url.h"

namespace kolta::relay {

Verdict verdictFor(int status) {
  if (status >= 200 && status < 300) return Verdict::kDelivered;
  // 401 and 403 while a key is being rotated on one side and not yet on the other.
  if (status >= 500 || status == 401 || status == 403 || status == 408 || status == 429) return Verdict::kRetry;
  return Verdict::kDrop;
}

std::chrono::milliseconds backoff(int failures, std::chrono::milliseconds ceiling, std::optional<long> retryAfter) {
  if (retryAfter) return std::chrono::milliseconds(std::min<long>(*retryAfter, 3600) * 1000);
  std::chrono::milliseconds d(1000);
  for (int i = 1; i < failures && d < ceiling; ++i) d *= 2;
  return std::min(d, ceiling);
}

std::optional<long> retryAfterSeconds(const std::string& value) {
  std::optional<int64_t> n = parseInt(trimSpace(value));
  if (!n || *n < 0) return std::nullopt;
  return static_cast<long>(std::min<int64_t>(*n, 86400));
}

Deliverer::Deliverer(std::shared_ptr<Store> store, DeliveryOptions options)
    : store_(std::move(store)), options_(std::move(options)), client_(options_.timeoutMs) {}

Deliverer::~Deliverer() { stop(); }

void Deliverer::wake(const std::string& url) {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopping_) return;
  Worker& w = workers_[url];
  if (w.running) {
    w.woken = true;
    return;
  }
  // A worker that ended has left its thread to be joined; it is past its last lock.
  if (w.thread.joinable()) w.thread.join();
  try {
    w.thread = std::thread([this, url] { run(url); });
    w.running = true;
    w.woken = false;
  } catch (const std::system_error&) {
    // The next wake or the periodic look tries again.
    if (options_.log) options_.log("no thread could be started to deliver to " + outside(url));
  }
}

void Deliverer::stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    for (auto& [url, w] : workers_) {
      if (w.thread.joinable()) threads.push_back(std::move(w.thread));
    }
  }
  cv_.notify_all();
  for (std::thread& t : threads) t.join();
}

std::string Deliverer::lastResult(const std::string& url) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = workers_.find(url);
  return it == workers_.end() ? "" : it->second.lastResult;
}

bool Deliverer::pause(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lock(mu_);
  return !cv_.wait_for(lock, d, [this] { return stopping_; });
}

void Deliverer::run(const std::string& url) {
  auto count = [this](const char* result) {
    if (options_.metrics) options_.metrics->add("kolta_relay_deliveries_total", {{"result", result}});
  };
  auto log = [this](const std::string& line) {
    if (options_.log) options_.log(line);
  };
  MetricHistogram seconds;
  if (options_.metrics) seconds = options_.metrics->histogramSample("kolta_relay_delivery_seconds");
  net::Headers headers = {{"Content-Type", "application/json"}};
  if (!options_.key.empty()) headers.push_back({"Authorization", "Bearer " + options_.key});
  const std::string shown = outside(net::redactedUrl(url)).text();
  int failures = 0;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) break;
    }
    Result<std::optional<Store::Pending>> next = store_->next(url, options_.now());
    if (!next.ok()) {
      log("reading the outbox of " + shown + ": " + outside(next.err.message()));
      if (!pause(backoff(++failures, options_.maxBackoff, std::nullopt))) break;
      continue;
    }
    if (!next.value) {
      std::lock_guard<std::mutex> lock(mu_);
      Worker& w = workers_[url];
      if (w.woken && !stopping_) {
        w.woken = false;
        continue;
      }
      w.running = false;
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      workers_[url].woken = false;
    }
    const Store::Pending& event = *next.value;
    auto sent = client_.post(url, event.body, headers);
    std::string result;
    Verdict verdict;
    std::optional<long> retryAfter;
    if (!sent.ok()) {
      verdict = Verdict::kRetry;
      result = sent.err.is(Error::kTimeout) ? "timed out" : "unreachable: " + sent.err.message();
    } else {
      verdict = verdictFor(sent.value.status);
      result = std::to_string(sent.value.status);
      retryAfter = retryAfterSeconds(sent.value.header("Retry-After"));
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      workers_[url].lastResult = result;
    }
    if (verdict == Verdict::kRetry) {
      count("retried");
      std::chrono::milliseconds wait = backoff(++failures, options_.maxBackoff, retryAfter);
      // The first failure of a run is told; the rest until it ends are counted only.
      if (failures == 1) {
        log("delivery to " + shown + " failed (" + outside(result) + "): tried again with back-off");
      }
      if (!pause(wait)) break;
      continue;
    }
    if (failures > 0) log("delivery to " + shown + " works again after " + std::to_string(failures) + " failures");
    failures = 0;
    if (verdict == Verdict::kDrop) {
      count("dropped");
      log("delivery to " + shown + " refused with HTTP " + result + ": event " + std::to_string(event.id) + " dropped");
    } else {
      count("delivered");
      if (options_.metrics) seconds.observe(static_cast<double>(options_.now() - event.receivedAt) / 1000.0);
    }
    if (Error err = store_->finish(url, event.id, verdict == Verdict::kDelivered)) {
      // Sent again later: receivers take a repeated delivery id as done.
      log("recording a delivery to " + shown + ": " + outside(err.message()));
      if (!pause(backoff(1, options_.maxBackoff, std::nullopt))) break;
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  workers_[url].running = false;
}

}  // namespace kolta::relay
