/*
 * Parses a metrics text line by line, returning at the first broken rule, and answers queries over
 * the samples kept. HELP and TYPE lines choose the current family, and a sample is accepted only
 * under its own family, so the order of lines matters. Histogram samples are also gathered per
 * label set, because whether a histogram is complete can be told only after the last line. A
 * failed parse returns no partial text, just the error.
 */
#include "tests/support/prometheus_text.hpp"

#include <cmath>
#include <cstdlib>
#include <set>

namespace ovra::test {
namespace {

// `colon` is true for metric names and false for label names, which may not contain one.
bool name_start(char c, bool colon) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colon && c == ':');
}
bool name_rest(char c, bool colon) { return name_start(c, colon) || (c >= '0' && c <= '9'); }

// Reads a name at `pos`; empty when there is none.
std::string read_name(std::string_view s, std::size_t& pos, bool colon) {
  const std::size_t from = pos;
  // pos stays where it was when no name starts here, so callers test for the empty string. A digit
  // may follow but not lead: "a1" is a name, "1a" is not.
  if (pos >= s.size() || !name_start(s[pos], colon)) return "";
  ++pos;
  while (pos < s.size() && name_rest(s[pos], colon)) ++pos;
  return std::string(s.substr(from, pos - from));
}

// Go's strconv.ParseFloat as scrapers use it, for the forms a writer emits.
std::optional<double> read_float(std::string_view s) {
  if (s == "+Inf" || s == "Inf") return HUGE_VAL;
  if (s == "-Inf") return -HUGE_VAL;
  if (s == "NaN") return std::nan("");
  if (s.empty()) return std::nullopt;
  // strtod alone would also take leading blanks, hexadecimal and words such as "infinity", so
  // other characters are turned away first.
  for (char c : s)
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) return std::nullopt;
  const std::string copy(s);
  char* end = nullptr;
  const double v = std::strtod(copy.c_str(), &end);
  // strtod stops at the first character it cannot use; "1.5e" or "1-2" leaves a remainder and is
  // refused.
  if (end != copy.c_str() + copy.size()) return std::nullopt;
  return v;
}

// The suffix is cut only when what remains is typed as a histogram. With "lat" a histogram,
// "lat_count" belongs to "lat"; with no histogram "jobs", a counter "jobs_count" stays its own
// family. The TYPE line must therefore have been read before.
std::string family_of(const std::string& name, const std::map<std::string, std::string>& types) {
  for (const char* suffix : {"_bucket", "_sum", "_count"}) {
    const std::string_view sv(suffix);
    if (name.size() > sv.size() && name.compare(name.size() - sv.size(), sv.size(), sv) == 0) {
      const std::string base = name.substr(0, name.size() - sv.size());
      if (auto it = types.find(base); it != types.end() && it->second == "histogram") return base;
    }
  }
  return name;
}

// One histogram for one set of labels without le. Buckets stay in the order written; sum and count
// are empty until their lines come.
struct HistogramSeries {
  std::vector<std::pair<double, double>> buckets;  // le, count
  std::optional<double> sum, count;
};

}  // namespace

std::optional<double> PromText::value(std::string_view name, const std::map<std::string, std::string>& labels) const {
  for (const auto& s : samples)
    if (s.name == name && s.labels == labels) return s.value;
  return std::nullopt;
}

// A sample may carry more labels than asked for. With no labels given every sample of the name
// counts, and with no match the sum is 0.
double PromText::sum(std::string_view name, const std::map<std::string, std::string>& labels) const {
  double total = 0;
  for (const auto& s : samples) {
    if (s.name != name) continue;
    bool match = true;
    for (const auto& [k, v] : labels) {
      auto it = s.labels.find(k);
      match = match && it != s.labels.end() && it->second == v;
    }
    if (match) total += s.value;
  }
  return total;
}

PromParse parse_prometheus_text(std::string_view text) {
  PromText out;
  std::set<std::string> finished;  // families whose samples are over
  std::string current;
  // Keys of the series already seen, to find duplicates; `sampled` below holds the families that
  // have at least one sample.
  std::set<std::string> series;
  std::set<std::string> sampled;
  std::map<std::pair<std::string, std::map<std::string, std::string>>, HistogramSeries> histograms;
  int n = 0;
  auto fail = [&n](const std::string& what) { return PromParse{std::nullopt, "line " + std::to_string(n) + ": " + what}; };

  // With the last line feed ensured, the find() in the loop always meets one. An empty text passes
  // and gives an empty result.
  if (!text.empty() && text.back() != '\n') return PromParse{std::nullopt, "the text does not end with a line feed"};
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    ++n;
    if (line.empty()) return fail("empty line");
    if (line[0] == '#') {
      if (line.rfind("# HELP ", 0) != 0 && line.rfind("# TYPE ", 0) != 0) return fail("comment that is not HELP or TYPE");
      const bool is_type = line[2] == 'T';
      // "# HELP " and "# TYPE " are both seven characters long, so the name starts at 7 either
      // way.
      std::size_t pos = 7;
      const std::string name = read_name(line, pos, true);
      if (name.empty()) return fail("HELP or TYPE without a metric name");
      if (finished.count(name) || sampled.count(name)) return fail("HELP or TYPE of " + name + " after its samples");
      if (pos < line.size() && line[pos] != ' ') return fail("bad metric name in HELP/TYPE");
      const std::string rest = pos < line.size() ? std::string(line.substr(pos + 1)) : std::string();
      // Moving to another name closes the previous family even if it had no samples: HELP a, HELP
      // b, TYPE a fails on the third line.
      if (current != name && !current.empty()) finished.insert(current);
      current = name;
      if (is_type) {
        if (out.types.count(name)) return fail("second TYPE of " + name);
        if (rest != "counter" && rest != "gauge" && rest != "histogram" && rest != "summary" && rest != "untyped")
          return fail("unknown type '" + rest + "'");
        out.types[name] = rest;
      } else {
        if (out.help.count(name)) return fail("second HELP of " + name);
        for (std::size_t i = 0; i < rest.size(); ++i)
          if (rest[i] == '\\' && (i + 1 >= rest.size() || (rest[i + 1] != '\\' && rest[i + 1] != 'n')))
            return fail("bad escape in HELP");
          else if (rest[i] == '\\')
            ++i;
        out.help[name] = rest;
      }
      continue;
    }

    PromSample s;
    std::size_t pos = 0;
    s.name = read_name(line, pos, true);
    if (s.name.empty()) return fail("sample without a metric name");
    if (pos < line.size() && line[pos] == '{') {
      ++pos;
      // Each turn reads one label with its comma or closing brace. An empty "{}" is accepted and
      // equals no labels.
      while (true) {
        if (pos < line.size() && line[pos] == '}') {
          if (!s.labels.empty()) return fail("trailing comma in labels");
          ++pos;
          break;
        }
        const std::string key = read_name(line, pos, false);
        // Label names that begin with two underscores are reserved for Prometheus's internal use.
        if (key.empty() || key.rfind("__", 0) == 0) return fail("bad label name");
        if (pos + 1 >= line.size() || line[pos] != '=' || line[pos + 1] != '"') return fail("label without =\"");
        pos += 2;
        std::string value;
        // Runs to the first quote that is not escaped. Unlike HELP texts, label values are stored
        // with their escapes resolved, so value() and sum() compare against the real characters.
        while (pos < line.size() && line[pos] != '"') {
          if (line[pos] == '\\') {
            if (pos + 1 >= line.size()) return fail("escape at the end");
            const char e = line[pos + 1];
            if (e == '\\') value += '\\';
            else if (e == '"') value += '"';
            else if (e == 'n') value += '\n';
            else return fail("bad escape in a label value");
            pos += 2;
          } else {
            value += line[pos++];
          }
        }
        if (pos >= line.size()) return fail("unterminated label value");
        ++pos;
        if (!s.labels.emplace(key, value).second) return fail("label " + key + " twice");
        if (pos < line.size() && line[pos] == ',') {
          ++pos;
          if (pos < line.size() && line[pos] == '}') return fail("trailing comma in labels");
          continue;
        }
        if (pos < line.size() && line[pos] == '}') {
          ++pos;
          break;
        }
        return fail("labels not closed");
      }
    }
    // Exactly one space is allowed: a second one would leave an empty value, which read_float()
    // refuses.
    if (pos >= line.size() || line[pos] != ' ') return fail("no space before the value");
    ++pos;
    const std::string_view rest = line.substr(pos);
    // Without a timestamp this is npos, and substr(0, npos) takes the whole remainder as the
    // value.
    const std::size_t space = rest.find(' ');
    const auto v = read_float(rest.substr(0, space));
    if (!v) return fail("bad value '" + std::string(rest.substr(0, space)) + "'");
    if (space != std::string_view::npos) {
      // A timestamp is checked for its characters but not kept in the sample.
      const std::string_view ts = rest.substr(space + 1);
      if (ts.empty() || ts.find_first_not_of("-0123456789") != std::string_view::npos) return fail("bad timestamp");
    }
    s.value = *v;

    const std::string family = family_of(s.name, out.types);
    auto type = out.types.find(family);
    if (type == out.types.end()) return fail("sample of " + family + " without a TYPE");
    if (finished.count(family)) return fail("samples of " + family + " not together");
    if (current != family) return fail("sample of " + family + " under the TYPE of " + current);
    // The map hands labels out sorted by name, so {a="1",b="2"} and {b="2",a="1"} build the same
    // key and count as one series written twice.
    std::string key = s.name;
    for (const auto& [k, val] : s.labels) key += "\x01" + k + "\x02" + val;
    if (!series.insert(key).second) return fail("series written twice: " + std::string(line));

    if (type->second == "counter") {
      // NaN is not below 0 in a comparison, so it needs its own test.
      if (s.value < 0 || std::isnan(s.value)) return fail("counter below zero");
    } else if (type->second == "histogram") {
      auto labels = s.labels;
      // Without le, all buckets of a series share one entry with their _sum and _count.
      labels.erase("le");
      auto& h = histograms[{family, labels}];
      if (s.name == family + "_bucket") {
        auto le = s.labels.find("le");
        if (le == s.labels.end()) return fail("bucket without le");
        const auto bound = read_float(le->second);
        if (!bound) return fail("bad le");
        // Bounds must rise strictly, while counts may stay level: after le 0.1 with 3, le 0.5 with
        // 3 passes and with 2 fails.
        if (!h.buckets.empty() && (*bound <= h.buckets.back().first || s.value < h.buckets.back().second))
          return fail("buckets not ascending or not cumulative");
        h.buckets.emplace_back(*bound, s.value);
      } else if (s.name == family + "_sum") {
        h.sum = s.value;
      } else if (s.name == family + "_count") {
        h.count = s.value;
      } else {
        return fail("histogram sample " + s.name);
      }
    } else if (type->second == "gauge" && s.name != family) {
      return fail("gauge sample " + s.name);
    }
    sampled.insert(family);
    out.samples.push_back(std::move(s));
  }
  // The _sum and _count lines may stand before or after the buckets, so these checks wait until
  // all lines are read. The error names the family, as no single line is at fault.
  for (const auto& [key, h] : histograms) {
    if (h.buckets.empty() || !std::isinf(h.buckets.back().first)) return PromParse{std::nullopt, key.first + ": no +Inf bucket"};
    if (!h.sum || !h.count) return PromParse{std::nullopt, key.first + ": no _sum or _count"};
    if (*h.count != h.buckets.back().second) return PromParse{std::nullopt, key.first + ": _count differs from +Inf"};
  }
  return PromParse{std::move(out), ""};
}

}  // namespace ovra::test
