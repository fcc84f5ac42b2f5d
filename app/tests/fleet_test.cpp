// The fleet coordinator against a real etcd started here, with bots that only
// record their starts and stops: several coordinators share the same stored
// bots, and at no moment may a bot run on two of them.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/fleet.hpp"
#include "app/tests/fleet_platforms.hpp"
#include "channels/fleet/tests/etcd_server.hpp"
#include "tests/support/support.hpp"

namespace ovra::app {
namespace {

using namespace std::chrono_literals;

// The stored bots of the tests: ids starting with "wx" are WeChat bots
// (named by their token), the others WeCom.
class FakePlatforms : public test_fleet::RecordingPlatforms {
 public:
  void store(const std::vector<std::string>& ids) {
    std::vector<FleetBot> bots;
    for (const auto& id : ids) {
      const std::string channel = id.rfind("wx", 0) == 0 ? "wechat" : "wecom";
      bots.push_back({channel, {id, channel == "wechat" ? "" : "secret", "agent", ""}, fleet::bot_key(channel, id)});
    }
    RecordingPlatforms::store(std::move(bots));
  }
};

class FleetCoordinatorTest : public fleet::test_etcd::EtcdSuite {
 protected:
  void TearDown() override {
    instances_.clear();
    EXPECT_EQ(platforms_.overlaps(), std::vector<std::string>{});
  }

  fleet::EtcdSettings settings() const {
    fleet::EtcdSettings s;
    s.endpoints = {server_->endpoint()};
    s.prefix = std::string("/fleet-test/") + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "/";
    s.connect_timeout = 500ms;
    s.total_timeout = 1s;
    return s;
  }

  FleetCoordinator& add(const std::string& name) {
    FleetOptions o;
    o.instance = name;
    o.ttl = 2s;
    o.claim_delay = 300ms;
    o.poll_interval = 100ms;
    instances_.push_back(std::make_unique<FleetCoordinator>(settings(), o, platforms_.bots_for(name)));
    instances_.back()->start();
    return *instances_.back();
  }

  FakePlatforms platforms_;
  std::vector<std::unique_ptr<FleetCoordinator>> instances_;
};

std::vector<std::string> bot_ids(int n) {
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i) ids.push_back(i % 2 ? "wx-token-" + std::to_string(i) : "wecom-bot-" + std::to_string(i));
  return ids;
}

TEST_F(FleetCoordinatorTest, EachBotRunsOnceAndALostInstancesBotsSpreadOverTheOthers) {
  platforms_.store(bot_ids(9));
  auto& a = add("a");
  add("b");
  add("c");
  ASSERT_TRUE(test::poll_until([&] { return platforms_.each_once(); }, 30s));

  // A crash: its bots stop with it, its keys stay until the lease expires.
  const auto lost = platforms_.on("a");
  a.stop_bots();
  ASSERT_TRUE(test::poll_until([&] { return platforms_.each_once(); }, 30s));
  EXPECT_TRUE(platforms_.on("a").empty());
  // Every bot of the lost instance went to one of the others.
  for (const auto& key : lost) EXPECT_EQ(platforms_.on("b").count(key) + platforms_.on("c").count(key), 1u) << key;
}

// etcd gone (connections refused at once) or hanging (connections taken,
// nothing answered, every call waiting for its time limit): either way the
// bots stop by the lease's clock and come back with etcd.
TEST_F(FleetCoordinatorTest, WithoutEtcdEveryBotStopsAndComesBackWithIt) {
  struct Case {
    const char* name;
    std::function<void()> lose, restore;
  };
  const Case cases[] = {
      {"stopped", [] { server_->stop(); }, [] { ASSERT_TRUE(server_->resume()); }},
      {"frozen", [] { server_->freeze(true); }, [] { server_->freeze(false); }},
  };
  platforms_.store(bot_ids(4));
  auto& a = add("a");
  auto& b = add("b");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(test::poll_until([&] { return platforms_.each_once(); }, 30s));
    EXPECT_TRUE(a.lease_ok());

    c.lose();
    // Half the lease's time after the last renewal at the latest.
    EXPECT_TRUE(test::poll_until([&] { return platforms_.running_anywhere() == 0; }, 30s));
    EXPECT_FALSE(a.lease_ok());
    EXPECT_FALSE(b.lease_ok());

    ASSERT_NO_FATAL_FAILURE(c.restore());
    EXPECT_TRUE(test::poll_until([&] { return platforms_.each_once(); }, 30s));
  }
}

TEST_F(FleetCoordinatorTest, ReloadTakesUpAddedBotsAndGivesUpRemovedOnes) {
  platforms_.store({"wecom-one"});
  auto& a = add("a");
  ASSERT_TRUE(test::poll_until([&] { return platforms_.each_once(); }, 30s));

  platforms_.store({"wx-two", "wecom-three"});
  a.reload();
  ASSERT_TRUE(test::poll_until([&] { return platforms_.each_once() && platforms_.running_anywhere() == 2; }, 30s));
  EXPECT_EQ(a.running(), platforms_.stored_keys());
  // The removed bot's key is given back for the instances that still hold it.
  fleet::EtcdClient client(settings());
  EXPECT_TRUE(test::poll_until(
      [&] {
        const auto r = client.range_prefix(fleet::bot_key("wecom", "wecom-one"));
        return r.ok() && r.kvs.empty();
      },
      30s));
}

TEST_F(FleetCoordinatorTest, StopReleasesTheKeysAndTheOthersTakeThemAtOnce) {
  platforms_.store(bot_ids(4));
  auto& a = add("a");
  ASSERT_TRUE(test::poll_until([&] { return platforms_.each_once(); }, 30s));
  add("b");
  a.stop();
  EXPECT_TRUE(platforms_.on("a").empty());
  fleet::EtcdClient client(settings());
  const auto keys = client.range_prefix("instances/a");
  ASSERT_TRUE(keys.ok()) << keys.error;
  EXPECT_TRUE(keys.kvs.empty());  // the lease is revoked
  ASSERT_TRUE(test::poll_until([&] { return platforms_.on("b").size() == 4; }, 30s));
}

// The WeChat bot token never reaches etcd: its key is a digest.
TEST_F(FleetCoordinatorTest, StoreHoldsNoBotToken) {
  platforms_.store({"wx-secret-token-123"});
  add("a");
  ASSERT_TRUE(test::poll_until([&] { return platforms_.each_once(); }, 30s));
  fleet::EtcdClient client(settings());
  const auto all = client.range_prefix("");
  ASSERT_TRUE(all.ok()) << all.error;
  ASSERT_FALSE(all.kvs.empty());
  for (const auto& kv : all.kvs) {
    EXPECT_EQ(kv.key.find("wx-secret-token-123"), std::string::npos) << kv.key;
    EXPECT_EQ(kv.value.find("wx-secret-token-123"), std::string::npos) << kv.value;
  }
}

TEST(FleetInstanceName, UniquePerCallAndNamesTheProcess) {
  const std::string a = fleet_instance_name(), b = fleet_instance_name();
  EXPECT_NE(a, b);
  EXPECT_NE(a.find("-" + std::to_string(::getpid()) + "-"), std::string::npos) << a;
}

}  // namespace
}  // namespace ovra::app
