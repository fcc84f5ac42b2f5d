// Load check of the bot client against the fake server on loopback:
//  1. many clients in one process, authenticated and heartbeating with a short
//     interval: memory per client and CPU of the clients' loop thread;
//  2. one client sending many stream replies through one request id, each
//     acknowledged at once: replies per second.
// Usage: bench_wecom_client [--clients 200] [--heartbeat-ms 200] [--seconds 5] [--replies 10000]
#include <pthread.h>
#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "tests/fake_wecom/fake_wecom_server.hpp"
#include "tests/support/listen_overflows.hpp"
#include "wecom_bot/wecom_bot.hpp"

using namespace ovra;
using namespace ovra::wecom;
using namespace std::chrono;

namespace {

// Drops everything below error level, so that log output does not weigh on the measured CPU time.
// The precision in the format is needed because a string_view has no terminating null.
class NullLogger : public Logger {
 public:
  void write(LogLevel level, std::string_view message, const std::vector<std::string>&) override {
    if (level == LogLevel::error) std::fprintf(stderr, "client error: %.*s\n", int(message.size()), message.data());
  }
};

// `field` must include the colon, since the number is parsed right after it: "VmRSS:   5120 kB"
// gives 5120, as stol skips the blanks and stops at the unit. Returns -1 when no line starts with
// `field`.
long status_kb(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
  return -1;
}

// Reads another thread's CPU clock, so that thread must not have been joined yet. Returns -1 when
// it has no such clock.
double thread_cpu_seconds(pthread_t t) {
  clockid_t id;
  if (pthread_getcpuclockid(t, &id) != 0) return -1;
  timespec ts{};
  clock_gettime(id, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// The first match wins, and a name without a value after it is ignored. Text that is not a number
// counts as 0, not as the fallback.
int arg(int argc, char** argv, const char* name, int fallback) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return std::atoi(argv[i + 1]);
  return fallback;
}

// `i` gives each client a bot id of its own.
WSClientOptions options_for(const std::string& url, int i, int heartbeat_ms, std::shared_ptr<Logger> logger) {
  WSClientOptions o;
  o.bot_id = "bench-bot-" + std::to_string(i);
  o.secret = "bench-secret";
  o.ws_url = url;
  o.heartbeat_interval = heartbeat_ms;
  o.logger = std::move(logger);
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const int clients = arg(argc, argv, "--clients", 200);
  const int heartbeat_ms = arg(argc, argv, "--heartbeat-ms", 200);
  const int seconds_to_run = arg(argc, argv, "--seconds", 5);
  const int replies = arg(argc, argv, "--replies", 10000);

  test::ListenOverflowWatch overflows;
  test::FakeWeComServer server;
  auto logger = std::make_shared<NullLogger>();

  // ---- 1: many heartbeating clients ----
  const long rss_before = status_kb("VmRSS:");
  net::io_context loop;
  // Keeps loop.run() from returning before the first connect has been posted.
  auto guard = net::make_work_guard(loop);
  std::vector<std::unique_ptr<WSClient>> bots;
  // A plain int is enough because only the loop thread touches it once that thread runs.
  int authenticated = 0;
  for (int i = 0; i < clients; ++i) {
    bots.push_back(std::make_unique<WSClient>(options_for(server.url(), i, heartbeat_ms, logger), loop));
    bots.back()->on("authenticated", [&](const EventArgs&) { ++authenticated; });
  }
  std::thread runner([&] { loop.run(); });
  const auto t0 = steady_clock::now();
  // Clients may only be used on their loop's thread, so the connects are started from there.
  net::post(loop, [&] {
    for (auto& b : bots) net::co_spawn(loop, b->connect(), net::detached);
  });
  while (server.handshakes() < clients && steady_clock::now() - t0 < seconds(60)) std::this_thread::sleep_for(10ms);
  // A finished handshake does not mean that the authentication answer has arrived, so the clients
  // get a little longer. The connect time below includes this pause.
  std::this_thread::sleep_for(200ms);
  const double connect_s = duration<double>(steady_clock::now() - t0).count();

  // Pings and CPU time are read before and after the window, so the connecting phase does not
  // count.
  const auto pings_before = server.frames_with_cmd("ping").size();
  const double cpu_before = thread_cpu_seconds(runner.native_handle());
  const auto w0 = steady_clock::now();
  std::this_thread::sleep_for(seconds(seconds_to_run));
  const double wall = duration<double>(steady_clock::now() - w0).count();
  const double cpu = thread_cpu_seconds(runner.native_handle()) - cpu_before;
  const auto pings = server.frames_with_cmd("ping").size() - pings_before;
  const long rss_peak = status_kb("VmHWM:");
  const long rss_now = status_kb("VmRSS:");
  int auth_seen = 0;
  {
    std::promise<int> p;
    // The counter belongs to the loop thread; reading it there and handing it over through a
    // promise avoids a data race.
    net::post(loop, [&] { p.set_value(authenticated); });
    auth_seen = p.get_future().get();
  }
  std::printf("clients: %d connected in %.2f s, %d authenticated, heartbeat every %d ms\n", clients, connect_s,
              auth_seen, heartbeat_ms);
  std::printf("heartbeats acknowledged over %.1f s: %zu (%.0f/s)\n", wall, pings, double(pings) / wall);
  std::printf("memory: RSS %ld kB before, %ld kB now, peak %ld kB (the fake server shares the process)\n",
              rss_before, rss_now, rss_peak);
  // A growth of 30000 kB with 200 clients, for example, prints as 150.0 kB.
  std::printf("memory per client: %.1f kB (peak RSS growth / clients, server side included)\n",
              double(rss_peak - rss_before) / clients);
  std::printf("CPU of the clients' loop thread: %.3f s over %.1f s = %.2f%% of one core\n", cpu, wall,
              100.0 * cpu / wall);

  net::post(loop, [&] {
    for (auto& b : bots) b->disconnect();
  });
  // Leaves time for the closing handshakes, which need the loop running. Only after the stop and
  // the join may the clients be destroyed.
  std::this_thread::sleep_for(300ms);
  guard.reset();
  loop.stop();
  runner.join();
  bots.clear();

  // ---- 2: one client, many stream replies through one request id ----
  net::io_context loop2;
  // This loop runs on the main thread, so the counters below need no locking. The long heartbeat
  // interval keeps pings from disturbing the reply rate.
  WSClient client(options_for(server.url(), -1, 30000, logger), loop2);
  bool done = false;
  double rate = 0;
  int failures = 0;
  net::co_spawn(
      loop2,
      [&]() -> net::awaitable<void> {
        co_await client.connect();
        // Only the request id matters here: it puts all replies into one queue of the connection
        // manager.
        const Json frame = Json::parse(R"({"cmd": "aibot_msg_callback", "headers": {"req_id": "bench-req"}})");
        const auto start = steady_clock::now();
        std::string content;
        for (int i = 0; i < replies; ++i) {
          content += "x";
          try {
            // Waits for the acknowledgement before sending the next reply, so the rate measures
            // sequential round trips, not a filled queue. Only the last reply carries the finish
            // flag.
            co_await client.reply_stream(frame, "bench-stream", content, i + 1 == replies);
          } catch (const std::exception&) {
            ++failures;
          }
          // Bounds the frame size: the content grows by one byte per reply, is sent at 201 bytes
          // and then starts again at 1.
          if (content.size() > 200) content.clear();
        }
        rate = replies / duration<double>(steady_clock::now() - start).count();
        done = true;
        // Without this the receive loop and the heartbeat would keep loop2.run() from returning.
        client.disconnect();
      },
      [](std::exception_ptr e) {
        if (e) std::fprintf(stderr, "reply phase failed: %s\n", error_text(e).c_str());
      });
  loop2.run();
  std::printf("stream replies: %d through one request id, %d failed, %.0f replies/s%s\n", replies, failures, rate,
              done ? "" : " (did not finish)");
  overflows.report();
  // Succeeds only if the reply phase finished without a failed reply and every client of the first
  // phase authenticated.
  return done && failures == 0 && auth_seen == clients ? 0 : 1;
}
