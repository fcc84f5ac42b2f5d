// bench_chat: how fast the chat client strips Markdown and reads a stream.
//
//   bench_chat [--runs N] [--copy]
//
// 1. strip_markdown on a ~1 MB answer mixing prose, lists, code fences and
//    Chinese text, beside the plain PCRE2 substitutions it must match
//    (chat/tests/markdown_reference.cpp) and the same steps in Python `re`
//    (strip_markdown_ref.py next to this file, run on the same corpus by this
//    program); all three outputs must be byte-identical.
// 2. A 2 MB stream of 20,000 SSE lines from the fake chat service over
//    loopback, read (a) as bytes that are thrown away and (b) as the
//    growing answer, value by value; the ratio of the two is the cost of the
//    line rules and the cumulative answer. --copy adds (c): a consumer that
//    copies every cumulative value, for comparison.
// Times are medians over N runs (default 5); CPU is the reading thread's.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <string>
#include <vector>

#include "chat/chat_client.hpp"
#include "chat/markdown.hpp"
#include "chat/tests/markdown_reference.hpp"
#include "common/http.hpp"
#include "tests/fake_chat/fake_chat.hpp"
#include "tests/support/listen_overflows.hpp"

namespace {

using namespace ovra;

struct Sample {
  double wall_ms;
  double cpu_ms;
};

double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

Sample measure(const std::function<void()>& fn) {
  const auto w0 = std::chrono::steady_clock::now();
  const double c0 = thread_cpu_ms();
  fn();
  const double c1 = thread_cpu_ms();
  const auto w1 = std::chrono::steady_clock::now();
  return {std::chrono::duration<double, std::milli>(w1 - w0).count(), c1 - c0};
}

Sample median(std::vector<Sample> v) {
  std::vector<double> w, c;
  for (const auto& s : v) {
    w.push_back(s.wall_ms);
    c.push_back(s.cpu_ms);
  }
  std::sort(w.begin(), w.end());
  std::sort(c.begin(), c.end());
  return {w[w.size() / 2], c[c.size() / 2]};
}

std::string markdown_answer(std::size_t target_bytes) {
  const char* blocks[] = {
      "## 分析结果\n\n根据您提供的数据，我们可以得出以下**主要结论**，其中 `revenue_growth` 与 "
      "_user_retention_ 的相关性最强。See [the report](https://example.com/report?id=42) for details.\n\n",
      "1. 第一季度收入增长了 12%，主要来自新客户。\n2. 第二季度的 churn_rate 下降到 3.1%。\n"
      "3. Operating margin improved by **2.4 points** year over year.\n\n",
      "- 优化定价策略\n- 加强客户成功团队\n  - 每周回访\n  - 季度业务回顾\n* Expand into new regions\n\n",
      "```python\nimport pandas as pd\n\ndef load_data(path):\n    df = pd.read_csv(path)\n"
      "    return df[df['total_amount'] > 0]\n```\n\n",
      "> 注意：以上数据仅供参考，实际情况可能因市场变化而有所不同。\n\n---\n\n",
      "The model uses a rolling window of 30 days, and the forecast error (MAPE) stays below 5% for "
      "most categories. 对于长尾商品，建议使用分层模型并结合人工审核。\n\n\n\n",
  };
  std::string md;
  for (std::size_t i = 0; md.size() < target_bytes; ++i) md += blocks[i % std::size(blocks)];
  return md;
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs the Python version on `md`; its median (wall, cpu) and output.
bool run_python(const std::string& md, int runs, Sample& sample, std::string& output) {
  const auto dir = std::filesystem::temp_directory_path() / ("bench_chat." + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto in = dir / "answer.md", out = dir / "stripped.txt";
  std::ofstream(in, std::ios::binary) << md;
  const std::string cmd = std::string("python3 '") + STRIP_MARKDOWN_REF + "' '" + in.string() + "' '" + out.string() +
                          "' " + std::to_string(runs);
  bool ok = false;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    ok = std::fscanf(p, "%lf %lf", &sample.wall_ms, &sample.cpu_ms) == 2;
    ok = ::pclose(p) == 0 && ok;
  }
  output = read_file(out);
  std::filesystem::remove_all(dir);
  return ok;
}

std::string sse_body(int lines, std::size_t line_bytes) {
  const std::string words = "数据分析显示 the quarterly growth 持续上升，and churn is down. ";
  std::string body = "data: <think>planning the answer</think>\n";
  std::string text;
  for (int i = 0; i < lines; ++i) {
    std::string line = "data: ";
    if (i % 10 == 9) line += "\\x0A";
    while (line.size() + 1 < line_bytes) line += words;
    // Cut on a character boundary near the target length.
    std::size_t cut = std::min(line.size(), line_bytes - 1);
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
    line.resize(cut);
    body += line;
    body += '\n';
  }
  body += "data: <token_consume>{\"in\":12,\"out\":3456}</token_consume>\n";
  return body;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  bool copy = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    else if (std::strcmp(argv[i], "--copy") == 0) copy = true;
  }

  // 1. Markdown stripping.
  const std::string md = markdown_answer(1 << 20);
  std::string ours, pcre2, python;
  chat::strip_markdown(md);  // compiles the patterns
  chat::reference::strip_markdown(md);
  std::vector<Sample> strip_samples, ref_samples;
  for (int r = 0; r < runs; ++r) {
    strip_samples.push_back(measure([&] { ours = chat::strip_markdown(md); }));
    ref_samples.push_back(measure([&] { pcre2 = chat::reference::strip_markdown(md); }));
  }
  const Sample strip = median(strip_samples), ref = median(ref_samples);
  Sample py{};
  const bool py_ok = run_python(md, runs, py, python);
  auto mbps = [&](const Sample& x) { return md.size() / 1e6 / (x.wall_ms / 1e3); };
  std::printf("strip_markdown: %.2f MB answer -> %.2f MB text (median of %d)\n", md.size() / 1e6, ours.size() / 1e6,
              runs);
  std::printf("  ours:                   wall %7.2f ms, cpu %7.2f ms, %7.1f MB/s\n", strip.wall_ms, strip.cpu_ms,
              mbps(strip));
  std::printf("  PCRE2, one pass a step: wall %7.2f ms, cpu %7.2f ms, %7.1f MB/s  (ours %.1fx as fast)\n", ref.wall_ms,
              ref.cpu_ms, mbps(ref), ref.wall_ms / strip.wall_ms);
  if (py_ok) {
    std::printf("  Python re:              wall %7.2f ms, cpu %7.2f ms, %7.1f MB/s  (ours %.1fx as fast)\n", py.wall_ms,
                py.cpu_ms, mbps(py), py.wall_ms / strip.wall_ms);
  } else {
    std::printf("  Python re:              could not run %s\n", STRIP_MARKDOWN_REF);
  }
  std::printf("  outputs: ours %s PCRE2, ours %s Python\n", ours == pcre2 ? "==" : "!= (MISMATCH)",
              !py_ok ? "?" : (ours == python ? "==" : "!= (MISMATCH)"));

  // 2. The stream over loopback.
  const int kLines = 20000;
  const std::string body = sse_body(kLines, 100);
  test::ListenOverflowWatch overflows;
  test::FakeChatService fake;
  fake.set_default(test::ChatScript::body(body));
  const chat::ChatConfig config(fake.base_url(), "1", "bench-agent", "bench-token");

  std::vector<Sample> raw, values, copies;
  std::size_t raw_bytes = 0, value_count = 0, last_size = 0;
  for (int r = 0; r < runs; ++r) {
    raw.push_back(measure([&] {
      http::Request req;
      req.url = chat::build_chat_url("benchmark", config);
      raw_bytes = 0;
      http::perform(req, [&](std::string_view chunk) {
        raw_bytes += chunk.size();
        return true;
      });
    }));
    values.push_back(measure([&] {
      auto stream = chat::iter_chat_create_cumulative("benchmark", config);
      value_count = 0;
      while (auto v = stream.next_view()) {
        ++value_count;
        last_size = v->size();
      }
    }));
    if (copy) {
      copies.push_back(measure([&] {
        auto stream = chat::iter_chat_create_cumulative("benchmark", config);
        for (const std::string& v : stream) last_size = v.size();
      }));
    }
  }
  const Sample base = median(raw), cum = median(values);
  std::printf("stream: %.2f MB, %d SSE lines over loopback (median of %d)\n", raw_bytes / 1e6, kLines, runs);
  std::printf("  read and discard:       wall %7.1f ms, cpu %7.1f ms\n", base.wall_ms, base.cpu_ms);
  std::printf("  cumulative values:      wall %7.1f ms, cpu %7.1f ms (%zu values, answer %.2f MB)\n", cum.wall_ms,
              cum.cpu_ms, value_count, last_size / 1e6);
  if (copy) {
    const Sample cp = median(copies);
    std::printf("  copying every value:    wall %7.1f ms, cpu %7.1f ms\n", cp.wall_ms, cp.cpu_ms);
  }
  std::printf("  ratio values/discard:   wall %.2f, cpu %.2f\n", cum.wall_ms / base.wall_ms, cum.cpu_ms / base.cpu_ms);
  overflows.report();
  return 0;
}
