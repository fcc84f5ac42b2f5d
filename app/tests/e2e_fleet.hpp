// The fixture of the fleet process tests: headless instances of the real
// program, each with its own home and data directory holding the same bots
// (one per platform), the platforms' fakes and the chat fake, and a sampler
// that records every moment a bot had two live connections at its fake.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/tests/app_process.hpp"
#include "app/tests/headless_bots.hpp"
#include "tests/fake_chat/fake_chat.hpp"
#include "tests/fake_dingtalk/fake_dingtalk.hpp"
#include "tests/fake_feishu/fake_feishu_server.hpp"
#include "tests/fake_ilink/fake_ilink.hpp"
#include "tests/fake_wecom/fake_wecom_server.hpp"

namespace ovra::test {

using namespace std::chrono_literals;

class FleetFixture : public AppProcessTest {
 protected:
  static constexpr const char* kAnswer = "舰队回答";
  static constexpr const char* kWeComBot = "fleet-wecom-bot";
  static constexpr const char* kWeComSecret = "fleet-wecom-secret-7c1d";

  using Env = std::map<std::string, std::string>;
  // A count of one bot's live connections at its fake.
  struct Watched {
    std::string label;
    std::function<int()> count;
    // How long two must be seen before they count as two: a fake that keeps
    // a request of a client already gone in flight until it answers it
    // (iLink's held long poll) shows a second one for up to that long.
    std::chrono::milliseconds grace{0};
  };

  // Stores the bots in `instances` data directories, gives each instance
  // its environment (`settings` adds the fleet's), and starts sampling.
  void set_up_fleet(int instances, const std::function<void(int, Env&)>& settings) {
    chat_.set_default(ChatScript::sse({kAnswer}));
    HeadlessBots bots;
    bots.user_id = "u-fleet";
    bots.login_token = "login-fleet-31ab";
    bots.wecom_bot = kWeComBot;
    bots.wecom_secret = kWeComSecret;
    bots.ding_client = "fleet-ding-client";
    bots.ding_secret = "fleet-ding-secret-5e0f";
    bots.wechat_token = "fleet-wechat-token-9d2c";
    for (int i = 0; i < instances; ++i) {
      auto env = env_;
      const auto home = root_ / ("home" + std::to_string(i));
      std::filesystem::create_directories(home);
      env["HOME"] = home.string();
      env["FEISHU_CLIENT_DATA_DIR"] = data_of(i).string();
      store_headless_bots(data_of(i), env, bots, {chat_, wecom_, feishu_, dingtalk_, ilink_});
      settings(i, env);
      envs_.push_back(env);
    }
    apps_.resize(static_cast<std::size_t>(instances));
    drivers_ = {wecom_driver(wecom_, kWeComBot), feishu_driver(feishu_, sent_), dingtalk_driver(dingtalk_, sent_),
                wechat_driver(ilink_, sent_)};
    watched_ = {{"WeCom", [this] { return wecom_.open_connections(); }},
                {"Feishu", [this] { return feishu_.open_connections(); }},
                {"DingTalk", [this] { return static_cast<int>(dingtalk_.open_connections()); }},
                {"WeChat", [this] { return static_cast<int>(ilink_.in_flight(FakeIlinkService::kGetUpdates)); }}};
    sampler_ = std::thread([this] { sample(); });
  }

  void TearDown() override {
    done_ = true;
    if (sampler_.joinable()) sampler_.join();
    std::lock_guard lk(mu_);
    EXPECT_TRUE(overlaps_.empty()) << "two connections at once on " << *overlaps_.begin();
  }

  std::filesystem::path data_of(int i) const { return root_ / ("data" + std::to_string(i)); }
  std::filesystem::path log_of(int i) const { return root_ / ("home" + std::to_string(i)) / ".nuvrel" / "client.log"; }

  // One more bot to watch at its fake, and one more to write to.
  void watch(Watched w) {
    std::lock_guard lk(mu_);
    watched_.push_back(std::move(w));
  }
  void add_driver(Driver d) {
    std::lock_guard lk(mu_);
    drivers_.push_back(std::move(d));
  }
  // Changes the grace of the bots watched so far with this label.
  void set_grace(const std::string& label, std::chrono::milliseconds grace) {
    std::lock_guard lk(mu_);
    for (auto& w : watched_)
      if (w.label == label) w.grace = grace;
  }

  // Live connections of each bot at its platform.
  std::vector<std::pair<std::string, int>> connections() {
    std::vector<Watched> watched;
    {
      std::lock_guard lk(mu_);
      watched = watched_;
    }
    std::vector<std::pair<std::string, int>> out;
    for (const auto& w : watched) out.emplace_back(w.label, w.count());
    return out;
  }
  bool each(int n) {
    for (const auto& [label, count] : connections())
      if (count != n) return false;
    return true;
  }
  // Each bot watched has one connection, but those of `idle`, which have none.
  bool each_once_but(const std::set<std::string>& idle) {
    for (const auto& [label, count] : connections())
      if (count != (idle.count(label) ? 0 : 1)) return false;
    return true;
  }
  std::string counts() {
    std::string s;
    for (const auto& [label, count] : connections()) s += label + "=" + std::to_string(count) + " ";
    return s;
  }

  void set_phase(const std::string& p) {
    std::lock_guard lk(mu_);
    phase_ = p;
  }

  void start_instance(int i) {
    apps_[static_cast<std::size_t>(i)] =
        std::make_unique<Process>(binary_, envs_[static_cast<std::size_t>(i)],
                                  root_ / ("output" + std::to_string(i) + ".txt"), std::vector<std::string>{"--headless"});
  }
  Process& app(int i) { return *apps_[static_cast<std::size_t>(i)]; }
  int instances() const { return static_cast<int>(envs_.size()); }

  // The bot keys an instance runs, as its log tells.
  std::set<std::string> owned(int i) const {
    std::set<std::string> out;
    std::ifstream in(log_of(i));
    for (std::string line; std::getline(in, line);) {
      for (const auto& [word, add] : {std::pair{"fleet: starting ", true}, std::pair{"fleet: stopping ", false}}) {
        const auto at = line.find(word);
        if (at == std::string::npos) continue;
        const std::string key = line.substr(at + std::string(word).size());
        if (add)
          out.insert(key);
        else
          out.erase(key);
      }
    }
    return out;
  }
  // How many lines of the instance's log hold `needle`.
  int log_count(int i, const std::string& needle) const {
    const std::string log = read_file(log_of(i));
    int n = 0;
    for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
  }
  std::string outputs() const {
    std::string s;
    for (int i = 0; i < instances(); ++i)
      s += "--- instance " + std::to_string(i) + " log:\n" + read_file(log_of(i)).substr(0, 6000);
    return s;
  }

  // Every bot answers a message. A message sent while its connection is
  // still being set up may be missed, so one goes again after a while.
  void every_bot_answers() {
    std::vector<Driver> drivers;
    {
      std::lock_guard lk(mu_);
      drivers = drivers_;
    }
    for (auto& d : drivers) {
      SCOPED_TRACE(d.label);
      bool answered = false;
      for (int attempt = 0; attempt < 4 && !answered; ++attempt) {
        const std::string key = d.send("你好 " + d.label + " " + std::to_string(attempt));
        answered = poll_until(
            [&] {
              const auto a = d.answer(key);
              return a && a->find(kAnswer) != std::string::npos;
            },
            15s);
      }
      EXPECT_TRUE(answered) << counts() << outputs();
    }
  }

  FakeChatService chat_;
  FakeWeComServer wecom_{FakeWeComServer::Options{false, "", "", kWeComBot, kWeComSecret}};
  FakeFeishuServer feishu_;
  FakeDingTalk dingtalk_;
  FakeIlinkService ilink_;
  int sent_ = 0;
  std::vector<Env> envs_;

 private:
  void sample() {
    using Clock = std::chrono::steady_clock;
    // A count below two for this long ends a run of two (a poller between
    // two polls dips for a moment).
    constexpr auto kDip = std::chrono::milliseconds(250);
    struct Run {
      bool on = false;
      Clock::time_point since, last;
    };
    std::map<std::string, Run> runs;
    while (!done_) {
      std::vector<Watched> watched;
      {
        std::lock_guard lk(mu_);
        watched = watched_;
      }
      const auto now = Clock::now();
      for (const auto& w : watched) {
        auto& run = runs[w.label];
        if (w.count() > 1) {
          if (!run.on) run = {true, now, now};
          run.last = now;
          if (now - run.since >= w.grace) {
            std::lock_guard lk(mu_);
            overlaps_.insert(w.label + " (" + phase_ + ")");
          }
        } else if (run.on && now - run.last > kDip) {
          run.on = false;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  std::vector<Driver> drivers_;   // under mu_
  std::vector<Watched> watched_;  // under mu_
  std::mutex mu_;
  std::set<std::string> overlaps_;
  std::string phase_ = "start";  // under mu_
  std::atomic<bool> done_{false};
  std::thread sampler_;

 protected:
  std::vector<std::unique_ptr<Process>> apps_;  // last: the programs end before the fakes
};

}  // namespace ovra::test
