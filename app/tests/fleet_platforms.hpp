// Stand-in platforms for fleet coordinators in one process: bots that only
// record their starts and stops, as one table of where each bot runs, how
// many instances run it right now and when it started last. Shared by the
// coordinator tests and the takeover benchmark.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/fleet.hpp"

namespace ovra::app::test_fleet {

class RecordingPlatforms {
 public:
  using Clock = std::chrono::steady_clock;

  FleetBots bots_for(const std::string& instance) {
    FleetBots b;
    b.stored = [this] {
      std::lock_guard lk(mu_);
      return stored_;
    };
    b.start = [this, instance](const FleetBot& bot) {
      std::lock_guard lk(mu_);
      if (++live_[bot.key] > 1) overlaps_.push_back(bot.key + " started on " + instance + " while running elsewhere");
      on_[instance].insert(bot.key);
      started_at_[bot.key] = Clock::now();
    };
    b.stop = [this, instance](const FleetBot& bot) {
      std::lock_guard lk(mu_);
      --live_[bot.key];
      on_[instance].erase(bot.key);
    };
    return b;
  }

  void store(std::vector<FleetBot> bots) {
    std::lock_guard lk(mu_);
    stored_ = std::move(bots);
  }

  std::set<std::string> stored_keys() {
    std::lock_guard lk(mu_);
    std::set<std::string> out;
    for (const auto& b : stored_) out.insert(b.key);
    return out;
  }

  // Every stored bot runs exactly once.
  bool each_once() {
    std::lock_guard lk(mu_);
    for (const auto& b : stored_) {
      const auto it = live_.find(b.key);
      if (it == live_.end() || it->second != 1) return false;
    }
    return true;
  }

  int running_anywhere() {
    std::lock_guard lk(mu_);
    int n = 0;
    for (const auto& [key, count] : live_) n += count;
    return n;
  }

  std::set<std::string> on(const std::string& instance) {
    std::lock_guard lk(mu_);
    return on_[instance];
  }

  // How many of `keys` run on one of `instances`.
  std::size_t running_on(const std::set<std::string>& keys, const std::vector<std::string>& instances) {
    std::lock_guard lk(mu_);
    std::size_t n = 0;
    for (const auto& name : instances)
      for (const auto& key : on_[name]) n += keys.count(key);
    return n;
  }

  std::optional<Clock::time_point> started_at(const std::string& key) {
    std::lock_guard lk(mu_);
    const auto it = started_at_.find(key);
    if (it == started_at_.end()) return std::nullopt;
    return it->second;
  }

  // Each start of a bot that was already running elsewhere.
  std::vector<std::string> overlaps() {
    std::lock_guard lk(mu_);
    return overlaps_;
  }

 private:
  std::mutex mu_;
  std::vector<FleetBot> stored_;
  std::map<std::string, int> live_;
  std::map<std::string, std::set<std::string>> on_;
  std::map<std::string, Clock::time_point> started_at_;
  std::vector<std::string> overlaps_;
};

}  // namespace ovra::app::test_fleet
