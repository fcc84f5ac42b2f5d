/*
 * Keeps named families of counters, gauges and histograms and renders them as Prometheus text. A
 * lookup sorts and checks the labels, finds or creates the family, then returns the series in it,
 * or a shared spare object when the request is refused. Lookups, descriptions and rendering share
 * one non-recursive mutex, while updates to a series are relaxed atomics that bypass it. Rendering
 * first runs the collectors unlocked, since they look up series themselves, then writes the
 * families under the lock. The process-wide registry is built on first use with a collector that
 * reads /proc.
 */
#include "common/metrics.hpp"

#include <dirent.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <optional>
#include <sstream>

#include <fmt/core.h>

namespace ovra::metrics {
namespace {

// Digits are refused only in first place, and the colon passes only for metric names, so "a:b" is
// a valid metric name but not a valid label name.
bool name_char(char c, bool first, bool colon) {
  const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colon && c == ':');
  return alpha || (!first && c >= '0' && c <= '9');
}

std::string_view type_word(Type t) {
  switch (t) {
    case Type::counter: return "counter";
    case Type::gauge: return "gauge";
    case Type::histogram: return "histogram";
  }
  return "untyped";
}

// The extra pair goes after the sorted labels; histogram buckets use it for "le". With neither
// labels nor an extra pair nothing is written, not even empty braces.
void write_labels(std::string& out, const Labels& labels, const std::pair<std::string, std::string>* extra = nullptr) {
  if (labels.empty() && extra == nullptr) return;
  out += '{';
  bool first = true;
  auto one = [&](const std::string& k, const std::string& v) {
    if (!first) out += ',';
    first = false;
    out += k;
    out += "=\"";
    out += escape_label_value(v);
    out += '"';
  };
  for (const auto& [k, v] : labels) one(k, v);
  if (extra != nullptr) one(extra->first, extra->second);
  out += '}';
}

// Labels in name order, so that {a,b} and {b,a} name one series.
std::optional<Labels> normalised(const Labels& labels) {
  Labels sorted = labels;
  std::sort(sorted.begin(), sorted.end());
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    // "le" is refused because render() adds that label to the bucket lines itself, and a caller's
    // own would appear twice.
    if (!valid_label_name(sorted[i].first) || sorted[i].first == "le") return std::nullopt;
    // Sorting has put equal names side by side, so comparing neighbours finds every duplicate,
    // even when the values differ.
    if (i > 0 && sorted[i].first == sorted[i - 1].first) return std::nullopt;
  }
  return sorted;
}

}  // namespace

bool valid_metric_name(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i)
    if (!name_char(name[i], i == 0, true)) return false;
  return true;
}

bool valid_label_name(std::string_view name) {
  // Prometheus reserves label names that start with two underscores for its own use.
  if (name.empty() || name.substr(0, 2) == "__") return false;
  for (std::size_t i = 0; i < name.size(); ++i)
    if (!name_char(name[i], i == 0, false)) return false;
  return true;
}

std::string escape_label_value(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

// Quotes stay as they are, because help text is not written between quotes as label values are.
std::string escape_help(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

std::string format_value(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // The size limit keeps the cast within the range of long long. 1800.0 comes out as "1800", while
  // 0.25 takes the general path below.
  if (v == std::floor(v) && std::fabs(v) < 1e15) return fmt::format("{}", static_cast<long long>(v));
  return fmt::format("{}", v);
}

// ---- histogram ----------------------------------------------------------------

Histogram::Histogram(std::vector<double> bounds) : bounds_(std::move(bounds)) {
  // Sorting must come first: unique() drops only adjacent equals, and observe() does a binary
  // search over the bounds.
  std::sort(bounds_.begin(), bounds_.end());
  bounds_.erase(std::unique(bounds_.begin(), bounds_.end()), bounds_.end());
  // An infinite bound is dropped because the additional last bucket already takes whatever lies
  // above the finite bounds.
  bounds_.erase(std::remove_if(bounds_.begin(), bounds_.end(), [](double b) { return !std::isfinite(b); }),
                bounds_.end());
  buckets_ = std::make_unique<std::atomic<std::uint64_t>[]>(bounds_.size() + 1);
  for (std::size_t i = 0; i <= bounds_.size(); ++i) buckets_[i].store(0);
}

// Counts the value in one bucket only; cumulative() does the adding up. lower_bound finds the
// first bound not below the value, so bounds are inclusive: with the default bounds 0.25 goes to
// index 1, 0.3 to index 2, and 2000 to index 13, the +Inf bucket. NaN is ignored, as it would
// spoil the sum for good.
void Histogram::observe(double v) noexcept {
  if (std::isnan(v)) return;
  const auto at = std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin();
  buckets_[static_cast<std::size_t>(at)].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(v, std::memory_order_relaxed);
}

// Turns per-bucket counts into running totals: 2, 0, 3 becomes 2, 2, 5. Buckets are read one by
// one while observe() may be running, so the result is not a snapshot of one instant, but it never
// decreases from one bound to the next.
std::vector<std::uint64_t> Histogram::cumulative() const {
  std::vector<std::uint64_t> out(bounds_.size() + 1);
  std::uint64_t total = 0;
  for (std::size_t i = 0; i <= bounds_.size(); ++i) {
    total += buckets_[i].load(std::memory_order_relaxed);
    out[i] = total;
  }
  return out;
}

// ---- registry -----------------------------------------------------------------

Registry::Registry()
    : refused_([this]() -> Counter& {
        // This runs while refused_ is being initialised and uses mu_ and families_, so both must
        // stay declared before it. Holding the reference lets a refused lookup count itself
        // without another lookup, which would lock mu_ a second time.
        describe("ovra_metrics_refused_total", Type::counter,
                 "Metric updates refused: a bad name or label, a type clash, or a family at its series limit");
        auto& f = families_.find(std::string_view("ovra_metrics_refused_total"))->second;
        return *f.counters.emplace(Labels{}, std::make_unique<Counter>()).first->second;
      }()),
      spare_histogram_(latency_buckets()) {}

// The first type given to a name stays: a later call with another type changes nothing, and an
// invalid name is ignored. A repeated call of the same type replaces the help text, even with an
// empty one.
void Registry::describe(std::string_view name, Type type, std::string_view help, std::vector<double> buckets) {
  std::lock_guard g(mu_);
  if (!valid_metric_name(name)) return;
  auto it = families_.find(name);
  if (it == families_.end()) {
    Family f{type, std::string(help), type == Type::histogram && buckets.empty() ? latency_buckets() : buckets, {}, {}, {}};
    families_.emplace(std::string(name), std::move(f));
    return;
  }
  if (it->second.type != type) return;
  it->second.help = std::string(help);
  // Bounds can change only while the family has no series, because each histogram is built with
  // its own set and all series of a family should share the same buckets.
  if (type == Type::histogram && !buckets.empty() && it->second.histograms.empty()) it->second.buckets = buckets;
}

// The caller must hold mu_. An unknown name creates the family with this type; a known name of
// another type gives nullptr. The pointer stays good as the map grows, since std::map does not
// move its elements.
Registry::Family* Registry::family_locked(std::string_view name, Type type) {
  if (!valid_metric_name(name)) return nullptr;
  auto it = families_.find(name);
  if (it == families_.end()) {
    Family f{type, "", type == Type::histogram ? latency_buckets() : std::vector<double>{}, {}, {}, {}};
    it = families_.emplace(std::string(name), std::move(f)).first;
  }
  Family& f = it->second;
  return f.type == type ? &f : nullptr;
}

Counter& Registry::counter(std::string_view name, const Labels& labels) {
  std::lock_guard g(mu_);
  auto l = normalised(labels);
  Family* f = l ? family_locked(name, Type::counter) : nullptr;
  if (f != nullptr) {
    // Looking for an existing series comes before the limit check, so a full family still serves
    // the 1000 series it has and refuses only new ones.
    if (auto it = f->counters.find(*l); it != f->counters.end()) return *it->second;
    if (f->size() < kMaxSeriesPerFamily) return *f->counters.emplace(*l, std::make_unique<Counter>()).first->second;
  }
  refused_.inc();
  // Refused callers share this one object, so its value means nothing; it only gives them
  // something valid to update.
  return spare_counter_;
}

Gauge& Registry::gauge(std::string_view name, const Labels& labels) {
  std::lock_guard g(mu_);
  auto l = normalised(labels);
  Family* f = l ? family_locked(name, Type::gauge) : nullptr;
  if (f != nullptr) {
    if (auto it = f->gauges.find(*l); it != f->gauges.end()) return *it->second;
    if (f->size() < kMaxSeriesPerFamily) return *f->gauges.emplace(*l, std::make_unique<Gauge>()).first->second;
  }
  refused_.inc();
  return spare_gauge_;
}

Histogram& Registry::histogram(std::string_view name, const Labels& labels) {
  std::lock_guard g(mu_);
  auto l = normalised(labels);
  Family* f = l ? family_locked(name, Type::histogram) : nullptr;
  if (f != nullptr) {
    if (auto it = f->histograms.find(*l); it != f->histograms.end()) return *it->second;
    if (f->size() < kMaxSeriesPerFamily)
      return *f->histograms.emplace(*l, std::make_unique<Histogram>(f->buckets)).first->second;
  }
  refused_.inc();
  return spare_histogram_;
}

void Registry::add_collector(std::function<void(Registry&)> collect) {
  std::lock_guard g(mu_);
  collectors_.push_back(std::move(collect));
}

std::string Registry::render() {
  std::vector<std::function<void(Registry&)>> collectors;
  {
    std::lock_guard g(mu_);
    collectors = collectors_;
  }
  // Collectors run on a copy of the list and without the lock, since they call gauge() and the
  // like, which lock mu_ and would otherwise deadlock.
  for (auto& c : collectors) c(*this);

  std::lock_guard g(mu_);
  std::string out;
  for (const auto& [name, f] : families_) {
    // Families that were described but never used are left out, header lines included.
    if (f.size() == 0) continue;
    out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, escape_help(f.help), name, type_word(f.type));
    for (const auto& [labels, c] : f.counters) {
      out += name;
      write_labels(out, labels);
      out += fmt::format(" {}\n", c->value());
    }
    for (const auto& [labels, gauge] : f.gauges) {
      out += name;
      write_labels(out, labels);
      out += ' ' + format_value(gauge->value()) + '\n';
    }
    for (const auto& [labels, h] : f.histograms) {
      const auto counts = h->cumulative();
      for (std::size_t i = 0; i < counts.size(); ++i) {
        // There is one more count than there are bounds, so the last round has no bound to print
        // and becomes the "+Inf" bucket.
        const std::pair<std::string, std::string> le{"le", i < h->bounds().size() ? format_value(h->bounds()[i]) : "+Inf"};
        out += name + "_bucket";
        write_labels(out, labels, &le);
        out += fmt::format(" {}\n", counts[i]);
      }
      out += name + "_sum";
      write_labels(out, labels);
      out += ' ' + format_value(h->sum()) + '\n';
      out += name + "_count";
      write_labels(out, labels);
      // Taken from the same totals as the buckets, so the count equals the "+Inf" line even if
      // observations arrive meanwhile. The sum is read separately and may already include a newer
      // one.
      out += fmt::format(" {}\n", counts.back());
    }
  }
  return out;
}

// ---- the process ----------------------------------------------------------------

void collect_process(Registry& r) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    std::istringstream in(line);
    std::string key;
    double value = 0;
    in >> key >> value;
    // Lines whose second word is not a number are skipped here.
    if (!in) continue;
    // The kernel gives this figure in kB: 2048 becomes 2097152 bytes.
    if (key == "VmRSS:") r.gauge("process_resident_memory_bytes").set(value * 1024);
    else if (key == "Threads:") r.gauge("process_threads").set(value);
  }
  if (DIR* d = ::opendir("/proc/self/fd")) {
    double n = 0;
    while (const dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    r.gauge("process_open_fds").set(n - 1);  // less the one this reading holds
  }
  std::ifstream limits("/proc/self/limits");
  for (std::string line; std::getline(limits, line);) {
    if (line.rfind("Max open files", 0) != 0) continue;
    // "Max open files" is 14 characters long, and the first column after it is the soft limit. If
    // that reads "unlimited", the extraction fails and the gauge is not set.
    std::istringstream in(line.substr(14));
    double soft = 0;
    if (in >> soft) r.gauge("process_max_fds").set(soft);
  }
}

Registry& registry() {
  // Initialisation of a function-local static runs once even when several threads arrive together,
  // so the collector is added a single time.
  static Registry* r = [] {
    auto* reg = new Registry();  // never destroyed: threads may update it while the process exits
    reg->describe("process_resident_memory_bytes", Type::gauge, "Resident memory of the process in bytes");
    reg->describe("process_threads", Type::gauge, "Threads of the process");
    reg->describe("process_open_fds", Type::gauge, "Open file descriptors of the process");
    reg->describe("process_max_fds", Type::gauge, "Limit of open file descriptors of the process");
    reg->add_collector(collect_process);
    return reg;
  }();
  return *r;
}

}  // namespace ovra::metrics
