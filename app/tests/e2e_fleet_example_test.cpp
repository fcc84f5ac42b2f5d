// The README's fleet example as written, on one machine: a three-member etcd
// cluster from its /etc/default/etcd lines and three headless instances with
// the Environment= lines of its unit, "server N" being 127.0.0.N (see
// e2e_fleet_cluster.hpp for what is changed: addresses, ports when the
// README's are taken, data directories). Of the unit's settings only the
// addresses, the data directory and API_BASE_URL (the chat fake) change; the
// platforms' endpoints point at their fakes.
//
// Then what the README promises: each bot runs on one server and answers; a
// server lost (its program and its etcd member killed) leaves a cluster with
// quorum and its bots move to the others and answer; a bot added to every
// data directory and a reload (SIGHUP) is claimed once and answers; a server
// stopped (SIGTERM) hands its bots over at once. Each instance, a Type=notify
// unit with WatchdogSec=, tells systemd's socket it is ready, and stopping.
// The fakes are sampled all along: no bot ever has two live connections.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "app/tests/e2e_fleet.hpp"
#include "app/tests/e2e_fleet_cluster.hpp"
#include "app/tests/notify_socket.hpp"
#include "channels/fleet/etcd_client.hpp"
#include "common/http.hpp"

namespace ovra::test {
namespace {

using namespace std::chrono_literals;

constexpr int kServers = EtcdCluster::kMembers;
constexpr auto kHold = 1s;  // of iLink's long polls
constexpr const char* kNewToken = "fleet-wechat-token-added-51e7";

class FleetExampleTest : public FleetFixture {
 protected:
  void SetUp() override {
    FleetFixture::SetUp();
    if (HasFatalFailure()) return;
    const std::string readme = read_file(OVRA_README_PATH);
    const auto etcd_lines = key_values(readme_block(readme, "## Fleet", "ETCD_NAME="));
    const auto unit = readme_block(readme, "## Fleet", "[Unit]");
    unit_ = key_values(unit, "Environment=");
    // ExecStart=/usr/bin/ovra-client --headless: the program's arguments;
    // WatchdogSec=: what systemd tells the program in WATCHDOG_USEC.
    std::string watchdog_usec;
    for (const auto& [key, value] : key_values(unit)) {
      if (key == "WatchdogSec") watchdog_usec = std::to_string(std::atol(value.c_str()) * 1000000L);
      if (key == "ExecStart") {
        std::istringstream words(value);
        std::string word;
        words >> word;
        while (words >> word) args_.push_back(word);
      }
    }
    ASSERT_FALSE(etcd_lines.empty()) << "no /etc/default/etcd block under \"## Fleet\"";
    ASSERT_FALSE(unit_.empty()) << "no unit with Environment= lines under \"## Fleet\"";
    ASSERT_EQ(args_, std::vector<std::string>{"--headless"}) << "the unit's ExecStart= arguments";
    const std::string why = cluster_.start(etcd_lines);
    if (why.rfind("the etcd program is not installed", 0) == 0) GTEST_SKIP() << why;
    ASSERT_EQ(why, "");
    RecordProperty("etcd_ports", cluster_.on_readme_ports() ? "the README's 2379 and 2380" : "free ports of this run");

    ilink_.set_hold(kHold);
    ilink_added_.set_hold(kHold);
    set_up_fleet(kServers, [this, &watchdog_usec](int i, Env& env) {
      const int server = i + 1;
      for (const auto& [key, value] : unit_) {
        if (key == "FEISHU_CLIENT_DATA_DIR" || key == "API_BASE_URL") continue;  // set by the fixture: ours, the fake
        std::string v = cluster_.local(value);
        if (key == "OVRA_METRICS_ADDR") v = metrics_address(v, server);
        env[key] = v;
      }
      // Type=notify: systemd's socket, and the watchdog's interval.
      notify_.push_back(std::make_unique<NotifySocket>(root_ / ("notify" + std::to_string(server))));
      env["NOTIFY_SOCKET"] = notify_.back()->path().string();
      if (!watchdog_usec.empty()) env["WATCHDOG_USEC"] = watchdog_usec;
    });
    // A stopped runner's poll stays held at the fake until it is answered.
    set_grace("WeChat", kHold + 500ms);
    watch({"WeChat (added)",
           [this] { return static_cast<int>(ilink_added_.in_flight(FakeIlinkService::kGetUpdates)); }, kHold + 500ms});
  }

  // The unit's metrics address, 127.0.0.1:9464, is each server's own
  // loopback; here the servers share one, so server N listens on 127.0.0.N,
  // on 9464 when that is free.
  std::string metrics_address(const std::string& value, int server) {
    const auto colon = value.rfind(':');
    int port = colon == std::string::npos ? 0 : std::atoi(value.c_str() + colon + 1);
    if (port <= 0 || !port_free(server_address(server), port)) port = free_port_on(server_address(server));
    metrics_[server] = server_address(server) + ":" + std::to_string(port);
    return metrics_[server];
  }

  std::string endpoints() const {
    for (const auto& [key, value] : unit_)
      if (key == "OVRA_ETCD_ENDPOINTS") return cluster_.local(value);
    return {};
  }
  std::string prefix() const {
    for (const auto& [key, value] : unit_)
      if (key == "OVRA_ETCD_PREFIX") return value;
    return "/ovra/";
  }
  // The live instances registered in etcd, as the fleet's own keys say.
  std::optional<std::size_t> registered_instances() const {
    fleet::EtcdSettings s;
    std::istringstream list(endpoints());
    for (std::string e; std::getline(list, e, ',');) s.endpoints.push_back(e);
    s.prefix = prefix();
    fleet::EtcdClient client(s);
    const auto r = client.range_prefix("instances/");
    if (!r.ok()) return std::nullopt;
    return r.kvs.size();
  }

  // The instance (index) with the most bots among those still running.
  int busiest(const std::set<int>& running) const {
    int best = -1;
    for (int i : running)
      if (best < 0 || owned(i).size() > owned(best).size()) best = i;
    return best;
  }
  bool each_bot_once(const std::set<int>& running, std::size_t bots) const {
    std::multiset<std::string> all;
    for (int i : running)
      for (const auto& k : owned(i)) all.insert(k);
    if (all.size() != bots) return false;
    for (const auto& k : all)
      if (all.count(k) != 1) return false;
    return true;
  }

  EtcdCluster cluster_;
  std::vector<std::pair<std::string, std::string>> unit_;
  std::vector<std::string> args_;
  std::map<int, std::string> metrics_;
  std::vector<std::unique_ptr<NotifySocket>> notify_;  // by instance
  FakeIlinkService ilink_added_;
};

TEST_F(FleetExampleTest, ServersShareTheBotsLoseOneReloadAndStop) {
  const std::set<std::string> added_idle{"WeChat (added)"};
  std::set<int> running;
  for (int i = 0; i < kServers; ++i) {
    start_instance(i);
    running.insert(i);
  }
  // Each bot on exactly one server, one connection each, and answering.
  ASSERT_TRUE(poll_until([&] { return each_bot_once(running, 4) && each_once_but(added_idle); }, 60s))
      << counts() << outputs() << cluster_.logs();
  ASSERT_NO_FATAL_FAILURE(every_bot_answers());
  EXPECT_EQ(registered_instances(), std::optional<std::size_t>(3));
  for (int i = 0; i < kServers; ++i) {
    ASSERT_TRUE(notify_[static_cast<std::size_t>(i)]->ok());
    EXPECT_EQ(notify_[static_cast<std::size_t>(i)]->count("READY=1"), 1) << "server " << i + 1;
  }
  for (const auto& [server, address] : metrics_) {
    http::Request req;
    req.url = "http://" + address + "/healthz";
    EXPECT_EQ(http::perform(std::move(req)).result.status, 200) << "server " << server << " at " << address;
  }

  // Server lost: its program and its etcd member die without a word. Two
  // members of three keep quorum; its lease runs out and the others take its
  // bots.
  set_phase("server lost");
  const int lost = busiest(running);
  const auto moved = owned(lost);
  ASSERT_FALSE(moved.empty());
  ASSERT_EQ(::kill(app(lost).pid(), SIGKILL), 0);
  cluster_.kill(lost + 1);
  running.erase(lost);
  for (int i : running)
    EXPECT_TRUE(poll_until([&] { return cluster_.healthy(i + 1); }, 30s)) << "etcd member " << i + 1 << cluster_.logs();
  ASSERT_TRUE(poll_until(
      [&] {
        std::set<std::string> now;
        for (int i : running)
          for (const auto& k : owned(i)) now.insert(k);
        return std::includes(now.begin(), now.end(), moved.begin(), moved.end()) && each_bot_once(running, 4) &&
               each_once_but(added_idle);
      },
      90s))
      << counts() << outputs();
  EXPECT_EQ(registered_instances(), std::optional<std::size_t>(2));
  ASSERT_NO_FATAL_FAILURE(every_bot_answers());

  // A bot added: its credentials into every data directory (the lost
  // server's too), then a reload on every running server. One of them claims
  // it, once.
  set_phase("reload");
  for (int i = 0; i < kServers; ++i) {
    const auto file = data_of(i) / "wechat_credentials.json";
    const Json stored = json::parse(read_file(file)).value_or(Json());
    std::vector<std::pair<std::string, Json>> entries;
    for (const auto& [agent, entry] : stored["byAgent"].items()) entries.emplace_back(agent, entry);
    entries.emplace_back("agent-wx-added",
                         Json::object({{"botToken", kNewToken}, {"baseUrl", ilink_added_.base_url() + "/"}}));
    write_file(file, json::dump_line(bot_store(entries)));
  }
  add_driver(wechat_driver(ilink_added_, sent_));
  for (int i : running) ASSERT_EQ(::kill(app(i).pid(), SIGHUP), 0);
  ASSERT_TRUE(poll_until([&] { return each_bot_once(running, 5) && each(1); }, 60s)) << counts() << outputs();
  const std::string added_key = fleet::bot_key("wechat", kNewToken);
  int claims = 0;
  for (int i : running) claims += log_count(i, "fleet: claimed " + added_key);
  EXPECT_EQ(claims, 1) << outputs();
  for (int i : running) EXPECT_TRUE(app(i).running());
  ASSERT_NO_FATAL_FAILURE(every_bot_answers());

  // A server stopped (systemctl stop): it closes its bots, gives its keys and
  // lease back, and the last server takes them over at once: its instance
  // key is gone from etcd when the program exits, long before its lease
  // could have run out.
  set_phase("server stopped");
  const int stopped = busiest(running);
  const auto handed = owned(stopped);
  ASSERT_EQ(::kill(app(stopped).pid(), SIGTERM), 0);
  EXPECT_EQ(app(stopped).wait_exit(30s), std::optional<int>(0)) << outputs();
  EXPECT_EQ(notify_[static_cast<std::size_t>(stopped)]->count("STOPPING=1"), 1);
  EXPECT_EQ(registered_instances(), std::optional<std::size_t>(1));
  EXPECT_EQ(log_count(stopped, "given back as far as etcd could be reached"), 0) << outputs();
  running.erase(stopped);
  const int last = *running.begin();
  ASSERT_TRUE(poll_until([&] { return each_bot_once(running, 5) && each(1); }, 60s)) << counts() << outputs();
  for (const auto& k : handed) EXPECT_EQ(owned(last).count(k), 1u) << k;
  ASSERT_NO_FATAL_FAILURE(every_bot_answers());
}

}  // namespace
}  // namespace ovra::test
