// Helpers for tests that run the real program headless with a bot of every
// platform stored in its data directory, each platform and the chat service
// played by its fake: the stored files, the endpoint settings, and the
// channel events the program prints.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace ovra::test {

class FakeChatService;
class FakeWeComServer;
class FakeFeishuServer;
class FakeDingTalk;
class FakeIlinkService;

// A credential file with one entry, stored under `agent`, the active one.
Json bot_store(const std::string& agent, const Json& entry);

// One bot per platform, as the data directory stores them. The Feishu app is
// the one the Feishu fake's options name.
struct HeadlessBots {
  std::string user_id;
  std::string login_token;  // without a login Feishu bots get no chat settings
  std::string wecom_bot, wecom_secret;
  std::string ding_client, ding_secret;
  std::string wechat_token;
  std::string feishu_agent = "agent-fs";
  std::string wecom_agent = "agent-wc";
  std::string dingtalk_agent = "agent-dt";
  std::string wechat_agent = "agent-wx";
};

struct HeadlessFakes {
  FakeChatService& chat;
  FakeWeComServer& wecom;
  FakeFeishuServer& feishu;
  FakeDingTalk& dingtalk;
  FakeIlinkService& ilink;
};

// Signs the data directory in and stores the four bots, registers the
// DingTalk app with its fake, and points the program (`env`) at the fakes,
// without a display: the program must run headless.
void store_headless_bots(const std::filesystem::path& data_dir, std::map<std::string, std::string>& env,
                         const HeadlessBots& bots, const HeadlessFakes& fakes);

// The events of one channel ("WeCom", "Feishu", "DingTalk", "WeChat") that a
// headless run printed, as "[Nuvrel] <label> event: {...}" lines, in order.
std::vector<Json> printed_events(const std::string& output, const std::string& label);

// How many of them have this `type` (and `message`, when given).
int count_printed(const std::string& output, const std::string& label, const std::string& type,
                  const std::string& message = "");

}  // namespace ovra::test
