// The registry of one channel's running connections: their entries and
// statuses, the summary status over all of them, and the channel's event
// queue that the page drains.
//
// Thread safety: every public operation may be called from any thread. One
// non-re-entrant lock guards the map, the entries and the aggregate; no
// callback, runner, thread start or stop step runs while it is held.
//
// Runners: start() launches the channel's runner on a detached background
// thread with a RunnerContext. A runner reports only through the registry
// (_set_conn_status, update_entry, _emit, _get_chat_config, _runner_ended).
// Every write names the entry by its EntryHandle (id and generation) and is
// dropped once that entry has been stopped or replaced by a newer start under
// the same id; events always go out. The registry is owned through a
// shared_ptr that the runner's context holds, so it outlives every runner.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "channels/answer_scheduler.hpp"
#include "channels/channel_metrics.hpp"
#include "channels/stop_signal.hpp"
#include "chat/chat_config.hpp"
#include "common/json.hpp"

namespace ovra::channels {

enum class ChannelStatus { idle, connecting, connected, error };
std::string_view to_string(ChannelStatus s) noexcept;

// What a start does with a connection already registered under its id.
enum class Retire {
  // The old entry leaves the map and its stop step runs; the new entry goes
  // to the end of the map (DingTalk, WeCom).
  remove_then_add,
  // The old client is asked to close and the new entry takes the old one's
  // place (Feishu).
  replace_in_place,
  // A full stop of the id first, with its "idle" event (WeChat).
  stop_first,
};

// Which connections a new chat config reaches.
enum class ConfigTarget {
  // Those whose current config names the new config's agent.
  same_agent,
  // Only the first entry that has a config (with no new config: the first
  // entry), whatever its agent (Feishu).
  first_configured,
};

// Everything that differs between the four channels, as one table row.
struct ChannelTraits {
  std::string_view name;     // log prefix word: "Feishu", "WeCom", ...
  std::string_view id_key;   // id key of events and status reports
  std::string_view channel;  // `channel` added to events; "" for none
  Retire retire;
  ConfigTarget config_target;
  // WeChat: a connection has its iLink base URL and no secret.
  bool has_base_url;
  // Feishu: a timer marks a still-connecting entry "connected" after a delay.
  bool connected_timer;
  // Control operations:
  std::string_view refusal;        // connect without its required values
  bool agent_number_as_text;       // WeChat keeps 42.5; others cut to 42
  bool config_needs_base_url;      // Feishu: no base URL, no chat settings
  bool status_is_aggregate;        // Feishu: connect reports the aggregate
  bool save_on_connect;            // WeChat: connect stores the credential
};

extern const ChannelTraits FEISHU_CHANNEL;
extern const ChannelTraits WECOM_CHANNEL;
extern const ChannelTraits DINGTALK_CHANNEL;
extern const ChannelTraits WECHAT_CHANNEL;

// Identifies the entry that one start registered.
struct EntryHandle {
  std::string id;
  std::uint64_t generation = 0;
};

struct ConnectionEntry {
  std::uint64_t generation = 0;
  std::string id;
  std::string base_url;  // WeChat
  chat::ChatConfigPtr chat_config;
  std::optional<std::thread::id> thread;
  ChannelStatus status = ChannelStatus::connecting;
  std::string error_message;
  bool running = true;
  // Whatever the runner keeps with its entry (its event loop, its clients);
  // set and cleared by the runner through update_entry. A runner that clears
  // them itself swaps them out of the entry, so that they are destroyed after
  // the lock is released (stop, restart and _runner_ended do the same).
  std::shared_ptr<void> handles;
  std::shared_ptr<StopSignal> stop;
  // Feishu: run by the "connected" timer after its event, without the lock,
  // so that the runner can correct a status the timer got wrong; the timer
  // marks the entry when it fires, for a runner that comes later.
  std::function<void()> after_connected_timer;
  bool connected_timer_fired = false;
  // The status as the last aggregate update saw it, and since when the
  // entry has been connected, or out of "connected": for readiness and the
  // reconnect count (metrics).
  ChannelStatus seen_status = ChannelStatus::connecting;
  std::chrono::steady_clock::time_point status_since = std::chrono::steady_clock::now();
  bool was_connected = false;
};

struct AggregateState {
  ChannelStatus status = ChannelStatus::idle;
  std::string error_message;
  std::optional<std::string> id;
};

struct StatusReport {
  ChannelStatus status = ChannelStatus::idle;
  std::string error_message;
  std::optional<std::string> id;
};

class ConnectionRegistry;
class HandledStore;

// Events kept per channel while the page does not collect them. Past it the
// oldest are dropped, and the next collection starts with one "debug" event
// saying how many (`dropped`).
inline constexpr std::size_t EVENT_QUEUE_LIMIT = 10'000;

// What a runner receives. The secret lives only here and in the runner.
struct RunnerContext {
  std::shared_ptr<ConnectionRegistry> registry;
  EntryHandle entry;
  std::string secret;    // empty for WeChat
  std::string base_url;  // WeChat only
  chat::ChatConfigPtr chat_config;
  // Requested when the entry is stopped or replaced. Runners register their
  // stop step here (it must only signal or post, never wait on the network)
  // or poll it.
  std::shared_ptr<StopSignal> stop;
  // Where this connection's answers run (BotAnswers), under a key of its
  // own: the stop refuses its waiting answers and cuts off its running ones
  // before the runner's own stop step runs.
  std::shared_ptr<AnswerScheduler> answers;
  std::string answer_key;
};

// The body of a connection thread. It runs detached; an exception that
// escapes it is logged and the entry ends "idle".
using Runner = std::function<void(RunnerContext)>;

class ConnectionRegistry : public std::enable_shared_from_this<ConnectionRegistry> {
 public:
  // Without a runner, a start only registers its "connecting" entry.
  static std::shared_ptr<ConnectionRegistry> create(const ChannelTraits& traits, Runner runner = {});

  const ChannelTraits& traits() const noexcept { return traits_; }
  void set_runner(Runner runner);
  // The channel's record of messages already taken on (handled_store.hpp),
  // which its runners consult for every message. Null: every delivery is
  // answered.
  void set_handled_store(std::shared_ptr<HandledStore> store);
  std::shared_ptr<HandledStore> handled_store() const;
  // Feishu's "connected" timer; 4 seconds unless a test shortens it.
  void set_connected_delay(std::chrono::milliseconds d) { connected_delay_ms_ = d.count(); }
  // Where the answers of connections started from now on run; null or
  // never set: AnswerScheduler::process(). Tests give smaller limits.
  void set_answer_scheduler(std::shared_ptr<AnswerScheduler> scheduler);
  std::shared_ptr<AnswerScheduler> answer_scheduler() const;

  // Returns at once; the outcome shows in statuses and events.
  void start(std::string_view id, std::string_view secret, chat::ChatConfigPtr chat_api_config,
             std::string_view base_url = "");
  // No id: every connection. Does not wait for runner threads.
  void stop(std::optional<std::string_view> id = std::nullopt);
  void set_chat_config(chat::ChatConfigPtr chat_api_config);
  StatusReport status(std::string_view agent_id) const;
  // The events put since the last call, oldest first, as a JSON array
  // (at most EVENT_QUEUE_LIMIT, after the note on dropped ones).
  Json events();

  Json to_json(const StatusReport& r) const;

  // ---- for runners ----
  void _emit(Json event);
  void _update_aggregate_state();
  void _set_conn_status(const EntryHandle& entry, ChannelStatus status, std::string_view error_message = "");
  chat::ChatConfigPtr _get_chat_config(std::string_view id) const;
  // Runs `change` on the entry under the lock when it is still the handle's
  // entry; false when it is gone or replaced. Nothing else may be called
  // from `change`.
  bool update_entry(const EntryHandle& entry, const std::function<void(ConnectionEntry&)>& change);
  // The handle's entry is still registered and not stopped.
  bool is_active(const EntryHandle& entry) const;
  // The runner's last step: clears its handles and sets "idle" without an
  // event, then recomputes the aggregate.
  void _runner_ended(const EntryHandle& entry);

  // Runner threads that have started and not yet returned (stopped entries
  // included: their threads may still be closing their connections).
  int live_runners() const noexcept { return live_runners_.load(); }

  // Copies for inspection.
  std::vector<ConnectionEntry> entries() const;
  AggregateState aggregate() const;
  // Each registered entry's status and since when, without its handles.
  std::vector<BotState> bot_states() const;

 private:
  explicit ConnectionRegistry(const ChannelTraits& traits, Runner runner);
  void compute_aggregate_locked() const;
  void note_status_changes_locked();
  ConnectionEntry* find_locked(std::string_view id);
  ConnectionEntry* current_locked(const EntryHandle& entry);
  void launch(RunnerContext ctx);
  void start_connected_timer(const EntryHandle& entry);
  Json status_event(ChannelStatus status) const;

  const ChannelTraits& traits_;
  std::atomic<std::uint64_t> next_generation_{1};
  std::atomic<std::int64_t> connected_delay_ms_{4000};
  std::atomic<int> live_runners_{0};

  ChannelCounters counters_;

  mutable std::mutex _lock;
  std::vector<ConnectionEntry> _connections;  // in insertion order
  mutable AggregateState _state;

  mutable std::mutex runner_mu_;
  Runner runner_;
  std::shared_ptr<HandledStore> handled_;
  std::shared_ptr<AnswerScheduler> answers_;
  const std::uint64_t serial_;  // tells the answer keys of two registries apart

  std::mutex queue_mu_;
  std::deque<Json> _event_queue;
  std::uint64_t dropped_events_ = 0;  // since the last collection
};

}  // namespace ovra::channels
