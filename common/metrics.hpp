// Counters, gauges and histograms for operators, written out in the
// Prometheus text exposition format (version 0.0.4).
//
// Finding a series takes the registry's lock once; the reference it hands
// back stays valid for the registry's lifetime, and updating it is a few
// atomic operations, so hot paths look a series up once and keep it.
//
// Bounded: each family holds at most kMaxSeriesPerFamily series. A series
// past that, a name or label that the format does not allow, or a name asked
// for as another type gets a detached sink that is never written out, and
// ovra_metrics_refused_total counts it: a metric never throws at its caller.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ovra::metrics {

using Labels = std::vector<std::pair<std::string, std::string>>;

enum class Type { counter, gauge, histogram };

inline constexpr std::size_t kMaxSeriesPerFamily = 1000;

// Upper bounds in seconds for answer latencies: from a tenth of a second to
// the longest answer the chat service may take (30 minutes).
inline const std::vector<double>& latency_buckets() {
  static const std::vector<double> b{0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120, 300, 600, 1800};
  return b;
}

class Counter {
 public:
  void inc(std::uint64_t n = 1) noexcept { v_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t value() const noexcept { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> v_{0};
};

class Gauge {
 public:
  void set(double v) noexcept { v_.store(v, std::memory_order_relaxed); }
  void add(double d) noexcept { v_.fetch_add(d, std::memory_order_relaxed); }
  double value() const noexcept { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> v_{0};
};

class Histogram {
 public:
  explicit Histogram(std::vector<double> bounds);
  void observe(double v) noexcept;
  const std::vector<double>& bounds() const noexcept { return bounds_; }
  // Cumulative counts per bound, then the count of all observations.
  std::vector<std::uint64_t> cumulative() const;
  double sum() const noexcept { return sum_.load(std::memory_order_relaxed); }

 private:
  std::vector<double> bounds_;  // ascending
  std::unique_ptr<std::atomic<std::uint64_t>[]> buckets_;  // bounds_.size() + 1 (the +Inf one)
  std::atomic<double> sum_{0};
};

class Registry {
 public:
  Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Names a family before use: its type, help text and (histograms) bucket
  // bounds. A family first met through counter()/gauge()/histogram() gets
  // an empty help text (histograms: latency_buckets()).
  void describe(std::string_view name, Type type, std::string_view help, std::vector<double> buckets = {});

  Counter& counter(std::string_view name, const Labels& labels = {});
  Gauge& gauge(std::string_view name, const Labels& labels = {});
  Histogram& histogram(std::string_view name, const Labels& labels = {});

  // Runs before every render, without the registry's lock held, to bring
  // gauges up to date (states read from elsewhere, the process's figures).
  void add_collector(std::function<void(Registry&)> collect);

  // Every family that has a series, by name; series in label order.
  std::string render();

 private:
  struct Family {
    Type type;
    std::string help;
    std::vector<double> buckets;
    std::map<Labels, std::unique_ptr<Counter>> counters;
    std::map<Labels, std::unique_ptr<Gauge>> gauges;
    std::map<Labels, std::unique_ptr<Histogram>> histograms;
    std::size_t size() const { return counters.size() + gauges.size() + histograms.size(); }
  };
  Family* family_locked(std::string_view name, Type type);

  std::mutex mu_;
  std::map<std::string, Family, std::less<>> families_;
  std::vector<std::function<void(Registry&)>> collectors_;
  Counter& refused_;
  // Handed out for refused requests; never rendered.
  Counter spare_counter_;
  Gauge spare_gauge_;
  Histogram spare_histogram_;
};

// The process-wide registry, with the process's own figures (resident
// memory, threads, open files) collected at every render.
Registry& registry();

inline Counter& counter(std::string_view name, const Labels& labels = {}) {
  return registry().counter(name, labels);
}
inline Gauge& gauge(std::string_view name, const Labels& labels = {}) { return registry().gauge(name, labels); }
inline Histogram& histogram(std::string_view name, const Labels& labels = {}) {
  return registry().histogram(name, labels);
}

// Sets process_resident_memory_bytes, process_threads, process_open_fds and
// process_max_fds from /proc/self (left out where /proc cannot be read).
void collect_process(Registry& r);

// The text format's escapes.
std::string escape_label_value(std::string_view v);
std::string escape_help(std::string_view v);
// A sample value: integers without a fraction, "+Inf", "-Inf", "NaN".
std::string format_value(double v);
bool valid_metric_name(std::string_view name);
bool valid_label_name(std::string_view name);

}  // namespace ovra::metrics
