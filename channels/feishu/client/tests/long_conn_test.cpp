/*
 * Drives the Feishu long-connection client against an in-process fake server and checks what both
 * ends see. The usual path: a fake is set up, `Running` blocks in start() on its own thread, the
 * test waits with poll_until for a server-side count (pings, handshakes, acks), then pushes events
 * or breaks the link and compares counts and recorded events. The fake is declared before the
 * client so that it outlives it. Waiting for the connection before pushing matters, because an
 * event needs an open connection to travel on.
 */
#include "channels/feishu/client/open_platform.hpp"

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <condition_variable>

#include "common/clock_jump.hpp"
#include "tests/fake_feishu/fake_feishu_server.hpp"
#include "tests/support/support.hpp"
#include "tests/support/test_ca.hpp"

namespace ovra::feishu {
namespace {

using namespace std::chrono_literals;
using test::FakeFeishuServer;
using test::FeishuOp;
using test::poll_until;

// A fake that sends no ClientConfig, so that the client's own (short)
// settings hold.
FakeFeishuServer::Options bare() {
  FakeFeishuServer::Options o;
  o.discovery_client_config = nullptr;
  return o;
}

// Intervals of 60 s keep periodic pings and the dead limit out of a test's way, while waits of 20
// ms and 50 ms make reconnects quick. Tests that need a timer to fire shorten just that one.
LongConnOptions quick(const FakeFeishuServer& fake) {
  LongConnOptions o;
  o.domain = fake.domain();
  o.ping_interval = 60s;
  o.reconnect_interval = 50ms;
  o.reconnect_nonce = 20ms;
  o.dead_after = 60s;
  o.open_timeout = 5s;
  o.write_timeout = 5s;
  return o;
}

// A client running start() on a thread of its own, collecting the events
// its handler gets.
class Running {
 public:
  // An empty `secret` means the fake's own, so only a test of wrong credentials passes one.
  // `extra` runs on the handler's thread after the event is recorded, which lets a test block the
  // handler and still count the event.
  Running(const FakeFeishuServer& fake, LongConnOptions options, std::string secret = {},
          std::function<void(const Json&)> extra = {})
      : extra_(std::move(extra)),
        client_(fake.options().app_id, secret.empty() ? fake.options().app_secret : secret,
                [this](const Json& e) { on_event(e); }, std::move(options)) {
    thread_ = std::thread([this] {
      thread_id_ = std::this_thread::get_id();
      // An exception leaving a thread's function would end the whole test program, so it is kept
      // for error() instead.
      try {
        client_.start();
      } catch (...) {
        error_ = std::current_exception();
      }
      // Set last: a test that has seen done() return true can then read `error_` without a lock,
      // since the atomic store makes the earlier write visible.
      done_ = true;
    });
  }
  // start() blocks until the client is closed, so joining first would hang. Tests that already
  // called close() get a second call here.
  ~Running() {
    client_.close();
    thread_.join();
  }

  LongConnClient& client() { return client_; }
  bool done() const { return done_; }
  // Written before start() runs. Read it only after an event has shown up in events(), whose mutex
  // orders that write before the read.
  std::thread::id thread_id() const { return thread_id_; }
  // Empty when start() returned normally. The prefix tells a FeishuError from other exceptions, so
  // tests can check the type through the text. Call it after done() is true.
  std::string error() const {
    if (!error_) return "";
    try {
      std::rethrow_exception(error_);
    } catch (const FeishuError& e) {
      return std::string("FeishuError: ") + e.what();
    } catch (const std::exception& e) {
      return std::string("other: ") + e.what();
    }
  }
  std::vector<Json> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::thread::id> handler_threads() const {
    std::lock_guard lock(mu_);
    return handler_threads_;
  }

 private:
  void on_event(const Json& e) {
    {
      // The lock ends before `extra_` runs: a handler that blocks there would otherwise stall
      // events() on the test's thread too.
      std::lock_guard lock(mu_);
      events_.push_back(e);
      handler_threads_.push_back(std::this_thread::get_id());
    }
    if (extra_) extra_(e);
  }
  std::function<void(const Json&)> extra_;
  mutable std::mutex mu_;
  std::vector<Json> events_;
  std::vector<std::thread::id> handler_threads_;
  std::exception_ptr error_;
  std::atomic<bool> done_{false};
  std::thread::id thread_id_;
  // Declared after the fields its handler touches, so it is destroyed before them.
  LongConnClient client_;
  std::thread thread_;
};

// The message content is JSON text inside the JSON event, hence two parses: a content of
// {"text":"after"} gives after.
std::string text_of(const Json& event) {
  return Json::parse(event["event"]["message"]["content"].get<std::string>())["text"].get<std::string>();
}

TEST(FeishuLongConn, DiscoversConnectsPingsDeliversAndAcks) {
  FakeFeishuServer fake(bare());
  Running run(fake, quick(fake));
  // With a ping interval of 60 s this can only be the ping sent on opening, so it also shows that
  // the connection is up.
  ASSERT_TRUE(poll_until([&] { return !fake.pings().empty(); }));

  const auto discovery = fake.requests(FeishuOp::discovery);
  ASSERT_EQ(discovery.size(), 1u);
  EXPECT_EQ(discovery[0].body, R"({"AppID":"cli_a1b2c3d4e5f60718","AppSecret":"fake-app-secret"})");
  EXPECT_EQ(discovery[0].headers.at("locale"), "zh");
  EXPECT_EQ(discovery[0].headers.count("authorization"), 0u);
  const auto ping = fake.pings().at(0).frame;
  EXPECT_EQ(ping.service, fake.options().service_id);
  EXPECT_EQ(ping.seq_id, 0u);
  EXPECT_EQ(ping.method, kMethodControl);

  const std::string message_id = fake.push_event(FakeFeishuServer::message_event("你好，飞书", "oc_9", "om_9"));
  // Waits for both sides, as the handler's record and the ack's arrival at the server are separate
  // and either may be seen first.
  ASSERT_TRUE(poll_until([&] { return run.events().size() == 1 && fake.acks().size() == 1; }));
  const Json event = run.events().at(0);
  EXPECT_EQ(text_of(event), "你好，飞书");
  EXPECT_EQ(event["event"]["message"]["chat_id"], "oc_9");
  EXPECT_EQ(run.handler_threads().at(0), run.thread_id());  // the thread that called start()

  const Frame ack = fake.acks().at(0).frame;
  EXPECT_EQ(ack.header("message_id"), message_id);
  EXPECT_TRUE(ack.header("biz_rt").has_value());
  EXPECT_EQ(ack.payload, "{\"code\":200}");
  EXPECT_EQ(ack.service, fake.options().service_id);
  EXPECT_EQ(ack.method, kMethodData);
  EXPECT_FALSE(run.done());
}

TEST(FeishuLongConn, SplitEventsAreJoinedOnceWhateverTheOrder) {
  FakeFeishuServer fake(bare());
  Running run(fake, quick(fake));
  ASSERT_TRUE(poll_until([&] { return fake.open_connections() == 1; }));

  const Json event = FakeFeishuServer::message_event("拆分的消息：一二三四五六七八九十", "oc_s", "om_s");
  // A cut count that puts a fragment boundary inside a multi-byte character.
  const std::string payload = event.dump(-1, ' ', false);
  // Searches for the smallest cut count that splits a character. The step is the size divided by
  // the parts, rounded up: 10 bytes in 4 parts give a step of 3 and cuts at 3, 6 and 9. A byte of
  // the form 10xxxxxx at a cut is a UTF-8 continuation byte, so the cut lies inside a character
  // and joining must work on bytes, not on decoded text.
  int parts = 2;
  for (; parts < 40; ++parts) {
    const std::size_t step = (payload.size() + parts - 1) / parts;
    bool mid = false;
    for (std::size_t cut = step; cut < payload.size(); cut += step)
      mid |= (static_cast<unsigned char>(payload[cut]) & 0xC0) == 0x80;
    if (mid) break;
  }
  ASSERT_LT(parts, 40);

  // For 3 parts the order becomes 2, 2, 1, 0: the duplicate comes second, while the event is still
  // incomplete, and fragment 0 completes it. Counting arrivals instead of distinct fragments would
  // finish too early.
  std::vector<int> order;
  for (int i = parts - 1; i >= 0; --i) order.push_back(i);  // reversed
  order.insert(order.begin() + 1, parts - 1);                // and one duplicate
  // A fragment that cannot belong: ignored, nothing breaks.
  fake.push_frame(fake.event_fragment("stray", 2, 5, "junk"));
  fake.push_event(event, parts, order);
  ASSERT_TRUE(poll_until([&] { return run.events().size() == 1 && fake.acks().size() == 1; }));
  EXPECT_EQ(text_of(run.events().at(0)), "拆分的消息：一二三四五六七八九十");
  EXPECT_EQ(fake.acks().at(0).frame.header("seq"), "0");  // built from the last fragment to arrive

  // Not for the handler: other event types (acknowledged), text messages,
  // card callbacks and undecodable bytes.
  Json other = FakeFeishuServer::message_event("x");
  other["header"]["event_type"] = "im.chat.member.bot.added_v1";
  fake.push_event(other);
  fake.push_raw("not a frame", false);
  fake.push_raw("\xFF\xFF\xFF", true);
  auto card = fake.event_fragment("card1", 1, 0, "{}");
  card.headers[0].second = "card";
  fake.push_frame(card);
  fake.push_event(FakeFeishuServer::message_event("after"));
  // "after" is pushed last, so its arrival as the second event shows that nothing before it
  // reached the handler or broke the connection.
  ASSERT_TRUE(poll_until([&] { return run.events().size() == 2; }));
  EXPECT_EQ(text_of(run.events().at(1)), "after");
  // One each for the joined event, the other event type and "after"; the text message, the
  // undecodable bytes and the card callback get none.
  EXPECT_EQ(fake.acks().size(), 3u);
}

TEST(FeishuLongConn, AckGoesOutBeforeASlowHandlerReturns) {
  FakeFeishuServer fake(bare());
  std::promise<void> release;
  // A shared future can be copied into the std::function, and both events can wait on it; once
  // released it lets the second through at once. The 20 s bound keeps a failed assertion from
  // hanging the join in ~Running.
  std::shared_future<void> gate = release.get_future().share();
  Running run(fake, quick(fake), {}, [gate](const Json&) { gate.wait_for(20s); });
  ASSERT_TRUE(poll_until([&] { return fake.open_connections() == 1; }));
  fake.push_event(FakeFeishuServer::message_event("slow one"));
  fake.push_event(FakeFeishuServer::message_event("queued behind it"));
  // Both acknowledged while the handler still holds the first event.
  const bool acked = poll_until([&] { return fake.acks().size() == 2; });
  // The first event was recorded before it blocked; the second must still be waiting its turn.
  EXPECT_EQ(run.events().size(), 1u);
  // Released before `acked` is checked, so the handler goes free whether or not the acks came.
  release.set_value();
  EXPECT_TRUE(acked);
  ASSERT_TRUE(poll_until([&] { return run.events().size() == 2; }));
}

TEST(FeishuLongConn, PongSettingsChangeThePingInterval) {
  FakeFeishuServer fake(bare());
  fake.set_pong_config(Json{{"PingInterval", 1}, {"ReconnectCount", -1}});
  Running run(fake, quick(fake));  // 60 s until the server says otherwise
  // The opening ping comes at once, but at the client's own 60 s the third would take two minutes.
  // Three pings therefore show that the interval from the pong was taken over.
  ASSERT_TRUE(poll_until([&] { return fake.pings().size() >= 3; }));
  for (const auto& p : fake.pings()) EXPECT_EQ(p.frame.service, fake.options().service_id);
}

TEST(FeishuLongConn, ReconnectsWithAFreshDiscoveryAfterADropOrAClose) {
  FakeFeishuServer fake(bare());  // each ticket opens one connection only
  Running run(fake, quick(fake));
  ASSERT_TRUE(poll_until([&] { return fake.open_connections() == 1; }));
  fake.drop_connections();
  // An open count of 1 could still be the old connection; the handshake count shows that this is
  // the new one.
  ASSERT_TRUE(poll_until([&] { return fake.handshakes() == 2 && fake.open_connections() == 1; }));
  fake.close_connections(1001, "going away");
  ASSERT_TRUE(poll_until([&] { return fake.handshakes() == 3 && fake.open_connections() == 1; }));
  // One discovery per connection: the first, the one after the drop and the one after the close
  // frame.
  EXPECT_EQ(fake.count(FeishuOp::discovery), 3);
  fake.push_event(FakeFeishuServer::message_event("still here"));
  ASSERT_TRUE(poll_until([&] { return run.events().size() == 1; }));
  EXPECT_FALSE(run.done());
}

TEST(FeishuLongConn, ASilentConnectionCountsAsDead) {
  FakeFeishuServer fake(bare());
  fake.set_answer_pings(false);
  auto options = quick(fake);
  options.ping_interval = 100ms;
  // Three ping intervals, so a connection whose pings are answered would not reach this limit;
  // here the answers are off and it does.
  options.dead_after = 300ms;
  Running run(fake, options);
  ASSERT_TRUE(poll_until([&] { return fake.handshakes() >= 2; }));
  EXPECT_GE(fake.count(FeishuOp::discovery), 2);
}

TEST(FeishuLongConn, FatalRefusalsEndStartWithAnError) {
  struct Case {
    const char* name;
    std::string secret;
    std::optional<FakeFeishuServer::Refusal> refusal;
    const char* needle;
  };
  // The first case fails at discovery, the others at the WebSocket handshake. `needle` is what the
  // error must name: Feishu's code, or the HTTP status where the refusal carries no code.
  const Case cases[] = {
      {"wrong credentials at discovery", "wrong-secret-123", std::nullopt, "1000040345"},
      {"too many connections", "", FakeFeishuServer::Refusal{514, "1000040350", "too many"}, "1000040350"},
      {"banned app", "", FakeFeishuServer::Refusal{403, "", "banned"}, "403"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture log;
    FakeFeishuServer fake(bare());
    // nullopt refuses nothing, which leaves the wrong secret as the only cause in the first case.
    fake.refuse_handshakes(c.refusal);
    Running run(fake, quick(fake), c.secret);
    ASSERT_TRUE(poll_until([&] { return run.done(); }));
    EXPECT_NE(run.error().find("FeishuError"), std::string::npos) << run.error();
    EXPECT_NE(run.error().find(c.needle), std::string::npos) << run.error();
    EXPECT_EQ(fake.count(FeishuOp::discovery), 1);  // no retry
    for (const auto& line : log.lines()) {
      EXPECT_EQ(line.find("wrong-secret-123"), std::string::npos) << line;
      EXPECT_EQ(line.find("fake-app-secret"), std::string::npos) << line;
      EXPECT_EQ(line.find("ticket="), std::string::npos) << line;
    }
  }
}

// Same status 514 as the fatal "too many connections" case but another code: the code decides
// whether the client tries again.
TEST(FeishuLongConn, OtherRefusalsAreRetriedUntilTheServersCountIsUsed) {
  FakeFeishuServer::Options o = bare();
  o.discovery_client_config = Json{{"ReconnectCount", 2}, {"ReconnectNonce", 0}, {"ReconnectInterval", 1}};
  FakeFeishuServer fake(o);
  fake.refuse_handshakes(FakeFeishuServer::Refusal{514, "1000040344", "auth failed"});
  Running run(fake, quick(fake));
  ASSERT_TRUE(poll_until([&] { return run.done(); }));
  EXPECT_NE(run.error().find("gave up"), std::string::npos) << run.error();
  EXPECT_EQ(fake.count(FeishuOp::discovery), 3);  // the first attempt and two reconnects
}

TEST(FeishuLongConn, CloseIsSafeAtAnyTime) {
  FakeFeishuServer fake(bare());
  {  // before start: start returns at once without contacting Feishu
    LongConnClient client(fake.options().app_id, fake.options().app_secret, {}, quick(fake));
    client.close();
    client.close();
    client.start();
    EXPECT_EQ(fake.count(FeishuOp::discovery), 0);
  }
  {  // while connected, from another thread: a close frame, then start returns
    // The server sees the upgrade before the client has taken the connection
    // over (a close then only cancels the opening); a ping shows it has.
    auto options = quick(fake);
    options.ping_interval = 100ms;
    Running run(fake, options);
    ASSERT_TRUE(poll_until([&] { return fake.open_connections() == 1 && !fake.pings().empty(); }));
    run.client().close();
    ASSERT_TRUE(poll_until([&] { return run.done(); }));
    EXPECT_EQ(run.error(), "");
    EXPECT_TRUE(poll_until([&] { return fake.ws().close_frames_received() == 1; }));
    run.client().close();
  }
  {  // during a long reconnect wait
    fake.refuse_handshakes(FakeFeishuServer::Refusal{500, "", "busy"});
    auto options = quick(fake);
    options.reconnect_nonce = 0ms;
    options.reconnect_interval = 1h;
    // The fake is shared by these blocks and its counts run on, so each compares with the count at
    // its own start.
    const int before = fake.count(FeishuOp::discovery);
    Running run(fake, options);
    // With no nonce wait, the first reconnect follows at once and the next is an hour away. Two
    // discoveries thus put the client at, or just short of, the long wait, and only close() can
    // end it within 5 s.
    ASSERT_TRUE(poll_until([&] { return fake.count(FeishuOp::discovery) == before + 2; }));
    run.client().close();
    ASSERT_TRUE(poll_until([&] { return run.done(); }, 5s));
    EXPECT_EQ(run.error(), "");
  }
  {  // while the upgrade is never answered
    fake.refuse_handshakes(std::nullopt);
    fake.ws().set_accept_mode(test::LoopbackWsServer::AcceptMode::never_answer);
    auto options = quick(fake);
    // An hour, so that the opening cannot time out by itself and the return of start() is due to
    // close().
    options.open_timeout = 1h;
    const int before = fake.count(FeishuOp::discovery);
    Running run(fake, options);
    ASSERT_TRUE(poll_until([&] { return fake.count(FeishuOp::discovery) == before + 1; }));
    // Gives the client time to get from the discovery answer to the unanswered upgrade.
    std::this_thread::sleep_for(50ms);
    run.client().close();
    ASSERT_TRUE(poll_until([&] { return run.done(); }, 5s));
    EXPECT_EQ(run.error(), "");
  }
}

// Feishu has acknowledged every event it sent: those still queued when the
// client closes reach the handler all the same (the channel tells their
// senders), before start() returns.
TEST(FeishuLongConn, EventsQueuedAtCloseStillReachTheHandler) {
  FakeFeishuServer fake(bare());
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  auto options = quick(fake);
  options.ping_interval = 100ms;
  Running run(fake, options, {}, [&](const Json&) {
    // Holds the first event until `go` is set; it stays set, so the queued ones pass without
    // waiting.
    std::unique_lock g(mu);
    cv.wait(g, [&] { return go; });
  });
  ASSERT_TRUE(poll_until([&] { return fake.open_connections() == 1 && !fake.pings().empty(); }));
  for (const char* id : {"om_q1", "om_q2", "om_q3"})
    ASSERT_FALSE(fake.push_event(FakeFeishuServer::message_event("q", "oc_q", id)).empty());
  // Three acks but one recorded event: the handler holds om_q1 while the other two are queued,
  // which is the state that close() must not lose.
  ASSERT_TRUE(poll_until([&] { return fake.acks().size() == 3 && run.events().size() == 1; }));
  run.client().close();
  {
    std::lock_guard g(mu);
    go = true;
  }
  cv.notify_all();
  ASSERT_TRUE(poll_until([&] { return run.done(); }));
  EXPECT_EQ(run.events().size(), 3u);
}

TEST(FeishuLongConn, WorksOverTlsWithAnAddedTrustAnchor) {
  test::TempDir dir;
  const auto ca = test::TestCa::generate();
  const auto ca_path = ca.write_to(dir.path());
  FakeFeishuServer::Options o = bare();
  o.tls = true;
  o.cert_pem = ca.server_cert_pem;
  o.key_pem = ca.server_key_pem;
  FakeFeishuServer fake(o);
  // Makes sure the fake really speaks TLS; over plain HTTP the rest would pass without testing the
  // certificate.
  ASSERT_EQ(fake.domain().rfind("https://", 0), 0u);
  auto options = quick(fake);
  options.ca_file = ca_path.string();
  Running run(fake, options);
  ASSERT_TRUE(poll_until([&] { return fake.open_connections() == 1; }));
  fake.push_event(FakeFeishuServer::message_event("over TLS"));
  ASSERT_TRUE(poll_until([&] { return run.events().size() == 1; }));

  // The REST client takes the same CA file through its own options, so both clients are checked
  // against the generated authority.
  OpenApiClient rest(o.app_id, o.app_secret, ClientOptions{fake.domain(), ca_path.string()});
  EXPECT_TRUE(rest.create_message("chat_id", "oc_1", "text", R"({"text":"tls"})").success);
}

}  // namespace
}  // namespace ovra::feishu

namespace ovra::feishu {
namespace {

TEST(FeishuLongConn, AfterAClockJumpAConnectionThatStaysSilentIsReplacedAtOnce) {
  FakeFeishuServer fake(bare());
  auto options = quick(fake);
  // Only the check after the jump can find the dead connection this soon:
  // the dead limit and the reconnect waits are far beyond the test.
  options.dead_after = 1h;
  options.ping_interval = 1h;
  options.reconnect_nonce = 1h;
  options.reconnect_interval = 1h;
  options.probe_timeout = 200ms;
  // `links` is filled on the client's side while the test runs, so both take this mutex. It is
  // declared before `run` because the callback may still fire until the client's thread is joined.
  std::mutex mu;
  std::vector<std::pair<LongConnOptions::LinkEvent, std::string>> links;
  options.on_link = [&](LongConnOptions::LinkEvent e, const std::string& why) {
    std::lock_guard g(mu);
    links.emplace_back(e, why);
  };
  Running run(fake, options);
  ASSERT_TRUE(poll_until([&] { return fake.open_connections() == 1 && fake.pings().size() == 1; }));

  // A connection that still answers passes the check and stays.
  clock_jump::Watcher::instance().fire(std::chrono::minutes(10));
  // The interval is an hour, so the second ping can only be the check's own.
  ASSERT_TRUE(poll_until([&] { return fake.pings().size() == 2; }));
  // Past the check's deadline (a wait for something not to happen).
  std::this_thread::sleep_for(options.probe_timeout * 3);
  EXPECT_EQ(fake.handshakes(), 1);

  // One that went silent (the peer gone without a word) is dropped once the
  // check's ping goes unanswered, and replaced without the reconnect wait.
  fake.set_answer_pings(false);
  clock_jump::Watcher::instance().fire(std::chrono::minutes(10));
  ASSERT_TRUE(poll_until([&] { return fake.handshakes() == 2 && fake.open_connections() == 1; }));
  fake.push_event(FakeFeishuServer::message_event("awake"));
  ASSERT_TRUE(poll_until([&] { return run.events().size() == 1; }));
  EXPECT_FALSE(run.done());
  std::lock_guard g(mu);
  // Opened, lost, opened: the check that was answered reported nothing.
  ASSERT_EQ(links.size(), 3u);
  EXPECT_EQ(links[0].first, LongConnOptions::LinkEvent::opened);
  EXPECT_EQ(links[1].first, LongConnOptions::LinkEvent::lost);
  EXPECT_NE(links[1].second.find("clock jump"), std::string::npos) << links[1].second;
  EXPECT_EQ(links[2].first, LongConnOptions::LinkEvent::opened);
}

}  // namespace
}  // namespace ovra::feishu
