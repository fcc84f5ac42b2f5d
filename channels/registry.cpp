/*
 * Keeps one channel's connections as a vector of entries and turns starts, stops and runner
 * reports into entry changes and queued JSON events. start() registers an entry under _lock and,
 * with the lock released, signals the entry it displaced, refreshes the aggregate, queues
 * "connecting" and launches a detached thread. Later writes from that thread go through
 * update_entry, whose generation check drops those of a displaced connection. Three mutexes split
 * the state: _lock for entries and aggregate, runner_mu_ for the runner and its helpers, queue_mu_
 * for events. No method here takes one while holding another, and new code must keep to that.
 */
#include "channels/registry.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "channels/credential_store.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/threads.hpp"

namespace ovra::channels {

// The empty channel makes _emit and events() leave the "channel" field out. Of the four rows, this
// one alone replaces in place and uses the timer.
const ChannelTraits FEISHU_CHANNEL{
    .name = "Feishu", .id_key = "appId", .channel = "",
    .retire = Retire::replace_in_place, .config_target = ConfigTarget::first_configured,
    .has_base_url = false, .connected_timer = true,
    .refusal = "请填写 App ID 和 App Secret", .agent_number_as_text = false,
    .config_needs_base_url = true, .status_is_aggregate = true, .save_on_connect = false};
const ChannelTraits WECOM_CHANNEL{
    .name = "WeCom", .id_key = "botId", .channel = "wecom",
    .retire = Retire::remove_then_add, .config_target = ConfigTarget::same_agent,
    .has_base_url = false, .connected_timer = false,
    .refusal = "请填写 Bot ID 和 Secret", .agent_number_as_text = false,
    .config_needs_base_url = false, .status_is_aggregate = false, .save_on_connect = false};
const ChannelTraits DINGTALK_CHANNEL{
    .name = "DingTalk", .id_key = "clientId", .channel = "dingtalk",
    .retire = Retire::remove_then_add, .config_target = ConfigTarget::same_agent,
    .has_base_url = false, .connected_timer = false,
    .refusal = "请填写 Client ID 和 Client Secret", .agent_number_as_text = false,
    .config_needs_base_url = false, .status_is_aggregate = false, .save_on_connect = false};
// With has_base_url set, start() ignores its secret argument and requires only the id, which
// events report under "botToken".
const ChannelTraits WECHAT_CHANNEL{
    .name = "WeChat", .id_key = "botToken", .channel = "wechat",
    .retire = Retire::stop_first, .config_target = ConfigTarget::same_agent,
    .has_base_url = true, .connected_timer = false,
    .refusal = "请填写 bot_token", .agent_number_as_text = true,
    .config_needs_base_url = false, .status_is_aggregate = false, .save_on_connect = true};

std::string_view to_string(ChannelStatus s) noexcept {
  switch (s) {
    case ChannelStatus::idle: return "idle";
    case ChannelStatus::connecting: return "connecting";
    case ChannelStatus::connected: return "connected";
    case ChannelStatus::error: return "error";
  }
  // Reached only by a value outside the enumerators, which would otherwise run off the end of the
  // function.
  return "idle";
}

namespace {

// A null config and a blank agent id both give "", so the two compare equal in set_chat_config.
std::string agent_of(const chat::ChatConfigPtr& cfg) { return cfg ? text::trim(cfg->defaultAgentId()) : std::string(); }

}  // namespace

// The constructor is private, so std::make_shared cannot call it. Shared ownership is required
// because start() calls shared_from_this().
std::shared_ptr<ConnectionRegistry> ConnectionRegistry::create(const ChannelTraits& traits, Runner runner) {
  return std::shared_ptr<ConnectionRegistry>(new ConnectionRegistry(traits, std::move(runner)));
}

// The traits are held by reference and must outlive the registry.
ConnectionRegistry::ConnectionRegistry(const ChannelTraits& traits, Runner runner)
    : traits_(traits), counters_(metric_channel(traits)), runner_(std::move(runner)), serial_([] {
        // One counter serves all registries: the first gets serial 1, the next 2, even when they
        // are built on different threads.
        static std::atomic<std::uint64_t> next{1};
        return next++;
      }()) {}

// Reaches only later launches, because launch() takes its own copy of the runner.
void ConnectionRegistry::set_runner(Runner runner) {
  std::lock_guard g(runner_mu_);
  runner_ = std::move(runner);
}

void ConnectionRegistry::set_handled_store(std::shared_ptr<HandledStore> store) {
  std::lock_guard g(runner_mu_);
  handled_ = std::move(store);
}

std::shared_ptr<HandledStore> ConnectionRegistry::handled_store() const {
  std::lock_guard g(runner_mu_);
  return handled_;
}

// The caller holds _lock, and the pointer is good only until the lock is released or the vector
// changes.
ConnectionEntry* ConnectionRegistry::find_locked(std::string_view id) {
  for (auto& e : _connections)
    if (e.id == id) return &e;
  return nullptr;
}

ConnectionEntry* ConnectionRegistry::current_locked(const EntryHandle& entry) {
  ConnectionEntry* e = find_locked(entry.id);
  // A handle of generation 3 gives null once the same id has been started again as generation 7.
  return e && e->generation == entry.generation ? e : nullptr;
}

// ---- events and aggregate ---------------------------------------------------

void ConnectionRegistry::_emit(Json event) {
  // An event that already names a channel keeps it, and a value that is not an object passes
  // unchanged.
  if (!traits_.channel.empty() && event.is_object() && !event.contains("channel"))
    event["channel"] = traits_.channel;
  counters_.count_event(event);
  std::lock_guard g(queue_mu_);
  // A page that stops collecting (its login screen, a crashed page) must not
  // let the queue eat the memory: the oldest events make room.
  while (_event_queue.size() >= EVENT_QUEUE_LIMIT) {
    _event_queue.pop_front();
    ++dropped_events_;
  }
  _event_queue.push_back(std::move(event));
}

// Queue and drop count are swapped out under one hold of the lock, so the count belongs to exactly
// this batch, and the array is built without blocking _emit.
Json ConnectionRegistry::events() {
  std::deque<Json> taken;
  std::uint64_t dropped = 0;
  {
    std::lock_guard g(queue_mu_);
    taken.swap(_event_queue);
    std::swap(dropped, dropped_events_);
  }
  Json out = Json::array();
  // After 10,003 uncollected events the result is a note with dropped = 3 followed by the latest
  // 10,000 events.
  if (dropped > 0) {
    Json note = Json::object({{"type", "debug"},
                              {"message", fmt::format("事件队列已满，已丢弃最早的 {} 条事件", dropped)},
                              {"dropped", dropped}});
    // The note does not pass through _emit, so its channel is added here and counters_ does not
    // count it.
    if (!traits_.channel.empty()) note["channel"] = traits_.channel;
    out.push_back(std::move(note));
  }
  for (auto& e : taken) out.push_back(std::move(e));
  return out;
}

Json ConnectionRegistry::status_event(ChannelStatus status) const {
  return Json::object({{"type", "status"}, {"status", to_string(status)}});
}

// The caller holds _lock; _state is mutable so that the const status() can refresh it. Connected
// outranks connecting, which outranks error, and an empty registry gives idle with no id.
void ConnectionRegistry::compute_aggregate_locked() const {
  AggregateState s;
  if (!_connections.empty()) {
    auto any = [this](ChannelStatus st) {
      for (const auto& e : _connections)
        if (e.status == st) return true;
      return false;
    };
    if (any(ChannelStatus::connected)) s.status = ChannelStatus::connected;
    else if (any(ChannelStatus::connecting)) s.status = ChannelStatus::connecting;
    else if (any(ChannelStatus::error)) s.status = ChannelStatus::error;
    // Message and id are picked apart from the status: the entries [A error "x", B connected] give
    // connected, message "x" and id A.
    for (const auto& e : _connections)
      if (!e.error_message.empty()) { s.error_message = e.error_message; break; }
    for (const auto& e : _connections)
      if (!e.id.empty()) { s.id = e.id; break; }
  }
  _state = std::move(s);
}

// Compares each status with the one seen at the previous call, so changes that come and go between
// two calls leave no trace. The caller holds _lock.
void ConnectionRegistry::note_status_changes_locked() {
  const auto now = std::chrono::steady_clock::now();
  for (auto& e : _connections) {
    if (e.status == e.seen_status) continue;
    const bool connected = e.status == ChannelStatus::connected;
    if (connected) {
      // A first connection is not a reconnect: connecting, connected, connecting, connected counts
      // one.
      if (e.was_connected) counters_.count_reconnect();
      e.was_connected = true;
    }
    // Retries that go from "connecting" to "error" and back do not start
    // the clock again: it counts from the loss (or the start).
    if (connected != (e.seen_status == ChannelStatus::connected)) e.status_since = now;
    // Must come last, since the clock test above needs the previous value.
    e.seen_status = e.status;
  }
}

void ConnectionRegistry::_update_aggregate_state() {
  std::lock_guard g(_lock);
  note_status_changes_locked();
  compute_aggregate_locked();
}

std::vector<BotState> ConnectionRegistry::bot_states() const {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard g(_lock);
  std::vector<BotState> out;
  out.reserve(_connections.size());
  for (const auto& e : _connections) {
    // A status written through update_entry may not have been seen by an aggregate update yet; its
    // stored time then belongs to the old state, so the current time is given instead.
    const bool changed = (e.status == ChannelStatus::connected) != (e.seen_status == ChannelStatus::connected);
    out.push_back(BotState{e.status, changed ? now : e.status_since});
  }
  return out;
}

AggregateState ConnectionRegistry::aggregate() const {
  std::lock_guard g(_lock);
  return _state;
}

// Each copy shares ownership of the entry's handles and stop signal, so keeping one delays their
// destruction.
std::vector<ConnectionEntry> ConnectionRegistry::entries() const {
  std::lock_guard g(_lock);
  return _connections;
}

// ---- start and stop -------------------------------------------------------

void ConnectionRegistry::start(std::string_view id_arg, std::string_view secret_arg,
                               chat::ChatConfigPtr chat_api_config, std::string_view base_url_arg) {
  const std::string id = text::trim(id_arg);
  const std::string secret = traits_.has_base_url ? std::string() : text::trim(secret_arg);
  std::string base_url;
  if (traits_.has_base_url) {
    base_url = text::trim(base_url_arg);
    if (base_url.empty()) base_url = DEFAULT_BASE_URL();
  }
  // A start without its required values ends silently, with no entry and no event.
  if (id.empty() || (!traits_.has_base_url && secret.empty())) return;

  // Called before _lock is taken, because stop() takes it too. Its "idle" event goes out even if
  // the id was not registered.
  if (traits_.retire == Retire::stop_first) stop(std::string_view(id));

  ConnectionEntry fresh;
  // Generations are shared by all ids of this registry, so a restart never gets a number used
  // before.
  fresh.generation = next_generation_++;
  fresh.id = id;
  fresh.base_url = base_url;
  fresh.chat_config = chat_api_config;
  fresh.stop = std::make_shared<StopSignal>();
  // The handle and the stop signal are copied now because fresh is moved into the vector below.
  const EntryHandle handle{id, fresh.generation};
  auto stop_signal = fresh.stop;

  // Retiring and registering happen under one hold of the lock, so two starts
  // racing for the same id still leave exactly one entry: the later one.
  // The retired entry is destroyed only after the lock is released: the
  // runner's handles may be the last owners of its loop or client, whose
  // destructors must be free to reach the registry.
  std::optional<ConnectionEntry> retired_entry;
  std::shared_ptr<StopSignal> retired;
  {
    std::lock_guard g(_lock);
    auto it = std::find_if(_connections.begin(), _connections.end(), [&](const auto& e) { return e.id == id; });
    if (it != _connections.end()) {
      it->running = false;
      retired = it->stop;
      retired_entry.emplace(std::move(*it));
      // Position matters, because the aggregate id and first_configured go by vector order.
      // Restarting A in [A, B] gives [A, B] here and [B, A] in the other branch.
      if (traits_.retire == Retire::replace_in_place) {
        *it = std::move(fresh);
      } else {
        _connections.erase(it);
        _connections.push_back(std::move(fresh));
      }
    } else {
      _connections.push_back(std::move(fresh));
    }
  }
  // Stop steps run inside this call and may call the registry, so _lock must already be free.
  if (retired) retired->request_stop();

  // The aggregate and the "connecting" event come before the launch, so that whatever the new
  // runner reports is queued after them.
  _update_aggregate_state();
  Json ev = status_event(ChannelStatus::connecting);
  ev[traits_.id_key] = id;
  _emit(std::move(ev));

  launch(RunnerContext{shared_from_this(), handle, secret, base_url, chat_api_config, stop_signal});
  if (traits_.connected_timer) start_connected_timer(handle);
}

void ConnectionRegistry::set_answer_scheduler(std::shared_ptr<AnswerScheduler> scheduler) {
  std::lock_guard g(runner_mu_);
  answers_ = std::move(scheduler);
}

// The fallback is chosen at each call, but launch() stores the result in the context, so a running
// connection keeps the scheduler it started with.
std::shared_ptr<AnswerScheduler> ConnectionRegistry::answer_scheduler() const {
  std::lock_guard g(runner_mu_);
  return answers_ ? answers_ : AnswerScheduler::process();
}

void ConnectionRegistry::launch(RunnerContext ctx) {
  Runner runner;
  {
    // The runner is copied so that it can run without the mutex and survive a later set_runner.
    std::lock_guard g(runner_mu_);
    runner = runner_;
  }
  if (!runner) return;
  ctx.answers = answer_scheduler();
  // For example "WeCom#2/bot7/5": the generation at the end keeps the stop of an old run from
  // touching the answers of its successor.
  ctx.answer_key = fmt::format("{}#{}/{}/{}", traits_.name, serial_, ctx.entry.id, ctx.entry.generation);
  // Registered before the runner registers its own stop step: by the time a
  // runner closes its connection, its waiting answers have been refused.
  ctx.stop->on_stop([answers = ctx.answers, key = ctx.answer_key] { answers->stop(key); });
  // Copied before ctx moves into the thread, as both the thread id update and the failure path
  // need it.
  const EntryHandle handle = ctx.entry;
  // Raised before the thread exists, so its decrement can never come first.
  ++live_runners_;
  try {
    std::thread t([runner = std::move(runner), ctx = std::move(ctx)]() mutable {
      // The context is moved into the runner, so this copy keeps the registry alive for the catch
      // blocks and for count, which is destroyed before it.
      auto registry = ctx.registry;
      const EntryHandle entry = ctx.entry;
      set_thread_name(std::string(registry->traits().name) + " conn");
      struct Count {
        std::atomic<int>& n;
        ~Count() { --n; }
      } count{registry->live_runners_};
      // An exception leaving a thread function would terminate the process. On a normal return
      // nothing more is done to the entry: calling _runner_ended is then the runner's own task.
      try {
        runner(std::move(ctx));
      } catch (const std::exception& e) {
        log::error("[{}] connection thread failed: {}", registry->traits().name, e.what());
        registry->_runner_ended(entry);
      } catch (...) {
        log::error("[{}] connection thread failed", registry->traits().name);
        registry->_runner_ended(entry);
      }
    });
    // Read before detach(), after which the thread object no longer has an id.
    const auto tid = t.get_id();
    t.detach();
    update_entry(handle, [tid](ConnectionEntry& e) { e.thread = tid; });
  } catch (const std::system_error& e) {
    // No thread was created, so no Count will undo the increment.
    --live_runners_;
    _set_conn_status(handle, ChannelStatus::error, e.what());
  }
}

void ConnectionRegistry::start_connected_timer(const EntryHandle& entry) {
  const auto delay = std::chrono::milliseconds(connected_delay_ms_.load());
  try {
    // The sleep is not cut short by a stop, so this thread keeps the registry alive for the whole
    // delay.
    std::thread([self = shared_from_this(), entry, delay] {
      std::this_thread::sleep_for(delay);
      std::function<void()> after;
      self->update_entry(entry, [&after](ConnectionEntry& e) {
        // An entry already in error or idle keeps its status and message.
        if (e.status == ChannelStatus::connecting) {
          e.status = ChannelStatus::connected;
          e.error_message.clear();
        }
        // Flag and callback are handled under one hold of the lock: a runner that sets its
        // callback through update_entry either does so in time to have it called or can see there
        // that the timer has fired.
        e.connected_timer_fired = true;
        after = e.after_connected_timer;
      });
      self->_update_aggregate_state();
      Json ev = self->status_event(ChannelStatus::connected);
      ev[self->traits_.id_key] = entry.id;
      self->_emit(std::move(ev));
      if (after) after();
    }).detach();
  } catch (const std::system_error&) {
    // Without the timer the entry stays "connecting" until its runner says
    // otherwise.
  }
}

// Matching entries leave the vector at once, while their threads may still be closing.
void ConnectionRegistry::stop(std::optional<std::string_view> id) {
  std::vector<std::shared_ptr<StopSignal>> stopped;
  std::vector<ConnectionEntry> removed;  // destroyed after the lock is released
  {
    std::lock_guard g(_lock);
    for (auto it = _connections.begin(); it != _connections.end();) {
      if (!id || it->id == *id) {
        it->running = false;
        stopped.push_back(it->stop);
        removed.push_back(std::move(*it));
        it = _connections.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& s : stopped)
    if (s) s->request_stop();
  _update_aggregate_state();
  // Sent once per call, without an id, however many entries matched.
  _emit(status_event(ChannelStatus::idle));
}

// ---- chat settings and status -------------------------------------------

void ConnectionRegistry::set_chat_config(chat::ChatConfigPtr cfg) {
  std::lock_guard g(_lock);
  // At most one entry changes; if none has a config yet, a new one is not stored anywhere.
  if (traits_.config_target == ConfigTarget::first_configured) {
    for (auto& e : _connections) {
      if (e.chat_config || !cfg) {
        e.chat_config = cfg;
        break;
      }
    }
    return;
  }
  // A null config names no agent, so it clears every entry.
  if (!cfg) {
    for (auto& e : _connections) e.chat_config = nullptr;
    return;
  }
  const std::string target = agent_of(cfg);
  for (auto& e : _connections)
    if (agent_of(e.chat_config) == target) e.chat_config = cfg;
}

StatusReport ConnectionRegistry::status(std::string_view agent_id_arg) const {
  const std::string agent_id = text::trim(agent_id_arg);
  std::lock_guard g(_lock);
  if (agent_id.empty()) {
    // Recomputed so that writes made through update_entry without an aggregate update show as
    // well.
    compute_aggregate_locked();
    return StatusReport{_state.status, _state.error_message, _state.id};
  }
  for (const auto& e : _connections)
    if (agent_of(e.chat_config) == agent_id) return StatusReport{e.status, e.error_message, e.id};
  // An agent without a connection is reported as idle with no id, which to_json writes as null.
  return StatusReport{};
}

Json ConnectionRegistry::to_json(const StatusReport& r) const {
  Json o = Json::object();
  o["status"] = to_string(r.status);
  o["errorMessage"] = r.error_message;
  o[traits_.id_key] = r.id ? Json(*r.id) : Json(nullptr);
  return o;
}

// ---- runner side ----------------------------------------------------------

void ConnectionRegistry::_set_conn_status(const EntryHandle& entry, ChannelStatus status,
                                          std::string_view error_message) {
  update_entry(entry, [&](ConnectionEntry& e) {
    e.status = status;
    e.error_message = std::string(error_message);
  });
  // Kept outside the update_entry callback, because it takes _lock again and would deadlock there.
  _update_aggregate_state();
  Json ev = status_event(status);
  ev["errorMessage"] = error_message;
  ev[traits_.id_key] = entry.id;
  _emit(std::move(ev));
}

// Looks up by id alone, so a replaced runner gets its successor's config. Reading it anew for each
// use picks up later set_chat_config calls, unlike the copy in the context.
chat::ChatConfigPtr ConnectionRegistry::_get_chat_config(std::string_view id) const {
  std::lock_guard g(_lock);
  for (const auto& e : _connections)
    if (e.id == id) return e.chat_config;
  return nullptr;
}

bool ConnectionRegistry::update_entry(const EntryHandle& entry, const std::function<void(ConnectionEntry&)>& change) {
  std::lock_guard g(_lock);
  ConnectionEntry* e = current_locked(entry);
  if (!e) return false;
  change(*e);
  return true;
}

// _runner_ended leaves running set, so true means "not stopped or replaced", not that the thread
// is still at work.
bool ConnectionRegistry::is_active(const EntryHandle& entry) const {
  std::lock_guard g(_lock);
  for (const auto& e : _connections)
    if (e.id == entry.id) return e.generation == entry.generation && e.running;
  return false;
}

void ConnectionRegistry::_runner_ended(const EntryHandle& entry) {
  std::shared_ptr<void> handles;  // released after the lock
  update_entry(entry, [&handles](ConnectionEntry& e) {
    // The local pointer outlives the lock inside update_entry, so the handles' destructors run
    // without it. The entry itself stays registered, with its error message kept.
    handles.swap(e.handles);
    e.status = ChannelStatus::idle;
  });
  _update_aggregate_state();
}

}  // namespace ovra::channels
