/*
 * Keeps named counters, gauges and histograms in a registry and writes them out in the Prometheus
 * text format. One mutex guards the families and their sample tables, while the values are
 * atomics: a caller that updates often takes a handle once and then counts without the lock. Label
 * sets are turned into one canonical string, which serves both as the lookup key and as the text
 * printed after the metric's name. Gauges backed by a function are read at render time, outside
 * the lock. On top of this sit the metrics response and a per-route count of HTTP answers.
 */
#include "service/metrics.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace kolta {

const char* const kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// Upper bounds in seconds for timings, used when a histogram was not declared first. They must
// ascend, because observe finds the bucket by binary search.
const std::vector<double> kDefaultBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

namespace {

// A label value in the exposition format: backslash, double quote and line feed escaped.
std::string escapeLabelValue(const std::string& v) {
  // Works in a single pass, so a backslash added for one character is not escaped again.
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// HELP text: backslash and line feed escaped.
std::string escapeHelp(const std::string& v) {
  // A double quote stays as it is, since help text is not written between quotes.
  std::string out;
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// The label set as it is written after the name: "" or {a="x",b="y"}, names in byte order
// so that one set has one spelling whatever order the caller gave it in.
std::string labelKey(MetricLabels labels) {
  // The labels were taken by value, so sorting leaves the caller's list alone. For example
  // {b,y},{a,x} becomes {a="x",b="y"}, the same key as for the other order.
  if (labels.empty()) return "";
  std::sort(labels.begin(), labels.end());
  std::string out = "{";
  for (size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) out += ',';
    out += labels[i].first + "=\"" + escapeLabelValue(labels[i].second) + "\"";
  }
  return out + "}";
}

// Integers as integers; other values in the shortest form that reads back the same.
std::string formatValue(double v) {
  // NaN and the infinities are dealt with first because the format has its own spellings for them.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Below 1e15 a double holds whole numbers exactly, so printing without decimals loses nothing.
  // Larger ones take the shortest-form loop, which may use an exponent.
  if (v == std::floor(v) && std::fabs(v) < 1e15) {
    snprintf(buf, sizeof buf, "%.0f", v);
    return buf;
  }
  // Seventeen significant digits are enough to read any double back unchanged, so the loop ends
  // with an exact form at the latest there. 0.1 stops at one digit, 2.5 at two.
  for (int precision = 1; precision <= 17; ++precision) {
    snprintf(buf, sizeof buf, "%.*g", precision, v);
    if (std::strtod(buf, nullptr) == v) break;
  }
  return buf;
}

// A histogram bucket's label set: the sample's labels with le added.
std::string withLe(const std::string& key, const std::string& le) {
  std::string pair = "le=\"" + le + "\"";
  // The closing brace is cut off and put back after le: {route="/x"} with "0.5" becomes
  // {route="/x",le="0.5"}. An empty key gets braces of its own.
  return key.empty() ? "{" + pair + "}" : key.substr(0, key.size() - 1) + "," + pair + "}";
}

void atomicAdd(std::atomic<double>& a, double delta) {
  double old = a.load(std::memory_order_relaxed);
  // A failed exchange loads the current value into old, so the next try adds delta to what another
  // thread has just stored and no addition is lost.
  while (!a.compare_exchange_weak(old, old + delta, std::memory_order_relaxed)) {
  }
}

}  // namespace

void MetricHistogram::observeSince(std::chrono::steady_clock::time_point start) const {
  // The steady clock keeps the duration unaffected by changes to the system time; the result is in
  // seconds, with fractions.
  observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

void MetricHistogram::observe(double value) const {
  // Finds the first bound not below the value, so a bound belongs to its own bucket: with the
  // default bounds 0.05 goes to index 3 and 0.06 to index 4. A value above all bounds, such as 11,
  // lands at index 11, one past the last bound, which is the slot for +Inf.
  size_t i = std::lower_bound(bounds_->begin(), bounds_->end(), value) - bounds_->begin();
  data_->counts[i].fetch_add(1, std::memory_order_relaxed);
  atomicAdd(data_->sum, value);
}

void Metrics::histogram(const std::string& name, const std::string& help, std::vector<std::string> labelNames,
                        std::vector<double> bounds) {
  std::lock_guard<std::mutex> lock(mu_);
  auto [it, added] = families_.try_emplace(name);
  // The first declaration of a name stands; a later one changes neither its help nor its bounds,
  // which existing handles point to.
  if (!added) return;
  Family& f = it->second;
  f.help = help;
  f.type = "histogram";
  f.labelNames = std::move(labelNames);
  f.bounds = std::move(bounds);
  // Without labels the one possible sample is known now, so it is rendered with zeros before
  // anything is observed. Labelled samples appear when they are first asked for.
  if (f.labelNames.empty()) f.histograms[""] = std::make_unique<MetricHistogram::Data>(f.bounds.size());
}

// Finds or creates the sample and returns a handle that observes without the lock. The handle
// points into the registry, at the sample's data and the family's bounds, so it must not outlive
// either.
MetricHistogram Metrics::histogramSample(const std::string& name, const MetricLabels& labels) {
  const std::string key = labelKey(labels);
  std::lock_guard<std::mutex> lock(mu_);
  Family& f = families_[name];
  // An empty type marks a family that the lookup above has just created, because nobody declared
  // it; it gets the default buckets and no help text.
  if (f.type.empty()) {
    f.type = "histogram";
    f.bounds = kDefaultBuckets;
  }
  auto& data = f.histograms[key];
  if (!data) data = std::make_unique<MetricHistogram::Data>(f.bounds.size());
  return MetricHistogram(data.get(), &f.bounds);
}

// Shared by counters and both kinds of gauge. A name that already exists is left as it is,
// whatever its type.
void Metrics::declare(const std::string& name, const std::string& help, const char* type,
                      std::vector<std::string> labelNames, std::function<MetricSamples()> read) {
  std::lock_guard<std::mutex> lock(mu_);
  auto [it, added] = families_.try_emplace(name);
  if (!added) return;
  Family& f = it->second;
  f.help = help;
  f.type = type;
  f.labelNames = std::move(labelNames);
  f.read = std::move(read);
  // An unlabelled metric shows 0 from the start instead of being absent until its first change. A
  // gauge with a read function is left out, since its samples come from that function.
  if (f.labelNames.empty() && !f.read) f.samples[""] = 0;
}

void Metrics::counter(const std::string& name, const std::string& help, std::vector<std::string> labelNames) {
  declare(name, help, "counter", std::move(labelNames), nullptr);
}

void Metrics::gauge(const std::string& name, const std::string& help, std::vector<std::string> labelNames) {
  declare(name, help, "gauge", std::move(labelNames), nullptr);
}

void Metrics::gauge(const std::string& name, const std::string& help, std::function<MetricSamples()> read) {
  // No label names are given here: the function returns complete label sets with its values.
  declare(name, help, "gauge", {}, std::move(read));
}

// The returned reference is used after the lock is released, so a sample must stay where it is
// once created; nothing here removes one.
std::atomic<double>& Metrics::counterValue(const std::string& name, const MetricLabels& labels) {
  const std::string key = labelKey(labels);
  std::lock_guard<std::mutex> lock(mu_);
  Family& f = families_[name];
  if (f.type.empty()) f.type = "counter";
  return f.samples[key];
}

// Builds the key and takes the lock on each call; for a frequent count, sample gives a handle that
// skips both.
void Metrics::add(const std::string& name, const MetricLabels& labels, double delta) {
  counterValue(name, labels).fetch_add(delta, std::memory_order_relaxed);
}

MetricSample Metrics::sample(const std::string& name, const MetricLabels& labels) {
  return MetricSample(&counterValue(name, labels));
}

void Metrics::set(const std::string& name, const MetricLabels& labels, double value) {
  const std::string key = labelKey(labels);
  std::lock_guard<std::mutex> lock(mu_);
  Family& f = families_[name];
  if (f.type.empty()) f.type = "gauge";
  f.samples[key] = value;
}

// Returns 0 for an unknown name or label set and, unlike add and set, creates nothing.
double Metrics::value(const std::string& name, const MetricLabels& labels) const {
  std::function<MetricSamples()> read;
  const std::string key = labelKey(labels);
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = families_.find(name);
    if (it == families_.end()) return 0;
    if (!it->second.read) {
      auto s = it->second.samples.find(key);
      return s == it->second.samples.end() ? 0 : s->second.load(std::memory_order_relaxed);
    }
    // Copied so that the function runs after the lock is released; it may then use this registry
    // itself without deadlock.
    read = it->second.read;
  }
  for (const auto& [sampleLabels, v] : read()) {
    // Compares canonical keys, so the order in which the function lists its labels doesn't matter.
    if (labelKey(sampleLabels) == key) return v;
  }
  return 0;
}

std::string Metrics::render() const {
  // The values are read under the lock; read gauges run after it, without it.
  struct Rendered {
    std::string help, type;
    std::map<std::string, double> samples;
    std::function<MetricSamples()> read;
    std::string histogramText;  // the _bucket, _sum and _count lines of a histogram
  };
  // An ordered map, so the families come out sorted by name.
  std::map<std::string, Rendered> copy;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [name, f] : families_) {
      Rendered& r = copy[name];
      r.help = f.help;
      r.type = f.type;
      r.read = f.read;
      for (const auto& [key, v] : f.samples) r.samples.emplace(key, v.load(std::memory_order_relaxed));
      for (const auto& [key, data] : f.histograms) {
        // Each slot counts only its own bucket, while the format wants every bucket to include the
        // smaller ones: slots 2, 1, 0 are written as 2, 3, 3.
        uint64_t cumulative = 0;
        for (size_t i = 0; i < data->counts.size(); ++i) {
          cumulative += data->counts[i].load(std::memory_order_relaxed);
          std::string le = i < f.bounds.size() ? formatValue(f.bounds[i]) : "+Inf";
          r.histogramText += name + "_bucket" + withLe(key, le) + " " + std::to_string(cumulative) + "\n";
        }
        r.histogramText += name + "_sum" + key + " " + formatValue(data->sum.load(std::memory_order_relaxed)) + "\n";
        // Uses the total just summed up, so _count equals the +Inf bucket even while other threads
        // are observing.
        r.histogramText += name + "_count" + key + " " + std::to_string(cumulative) + "\n";
      }
    }
  }
  std::string out;
  for (auto& [name, r] : copy) {
    if (r.read) {
      // Goes through the same keys as stored samples; if the function returns one label set twice,
      // the last value is kept and the line appears once.
      for (const auto& [labels, v] : r.read()) r.samples[labelKey(labels)] = v;
    }
    out += "# HELP " + name + " " + escapeHelp(r.help) + "\n";
    out += "# TYPE " + name + " " + r.type + "\n";
    for (const auto& [key, v] : r.samples) out += name + key + " " + formatValue(v) + "\n";
    out += r.histogramText;
  }
  return out;
}

namespace {
std::string& buildVersionText() {
  // Created at first use, so it is ready even for a call made while other static objects are being
  // initialized.
  static std::string version = "unknown";
  return version;
}
}  // namespace

// Writes without a lock, so it must be called before another thread can be serving metrics.
void setMetricsBuildVersion(std::string version) { buildVersionText() = std::move(version); }

void serveMetrics(const Metrics& metrics, const net::ServerRequest& req, net::ServerResponse& resp) {
  if (req.method != "GET") {
    resp.status = 405;
    resp.contentType = "text/plain; charset=utf-8";
    resp.body = "method not allowed\n";
    return;
  }
  resp.status = 200;
  resp.contentType = kMetricsContentType;
  // The build line is not part of the registry. Its value is a constant 1, and the version is
  // carried in the label.
  resp.body = metrics.render() +
              "# HELP kolta_build_info The running kolta's version.\n"
              "# TYPE kolta_build_info gauge\n"
              "kolta_build_info{version=\"" +
              escapeLabelValue(buildVersionText()) + "\"} 1\n";
}

void countAnswers(std::shared_ptr<Metrics> metrics, net::HttpServer& server) {
  metrics->counter("kolta_http_requests_total", "HTTP requests answered, by route and status.", {"route", "status"});
  // Each route gets its own table of counts when serving begins; a status's sample is
  // resolved at its first answer and counted with one atomic add from then on. The routes
  // are the server's own paths and "other", so the samples stay as few as the route list.
  server.observeAnswers([metrics](const std::string& path) -> net::AnswerCount {
    struct ByStatus {
      // A once_flag can't be copied or moved, so the table is held through a shared pointer, and
      // copies of the counting function share it.
      std::array<std::once_flag, 500> resolved;  // statuses 100 to 599
      std::array<MetricSample, 500> sample;
    };
    auto counts = std::make_shared<ByStatus>();
    std::string route = path.empty() ? "other" : path;
    // Holding the registry by shared pointer keeps it alive as long as the handles in the table
    // that point into it.
    return [metrics, counts, route = std::move(route)](int status) {
      auto labels = [&] { return MetricLabels{{"route", route}, {"status", std::to_string(status)}}; };
      // Such a status has no slot in the table, so it is counted through the slower lookup by
      // name.
      if (status < 100 || status > 599) return metrics->add("kolta_http_requests_total", labels());
      const size_t i = static_cast<size_t>(status - 100);
      // When two threads give the first answer with a status at once, one resolves the sample and
      // the other waits, so neither uses an unset handle. Status 404, for example, uses slot 304.
      std::call_once(counts->resolved[i],
                     [&] { counts->sample[i] = metrics->sample("kolta_http_requests_total", labels()); });
      counts->sample[i].add();
    };
  });
}

}  // namespace kolta
