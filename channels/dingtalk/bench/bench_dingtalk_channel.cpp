// bench_dingtalk_channel: N DingTalk connections in one process, each
// answering M messages with a streaming chat answer into the AI card,
// against the fake DingTalk and a chat service in this process.
//
// Reports peak memory (RSS) in all and per connection (above the memory
// with the fakes up and no connection), the thread count, and the time from
// each chat line leaving the chat service to the card update that shows it
// arriving at the fake (p50, p99). Every line is at least 20 characters, so
// the throttle lets each one through at once: the time is our own cost.
//
//   bench_dingtalk_channel [connections=20] [messages=10] [lines=8] [pace_ms=60]
#include <sys/resource.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "channels/dingtalk/dingtalk.hpp"
#include "tests/fake_dingtalk/fake_dingtalk.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/listen_overflows.hpp"

using namespace std::chrono_literals;
using namespace ovra;
using Clock = std::chrono::steady_clock;

namespace {

int thread_count() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  return 0;
}

long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// A chat service whose every line is unique and whose sending time is
// recorded: line i of prompt P reads "<P>#<i> ........" (24+ characters).
class TimedChat {
 public:
  TimedChat(int lines, std::chrono::milliseconds pace) : lines_(lines), pace_(pace) {
    server_.new_task_queue = [] { return new httplib::ThreadPool(96); };
    server_.Get("/agent/chat/create", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string prompt = req.get_param_value("prompt");
      res.set_chunked_content_provider("text/event-stream", [this, prompt](size_t, httplib::DataSink& sink) {
        for (int i = 0; i < lines_; ++i) {
          std::this_thread::sleep_for(pace_);
          const std::string marker = prompt + "#" + std::to_string(i) + " ....................";
          const std::string event = "data: " + marker + "\\x0A\n\n";
          const auto at = Clock::now();
          if (!sink.write(event.data(), event.size())) return false;
          std::lock_guard g(mu_);
          sent_[marker] = at;
        }
        sink.done();
        return true;
      });
    });
    runner_ = std::make_unique<test::LoopbackHttpServer>(server_, "timed chat");
  }
  std::string base_url() const { return runner_->origin(); }
  std::map<std::string, Clock::time_point> sent() {
    std::lock_guard g(mu_);
    return sent_;
  }

 private:
  int lines_;
  std::chrono::milliseconds pace_;
  httplib::Server server_;
  std::mutex mu_;
  std::map<std::string, Clock::time_point> sent_;
  std::unique_ptr<test::LoopbackHttpServer> runner_;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  // The fakes must never be the limit: count dropped connection attempts.
  ovra::test::ListenOverflowWatch overflows;
  const int clients = argc > 1 ? std::atoi(argv[1]) : 20;
  const int messages = argc > 2 ? std::atoi(argv[2]) : 10;
  const int lines = argc > 3 ? std::atoi(argv[3]) : 8;
  const auto pace = std::chrono::milliseconds(argc > 4 ? std::atoi(argv[4]) : 60);

  test::FakeDingTalk dt;
  TimedChat chat(lines, pace);
  for (int c = 0; c < clients; ++c) dt.add_app("bench-" + std::to_string(c), "secret-" + std::to_string(c));

  channels::dingtalk::DingTalkOptions options;
  options.api.api_url = dt.api_url();
  auto registry = channels::ConnectionRegistry::create(channels::DINGTALK_CHANNEL,
                                                       channels::dingtalk::make_dingtalk_runner(options));
  std::this_thread::sleep_for(200ms);
  const long rss_before = rss_kib();
  const int threads_before = thread_count();
  std::atomic<bool> done{false};
  std::atomic<long> peak_rss{rss_before};
  std::atomic<int> peak_threads{threads_before};
  std::thread sampler([&] {
    while (!done) {
      peak_rss = std::max(peak_rss.load(), rss_kib());
      peak_threads = std::max(peak_threads.load(), thread_count());
      std::this_thread::sleep_for(2ms);
    }
  });

  const auto start = Clock::now();
  for (int c = 0; c < clients; ++c) {
    registry->start("bench-" + std::to_string(c), "secret-" + std::to_string(c),
                    chat::make_chat_config(chat.base_url(), "1", "agent-" + std::to_string(c), "login"));
  }
  if (!dt.wait_for_connections(static_cast<std::size_t>(clients), 60s)) {
    std::fprintf(stderr, "not every client connected\n");
    return 1;
  }
  const auto connected = Clock::now();
  std::this_thread::sleep_for(100ms);
  const long rss_connected = rss_kib();
  // Pushes go to the newest connection by default: name each one.
  std::vector<std::string> ids;
  for (int m = 0; m < messages; ++m) {
    for (int c = 0; c < clients; ++c) {
      const std::string conv = "c" + std::to_string(c);
      const std::string prompt = "m" + std::to_string(m) + "-" + conv;
      ids.push_back(dt.push_callback(test::FakeDingTalk::text_message(dt, conv, "staff-" + conv, prompt),
                                     static_cast<std::size_t>(c)));
    }
  }
  for (const auto& id : ids) {
    if (!dt.wait_for_ack(id, 300s)) {
      std::fprintf(stderr, "an answer did not complete\n");
      return 1;
    }
  }
  const auto finished = Clock::now();
  done = true;
  sampler.join();

  const auto sent = chat.sent();
  std::vector<double> latency_ms;
  for (const auto& r : dt.requests(test::FakeDingTalk::kCardStreaming)) {
    const std::string content = r.json()["content"];
    const auto hash = content.rfind('#');
    const auto line_start = content.rfind('\n', hash);
    const std::string marker = content.substr(line_start == std::string::npos ? 0 : line_start + 1);
    const auto it = sent.find(marker);
    if (it == sent.end()) continue;
    latency_ms.push_back(std::chrono::duration<double, std::milli>(r.at - it->second).count());
  }

  const double secs = std::chrono::duration<double>(finished - connected).count();
  std::printf("connections: %d, messages each: %d, lines per answer: %d, pace %lld ms\n", clients, messages, lines,
              static_cast<long long>(pace.count()));
  std::printf("all connected after %.0f ms; answers done in %.1f s\n",
              std::chrono::duration<double, std::milli>(connected - start).count(), secs);
  std::printf("peak RSS: %.1f MiB (%.1f MiB before the connections); per connection %.0f KiB\n",
              peak_rss / 1024.0, rss_before / 1024.0, static_cast<double>(peak_rss - rss_before) / clients);
  std::printf("RSS with every connection open, before any message: %.1f MiB (%.0f KiB per connection)\n",
              rss_connected / 1024.0, static_cast<double>(rss_connected - rss_before) / clients);
  std::printf("threads: %d before, peak %d (%.1f per connection)\n", threads_before, peak_threads.load(),
              static_cast<double>(peak_threads - threads_before) / clients);
  std::printf("chat line -> card update at the fake: %zu samples, p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
              latency_ms.size(), percentile(latency_ms, 0.5), percentile(latency_ms, 0.99),
              percentile(latency_ms, 1.0));
  registry->stop();
  std::this_thread::sleep_for(300ms);
  overflows.report();
  return 0;
}
