// bench_dingtalk_long_answer: what a long answer costs the DingTalk channel.
// One bot answers a 100 KB and a 1 MB answer, each arriving as 10,000 stream
// lines at once, into its AI card at the fake DingTalk; the CPU time per
// answer should grow with the answer's length (ratio near 10), not with its
// square (100).
//
// Prints, per size, the median over the runs of: the CPU time of the
// channel's threads (the connection loop and the answering thread, all named
// "DingTalk conn"), the whole process's CPU time (the fake and the chat
// service included: the fake reads every card update as JSON), the wall time
// and the number of card updates; then the ratios 1 MB / 100 KB.
//
// With card=0 the fake refuses the card: the answer then goes out once, as a
// text at its end, and the figures are those of reading the answer alone.
// With a card, every value that grew by 20 characters is a card update of
// the whole answer so far.
//
//   bench_dingtalk_long_answer [runs=3] [lines=10000] [card=1]
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "channels/dingtalk/dingtalk.hpp"
#include "tests/fake_dingtalk/fake_dingtalk.hpp"
#include "tests/support/listen_overflows.hpp"
#include "tests/support/long_answer_report.hpp"
#include "tests/support/paced_sse_server.hpp"
#include "tests/support/cpu_time.hpp"

using namespace std::chrono_literals;
using namespace ovra;
using Clock = std::chrono::steady_clock;

namespace {

using ovra::test::kLongAnswerSizes;
using ovra::test::process_cpu_s;
using ovra::test::thread_cpu_s;

}  // namespace

int main(int argc, char** argv) {
  test::ListenOverflowWatch overflows;
  const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  const int lines = argc > 2 ? std::atoi(argv[2]) : 10000;
  const bool card = argc > 3 ? std::atoi(argv[3]) != 0 : true;
  if (runs <= 0 || lines <= 0) {
    std::fprintf(stderr, "usage: bench_dingtalk_long_answer [runs] [lines]\n");
    return 2;
  }

  // Every line of an answer carries the same piece; the piece's size makes
  // the answer's size. Letters only, so trimming leaves each piece whole.
  std::atomic<const std::string*> event{nullptr};
  test::PacedSseServer::Options chat_options;
  chat_options.lines = lines;
  chat_options.pace = 0ms;
  chat_options.event = [&event](int) { return *event.load(); };
  test::PacedSseServer chat(chat_options);

  test::FakeDingTalk dt;
  dt.add_app("bench-long", "bench-secret");
  dt.set_record_limit(8);  // the fake would otherwise keep every update
  if (!card) dt.set_card_outcome(false, false);
  // Counted on arrival: the record keeps only the newest few.
  std::atomic<std::size_t> card_updates{0};
  dt.on_request([&card_updates](const test::DingTalkRequest& r) {
    if (r.path == test::FakeDingTalk::kCardStreaming) ++card_updates;
  });

  channels::dingtalk::DingTalkOptions options;
  options.api.api_url = dt.api_url();
  auto registry = channels::ConnectionRegistry::create(channels::DINGTALK_CHANNEL,
                                                       channels::dingtalk::make_dingtalk_runner(options));
  registry->start("bench-long", "bench-secret", chat::make_chat_config(chat.origin(), "1", "agent-long", "login"));
  if (!dt.wait_for_connections(1, 60s)) {
    std::fprintf(stderr, "the bot did not connect\n");
    return 1;
  }
  std::this_thread::sleep_for(200ms);

  const auto& sizes = kLongAnswerSizes;
  std::vector<std::vector<std::vector<double>>> samples(sizes.size());
  int message = 0;
  for (int run = 0; run < runs; ++run) {
    for (std::size_t s = 0; s < sizes.size(); ++s) {
      std::string piece;
      const std::size_t per_line = sizes[s] / static_cast<std::size_t>(lines);
      for (std::size_t i = 0; i < per_line; ++i) piece += static_cast<char>('a' + i % 26);
      const std::string text = "data: " + piece + "\n\n";
      event = &text;
      const std::size_t updates_before = card_updates.load();
      const double channel0 = thread_cpu_s("DingTalk conn"), process0 = process_cpu_s();
      const auto t0 = Clock::now();
      const std::string conv = "conv-" + std::to_string(++message);
      const std::string id = dt.push_callback(test::FakeDingTalk::text_message(dt, conv, "staff-" + conv, "long"));
      if (!dt.wait_for_ack(id, 600s)) {
        std::fprintf(stderr, "an answer did not complete\n");
        return 1;
      }
      samples[s].push_back({thread_cpu_s("DingTalk conn") - channel0, process_cpu_s() - process0,
                            std::chrono::duration<double>(Clock::now() - t0).count(),
                            static_cast<double>(card_updates.load() - updates_before)});
    }
  }

  std::printf("DingTalk channel, answers of %d lines, %s, %d runs each (medians)\n", lines,
              card ? "into the AI card" : "no card (one text at the end)", runs);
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
