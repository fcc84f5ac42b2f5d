// Many Feishu apps in one process answering with streaming cards.
//
//   bench_feishu_channel [apps=20] [messages_per_app=10] [lines=8] [pace_ms=40]
//
// Every app is a connection of one Feishu channel registry. Each app's driver
// delivers its messages one after another (the next once the previous card
// is closed). The chat service is a stamping SSE server in this process: each
// line it writes carries the steady-clock time at which it was written, and
// adds more than 20 characters, so the throttle lets every line through at
// once. Latency is the time from a line leaving the chat server to the card
// update carrying it reaching the REST seam.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "channels/feishu/feishu.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/listen_overflows.hpp"

namespace {

using namespace ovra;
using namespace ovra::channels;
using namespace ovra::channels::feishu;
using Clock = std::chrono::steady_clock;

// Sender and receiver share this process and its steady clock, so two readings can be subtracted
// directly.
long long now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Reads the count the Linux kernel reports for this process; the offset 8 skips "Threads:" and
// atoi skips the blanks after it. Returns -1 when the line cannot be found.
int thread_count() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  return -1;
}

long rss_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// Linux gives ru_maxrss in KiB. It covers the whole life of the process, so it can exceed the peak
// that the sampler sees.
long peak_rss_kib() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// Records the latency of every content update and tells drivers when a card
// is closed.
class TimingRest : public FeishuRest {
 public:
  ApiResult create_message(std::string_view, std::string_view chat_id, std::string_view msg_type,
                           std::string_view content) override {
    // The close call carries a card id but no chat id, so the link between them is kept when the
    // card is sent to its chat. Other message types need no entry.
    if (msg_type == "interactive") {
      const auto parsed = json::parse(content);
      std::lock_guard g(mu_);
      card_chat_[(*parsed)["data"]["card_id"].get<std::string>()] = std::string(chat_id);
    }
    return ok();
  }
  ApiResult reply_message(std::string_view, std::string_view, std::string_view) override { return ok(); }
  ApiResult create_card(std::string_view) override {
    // The id must not be empty, since the card code takes an empty one as a failed creation. The
    // atomic counter keeps ids distinct across apps.
    return ApiResult{true, 0, "success", "card-" + std::to_string(++cards_)};
  }
  ApiResult update_card_element_content(std::string_view, std::string_view, std::string_view content,
                                        long long) override {
    // Taken before parsing and locking, so that the bench's own work does not add to the latency.
    const long long arrived = now_ns();
    // The text is cumulative and holds the stamps of earlier lines too; the last one belongs to
    // the newest line. If an update carries several new lines, only the newest is measured. Text
    // without a stamp is not counted.
    const auto at = content.rfind('@');
    if (at != std::string_view::npos) {
      const long long sent = std::atoll(std::string(content.substr(at + 1)).c_str());
      std::lock_guard g(mu_);
      latencies_ns_.push_back(arrived - sent);
    }
    return ok();
  }
  ApiResult update_card_settings(std::string_view card_id, std::string_view, long long) override {
    std::lock_guard g(mu_);
    ++closed_;
    // Counting by chat lets each driver wait for its own card while other apps close theirs. Both
    // waits use the same condition variable, so all waiters are woken.
    ++closed_by_chat_[card_chat_[std::string(card_id)]];
    cv_.notify_all();
    return ok();
  }

  void wait_closed(long n) {
    std::unique_lock g(mu_);
    cv_.wait_for(g, std::chrono::seconds(60), [&] { return closed_ >= n; });
  }
  // Returns after 60 seconds even if the count was not reached, without telling the caller; a
  // shortfall shows in the printed cards_closed.
  void wait_closed(const std::string& chat_id, long n) {
    std::unique_lock g(mu_);
    cv_.wait_for(g, std::chrono::seconds(60), [&] { return closed_by_chat_[chat_id] >= n; });
  }
  long closed() {
    std::lock_guard g(mu_);
    return closed_;
  }
  std::vector<long long> latencies() {
    std::lock_guard g(mu_);
    return latencies_ns_;
  }

 private:
  static ApiResult ok() { return ApiResult{true, 0, "success", ""}; }
  std::atomic<long> cards_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  long closed_ = 0;
  std::map<std::string, std::string> card_chat_;
  std::map<std::string, long> closed_by_chat_;
  std::vector<long long> latencies_ns_;
};

// A long connection that runs until closed; the driver calls its handler.
class BenchConnection : public FeishuConnection {
 public:
  explicit BenchConnection(EventHandler h) : handler(std::move(h)) {}
  void start() override {
    std::unique_lock g(mu_);
    // The flag stays set, so a close that comes before start lets start return at once.
    cv_.wait(g, [&] { return closed_; });
  }
  void close() override {
    std::lock_guard g(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  EventHandler handler;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

// The content field is itself JSON text, such as {"text":"question 0"} dumped to a string, and not
// a nested object.
Json event(const std::string& chat_id, const std::string& message_id, const std::string& text) {
  Json m = Json::object({{"message_id", message_id}, {"chat_id", chat_id}, {"message_type", "text"},
                         {"content", json::dump_compact(Json::object({{"text", text}}))}});
  return Json::object({{"schema", "2.0"}, {"event", Json::object({{"message", m}})}});
}

}  // namespace

int main(int argc, char** argv) {
  // The fakes must never be the limit: count dropped connection attempts.
  ovra::test::ListenOverflowWatch overflows;
  const int apps = argc > 1 ? std::atoi(argv[1]) : 20;
  const int per_app = argc > 2 ? std::atoi(argv[2]) : 10;
  const int lines = argc > 3 ? std::atoi(argv[3]) : 8;
  const int pace_ms = argc > 4 ? std::atoi(argv[4]) : 40;
  // atoi gives 0 for text that is not a number, so such a value is refused for the first three
  // arguments. For pace_ms, 0 is allowed and means no pause between lines.
  if (apps <= 0 || per_app <= 0 || lines <= 0 || pace_ms < 0) {
    std::fprintf(stderr, "usage: bench_feishu_channel [apps] [messages_per_app] [lines] [pace_ms]\n");
    return 2;
  }

  // The chat service: every line is 24 characters of text and its stamp.
  httplib::Server chat_server;
  // An answer holds its worker for about lines times pace_ms, 320 ms with the defaults. One worker
  // per app plus eight spare, 28 for 20 apps, keeps answers from queueing. The server takes
  // ownership of the returned pool.
  chat_server.new_task_queue = [apps] { return new httplib::ThreadPool(static_cast<std::size_t>(apps) + 8); };
  chat_server.Get("/agent/chat/create", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/event-stream", [lines, pace_ms](std::size_t, httplib::DataSink& sink) {
      for (int i = 0; i < lines; ++i) {
        // The pause comes before the stamp is taken, so pacing is not part of the latency.
        std::this_thread::sleep_for(std::chrono::milliseconds(pace_ms));
        const std::string line = "data: line " + std::to_string(i) + " of the streamed answer@" +
                                 std::to_string(now_ns()) + "\n\n";
        // A failed write means the client has gone, and returning false ends the answer.
        if (!sink.write(line.data(), line.size())) return false;
      }
      sink.done();
      return true;
    });
  });
  test::LoopbackHttpServer chat_runner(chat_server, "bench chat service");
  const std::string chat_url = chat_runner.origin();

  auto rest = std::make_shared<TimingRest>();
  std::mutex conns_mu;
  std::vector<std::shared_ptr<BenchConnection>> conns;
  FeishuOptions options;
  options.console = [](const std::string&) {};
  // Every line is measured: lines come faster than the per-card gap allows.
  options.stream_min_gap = std::chrono::milliseconds(0);
  // All apps share one REST fake, so latencies and close counts cover the whole run.
  options.make_rest = [rest](const std::string&, const std::string&) -> std::shared_ptr<FeishuRest> { return rest; };
  options.make_connection = [&](const std::string&, const std::string&,
                                EventHandler h) -> std::shared_ptr<FeishuConnection> {
    auto c = std::make_shared<BenchConnection>(std::move(h));
    std::lock_guard g(conns_mu);
    conns.push_back(c);
    return c;
  };

  // Baselines are read before the registry exists. The figures are for the whole process, so the
  // growth also includes what the chat server and the drivers use during the run.
  const int threads_before = thread_count();
  const long rss_before = rss_kib();
  auto registry = ConnectionRegistry::create(FEISHU_CHANNEL, make_feishu_runner(options));
  for (int a = 0; a < apps; ++a) {
    registry->start("cli_bench_" + std::to_string(a), "secret",
                    chat::make_chat_config(chat_url, "1", "agent-" + std::to_string(a), "login"));
  }
  // Drivers index conns up to apps - 1, so every connection must exist first. The lock is released
  // on each turn to let make_connection add its entry.
  while (true) {
    std::lock_guard g(conns_mu);
    if (static_cast<int>(conns.size()) == apps) break;
  }

  std::atomic<int> peak_threads{0};
  std::atomic<long> peak_rss{0};
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    // The sampler is the only writer of both peaks, so a separate load and store cannot lose a
    // larger value. Peaks shorter than the 2 ms pause can be missed.
    while (sampling) {
      peak_threads = std::max(peak_threads.load(), thread_count());
      peak_rss = std::max(peak_rss.load(), rss_kib());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });

  const auto t0 = Clock::now();
  std::vector<std::thread> drivers;
  std::atomic<long> delivered{0};
  for (int a = 0; a < apps; ++a) {
    drivers.emplace_back([&, a] {
      std::shared_ptr<BenchConnection> c;
      {
        std::lock_guard g(conns_mu);
        // Connections are picked in the order they were made. The chat id comes from the driver,
        // so each driver still has a chat and a connection to itself.
        c = conns[a];
      }
      for (int m = 0; m < per_app; ++m) {
        const std::string chat_id = "oc_" + std::to_string(a);
        ++delivered;
        c->handler(event(chat_id, "om_" + std::to_string(a) + "_" + std::to_string(m), "question " + std::to_string(m)));
        // The target is cumulative: message 0 waits for one closed card in this chat, message 1
        // for two.
        rest->wait_closed(chat_id, m + 1);
      }
    });
  }
  for (auto& d : drivers) d.join();
  // Widened before multiplying. The drivers have already waited for their own cards, so this
  // blocks only if one of those waits ran out.
  rest->wait_closed(static_cast<long>(apps) * per_app);
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  sampling = false;
  sampler.join();

  std::vector<long long> lat = rest->latencies();
  std::sort(lat.begin(), lat.end());
  // Picks a sample by rank without interpolation: of 200 sorted values, p50 reads index 100 and
  // p99 index 198. The min keeps p = 1 inside the list, and the result is turned from nanoseconds
  // into milliseconds.
  auto pct = [&](double p) {
    if (lat.empty()) return 0.0;
    const auto i = std::min(lat.size() - 1, static_cast<std::size_t>(p * static_cast<double>(lat.size())));
    return static_cast<double>(lat[i]) / 1e6;
  };
  const long rss_growth = peak_rss.load() - rss_before;
  std::printf("apps=%d messages=%ld cards_closed=%ld updates=%zu elapsed=%.2fs\n", apps, delivered.load(),
              rest->closed(), lat.size(), secs);
  std::printf("latency chat line -> card update: p50=%.3f ms p99=%.3f ms max=%.3f ms\n", pct(0.50), pct(0.99),
              lat.empty() ? 0.0 : static_cast<double>(lat.back()) / 1e6);
  std::printf("RSS before=%ld KiB peak=%ld KiB (getrusage peak %ld KiB); growth %ld KiB = %.1f KiB per app\n",
              rss_before, peak_rss.load(), peak_rss_kib(), rss_growth, static_cast<double>(rss_growth) / apps);
  std::printf("threads before=%d peak=%d\n", threads_before, peak_threads.load());

  // Stopped while the chat server and conns are still alive, because make_connection holds
  // references to conns and its mutex.
  registry->stop();
  overflows.report();
  return 0;
}
