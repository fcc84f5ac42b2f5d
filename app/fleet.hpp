// Fleet mode in headless runs: several instances hold the same stored bots
// and etcd decides which one runs each. Off unless OVRA_ETCD_ENDPOINTS is set.
//
// Two threads:
// - the lease thread grants this instance's lease and keeps it alive on an
//   etcd client of its own (renewals never wait behind a listing); when the
//   lease counts as lost (LeaseKeeper: half the time-to-live without a
//   successful renewal, or the server says it is gone) it stops every bot at
//   once, and grants a new lease after that;
// - the owner thread registers the instance under "instances/<name>" bound
//   to the lease, lists the live instances and the bots' owners, asks
//   OwnershipPolicy which keys to claim and which bots to run, tries the
//   claims, and starts and stops bots so that exactly those run.
//
// A bot is started only under the lock that the lease thread takes to stop
// them, and only while the lease is unfenced, so a start never slips in after
// the lease was given up. Keys still held under an earlier lease of this
// instance count as another owner's until that lease expires.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "channels/credential_store.hpp"
#include "channels/fleet/etcd_client.hpp"
#include "channels/fleet/lease_keeper.hpp"
#include "channels/fleet/ownership.hpp"

namespace ovra::channels {
struct ChannelSet;
}

namespace ovra::app {

// One bot stored in the data directory.
struct FleetBot {
  std::string channel;  // "feishu", "wecom", "dingtalk", "wechat"
  channels::CredentialRecord record;
  std::string key;  // fleet::bot_key(channel, record.id)
};

// How the coordinator reads the stored bots and runs them. `start` and `stop`
// must not block on the network (registry starts and stops do not).
struct FleetBots {
  std::function<std::vector<FleetBot>()> stored;
  std::function<void(const FleetBot&)> start;
  std::function<void(const FleetBot&)> stop;
};

struct FleetOptions {
  std::string instance;  // unique per process, not secret
  std::chrono::seconds ttl{10};
  std::chrono::milliseconds claim_delay{2000};
  // How often the owner thread reads the store.
  std::chrono::milliseconds poll_interval{1000};
};

class FleetCoordinator {
 public:
  FleetCoordinator(fleet::EtcdSettings settings, FleetOptions options, FleetBots bots);
  ~FleetCoordinator();
  FleetCoordinator(const FleetCoordinator&) = delete;
  FleetCoordinator& operator=(const FleetCoordinator&) = delete;

  void start();
  // Reads the stored bots again at the owner thread's next turn (SIGHUP).
  void reload();
  // Stops every bot and the threads; nothing starts afterwards.
  void stop_bots();
  // stop_bots(), then revokes the lease (its keys go with it; they are
  // released one by one if that fails), bounded by the clients' time
  // limits. Idempotent.
  void release();
  void stop();

  // The bot keys running now.
  std::set<std::string> running() const;
  bool lease_ok() const;
  const std::string& instance() const { return options_.instance; }

 private:
  void lease_loop();
  void owner_loop();
  void owner_turn();
  void fence_loop();
  // Under mu_: starts and stops bots to match `run`.
  void apply_locked(const std::set<std::string>& run);
  void publish_locked();

  fleet::EtcdSettings settings_;
  FleetOptions options_;
  FleetBots bots_;
  fleet::EtcdClient lease_client_;
  fleet::EtcdClient client_;

  mutable std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool reload_ = true;
  std::uint64_t generation_ = 0;  // counts grants
  std::int64_t lease_id_ = 0;
  std::int64_t registered_lease_ = 0;  // owner thread only: the lease our instance key is bound to
  fleet::LeaseKeeper keeper_;
  channels::fleet::OwnershipPolicy policy_;
  std::map<std::string, FleetBot> stored_;
  std::map<std::string, FleetBot> running_;
  std::set<std::string> won_;  // keys claimed under the current lease

  std::thread lease_thread_;
  std::thread owner_thread_;
  std::thread fence_thread_;
  bool started_ = false;
  bool released_ = false;
  std::string last_error_;  // owner thread only: the warning logged last
};

// host name, pid and a random part: "<host>-<pid>-<8 hex>".
std::string fleet_instance_name();

// The stored bots of the four credential stores and the registries' start
// and stop, as the start-up auto-connect runs them.
FleetBots channel_fleet_bots(const std::string& login_token, channels::ChannelSet& set);

// The coordinator of this process when OVRA_ETCD_ENDPOINTS is set (lease
// time-to-live from OVRA_ETCD_LEASE_TTL_SEC, 10 s by default), else null.
// Throws std::runtime_error for settings that cannot work (a client
// certificate without its key); logs a warning for a key others may read.
std::unique_ptr<FleetCoordinator> fleet_from_env(const std::string& login_token, channels::ChannelSet& set);

}  // namespace ovra::app
