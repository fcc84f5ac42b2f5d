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
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "channels/feishu/feishu.hpp"
#include "tests/fake_feishu/fake_feishu_server.hpp"
#include "tests/support/cpu_time.hpp"
#include "tests/support/listen_overflows.hpp"
#include "tests/support/long_answer_report.hpp"
#include "tests/support/paced_sse_server.hpp"

using namespace std::chrono_literals;
using namespace ovra;
using Clock = std::chrono::steady_clock;

namespace {

using ovra::test::kLongAnswerSizes;
using ovra::test::process_cpu_s;
using ovra::test::thread_run_s;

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

  test::ThreadRunWatch watch;  // the threads that appear for each answer
  const auto& sizes = kLongAnswerSizes;
  std::vector<std::vector<std::vector<double>>> samples(sizes.size());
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
      const double conn0 = thread_run_s("Feishu conn"), process0 = process_cpu_s() - watch.own_cpu_s();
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
      samples[s].push_back({watch.take() + thread_run_s("Feishu conn") - conn0,
                            process_cpu_s() - watch.own_cpu_s() - process0, wall,
                            static_cast<double>(updates.load() - updates_before)});
    }
  }

  std::printf("Feishu channel, answers of %d lines into a streaming card, update gap %d ms, %d runs each (medians)\n",
              lines, gap_ms, runs);
  test::print_long_answer_table({{test::ReportColumn::cpu, "channel CPU"},
                                 {test::ReportColumn::cpu, "process CPU"},
                                 {test::ReportColumn::wall, "wall"},
                                 {test::ReportColumn::count, "card updates"}},
                                samples);
  registry->stop();
  std::this_thread::sleep_for(300ms);
  overflows.report();
  return 0;
}
