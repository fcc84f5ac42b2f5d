// bench_wecom_long_answer: what a long answer costs the WeCom channel. One
// bot answers a 100 KB and a 1 MB answer, each arriving as 10,000 stream
// lines at once, into its streams at the fake WeCom endpoint; the CPU time
// per answer should grow with the answer's length (ratio near 10), not with
// its square (100).
//
// Prints, per size, the median over the runs of: the CPU time of the
// channel (the whole process less the fake endpoint's and the chat
// service's threads), of its stream reader thread (sampled every
// millisecond while it lives, since it ends with its answer; the sampling
// thread itself is left out) and of the
// connection loop, the whole process's CPU time, the wall time and the
// number of stream frames; then the ratios 1 MB / 100 KB.
//
// Then one large push: a mixed message of 200,000 text items (about 9 MB of
// JSON, many small values, where copies of the parsed frame cost most), and
// the connection loop's CPU time from the push to its "message" event
// (parsing, dispatch, the text and the event).
//
//   bench_wecom_long_answer [runs=3] [lines=10000]
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "channels/registry.hpp"
#include "channels/wecom/wecom.hpp"
#include "tests/fake_wecom/fake_wecom_server.hpp"
#include "tests/support/listen_overflows.hpp"
#include "tests/support/long_answer_report.hpp"
#include "tests/support/paced_sse_server.hpp"
#include "tests/support/cpu_time.hpp"

using namespace std::chrono_literals;
using namespace ovra;
using Clock = std::chrono::steady_clock;

namespace {

using ovra::test::kLongAnswerSizes;
using ovra::test::median;
using ovra::test::process_cpu_s;
using ovra::test::thread_cpu_s;
using ovra::test::thread_run_s;

constexpr std::string_view kEndMark = "ENDOFANSWER";

double fakes_cpu_s() { return thread_cpu_s("fake wecom") + thread_cpu_s("paced sse"); }

}  // namespace

int main(int argc, char** argv) {
  test::ListenOverflowWatch overflows;
  const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  const int lines = argc > 2 ? std::atoi(argv[2]) : 10000;
  if (runs <= 0 || lines <= 1) {
    std::fprintf(stderr, "usage: bench_wecom_long_answer [runs] [lines]\n");
    return 2;
  }

  // Every line of an answer carries the same piece, the last one a mark that
  // tells the answer's end at the endpoint. Letters only, so trimming and
  // the Markdown stripping leave each piece whole.
  std::atomic<const std::string*> event{nullptr};
  const std::string last_event = "data: " + std::string(kEndMark) + "\n\n";
  test::PacedSseServer::Options chat_options;
  chat_options.lines = lines;
  chat_options.pace = 0ms;
  chat_options.event = [&](int i) { return i == lines - 1 ? last_event : *event.load(); };
  test::PacedSseServer chat(chat_options);

  test::FakeWeComServer::Options fake_options;
  fake_options.record_frames = false;
  test::FakeWeComServer wecom(fake_options);
  std::mutex mu;
  std::condition_variable cv;
  std::string current_req;
  std::size_t frames = 0;
  bool done = false;
  wecom.on_frame_summary([&](const test::FrameSummary& f) {
    if (f.cmd != "aibot_respond_msg") return;
    std::lock_guard g(mu);
    if (f.req_id != current_req) return;
    ++frames;
    const std::string_view c = f.stream_content;
    if (f.stream_finish && c.size() >= kEndMark.size() && c.substr(c.size() - kEndMark.size()) == kEndMark) {
      done = true;
      cv.notify_all();
    }
  });

  channels::wecom::WeComOptions options;
  options.ws_url = wecom.url();
  options.logger = std::make_shared<wecom::FunctionLogger>(
      [](wecom::LogLevel, std::string_view line) { std::fprintf(stderr, "%.*s\n", (int)line.size(), line.data()); },
      wecom::LogLevel::warn);
  auto registry =
      channels::ConnectionRegistry::create(channels::WECOM_CHANNEL, channels::wecom::make_wecom_runner(options));
  registry->start("bench-long", "secret", chat::make_chat_config(chat.origin(), "1", "agent-long", "login"));
  const auto t_connect = Clock::now();
  for (;;) {
    const auto entries = registry->entries();
    if (!entries.empty() && entries[0].status == channels::ChannelStatus::connected) break;
    if (Clock::now() - t_connect > 60s) {
      std::fprintf(stderr, "the bot did not connect\n");
      return 1;
    }
    std::this_thread::sleep_for(5ms);
  }
  std::this_thread::sleep_for(200ms);

  test::ThreadRunWatch readers("WeCom answer");  // the stream readers
  const auto& sizes = kLongAnswerSizes;
  std::vector<std::vector<std::vector<double>>> samples(sizes.size());
  for (int run = 0; run < runs; ++run) {
    for (std::size_t s = 0; s < sizes.size(); ++s) {
      std::string piece;
      const std::size_t per_line = sizes[s] / static_cast<std::size_t>(lines);
      for (std::size_t i = 0; i < per_line; ++i) piece += static_cast<char>('a' + i % 26);
      const std::string text = "data: " + piece + "\n\n";
      event = &text;
      readers.start();
      const double fakes0 = fakes_cpu_s(), process0 = process_cpu_s() - readers.own_cpu_s(),
                   loop0 = thread_run_s("WeCom conn");
      const auto t0 = Clock::now();
      {
        std::lock_guard g(mu);
        done = false;
        frames = 0;
        current_req.clear();
      }
      // The req_id is known only once the push is sent; frames of this
      // answer cannot come before the channel has read the push.
      std::unique_lock g(mu);
      const auto push = wecom.push_message_to("bench-long", {{"msgtype", "text"}, {"text", {{"content", "long"}}}});
      current_req = push["headers"]["req_id"].get<std::string>();
      if (!cv.wait_for(g, 600s, [&] { return done; })) {
        std::fprintf(stderr, "an answer did not complete\n");
        return 1;
      }
      const std::size_t n = frames;
      g.unlock();
      const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
      // The reader may still be handing its end over; let it finish.
      std::this_thread::sleep_for(20ms);
      const double process = process_cpu_s() - readers.own_cpu_s() - process0;
      samples[s].push_back({process - (fakes_cpu_s() - fakes0), readers.take(),
                            thread_run_s("WeCom conn") - loop0, process, wall, static_cast<double>(n)});
    }
  }

  // One large push, taken `runs` times.
  std::vector<double> big_push;
  std::size_t big_bytes = 0;
  const std::string short_event = "data: a\n\n";
  event = &short_event;  // short answers: each is over before the next push
  for (int run = 0; run < runs; ++run) {
    test::FakeJson items = test::FakeJson::array();
    for (int i = 0; i < 200000; ++i) items.push_back({{"msgtype", "text"}, {"text", {{"content", "x"}}}});
    const test::FakeJson body = {{"msgtype", "mixed"}, {"mixed", {{"msg_item", std::move(items)}}}};
    big_bytes = body.dump().size();
    registry->events();
    const double loop0 = thread_run_s("WeCom conn");
    wecom.push_message_to("bench-long", body);
    const auto t0 = Clock::now();
    bool seen = false;
    while (!seen && Clock::now() - t0 < 120s) {
      for (const auto& e : registry->events()) seen = seen || e["type"] == "message";
      if (!seen) std::this_thread::sleep_for(1ms);
    }
    if (!seen) {
      std::fprintf(stderr, "the large push was not taken\n");
      return 1;
    }
    big_push.push_back(thread_run_s("WeCom conn") - loop0);
    // Its answer (the chat service's lines) runs out before the next one.
    std::this_thread::sleep_for(2s);
  }

  std::printf("WeCom channel, answers of %d lines, %d runs each (medians)\n", lines, runs);
  test::print_long_answer_table({{test::ReportColumn::cpu, "channel CPU"},
                                 {test::ReportColumn::cpu, "reader CPU"},
                                 {test::ReportColumn::cpu, "loop CPU"},
                                 {test::ReportColumn::cpu, "process CPU"},
                                 {test::ReportColumn::wall, "wall"},
                                 {test::ReportColumn::count, "stream frames"}},
                                samples);
  std::printf("a push of %.1f MB (200,000 items): connection loop CPU %.1f ms to its message event\n",
              static_cast<double>(big_bytes) / 1e6, median(big_push) * 1e3);
  overflows.report();
  std::fflush(stdout);
  // Connection threads are detached and live with the process; leave at once.
  std::quick_exit(0);
}
