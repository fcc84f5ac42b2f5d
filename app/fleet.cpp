#include "app/fleet.hpp"

#include <unistd.h>

#include <algorithm>
#include <random>
#include <stdexcept>

#include "app/autoconnect.hpp"
#include "channels/channels.hpp"
#include "common/files.hpp"
#include "common/log.hpp"
#include "common/metrics.hpp"

namespace ovra::app {
namespace {

using std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kInstancesPrefix = "instances/";
constexpr const char* kBotsPrefix = "bots/";

// Renewals must settle well within the time before the lease counts as lost.
fleet::EtcdSettings lease_settings(fleet::EtcdSettings s, std::chrono::seconds ttl) {
  const auto bound = std::max<std::chrono::milliseconds>(std::chrono::duration_cast<std::chrono::milliseconds>(ttl) / 4,
                                                         250ms);
  s.connect_timeout = std::min(s.connect_timeout, bound);
  s.total_timeout = std::min(s.total_timeout, bound);
  return s;
}

}  // namespace

FleetCoordinator::FleetCoordinator(fleet::EtcdSettings settings, FleetOptions options, FleetBots bots)
    : settings_(std::move(settings)),
      options_(std::move(options)),
      bots_(std::move(bots)),
      lease_client_(lease_settings(settings_, options_.ttl)),
      client_(settings_),
      policy_(options_.instance, {std::chrono::duration_cast<std::chrono::milliseconds>(options_.ttl),
                                  options_.claim_delay}) {
  metrics::registry().describe("ovra_fleet_bots_owned", metrics::Type::gauge,
                               "Bots this instance owns and runs in fleet mode");
  metrics::registry().describe("ovra_fleet_lease_ok", metrics::Type::gauge,
                               "1 while this instance holds a renewed fleet lease, else 0");
  metrics::gauge("ovra_fleet_bots_owned").set(0);
  metrics::gauge("ovra_fleet_lease_ok").set(0);
}

FleetCoordinator::~FleetCoordinator() { stop(); }

void FleetCoordinator::start() {
  std::lock_guard lk(mu_);
  if (started_) return;
  started_ = true;
  log::info("[Nuvrel] fleet: instance {} on {} etcd endpoint(s), lease {} s", options_.instance,
            settings_.endpoints.size(), options_.ttl.count());
  lease_thread_ = std::thread([this] { lease_loop(); });
  owner_thread_ = std::thread([this] { owner_loop(); });
  fence_thread_ = std::thread([this] { fence_loop(); });
}

void FleetCoordinator::reload() {
  std::lock_guard lk(mu_);
  reload_ = true;
  wake_.notify_all();
}

void FleetCoordinator::stop_bots() {
  {
    std::lock_guard lk(mu_);
    if (stopping_) return;
    stopping_ = true;
    apply_locked({});
    wake_.notify_all();
  }
  for (auto* t : {&lease_thread_, &owner_thread_, &fence_thread_})
    if (t->joinable()) t->join();
}

void FleetCoordinator::release() {
  stop_bots();
  std::set<std::string> won;
  std::int64_t lease = 0;
  {
    std::lock_guard lk(mu_);
    if (released_) return;
    released_ = true;
    won.swap(won_);
    lease = lease_id_;
    lease_id_ = 0;
    publish_locked();
  }
  // Revoking the lease deletes every key bound to it in one call; the keys
  // one by one only when that failed, and not on after a failure either (an
  // etcd out of reach would make each wait its full time limit).
  bool revoked = false;
  if (lease != 0) {
    const auto r = lease_client_.lease_revoke(lease);
    revoked = r.ok();
    if (!r.ok()) log::warning("[Nuvrel] fleet: cannot revoke the lease: {}", r.error);
  }
  if (!revoked) {
    for (const auto& key : won) {
      const auto r = client_.release(key, options_.instance);
      if (r.ok()) continue;
      log::warning("[Nuvrel] fleet: cannot release {}: {}; the lease's expiry frees the rest", key, r.error);
      break;
    }
  }
  log::info("[Nuvrel] fleet: stopped; {} key(s) given back{}", won.size(),
            revoked ? "" : " as far as etcd could be reached");
}

void FleetCoordinator::stop() {
  if (!started_) return;
  release();
}

std::set<std::string> FleetCoordinator::running() const {
  std::lock_guard lk(mu_);
  std::set<std::string> out;
  for (const auto& [key, bot] : running_) out.insert(key);
  return out;
}

bool FleetCoordinator::lease_ok() const {
  std::lock_guard lk(mu_);
  return lease_id_ != 0 && !policy_.fenced(steady_clock::now());
}

void FleetCoordinator::apply_locked(const std::set<std::string>& wanted) {
  std::set<std::string> run = wanted;
  if (stopping_ || lease_id_ == 0 || policy_.fenced(steady_clock::now())) run.clear();
  for (auto it = running_.begin(); it != running_.end();) {
    if (run.count(it->first)) {
      ++it;
      continue;
    }
    log::info("[Nuvrel] fleet: stopping {}", it->first);
    bots_.stop(it->second);
    it = running_.erase(it);
  }
  for (const auto& key : run) {
    if (running_.count(key)) continue;
    const auto stored = stored_.find(key);
    if (stored == stored_.end()) continue;
    log::info("[Nuvrel] fleet: starting {}", key);
    bots_.start(stored->second);
    running_.emplace(key, stored->second);
  }
  publish_locked();
}

void FleetCoordinator::publish_locked() {
  metrics::gauge("ovra_fleet_bots_owned").set(static_cast<double>(running_.size()));
  const bool ok = !stopping_ && lease_id_ != 0 && !policy_.fenced(steady_clock::now());
  metrics::gauge("ovra_fleet_lease_ok").set(ok ? 1 : 0);
}

void FleetCoordinator::lease_loop() {
  std::unique_lock lk(mu_);
  std::int64_t old_lease = 0;  // given up; revoked once a new one is held
  bool grant_failed = false;
  while (!stopping_) {
    const auto state = keeper_.state();
    if (state == fleet::LeaseKeeper::State::lost) {
      log::warning("[Nuvrel] fleet: lease lost, stopping every bot");
      policy_.lease_lost();
      keeper_.reset();
      old_lease = lease_id_;
      lease_id_ = 0;
      ++generation_;
      won_.clear();
      apply_locked({});
      continue;
    }
    if (state == fleet::LeaseKeeper::State::none) {
      lk.unlock();
      const auto sent = steady_clock::now();
      const auto a = lease_client_.lease_grant(options_.ttl.count());
      lk.lock();
      if (stopping_) {
        if (a.ok()) {
          lease_id_ = a.id;  // revoked by release()
        }
        break;
      }
      if (a.ok() && a.ttl > 0) {
        lease_id_ = a.id;
        keeper_.granted(sent, std::chrono::seconds(a.ttl));
        policy_.lease_granted(sent);
        ++generation_;
        grant_failed = false;
        log::info("[Nuvrel] fleet: lease granted ({} s)", a.ttl);
        publish_locked();
        wake_.notify_all();
        if (old_lease != 0) {
          const std::int64_t gone = old_lease;
          old_lease = 0;
          lk.unlock();
          // Its keys go with it, so the bots are claimable again at once.
          (void)lease_client_.lease_revoke(gone);
          lk.lock();
        }
      } else {
        if (!grant_failed) log::warning("[Nuvrel] fleet: cannot get a lease: {}", a.ok() ? "TTL 0" : a.error);
        grant_failed = true;
        wake_.wait_for(lk, fleet::LeaseKeeper::retry_interval(options_.ttl), [this] { return stopping_; });
      }
      continue;
    }
    if (keeper_.renewal_due()) {
      const std::int64_t id = lease_id_;
      const std::uint64_t gen = generation_;
      lk.unlock();
      const auto sent = steady_clock::now();
      const auto a = lease_client_.lease_keepalive_once(id);
      lk.lock();
      if (gen != generation_) continue;
      if (a.ok()) {
        keeper_.renewed(sent, std::chrono::seconds(a.ttl));
        if (a.ttl > 0) policy_.lease_renewed(sent);
      } else {
        keeper_.renewal_failed();
      }
      publish_locked();
      continue;
    }
    const auto next = keeper_.next_event().value_or(steady_clock::now() + 100ms);
    wake_.wait_until(lk, next, [this] { return stopping_; });
  }
}

void FleetCoordinator::fence_loop() {
  // The other threads may sit in an exchange when the lease's time runs out;
  // this one only watches the clock.
  std::unique_lock lk(mu_);
  while (!stopping_) {
    const auto now = steady_clock::now();
    if (!running_.empty() && policy_.fenced(now)) {
      log::warning("[Nuvrel] fleet: lease not renewed in time, stopping every bot");
      apply_locked({});
    }
    publish_locked();
    const auto at = policy_.fence_at();
    const auto until = at && *at > now ? std::min(*at, now + 1s) : now + 100ms;
    wake_.wait_until(lk, until, [this] { return stopping_; });
  }
}

void FleetCoordinator::owner_loop() {
  std::unique_lock lk(mu_);
  while (!stopping_) {
    lk.unlock();
    owner_turn();
    lk.lock();
    if (stopping_) break;
    wake_.wait_for(lk, options_.poll_interval, [this] { return stopping_ || reload_; });
  }
}

void FleetCoordinator::owner_turn() {
  bool reload = false;
  std::int64_t lease = 0;
  std::uint64_t gen = 0;
  {
    std::lock_guard lk(mu_);
    reload = reload_;
    reload_ = false;
    lease = lease_id_;
    gen = generation_;
  }
  if (reload) {
    std::map<std::string, FleetBot> stored;
    for (auto& b : bots_.stored()) stored.emplace(b.key, b);
    log::info("[Nuvrel] fleet: {} stored bot(s)", stored.size());
    std::lock_guard lk(mu_);
    stored_ = std::move(stored);
  }
  if (lease == 0) return;

  const std::string& self = options_.instance;
  const auto report = [this](const std::string& what, const std::string& error) {
    const std::string line = what + ": " + error;
    if (line != last_error_) log::warning("[Nuvrel] fleet: {}", line);
    last_error_ = line;
  };
  if (registered_lease_ != lease) {
    const auto a = client_.claim(std::string(kInstancesPrefix) + self, self, lease);
    if (!a.ok()) return report("cannot register the instance", a.error);
    // Not won: our key of an earlier lease, gone when that lease is.
    if (a.won) registered_lease_ = lease;
  }
  const auto instances = client_.range_prefix(kInstancesPrefix);
  if (!instances.ok()) return report("cannot list the instances", instances.error);
  const auto owners = client_.range_prefix(kBotsPrefix);
  if (!owners.ok()) return report("cannot list the bots' owners", owners.error);
  if (owners.more) report("listing", "more bots than one listing holds; the rest are left alone");
  else last_error_.clear();

  // A key of ours under an earlier lease is not ours to run: that lease may
  // expire at any moment and hand the bot to another instance.
  const auto owner_of = [&](const std::string& value, std::int64_t key_lease) {
    return value == self && key_lease != lease ? self + "#earlier-lease" : value;
  };
  channels::fleet::FleetView view;
  for (const auto& kv : instances.kvs) view.live.insert(kv.value);
  for (const auto& kv : owners.kvs) view.owners[kv.key] = owner_of(kv.value, kv.lease);

  std::set<std::string> local;
  channels::fleet::Decision first;
  {
    std::lock_guard lk(mu_);
    if (gen != generation_ || stopping_) return;
    for (const auto& [key, bot] : stored_) local.insert(key);
    first = policy_.decide(view, local, steady_clock::now());
  }
  for (const auto& key : first.claim) {
    {
      std::lock_guard lk(mu_);
      if (stopping_ || gen != generation_) return;
    }
    const auto a = client_.claim(key, self, lease);
    if (!a.ok()) {
      // The next turn tries again; etcd gone would make each claim wait its
      // full time limit.
      report("cannot claim " + key, a.error);
      break;
    }
    if (a.won) log::info("[Nuvrel] fleet: claimed {}", key);
    view.owners[key] = a.won ? self : owner_of(a.holder, a.holder_lease);
  }
  std::set<std::string> foreign;  // ours in the store, no longer stored here
  {
    std::lock_guard lk(mu_);
    if (gen != generation_ || stopping_) return;
    const auto d = policy_.decide(view, local, steady_clock::now());
    won_.clear();
    for (const auto& [key, owner] : view.owners)
      if (owner == self) (local.count(key) ? won_ : foreign).insert(key);
    apply_locked(d.fenced ? std::set<std::string>{} : d.run);
  }
  for (const auto& key : foreign) {
    const auto r = client_.release(key, self);
    if (!r.ok()) report("cannot release " + key, r.error);
  }
}

std::string fleet_instance_name() {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') std::snprintf(host, sizeof host, "host");
  std::random_device rd;
  const unsigned r = rd();
  char tail[32];
  std::snprintf(tail, sizeof tail, "-%d-%08x", static_cast<int>(::getpid()), r);
  return std::string(host) + tail;
}

FleetBots channel_fleet_bots(const std::string& login_token, channels::ChannelSet& set) {
  FleetBots b;
  b.stored = [&set] {
    std::vector<FleetBot> out;
    const std::pair<const char*, const channels::CredentialStore*> stores[] = {
        {"feishu", set.feishu.store.get()},
        {"wecom", set.wecom.store.get()},
        {"dingtalk", set.dingtalk.store.get()},
        {"wechat", set.wechat.store.get()}};
    for (const auto& [channel, store] : stores) {
      std::vector<channels::CredentialRecord> list;
      try {
        list = store->startup_list();
      } catch (const std::exception& e) {
        log::error("[Nuvrel] fleet: cannot read the {} credentials: {}", channel, e.what());
        continue;
      }
      const bool needs_secret = std::string_view(channel) != "wechat";
      for (auto& r : list) {
        if (r.id.empty() || (needs_secret && r.secret.empty())) continue;
        std::string key = fleet::bot_key(channel, r.id);
        out.push_back({channel, std::move(r), std::move(key)});
      }
    }
    return out;
  };
  b.start = [login_token, &set](const FleetBot& bot) { start_stored_bot(bot.channel, bot.record, login_token, set); };
  b.stop = [&set](const FleetBot& bot) {
    channels::ConnectionRegistry* reg = bot.channel == "feishu"     ? set.feishu.registry.get()
                                        : bot.channel == "wecom"    ? set.wecom.registry.get()
                                        : bot.channel == "dingtalk" ? set.dingtalk.registry.get()
                                                                    : set.wechat.registry.get();
    reg->stop(bot.record.id);
  };
  return b;
}

std::unique_ptr<FleetCoordinator> fleet_from_env(const std::string& login_token, channels::ChannelSet& set) {
  auto settings = fleet::etcd_settings_from_env();
  if (!settings) return nullptr;
  // A half-given certificate ends start-up with status 1, like any setting
  // that cannot work; a key others may read only gets a warning.
  const auto review = fleet::review_etcd_settings(*settings);
  if (!review.error.empty()) throw std::runtime_error(review.error);
  for (const auto& w : review.warnings) log::warning("[Nuvrel] fleet: {}", w);
  FleetOptions options;
  options.instance = fleet_instance_name();
  options.ttl = files::seconds_setting("OVRA_ETCD_LEASE_TTL_SEC", std::chrono::seconds(10), std::chrono::seconds(3600));
  // Short leases in tests: the store is read more often than the lease runs out.
  // In milliseconds before dividing: whole seconds would round a 3 s lease's
  // quarter down to 0 and read the store without a pause.
  const std::chrono::milliseconds ttl = options.ttl;
  options.poll_interval = std::min<std::chrono::milliseconds>(1000ms, ttl / 4);
  options.claim_delay = std::min<std::chrono::milliseconds>(2000ms, ttl / 2);
  return std::make_unique<FleetCoordinator>(std::move(*settings), std::move(options), channel_fleet_bots(login_token, set));
}

}  // namespace ovra::app
