// How long a fleet of three takes to run the bots of an instance that died:
// three coordinators in this process on a real etcd started on loopback
// ports, sharing the stored bots (bots that only record their starts and
// stops), then one of them stops renewing without giving anything back, as a
// SIGKILL leaves it: its bots stop, its lease and keys stay until the lease
// runs out. Measured from that moment until each of its bots runs on a
// survivor; the moment its lease is gone in etcd is shown too, which splits
// the time into waiting for the lease and the takeover itself.
//
//   bench_fleet_takeover [ttl seconds=10] [bots=300]
//
// Poll interval and claim delay follow the lease as in the real program.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/fleet.hpp"
#include "app/tests/fleet_platforms.hpp"
#include "channels/fleet/tests/etcd_server.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ovra::app::FleetBot;
using ovra::app::FleetBots;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string cpu_model() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("model name", 0) == 0) {
      const auto colon = line.find(':');
      return colon == std::string::npos ? line : line.substr(colon + 2);
    }
  return "unknown";
}

// `n` bots over the four channels.
std::vector<FleetBot> stored_bots(int n) {
  const char* channels[] = {"wecom", "wechat", "feishu", "dingtalk"};
  std::vector<FleetBot> bots;
  for (int i = 0; i < n; ++i) {
    const std::string channel = channels[i % 4];
    const std::string id = channel + "-bot-" + std::to_string(i);
    bots.push_back({channel, {id, channel == "wechat" ? "" : "secret", "agent", ""}, ovra::fleet::bot_key(channel, id)});
  }
  return bots;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace ovra;
  const long ttl_s = argc > 1 ? std::atol(argv[1]) : 10;
  const long bots = argc > 2 ? std::atol(argv[2]) : 300;
  if (ttl_s < 1 || ttl_s > 3600 || bots < 3 || bots > 100000) {
    std::fprintf(stderr, "usage: bench_fleet_takeover [ttl seconds 1..3600] [bots >= 3]\n");
    return 2;
  }

  fleet::test_etcd::EtcdServer server;
  if (const auto why = server.start(); !why.empty()) {
    std::fprintf(stderr, "no etcd: %s\n", why.c_str());
    return 1;
  }
  fleet::EtcdSettings settings;
  settings.endpoints = {server.endpoint()};
  settings.prefix = "/bench-takeover/";

  const std::chrono::seconds ttl(ttl_s);
  app::FleetOptions base;
  base.ttl = ttl;
  const std::chrono::milliseconds ttl_ms(ttl);  // a quarter of 3 s is not 0 s
  base.poll_interval = std::min<std::chrono::milliseconds>(1000ms, ttl_ms / 4);
  base.claim_delay = std::min<std::chrono::milliseconds>(2000ms, ttl_ms / 2);

  ovra::app::test_fleet::RecordingPlatforms platforms;
  platforms.store(stored_bots(static_cast<int>(bots)));
  const std::vector<std::string> names{"a", "b", "c"};
  std::vector<std::unique_ptr<app::FleetCoordinator>> fleet;
  for (const auto& name : names) {
    auto o = base;
    o.instance = name;
    fleet.push_back(std::make_unique<app::FleetCoordinator>(settings, o, platforms.bots_for(name)));
    fleet.back()->start();
  }
  const auto start_limit = ttl * 3 + 60s;
  const auto t_start = Clock::now();
  while (!platforms.each_once() && Clock::now() - t_start < start_limit) std::this_thread::sleep_for(20ms);
  if (!platforms.each_once()) {
    std::fprintf(stderr, "the fleet did not run each bot once within %.0f s\n", seconds(start_limit));
    return 1;
  }
  const double settle_s = seconds(Clock::now() - t_start);
  // Let the renewals run a while, so the kill falls at some point of their cycle.
  std::this_thread::sleep_for(ttl / 2);

  const auto lost = platforms.on("a");
  std::printf("fleet takeover: nproc %ld, CPU %s\n", ::sysconf(_SC_NPROCESSORS_ONLN), cpu_model().c_str());
  std::printf("TTL %ld s, poll %lld ms, claim delay %lld ms, %ld bots on 3 instances (each once after %.2f s), "
              "%zu on a / %zu on b / %zu on c\n",
              ttl_s, static_cast<long long>(base.poll_interval.count()),
              static_cast<long long>(base.claim_delay.count()), bots, settle_s, lost.size(),
              platforms.on("b").size(), platforms.on("c").size());

  // The kill: a's bots and threads stop, its lease and keys stay in etcd.
  const auto t0 = Clock::now();
  fleet[0]->stop_bots();
  const double stop_s = seconds(Clock::now() - t0);

  // Watch a's instance key on a client of our own: its deletion is the
  // lease's expiry as the survivors can see it.
  std::optional<Clock::time_point> expired_at;
  fleet::EtcdClient watcher(settings);
  const std::vector<std::string> survivors{"b", "c"};
  const auto limit = ttl * 3 + 60s;
  while (Clock::now() - t0 < limit) {
    if (!expired_at) {
      const auto r = watcher.range_prefix("instances/a");
      if (r.ok() && r.kvs.empty()) expired_at = Clock::now();
    }
    if (platforms.running_on(lost, survivors) == lost.size()) break;
    std::this_thread::sleep_for(20ms);
  }
  const auto t_end = Clock::now();
  const std::size_t moved = platforms.running_on(lost, survivors);

  std::optional<Clock::time_point> first, last;
  std::vector<Clock::time_point> starts;
  for (const auto& key : lost) {
    const auto at = platforms.started_at(key);
    if (!at || *at < t0) continue;
    starts.push_back(*at);
    if (!first || *at < *first) first = at;
    if (!last || *at > *last) last = at;
  }
  // Claimed at the first sighting (by the bot's preferred survivor) or only
  // once the claim delay let the other survivor take it.
  std::size_t at_once = 0;
  for (const auto& at : starts) at_once += first && at - *first < base.claim_delay / 2;
  std::printf("stop of a (its threads joined): %.3f s\n", stop_s);
  if (expired_at)
    std::printf("a's lease gone in etcd after %.2f s\n", seconds(*expired_at - t0));
  else
    std::printf("a's lease still in etcd after %.2f s\n", seconds(t_end - t0));
  std::printf("bots moved: %zu of %zu\n", moved, lost.size());
  if (first && last)
    std::printf("first takeover after %.2f s, last after %.2f s (%.2f s after the lease was gone)\n",
                seconds(*first - t0), seconds(*last - t0), expired_at ? seconds(*last - *expired_at) : -1.0);
  std::printf("taken within half a claim delay of the first: %zu, later: %zu\n", at_once, starts.size() - at_once);
  std::printf("bots per surviving instance: b %zu, c %zu\n", platforms.on("b").size(), platforms.on("c").size());
  std::printf("bots started while running elsewhere: %zu\n", platforms.overlaps().size());

  fleet.clear();
  return moved == lost.size() && platforms.overlaps().empty() ? 0 : 1;
}
