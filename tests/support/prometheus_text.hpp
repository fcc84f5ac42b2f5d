// A strict reader of the Prometheus text exposition format (0.0.4), for
// tests of what /metrics serves: every line must be a HELP, TYPE or sample
// line of the format, every family typed before its samples and contiguous,
// no series twice, counters not negative, and each histogram's buckets
// ascending, cumulative and closed by "+Inf" equal to its _count, with a
// _sum. Stricter than scrapers are, so that what passes here passes them.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovra::test {

struct PromSample {
  std::string name;  // as written, with _bucket/_sum/_count
  std::map<std::string, std::string> labels;
  double value = 0;
};

struct PromText {
  std::map<std::string, std::string> types;  // family -> type word
  std::map<std::string, std::string> help;
  std::vector<PromSample> samples;

  // The value of the one sample with this name and exactly these labels.
  std::optional<double> value(std::string_view name, const std::map<std::string, std::string>& labels = {}) const;
  // The sum over every sample of that name whose labels include these.
  double sum(std::string_view name, const std::map<std::string, std::string>& labels = {}) const;
};

// The parsed text, or the first fault as "line N: what".
struct PromParse {
  std::optional<PromText> text;
  std::string error;
};
PromParse parse_prometheus_text(std::string_view text);

}  // namespace ovra::test
