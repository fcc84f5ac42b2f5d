/*
 * Drives the Feishu runner through a real ConnectionRegistry, with the REST client and the long
 * connection replaced by fakes that FeishuOptions builds. A start on the registry runs the runner,
 * which blocks inside FakeConnection::start until close() is called, while the test thread
 * delivers events and link changes by hand. The fixture counts live runners, keeps the built
 * connections in order and collects the registry's events, so a test polls for a state and then
 * compares the statuses. Set the delay and the failure flags before the start they are meant for,
 * since the runner reads them while it works.
 */
#include "channels/feishu/feishu.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "channels/feishu/tests/recording_rest.hpp"
#include "tests/support/support.hpp"

namespace ovra::channels::feishu {
namespace {

using namespace std::chrono_literals;
using test::RecordingRest;

// TearDown looks for this text in the collected events and in the entries' error messages, and
// make_rest expects exactly this value, so tests should start clients with it and no other secret.
constexpr const char* kSecret = "app-secret-5d2e";

// A long connection that runs until closed and lets the test deliver events.
class FakeConnection : public FeishuConnection {
 public:
  explicit FakeConnection(EventHandler h, std::string fail = "") : handler_(std::move(h)), fail_(std::move(fail)) {}
  // Blocks the runner's thread until close(), which is what keeps a runner counted as live. The
  // wait tests closed_, so a close() that came before start() makes it return at once instead of
  // hanging.
  void start() override {
    ++starts;
    // Thrown before running_ is set, so a test of a failing start must not wait for running().
    if (!fail_.empty()) throw FeishuError(fail_);
    std::unique_lock g(mu_);
    running_ = true;
    cv_.notify_all();
    cv_.wait(g, [&] { return closed_; });
    running_ = false;
  }
  void close() override {
    std::lock_guard g(mu_);
    closed_ = true;
    ++closes;
    cv_.notify_all();
  }
  bool running() {
    std::lock_guard g(mu_);
    return running_;
  }
  // Calls the handler on the test's own thread, so its effects on the entry can be checked as soon
  // as this returns.
  void deliver(const Json& ev) { handler_(ev); }
  // Must be called before link(), because calling an empty std::function throws
  // std::bad_function_call; tests wait for running() before they use link().
  void set_link_observer(LinkObserver observer) override { observer_ = std::move(observer); }
  // As the real client tells its thread's observer.
  void link(bool open, bool lost, const std::string& why) { observer_(open, lost, why); }

  // Atomic because tests read them without mu_ while the runner's thread may be writing.
  std::atomic<int> starts{0}, closes{0};

 private:
  EventHandler handler_;
  LinkObserver observer_;
  std::string fail_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool running_ = false, closed_ = false;
};

class FeishuRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_ = ConnectionRegistry::create(FEISHU_CHANNEL);
    // Short enough for the timer's "connected" to arrive within a poll; tests that depend on the
    // timer coming late or not at all set their own delay.
    registry_->set_connected_delay(30ms);
    options_.make_rest = [this](const std::string&, const std::string& secret) -> std::shared_ptr<FeishuRest> {
      EXPECT_EQ(secret, kSecret);
      if (rest_fails_) throw std::runtime_error("no REST");
      return rest_;
    };
    options_.make_connection = [this](const std::string&, const std::string&,
                                      EventHandler h) -> std::shared_ptr<FeishuConnection> {
      // The message carries the secret, so the expected text "cannot build with ***" proves that
      // it is masked before it reaches an event or an entry.
      if (build_fails_) throw std::runtime_error(std::string("cannot build with ") + kSecret);
      auto c = std::make_shared<FakeConnection>(std::move(h), start_failure_);
      // Factories may run on a runner's thread while the test reads conns_ through conn(), so both
      // sides take mu_.
      std::lock_guard g(mu_);
      conns_.push_back(c);
      return c;
    };
    options_.console = [](const std::string&) {};
  }
  void TearDown() override {
    // Stopping first releases runners blocked in start(). The wait for zero must follow, because
    // the runner and the factories use this fixture through `this` and would outlive it otherwise.
    registry_->stop();
    EXPECT_TRUE(ovra::test::poll_until([&] { return runners_ == 0; }));
    for (const auto& e : all_events())
      EXPECT_EQ(json::dump_line(e).find(kSecret), std::string::npos) << json::dump_line(e);
    for (const auto& e : registry_->entries()) EXPECT_EQ(e.error_message.find(kSecret), std::string::npos);
  }

  void install() {
    auto runner = make_feishu_runner(options_);
    registry_->set_runner([this, runner](RunnerContext ctx) {
      // The count is also 0 before a runner has begun, so waiting for runners_ == 0 proves an end
      // only together with another sign, such as the expected number of statuses.
      ++runners_;
      runner(std::move(ctx));
      --runners_;
    });
  }
  // Gives null until the i-th connection has been built, which is why the polls test conn(0)
  // before they ask it for running().
  std::shared_ptr<FakeConnection> conn(std::size_t i) {
    std::lock_guard g(mu_);
    return i < conns_.size() ? conns_[i] : nullptr;
  }
  // Moves the registry's pending events to the end of events_ and returns the whole history. The
  // exact counts in the tests rely on events() handing out an event once.
  Json all_events() {
    for (auto& e : registry_->events()) events_.push_back(e);
    return events_;
  }
  // Writes a status event as status@appId:error and leaves out the parts it lacks: a failed build
  // gives "error@cli_a:cannot build with ***", a stop plain "idle".
  std::vector<std::string> statuses() {
    std::vector<std::string> out;
    for (auto& e : all_events()) {
      if (e["type"] != "status") continue;
      std::string s = e["status"];
      if (e.contains("appId")) s += "@" + e["appId"].get<std::string>();
      if (e.contains("error")) s += ":" + e["error"].get<std::string>();
      out.push_back(s);
    }
    return out;
  }
  ConnectionEntry entry() { return registry_->entries().at(0); }

  std::shared_ptr<ConnectionRegistry> registry_;
  FeishuOptions options_;
  std::shared_ptr<RecordingRest> rest_ = std::make_shared<RecordingRest>();
  bool rest_fails_ = false, build_fails_ = false;
  std::string start_failure_;
  std::atomic<int> runners_{0};
  std::mutex mu_;
  std::vector<std::shared_ptr<FakeConnection>> conns_;
  Json events_ = Json::array();
};

TEST_F(FeishuRunnerTest, EmptyIdOrSecretStartsNothing) {
  install();
  registry_->start("  ", kSecret, nullptr);
  registry_->start("cli_a", " \t", nullptr);
  EXPECT_TRUE(registry_->entries().empty());
  EXPECT_TRUE(registry_->events().empty());
}

TEST_F(FeishuRunnerTest, StartConnectsAndTheTimerMarksItConnected) {
  install();
  // The blanks around the id must be gone in the events, which name "cli_a".
  registry_->start(" cli_a ", kSecret, chat::make_chat_config("http://127.0.0.1:1", "1", "agent-1", "t"));
  ASSERT_TRUE(ovra::test::poll_until([&] { return conn(0) && conn(0)->running(); }));
  ASSERT_TRUE(ovra::test::poll_until([&] { return statuses().size() == 2; }));
  EXPECT_EQ(statuses(), (std::vector<std::string>{"connecting@cli_a", "connected@cli_a"}));
  const ConnectionEntry e = entry();
  EXPECT_EQ(e.status, ChannelStatus::connected);
  // The entry holds its handles without their type, so this unchecked cast is right only for
  // entries that the Feishu runner filled.
  auto h = std::static_pointer_cast<const FeishuHandles>(e.handles);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->rest_client, rest_);
  EXPECT_EQ(h->ws_client, conn(0));
  EXPECT_EQ(get_feishu_client(*registry_), conn(0));
}

TEST_F(FeishuRunnerTest, AfterTheTimerTheStatusFollowsTheLongConnection) {
  // A socket that failed before the timer fired is corrected right after
  // the timer's event, whether the timer fires before the runner is ready
  // for it or after.
  for (const auto delay : {0ms, 30ms}) {
    SCOPED_TRACE(delay.count());
    registry_->set_connected_delay(delay);
    install();
    registry_->start("cli_a", kSecret, nullptr);
    ASSERT_TRUE(ovra::test::poll_until([&] { return conn(0) && conn(0)->running(); }));
    conn(0)->link(false, false, "WebSocket opening timed out after 30000 ms");
    // The third status is the correction: the timer still reports "connected" first, then the
    // failed link puts the entry back to "connecting".
    ASSERT_TRUE(ovra::test::poll_until([&] { return statuses().size() == 3; })) << json::dump_line(all_events());
    EXPECT_EQ(statuses(), (std::vector<std::string>{"connecting@cli_a", "connected@cli_a", "connecting@cli_a"}));
    EXPECT_EQ(all_events().back()["errorMessage"],
              std::string(FEISHU_LINK_RETRY_TEXT) + ": WebSocket opening timed out after 30000 ms");
    EXPECT_EQ(entry().status, ChannelStatus::connecting);

    // The link now acts at once, without polling: three calls add three statuses to the three
    // already there. The second argument picks the text, the lost one for true and the retry one
    // for false.
    conn(0)->link(true, false, "");
    conn(0)->link(false, true, "closed (1006)");
    conn(0)->link(true, false, "");
    const auto s = statuses();
    ASSERT_EQ(s.size(), 6u);
    EXPECT_EQ(s[3], "connected@cli_a");
    EXPECT_EQ(s[4], "connecting@cli_a");
    EXPECT_EQ(all_events()[4]["errorMessage"], std::string(FEISHU_LINK_LOST_TEXT) + ": closed (1006)");
    EXPECT_EQ(s[5], "connected@cli_a");
    EXPECT_EQ(entry().status, ChannelStatus::connected);

    registry_->stop();
    ASSERT_TRUE(ovra::test::poll_until([&] { return runners_ == 0; }));
    // Pulls what stop() queued before the list is dropped; left in the registry, those events
    // would be counted in the next round.
    all_events();
    events_ = Json::array();
    std::lock_guard g(mu_);
    conns_.clear();
  }
}

TEST_F(FeishuRunnerTest, RestartClosesTheOldClientAndItsEndLeavesTheNewEntryAlone) {
  install();
  registry_->start("cli_a", kSecret, nullptr);
  ASSERT_TRUE(ovra::test::poll_until([&] { return conn(0) && conn(0)->running(); }));
  registry_->start("cli_a", kSecret, nullptr);
  ASSERT_TRUE(ovra::test::poll_until([&] { return conn(1) && conn(1)->running(); }));
  EXPECT_EQ(conn(0)->closes, 1);
  // A count of 1 shows that the old runner has returned, so the checks below see the entry after
  // its end.
  ASSERT_TRUE(ovra::test::poll_until([&] { return !conn(0)->running() && runners_ == 1; }));
  ASSERT_EQ(registry_->entries().size(), 1u);
  auto h = std::static_pointer_cast<const FeishuHandles>(entry().handles);
  EXPECT_EQ(h->ws_client, conn(1));
  EXPECT_NE(entry().status, ChannelStatus::idle);

  // An event the old client still delivers changes nothing in the new entry.
  registry_->update_entry({"cli_a", entry().generation}, [](ConnectionEntry& e) { e.status = ChannelStatus::connecting; });
  // The same event from a current client marks its entry connected, so a status that stays
  // "connecting" shows that the old client's handler no longer reaches it.
  conn(0)->deliver(Json::object());
  EXPECT_EQ(entry().status, ChannelStatus::connecting);
}

TEST_F(FeishuRunnerTest, FailuresReportErrorThenIdleAndTheTimerStillSaysConnected) {
  struct Case {
    const char* name;
    bool build_fails;
    std::string start_failure;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"building the client fails", true, "", "cannot build with ***"},
      {"its start fails", false, "app_id or app_secret is invalid", "app_id or app_secret is invalid"},
  };
  install();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events_ = Json::array();
    build_fails_ = c.build_fails;
    start_failure_ = c.start_failure;
    registry_->start("cli_a", kSecret, nullptr);
    ASSERT_TRUE(ovra::test::poll_until([&] { return statuses().size() == 3 && runners_ == 0; }));
    // The timer's event may come before or after the failure's.
    std::vector<std::string> st = statuses();
    // Sorting from the second element fixes the order of the two racing events, "connected" before
    // "error"; "connecting" must still come first by itself.
    std::sort(st.begin() + 1, st.end());
    EXPECT_EQ(st, (std::vector<std::string>{"connecting@cli_a", "connected@cli_a", "error@cli_a:" + c.text}));
    // The entry ends idle but keeps the error text, and no idle event is among the three statuses.
    EXPECT_EQ(entry().status, ChannelStatus::idle);
    EXPECT_EQ(entry().error_message, c.text);
    EXPECT_EQ(registry_->aggregate().error_message, c.text);
  }
}

TEST_F(FeishuRunnerTest, RestClientThatCannotBeBuiltIsNotReported) {
  rest_fails_ = true;
  install();
  registry_->start("cli_a", kSecret, nullptr);
  ASSERT_TRUE(ovra::test::poll_until([&] { return conn(0) && conn(0)->running(); }));
  auto h = std::static_pointer_cast<const FeishuHandles>(entry().handles);
  EXPECT_FALSE(h->rest_client);
  EXPECT_EQ(statuses(), std::vector<std::string>{"connecting@cli_a"});
}

TEST_F(FeishuRunnerTest, StopClosesTheClientAndQueuesIdleWithoutAnId) {
  install();
  // Long enough for the stops below to come before the timers fire.
  registry_->set_connected_delay(300ms);
  registry_->start("cli_a", kSecret, nullptr);
  registry_->start("cli_b", kSecret, nullptr);
  ASSERT_TRUE(ovra::test::poll_until([&] { return conn(1) && conn(1)->running() && conn(0)->running(); }));
  registry_->stop(std::string_view("cli_unknown"));
  EXPECT_EQ(registry_->entries().size(), 2u);
  registry_->stop(std::string_view("cli_a"));
  ASSERT_EQ(registry_->entries().size(), 1u);
  registry_->stop();
  EXPECT_TRUE(registry_->entries().empty());
  EXPECT_TRUE(ovra::test::poll_until([&] { return runners_ == 0; }));
  // The two runners race to build their clients, so conn(0) may belong to either id; only the sum
  // of the closes is certain.
  EXPECT_EQ(conn(0)->closes + conn(1)->closes, 2);
  EXPECT_EQ(registry_->aggregate().status, ChannelStatus::idle);
  EXPECT_FALSE(registry_->aggregate().id);
  std::vector<std::string> st = statuses();
  // Three stop calls came before, one of them with an unknown id, and three idle events without an
  // appId are expected.
  EXPECT_EQ(std::count(st.begin(), st.end(), "idle"), 3);
  // The timers of stopped starts still report "connected"; no entry comes back.
  ASSERT_TRUE(ovra::test::poll_until([&] {
    auto s = statuses();
    return std::count(s.begin(), s.end(), "connected@cli_a") == 1 && std::count(s.begin(), s.end(), "connected@cli_b") == 1;
  }));
  EXPECT_TRUE(registry_->entries().empty());
}

TEST_F(FeishuRunnerTest, InboundEventMarksTheEntryConnected) {
  // With the timer an hour away, only the delivered event can turn the entry to "connected".
  registry_->set_connected_delay(1h);
  install();
  registry_->start("cli_a", kSecret, nullptr);
  ASSERT_TRUE(ovra::test::poll_until([&] { return conn(0) && conn(0)->running(); }));
  conn(0)->deliver(Json::object());  // no chat id: reported, nothing sent
  EXPECT_EQ(entry().status, ChannelStatus::connected);
  EXPECT_EQ(statuses(), (std::vector<std::string>{"connecting@cli_a", "connected@cli_a"}));
}

TEST_F(FeishuRunnerTest, WithoutTheFeishuClientAStartEndsInError) {
  FeishuOptions bare;
  bare.make_rest = options_.make_rest;  // no long connection
  auto shared = std::make_shared<const FeishuOptions>(bare);
  // Calls _run_ws directly, so options without make_connection reach it as they are.
  registry_->set_runner([this, shared](RunnerContext ctx) {
    ++runners_;
    _run_ws(ctx, shared);
    --runners_;
  });
  registry_->start("cli_a", kSecret, nullptr);
  // At least two, since the timer's "connected" may already have followed the error.
  ASSERT_TRUE(ovra::test::poll_until([&] { return statuses().size() >= 2 && runners_ == 0; }));
  EXPECT_EQ(statuses().at(1).rfind("error@cli_a:Feishu long connection unavailable", 0), 0u);
  EXPECT_EQ(entry().status, ChannelStatus::error);
}

}  // namespace
}  // namespace ovra::channels::feishu
