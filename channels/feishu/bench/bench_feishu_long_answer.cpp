// bench_feishu_long_answer: what a long answer costs the Feishu channel. One
// app, with the real Feishu client against the fake Feishu server, answers a
// 100 KB and a 1 MB answer, each arriving as 10,000 stream lines at once,
// into its streaming card (which holds about 28 KB; the rest follows as text
// messages); the CPU time per answer should grow with the answer's length
// (ratio near 10), not with its square (100).
//
// Prints, per size, the median over the runs of: the CPU time of the
// channel (its connection thread and the threads that appear for the answer,
// the answering thread among them, sampled every millisecond while they
// live since they end with the answer), the whole process's CPU time (the
// fake server and the chat service included: the fake reads every card
// update as JSON), the wall time and the number of card content updates;
// then the ratios 1 MB / 100 KB.
//
//   bench_feishu_long_answer [runs=3] [lines=10000] [gap_ms=100]
//
// gap_ms is the shortest time between two card updates on growth alone
// (the channel's default is 100 ms); 0 lets every value that grew by 20
// characters through, as in bench_dingtalk_long_answer.
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "channels/feishu/feishu.hpp"
#include "tests/fake_feishu/fake_feishu_server.hpp"
#include "tests/support/cpu_time.hpp"
#include "tests/support/listen_overflows.hpp"
#include "tests/support/paced_sse_server.hpp"

using namespace std::chrono_literals;
using namespace ovra;
using Clock = std::chrono::steady_clock;

namespace {

using ovra::test::median;
using ovra::test::process_cpu_s;

// Run time in seconds of each live thread, by thread id, with its name, from
// the scheduler's own account (nanoseconds, unlike the ticks of stat).
struct Task {
  std::string name;
  double run_s = 0;
};
std::map<std::string, Task> tasks() {
  std::map<std::string, Task> out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    Task t;
    std::ifstream comm(task.path() / "comm");
    std::getline(comm, t.name);
    std::ifstream sched(task.path() / "schedstat");
    unsigned long long ns = 0;
    if (!(sched >> ns)) continue;
    t.run_s = static_cast<double>(ns) / 1e9;
    out[task.path().filename().string()] = t;
  }
  return out;
}

// Follows the threads that appear after start(): the last run time seen of
// each, sampled every millisecond.
class NewThreadWatch {
 public:
  NewThreadWatch() : thread_([this] { loop(); }) {}
  ~NewThreadWatch() {
    stop_ = true;
    thread_.join();
  }
  // CPU seconds of the watch's own thread, which the process's figures
  // must not count.
  double own_cpu_s() {
    clockid_t id;
    timespec ts{};
    if (pthread_getcpuclockid(thread_.native_handle(), &id) != 0 || clock_gettime(id, &ts) != 0) return 0;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  }
  void start() {
    std::lock_guard g(mu_);
    old_.clear();
    for (const auto& [id, t] : tasks()) old_.insert(id);
    seen_.clear();
  }
  double take() {
    std::lock_guard g(mu_);
    sample();
    double total = 0;
    for (const auto& [id, s] : seen_) total += s;
    return total;
  }

 private:
  void sample() {
    for (const auto& [id, t] : tasks())
      if (!old_.count(id)) seen_[id] = std::max(seen_[id], t.run_s);
  }
  void loop() {
    while (!stop_) {
      {
        std::lock_guard g(mu_);
        sample();
      }
      std::this_thread::sleep_for(1ms);
    }
  }
  std::mutex mu_;
  std::set<std::string> old_;
  std::map<std::string, double> seen_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

double named_run_s(const std::string& name) {
  double total = 0;
  for (const auto& [id, t] : tasks())
    if (t.name == name) total += t.run_s;
  return total;
}

struct Sample {
  double channel_cpu, process_cpu, wall;
  std::size_t updates;
};

}  // namespace

int main(int argc, char** argv) {
  test::ListenOverflowWatch overflows;
  const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  const int lines = argc > 2 ? std::atoi(argv[2]) : 10000;
  const int gap_ms = argc > 3 ? std::atoi(argv[3]) : 100;
  if (runs <= 0 || lines <= 0 || gap_ms < 0) {
    std::fprintf(stderr, "usage: bench_feishu_long_answer [runs] [lines] [gap_ms]\n");
    return 2;
  }

  // Every line of an answer carries the same piece and a line end ("\x0A"
  // in the stream), so the card holds whole lines; the piece's size makes
  // the answer's size. Letters only, so trimming leaves each piece whole.
  std::atomic<const std::string*> event{nullptr};
  test::PacedSseServer::Options chat_options;
  chat_options.lines = lines;
  chat_options.pace = 0ms;
  chat_options.event = [&event](int) { return *event.load(); };
  test::PacedSseServer chat(chat_options);

  test::FakeFeishuServer feishu;
  feishu.set_record_limit(8);  // the fake would otherwise keep every update
  std::atomic<std::size_t> updates{0};
  feishu.on_request([&updates](const test::FeishuRequest& r) {
    if (r.op == test::FeishuOp::card_element_content) ++updates;
  });

  channels::feishu::FeishuOptions options;
  options.rest_client.domain = feishu.domain();
  options.long_conn.domain = feishu.domain();
  options.stream_min_gap = std::chrono::milliseconds(gap_ms);
  options.console = [](const std::string&) {};
  auto registry = channels::ConnectionRegistry::create(channels::FEISHU_CHANNEL);
  registry->set_runner(channels::feishu::make_feishu_runner(options));
  registry->start(feishu.options().app_id, feishu.options().app_secret,
                  chat::make_chat_config(chat.origin(), "1", "agent-long", "login"));
  if (!test::FakeFeishuServer::wait_until([&] { return feishu.open_connections() == 1; }, 60s)) {
    std::fprintf(stderr, "the app did not connect\n");
    return 1;
  }
  std::this_thread::sleep_for(200ms);

  NewThreadWatch watch;
  const std::vector<std::size_t> sizes = {100'000, 1'000'000};
  std::vector<std::vector<Sample>> samples(sizes.size());
  int message = 0;
  for (int run = 0; run < runs; ++run) {
    for (std::size_t s = 0; s < sizes.size(); ++s) {
      std::string piece;
      const std::size_t per_line = sizes[s] / static_cast<std::size_t>(lines);
      for (std::size_t i = 0; i + 1 < per_line; ++i) piece += static_cast<char>('a' + i % 26);
      const std::string text = "data: " + piece + "\\x0A\n\n";
      event = &text;
      registry->events();
      const std::size_t updates_before = updates.load();
      watch.start();
      const double conn0 = named_run_s("Feishu conn"), process0 = process_cpu_s() - watch.own_cpu_s();
      const auto t0 = Clock::now();
      const std::string id = "om_long_" + std::to_string(++message);
      feishu.push_event(test::FakeFeishuServer::message_event("long", "oc_long_" + std::to_string(message), id));
      bool done = false;
      while (!done && Clock::now() - t0 < 600s) {
        for (const auto& e : registry->events()) done = done || e["type"] == "reply_sent";
        if (!done) std::this_thread::sleep_for(2ms);
      }
      if (!done) {
        std::fprintf(stderr, "an answer did not complete\n");
        return 1;
      }
      const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
      std::this_thread::sleep_for(20ms);  // the answering thread ends right after
      samples[s].push_back({watch.take() + named_run_s("Feishu conn") - conn0,
                            process_cpu_s() - watch.own_cpu_s() - process0, wall,
                            updates.load() - updates_before});
    }
  }

  std::printf("Feishu channel, answers of %d lines into a streaming card, update gap %d ms, %d runs each (medians)\n",
              lines, gap_ms, runs);
  std::printf("%-8s %14s %14s %10s %13s\n", "answer", "channel CPU", "process CPU", "wall", "card updates");
  std::vector<double> channel(sizes.size()), process(sizes.size()), counts(sizes.size());
  for (std::size_t s = 0; s < sizes.size(); ++s) {
    std::vector<double> c, p, w, u;
    for (const auto& x : samples[s]) {
      c.push_back(x.channel_cpu);
      p.push_back(x.process_cpu);
      w.push_back(x.wall);
      u.push_back(static_cast<double>(x.updates));
    }
    channel[s] = median(c);
    process[s] = median(p);
    counts[s] = median(u);
    std::printf("%-8s %11.1f ms %11.1f ms %7.1f ms %13.0f\n", s == 0 ? "100 KB" : "1 MB", channel[s] * 1e3,
                process[s] * 1e3, median(w) * 1e3, counts[s]);
  }
  std::printf("ratio 1 MB / 100 KB: channel CPU %.1f, process CPU %.1f, card updates %.1f\n",
              channel[1] / std::max(channel[0], 1e-9), process[1] / std::max(process[0], 1e-9),
              counts[1] / std::max(counts[0], 1.0));
  registry->stop();
  std::this_thread::sleep_for(300ms);
  overflows.report();
  return 0;
}
