// Peers that stop reading or never answer cannot hang the manager: the
// first connect() ends on disconnect(), the heartbeat judges missed
// acknowledgements while a write is stalled, and intervals of 0 or less do
// not spin.
#include <gtest/gtest.h>

#include "tests/fake_wecom/fake_wecom_server.hpp"
#include "wecom_bot/tests/helpers.hpp"

namespace ovra::wecom::testing {
namespace {

using namespace std::chrono_literals;
using test::FakeWeComServer;

TEST(WeComDeadlines, DisconnectEndsAFirstConnectWhoseOpeningHangs) {
  FakeWeComServer server;
  server.hold_handshakes(true);
  Harness h(server.url(), 60000, 10, -1);
  auto done = h.loop.start([&] { return h.manager->connect(); });
  ASSERT_TRUE(server.wait_until([&] { return server.accepted_connections() == 1; }));
  EXPECT_EQ(done.wait_for(50ms), std::future_status::timeout) << "the opening waits for the server";
  h.loop.call([&] { h.manager->disconnect(); });
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready) << h.dump();
  EXPECT_NO_THROW(done.get());
  EXPECT_FALSE(h.saw("connected"));
  EXPECT_FALSE(h.saw("reconnecting:1")) << "a stopped opening is not a failure to retry";
}

TEST(WeComDeadlines, DisconnectEndsAFirstConnectWaitingOutItsBackOff) {
  FakeWeComServer server;
  server.refuse_connections(true);
  Harness h(server.url(), 60000, 60000, -1);
  auto done = h.loop.start([&] { return h.manager->connect(); });
  ASSERT_TRUE(h.wait_for("reconnecting:1"));
  h.loop.call([&] { h.manager->disconnect(); });
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready) << h.dump();
  EXPECT_EQ(server.accepted_connections(), 1);
}

TEST(WeComDeadlines, TheMissedAckCheckDoesNotWaitBehindAStalledWrite) {
  FakeWeComServer server(FakeWeComServer::Options{false, "", "", "", "", 4096});
  Harness h(server.url(), 50, 10, 10);
  // The connection's writes may stall for long; only the heartbeat can tell.
  h.loop.call([&] { h.manager->set_write_timeout(60s); });
  h.connect();
  ASSERT_TRUE(h.wait_for("authenticated"));
  server.stop_reading(true);
  // A reply far larger than the socket buffers: its write stalls.
  auto reply = h.loop.start([&] {
    return h.manager->send_reply("big", make_stream_body("s", std::string(8 << 20, 'x'), false));
  });
  ASSERT_TRUE(test::poll_until([&] { return h.logger->contains("connection considered dead"); }, 20s)) << h.dump();
  EXPECT_TRUE(h.logger->contains("Previous heartbeat still being written, skipping this one") ||
              h.logger->count("Heartbeat sent") >= 2);
  server.stop_reading(false);
  EXPECT_EQ(reply.wait_for(30s), std::future_status::ready);
}

TEST(WeComDeadlines, IntervalsOfZeroOrLessTakeTheDefaults) {
  auto logger = std::make_shared<RecordingLogger>();
  net::io_context ioc;
  WsConnectionManager m(ioc.get_executor(), logger, 0, -5, 10, "ws://127.0.0.1:1");
  m.set_reply_ack_timeout(0);
  EXPECT_TRUE(logger->contains("heartbeat_interval must be positive (got 0), using 30000ms"));
  EXPECT_TRUE(logger->contains("reconnect_interval must be positive (got -5), using 1000ms"));
  EXPECT_EQ(reconnect_delay_ms(1, 1000), 1000);
  FunctionLogger info_only([](LogLevel, std::string_view) {}, LogLevel::info);
  EXPECT_FALSE(info_only.enabled(LogLevel::debug)) << "so the manager skips building its frame dumps";
  EXPECT_TRUE(info_only.enabled(LogLevel::warn));
}

}  // namespace
}  // namespace ovra::wecom::testing
