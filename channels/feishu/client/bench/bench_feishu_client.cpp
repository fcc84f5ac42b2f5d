// Events per second through one long connection from the fake Feishu (a
// handler that does nothing), and the acknowledgement latency: event frame
// sent by the fake -> ack received by the fake, p50/p99.
//
//   bench_feishu_client [events=20000] [latency_samples=2000]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "channels/feishu/client/open_platform.hpp"
#include "tests/fake_feishu/fake_feishu_server.hpp"
#include "tests/support/listen_overflows.hpp"

using namespace std::chrono;
using ovra::test::FakeFeishuServer;

int main(int argc, char** argv) {
  // The fakes must never be the limit: count dropped connection attempts.
  ovra::test::ListenOverflowWatch overflows;
  const int events = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int samples = argc > 2 ? std::atoi(argv[2]) : 2000;

  FakeFeishuServer fake;
  std::mutex mu;
  std::condition_variable cv;
  long acks = 0;
  fake.on_ack([&](const ovra::test::FeishuFrameSeen&) {
    {
      std::lock_guard lock(mu);
      ++acks;
    }
    cv.notify_all();
  });
  auto wait_acks = [&](long n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 120s, [&] { return acks >= n; });
  };

  std::atomic<long> handled{0};
  ovra::feishu::LongConnOptions options;
  options.domain = fake.domain();
  ovra::feishu::LongConnClient client(fake.options().app_id, fake.options().app_secret,
                                      [&](const ovra::Json&) { ++handled; }, options);
  std::thread runner([&] { client.start(); });
  while (fake.open_connections() < 1) std::this_thread::sleep_for(1ms);

  const ovra::Json event = FakeFeishuServer::message_event("bench message: 你好，这是一条测试消息");
  // Throughput: the fake pushes as fast as it can; done when every event is acked.
  const auto t0 = steady_clock::now();
  for (int i = 0; i < events; ++i) fake.push_event(event);
  if (!wait_acks(events)) {
    std::fprintf(stderr, "only %ld of %d events acknowledged\n", acks, events);
    return 1;
  }
  const double secs = duration<double>(steady_clock::now() - t0).count();
  while (handled < events) std::this_thread::sleep_for(1ms);
  std::printf("throughput: %d events in %.3f s = %.0f events/s (all %ld handled)\n", events, secs, events / secs,
              handled.load());

  // Latency: one event at a time.
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(samples));
  for (int i = 0; i < samples; ++i) {
    long target;
    {
      std::lock_guard lock(mu);
      target = acks + 1;
    }
    const auto sent = steady_clock::now();
    fake.push_event(event);
    if (!wait_acks(target)) return 1;
    us.push_back(duration<double, std::micro>(steady_clock::now() - sent).count());
  }
  std::sort(us.begin(), us.end());
  auto pct = [&](double p) { return us[std::min(us.size() - 1, static_cast<std::size_t>(p * us.size()))]; };
  std::printf("ack latency over %d events: p50 %.0f us, p99 %.0f us, max %.0f us\n", samples, pct(0.50), pct(0.99),
              us.back());

  client.close();
  runner.join();
  overflows.report();
  return 0;
}
