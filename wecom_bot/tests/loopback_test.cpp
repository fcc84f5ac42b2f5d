// The connection manager against the fake server on 127.0.0.1.
#include "wecom_bot/connection_manager.hpp"

#include <gtest/gtest.h>

#include "tests/fake_wecom/fake_wecom_server.hpp"
#include "tests/support/support.hpp"
#include "tests/support/test_ca.hpp"
#include "wecom_bot/tests/helpers.hpp"

namespace ovra::wecom {
namespace {

using test::AckPlan;
using test::FakeWeComServer;
using testing::Harness;
using testing::LoopThread;
using testing::RecordingLogger;
using namespace std::chrono_literals;

// Follows one connection from opening through authentication to five server pushes, of which three
// are usable frames and two cannot be parsed.
TEST(WeComConnection, AuthenticatesAndRoutesFrames) {
  FakeWeComServer::Options opts;
  opts.bot_id = "bot-1";
  opts.secret = "s3cret";
  FakeWeComServer server(opts);
  Harness h(server.url());
  h.connect();
  EXPECT_TRUE(h.loop.call([&] { return h.manager->is_connected(); })) << "open before the auth answer";
  ASSERT_TRUE(h.wait_for("authenticated")) << h.dump();
  // The opening is reported before anything else, ahead of the authentication result.
  EXPECT_EQ(h.seen().front(), "connected");
  const auto auth = server.frames_with_cmd("aibot_subscribe");
  ASSERT_EQ(auth.size(), 1u);
  EXPECT_EQ(auth[0]["body"].dump(), R"({"bot_id":"bot-1","secret":"s3cret"})");
  EXPECT_FALSE(h.logger->contains("s3cret")) << "the secret never reaches the log";
  EXPECT_TRUE(h.logger->contains("INFO Connecting to WebSocket: " + server.url() + "..."));
  EXPECT_TRUE(h.logger->contains("INFO Auth frame sent"));
  EXPECT_TRUE(h.logger->contains("INFO Authentication successful"));

  server.push_message({{"msgtype", "text"}, {"text", {{"content", "你好"}}}});
  server.push_binary(R"({"cmd": "aibot_event_callback", "headers": {"req_id": "e"}, "body": {"msgtype": "event"}})");
  // This push and the next are not JSON. Each leaves one error line and is skipped; the connection
  // stays up, as the later frame shows.
  server.push_text("not json");
  server.push_binary("\xff\xfe");
  server.push_frame({{"headers", {{"req_id", "stray"}}}, {"errcode", 0}});
  // The stray frame is pushed last, so once three messages are in, the two broken ones before it
  // have been handled and logged as well.
  ASSERT_TRUE(test::poll_until([&] { return h.messages.size() >= 3; })) << h.dump();
  // The mutex is not recursive: with it held, nothing below may call h.seen(), h.saw() or
  // h.dump().
  std::lock_guard lock(h.mu);
  EXPECT_EQ(h.messages[0]["body"]["text"]["content"], "你好");
  EXPECT_EQ(h.messages[1]["cmd"], "aibot_event_callback") << "binary UTF-8 JSON is handled like text";
  EXPECT_EQ(h.messages[2]["headers"]["req_id"], "stray") << "unknown frames reach on_message";
  EXPECT_TRUE(h.logger->contains("DEBUG Received push message: {\"msgtype\": \"text\", \"text\": {\"content\": \"\\u4f60\\u597d\"}}"));
  EXPECT_TRUE(h.logger->contains("ERROR Failed to parse WebSocket message: "));
  EXPECT_EQ(h.logger->count("ERROR Failed to parse WebSocket message: "), 2);
  EXPECT_TRUE(h.logger->contains(R"(WARN Received unknown frame: {"headers": {"req_id": "stray"}, "errcode": 0})"));
}

// A rejected authentication is reported through on_error, but the socket stays open: no heartbeat
// starts and no reconnect follows.
TEST(WeComConnection, AuthenticationFailureKeepsTheConnection) {
  // Beyond a plain error code, the rows cover a null code, shown as None, and the string "0",
  // which is a failure although its text looks like success.
  struct Case {
    AckPlan plan;
    const char* error;
    const char* log;
  } cases[] = {
      {AckPlan::error(40058, "invalid secret"), "error:Authentication failed: invalid secret (code: 40058)",
       "ERROR Authentication failed: errcode=40058, errmsg=invalid secret"},
      {AckPlan::error(nullptr, "x"), "error:Authentication failed: x (code: None)",
       "ERROR Authentication failed: errcode=None, errmsg=x"},
      {AckPlan::error("0", "ok"), "error:Authentication failed: ok (code: 0)", "errcode=0, errmsg=ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    FakeWeComServer server;
    server.set_auth_plan(c.plan);
    // With a 20 ms heartbeat, the 100 ms sleep below spans about five intervals, enough for a
    // wrongly started timer to show itself.
    Harness h(server.url(), 20);
    h.connect();
    ASSERT_TRUE(h.wait_for(c.error)) << h.dump();
    EXPECT_TRUE(h.logger->contains(c.log));
    std::this_thread::sleep_for(100ms);  // several heartbeat intervals
    EXPECT_FALSE(h.saw("authenticated"));
    EXPECT_TRUE(server.frames_with_cmd("ping").empty()) << "no heartbeat without authentication";
    EXPECT_TRUE(h.loop.call([&] { return h.manager->is_connected(); }));
    EXPECT_EQ(server.handshakes(), 1) << "no reconnect";
  }
}

// Silence and error answers both count as missed. The first ping leaves one acknowledgement
// outstanding and the second leaves two, after which the client closes the connection itself and
// goes through the usual reconnect.
TEST(WeComConnection, HeartbeatClosesADeadConnectionAfterTwoMissedAcks) {
  struct Case {
    const char* name;
    AckPlan ping_plan;
  } cases[] = {{"no answer", AckPlan::none()}, {"error answers", AckPlan::error(500, "busy")}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWeComServer server;
    // Only pings get the failing plan; other frames are acknowledged normally. The lambda refers
    // to the table row, which outlives the server.
    server.set_ack_plan([&](const test::FakeJson& f) {
      return f.value("cmd", "") == "ping" ? c.ping_plan : AckPlan::ok();
    });
    Harness h(server.url(), 30, 10, 10);
    h.connect();
    ASSERT_TRUE(h.wait_for("authenticated"));
    ASSERT_TRUE(test::poll_until([&] { return h.logger->contains("consecutive pings, connection considered dead"); }))
        << h.dump();
    EXPECT_TRUE(h.logger->contains("WARN No heartbeat ack received for 2 consecutive pings, connection considered dead"));
    EXPECT_TRUE(h.logger->contains("DEBUG Heartbeat sent (awaiting 2 pong)"));
    EXPECT_TRUE(h.logger->contains("DEBUG Heartbeat timer started, interval: 30ms"));
    // Our normal closure ends in the close handling and a new connection.
    ASSERT_TRUE(h.wait_for("disconnected:code: 1000")) << h.dump();
    ASSERT_TRUE(h.wait_for("reconnecting:1"));
    ASSERT_TRUE(server.wait_until([&] { return server.handshakes() >= 2; }));
    EXPECT_GE(server.frames_with_cmd("ping").size(), 2u);
    // Only the row with error answers has something to log here; with no answer there is no
    // acknowledgement to complain about.
    if (c.ping_plan.mode == AckPlan::Mode::ack) {
      EXPECT_TRUE(h.logger->contains("WARN Heartbeat ack error: errcode=500, errmsg=busy"));
    }
  }
}

TEST(WeComConnection, HeartbeatAcksKeepTheConnectionAlive) {
  FakeWeComServer server;
  Harness h(server.url(), 50);
  h.connect();
  ASSERT_TRUE(h.wait_for("authenticated"));
  // Four pings go past the limit of two, so reaching them shows that acknowledgements clear the
  // missed count.
  ASSERT_TRUE(server.wait_until([&] { return server.frames_with_cmd("ping").size() >= 4; }));
  EXPECT_FALSE(h.logger->contains("considered dead"));
  EXPECT_TRUE(h.logger->contains("DEBUG Received heartbeat ack"));
  EXPECT_EQ(server.handshakes(), 1);
  // A second successful auth answer restarts the heartbeat: still one timer.
  const auto before = server.frames_with_cmd("ping").size();
  // This frame has no cmd and an id the client never issued; the aibot_subscribe prefix of its
  // request id is what marks it as an auth answer.
  server.push_frame({{"headers", {{"req_id", "aibot_subscribe_again"}}}, {"errcode", 0}, {"errmsg", "ok"}});
  ASSERT_TRUE(test::poll_until([&] { return h.logger->count("INFO Authentication successful") == 2; }));
  // In 300 ms one 50 ms timer sends about 6 pings and two timers about 12; the limit of 9 lies
  // between, with room for jitter.
  std::this_thread::sleep_for(300ms);
  const auto pings = server.frames_with_cmd("ping").size() - before;
  EXPECT_LE(pings, 9u) << "about one ping per 50 ms, not two";
  EXPECT_TRUE(h.loop.call([&] { return h.manager->heartbeat_running(); }));
}

// The reported reason is the close frame's text if it has one, otherwise its code. A dropped TCP
// connection has no close frame and shows as 1006, a code reserved for that case and not sent on
// the wire.
TEST(WeComConnection, ServerEndingsCountAsClosedAndReconnect) {
  struct Case {
    const char* name;
    std::function<void(FakeWeComServer&)> end;
    const char* reason;
  } cases[] = {
      {"close frame with reason", [](FakeWeComServer& s) { s.close_connections(1001, "server restart"); },
       "disconnected:server restart"},
      {"close frame without reason", [](FakeWeComServer& s) { s.close_connections(1000, ""); },
       "disconnected:code: 1000"},
      {"dropped TCP", [](FakeWeComServer& s) { s.drop_connections(); }, "disconnected:code: 1006"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWeComServer server;
    Harness h(server.url(), 60000, 5);
    h.connect();
    ASSERT_TRUE(h.wait_for("authenticated"));
    c.end(server);
    ASSERT_TRUE(h.wait_for(c.reason)) << h.dump();
    ASSERT_TRUE(h.wait_for("reconnecting:1"));
    // The first authentication is still in the event list, so saw() would succeed at once.
    // Counting two proves that the reconnected socket authenticated as well.
    ASSERT_TRUE(test::poll_until([&] {
      int n = 0;
      for (const auto& e : h.seen()) n += e == "authenticated";
      return n == 2;
    })) << h.dump();
    // Skips the 13 characters of "disconnected:", so the row for a dropped connection looks for
    // "code: 1006" in the log.
    EXPECT_TRUE(h.logger->contains(std::string("WARN WebSocket connection closed: ") + (c.reason + 13)));
    EXPECT_TRUE(h.logger->contains("INFO Reconnecting in 5ms (attempt 1)..."));
    EXPECT_EQ(h.loop.call([&] { return h.manager->reconnect_attempts(); }), 0) << "reset by the new opening";
  }
}

// A refused opening reports an error, then waits and tries again inside the same connect() call
// until the attempts are used up.
TEST(WeComConnection, ReconnectsAgainstARefusingServerThenGivesUp) {
  FakeWeComServer server;
  server.refuse_connections(true);
  // With a base of 2 ms and 4 attempts, the wait doubles each time: 2, 4, 8 and 16 ms, as the log
  // lines below spell out.
  Harness h(server.url(), 60000, 2, 4);
  h.connect();  // returns only after giving up
  const std::vector<std::string> expected = {
      "error:", "reconnecting:1", "error:", "reconnecting:2", "error:", "reconnecting:3",
      "error:", "reconnecting:4", "error:", "error:Max reconnect attempts exceeded"};
  const auto seen = h.seen();
  ASSERT_EQ(seen.size(), expected.size()) << h.dump();
  // rfind(x, 0) == 0 tests for a prefix, because the text after "error:" comes from the failed
  // opening and is not fixed here.
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i].rfind(expected[i], 0), 0u) << seen[i];
  EXPECT_EQ(server.accepted_connections(), 5) << "the first opening and four reconnects";
  EXPECT_EQ(h.logger->count("ERROR Failed to create WebSocket connection: "), 5);
  for (const char* line : {"Reconnecting in 2ms (attempt 1)...", "Reconnecting in 4ms (attempt 2)...",
                           "Reconnecting in 8ms (attempt 3)...", "Reconnecting in 16ms (attempt 4)...",
                           "ERROR Max reconnect attempts reached (4), giving up"})
    EXPECT_TRUE(h.logger->contains(line)) << line;

  // Giving up does not reset the count: the next failed opening gives up at once.
  h.note("--");
  // connect() makes one opening before the used-up count matters, so the server sees 5 + 1 = 6
  // connections and no further wait begins.
  h.connect();
  EXPECT_EQ(server.accepted_connections(), 6);
  EXPECT_TRUE(h.saw("error:Max reconnect attempts exceeded"));

  // And once the server accepts again, a connect works.
  server.refuse_connections(false);
  // That single opening is also why a manager that gave up can still recover: it succeeds now, and
  // no reconnect is needed.
  h.connect();
  EXPECT_TRUE(h.wait_for("authenticated"));
}

// A limit of zero rules out reconnects, not the first opening. The events are that opening's error
// followed by the giving-up error.
TEST(WeComConnection, ZeroAttemptsGiveUpAtOnce) {
  FakeWeComServer server;
  server.refuse_connections(true);
  Harness h(server.url(), 60000, 2, 0);
  h.connect();
  ASSERT_EQ(h.seen().size(), 2u) << h.dump();
  EXPECT_EQ(h.seen()[1], "error:Max reconnect attempts exceeded");
  EXPECT_EQ(server.accepted_connections(), 1);
}

TEST(WeComConnection, DisconnectDuringBackOff) {
  // The wait runs on the receive task: the close task cancels it.
  {
    FakeWeComServer server;
    // The back-off of 300 ms is shorter than the 500 ms sleep below, so a reconnect that survived
    // disconnect() would be noticed.
    Harness h(server.url(), 60000, 300);
    h.connect();
    ASSERT_TRUE(h.wait_for("authenticated"));
    // Refusal is switched on before the drop, so a reconnect could not succeed. Refused
    // connections are counted too, so a count of 1 means none was tried.
    server.refuse_connections(true);
    server.drop_connections();
    ASSERT_TRUE(h.wait_for("reconnecting:1"));
    h.loop.call([&] { h.manager->disconnect(); });
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(server.accepted_connections(), 1) << h.dump();
    EXPECT_FALSE(h.saw("reconnecting:2"));
    EXPECT_TRUE(h.logger->contains("INFO WebSocket connection manually closed"));
  }
  // The wait runs inside the owner's connect: it finds the flag when it ends.
  {
    FakeWeComServer server;
    server.refuse_connections(true);
    Harness h(server.url(), 60000, 1000);
    // Started without waiting, since h.connect() would block this thread for the whole back-off
    // and disconnect() could not be called during it.
    auto done = h.loop.start([&] { return h.manager->connect(); });
    ASSERT_TRUE(h.wait_for("reconnecting:1"));
    h.loop.call([&] { h.manager->disconnect(); });
    // The limit of 5 s leaves room for the 1000 ms wait to run out by itself; connect() has to
    // return then without another opening.
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(server.accepted_connections(), 1);
    EXPECT_FALSE(h.saw("reconnecting:2"));
  }
}

// A manual disconnect sends a normal closure and stops the heartbeat, but raises neither the
// disconnected nor the reconnecting callback.
TEST(WeComConnection, DisconnectClosesWithoutCloseHandling) {
  FakeWeComServer server;
  Harness h(server.url(), 20);
  h.connect();
  ASSERT_TRUE(h.wait_for("authenticated"));
  h.loop.call([&] { h.manager->disconnect(); });
  ASSERT_TRUE(server.wait_until([&] { return server.client_closes() == 1; }));
  EXPECT_EQ(server.client_close_codes().front(), 1000);
  // Long enough for about five 20 ms heartbeats and for the 10 ms reconnect delay, so a leftover
  // timer or reconnect would show in the checks below.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(h.loop.call([&] { return h.manager->is_connected(); }));
  EXPECT_FALSE(h.loop.call([&] { return h.manager->heartbeat_running(); }));
  for (const auto& e : h.seen()) {
    EXPECT_NE(e.rfind("disconnected", 0), 0u) << "no close handling after a manual disconnect";
    EXPECT_NE(e.rfind("reconnecting", 0), 0u);
  }
  EXPECT_TRUE(h.logger->contains("DEBUG Heartbeat timer stopped"));
  EXPECT_EQ(server.handshakes(), 1);

  // Without any connection: flag, log line, no close task.
  Harness idle("ws://127.0.0.1:9");
  // connect() was never called on this manager, so there is no socket to close and disconnect()
  // must cope with that.
  idle.loop.call([&] { idle.manager->disconnect(); });
  EXPECT_TRUE(idle.logger->contains("INFO WebSocket connection manually closed"));
}

// The failure arrives as an exception inside the coroutine, and the future rethrows it on the test
// thread.
TEST(WeComConnection, SendWithoutConnectionFails) {
  Harness h("ws://127.0.0.1:9");
  auto f = h.loop.start([&] { return h.manager->send(make_heartbeat_frame()); });
  try {
    f.get();
    // Reached only if get() returns normally, which would mean that the send was accepted without
    // a socket.
    ADD_FAILURE();
  } catch (const WeComError& e) {
    EXPECT_STREQ(e.what(), "WebSocket not connected, unable to send data");
  }
}

// Benchmarks switch the fake's record off and read frame summaries; its
// acknowledgements must not change with that.
TEST(FakeWeComEndpoint, SummariesLeaveAcknowledgementsAsTheyAre) {
  const std::vector<Json> frames = {
      make_frame("aibot_respond_msg", "r-1",
                 Json{{"msgtype", "stream"}, {"stream", {{"id", "s"}, {"finish", true}, {"content", "答 \"x\"\n"}}}}),
      Json{{"headers", {{"req_id", 42}}}},                     // echoed as a number
      Json{{"cmd", "x"}, {"headers", {{"req_id", "é\\"}}}},  // escaped in the ack
      Json{{"body", {{"stream", Json::array({Json{{"content", "in an array"}}})}}}},
  };
  // Sends the same frames to a new server, either recording or summarising, and returns the
  // acknowledgements as text so that both runs can be compared.
  const auto acks_of = [&](bool summaries, std::vector<test::FrameSummary>* seen) {
    FakeWeComServer::Options opts;
    opts.record_frames = !summaries;
    FakeWeComServer server(opts);
    if (summaries)
      server.on_frame_summary([seen](const test::FrameSummary& f) {
        seen->push_back(f);
        // The stored copy outlives the callback, so its text is cleared instead of being left to
        // refer to memory that is no longer valid.
        seen->back().text = {};  // the text is only valid during the call
      });
    Harness h(server.url());
    h.connect();
    EXPECT_TRUE(h.wait_for("authenticated")) << h.dump();
    // Waiting for each send keeps the frames in order, so acknowledgement i belongs to frame i.
    for (const auto& f : frames) h.loop.start([&] { return h.manager->send(f); }).get();
    // The frames go through send() and not the reply queue, so no caller awaits their
    // acknowledgements and these reach on_message. The auth answer does not, which keeps the
    // indexes aligned.
    EXPECT_TRUE(test::poll_until([&] { return h.messages.size() >= frames.size(); })) << h.dump();
    std::vector<std::string> acks;
    for (std::size_t i = 0; i < h.messages.size(); ++i) acks.push_back(h.messages[i].dump());
    return acks;
  };
  std::vector<test::FrameSummary> seen;
  const auto recorded = acks_of(false, nullptr);
  EXPECT_EQ(acks_of(true, &seen), recorded);
  ASSERT_EQ(recorded.size(), frames.size());
  EXPECT_EQ(recorded[1], R"({"headers":{"req_id":42},"errcode":0,"errmsg":"ok"})");
  // Summaries start with the auth frame, so seen[i + 1] describes frames[i], while recorded[i] is
  // the acknowledgement of frames[i].
  ASSERT_EQ(seen.size(), frames.size() + 1) << "the auth frame too";
  EXPECT_EQ(seen[0].cmd, "aibot_subscribe");
  EXPECT_EQ(seen[1].cmd, "aibot_respond_msg");
  EXPECT_EQ(seen[1].req_id, "r-1");
  EXPECT_EQ(seen[1].stream_content, "答 \"x\"\n");
  EXPECT_TRUE(seen[1].stream_finish);
  // A numeric request id reads as empty in the summary, although the acknowledgement still echoes
  // the number 42.
  EXPECT_EQ(seen[2].req_id, "");
  EXPECT_EQ(seen[3].req_id, "é\\");
  EXPECT_EQ(seen[4].stream_content, "") << "members inside arrays are not read";
}

// Two test authorities are created and only one is added to the trusted ones, so the servers
// differ in who signed their certificate.
TEST(WeComTls, VerifiesTheServerCertificate) {
  test::TempDir dir;
  const auto trusted = test::TestCa::generate("trusted test CA");
  const auto stranger = test::TestCa::generate("untrusted test CA");
  // Registered before the first connection, as the handshakes below depend on it. The call names
  // no manager, so it is not tied to a single harness.
  add_trusted_ca_file(trusted.write_to(dir.path()).string());

  FakeWeComServer::Options good;
  good.tls = true;
  good.cert_pem = trusted.server_cert_pem;
  good.key_pem = trusted.server_key_pem;
  FakeWeComServer server(good);
  // The same certificate has to be accepted whether the server is reached by address or by name.
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    Harness h(server.url(host), 60000, 5, 0);
    h.connect();
    EXPECT_TRUE(h.wait_for("authenticated")) << h.dump();
  }

  // Copied from the good options with only certificate and key exchanged, so a refusal can only
  // come from the signer.
  FakeWeComServer::Options bad = good;
  bad.cert_pem = stranger.server_cert_pem;
  bad.key_pem = stranger.server_key_pem;
  FakeWeComServer impostor(bad);
  // Zero reconnect attempts make connect() return after the first failed opening.
  Harness h(impostor.url(), 60000, 5, 0);
  h.connect();
  EXPECT_FALSE(h.saw("connected")) << h.dump();
  EXPECT_TRUE(h.logger->contains("certificate verify failed")) << h.dump();
  // The client breaks off during the TLS handshake, so the WebSocket handshake is never completed
  // and no auth frame with the secret is sent.
  EXPECT_EQ(impostor.handshakes(), 0);
}

}  // namespace
}  // namespace ovra::wecom
