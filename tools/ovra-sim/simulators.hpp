// The simulators of ovra-sim, all on 127.0.0.1: the agent chat service and
// the four platforms (WeChat iLink, WeCom, Feishu, DingTalk), built from the
// test fakes. Each platform keeps a ReplyBoard of what its user wrote and
// what it received back from the bot.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "tools/ovra-sim/reply_board.hpp"

namespace ovra::test {
class FakeChatService;
class FakeIlinkService;
class FakeWeComServer;
class FakeFeishuServer;
class FakeDingTalk;
}  // namespace ovra::test

namespace ovra::sim {

struct SimOptions {
  // Pause before each line of an answer, plus up to `answer_jitter`.
  std::chrono::milliseconds answer_pace{80};
  std::chrono::milliseconds answer_jitter{70};
  // How long an unanswered WeChat long poll is held open.
  std::chrono::milliseconds wechat_hold{std::chrono::seconds(10)};
  // Requests each fake keeps on record (they run for days).
  std::size_t record_limit = 200;
  // Items per platform's reply board and characters per item.
  std::size_t board_items = 60;
  std::size_t board_text = 20000;
  // Longest message a platform user may write (characters).
  std::size_t max_message = 2000;
};

// The outcome of a message written as a platform user.
struct SendResult {
  bool ok = false;
  std::string error;  // when not ok
  std::uint64_t seq = 0;
};

class Simulators {
 public:
  static constexpr std::string_view kChannels[] = {"wechat", "wecom", "feishu", "dingtalk"};

  explicit Simulators(SimOptions options = {});
  ~Simulators();
  Simulators(const Simulators&) = delete;
  Simulators& operator=(const Simulators&) = delete;

  static bool known_channel(std::string_view channel);

  // The settings the client needs to use these simulators, in order.
  std::vector<std::pair<std::string, std::string>> client_settings() const;
  // Demo credentials per channel, the chat settings and the endpoints.
  Json info() const;

  // Delivers `text` to the bot connected on `channel` over that platform's
  // protocol; an error when no bot is connected there.
  SendResult send(std::string_view channel, std::string_view text);
  // {"channel", "connected", "items", "finalReplies"}.
  Json replies(std::string_view channel) const;
  // Whether a bot is connected to the platform right now.
  bool connected(std::string_view channel) const;
  // The simulated phone confirms the login QR code that was handed out last.
  Json scan_qr();

 private:
  ReplyBoard& board(std::string_view channel) const;
  void watch_wechat();
  void watch_wecom();
  void watch_feishu();
  void watch_dingtalk();

  SimOptions options_;
  std::unique_ptr<test::FakeChatService> chat_;
  std::unique_ptr<test::FakeIlinkService> ilink_;
  std::unique_ptr<test::FakeWeComServer> wecom_;
  std::unique_ptr<test::FakeFeishuServer> feishu_;
  std::unique_ptr<test::FakeDingTalk> dingtalk_;
  std::map<std::string, std::unique_ptr<ReplyBoard>, std::less<>> boards_;

  std::atomic<std::int64_t> last_wechat_poll_ms_{0};  // steady clock, 0: never
  std::atomic<std::uint64_t> messages_{0};
  mutable std::mutex qr_mu_;
  std::string qrcode_;  // the QR code handed out last
  int logins_ = 0;
};

}  // namespace ovra::sim
