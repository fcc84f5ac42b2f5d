#pragma once

#include <string>
#include <string_view>

namespace ovra::channels {
struct ChannelSet;
struct CredentialRecord;
}

namespace ovra::app {

// Starts one background connection per complete stored credential, Feishu,
// WeCom, DingTalk then WeChat, and returns at once. The chat settings come
// from API_BASE_URL and PLATFORM and the login token ("" when none).
void run_startup_autoconnect(const std::string& login_token);
void run_startup_autoconnect(const std::string& login_token, channels::ChannelSet& channels);

// Starts one stored bot of `channel` ("feishu", "wecom", "dingtalk",
// "wechat") as the auto-connect does, without its log line.
void start_stored_bot(std::string_view channel, const channels::CredentialRecord& record,
                      const std::string& login_token, channels::ChannelSet& channels);

}  // namespace ovra::app
