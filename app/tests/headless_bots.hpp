// Helpers for tests that run the real program headless with a bot of every
// platform stored in its data directory, each platform and the chat service
// played by its fake: the stored files, the endpoint settings, the channel
// events the program prints, and one driver per platform: how a user's text
// reaches the bot, and the finished answer the platform then holds (growing
// cards and streams included). The header-only parts (bot_store, the printed
// events) serve any process test; the rest is in headless_bots.cpp, built
// where the four channels and their fakes are.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/json.hpp"

namespace ovra::test {

class FakeChatService;
class FakeWeComServer;
class FakeFeishuServer;
class FakeDingTalk;
class FakeIlinkService;

// The channels' words in the program's event lines.
inline constexpr const char* kChannelLabels[] = {"WeCom", "Feishu", "DingTalk", "WeChat"};

// A string value, or "" for anything else.
inline std::string string_of(const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

// A credential file with several entries (agent, entry); the first is the
// active one.
inline Json bot_store(const std::vector<std::pair<std::string, Json>>& entries) {
  Json by_agent = Json::object();
  for (const auto& [agent, entry] : entries) by_agent[agent] = entry;
  return Json::object({{"byAgent", by_agent}, {"activeAgentId", entries.front().first}});
}
// One with one entry, stored under `agent`.
inline Json bot_store(const std::string& agent, const Json& entry) { return bot_store({{agent, entry}}); }

// One bot per platform, as the data directory stores them. The Feishu app is
// the one the Feishu fake's options name.
struct HeadlessBots {
  struct WeChatBot {
    std::string agent;
    std::string token;
    const FakeIlinkService* ilink;  // its iLink service
  };
  std::string user_id;
  std::string login_token;  // without a login Feishu bots get no chat settings
  std::string wecom_bot, wecom_secret;
  std::string ding_client, ding_secret;
  std::string wechat_token;
  std::string feishu_agent = "agent-fs";
  std::string wecom_agent = "agent-wc";
  std::string dingtalk_agent = "agent-dt";
  std::string wechat_agent = "agent-wx";
  std::vector<WeChatBot> more_wechat;  // further WeChat bots, after the first
};

struct HeadlessFakes {
  FakeChatService& chat;
  FakeWeComServer& wecom;
  FakeFeishuServer& feishu;
  FakeDingTalk& dingtalk;
  FakeIlinkService& ilink;
};

// How the program is to name a fake's address (the fake's own by default).
using AddressOf = std::function<std::string(const std::string&)>;

// Signs the data directory in and stores the four bots, registers the
// DingTalk app with its fake, and points the program (`env`) at the fakes,
// each named through `address`, without a display: the program must run
// headless.
void store_headless_bots(const std::filesystem::path& data_dir, std::map<std::string, std::string>& env,
                         const HeadlessBots& bots, const HeadlessFakes& fakes, const AddressOf& address = {});

// The start of the log line of a channel's "connected" status event.
inline std::string connected_line(const std::string& label) {
  return "[Nuvrel] " + label + " event: {\"type\": \"status\", \"status\": \"connected\"";
}

// The events of one channel ("WeCom", "Feishu", "DingTalk", "WeChat") that a
// headless run printed, as "[Nuvrel] <label> event: {...}" lines, in order.
inline std::vector<Json> printed_events(const std::string& output, const std::string& label) {
  const std::string prefix = "[Nuvrel] " + label + " event: ";
  std::vector<Json> out;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind(prefix, 0) == 0)
      if (auto ev = json::parse(std::string_view(line).substr(prefix.size()))) out.push_back(*ev);
  return out;
}

// How many of them have this `type` (and `message`, when given).
inline int count_printed(const std::string& output, const std::string& label, const std::string& type,
                         const std::string& message = "") {
  int seen = 0;
  for (const auto& e : printed_events(output, label))
    seen += e["type"] == type && (message.empty() || e["message"] == message);
  return seen;
}

// Whether the channel has printed a "connected" status event.
inline bool printed_connected(const std::string& output, const std::string& label) {
  for (const auto& e : printed_events(output, label))
    if (e["type"] == "status" && e["status"] == "connected") return true;
  return false;
}

// One bot of the program, as a test drives it through its platform's fake.
struct Driver {
  std::string label;                                                     // the log's word
  std::function<std::string(const std::string&)> send;                   // a user's text; the key of its answer
  std::function<std::optional<std::string>(const std::string&)> answer;  // the finished answer of a key
};

// The finished answer of `key`, once the platform holds it; none after `limit`.
std::optional<std::string> await_answer(const Driver& bot, const std::string& key,
                                        std::chrono::milliseconds limit = std::chrono::seconds(60));

// `sent` numbers the conversations of the drivers that share it.
Driver wecom_driver(FakeWeComServer& fake, std::string bot_id);
Driver dingtalk_driver(FakeDingTalk& fake, int& sent);
Driver feishu_driver(FakeFeishuServer& fake, int& sent);
Driver wechat_driver(FakeIlinkService& fake, int& sent);

}  // namespace ovra::test
