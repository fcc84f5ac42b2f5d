// Throughput of one WeChat connection: the fake iLink service hands out
// messages in batches, the fake chat service answers at once, and the clock
// runs until every message has been answered at sendmessage.
//
//   bench_wechat [messages=1000] [batch=50] [answer workers=32]
//
// The fakes run in this process: the thread figures show the threads before
// the connection starts (the fakes' pools) and the peak while it runs.
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "channels/handled_store.hpp"
#include "channels/registry.hpp"
#include "channels/wechat/wechat.hpp"
#include "tests/fake_chat/fake_chat.hpp"
#include "tests/fake_ilink/fake_ilink.hpp"
#include "tests/support/listen_overflows.hpp"

namespace {

int thread_count() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  return -1;
}

long peak_rss_kib() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace ovra;
  using namespace std::chrono_literals;
  const int total = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int batch = argc > 2 ? std::atoi(argv[2]) : 50;
  const int workers = argc > 3 ? std::atoi(argv[3]) : static_cast<int>(channels::ANSWERS_PER_BOT);
  // "store": every message goes through the handled-message store first, as
  // in the program; "none": without it, for the comparison.
  const std::string store_mode = argc > 4 ? argv[4] : "store";
  if (total <= 0 || batch <= 0 || workers <= 0 || (store_mode != "store" && store_mode != "none")) {
    std::fprintf(stderr, "usage: bench_wechat [messages] [batch] [answer workers] [store|none]\n");
    return 2;
  }

  test::ListenOverflowWatch overflows;
  test::FakeIlinkService ilink;
  test::FakeChatService chat;
  chat.set_default(test::ChatScript::sse({"**answer** with `markdown`"}));
  ilink.set_hold(20ms);
  for (int sent = 0, n = 0; sent < total; ++n) {
    Json msgs = Json::array();
    for (int i = 0; i < batch && sent < total; ++i, ++sent) {
      msgs.push_back(test::FakeIlinkService::text_message("user" + std::to_string(sent) + "@im.wechat",
                                                          "ctx-" + std::to_string(sent), "question " + std::to_string(sent)));
    }
    ilink.push_updates(std::move(msgs), "cursor-" + std::to_string(n));
  }

  channels::wechat::WeChatOptions options;
  options.console = [](const std::string&) {};  // keep the terminal for the report
  options.answer_workers = static_cast<std::size_t>(workers);
  options.answer_waiting = static_cast<std::size_t>(total);  // every message answered, none refused as busy
  auto registry = channels::ConnectionRegistry::create(channels::WECHAT_CHANNEL,
                                                       channels::wechat::make_wechat_runner(options));
  const auto store_dir = std::filesystem::temp_directory_path() / ("bench_wechat_" + std::to_string(::getpid()));
  if (store_mode == "store") {
    std::filesystem::create_directories(store_dir);
    registry->set_handled_store(std::make_shared<channels::HandledStore>(store_dir / "wechat_handled.log"));
  }
  // The fakes' pools start their threads in the background: wait until the
  // count holds still.
  int threads_before = thread_count();
  for (int i = 0; i < 200; ++i) {
    std::this_thread::sleep_for(10ms);
    const int now = thread_count();
    if (now == threads_before && i >= 5) break;
    threads_before = now;
  }
  std::atomic<bool> done{false};
  std::atomic<int> peak_threads{threads_before};
  std::thread sampler([&] {
    while (!done) {
      const int t = thread_count();
      if (t > peak_threads) peak_threads = t;
      std::this_thread::sleep_for(2ms);
    }
  });

  rusage ru0{};
  ::getrusage(RUSAGE_SELF, &ru0);
  const auto t0 = std::chrono::steady_clock::now();
  registry->start("bench-bot-token", "", chat::make_chat_config(chat.base_url(), "1", "agent", "login"),
                  ilink.base_url());
  const bool all = ilink.wait_for(test::FakeIlinkService::kSendMessage, static_cast<std::size_t>(total), 300s);
  const auto t1 = std::chrono::steady_clock::now();
  rusage ru1{};
  ::getrusage(RUSAGE_SELF, &ru1);
  done = true;
  sampler.join();
  registry->stop();

  const double secs = std::chrono::duration<double>(t1 - t0).count();
  const auto answered = ilink.count(test::FakeIlinkService::kSendMessage);
  std::printf("messages answered: %zu of %d (batches of %d, %d answer workers)%s\n", answered, total, batch, workers,
              all ? "" : " - TIMED OUT");
  std::printf("elapsed: %.3f s\n", secs);
  const auto cpu = [](const rusage& r) {
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
  };
  std::printf("handled-message store: %s\n", store_mode == "store" ? "on" : "off");
  std::printf("process CPU per message (fakes included): %.1f us\n",
              answered > 0 ? (cpu(ru1) - cpu(ru0)) * 1e6 / static_cast<double>(answered) : 0.0);
  std::printf("throughput: %.1f messages/s\n", answered / secs);
  std::printf("peak memory (RSS): %.1f MiB\n", peak_rss_kib() / 1024.0);
  std::printf("threads: %d before start (fakes), peak %d\n", threads_before, peak_threads.load());
  overflows.report();
  std::error_code ec;
  std::filesystem::remove_all(store_dir, ec);
  // Workers may still be emitting their last event; end without joining them.
  std::fflush(stdout);
  std::_Exit(all ? 0 : 1);
}
