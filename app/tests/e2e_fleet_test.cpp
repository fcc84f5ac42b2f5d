// Three headless instances of the real program share one bot per platform
// through a real etcd started here: each bot has one live connection at its
// fake, the bots of an instance killed with SIGKILL move to the others and
// answer there, and without etcd every instance stops its bots until etcd is
// back. The fakes are sampled all along: no platform ever sees two
// connections of the same bot.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include "app/tests/app_process.hpp"
#include "app/tests/headless_bots.hpp"
#include "channels/fleet/tests/etcd_server.hpp"
#include "tests/fake_chat/fake_chat.hpp"
#include "tests/fake_dingtalk/fake_dingtalk.hpp"
#include "tests/fake_feishu/fake_feishu_server.hpp"
#include "tests/fake_ilink/fake_ilink.hpp"
#include "tests/fake_wecom/fake_wecom_server.hpp"

namespace ovra::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kAnswer = "舰队回答";
constexpr const char* kWeComBot = "fleet-wecom-bot";
constexpr const char* kWeComSecret = "fleet-wecom-secret-7c1d";
constexpr int kInstances = 3;

class FleetProcessTest : public AppProcessTest {
 protected:
  void SetUp() override {
    AppProcessTest::SetUp();
    if (HasFatalFailure()) return;
    const std::string why = etcd_.start();
    if (!why.empty()) GTEST_SKIP() << why;
    chat_.set_default(ChatScript::sse({kAnswer}));
    // A long poll stays in flight while its bot runs, so two pollers of the
    // same token would show as two.
    ilink_.set_hold(1s);
    HeadlessBots bots;
    bots.user_id = "u-fleet";
    bots.login_token = "login-fleet-31ab";
    bots.wecom_bot = kWeComBot;
    bots.wecom_secret = kWeComSecret;
    bots.ding_client = "fleet-ding-client";
    bots.ding_secret = "fleet-ding-secret-5e0f";
    bots.wechat_token = "fleet-wechat-token-9d2c";
    for (int i = 0; i < kInstances; ++i) {
      auto env = env_;
      const auto home = root_ / ("home" + std::to_string(i));
      const auto data = root_ / ("data" + std::to_string(i));
      std::filesystem::create_directories(home);
      env["HOME"] = home.string();
      env["FEISHU_CLIENT_DATA_DIR"] = data.string();
      env["OVRA_ETCD_ENDPOINTS"] = etcd_.endpoint();
      env["OVRA_ETCD_PREFIX"] = "/fleet-e2e/";
      env["OVRA_ETCD_LEASE_TTL_SEC"] = "2";
      store_headless_bots(data, env, bots, {chat_, wecom_, feishu_, dingtalk_, ilink_});
      envs_.push_back(env);
    }
    drivers_ = {wecom_driver(wecom_, kWeComBot), feishu_driver(feishu_, sent_), dingtalk_driver(dingtalk_, sent_),
                wechat_driver(ilink_, sent_)};
    sampler_ = std::thread([this] {
      while (!done_) {
        for (const auto& [label, n] : connections()) {
          if (n > 1) {
            std::lock_guard lk(mu_);
            overlaps_.insert(label + " (" + phase_ + ")");
          }
        }
        std::this_thread::sleep_for(20ms);
      }
    });
  }

  void TearDown() override {
    done_ = true;
    if (sampler_.joinable()) sampler_.join();
    std::lock_guard lk(mu_);
    EXPECT_TRUE(overlaps_.empty()) << "two connections at once on " << *overlaps_.begin();
  }

  // Live connections of each bot at its platform.
  std::vector<std::pair<std::string, int>> connections() {
    return {{"WeCom", wecom_.open_connections()},
            {"Feishu", feishu_.open_connections()},
            {"DingTalk", static_cast<int>(dingtalk_.open_connections())},
            {"WeChat", static_cast<int>(ilink_.in_flight(FakeIlinkService::kGetUpdates))}};
  }
  bool each(int n) {
    for (const auto& [label, count] : connections())
      if (count != n) return false;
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
    apps_[i] = std::make_unique<Process>(binary_, envs_[i], root_ / ("output" + std::to_string(i) + ".txt"),
                                         std::vector<std::string>{"--headless"});
  }

  // The bot keys an instance runs, as its log tells.
  std::set<std::string> owned(int i) const {
    std::set<std::string> out;
    std::ifstream in(root_ / ("home" + std::to_string(i)) / ".nuvrel" / "client.log");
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
  std::string outputs() const {
    std::string s;
    for (int i = 0; i < kInstances; ++i)
      s += "--- instance " + std::to_string(i) + " log:\n" +
           read_file(root_ / ("home" + std::to_string(i)) / ".nuvrel" / "client.log").substr(0, 6000);
    return s;
  }

  // Every bot answers a message. A message sent while its connection is
  // still being set up may be missed, so one goes again after a while.
  void every_bot_answers() {
    for (auto& d : drivers_) {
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

  fleet::test_etcd::EtcdServer etcd_;
  FakeChatService chat_;
  FakeWeComServer wecom_{FakeWeComServer::Options{false, "", "", kWeComBot, kWeComSecret}};
  FakeFeishuServer feishu_;
  FakeDingTalk dingtalk_;
  FakeIlinkService ilink_;
  int sent_ = 0;
  std::vector<Driver> drivers_;
  std::vector<std::map<std::string, std::string>> envs_;
  std::mutex mu_;
  std::set<std::string> overlaps_;
  std::string phase_ = "start";  // under mu_
  std::atomic<bool> done_{false};
  std::thread sampler_;
  std::unique_ptr<Process> apps_[kInstances];  // last: the programs end before the fakes
};

TEST_F(FleetProcessTest, EachBotRunsOnceMovesOnAKillAndWaitsForEtcd) {
  for (int i = 0; i < kInstances; ++i) start_instance(i);
  ASSERT_TRUE(poll_until([&] { return each(1); }, 60s)) << counts() << outputs();
  std::size_t total = 0;
  for (int i = 0; i < kInstances; ++i) total += owned(i).size();
  EXPECT_EQ(total, 4u) << outputs();
  ASSERT_NO_FATAL_FAILURE(every_bot_answers());

  // The instance with the most bots dies without a word; the lease runs out
  // and the others take its bots.
  int victim = 0;
  for (int i = 1; i < kInstances; ++i)
    if (owned(i).size() > owned(victim).size()) victim = i;
  const auto moved = owned(victim);
  ASSERT_FALSE(moved.empty());
  set_phase("kill");
  ASSERT_EQ(::kill(apps_[victim]->pid(), SIGKILL), 0);
  ASSERT_TRUE(poll_until(
      [&] {
        std::set<std::string> now;
        for (int i = 0; i < kInstances; ++i)
          if (i != victim)
            for (const auto& k : owned(i)) now.insert(k);
        return std::includes(now.begin(), now.end(), moved.begin(), moved.end()) && each(1);
      },
      60s))
      << counts() << outputs();
  ASSERT_NO_FATAL_FAILURE(every_bot_answers());

  // Without etcd no instance can renew its lease: every bot stops.
  set_phase("etcd stopped");
  etcd_.stop();
  EXPECT_TRUE(poll_until([&] { return each(0); }, 60s)) << counts() << outputs();
  set_phase("etcd back");
  ASSERT_TRUE(etcd_.resume());
  ASSERT_TRUE(poll_until([&] { return each(1); }, 60s)) << counts() << outputs();
  ASSERT_NO_FATAL_FAILURE(every_bot_answers());

  // SIGHUP reads the stored bots again and keeps the instance running.
  const int survivor = victim == 0 ? 1 : 0;
  const auto home_log = root_ / ("home" + std::to_string(survivor)) / ".nuvrel" / "client.log";
  const auto reads = [&] {
    const std::string log = read_file(home_log), line = "fleet: 4 stored bot(s)";
    int n = 0;
    for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
  };
  const int before = reads();
  ASSERT_EQ(::kill(apps_[survivor]->pid(), SIGHUP), 0);
  EXPECT_TRUE(poll_until([&] { return reads() == before + 1; }, 30s)) << outputs();
  EXPECT_TRUE(apps_[survivor]->running());
  EXPECT_TRUE(poll_until([&] { return each(1); }, 30s)) << counts();

  // All at once: one by one, the next would take over the released bots while
  // the fake still holds the long poll of a WeChat runner already gone, and
  // count it as a second poller.
  set_phase("stop");
  for (int i = 0; i < kInstances; ++i) {
    if (i != victim) {
      ASSERT_EQ(::kill(apps_[i]->pid(), SIGTERM), 0);
    }
  }
  for (int i = 0; i < kInstances; ++i) {
    if (i != victim) {
      EXPECT_EQ(apps_[i]->wait_exit(30s), 0) << outputs();
    }
  }
  EXPECT_TRUE(poll_until([&] { return each(0); }, 30s)) << counts();
}

}  // namespace
}  // namespace ovra::test
