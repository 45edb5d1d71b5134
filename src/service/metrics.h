// A service's counters and gauges for a metrics scraper: families named kolta_... with
// their HELP text and type, samples told apart by labels, rendered in the Prometheus text
// exposition format for GET /metrics. One registry per service; every operation takes one
// short lock, so handlers on any thread may count. A hot path resolves its sample once
// (`sample`) and then counts with one atomic add.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "net/http_server.h"

namespace kolta {

// Label names and values of one sample, e.g. {{"route", "/wakeup"}, {"status", "200"}}.
using MetricLabels = std::vector<std::pair<std::string, std::string>>;
using MetricSamples = std::vector<std::pair<MetricLabels, double>>;

// One counter sample, resolved once (Metrics::sample): adding takes no lock and builds no
// string. Valid while its registry lives; a default-constructed one must be assigned before
// it counts.
class MetricSample {
 public:
  MetricSample() = default;
  explicit MetricSample(std::atomic<double>* value) : value_(value) {}
  void add(double delta = 1) const { value_->fetch_add(delta, std::memory_order_relaxed); }

 private:
  std::atomic<double>* value_ = nullptr;
};

// Prometheus' default buckets, in seconds: 5 ms to 10 s.
extern const std::vector<double> kDefaultBuckets;

// One histogram sample, resolved once (Metrics::histogramSample): observing takes no lock.
// Valid while its registry lives.
class MetricHistogram {
 public:
  struct Data {
    explicit Data(size_t bucketCount) : counts(bucketCount + 1) {}
    std::vector<std::atomic<uint64_t>> counts;  // per bucket, not cumulative; the last is +Inf
    std::atomic<double> sum{0};
  };
  MetricHistogram() = default;
  MetricHistogram(Data* data, const std::vector<double>* bounds) : data_(data), bounds_(bounds) {}
  void observe(double value) const;
  // Runs fn and observes the seconds it took, however it ends; gives what fn returns.
  template <typename Fn>
  auto time(Fn&& fn) const -> decltype(fn()) {
    struct Timed {
      const MetricHistogram& h;
      std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
      ~Timed() { h.observeSince(start); }
    } timed{*this};
    return fn();
  }
  // Observes the seconds from start until now.
  void observeSince(std::chrono::steady_clock::time_point start) const;

 private:
  Data* data_ = nullptr;
  const std::vector<double>* bounds_ = nullptr;
};

class Metrics {
 public:
  // Declares a family. Without label names its single sample starts at 0, so a scraper sees
  // the family before the first event; with them, samples appear as they are first counted.
  // A family declared again keeps its first declaration.
  void counter(const std::string& name, const std::string& help, std::vector<std::string> labelNames = {});
  void gauge(const std::string& name, const std::string& help, std::vector<std::string> labelNames = {});
  // A gauge whose samples are read from the owner's state at each render. The reader runs
  // without the registry's lock and must not wait long: /metrics answers from it.
  void gauge(const std::string& name, const std::string& help, std::function<MetricSamples()> read);

  // Declares a histogram with the given upper bounds (ascending; +Inf is added). Without
  // label names its single sample is there, all zero, from the start.
  void histogram(const std::string& name, const std::string& help, std::vector<std::string> labelNames = {},
                 std::vector<double> bounds = kDefaultBuckets);
  // A histogram's sample (created empty when new); the family must have been declared.
  MetricHistogram histogramSample(const std::string& name, const MetricLabels& labels = {});

  // Adds to a counter (an undeclared name becomes a counter without help text).
  void add(const std::string& name, const MetricLabels& labels = {}, double delta = 1);
  // The sample of a counter for counting on a hot path (created at 0 when new).
  MetricSample sample(const std::string& name, const MetricLabels& labels = {});
  // Sets a gauge's sample.
  void set(const std::string& name, const MetricLabels& labels, double value);
  // The current value of a sample; 0 when it does not exist.
  double value(const std::string& name, const MetricLabels& labels = {}) const;

  // The exposition text: families in name order, each with its HELP and TYPE lines and its
  // samples in label order.
  std::string render() const;

 private:
  struct Family {
    std::string help;
    std::string type;  // "counter" or "gauge"
    std::vector<std::string> labelNames;
    // rendered label set ("" or {a="b"}) -> value; a node never moves, so a MetricSample
    // may point into it
    std::map<std::string, std::atomic<double>> samples;
    std::function<MetricSamples()> read;                                       // for read gauges
    std::vector<double> bounds;                                                // for histograms
    std::map<std::string, std::unique_ptr<MetricHistogram::Data>> histograms;  // label set -> data
  };
  void declare(const std::string& name, const std::string& help, const char* type, std::vector<std::string> labelNames,
               std::function<MetricSamples()> read);
  std::atomic<double>& counterValue(const std::string& name, const MetricLabels& labels);

  mutable std::mutex mu_;  // guards families_; never held while a read gauge runs
  std::map<std::string, Family> families_;
};

// The media type of the exposition text.
extern const char* const kMetricsContentType;

// The running build's version: every /metrics answer ends with the family
// kolta_build_info{version="..."} 1 (main sets it before a service starts).
void setMetricsBuildVersion(std::string version);

// Answers GET with the registry's text and the build's version (405 for other methods).
void serveMetrics(const Metrics& metrics, const net::ServerRequest& req, net::ServerResponse& resp);

// Counts every answer the server gives in kolta_http_requests_total{route, status}: its
// handlers', the key check's and its own refusals alike. route is the registered path, or
// "other" for any path without a route and for refusals made before the path was read, so
// that a client's made-up paths never add samples.
void countAnswers(std::shared_ptr<Metrics> metrics, net::HttpServer& server);

}  // namespace kolta
