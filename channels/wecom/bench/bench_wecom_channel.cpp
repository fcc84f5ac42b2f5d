// Many WeCom bots in one process: each answers its messages one after
// another from a chat service that streams its lines at a steady pace.
//
//   bench_wecom_channel [bots=100] [messages=10] [lines=50] [pace_ms=10]
//
// Reports the process's memory (baseline with the fakes running, peak, and
// the growth per bot), its thread count, and the time from a chat line
// leaving the chat service to the stream frame that first carries it
// reaching the WeCom endpoint (p50/p99 over those frames). Each line stamps
// its own send time into the answer; the fake endpoint reads it back.
//
// The fakes share the machine's cores with the bots; the CPU time of each is
// reported apart.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "channels/registry.hpp"
#include "channels/wecom/wecom.hpp"
#include "tests/fake_wecom/fake_wecom_server.hpp"
#include "tests/support/paced_sse_server.hpp"
#include "tests/support/listen_overflows.hpp"
#include "tests/support/cpu_time.hpp"

namespace {

using ovra::test::median;
using ovra::test::process_cpu_s;
using ovra::test::thread_cpu_s;

using Clock = std::chrono::steady_clock;

long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  const std::string k(key);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(k, 0) == 0) return std::atol(line.c_str() + k.size());
  return -1;
}

long long now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

}  // namespace

int main(int argc, char** argv) {
  // The fakes must never be the limit: count dropped connection attempts.
  ovra::test::ListenOverflowWatch overflows;
  using namespace ovra;
  using namespace std::chrono_literals;
  const int bots = argc > 1 ? std::atoi(argv[1]) : 100;
  const int messages = argc > 2 ? std::atoi(argv[2]) : 10;
  const int lines = argc > 3 ? std::atoi(argv[3]) : 50;
  const int pace_ms = argc > 4 ? std::atoi(argv[4]) : 10;
  if (bots <= 0 || messages <= 0 || lines <= 0 || pace_ms < 0) {
    std::fprintf(stderr, "usage: bench_wecom_channel [bots] [messages] [lines] [pace_ms]\n");
    return 2;
  }

  // The chat service: every line is one piece of 20 characters, "Lnnn" and
  // the send time in nanoseconds (16 digits), so every line is a push of its
  // own and names its send time. All streams run on one thread with a timer
  // each, so the fake does not add a thread wake-up per line to the load it
  // measures.
  test::PacedSseServer::Options chat_options;
  chat_options.lines = lines;
  chat_options.pace = std::chrono::milliseconds(pace_ms);
  chat_options.event = [](int i) {
    char buf[64];
    const int len = std::snprintf(buf, sizeof buf, "data: L%03d%016lld\n\n", i % 1000, now_ns() % 10000000000000000LL);
    return std::string(buf, static_cast<std::size_t>(len));
  };
  test::PacedSseServer chat_runner(chat_options);

  test::FakeWeComServer::Options fake_options;
  fake_options.record_frames = false;
  test::FakeWeComServer wecom(fake_options);
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, int> bot_of_req;  // push req_id -> bot index
  std::deque<int> ready;                  // bots whose answer finished
  std::vector<double> latencies_ms;
  int finished = 0;
  wecom.on_frame_summary([&](const test::FrameSummary& f) {
    const long long arrived = now_ns() % 10000000000000000LL;
    if (f.cmd != "aibot_respond_msg") return;
    const std::string& content = f.stream_content;
    const bool finish = f.stream_finish;
    std::lock_guard g(mu);
    if (!finish && content.size() >= 16) {
      const long long sent = std::atoll(content.c_str() + content.size() - 16);
      latencies_ms.push_back(static_cast<double>(arrived - sent) / 1e6);
    }
    if (finish) {
      const auto it = bot_of_req.find(f.req_id);
      if (it != bot_of_req.end()) {
        ready.push_back(it->second);
        ++finished;
        cv.notify_all();
      }
    }
  });

  channels::wecom::WeComOptions options;
  options.ws_url = wecom.url();
  options.logger = std::make_shared<wecom::FunctionLogger>(
      [](wecom::LogLevel, std::string_view line) { std::fprintf(stderr, "%.*s\n", (int)line.size(), line.data()); },
      wecom::LogLevel::warn);
  auto registry =
      channels::ConnectionRegistry::create(channels::WECOM_CHANNEL, channels::wecom::make_wecom_runner(options));
  auto config = chat::make_chat_config(chat_runner.origin(), "1", "bench-agent", "bench-token");

  std::this_thread::sleep_for(100ms);
  const long base_rss = status_kib("VmRSS:");
  const long base_threads = status_kib("Threads:");
  std::atomic<bool> sampling{true};
  std::atomic<long> peak_threads{base_threads};
  std::thread sampler([&] {
    while (sampling) {
      peak_threads = std::max(peak_threads.load(), status_kib("Threads:"));
      std::this_thread::sleep_for(5ms);
    }
  });

  const auto t_connect = Clock::now();
  for (int b = 0; b < bots; ++b) registry->start("bench-bot-" + std::to_string(b), "secret", config);
  const auto all_connected = [&] {
    const auto entries = registry->entries();
    return std::all_of(entries.begin(), entries.end(),
                       [](const auto& e) { return e.status == channels::ChannelStatus::connected; });
  };
  while (!all_connected()) {
    if (Clock::now() - t_connect > 60s) {
      std::fprintf(stderr, "bots did not connect within 60 s\n");
      return 1;
    }
    std::this_thread::sleep_for(5ms);
  }
  const double connect_s = std::chrono::duration<double>(Clock::now() - t_connect).count();
  const long connected_rss = status_kib("VmRSS:");

  const auto push = [&](int b) {
    const auto f = wecom.push_message_to("bench-bot-" + std::to_string(b),
                                         {{"msgtype", "text"}, {"text", {{"content", "question"}}}});
    std::lock_guard g(mu);
    bot_of_req[f["headers"]["req_id"]] = b;
  };
  const auto t0 = Clock::now();
  std::vector<int> asked(static_cast<std::size_t>(bots), 0);
  for (int b = 0; b < bots; ++b) {
    ++asked[static_cast<std::size_t>(b)];
    push(b);
  }
  const int total = bots * messages;
  for (;;) {
    std::unique_lock g(mu);
    if (!cv.wait_for(g, 120s, [&] { return !ready.empty() || finished == total; })) {
      std::fprintf(stderr, "stalled: %d of %d answers finished\n", finished, total);
      return 1;
    }
    if (finished == total) break;
    const int b = ready.front();
    ready.pop_front();
    g.unlock();
    if (asked[static_cast<std::size_t>(b)] < messages) {
      ++asked[static_cast<std::size_t>(b)];
      push(b);
    }
  }
  const double run_s = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu_fake_wecom = thread_cpu_s("fake wecom"), cpu_paced_sse = thread_cpu_s("paced sse");
  const double cpu_all = process_cpu_s();
  sampling = false;
  sampler.join();
  const long peak_rss = status_kib("VmHWM:");

  std::vector<double> lat;
  {
    std::lock_guard g(mu);
    lat = latencies_ms;
  }
  std::printf("bots %d, messages per bot %d, lines per answer %d, pace %d ms\n", bots, messages, lines, pace_ms);
  std::printf("connect: all bots connected in %.2f s\n", connect_s);
  std::printf("answers: %d in %.2f s\n", total, run_s);
  std::printf("memory: baseline %.1f MiB (fakes), connected %.1f MiB, peak %.1f MiB; per bot %.0f KiB connected, "
              "%.0f KiB at peak\n",
              base_rss / 1024.0, connected_rss / 1024.0, peak_rss / 1024.0,
              static_cast<double>(connected_rss - base_rss) / bots, static_cast<double>(peak_rss - base_rss) / bots);
  std::printf("threads: %ld before the bots, %ld at peak\n", base_threads, peak_threads.load());
  std::printf("cpu (whole process, connecting included): %.2f s; fakes %.2f s (endpoint %.2f, chat service %.2f), "
              "bots and the rest %.2f s\n",
              cpu_all, cpu_fake_wecom + cpu_paced_sse, cpu_fake_wecom, cpu_paced_sse,
              cpu_all - cpu_fake_wecom - cpu_paced_sse);
  std::printf("line -> stream frame: %zu frames, p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", lat.size(),
              percentile(lat, 0.5), percentile(lat, 0.99), lat.empty() ? 0.0 : *std::max_element(lat.begin(), lat.end()));
  overflows.report();
  std::fflush(stdout);
  // Connection threads are detached and live with the process; leave at once.
  std::quick_exit(0);
}
