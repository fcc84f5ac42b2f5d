// Three headless instances of the real program share one bot per platform
// through a real etcd started here: each bot has one live connection at its
// fake, the bots of an instance killed with SIGKILL move to the others and
// answer there, and without etcd every instance stops its bots until etcd is
// back. The fakes are sampled all along: no platform ever sees two
// connections of the same bot.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <set>

#include "app/tests/e2e_fleet.hpp"
#include "channels/fleet/tests/etcd_server.hpp"

namespace ovra::test {
namespace {

using namespace std::chrono_literals;

constexpr int kInstances = 3;

class FleetProcessTest : public FleetFixture {
 protected:
  void SetUp() override {
    FleetFixture::SetUp();
    if (HasFatalFailure()) return;
    const std::string why = etcd_.start();
    if (!why.empty()) GTEST_SKIP() << why;
    // A long poll stays in flight while its bot runs, so two pollers of the
    // same token would show as two.
    ilink_.set_hold(1s);
    set_up_fleet(kInstances, [this](int, Env& env) {
      env["OVRA_ETCD_ENDPOINTS"] = etcd_.endpoint();
      env["OVRA_ETCD_PREFIX"] = "/fleet-e2e/";
      env["OVRA_ETCD_LEASE_TTL_SEC"] = "2";
    });
  }

  fleet::test_etcd::EtcdServer etcd_;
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
  ASSERT_EQ(::kill(app(victim).pid(), SIGKILL), 0);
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
  ASSERT_EQ(::kill(app(survivor).pid(), SIGHUP), 0);
  EXPECT_TRUE(poll_until([&] { return reads() == before + 1; }, 30s)) << outputs();
  EXPECT_TRUE(app(survivor).running());
  EXPECT_TRUE(poll_until([&] { return each(1); }, 30s)) << counts();

  // All at once: one by one, the next would take over the released bots while
  // the fake still holds the long poll of a WeChat runner already gone, and
  // count it as a second poller.
  set_phase("stop");
  for (int i = 0; i < kInstances; ++i) {
    if (i != victim) {
      ASSERT_EQ(::kill(app(i).pid(), SIGTERM), 0);
    }
  }
  for (int i = 0; i < kInstances; ++i) {
    if (i != victim) {
      EXPECT_EQ(app(i).wait_exit(30s), 0) << outputs();
    }
  }
  EXPECT_TRUE(poll_until([&] { return each(0); }, 30s)) << counts();
}

}  // namespace
}  // namespace ovra::test
