/*
 * The tests drive a ConnectionRegistry through start, stop, status and event calls and stand in
 * for real channels with small runner lambdas. A start registers an entry and hands a
 * RunnerContext to the runner on a background thread; the runner reports back through that
 * context's registry, entry and stop objects. Because those threads run at their own pace, tests
 * poll or wait on futures before they look at results. Reading events() empties the queue, so
 * several tests call it once just to discard what setup produced. Most behaviour is checked per
 * channel, since the channels differ in their id key, event fields, base URL and replacement
 * order.
 */
#include "channels/registry.hpp"

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "tests/support/support.hpp"

namespace ovra::channels {
namespace {

using chat::make_chat_config;

// The order matters: StartRegistersConnectingEntryAndEvent pairs its expected texts with these by
// index.
const ChannelTraits* const kAll[] = {&FEISHU_CHANNEL, &WECOM_CHANNEL, &DINGTALK_CHANNEL, &WECHAT_CHANNEL};

// Tests vary `agent` to steer which connection a lookup or a new config reaches, and `base` to
// tell a replaced config from the old one.
chat::ChatConfigPtr cfg(const std::string& agent, const std::string& base = "http://chat") {
  return make_chat_config(base, "1", agent, "tok");
}

// Starts a connection the way each channel's start is called.
void start(ConnectionRegistry& r, const std::string& id, chat::ChatConfigPtr c = nullptr) {
  // A channel with a base URL takes an empty secret, while the others start nothing when the
  // secret is blank, so they get a real value here.
  if (r.traits().has_base_url) r.start(id, "", std::move(c), "");
  else r.start(id, "secret", std::move(c));
}

// Records every runner it is asked to run; each runner waits for its stop.
struct RecordingRunner {
  // Owned jointly with the runner lambdas, because their threads can outlast the RecordingRunner
  // that made them.
  struct State {
    std::mutex mu;
    std::vector<RunnerContext> contexts;
    // Atomic so that tests can poll it without taking `mu`.
    std::atomic<int> finished{0};
  };
  std::shared_ptr<State> state = std::make_shared<State>();

  RecordingRunner() = default;
  // A copy would share the state, and whichever was destroyed first would clear the contexts the
  // other still needs.
  RecordingRunner(const RecordingRunner&) = delete;
  RecordingRunner& operator=(const RecordingRunner&) = delete;
  // The recorded contexts hold the registry, which holds the runner, which
  // holds this state: a cycle that would keep all of them alive.
  ~RecordingRunner() {
    // Runner threads may still be adding contexts, so clearing takes the same lock.
    std::lock_guard g(state->mu);
    state->contexts.clear();
  }

  Runner runner(bool wait_for_stop = true) {
    // Captures the state rather than `this`, so a late thread does not touch a destroyed
    // RecordingRunner.
    return [s = state, wait_for_stop](RunnerContext ctx) {
      {
        std::lock_guard g(s->mu);
        // Recorded before the wait, so wait_count() can see a runner that is still running.
        s->contexts.push_back(ctx);
      }
      // The limit of 30 seconds lets the thread end even when a failed assertion skips the test's
      // stop.
      if (wait_for_stop) ctx.stop->wait_for(std::chrono::seconds(30));
      // Reported before `finished` rises: a test that sees the count knows the registry has
      // already handled this runner's end.
      ctx.registry->_runner_ended(ctx.entry);
      ++s->finished;
    };
  }
  std::size_t count() {
    std::lock_guard g(state->mu);
    return state->contexts.size();
  }
  RunnerContext at(std::size_t i) {
    std::lock_guard g(state->mu);
    return state->contexts.at(i);
  }
  // The latest runner started for `id` (runner threads start in any order).
  RunnerContext latest(const std::string& id) {
    std::lock_guard g(state->mu);
    // Points into the vector, which is sound because the lock is held until the context has been
    // copied out.
    const RunnerContext* found = nullptr;
    for (const auto& c : state->contexts)
      if (c.entry.id == id && (!found || c.entry.generation > found->entry.generation)) found = &c;
    // With no match the result is an empty context, so callers first use wait_count() to be sure
    // the runner has been recorded.
    return found ? *found : RunnerContext{};
  }
  bool wait_count(std::size_t n) {
    return test::poll_until([&] { return count() >= n; });
  }
};

// Keeps the registry's own order, which the restart test compares as well as the contents.
std::vector<std::string> ids(const ConnectionRegistry& r) {
  std::vector<std::string> out;
  for (const auto& e : r.entries()) out.push_back(e.id);
  return out;
}

TEST(Registry, StartWithBlankValuesDoesNothing) {
  for (const auto* t : kAll) {
    SCOPED_TRACE(t->name);
    auto r = ConnectionRegistry::create(*t);
    // U+3000 is the ideographic space: blank covers Unicode spaces as well as ASCII ones.
    r->start(" \u3000", "s", nullptr);
    // A channel with a base URL has no use for the secret, so a blank one is no reason to refuse
    // its start.
    if (!t->has_base_url) r->start("id", "  ", nullptr);
    EXPECT_TRUE(r->entries().empty());
    // This holds for WeChat too: a refused start ends before the stop step that would queue an
    // "idle" event.
    EXPECT_EQ(r->events(), Json::array());
  }
}

TEST(Registry, StartRegistersConnectingEntryAndEvent) {
  const char* expected[] = {
      R"([{"type": "status", "status": "connecting", "appId": "id"}])",
      R"([{"type": "status", "status": "connecting", "botId": "id", "channel": "wecom"}])",
      R"([{"type": "status", "status": "connecting", "clientId": "id", "channel": "dingtalk"}])",
      // WeChat stops the token first, with its "idle" event, even when
      // nothing ran under it.
      R"([{"type": "status", "status": "idle", "channel": "wechat"}, {"type": "status", "status": "connecting", "botToken": "id", "channel": "wechat"}])",
  };
  for (std::size_t i = 0; i < std::size(kAll); ++i) {
    SCOPED_TRACE(kAll[i]->name);
    auto r = ConnectionRegistry::create(*kAll[i]);
    // The spaces around the id must be gone in the event and in the status below.
    start(*r, " id ", cfg("A"));
    // Comparing the written line rather than the Json value fixes the order of the keys too.
    EXPECT_EQ(json::dump_line(r->events()), expected[i]);
    const auto entries = r->entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].status, ChannelStatus::connecting);
    EXPECT_EQ(entries[0].chat_config->defaultAgentId(), "A");
    // No base URL was given, so WeChat falls back to its default address; the other channels leave
    // the field empty.
    EXPECT_EQ(entries[0].base_url, kAll[i]->has_base_url ? "https://ilinkai.weixin.qq.com" : "");
    // An empty agent asks for the overall status, and the id is written under the channel's own
    // key.
    EXPECT_EQ(json::dump_line(r->to_json(r->status(""))),
              fmt::format(R"({{"status": "connecting", "errorMessage": "", "{}": "id"}})", kAll[i]->id_key));
  }
}

TEST(Registry, RunnerGetsItsValuesOnABackgroundThread) {
  RecordingRunner rec;
  auto r = ConnectionRegistry::create(WECHAT_CHANNEL, rec.runner());
  // WeChat's second argument must not reach the runner as a secret, and the base URL must arrive
  // trimmed.
  r->start("tok", "ignored", cfg("A"), " http://127.0.0.1:1/ ");
  ASSERT_TRUE(rec.wait_count(1));
  const auto ctx = rec.at(0);
  EXPECT_EQ(ctx.entry.id, "tok");
  EXPECT_EQ(ctx.secret, "");
  EXPECT_EQ(ctx.base_url, "http://127.0.0.1:1/");
  EXPECT_EQ(ctx.chat_config->defaultAgentId(), "A");
  // A recorded context does not show that the entry already has its thread id, so this is polled
  // for separately.
  ASSERT_TRUE(test::poll_until([&] { return r->entries().at(0).thread.has_value(); }));
  EXPECT_NE(*r->entries().at(0).thread, std::this_thread::get_id());
  // Ends the runner's wait; otherwise `finished` would stay 0 until the 30 seconds ran out.
  r->stop();
  EXPECT_TRUE(test::poll_until([&] { return rec.state->finished == 1; }));
}

// Restarting an id gives its entry a new generation. The old runner still holds the old entry, so
// its writes must be told apart by generation, not by id.
TEST(Registry, ReplacedConnectionsLateWritesAreDropped) {
  struct Case {
    const ChannelTraits* traits;
    std::vector<std::string> order_after_restart;
  };
  const Case cases[] = {
      {&FEISHU_CHANNEL, {"X", "Y"}},  // takes the old entry's place
      {&WECOM_CHANNEL, {"Y", "X"}},
      {&DINGTALK_CHANNEL, {"Y", "X"}},
      {&WECHAT_CHANNEL, {"Y", "X"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.traits->name);
    RecordingRunner rec;
    auto r = ConnectionRegistry::create(*c.traits, rec.runner());
    start(*r, "X", cfg("A"));
    start(*r, "Y", cfg("B"));
    // Both runners must be recorded before latest() is asked, as their threads may start in either
    // order.
    ASSERT_TRUE(rec.wait_count(2));
    const RunnerContext old = rec.latest("X");

    start(*r, "X", cfg("A2"));
    ASSERT_TRUE(rec.wait_count(3));
    const RunnerContext fresh = rec.latest("X");
    ASSERT_NE(fresh.entry.generation, old.entry.generation);
    EXPECT_EQ(ids(*r), c.order_after_restart);
    EXPECT_TRUE(old.stop->stop_requested());
    EXPECT_FALSE(fresh.stop->stop_requested());
    EXPECT_FALSE(r->is_active(old.entry));
    EXPECT_TRUE(r->is_active(fresh.entry));
    // Discards the events of the starts so that the count further down covers just what the old
    // runner causes.
    r->events();

    // The old runner keeps writing: nothing reaches the new entry, but its
    // events still go out.
    r->_set_conn_status(old.entry, ChannelStatus::error, "late");
    // The false result tells a runner that its entry has been replaced and the change was not
    // applied.
    EXPECT_FALSE(r->update_entry(old.entry, [](ConnectionEntry& e) { e.status = ChannelStatus::connected; }));
    // The old runner's _runner_ended() has run by now. Had it matched by id alone, the new entry
    // would no longer be connecting.
    ASSERT_TRUE(test::poll_until([&] { return rec.state->finished >= 1; }));  // old runner ended
    auto x = r->status("A2");
    EXPECT_EQ(x.status, ChannelStatus::connecting);
    EXPECT_EQ(x.error_message, "");
    // The one event is the late error; the old runner's end adds none.
    EXPECT_EQ(r->events().size(), 1u);

    // The new runner's writes land.
    r->_set_conn_status(fresh.entry, ChannelStatus::connected);
    EXPECT_EQ(r->status("A2").status, ChannelStatus::connected);

    // A later stop still shuts the new connection down.
    r->stop(std::string_view("X"));
    EXPECT_TRUE(fresh.stop->stop_requested());
    EXPECT_EQ(ids(*r), std::vector<std::string>{"Y"});
    r->stop();
    // Three runners in all: the first X, its replacement, and Y.
    EXPECT_TRUE(test::poll_until([&] { return rec.state->finished == 3; }));
  }
}

TEST(Registry, StopRequestedBeforeTheRunnerRegistersItsStepStillRunsIt) {
  auto r = ConnectionRegistry::create(WECOM_CHANNEL);
  // Shared because a promise cannot be copied, while a callable stored in a std::function must be.
  auto got = std::make_shared<std::promise<RunnerContext>>();
  auto future = got->get_future();
  r->set_runner([got](RunnerContext ctx) { got->set_value(ctx); });
  start(*r, "X");
  // Waits until the runner thread has handed over its context, so the stop below comes after the
  // start has taken effect.
  auto ctx = future.get();
  r->stop();
  bool ran = false;
  ctx.stop->on_stop([&] { ran = true; });  // the runner's loop came up after the stop
  // Checked at once, so on_stop() has to run a step that arrives late before it returns.
  EXPECT_TRUE(ran);
}

// A runner's handle (its loop or client) may be the last owner of something
// whose destructor reports to the registry. Such a handle must be let go
// after the registry lock is released, or the report waits forever.
TEST(Registry, HandlesAreReleasedOutsideTheLock) {
  struct ReportingHandle {
    std::shared_ptr<ConnectionRegistry> registry;
    std::shared_ptr<std::atomic<int>> reached;
    ~ReportingHandle() {
      // Asked from another thread so that a held lock shows as a time-out,
      // not as a hang of the test.
      auto done = std::make_shared<std::promise<void>>();
      auto future = done->get_future();
      // The thread owns the registry and the promise itself, so it can outlive this destructor
      // after a time-out.
      std::thread([r = registry, done] {
        r->aggregate();
        done->set_value();
      }).detach();
      // Counts only when aggregate() got the lock in time; a release made under the lock leaves
      // the count at 0.
      if (future.wait_for(std::chrono::seconds(10)) == std::future_status::ready) ++*reached;
    }
  };
  // The three ways in which an entry gives up its handles: removal, replacement, and the end of
  // its runner.
  const std::pair<const char*, std::function<void(ConnectionRegistry&, const RunnerContext&)>> cases[] = {
      {"stop", [](ConnectionRegistry& r, const RunnerContext&) { r.stop(); }},
      {"restart", [](ConnectionRegistry& r, const RunnerContext&) { start(r, "X"); }},
      {"runner end", [](ConnectionRegistry& r, const RunnerContext& ctx) { r._runner_ended(ctx.entry); }},
  };
  for (const auto& [name, release] : cases) {
    SCOPED_TRACE(name);
    auto r = ConnectionRegistry::create(WECOM_CHANNEL);
    auto got = std::make_shared<std::promise<RunnerContext>>();
    auto future = got->get_future();
    r->set_runner([got](RunnerContext ctx) { got->set_value(ctx); });
    start(*r, "X");
    const RunnerContext ctx = future.get();
    // The restart case starts X again, and the old runner would then set the same promise a second
    // time, which throws.
    r->set_runner({});
    auto reached = std::make_shared<std::atomic<int>>(0);
    auto handle = std::make_shared<ReportingHandle>(r, reached);
    ASSERT_TRUE(r->update_entry(ctx.entry, [&](ConnectionEntry& e) { e.handles = handle; }));
    // Leaves the entry as the last owner, so the destructor runs inside the release below.
    handle.reset();
    release(*r, ctx);
    // Needs no polling, because the destructor has waited for its answer on this thread before
    // release() returned.
    EXPECT_EQ(*reached, 1);
  }
}

TEST(Registry, StopDoesNotWaitForRunners) {
  // Shared with the runners, since a failed test could return while they are still looping.
  struct Shared {
    std::atomic<bool> release{false};
    std::atomic<int> ended{0};
  };
  auto shared = std::make_shared<Shared>();
  auto r = ConnectionRegistry::create(DINGTALK_CHANNEL);
  r->set_runner([shared](RunnerContext) {
    // A runner stuck in network work that ignores the stop request.
    while (!shared->release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ++shared->ended;
  });
  start(*r, "X");
  start(*r, "X");  // restart
  r->stop();
  // Still 0 after a restart and a stop: neither call waited for the runner it let go.
  EXPECT_EQ(shared->ended, 0);
  EXPECT_TRUE(r->entries().empty());
  shared->release = true;
  // Both runners end, the first and the one from the restart, though the registry no longer lists
  // either.
  EXPECT_TRUE(test::poll_until([&] { return shared->ended == 2; }));
}

TEST(Registry, StopEmitsIdleAndRemoves) {
  for (const auto* t : kAll) {
    SCOPED_TRACE(t->name);
    auto r = ConnectionRegistry::create(*t);
    start(*r, "X");
    start(*r, "Y");
    r->events();
    // An unknown id removes nothing, yet the stop still queues its one "idle" event.
    r->stop(std::string_view("nope"));
    EXPECT_EQ(ids(*r), (std::vector<std::string>{"X", "Y"}));
    Json idle = Json::object({{"type", "status"}, {"status", "idle"}});
    // Feishu's channel name is empty, and its events then carry no "channel" key at all.
    if (!t->channel.empty()) idle["channel"] = t->channel;
    EXPECT_EQ(r->events(), Json::array({idle}));
    // Stopping without an id removes both connections but queues a single "idle" event, not one
    // for each.
    r->stop();
    EXPECT_TRUE(r->entries().empty());
    EXPECT_EQ(r->events(), Json::array({idle}));
    const auto agg = r->aggregate();
    EXPECT_EQ(agg.status, ChannelStatus::idle);
    EXPECT_FALSE(agg.id.has_value());
  }
}

TEST(Registry, AggregateRules) {
  using S = ChannelStatus;
  struct Case {
    const char* name;
    std::vector<std::pair<S, std::string>> entries;  // status and error of X0, X1, ...
    S status;
    std::string error;
  };
  // Status and message are chosen separately. In the first case X0 is in error with "boom" and X1
  // is connecting: the status comes from X1, the message from X0.
  const Case cases[] = {
      {"error and connecting", {{S::error, "boom"}, {S::connecting, ""}}, S::connecting, "boom"},
      {"connected wins", {{S::idle, ""}, {S::error, "e"}, {S::connected, ""}}, S::connected, "e"},
      {"first message in map order", {{S::error, "one"}, {S::error, "two"}}, S::error, "one"},
      {"all idle", {{S::idle, ""}, {S::idle, ""}}, S::idle, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ConnectionRegistry::create(WECOM_CHANNEL);
    RecordingRunner rec;
    // These runners return at once instead of waiting for a stop.
    r->set_runner(rec.runner(false));
    for (std::size_t i = 0; i < c.entries.size(); ++i) start(*r, "X" + std::to_string(i));
    ASSERT_TRUE(rec.wait_count(c.entries.size()));
    // Each runner's end changes its entry's status, so all must be over before the wanted statuses
    // are set, or a late end could overwrite one.
    ASSERT_TRUE(test::poll_until([&] { return rec.state->finished == static_cast<int>(c.entries.size()); }));
    for (std::size_t i = 0; i < c.entries.size(); ++i)
      r->_set_conn_status(rec.latest("X" + std::to_string(i)).entry, c.entries[i].first, c.entries[i].second);
    const auto agg = r->aggregate();
    EXPECT_EQ(agg.status, c.status);
    EXPECT_EQ(agg.error_message, c.error);
    // The id is the first entry's even when another decides the status: in "connected wins" that
    // is X2, but the id stays X0.
    EXPECT_EQ(agg.id, "X0");
  }
}

TEST(Registry, StatusByAgent) {
  auto r = ConnectionRegistry::create(DINGTALK_CHANNEL);
  start(*r, "X", cfg(" A "));
  start(*r, "Y", cfg("A"));
  start(*r, "Z");
  // Both sides are trimmed, so this matches X's " A " as well as Y's "A", and the first entry is
  // taken.
  auto first = r->status("A\u3000");
  EXPECT_EQ(first.id, "X");
  EXPECT_EQ(json::dump_line(r->to_json(r->status("nobody"))),
            R"({"status": "idle", "errorMessage": "", "clientId": null})");
  // An entry without chat settings serves no agent.
  EXPECT_EQ(r->status("Z").id, std::nullopt);
  // An empty agent means all connections together, reported under the first one's id.
  EXPECT_EQ(r->status("").id, "X");
}

TEST(Registry, SetConnStatusEvent) {
  RecordingRunner rec;
  auto r = ConnectionRegistry::create(WECHAT_CHANNEL, rec.runner());
  start(*r, "tok");
  ASSERT_TRUE(rec.wait_count(1));
  r->events();
  r->_set_conn_status(rec.at(0).entry, ChannelStatus::connected);
  // An event without a channel gets the registry's; the next one brings its own, which is kept.
  r->_emit(Json::object({{"type", "error"}, {"message", "m"}}));
  r->_emit(Json::object({{"type", "debug"}, {"channel", "own"}}));
  // Unlike the "connecting" event of a start, this status event carries "errorMessage" even when
  // it is empty.
  EXPECT_EQ(json::dump_line(r->events()),
            R"([{"type": "status", "status": "connected", "errorMessage": "", "botToken": "tok", "channel": "wechat"}, )"
            R"({"type": "error", "message": "m", "channel": "wechat"}, {"type": "debug", "channel": "own"}])");
  EXPECT_EQ(r->aggregate().status, ChannelStatus::connected);
  r->stop();
}

TEST(Registry, EventQueueKeepsTheNewestAndSaysHowManyWereDropped) {
  // One channel without a "channel" key and one with it, as the note about dropped events follows
  // the same rule.
  for (const auto* t : {&FEISHU_CHANNEL, &WECOM_CHANNEL}) {
    SCOPED_TRACE(t->name);
    auto r = ConnectionRegistry::create(*t);
    constexpr std::size_t kExtra = 5;
    for (std::size_t i = 0; i < EVENT_QUEUE_LIMIT + kExtra; ++i)
      r->_emit(Json::object({{"type", "message"}, {"i", i}}));
    const Json got = r->events();
    // A full queue plus the note placed in front of it.
    ASSERT_EQ(got.size(), EVENT_QUEUE_LIMIT + 1);
    Json note = Json::object({{"type", "debug"}, {"message", "事件队列已满，已丢弃最早的 5 条事件"}, {"dropped", kExtra}});
    if (!t->channel.empty()) note["channel"] = t->channel;
    EXPECT_EQ(got[0], note);
    // Events 0 to 4 were dropped, so the oldest one kept is number 5.
    EXPECT_EQ(got[1]["i"], kExtra);
    EXPECT_EQ(got.back()["i"], EVENT_QUEUE_LIMIT + kExtra - 1);
    // Counted afresh after each collection.
    r->_emit(Json::object({{"type", "message"}}));
    EXPECT_EQ(r->events().size(), 1u);
  }
}

TEST(Registry, SetChatConfigMatching) {
  // WeCom, DingTalk and WeChat: by the config's agent.
  for (const auto* t : {&WECOM_CHANNEL, &DINGTALK_CHANNEL, &WECHAT_CHANNEL}) {
    SCOPED_TRACE(t->name);
    auto r = ConnectionRegistry::create(*t);
    start(*r, "X", cfg("A"));
    start(*r, "Y", cfg("B"));
    start(*r, "Z", cfg(" A "));
    start(*r, "W");
    // Reaches X and Z, whose " A " is trimmed for the match, and passes over Y and the
    // unconfigured W.
    r->set_chat_config(cfg("A", "http://new"));
    EXPECT_EQ(r->_get_chat_config("X")->apiBaseUrl(), "http://new");
    EXPECT_EQ(r->_get_chat_config("Y")->apiBaseUrl(), "http://chat");
    EXPECT_EQ(r->_get_chat_config("Z")->apiBaseUrl(), "http://new");
    EXPECT_EQ(r->_get_chat_config("W"), nullptr);
    // A config without agent reaches the connections without settings.
    r->set_chat_config(make_chat_config("http://anon", "1", "", ""));
    EXPECT_EQ(r->_get_chat_config("W")->apiBaseUrl(), "http://anon");
    // For these channels a null config clears the settings of all connections, whatever their
    // agent.
    r->set_chat_config(nullptr);
    for (const auto& e : r->entries()) EXPECT_EQ(e.chat_config, nullptr);
    // An unknown id and a connection without settings both give null, so null alone does not tell
    // them apart.
    EXPECT_EQ(r->_get_chat_config("unknown"), nullptr);
  }
  // Feishu: only the first configured connection, whatever its agent.
  auto f = ConnectionRegistry::create(FEISHU_CHANNEL);
  // Long enough that no connected timer fires while the configs are compared.
  f->set_connected_delay(std::chrono::hours(1));
  start(*f, "X");
  start(*f, "Y", cfg("B"));
  start(*f, "Z", cfg("A"));
  // X has no settings, so Y is the first configured connection and takes the config although its
  // agent is B; Z keeps its own despite matching A.
  f->set_chat_config(cfg("A", "http://new"));
  EXPECT_EQ(f->_get_chat_config("X"), nullptr);
  EXPECT_EQ(f->_get_chat_config("Y")->apiBaseUrl(), "http://new");
  EXPECT_EQ(f->_get_chat_config("Z")->apiBaseUrl(), "http://chat");
  // Without a config the first entry loses nothing it did not have.
  f->set_chat_config(nullptr);
  EXPECT_NE(f->_get_chat_config("Y"), nullptr);
}

TEST(Registry, FeishuConnectedTimer) {
  auto r = ConnectionRegistry::create(FEISHU_CHANNEL);
  r->set_connected_delay(std::chrono::milliseconds(1));
  start(*r, "X");
  // Collected across polls, because each events() call empties the queue.
  Json all = Json::array();
  // The timer sets the status before it queues its event: wait for the event.
  ASSERT_TRUE(test::poll_until([&] {
    for (auto& e : r->events()) all.push_back(e);
    // "connecting" and "connected" for X.
    return all.size() >= 2;
  }));
  EXPECT_EQ(r->status("").status, ChannelStatus::connected);
  // Stopped before the timer fires: the event still comes, no entry changes.
  r->set_connected_delay(std::chrono::milliseconds(50));
  start(*r, "Y");
  // Comes well within the 50 ms delay, so the timer finds Y already gone.
  r->stop(std::string_view("Y"));
  ASSERT_TRUE(test::poll_until([&] {
    for (auto& e : r->events()) all.push_back(e);
    // The two events of X plus "connecting", "idle" and the late "connected" for Y.
    return all.size() >= 5;
  }));
  EXPECT_EQ(json::dump_line(all),
            R"([{"type": "status", "status": "connecting", "appId": "X"}, )"
            R"({"type": "status", "status": "connected", "appId": "X"}, )"
            R"({"type": "status", "status": "connecting", "appId": "Y"}, {"type": "status", "status": "idle"}, )"
            R"({"type": "status", "status": "connected", "appId": "Y"}])");
  // The late event must not bring Y back.
  EXPECT_EQ(ids(*r), std::vector<std::string>{"X"});
}

TEST(Registry, FailingRunnerEndsIdle) {
  test::LogCapture logs;
  // The exception has to be caught on the runner's thread, since one that escapes a std::thread
  // ends the process.
  auto r = ConnectionRegistry::create(WECOM_CHANNEL, [](RunnerContext) { throw std::runtime_error("no loop"); });
  start(*r, "X");
  ASSERT_TRUE(test::poll_until([&] { return r->status("").status == ChannelStatus::idle; }));
  // Not polled, so the failure must be logged before the entry turns idle.
  EXPECT_TRUE(logs.contains("no loop"));
}

TEST(Registry, EachEventDeliveredOnceInOrder) {
  auto r = ConnectionRegistry::create(WECOM_CHANNEL);
  constexpr int kProducers = 4, kEach = 500;
  std::atomic<bool> done{false};
  // Filled by the collector thread alone and read here after its join, so it needs no lock.
  std::vector<Json> got;
  std::thread collector([&] {
    while (!done) {
      for (auto& e : r->events()) got.push_back(e);
    }
    // Picks up events queued after the loop's last collection but before it saw `done`.
    for (auto& e : r->events()) got.push_back(e);
  });
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) r->_emit(Json::object({{"type", "debug"}, {"p", p}, {"i", i}}));
    });
  // All producers end before `done` is set, which is what makes the collector's final pass
  // complete.
  for (auto& t : producers) t.join();
  done = true;
  collector.join();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kProducers * kEach));
  // The index expected next from each producer. Events of different producers may interleave, but
  // a gap, repeat or swap within one breaks its count.
  std::vector<int> next(kProducers, 0);
  for (const auto& e : got) {
    const int p = e["p"].get<int>();
    EXPECT_EQ(e["i"].get<int>(), next[p]++) << "producer " << p;  // per-producer order kept, no duplicate
  }
  EXPECT_EQ(r->events(), Json::array());
}

}  // namespace
}  // namespace ovra::channels
