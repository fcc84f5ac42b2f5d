#include "common/metrics.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <thread>

#include "tests/support/prometheus_text.hpp"

namespace ovra::metrics {
namespace {

using test::parse_prometheus_text;

test::PromText parsed(Registry& r) {
  const std::string text = r.render();
  auto p = parse_prometheus_text(text);
  EXPECT_TRUE(p.text.has_value()) << p.error << "\n" << text;
  return p.text.value_or(test::PromText{});
}

TEST(MetricsText, EveryKindRendersInTheExpositionFormatAndReadsBack) {
  Registry r;
  r.describe("ovra_things_total", Type::counter, "Things, with a \\ and a\nsecond line");
  r.describe("ovra_depth", Type::gauge, "Depth");
  r.describe("ovra_wait_seconds", Type::histogram, "Waits", {0.5, 1});
  // Label values from anywhere: quotes, backslashes, line feeds, non-ASCII.
  const std::vector<std::string> values = {"wecom", "a\"b", "back\\slash", "two\nlines", "飞书", ""};
  for (std::size_t i = 0; i < values.size(); ++i) r.counter("ovra_things_total", {{"channel", values[i]}}).inc(i + 1);
  r.gauge("ovra_depth").set(2.5);
  r.gauge("ovra_depth", {{"b", "2"}, {"a", "1"}}).set(-3);
  r.gauge("ovra_depth", {{"a", "1"}, {"b", "2"}}).add(1);  // the same series, labels in another order
  auto& h = r.histogram("ovra_wait_seconds", {{"channel", "x"}});
  for (double v : {0.2, 0.5, 0.7, 1.0, 9.0}) h.observe(v);

  const auto t = parsed(r);
  for (std::size_t i = 0; i < values.size(); ++i)
    EXPECT_EQ(t.value("ovra_things_total", {{"channel", values[i]}}), static_cast<double>(i + 1)) << values[i];
  EXPECT_EQ(t.help.at("ovra_things_total"), "Things, with a \\\\ and a\\nsecond line");
  EXPECT_EQ(t.value("ovra_depth"), 2.5);
  EXPECT_EQ(t.value("ovra_depth", {{"a", "1"}, {"b", "2"}}), -2);
  // Upper bounds are inclusive and the buckets cumulative.
  EXPECT_EQ(t.value("ovra_wait_seconds_bucket", {{"channel", "x"}, {"le", "0.5"}}), 2);
  EXPECT_EQ(t.value("ovra_wait_seconds_bucket", {{"channel", "x"}, {"le", "1"}}), 4);
  EXPECT_EQ(t.value("ovra_wait_seconds_bucket", {{"channel", "x"}, {"le", "+Inf"}}), 5);
  EXPECT_EQ(t.value("ovra_wait_seconds_count", {{"channel", "x"}}), 5);
  EXPECT_DOUBLE_EQ(*t.value("ovra_wait_seconds_sum", {{"channel", "x"}}), 11.4);
  EXPECT_EQ(t.types.at("ovra_wait_seconds"), "histogram");
}

TEST(MetricsText, FamiliesWithoutSeriesAreLeftOutAndUndescribedOnesGetTheirType) {
  Registry r;
  r.describe("ovra_never_total", Type::counter, "Never used");
  r.histogram("ovra_plain_seconds").observe(2000);
  const std::string text = r.render();
  EXPECT_EQ(text.find("ovra_never_total"), std::string::npos) << text;
  const auto t = parsed(r);
  EXPECT_EQ(t.types.at("ovra_plain_seconds"), "histogram");
  // The default buckets end at 30 minutes: a longer value is in +Inf only.
  EXPECT_EQ(t.value("ovra_plain_seconds_bucket", {{"le", "1800"}}), 0);
  EXPECT_EQ(t.value("ovra_plain_seconds_bucket", {{"le", "+Inf"}}), 1);
}

TEST(MetricsText, ValuesAreWrittenAsScrapersReadThem) {
  const std::vector<std::pair<double, std::string>> cases = {
      {0, "0"}, {3, "3"}, {-4, "-4"}, {0.25, "0.25"}, {1e20, "1e+20"},
      {HUGE_VAL, "+Inf"}, {-HUGE_VAL, "-Inf"}, {std::nan(""), "NaN"}};
  for (const auto& [v, text] : cases) EXPECT_EQ(format_value(v), text) << v;
}

TEST(MetricsRefusals, AnUnwritableRequestGetsASinkThatIsNeverRenderedAndIsCounted) {
  Registry r;
  r.counter("ovra_kind_total").inc();
  struct Case {
    const char* what;
    std::function<void(Registry&)> ask;
  };
  const std::vector<Case> cases = {
      {"metric name with a dash", [](Registry& x) { x.counter("ovra-bad").inc(); }},
      {"metric name starting with a digit", [](Registry& x) { x.gauge("9lives").set(1); }},
      {"label name with a dot", [](Registry& x) { x.counter("ovra_ok_total", {{"a.b", "1"}}).inc(); }},
      {"reserved label name", [](Registry& x) { x.counter("ovra_ok_total", {{"__name", "1"}}).inc(); }},
      {"label given twice", [](Registry& x) { x.counter("ovra_ok_total", {{"a", "1"}, {"a", "2"}}).inc(); }},
      {"le on a histogram", [](Registry& x) { x.histogram("ovra_h_seconds", {{"le", "1"}}).observe(1); }},
      {"counter asked for as a gauge", [](Registry& x) { x.gauge("ovra_kind_total").set(7); }},
  };
  for (const auto& c : cases) c.ask(r);
  const auto t = parsed(r);
  EXPECT_EQ(t.value("ovra_metrics_refused_total"), static_cast<double>(cases.size()));
  EXPECT_EQ(t.value("ovra_kind_total"), 1);
  EXPECT_EQ(t.samples.size(), 2u) << r.render();
}

TEST(MetricsRefusals, AFamilyHoldsABoundedNumberOfSeries) {
  Registry r;
  for (std::size_t i = 0; i < kMaxSeriesPerFamily + 5; ++i) r.counter("ovra_many_total", {{"i", std::to_string(i)}}).inc();
  const auto t = parsed(r);
  EXPECT_EQ(t.value("ovra_metrics_refused_total"), 5);
  EXPECT_EQ(t.sum("ovra_many_total"), static_cast<double>(kMaxSeriesPerFamily));
  // Series that exist go on counting.
  r.counter("ovra_many_total", {{"i", "0"}}).inc();
  EXPECT_EQ(parsed(r).value("ovra_many_total", {{"i", "0"}}), 2);
}

TEST(MetricsConcurrency, UpdatesFromManyThreadsAllCountWhileRendering) {
  Registry r;
  constexpr int kThreads = 4, kEach = 20000;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&r, i] {
      auto& c = r.counter("ovra_hits_total", {{"t", std::to_string(i % 2)}});
      for (int n = 0; n < kEach; ++n) {
        c.inc();
        r.histogram("ovra_lat_seconds").observe(0.3);
        r.gauge("ovra_level").add(1);
      }
    });
  for (int i = 0; i < 20; ++i) (void)r.render();
  for (auto& t : threads) t.join();
  const auto t = parsed(r);
  EXPECT_EQ(t.sum("ovra_hits_total"), kThreads * kEach);
  EXPECT_EQ(t.value("ovra_lat_seconds_count"), kThreads * kEach);
  EXPECT_EQ(t.value("ovra_level"), kThreads * kEach);
}

TEST(MetricsProcess, TheProcessFiguresAreRead) {
  Registry r;
  collect_process(r);
  const auto t = parsed(r);
  EXPECT_GT(t.value("process_resident_memory_bytes").value_or(0), 1e5);
  EXPECT_GE(t.value("process_threads").value_or(0), 1);
  EXPECT_GE(t.value("process_open_fds").value_or(0), 3);  // the standard streams at least
  EXPECT_GE(t.value("process_max_fds").value_or(0), t.value("process_open_fds").value_or(0));
}

// The reader stands in for a scraper in these tests and in the process test,
// so it must refuse what a scraper would.
TEST(PrometheusTextReader, RefusesFaultyTexts) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"no TYPE", "a_total 1\n"},
      {"no final line feed", "# TYPE a gauge\na 1"},
      {"empty line", "# TYPE a gauge\n\na 1\n"},
      {"family split", "# TYPE a gauge\na 1\n# TYPE b gauge\nb 1\na{x=\"1\"} 2\n"},
      {"TYPE after samples", "# TYPE a gauge\na 1\n# TYPE a gauge\n"},
      {"series twice", "# TYPE a gauge\na{x=\"1\"} 1\na{x=\"1\"} 2\n"},
      {"bad escape", "# TYPE a gauge\na{x=\"\\t\"} 1\n"},
      {"unterminated value", "# TYPE a gauge\na{x=\"1} 1\n"},
      {"trailing comma", "# TYPE a gauge\na{x=\"1\",} 1\n"},
      {"bad value", "# TYPE a gauge\na one\n"},
      {"negative counter", "# TYPE a_total counter\na_total -1\n"},
      {"unknown type", "# TYPE a meter\na 1\n"},
      {"no +Inf bucket", "# TYPE h histogram\nh_bucket{le=\"1\"} 1\nh_sum 1\nh_count 1\n"},
      {"buckets not cumulative",
       "# TYPE h histogram\nh_bucket{le=\"1\"} 2\nh_bucket{le=\"+Inf\"} 1\nh_sum 1\nh_count 1\n"},
      {"count differs", "# TYPE h histogram\nh_bucket{le=\"+Inf\"} 2\nh_sum 1\nh_count 1\n"},
      {"no sum", "# TYPE h histogram\nh_bucket{le=\"+Inf\"} 1\nh_count 1\n"},
  };
  for (const auto& [what, text] : cases) EXPECT_FALSE(parse_prometheus_text(text).text.has_value()) << what;
  EXPECT_TRUE(parse_prometheus_text("# HELP a A \\\\ b\n# TYPE a gauge\na{x=\"\\\"\"} 1 1700000000\n").text.has_value());
}

}  // namespace
}  // namespace ovra::metrics
