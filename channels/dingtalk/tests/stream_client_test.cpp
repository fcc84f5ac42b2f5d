// The stream client on its own against the fake DingTalk, with a callback
// handler the test controls.
#include "channels/dingtalk/stream_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "tests/fake_dingtalk/fake_dingtalk.hpp"
#include "tests/support/support.hpp"

namespace ovra::channels::dingtalk {
namespace {

using namespace std::chrono_literals;
using test::FakeDingTalk;

constexpr const char* kClientId = "ding-client-s";
constexpr const char* kSecret = "ding-secret-s";

// A client running on a loop thread of its own; its open calls run on
// threads that are joined at the end.
struct ClientOnALoop {
  explicit ClientOnALoop(FakeDingTalk& dt, StreamClient::OnCallback on_callback) {
    ApiSettings api;
    api.api_url = dt.api_url();
    api.timeout = 5s;
    auto shared_api = std::make_shared<DingTalkApi>(api, kClientId, kSecret);
    auto options = std::make_shared<DingTalkOptions>();
    options->backoff_base = 20ms;
    options->backoff_cap = 200ms;
    client = std::make_shared<StreamClient>(
        loop.get_executor(),
        [this](std::function<void()> job) {
          std::lock_guard g(mu);
          helpers.emplace_back(std::move(job));
        },
        [shared_api] {
          StreamClient::OpenAttempt a;
          a.ticket = shared_api->open_connection(&a.why, &a.refused);
          return a;
        },
        options, std::move(on_callback));
    net::co_spawn(loop, client->run(), [this](std::exception_ptr e) { failed = static_cast<bool>(e); });
    thread = std::thread([this] { loop.run(); });
  }
  ~ClientOnALoop() {
    net::post(loop, [this] { client->stop([this] { loop.stop(); }); });
    thread.join();
    std::lock_guard g(mu);
    for (auto& t : helpers) t.join();
  }

  net::io_context loop{1};
  std::shared_ptr<StreamClient> client;
  std::thread thread;
  std::mutex mu;
  std::vector<std::thread> helpers;
  std::atomic<bool> failed{false};
};

TEST(StreamClientTest, AFailingCallbackHandlerCostsOnlyItsOwnFrame) {
  FakeDingTalk dt;
  dt.add_app(kClientId, kSecret);
  test::LogCapture log;
  std::atomic<int> calls{0};
  ClientOnALoop c(dt, [&calls](Callback, StreamClient::Done done) {
    if (++calls == 1) throw std::runtime_error("handler broke");
    done(Ack{});
    return true;
  });
  ASSERT_TRUE(dt.wait_for_connections(1));

  const std::string first = dt.push_callback(FakeDingTalk::text_message(dt, "conv-1", "staff-1", "one"));
  const auto refused = dt.wait_for_ack(first, 20s);
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["code"], 500);
  EXPECT_TRUE(log.contains("handler broke"));

  // Reading goes on: the next callback and a ping are served on the same
  // connection.
  const std::string second = dt.push_callback(FakeDingTalk::text_message(dt, "conv-1", "staff-1", "two"));
  const auto ok = dt.wait_for_ack(second, 20s);
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)["code"], 200);
  EXPECT_TRUE(dt.wait_for_ack(dt.ping(), 20s));
  EXPECT_EQ(dt.accepted_connections(), 1u);
  EXPECT_FALSE(c.failed);
}

}  // namespace
}  // namespace ovra::channels::dingtalk
